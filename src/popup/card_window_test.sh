#!/usr/bin/env bash
# The corner card under wine on a virtual X display with a window manager:
# its size and corner at 96 and 144 DPI read from the real window, its
# accent colour read from the screen, screenshots of every tone and of bad
# texts, clicks on its buttons run their actions without moving the focus,
# and Show/Hide from many threads while the card closes.
#   card_window_test.sh <popup_card_demo.exe> <screenshot folder> <wine prefix>
# The wine prefix is the test's own (made on first use): a prefix whose
# desktop was started without a display (as the other Windows tests run)
# would place windows on a 1024 x 768 desktop of its own.
set -euo pipefail

demo=$1
shots=$2
prefix=$3
for tool in Xvfb openbox xdotool import convert xdpyinfo xmessage wine wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "card_window_test: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
mkdir -p "$shots"
export WINEDEBUG=-all
export WINEPREFIX=$prefix

work=$(mktemp -d)
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$work"/out*.txt; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# waitfor <seconds> <command...>: retries the command until it succeeds.
waitfor() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# Xvfb picks a free display itself and writes its number once it serves: a
# number chosen by looking for lock files can be one whose last server is
# still going away.
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
waitfor 30 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
waitfor 30 xdpyinfo || fail "Xvfb did not start"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
waitfor 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window' || fail "openbox did not start"
screen_w=1280
screen_h=800
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >"$work/wineboot.log" 2>&1 || fail "could not make the wine prefix"
fi

# start_demo <dpi>: a card program reading commands from a pipe.
start_demo() {
  local dpi=$1
  # Read by each program at its start once the server has written it out.
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  timeout 60 wineserver -w || wineserver -k
  out="$work/out$dpi.txt"
  rm -f "$work/in"
  mkfifo "$work/in"
  : >"$out"
  wine "$demo" <"$work/in" >"$out" 2>&1 &
  demo_pid=$!
  pids+=("$demo_pid")
  exec 3>"$work/in"
  waitfor 60 grep -q '^ready' "$out" || fail "card did not start at $dpi DPI"
}
send() {
  local n
  n=$(grep -c "^ok ${1%% *}" "$out" || true)
  echo "$1" >&3
  waitfor 30 sh -c "[ \$(grep -c '^ok ${1%% *}' '$out') -gt $n ]" || fail "no answer to: $1"
}
stop_demo() {
  send quit
  exec 3>&-
  wait "$demo_pid" || fail "card program ended with an error"
}

card_window() { xdotool search --onlyvisible --name '^Corvane$' | head -1; }
geometry() {
  local id
  id=$(card_window)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
}
# The colour of one screen pixel as rrggbb.
pixel() {
  import -window root -depth 8 -crop "1x1+$1+$2" txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#' | tr 'A-F' 'a-f'
}
tone_rgb() {
  case $1 in
    good) echo 157a46 ;; hold) echo b26a00 ;; stop) echo b3261e ;; working) echo 0b3d66 ;; *) echo 4b6478 ;;
  esac
}

# show_drawn <dpi> <tone> <sticky> <cancel> <texts>: shows the view and
# waits until the card is drawn with it.
show_drawn() {
  local dpi=$1 tone=$2 sticky=$3 cancel=$4 texts=$5
  send "show $tone $sticky $cancel $texts"
  waitfor 30 geometry || fail "no visible card window for $tone"
  geometry
  local want
  want=$(tone_rgb "$tone")
  # The accent bar at the card's left edge shows the tone once it is drawn.
  waitfor 30 sh -c "[ \"\$(import -window root -depth 8 -crop 1x1+$((X + 2))+$((Y + HEIGHT / 2)) txt:- 2>/dev/null | tail -1 | grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#' | tr 'A-F' 'a-f')\" = $want ]" ||
    fail "accent of $tone at $dpi DPI is $(pixel $((X + 2)) $((Y + HEIGHT / 2))), not $want"
}

# show_and_shoot <dpi> <tone> <sticky> <cancel> <texts>
show_and_shoot() {
  local dpi=$1 tone=$2 sticky=$3 cancel=$4 texts=$5
  show_drawn "$@"
  local name="card-${dpi}dpi-$tone"
  [ "$sticky" = 1 ] && name+="-sticky"
  [ "$cancel" = 1 ] && name+="-cancel"
  [ "$texts" = plain ] || name+="-$texts"
  import -window root -crop "${WIDTH}x${HEIGHT}+$X+$Y" "$shots/$name.png"
}

for dpi in 96 144; do
  start_demo "$dpi"
  for tone in good hold stop working idle; do
    show_and_shoot "$dpi" "$tone" 0 0 plain
  done
  show_and_shoot "$dpi" stop 1 0 plain
  show_and_shoot "$dpi" stop 1 1 long
  show_and_shoot "$dpi" idle 0 1 plain
  show_and_shoot "$dpi" hold 0 0 markup
  show_and_shoot "$dpi" working 0 1 rtl
  show_and_shoot "$dpi" unknown 1 0 empty

  geometry
  want_w=$((380 * dpi / 96))
  want_h=$((168 * dpi / 96))
  margin=$((18 * dpi / 96))
  [ "$WIDTH" = "$want_w" ] && [ "$HEIGHT" = "$want_h" ] || fail "card is ${WIDTH}x$HEIGHT at $dpi DPI, not ${want_w}x$want_h"
  [ $((screen_w - X - WIDTH)) = "$margin" ] && [ $((screen_h - Y - HEIGHT)) = "$margin" ] ||
    fail "card at $X,$Y is not $margin px from the work area's right and bottom edges at $dpi DPI"
  echo "card at $dpi DPI: ${WIDTH}x$HEIGHT at $X,$Y"

  if [ "$dpi" = 144 ]; then
    # A window that has the keyboard, as the pharmacy system would.
    xmessage -geometry 300x100+20+20 "typing here" >/dev/null 2>&1 &
    pids+=($!)
    waitfor 30 sh -c 'xdotool search --onlyvisible --class xmessage | grep -q .' || fail "no xmessage window"
    typing=$(xdotool search --onlyvisible --class xmessage | head -1)
    xdotool windowactivate --sync "$typing" >/dev/null 2>&1 || true
    waitfor 30 sh -c "[ \"\$(xdotool getactivewindow)\" = $typing ]" || fail "could not focus the xmessage window"

    send "show stop 1 0 plain"
    # Buttons at 144 DPI, in client coordinates: "Open Station" 396..546,
    # "Dismiss" 279..384, both rows 189..228.
    click() {
      xdotool mousemove $((X + $1)) $((Y + $2)) click 1
    }
    click 471 208
    waitfor 30 grep -q '^action open' "$out" || fail "a click on Open Station did not run its action"
    click 330 208
    waitfor 30 grep -q '^action dismiss' "$out" || fail "a click on Dismiss did not run its action"
    click 100 60
    send "show idle 0 1 plain"
    click 500 208
    waitfor 30 grep -q '^action cancel' "$out" || fail "a click on Cancel did not run its action"
    active=$(xdotool getactivewindow)
    [ "$active" = "$typing" ] || fail "the click moved the focus to window $active"
    [ "$(grep -c '^action' "$out")" = 3 ] || fail "a click outside the buttons ran an action"
    echo "clicks ran their actions; the focus stayed on the typing window"

    send hide
    waitfor 30 sh -c '[ -z "$(xdotool search --onlyvisible --name "^Corvane\$")" ]' || fail "the card did not hide"

    # The card destroyed while a click's action still runs: the destructor
    # returns only once the action has ended.
    send hold
    show_drawn "$dpi" stop 1 0 plain
    click 330 208
    waitfor 30 grep -q '^action dismiss held' "$out" || fail "a click on Dismiss did not run its held action"
    send destroy
    grep -q '^destroyed after its action ended' "$out" || fail "the card's destructor returned while its action still ran"
    echo "the card's end waited for the action under way"
    send stress
    # Every card of the stress has ended with its window.
    [ -z "$(card_window)" ] || fail "a card's window is still there after its card has gone"
  fi
  stop_demo
done
echo "card window test passed; screenshots in $shots"
