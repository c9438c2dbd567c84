#!/usr/bin/env bash
# The Windows package under wine, in a prefix made afresh for this run: the
# zip holds the five files; the installer, run silently as an ordinary
# user, puts the desktop program, its console build, the batch file of the
# release session, the mock, the README, the uninstaller and the four Start
# menu entries in place; the installed station answers --help and
# --list-reasons; the console flows read their answers from a pipe, as from
# the console cmd gives them, and the wizard's sheet lands in the user's
# folder; an upgrade and an uninstall over a running station make it quit
# first, and one that does not quit stops them before anything is changed;
# the silent uninstall takes away what was installed and leaves the
# settings file, the log and the queue the user had made.
#   installer_test.sh <setup.exe> <package.zip> <wine prefix>
set -euo pipefail

setup=$1
zip=$2
prefix=$3
objdump=x86_64-w64-mingw32-objdump
for tool in wine wineserver wineboot unzip "$objdump"; do
  if ! command -v "$tool" >/dev/null; then
    echo "installer_test: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
export WINEDEBUG=-all
# No program of the test opens a browser on this machine's display: the
# station's pages and the wizard's sheet go to wine's browser helper, which
# is switched off.
unset DISPLAY
export WINEDLLOVERRIDES=winebrowser.exe=d
# An address where nothing answers (the cloud is not part of these steps)
# and a station-screen port of this run's own.
nobody=http://127.0.0.1:9
ui_port=$((20000 + RANDOM % 20000))
# Each run starts from a copy of a prefix that nothing was ever installed in
# (made once, <prefix>-base: making a prefix takes half a minute, a copy a
# few seconds), whatever a previous run left behind.
base=$prefix-base
if [ ! -f "$base/.made" ]; then
  rm -rf "$base"
  mkdir -p "$base"
  WINEPREFIX=$base wineboot -i >/dev/null 2>&1 || { echo "FAIL: could not make the wine prefix $base"; exit 1; }
  WINEPREFIX=$base timeout 120 wineserver -w || { echo "FAIL: the new wine prefix did not settle"; exit 1; }
  touch "$base/.made"
fi
export WINEPREFIX=$prefix
if [ -d "$prefix" ]; then
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
cp -a "$base" "$prefix"

work=$(mktemp -d)
cleanup() {
  pkill -P $$ -x sleep 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.txt; do [ "$f" = "$work/pe.txt" ] && continue; [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# Every process of the prefix has ended (the uninstaller runs a copy of
# itself from the temporary folder and returns at once).
settle() {
  timeout 120 wineserver -w || fail "wine processes still running after 120 s"
}

# The zip: the desktop program, its console build, the batch file, the mock
# and the README, nothing else.
got=$(unzip -Z1 "$zip" | LC_ALL=C sort | tr '\n' '|')
[ "$got" = "README.md|Release or void a vial.bat|pellion-mock.exe|pellion-station-console.exe|pellion-station.exe|" ] ||
  fail "the zip holds: $got"
unzip -q "$zip" pellion-station.exe pellion-station-console.exe -d "$work/zip"
"$objdump" -p "$work/zip/pellion-station-console.exe" >"$work/pe-console.txt" ||
  fail "objdump could not read pellion-station-console.exe"
grep -q 'Subsystem.*Windows CUI' "$work/pe-console.txt" ||
  fail "pellion-station-console.exe in the zip is not a console (CUI subsystem) program"

"$objdump" -p "$work/zip/pellion-station.exe" >"$work/pe.txt" || fail "objdump could not read pellion-station.exe"
grep -q 'Subsystem.*Windows GUI' "$work/pe.txt" ||
  fail "pellion-station.exe in the zip is not the desktop (GUI subsystem) build"
# Its application manifest, resource RT_MANIFEST (24) number 1: DPI aware per
# monitor (not stretched as a bitmap at 144 DPI), the themed common controls,
# and the ordinary user's rights the per-user installer gives it.
# (In objdump's resource listing a type entry is indented 3 spaces, a name 5.)
awk '/^[0-9a-f]+   Entry: ID: 0x0*18,/ { t = 1; next }
  t && /^[0-9a-f]+     Entry: ID: / { found = $0 ~ /ID: 0x0*1,/; exit }
  END { exit !found }' "$work/pe.txt" || fail "pellion-station.exe in the zip has no manifest resource (RT_MANIFEST 1)"
for want in '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>' \
  '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'; do
  grep -qaF -- "$want" "$work/zip/pellion-station.exe" || fail "the manifest of pellion-station.exe lacks: $want"
done

winpath() { wine cmd /c echo "$1" 2>/dev/null | tr -d '\r'; }
localapp=$(winepath -u "$(winpath '%LOCALAPPDATA%')" 2>/dev/null)
roaming=$(winepath -u "$(winpath '%APPDATA%')" 2>/dev/null)
[ -d "$localapp" ] && [ -d "$roaming" ] || fail "no application data folders in the prefix ($localapp, $roaming)"
inst="$localapp/Programs/Corvane Station"
menu="$roaming/Microsoft/Windows/Start Menu/Programs/Corvane Station"
entry="$menu/Corvane Station.lnk"
bat="Release or void a vial.bat"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneStation'

wine "$setup" /S >"$work/install.txt" 2>&1 || fail "the installer ended with status $?"
settle
for f in pellion-station.exe pellion-station-console.exe "$bat" pellion-mock.exe README.md uninstall.exe; do
  [ -f "$inst/$f" ] || fail "$f is not in the install folder $inst"
done
cmp -s "$inst/pellion-station.exe" "$work/zip/pellion-station.exe" || fail "the installer and the zip hold different programs"
cmp -s "$inst/pellion-station-console.exe" "$work/zip/pellion-station-console.exe" ||
  fail "the installer and the zip hold different console programs"
# The Start menu entries and what each runs (a shortcut holds its target and
# arguments in UTF-16: without the zero bytes they read as text).
lnk_says() { tr -d '\000' <"$1" | grep -qaF -- "$2"; }
for e in "Corvane Station|pellion-station.exe" "Set up the scanner|pellion-station-console.exe|setup" \
  "Release or void a vial|$bat" "Enroll this station|pellion-station-console.exe|enroll"; do
  IFS='|' read -r name target args <<<"$e"
  lnk="$menu/$name.lnk"
  [ -f "$lnk" ] || fail "no Start menu entry \"$name\" at $lnk"
  lnk_says "$lnk" "Corvane Station\\$target" || fail "the Start menu entry \"$name\" does not run $target"
  [ -z "$args" ] || lnk_says "$lnk" "$args" || fail "the Start menu entry \"$name\" does not pass \"$args\""
done
lnk_says "$entry" "Corvane Station\\pellion-station.exe" || fail "the Start menu entry does not run pellion-station.exe"
! lnk_says "$entry" "pellion-station-console.exe" || fail "the station's Start menu entry runs the console build"
wine reg query "$key" /v UninstallString >"$work/reg.txt" 2>&1 || fail "no uninstall entry in the user's registry"
grep -q 'uninstall.exe' "$work/reg.txt" || fail "the uninstall entry does not name uninstall.exe"

# The installed desktop program writes to the standard output it is given.
# Its standard output is in text mode: line ends are CR LF.
(cd "$work" && wine "$inst/pellion-station.exe" --help >"$work/help.raw" 2>&1) || fail "--help ended with status $?"
tr -d '\r' <"$work/help.raw" >"$work/help.txt"
grep -q '^Usage of pellion-station:' "$work/help.txt" || fail "--help prints no usage"
for want in list-reasons remove-autostart supervise tray; do
  grep -q -- "^  -$want\b" "$work/help.txt" || fail "--help does not list -$want"
done
# The desktop build starts in tray mode unless told otherwise.
grep -qx '  -tray' "$work/help.txt" && grep -qE '^\s+run with no console window.*\(default true\)$' "$work/help.txt" ||
  fail "--help does not show tray mode on by default"
(cd "$work" && wine "$inst/pellion-station.exe" --list-reasons >"$work/reasons.raw" 2>&1) ||
  fail "--list-reasons ended with status $?"
tr -d '\r' <"$work/reasons.raw" >"$work/reasons.txt"
[ "$(wc -l <"$work/reasons.txt")" = 7 ] || fail "--list-reasons does not print the seven reasons"
grep -q '^dose_change  *dose changed' "$work/reasons.txt" || fail "--list-reasons does not list dose_change"
grep -q '^other  *other (note it in the pharmacy log)' "$work/reasons.txt" || fail "--list-reasons does not list other"
settle

# The console flows as cmd runs them: answers on standard input (here a
# pipe), the dialogue on standard output.
# The release session through its batch file, typed in the install folder:
# it asks for a vial and "q" ends it with its summary.
(cd "$inst" && printf 'q\r\n' | wine cmd /c "$bat" --nfc-sim --endpoint "$nobody" >"$work/release.raw" 2>&1) ||
  fail "\"$bat\" ended with status $?"
tr -d '\r' <"$work/release.raw" >"$work/release.txt"
grep -qF 'place a vial on the reader, then press Enter    (q = quit)' "$work/release.txt" ||
  fail "\"$bat\" did not start the release session"
grep -qF ' SUMMARY' "$work/release.txt" || fail "\"$bat\" did not read q and end with its summary"
# Enrollment without --code asks for the code and reads it.
status=0
printf '5GXS-5MA\r\n' | wine "$inst/pellion-station-console.exe" enroll --endpoint "$nobody" >"$work/enroll.raw" 2>&1 ||
  status=$?
tr -d '\r' <"$work/enroll.raw" >"$work/enroll.txt"
[ "$status" = 2 ] || fail "enroll with a mistyped code ended with status $status, not 2"
grep -qF 'Type the setup code the Corvane portal shows for this station' "$work/enroll.txt" ||
  fail "enroll did not ask for the setup code"
grep -qF 'A setup code is 8 characters, like 5GXS-5MAT. That one has 7.' "$work/enroll.txt" ||
  fail "enroll did not read the code it asked for"
# The wizard to its port question, where "q" gives up; its sheet goes to the
# user's own folder, not into the install folder the uninstall takes away.
status=0
printf '\r\n\r\nq\r\n' | wine "$inst/pellion-station-console.exe" setup >"$work/setup.raw" 2>&1 || status=$?
tr -d '\r' <"$work/setup.raw" >"$work/setup.txt"
[ "$status" = 1 ] || fail "the wizard given up at the port question ended with status $status, not 1"
grep -qF 'Step 4 of 6: which port the scanner is on' "$work/setup.txt" || fail "the wizard did not read its answers"
sheet="$roaming/pellion-agent/Corvane-scanner-setup.html"
[ -s "$sheet" ] || fail "the wizard's sheet is not in the user's folder ($sheet)"
grep -qF "$(winepath -w "$sheet" 2>/dev/null)" "$work/setup.txt" || fail "the wizard does not say where its sheet is"
[ ! -e "$inst/Corvane-scanner-setup.html" ] || fail "the wizard wrote its sheet into the install folder"
settle

# A station running from the install folder, as the Start menu entry starts
# it (tray mode, here without a display and so without an icon), waiting
# for its scanner on a port that is not plugged in. Waits until its run
# takes stop requests.
start_station() {
  local log=$1
  rm -f "$log"
  wine "$inst/pellion-station.exe" --port COM42 --quiet --ui-port "$ui_port" --endpoint "$nobody" \
    --log-file "$(winepath -w "$log")" </dev/null >"$log.out" 2>&1 &
  station=$!
  local i
  for i in $(seq 600); do
    grep -q '\[start\] station=' "$log" 2>/dev/null && return 0
    kill -0 "$station" 2>/dev/null || fail "the station ended at its start: $(cat "$log.out" "$log" 2>/dev/null)"
    sleep 0.1
  done
  fail "the station did not start within a minute"
}
# It ended with status 0 (closed on purpose: a supervisor stays down too),
# through its orderly stop, before the files were replaced or removed.
station_quit_before() {
  local log=$1 what=$2 status=0 i
  for i in $(seq 300); do kill -0 "$station" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$station" 2>/dev/null; then
    kill "$station" 2>/dev/null || true
    fail "the station was still running after the $what"
  fi
  wait "$station" || status=$?
  [ "$status" = 0 ] || fail "the station asked to quit for the $what ended with status $status, not 0"
  grep -q '\[stop\] signal received, shutting down' "$log" || fail "the station did not stop in order for the $what"
}

# An upgrade over a running station asks it to quit, then replaces the
# files (written after the station's last log line).
start_station "$work/station-upgrade.log"
wine "$setup" /S >"$work/upgrade.txt" 2>&1 || fail "the upgrade over a running station ended with status $?"
station_quit_before "$work/station-upgrade.log" upgrade
[ -n "$(find "$inst/pellion-station.exe" -cnewer "$work/station-upgrade.log")" ] ||
  fail "the upgrade wrote pellion-station.exe before the station had quit"
settle

# A copy that does not quit (the wizard waiting at its first question)
# stops the upgrade before anything is changed: a silent install says why
# in the user's folder and ends with status 3.
sleep 600 | wine "$inst/pellion-station-console.exe" setup --sheet-path "$(winepath -w "$work/sheet.html")" \
  >"$work/stuck.txt" 2>&1 &
stuck=$!
for i in $(seq 600); do grep -q 'Press Enter once you have scanned both' "$work/stuck.txt" 2>/dev/null && break; sleep 0.1; done
status=0
wine "$setup" /S >"$work/refused.txt" 2>&1 || status=$?
[ "$status" = 3 ] || fail "an upgrade while a copy would not quit ended with status $status, not 3"
[ -z "$(find "$inst" -maxdepth 1 -cnewer "$work/stuck.txt" -name '*.exe')" ] ||
  fail "the upgrade changed the install folder although a copy was still running"
grep -qF 'could not install, because Corvane Station is still running' "$roaming/pellion-agent/installer.log" ||
  fail "the refused upgrade did not say why in the user's folder"
grep -qF 'did not quit when asked' "$roaming/pellion-agent/installer.log" || fail "the installer log does not name the copy"
kill -0 "$stuck" 2>/dev/null || fail "the wizard ended while the upgrade was refused"
pkill -P $$ -x sleep 2>/dev/null || true
wait "$stuck" || true
settle

# What the user made: settings beside the program, the queue in the
# per-user folder (the desktop program's startup log is beside it too).
echo '{"sim": true}' >"$inst/pellion-agent.json"
mkdir -p "$roaming/pellion-agent"
echo '{"serial":"1234567B"}' >"$roaming/pellion-agent/queue.jsonl"

# The uninstall over a running station asks it to quit first.
start_station "$work/station-uninstall.log"
wine "$inst/uninstall.exe" /S >"$work/uninstall.txt" 2>&1 || fail "the uninstaller ended with status $?"
settle
station_quit_before "$work/station-uninstall.log" uninstall
for f in pellion-station.exe pellion-station-console.exe "$bat" pellion-mock.exe README.md uninstall.exe; do
  [ ! -e "$inst/$f" ] || fail "$f is still in the install folder after the uninstall"
done
for name in "Corvane Station" "Set up the scanner" "Release or void a vial" "Enroll this station"; do
  [ ! -e "$menu/$name.lnk" ] || fail "the Start menu entry \"$name\" is still there after the uninstall"
done
[ ! -e "$(dirname "$entry")" ] || fail "the Start menu folder is still there after the uninstall"
! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry is still in the registry"
[ "$(cat "$inst/pellion-agent.json" 2>/dev/null)" = '{"sim": true}' ] || fail "the uninstall took the settings file"
[ -s "$roaming/pellion-agent/queue.jsonl" ] || fail "the uninstall took the queue"
settle
echo "installer test passed: installed to $inst, console flows read their input, upgraded and uninstalled over a running station, the user's files stayed"
