#!/usr/bin/env bash
# The tray under wine on a virtual X display with a window manager.
# First the tray application around a station screen of its own
# (tray_demo): the icon appears, the menu's lines follow the Scanner and
# Stats records, and "Quit Corvane" ends the work before the tray, also
# while many tasks show and hide the corner card; and again with a corner
# card whose window the system refuses. Then the station itself with its
# tray, against the mock cloud (both Windows programs): a scan flow through
# a COM port mapped to a pseudo-terminal, as a USB scanner's, drives the
# corner card through the pending fill, the linked vial and back to hidden
# after the dwell, and "Quit Corvane" ends the station in order.
#   tray_station_test.sh <pellion-station.exe> <pellion-mock.exe> <tray_probe.exe> <tray_demo.exe> <wine prefix>
set -euo pipefail

station=$1
mock=$2
probe=$3
demo=$4
prefix=$5
source "$(dirname "$0")/../../../scripts/wine_desktop.sh"
desktop_require Xvfb openbox xdotool import xdpyinfo xprop wine wineserver socat
desktop_start "$prefix"
fail_logs=("$work/demo.log" "$work/mock.log" "$work/station.log" "$work/probe.txt")
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
timeout 60 wineserver -w || wineserver -k

# ---- The tray application around a station screen of its own.
rm -f "$work/demo.in"
mkfifo "$work/demo.in"
out=$work/demo.log
: >"$out"
wine "$demo" "$(free_port)" <"$work/demo.in" >"$out" 2>&1 &
demo_pid=$!
pids+=("$demo_pid")
exec 3>"$work/demo.in"
# send <command>: one command to the demo, waiting for its answer.
send() {
  local n
  n=$(grep -c "^ok ${1%% *}" "$out" || true)
  echo "$1" >&3
  waitfor 60 sh -c "[ \$(tr -d '\r' <'$out' | grep -c '^ok ${1%% *}') -gt $n ]" || fail "no answer to: $1"
}
# menu_has <line...>: the menu, opened afresh, lists every line given.
menu_has() {
  send menu
  local l
  for l in "$@"; do
    tr -d '\r' <"$out" | tac | sed '/^ok menu/,$!d' | sed -n '2,/^ok /p' | grep -qxF "$l" ||
      { send close; fail "tray menu lacks \"$l\""; }
  done
  send close
}

# The icon: wine shows tray icons in a window of its own when the desktop
# has no notification area of its own.
waitfor 60 sh -c 'xdotool search --onlyvisible --name "Wine System Tray" | grep -q .' || fail "no tray icon window"
echo "tray icon shown"
# The menu follows the records once the tray has found the station screen
# and attached to it; until then records pass it by.
attached() {
  send "scanner waiting COM4"
  send menu
  send close
  tr -d '\r' <"$out" | grep -qxF "item 4 - grayed Scanner: COM4, not connected"
}
for _ in $(seq 60); do attached && break; sleep 1; done
menu_has "item 0 - - Open Station" "item 1 checked - Show corner card" "item 3 - grayed Linked today: 0" \
  "item 4 - grayed Scanner: COM4, not connected" "item 6 - - Quit Corvane"
send linked
send linked
send "scanner keyboard COM9"
menu_has "item 3 - grayed Linked today: 2" "item 4 - grayed Scanner: keyboard"
send "scanner connected COM4"
menu_has "item 4 - grayed Scanner: COM4"
echo "tray menu follows the scanner and the link count"
# Quit: a click on its line in the open menu, while states that show and
# hide the card keep coming from many tasks; the card closes under them.
send stress
send menu
read -r _ _ left top right bottom < <(tr -d '\r' <"$out" | grep '^rect 6 ' | tail -1)
[ -n "${bottom:-}" ] || fail "no place for Quit Corvane in the menu"
xdotool mousemove $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
waitfor 60 grep -q 'tray ended' "$out" || fail "Quit did not end the tray"
tr -d '\r' <"$out" | grep -o '^work ended\|^tray ended' | tr '\n' '|' | grep -qx 'work ended|tray ended|' ||
  fail "the tray ended before its work"
exec 3>&-
wait "$demo_pid" || fail "the tray demo ended with an error"
echo "Quit ended the work, then the tray"
timeout 60 wineserver -w || wineserver -k

# ---- The same when the corner card's window cannot be made: the tray works
# on with its checkbox unchecked.
out=$work/demo-nocard.log
fail_logs+=("$out")
: >"$out"
wine "$demo" "$(free_port)" --no-card-window <"$work/demo.in" >"$out" 2>&1 &
demo_pid=$!
pids+=("$demo_pid")
exec 3>"$work/demo.in"
for _ in $(seq 60); do attached && break; sleep 1; done
menu_has "item 1 - - Show corner card" "item 4 - grayed Scanner: COM4, not connected"
tr -d '\r' <"$out" | grep -q '\[card\] no corner card: ' || fail "the card's failure was not logged"
send linked
menu_has "item 3 - grayed Linked today: 1"
send menu
read -r _ _ left top right bottom < <(tr -d '\r' <"$out" | grep '^rect 6 ' | tail -1)
xdotool mousemove $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
waitfor 60 grep -q 'tray ended' "$out" || fail "Quit did not end the tray without a card"
exec 3>&-
wait "$demo_pid" || fail "the tray demo ended with an error"
echo "without a card window: checkbox unchecked, menu and Quit work"
timeout 60 wineserver -w || wineserver -k

# ---- The station with its tray, against the mock.
mock_port=$(free_port)
wine "$mock" --addr "127.0.0.1:$mock_port" >"$work/mock.log" 2>&1 &
pids+=($!)
waitfor 120 grep -q 'listening on' "$work/mock.log" || fail "the mock did not start"
waitfor 60 bash -c "echo >/dev/tcp/127.0.0.1/$mock_port" || fail "the mock does not answer"

# The scanner: a COM port of the prefix mapped to a pseudo-terminal whose
# other end ($work/scanner) the test writes the scans to, as a USB scanner
# on a virtual COM port does.
com=$(free_com)
[ -n "$com" ] || fail "no free COM port number in the prefix"
socat "pty,raw,echo=0,link=$WINEPREFIX/dosdevices/com$com" "pty,raw,echo=0,link=$work/scanner" &
pids+=($!)
trap 'rm -f "$WINEPREFIX/dosdevices/com$com"; desktop_cleanup' EXIT
waitfor 30 test -L "$work/scanner" || fail "socat made no pseudo-terminals"
waitfor 30 test -L "$WINEPREFIX/dosdevices/com$com" || fail "socat made no pseudo-terminals"

ui_port=$(free_port)
mkdir -p "$work/home"
(cd "$work/home" && exec wine "$station" --tray --port "COM$com" --quiet --ui-port "$ui_port" \
  --endpoint "http://127.0.0.1:$mock_port" --station tray-e2e --queue-file "$work/home/queue.jsonl" --log-file "$work/home/station-file.log" \
  </dev/null >"$work/station.log" 2>&1) &
station_pid=$!
pids+=("$station_pid")
exec 3<>"$work/scanner"
waitfor 120 grep -q 'station UI on' "$work/station.log" || fail "the station did not start"
waitfor 60 grep -q "\[scanner\] connected on COM$com" "$work/station.log" || fail "the station did not open COM$com"

# The icon: wine shows tray icons in a window of its own when the desktop
# has no notification area; the icon is drawn into it once added.
waitfor 60 sh -c 'xdotool search --onlyvisible --name "Wine System Tray" | grep -q .' ||
  fail "no tray icon window"
echo "tray icon shown"


# A fill label: the card shows the pending fill (slate accent).
printf 'PX|RX-88213|00093-7180-56|Take one tablet by mouth daily\r\n' >&3
waitfor 60 bash -c 'accent_is 4b6478' || fail "no pending-fill card"
echo "card: pending fill"
# The vial's serial: linked (green), then gone after its dwell.
printf '%s\r\n' "$(serial_for TRAY00)" >&3
waitfor 60 bash -c 'accent_is 157a46' || fail "no linked card"
echo "card: linked"
waitfor 60 sh -c '[ -z "$(xdotool search --onlyvisible --name "^Corvane\$")" ]' || fail "the linked card did not clear"
echo "card: hidden after the dwell"
grep -q "\[bind\] serial=$(serial_for TRAY00)" "$work/mock.log" || fail "the mock has no link"

# Quit from the menu: a click on its last line.
wine "$probe" menu >"$work/probe.txt" 2>&1 || fail "could not open the tray menu"
read -r _ left top right bottom < <(tr -d '\r' <"$work/probe.txt" | grep '^menu ')
[ -n "${bottom:-}" ] || fail "no tray menu on the screen"
# "Quit Corvane" is the menu's last line, just above its bottom edge.
xdotool mousemove $(((left + right) / 2)) $((bottom - 10)) click 1
waitfor 60 grep -q 'Quit chosen in the tray, shutting down' "$work/station.log" || fail "Quit did not reach the station"
exec 3>&-
for _ in $(seq 600); do
  kill -0 "$station_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$station_pid" 2>/dev/null && fail "the station did not end after Quit"
wait "$station_pid" || fail "the station ended with status $?"
wine "$probe" gone || fail "the tray window outlived the station"
# In order: the request, the flow's end, the last drain.
tr -d '\r' <"$work/station.log" | grep -o 'Quit chosen in the tray, shutting down\|scanner closed; final queue drain' |
  tr '\n' '|' | grep -qx 'Quit chosen in the tray, shutting down|scanner closed; final queue drain|' ||
  fail "the station did not stop in order"
echo "Quit ended the station in order"
echo "tray station test passed"
