#!/usr/bin/env bash
# Runs the COM port tests under wine: two COM ports of the wine prefix mapped
# to a pair of pseudo-terminals that socat joins, as a USB scanner's port
# and the scanner's end of it.
#   com_test_wine.sh <scanner_com_test.exe> [gtest flags...]
# The prefix is $WINEPREFIX (wine's default without it).
set -euo pipefail

exe=$1
shift
for tool in wine wineserver socat; do
  if ! command -v "$tool" >/dev/null; then
    echo "$(basename "$0"): $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
export WINEDEBUG=${WINEDEBUG:--all}
prefix=${WINEPREFIX:-$HOME/.wine}
[ -d "$prefix/dosdevices" ] || { wineboot -i >/dev/null 2>&1 || true; }
dev=$prefix/dosdevices

# Two port numbers no other link of the prefix uses.
scan=
for n in $(seq 40 200); do
  if [ ! -e "$dev/com$n" ] && [ ! -L "$dev/com$n" ] && [ ! -e "$dev/com$((n + 1))" ] && [ ! -L "$dev/com$((n + 1))" ]; then
    scan=$n
    break
  fi
done
[ -n "$scan" ] || { echo "no free COM port numbers in $dev"; exit 1; }
feed=$((scan + 1))

socat_pid=
cleanup() {
  [ -n "$socat_pid" ] && { kill "$socat_pid" 2>/dev/null || true; wait "$socat_pid" 2>/dev/null || true; }
  rm -f "$dev/com$scan" "$dev/com$feed"
}
trap cleanup EXIT
socat "pty,raw,echo=0,link=$dev/com$scan" "pty,raw,echo=0,link=$dev/com$feed" &
socat_pid=$!
for _ in $(seq 100); do
  [ -L "$dev/com$scan" ] && [ -L "$dev/com$feed" ] && break
  sleep 0.05
done
[ -L "$dev/com$scan" ] && [ -L "$dev/com$feed" ] || { echo "socat made no pseudo-terminals"; exit 1; }

PELLION_TEST_SCAN_PORT=COM$scan PELLION_TEST_FEED_PORT=COM$feed wine "$exe" "$@"
