#!/usr/bin/env bash
# The desktop build started as the Start menu or Explorer starts it (a
# program without a console, here through cmd's start) under wine, on a
# virtual X display with a window manager:
#  - "setup" opens a console window of its own titled "Set up the scanner"
#    (the console build beside it runs the wizard there), writes its sheet
#    into the user's folder, takes its answers typed into that window, and
#    keeps the window open after its last line until Enter;
#  - "sim": true opens a window the keyboard scanner types into, titled
#    "Corvane Station: scans": the station keeps running, reads what is typed
#    there, and quits when asked as the installer asks it.
# Screenshots of both windows go to the screenshot folder.
# What a console window shows is read through Win32 (console_text.exe).
#   console_window_test.sh <folder with pellion-station.exe and pellion-station-console.exe>
#                          <console_text.exe> <screenshot folder> <wine prefix>
set -euo pipefail

bin=$1
console_text=$2
shots=$3
prefix=$4
source "$(dirname "$0")/../scripts/wine_desktop.sh"
desktop_require Xvfb openbox xdotool import xdpyinfo xprop wine wineserver wineboot winepath
mkdir -p "$shots"
# The wizard's sheet and the station screen would open in wine's browser
# helper, which hands them to this machine's browser: switched off.
export WINEDLLOVERRIDES=winebrowser.exe=d

desktop_start "$prefix"
fail_logs=("$work/setup.txt" "$work/screen.txt" "$work/station.log" "$work/station.txt" "$work/quit.txt")
mkdir -p "$work/station"
cp "$bin/pellion-station.exe" "$bin/pellion-station-console.exe" "$work/station/"
userdir="$(winepath -u "$(wine cmd /c echo '%APPDATA%' 2>/dev/null | tr -d '\r')" 2>/dev/null)/pellion-agent"
rm -f "$userdir/Corvane-scanner-setup.html"

# What the console window titled $1 shows, in $work/screen.txt; fails
# unless it shows the line $2.
shows() {
  wine "$console_text" "$1" 2>/dev/null | tr -d '\r' >"$work/screen.txt" && grep -qF -- "$2" "$work/screen.txt"
}
window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
# The whole screen: the window with its frame and title, on its own.
shot() { import -window root "$shots/$1" || fail "no screenshot $1"; }
# Keys into the window, which is given the focus first. (Not by a click: a
# click in a console window starts a selection, which takes the keys.)
keys() {
  local id=$1
  shift
  xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
  xdotool "$@"
}

# The scanner wizard from a program without a console.
(cd "$work/station" && exec wine cmd /c start "" /wait pellion-station.exe setup) >"$work/setup.txt" 2>&1 &
setup=$!
pids+=("$setup")
waitfor 90 sh -c "[ -n \"\$(xdotool search --onlyvisible --name '^Set up the scanner\$')\" ]" ||
  fail "no console window titled \"Set up the scanner\""
id=$(window 'Set up the scanner')
# The sheet is written before the first question.
waitfor 30 test -s "$userdir/Corvane-scanner-setup.html" || fail "the wizard wrote no sheet in $userdir"
[ ! -e "$work/station/Corvane-scanner-setup.html" ] || fail "the wizard wrote its sheet beside the program"
waitfor 30 shows 'Set up the scanner' '  Press Enter once you have scanned both.' ||
  fail "the wizard's window does not show its second step"
grep -qF 'Step 2 of 6: the configuration barcodes' "$work/screen.txt" || fail "the wizard's window does not show step 2"
# Enter at the two steps, then q at the port question: the wizard gives up.
keys "$id" key Return
waitfor 30 shows 'Set up the scanner' 'Press Enter once the driver is installed' ||
  fail "Enter typed into the wizard's window did not reach it"
keys "$id" key Return
waitfor 30 shows 'Set up the scanner' 'or press Enter to watch for a new one' || fail "the wizard did not reach its port question"
keys "$id" type q
keys "$id" key Return
# Its last lines stay on screen: the window waits for Enter.
waitfor 30 shows 'Set up the scanner' 'Press Enter to close this window.' ||
  fail "the wizard's window does not wait for Enter after its last line"
grep -qF 'setup stopped before a port was chosen' "$work/screen.txt" || fail "the wizard's window does not show its result"
kill -0 "$setup" 2>/dev/null || fail "the wizard ended before Enter closed its window"
shot console-setup.png
keys "$id" key Return
waitfor 30 sh -c "[ -z \"\$(xdotool search --onlyvisible --name '^Set up the scanner\$')\" ]" ||
  fail "Enter did not close the wizard's window"
status=0
wait "$setup" || status=$?
[ "$status" = 1 ] || fail "the wizard given up at the port question ended with status $status, not 1"

# The station with the keyboard scanner ("sim": true), from the Start menu
# entry (no arguments but a station-screen port of this run's own and no
# station window).
printf '{"sim": true, "endpoint": "http://127.0.0.1:9"}\n' >"$work/station/pellion-agent.json"
ui_port=$((20000 + RANDOM % 20000))
(cd "$work/station" && exec wine cmd /c start "" /wait pellion-station.exe --quiet --ui-port "$ui_port" \
  --log-file "$(winepath -w "$work/station.log")") >"$work/station.txt" 2>&1 &
station=$!
pids+=("$station")
waitfor 90 sh -c "[ -n \"\$(xdotool search --onlyvisible --name '^Corvane Station: scans\$')\" ]" ||
  fail "no window titled \"Corvane Station: scans\" for the keyboard scanner"
id=$(window 'Corvane Station: scans')
waitfor 60 grep -q '\[start\] station=' "$work/station.log" || fail "the station did not start"
shows 'Corvane Station: scans' 'Corvane Station reads the barcode scanner in this window.' ||
  fail "the scanner's window does not say what it is for"
# What the scanner types there reaches the station (typed again while the
# window manager has not yet given the window the focus).
for try in 1 2 3 4 5 6; do
  keys "$id" type SCANTEST42
  keys "$id" key Return
  waitfor 10 grep -q 'unknown scan "SCANTEST42"' "$work/station.log" && break
done
grep -q 'unknown scan "SCANTEST42"' "$work/station.log" || fail "the scan typed into the window did not reach the station"
kill -0 "$station" 2>/dev/null || fail "the station with the keyboard scanner ended by itself"
grep -q '\[stop\]' "$work/station.log" && fail "the station with the keyboard scanner stopped by itself"
shot console-scans.png
# Asked to quit as the installer asks, it ends with status 0 and its window
# goes.
(cd "$work/station" && wine pellion-station-console.exe --quit-running) >"$work/quit.txt" 2>&1 ||
  fail "--quit-running ended with status $?"
status=0
waitfor 60 sh -c "! kill -0 $station" || fail "the station did not quit when asked"
wait "$station" || status=$?
[ "$status" = 0 ] || fail "the station asked to quit ended with status $status, not 0"
grep -q '\[stop\] signal received, shutting down' "$work/station.log" || fail "the station did not stop in order"
[ -z "$(window 'Corvane Station: scans')" ] || fail "the scanner's window stayed after the station quit"
echo "console window test passed; screenshots in $shots/console-setup.png and $shots/console-scans.png"
