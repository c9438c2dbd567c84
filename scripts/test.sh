#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# the optimised Linux build, every test under ASan+UBSan (unit, service-level
# with pcscd, the browser and the programs end to end), the concurrency tests
# under TSan, and the Windows cross build with its tests under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
# The builds compile through ccache where the machine has built before (its
# cache holds objects): a rebuild then takes a fraction of the time, while on
# an empty cache it would only add its own work. PELLION_CCACHE=ON or OFF
# decides instead. The cache is keyed on paths relative to the checkout, so
# another clone of the same sources reuses it, and the sloppiness lets it
# cache files with a precompiled header.
if [ -z "${PELLION_CCACHE:-}" ]; then
  PELLION_CCACHE=OFF
  cache_dir=$(ccache -k cache_dir 2>/dev/null || true)
  if [ -n "$cache_dir" ] && [ -n "$(find "$cache_dir" -name '*R' -print -quit 2>/dev/null)" ]; then
    PELLION_CCACHE=ON
  fi
fi
echo "compiler cache: $PELLION_CCACHE"
ccache="-DPELLION_CCACHE=$PELLION_CCACHE"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
status=0
step() { echo; echo "==== $* ($(date +%T))"; }

# Wine's prefix is made (or brought up to date) while the Linux builds run:
# its first start takes a minute or two and needs little of the processor.
export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
(
  wineserver -p || true  # one left running for this prefix is as good
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i
  wine cmd /c exit || true
) >"$root/build/wine-prepare.log" 2>&1 &
wine_prepare=$!

# The optimised build is checked for what only -O2 shows (warnings as
# errors, the benchmarks); every test runs in the sanitizer build below.
step "Linux build (optimised programs and benchmarks)"
cmake --preset linux -B build/linux-ci -DPELLION_TESTS=OFF "$ccache" >/dev/null
cmake --build build/linux-ci -j"$jobs"

step "Fuzzing the parsers of outside input (bounded time)"
bash src/nfc/fuzz_ndef.sh 20 "$root/build/fuzz-nfc" || status=1
bash src/station/fuzz.sh 15 || status=1
bash apps/pellion-station/config/fuzz.sh 10 || status=1

step "Every test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan "$ccache" >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs") || status=1

step "ThreadSanitizer (concurrency tests)"
cmake --preset tsan "$ccache" >/dev/null
# Only what the concurrency tests need.
cmake --build build/tsan -j"$jobs" --target concurrency_tests
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L concurrency) || status=1

step "Windows cross build and its tests under wine"
cmake --preset windows "$ccache" >/dev/null
cmake --build build/windows -j"$jobs"
# The tests' time limits start only once wine is ready.
wait "$wine_prepare" || true
(cd build/windows && ctest --output-on-failure -j"$jobs" -LE nowine) || status=1

echo
echo "finished at $(date +%T)"
if [ "$status" -eq 0 ]; then echo "all test suites passed"; else echo "some test suites failed"; fi
exit "$status"
