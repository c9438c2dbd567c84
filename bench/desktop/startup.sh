#!/usr/bin/env bash
# Start time and idle memory of the station's two Windows builds under wine,
# next to wine's own start of an empty program, and the corner card's repaint
# after a station record (card_bench). Runs on an Xvfb display of its own
# with openbox, in a wine prefix of its own (build/windows/wineprefix-bench,
# made on first use) whose server stays up for the whole run, so every start
# is a warm one as on a station that has been on for a while.
#   wine, empty program: start to exit of a program that does nothing, built
#     for the console and for the GUI subsystem (bench/desktop/empty_win32.cpp);
#   desktop build (GUI subsystem, tray mode): start to its tray icon shown
#     (wine's tray window becomes visible) and to its station screen answering;
#   console build: start to its station screen answering;
#   idle memory: the process's resident and private memory 5 s after both.
# Each start runs from a folder of its own (so the startup log and settings of
# one do not meet the other's), in simulation, quiet (no station window; as
# the logon task starts it), with its station screen on a free loopback port
# and the cloud endpoint on a closed loopback port (nothing leaves the
# machine). One start of each is discarded (wine's caches), then they take
# turns. The times are polled every 10 ms or so.
#   bench/desktop/startup.sh [runs, default 5] [build folder, default build/windows]
# Build first: cmake --preset windows -DPELLION_BENCH=ON, then the targets
# pellion-station pellion-station-console desktop_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-5}
build=${2:-$root/build/windows}
gui=$build/apps/pellion-station/pellion-station.exe
console=$build/apps/pellion-station/pellion-station-console.exe
empty_console=$build/bench/desktop/empty_console.exe
empty_gui=$build/bench/desktop/empty_gui.exe
card_bench=$build/bench/desktop/card_bench.exe
for f in "$gui" "$console" "$empty_console" "$empty_gui" "$card_bench"; do
  [ -f "$f" ] || {
    echo "no $f: build the windows preset with -DPELLION_BENCH=ON (targets pellion-station" \
      "pellion-station-console desktop_bench)" >&2
    exit 1
  }
done

source "$root/scripts/wine_desktop.sh"
desktop_require Xvfb openbox xdotool xdpyinfo xprop wine wineserver curl python3
desktop_start "$build/wineprefix-bench"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
station_pid=""
stop_station() {
  [ -n "$station_pid" ] || return 0
  kill "$station_pid" 2>/dev/null || true
  wait "$station_pid" 2>/dev/null || true
  station_pid=""
  exec 3>&-
}
trap 'stop_station; desktop_cleanup' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
tray_shown() { xdotool search --onlyvisible --name '^Wine System Tray$' >/dev/null 2>&1; }

# empty <exe> <out file>: appends "<start to exit ms>"
empty() {
  local t0 t1
  t0=$(now_ms)
  wine "$1" >/dev/null 2>&1
  t1=$(now_ms)
  echo "$((t1 - t0))" >>"$2"
}

# one <exe> <tray: 0|1> <out file>: appends
#   "<start to tray ms, or -> <start to screen ms> <resident KiB> <private KiB>"
one() {
  local exe=$1 want_tray=$2 out=$3 dir port t0 now tray=- screen="" end rss priv
  # The last start's icon is gone before this one starts.
  waitfor 30 sh -c '! xdotool search --onlyvisible --name "^Wine System Tray\$"' ||
    fail "the tray icon of the last start stayed"
  dir=$(mktemp -d "$work/run.XXXX")
  cp "$exe" "$dir/pellion-station.exe"
  port=$(free_port)
  # Its scans come on standard input, held open until it is stopped.
  mkfifo "$dir/in"
  t0=$(now_ms)
  (cd "$dir" && exec wine "$dir/pellion-station.exe" --sim --quiet --ui --ui-port "$port" \
    --endpoint http://127.0.0.1:9 --queue-file "$dir/queue.jsonl" --ledger-file "$dir/ledger.jsonl" \
    --log-file "$dir/station.log" <"$dir/in" >"$dir/out.txt" 2>&1) &
  station_pid=$!
  exec 3>"$dir/in"
  ((want_tray)) && tray=""
  end=$((SECONDS + 120))
  until [ -n "$tray" ] && [ -n "$screen" ]; do
    ((SECONDS < end)) || { cat "$dir/out.txt" >&2; fail "$exe: no station screen or tray icon after 120 s"; }
    now=$(now_ms)
    [ -z "$tray" ] && tray_shown && tray=$((now - t0))
    [ -z "$screen" ] && curl -fs -o /dev/null "http://127.0.0.1:$port/" && screen=$((now - t0))
    sleep 0.01
  done
  sleep 5
  # wine runs the program in the process it was started as.
  tr '\0' ' ' <"/proc/$station_pid/cmdline" | grep -q 'pellion-station.exe' ||
    fail "process $station_pid is not the station"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$station_pid/status")
  priv=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$station_pid/smaps_rollup")
  stop_station
  echo "$tray $screen $rss $priv" >>"$out"
}

empty "$empty_console" /dev/null
empty "$empty_gui" /dev/null
one "$gui" 1 /dev/null
one "$console" 0 /dev/null
for f in empty_console empty_gui gui console; do : >"$work/$f.txt"; done
for _ in $(seq 1 "$runs"); do
  empty "$empty_console" "$work/empty_console.txt"
  empty "$empty_gui" "$work/empty_gui.txt"
  one "$gui" 1 "$work/gui.txt"
  one "$console" 0 "$work/console.txt"
done

# column <file> <n>: the n-th figure of every run, sorted.
column() { cut -d' ' -f"$2" "$1" | sort -n; }
median() { awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
# line <label> <file> <n>: median, min and max of a time.
line() {
  printf '  %-44s %6s ms  (min %s, max %s)\n' "$1" "$(column "$2" "$3" | median)" "$(column "$2" "$3" | head -1)" \
    "$(column "$2" "$3" | tail -1)"
}
echo "pellion-station under $(wine --version), median of $runs warm starts each:"
line "wine, empty console program: start to exit" "$work/empty_console.txt" 1
line "wine, empty GUI program: start to exit" "$work/empty_gui.txt" 1
line "desktop build: start to tray icon" "$work/gui.txt" 1
line "desktop build: start to station screen" "$work/gui.txt" 2
line "console build: start to station screen" "$work/console.txt" 2
echo "idle memory 5 s after the start (median):"
printf '  %-44s %6s KiB resident, %6s KiB private\n' "desktop build (tray)" "$(column "$work/gui.txt" 3 | median)" \
  "$(column "$work/gui.txt" 4 | median)"
printf '  %-44s %6s KiB resident, %6s KiB private\n' "console build" "$(column "$work/console.txt" 3 | median)" \
  "$(column "$work/console.txt" 4 | median)"
echo "corner card (card_bench, 300 rounds):"
echo "  $(wine "$card_bench" 300 2>&1 | tr -d '\r' | tail -1)"
