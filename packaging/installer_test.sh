#!/usr/bin/env bash
# The Windows package under wine, in a prefix made afresh for this run: the
# zip holds the three files; the installer, run silently as an ordinary
# user, puts the desktop program, the mock, the README, the uninstaller and a
# Start menu entry in place; the installed station answers --help and
# --list-reasons; the silent uninstall takes away what was installed and
# leaves the settings file, the log and the queue the user had made.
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

# The zip: the desktop program, the mock and the README, nothing else.
got=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$got" = "README.md pellion-mock.exe pellion-station.exe " ] || fail "the zip holds: $got"
unzip -q "$zip" pellion-station.exe -d "$work/zip"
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
entry="$roaming/Microsoft/Windows/Start Menu/Programs/Corvane Station/Corvane Station.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneStation'

wine "$setup" /S >"$work/install.txt" 2>&1 || fail "the installer ended with status $?"
settle
for f in pellion-station.exe pellion-mock.exe README.md uninstall.exe; do
  [ -f "$inst/$f" ] || fail "$f is not in the install folder $inst"
done
cmp -s "$inst/pellion-station.exe" "$work/zip/pellion-station.exe" || fail "the installer and the zip hold different programs"
[ -f "$entry" ] || fail "no Start menu entry at $entry"
# The shortcut names the installed desktop program (its path in UTF-16).
grep -qaP 'p\x00e\x00l\x00l\x00i\x00o\x00n\x00-\x00s\x00t\x00a\x00t\x00i\x00o\x00n\x00\.\x00e\x00x\x00e' "$entry" ||
  grep -qa 'pellion-station\.exe' "$entry" || fail "the Start menu entry does not run pellion-station.exe"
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

# What the user made: settings beside the program, the queue in the
# per-user folder (the desktop program's startup log is beside it too).
echo '{"sim": true}' >"$inst/pellion-agent.json"
mkdir -p "$roaming/pellion-agent"
echo '{"serial":"1234567B"}' >"$roaming/pellion-agent/queue.jsonl"

wine "$inst/uninstall.exe" /S >"$work/uninstall.txt" 2>&1 || fail "the uninstaller ended with status $?"
settle
for f in pellion-station.exe pellion-mock.exe README.md uninstall.exe; do
  [ ! -e "$inst/$f" ] || fail "$f is still in the install folder after the uninstall"
done
[ ! -e "$entry" ] || fail "the Start menu entry is still there after the uninstall"
[ ! -e "$(dirname "$entry")" ] || fail "the Start menu folder is still there after the uninstall"
! wine reg query "$key" >/dev/null 2>&1 || fail "the uninstall entry is still in the registry"
[ "$(cat "$inst/pellion-agent.json" 2>/dev/null)" = '{"sim": true}' ] || fail "the uninstall took the settings file"
[ -s "$roaming/pellion-agent/queue.jsonl" ] || fail "the uninstall took the queue"
settle
echo "installer test passed: installed to $inst, uninstalled, the user's files stayed"
