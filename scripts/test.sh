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
# Compiler cache keyed on paths relative to the checkout, so another clone of
# the same sources reuses it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
status=0
step() { echo; echo "==== $*"; }

# The optimised build is checked for what only -O2 shows (warnings as
# errors, the benchmarks); every test runs in the sanitizer build below.
step "Linux build (optimised programs and benchmarks)"
cmake --preset linux -B build/linux-ci -DPELLION_TESTS=OFF >/dev/null
cmake --build build/linux-ci -j"$jobs"

step "Fuzzing the parsers of outside input (bounded time)"
bash src/nfc/fuzz_ndef.sh 20 "$root/build/fuzz-nfc" || status=1
bash src/station/fuzz.sh 15 || status=1
bash apps/pellion-station/fuzz.sh 10 || status=1

step "Every test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs") || status=1

step "ThreadSanitizer (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j"$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L concurrency) || status=1

step "Windows cross build and its tests under wine"
export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p || true  # one left running for this prefix is as good
trap 'wineserver -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >"$root/build/wineboot.log" 2>&1
# Wine's first program after the server starts can take a minute (the prefix
# is brought up to date); pay that here, not inside a test's time limit.
wine cmd /c exit >/dev/null 2>&1 || true
cmake --preset windows >/dev/null
cmake --build build/windows -j"$jobs"
(cd build/windows && ctest --output-on-failure -j"$jobs" -LE nowine) || status=1

echo
if [ "$status" -eq 0 ]; then echo "all test suites passed"; else echo "some test suites failed"; fi
exit "$status"
