#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the mock cloud on
# 127.0.0.1:8477 and a station in simulation (scans typed on standard input)
# with its station screen on http://127.0.0.1:8478/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build build/linux -j"$(nproc)" --target pellion-station pellion-mock

station="$root/build/linux/apps/pellion-station/pellion-station"
mock="$root/build/linux/apps/pellion-mock/pellion-mock"
"$mock" &
mock_pid=$!
trap 'kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null || true' EXIT
echo "Type or scan fill labels and serials, one per line; Ctrl+D or Ctrl+C ends."
"$station" --sim --ui "$@"
