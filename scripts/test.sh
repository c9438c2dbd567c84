#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# the Linux build, the sanitizer builds, the Windows cross build under wine,
# and the service-level tests (pcscd, the browser, the programs end to end).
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

step "Linux build"
cmake --preset linux >/dev/null
cmake --build build/linux -j"$jobs"
step "Linux tests"
(cd build/linux && ctest --output-on-failure -j"$jobs") || status=1

step "Fuzzing the parsers of outside input (bounded time)"
bash src/nfc/fuzz_ndef.sh 20 "$root/build/fuzz-nfc" || status=1
bash src/station/fuzz.sh 15 || status=1
bash apps/pellion-station/fuzz.sh 10 || status=1

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs" -LE browser) || status=1

step "ThreadSanitizer (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j"$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" -L concurrency) || status=1

step "Windows cross build and its tests under wine"
export WINEPREFIX="$root/build/windows/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >"$root/build/wineboot.log" 2>&1
cmake --preset windows >/dev/null
cmake --build build/windows -j"$jobs"
(cd build/windows && ctest --output-on-failure -j"$jobs" -LE nowine) || status=1

echo
if [ "$status" -eq 0 ]; then echo "all test suites passed"; else echo "some test suites failed"; fi
exit "$status"
