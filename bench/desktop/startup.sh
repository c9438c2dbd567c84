#!/usr/bin/env bash
# Start time and idle memory of the station's two Windows builds under wine:
# the desktop build (GUI subsystem) and the console build, as built by the
# windows preset. Each start runs from a folder of its own (so the startup
# log and settings of one do not meet the other's), in simulation with its
# station screen on a free loopback port and the cloud endpoint on a closed
# loopback port (nothing leaves the machine).
#   start time: from starting the program to its station screen answering;
#   idle memory: the process's resident and private memory 5 s after that.
# One start of each is discarded (wine's caches), then the builds take turns.
#   bench/desktop/startup.sh [runs, default 5] [build folder, default build/windows]
# Uses $WINEPREFIX when set, else the build folder's wineprefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
build=${2:-$root/build/windows}
gui=$build/apps/pellion-station/pellion-station.exe
console=$build/apps/pellion-station/pellion-station-console.exe
for f in "$gui" "$console"; do
  [ -f "$f" ] || { echo "no $f: build the windows preset first" >&2; exit 1; }
done
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wine cmd /c exit >/dev/null 2>&1 || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }

# one <exe> → prints "<start ms> <rss KiB> <private KiB>"
one() {
  local exe=$1 dir port t0 t1 end rss priv
  dir=$(mktemp -d "$work/run.XXXX")
  cp "$exe" "$dir/pellion-station.exe"
  port=$(free_port)
  mkfifo "$dir/in"
  t0=$(now_ms)
  (cd "$dir" && exec wine "$dir/pellion-station.exe" --sim --ui --ui-port "$port" --endpoint http://127.0.0.1:9 \
    --queue-file "$dir/queue.jsonl" --ledger-file "$dir/ledger.jsonl" --log-file "$dir/station.log" \
    <"$dir/in" >"$dir/out.txt" 2>&1) &
  pid=$!
  exec 3>"$dir/in"
  end=$((SECONDS + 120))
  until curl -fs -o /dev/null "http://127.0.0.1:$port/"; do
    ((SECONDS < end)) || { echo "no station screen after 120 s ($exe)" >&2; cat "$dir/out.txt" >&2; exit 1; }
    sleep 0.02
  done
  t1=$(now_ms)
  sleep 5
  # wine runs the program in the process it was started as.
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'pellion-station.exe' || { echo "process $pid is not the station" >&2; exit 1; }
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  exec 3>&-
  echo "$((t1 - t0)) $rss $priv"
}

one "$gui" >/dev/null
one "$console" >/dev/null
: >"$work/gui.txt"
: >"$work/console.txt"
for _ in $(seq 1 "$runs"); do
  one "$gui" >>"$work/gui.txt"
  one "$console" >>"$work/console.txt"
done

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
report() {
  local name=$1 file=$2
  printf '%-9s start %5s ms (median of %s; min %s, max %s)   idle RSS %6s KiB   private %6s KiB\n' "$name" \
    "$(cut -d' ' -f1 "$file" | median)" "$runs" "$(cut -d' ' -f1 "$file" | sort -n | head -1)" \
    "$(cut -d' ' -f1 "$file" | sort -n | tail -1)" "$(cut -d' ' -f2 "$file" | median)" "$(cut -d' ' -f3 "$file" | median)"
}
echo "pellion-station under $(wine --version) ($runs runs each):"
report desktop "$work/gui.txt"
report console "$work/console.txt"
