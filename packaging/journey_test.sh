#!/usr/bin/env bash
# The first day of a station, as the person who sets it up goes through it,
# with the installed files only, under wine on a virtual display with a
# window manager, in a wine prefix made afresh for the run:
#   1. the installer, silently;
#   2. enrollment with a setup code against a stand-in portal on loopback
#      (its answer points the station at the mock cloud);
#   3. the scanner wizard as its Start menu entry runs it, answered line by
#      line: at its port step the scanner's COM port appears (a
#      pseudo-terminal mapped into the prefix and registered as the serial
#      driver does), and the wizard finds it and writes it into the settings;
#   4. the logon start (wine's schtasks is a stub: what the station asked
#      for and what it said is printed);
#   5. the station started from its Start menu entry: tray icon, station
#      screen;
#   6. a fill label and a sticker scanned through the COM port: the card
#      shows the pending fill, then the linked vial, and the mock has the
#      link;
#   7. Quit from the tray menu;
#   8. the station started again, and an upgrade installed over it;
#   9. the uninstaller.
# A screenshot of the screen after each step goes to <screenshots>/journey-*.png;
# the time of each step and of the whole journey is printed.
#   journey_test.sh <setup.exe> <pellion-mock.exe> <tray_probe.exe> <window_text.exe> <screenshots> <wine prefix>
set -euo pipefail

setup=$1
mock=$2
probe=$3
window_text=$4
shots=$5
prefix=$6
source "$(dirname "$0")/../scripts/wine_desktop.sh"
desktop_require Xvfb openbox xdotool import xdpyinfo xprop wine wineserver socat
# A prefix that nothing was ever installed in.
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  WINEPREFIX=$prefix timeout 60 wineserver -w 2>/dev/null || true
  rm -rf "$prefix" 2>/dev/null || { sleep 1 && rm -rf "$prefix"; } || fail "could not remove the old prefix $prefix"
fi
journey_start=$SECONDS
desktop_start "$prefix"
com=
socat_pid=
portal_pid=
cleanup_journey() {
  [ -n "$com" ] && rm -f "$WINEPREFIX/dosdevices/com$com"
  desktop_cleanup
}
trap cleanup_journey EXIT
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
# The station opens its screen in the default browser: under wine that would
# reach the browser of the machine running the test, so wine's browser
# bridge runs a command that does nothing instead.
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null 2>&1
timeout 60 wineserver -w || wineserver -k
mkdir -p "$shots"
rm -f "$shots"/journey-*.png

winpath() { wine cmd /c echo "$1" 2>/dev/null | tr -d '\r'; }
step_start=$SECONDS
step_no=0
# step <name>: the screenshot and time of the step just done.
step() {
  step_no=$((step_no + 1))
  local file
  file=$(printf '%s/journey-%02d-%s.png' "$shots" "$step_no" "$1")
  import -window root "$file" 2>/dev/null || true
  printf 'step %d, %s: %d s\n' "$step_no" "$1" "$((SECONDS - step_start))"
  step_start=$SECONDS
}
fail_logs=("$work/install.txt" "$work/enroll.txt" "$work/portal.log" "$work/wizard.txt" "$work/autostart.txt" "$work/autostart-box.txt"
  "$work/mock.log" "$work/events.txt" "$work/probe.txt" "$work/upgrade.txt")

# ---- 1. The installer, silently, as the user.
wine "$setup" /S >"$work/install.txt" 2>&1 || fail "the installer ended with status $?"
localapp=$(winepath -u "$(winpath '%LOCALAPPDATA%')" 2>/dev/null)
roaming=$(winepath -u "$(winpath '%APPDATA%')" 2>/dev/null)
inst="$localapp/Programs/Corvane Station"
entry="$roaming/Microsoft/Windows/Start Menu/Programs/Corvane Station/Corvane Station.lnk"
waitfor 60 test -f "$inst/pellion-station.exe" || fail "nothing installed in $inst"
waitfor 60 test -f "$entry" || fail "no Start menu entry"
station_exe="$inst/pellion-station.exe"
fail_logs+=("$inst/pellion-station.log" "$roaming/pellion-agent/pellion-agent.log")
step installed

# ---- 2. Enrollment against a stand-in portal that knows one setup code.
mock_port=$(free_port)
wine "$mock" --addr "127.0.0.1:$mock_port" >"$work/mock.log" 2>&1 &
pids+=($!)
waitfor 120 grep -q 'listening on' "$work/mock.log" || fail "the mock did not start"
portal_port=$(free_port)
# A pharmacy that links pre-encoded stickers: the portal says so, and the
# scanner wizard keeps it.
answer="{\"endpoint\": \"http://127.0.0.1:$mock_port\", \"api_key\": \"journey-key\", \"station_id\": \"journey-1\", \"write_blank\": false}"
cat >"$work/portal.sh" <<EOF
#!/usr/bin/env bash
# One answer of the portal: the settings for code 7KQM-4XPV, 404 for others.
read -r method path _
echo "\$method \$path" >>"$work/portal.log"
while read -r line; do [ "\${line%\$'\r'}" = "" ] && break; done
if [ "\$path" = /api/setup/7KQM4XPV ]; then
  body='$answer'
  printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' "\${#body}" "\$body"
else
  printf 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
fi
EOF
: >"$work/portal.log"
# (The readiness check below connects and leaves at once: what socat says
# about that goes to its own log.)
socat "TCP-LISTEN:$portal_port,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:bash $work/portal.sh" 2>"$work/portal-socat.log" &
pids+=($!)
waitfor 30 bash -c "echo >/dev/tcp/127.0.0.1/$portal_port" || fail "the portal did not start"
# As the "Enroll this station" entry runs it (the console build, which asks
# for the code), pointed at the stand-in portal.
printf '7kqm-4xpv\r\n' | wine "$inst/pellion-station-console.exe" enroll --endpoint "http://127.0.0.1:$portal_port" \
  >"$work/enroll.txt" 2>&1 || fail "enrollment ended with status $?"
tr -d '\r' <"$work/enroll.txt" | grep -qF 'Type the setup code' || fail "enrollment did not ask for the code"
tr -d '\r' <"$work/enroll.txt" | grep -qx 'This station is enrolled.' || fail "enrollment did not say it was done"
grep -q '^GET /api/setup/7KQM4XPV$' "$work/portal.log" || fail "the portal was not asked for the code"
grep -q '"journey-key"' "$inst/pellion-agent.json" || fail "the settings file does not hold the station's key"
step enrolled

# ---- 3. The scanner wizard, as its Start menu entry runs it (the console
# build's setup), answered line by line; at its port step the scanner's COM
# port appears.
com=$(free_com)
[ -n "$com" ] || fail "no free COM port number in the prefix"
mkfifo "$work/wizard.in"
wine "$inst/pellion-station-console.exe" setup <"$work/wizard.in" >"$work/wizard.txt" 2>&1 &
wizard_pid=$!
exec 6>"$work/wizard.in"
wizard_said() { tr -d '\r' <"$work/wizard.txt" | grep -qF "$1"; }
export -f wizard_said
export work
waitfor 60 bash -c "wizard_said 'Press Enter once you have scanned both.'" || fail "the wizard did not reach its sheet"
printf '\r\n' >&6
waitfor 60 bash -c "wizard_said 'Press Enter once the driver is installed'" || fail "the wizard did not reach the driver"
printf '\r\n' >&6
waitfor 60 bash -c "wizard_said 'press Enter to watch for a new one'" || fail "the wizard did not ask for the port"
printf '\r\n' >&6
waitfor 60 bash -c "wizard_said 'Watching for a new port'" || fail "the wizard did not watch for the port"
# Plugged in: the device (a pseudo-terminal whose other end the test writes
# the scans to), its DOS name, and its entry where serial drivers list their
# ports.
socat "pty,raw,echo=0,link=$WINEPREFIX/dosdevices/com$com" "pty,raw,echo=0,link=$work/scanner" &
pids+=($!)
waitfor 30 test -L "$work/scanner" || fail "socat made no pseudo-terminals"
waitfor 30 test -L "$WINEPREFIX/dosdevices/com$com" || fail "socat made no pseudo-terminals"
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\JourneyScanner" /t REG_SZ /d "COM$com" /f \
  >/dev/null 2>&1 || fail "could not register COM$com"
waitfor 120 bash -c "wizard_said 'Using COM$com'" || fail "the wizard did not find COM$com"
waitfor 60 bash -c "wizard_said 'Start Corvane Station at logon?'" || fail "the wizard did not reach its last step"
# The logon start is the next step's, from the desktop program.
printf 'n\r\n' >&6
exec 6>&-
wait "$wizard_pid" || fail "the wizard ended with status $?"
grep -q "\"port\": \"COM$com\"" "$inst/pellion-agent.json" || fail "the wizard did not write the port into the settings"
# A station-screen port of the test's own, so that it never meets another
# station on the default one.
ui_port=$(free_port)
sed -i "s/^{/{\"ui_port\": $ui_port, /" "$inst/pellion-agent.json"
step scanner-wizard

# ---- 4. The logon start, as the desktop program does it: a message box says
# what came of it. Wine's schtasks is a stub: the command the station ran and
# what it said are shown, not judged.
title='Corvane Station: starting at logon'
wine "$station_exe" --install-autostart >"$work/autostart.txt" 2>&1 &
autostart_pid=$!
pids+=("$autostart_pid")
waitfor 90 sh -c "xdotool search --onlyvisible --name '^$title\$' | grep -q ." || fail "no box titled \"$title\""
waitfor 30 sh -c "wine '$window_text' '$title' >'$work/autostart-box.txt' 2>/dev/null" || fail "could not read the box"
sleep 1
step logon-start
box=$(xdotool search --onlyvisible --name "^$title\$" | head -1)
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
xdotool key Return >/dev/null 2>&1 || true
waitfor 30 sh -c "! xdotool search --onlyvisible --name '^$title\$' | grep -q ." || fail "Enter did not close the box"
set +e
wait "$autostart_pid"
autostart_status=$?
set -e
echo "logon start: --install-autostart ended with status $autostart_status; its box said:"
tr -d '\r' <"$work/autostart-box.txt" | sed 's/^/  | /'
step_start=$SECONDS

# ---- 5. The station from its Start menu entry.
wine start /unix "$entry" >/dev/null 2>&1 || fail "the Start menu entry did not start"
# slog: what the station logged (the start-up log beside the program and the
# log in the user's folder).
slog() { cat "$inst/pellion-station.log" "$roaming/pellion-agent/pellion-agent.log" 2>/dev/null | tr -d '\r'; }
export -f slog
export inst roaming
waitfor 120 sh -c 'xdotool search --onlyvisible --name "Wine System Tray" | grep -q .' || fail "no tray icon"
waitfor 120 bash -c "slog | grep -q '\[scanner\] connected on COM$com'" || fail "the station did not open COM$com"
waitfor 60 bash -c "slog | grep -q 'opening the station screen: http://127.0.0.1:$ui_port/'" ||
  fail "the station did not open its screen"
waitfor 60 bash -c "echo >/dev/tcp/127.0.0.1/$ui_port" || fail "the station screen does not answer"
exec 3<>"$work/scanner"
step station-started

# ---- 6. A fill label and its sticker through the scanner's port.
printf 'PX|RX-70021|00093-7180-56|Take one tablet by mouth daily\r\n' >&3
waitfor 60 bash -c 'accent_is 4b6478' || fail "no pending-fill card"
step fill-label
serial=$(serial_for JRNY00)
printf '%s\r\n' "$serial" >&3
waitfor 60 bash -c 'accent_is 157a46' || fail "no linked card"
waitfor 60 grep -q "\[bind\] serial=$serial .*station=journey-1" "$work/mock.log" ||
  fail "the mock has no link for $serial"
# The count the card shows ("1 vial linked today") is the station's: its
# event stream starts with what the screen shows now.
exec 5<>"/dev/tcp/127.0.0.1/$ui_port"
printf 'GET /events HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$ui_port" >&5
timeout 5 cat <&5 >"$work/events.txt" || true
exec 5>&-
grep -q '"type":"stats","linked_today":1,' "$work/events.txt" || fail "the station does not count one vial linked today"
step vial-linked

# ---- 7. Quit from the tray menu: its last line.
wine "$probe" menu >"$work/probe.txt" 2>&1 || fail "could not open the tray menu"
read -r _ left top right bottom < <(tr -d '\r' <"$work/probe.txt" | grep '^menu ')
[ -n "${bottom:-}" ] || fail "no tray menu on the screen"
step tray-menu
xdotool mousemove $(((left + right) / 2)) $((bottom - 10)) click 1
waitfor 60 bash -c "slog | grep -q 'Quit chosen in the tray, shutting down'" || fail "Quit did not reach the station"
wine "$probe" gone || fail "the tray outlived Quit"
exec 3>&-
step quit

# ---- 8. An upgrade over the running station: started again from its entry,
# it is asked to quit (an orderly stop) before any file is replaced.
wine start /unix "$entry" >/dev/null 2>&1 || fail "the Start menu entry did not start the station again"
waitfor 120 bash -c "[ \$(slog | grep -c '\[scanner\] connected on COM$com') -ge 2 ]" ||
  fail "the station started again did not open COM$com"
step station-again
wine "$setup" /S >"$work/upgrade.txt" 2>&1 || fail "the upgrade over the running station ended with status $?"
slog >"$work/station-upgrade.log" || true  # one of its two logs may not be there
grep -q '\[stop\] signal received, shutting down' "$work/station-upgrade.log" ||
  fail "the station was not asked to quit before the upgrade"
wine "$probe" gone || fail "the station outlived the upgrade"
[ -e "$inst/pellion-station.exe" ] || fail "the upgrade left no program"
step upgraded

# ---- 9. The uninstaller, silently.
wine "$inst/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller ended with status $?"
waitfor 120 sh -c "[ ! -e '$inst/pellion-station.exe' ] && [ ! -e '$entry' ]" || fail "the uninstall left the program"
step uninstalled

echo "first-day journey passed in $((SECONDS - journey_start)) s (prefix and display included)"
