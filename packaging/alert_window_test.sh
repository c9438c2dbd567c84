#!/usr/bin/env bash
# The desktop build's fatal start-up path under wine on a virtual X display
# with a window manager: a settings file with a typo beside the program makes
# the start fail; the error box appears, found by its title with the X
# tools, says the settings message with its paragraphs flowed for a window
# (read through Win32 by window_text.exe),
# is photographed with its frame into the screenshot folder, and closing it
# ends the program with status 3.
#   alert_window_test.sh <desktop pellion-station.exe> <window_text.exe> <screenshot folder> <wine prefix>
set -euo pipefail

program=$1
window_text=$2
shots=$3
prefix=$4
source "$(dirname "$0")/../scripts/wine_desktop.sh"
desktop_require Xvfb openbox xdotool xwininfo import xdpyinfo xprop wine wineserver wineboot
mkdir -p "$shots"
title='Corvane Station could not start'

desktop_start "$prefix"
# On failure, what the programs wrote.
fail_logs=("$work"/*.log "$work/station.txt" "$work/text.txt")
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
timeout 60 wineserver -w || wineserver -k

# The program in a folder of its own, a settings file with a typo beside it.
mkdir -p "$work/station"
cp "$program" "$work/station/pellion-station.exe"
printf '{\n  "sim": true\n  "port": "COM3"\n}\n' >"$work/station/pellion-agent.json"
(cd "$work/station" && exec wine "$work/station/pellion-station.exe") >"$work/station.txt" 2>&1 &
station=$!
pids+=("$station")

box() { xdotool search --onlyvisible --name "^$title\$" | head -1; }
waitfor 90 sh -c "[ -n \"\$(xdotool search --onlyvisible --name '^$title\$')\" ]" ||
  fail "no window titled \"$title\""
id=$(box)
# The window's place on the screen (xwininfo's absolute corner of the
# client area) and the window manager's frame around it.
eval "$(xwininfo -id "$id" | awk -F: '/Absolute upper-left X/ {print "x=" $2} /Absolute upper-left Y/ {print "y=" $2}
  /^ *Width/ {print "w=" $2} /^ *Height/ {print "h=" $2}' | tr -d ' ')"
# The window manager sets the frame a moment after the window is mapped.
waitfor 30 sh -c "xprop -id $id _NET_FRAME_EXTENTS | grep -q '= '" || fail "the window manager did not frame the box"
read -r fl fr ft fb < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,/ /g')
echo "message box ${w}x$h at $x,$y (frame $fl $fr $ft $fb)"
((w > 0 && h > 0)) || fail "the message box has no size"

# What the box says, as the program gave it to Windows; the box is drawn by
# the time its texts can be read.
waitfor 30 sh -c "wine '$window_text' '$title' >'$work/text.raw' 2>/dev/null" || fail "window_text could not find the box"
tr -d '\r' <"$work/text.raw" >"$work/text.txt"
grep -qx "title: $title" "$work/text.txt" || fail "the box's title is not \"$title\""
for want in 'Corvane could not read its settings file:' 'station\pellion-agent.json' \
  'There is a typo in that file. The exact complaint is:' 'parse error at line 3' \
  'Open it in Notepad and look for one of these:' '  a missing comma at the end of a line' \
  'Save it and start Corvane Station again. Nothing was changed, and no vials were linked.' \
  'The full log is here:' 'station\pellion-station.log' 'Button: OK'; do
  grep -qF -- "$want" "$work/text.txt" || fail "the message box does not say: $want"
done
sleep 1
import -window root -crop "$((w + fl + fr))x$((h + ft + fb))+$((x - fl))+$((y - ft))" "$shots/startup-alert.png" ||
  fail "no screenshot"

# The program is still waiting on the box; closing it ends the start.
kill -0 "$station" 2>/dev/null || fail "the program ended before its box was closed"
xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
xdotool key Return >/dev/null 2>&1 || true
waitfor 30 sh -c "[ -z \"\$(xdotool search --onlyvisible --name '^$title\$')\" ]" || {
  xdotool windowclose "$id" >/dev/null 2>&1 || true
  fail "Enter did not close the message box"
}
status=0
wait "$station" || status=$?
[ "$status" = 3 ] || fail "the program ended with status $status after its box was closed, not 3"
grep -q '^config: ' "$work/station/pellion-station.log" || fail "the log beside the program has no config line"
echo "startup alert test passed; screenshot in $shots/startup-alert.png"
