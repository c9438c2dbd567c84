# Shared by the desktop tests: a virtual X display with a window manager and
# a wine prefix of the test's own. Source it, then call desktop_start.
#   desktop_require <tool...>   ends the test as skipped (77) when one is missing
#   desktop_start <wine prefix> starts Xvfb (1280 x 800) and openbox, makes
#                               the prefix on first use; sets DISPLAY, work
#                               (a folder removed at the end) and pids (ended
#                               at the end, with wine's server)
#   waitfor <seconds> <command...>  retries the command until it succeeds
#   fail <message>              prints it and the files in $fail_logs, ends the test
#   free_port, serial_for <6 characters>, free_com   see below
#   card_window, accent_is <rrggbb>   the corner card's window, and its accent's colour
# The prefix is the test's own: a prefix whose desktop was started without a
# display (as the other Windows tests run) would place windows on a
# 1024 x 768 desktop of its own.

desktop_require() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$(basename "$0"): $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
}

fail_logs=()
fail() {
  echo "FAIL: $*"
  local f
  for f in "${fail_logs[@]}"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

waitfor() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# free_port: a loopback TCP port nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# serial_for <six characters>: a serial code that begins with them (the last
# character checks the other seven).
serial_for() {
  local alphabet=0123456789ABCDEFGHJKMNPQRSTVWXYZ body v i c
  for ((i = 0; i < 32; i++)); do
    body="$1${alphabet:i:1}"
    v=0
    for ((c = 0; c < 7; c++)); do
      local rest=${alphabet%%"${body:c:1}"*}
      v=$((v * 32 + ${#rest}))
    done
    if ((v % 37 < 32)); then
      echo "$body${alphabet:v%37:1}"
      return
    fi
  done
}

# free_com: a COM port number (40 and up) the prefix does not map yet.
free_com() {
  local n
  for n in $(seq 40 200); do
    if [ ! -e "$WINEPREFIX/dosdevices/com$n" ] && [ ! -L "$WINEPREFIX/dosdevices/com$n" ]; then
      echo "$n"
      return
    fi
  done
}

desktop_cleanup() {
  exec 3>&- 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

desktop_start() {
  export WINEDEBUG=-all
  export WINEPREFIX=$1
  work=$(mktemp -d)
  pids=()
  trap desktop_cleanup EXIT
  # Xvfb picks a free display itself and writes its number once it serves:
  # a number chosen by looking for lock files can be one whose last server
  # is still going away. -noreset: it would otherwise reset when the check
  # below disconnects, and refuse a client (openbox) that comes meanwhile.
  Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp -noreset 4>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  waitfor 30 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
  export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
  waitfor 30 xdpyinfo || fail "Xvfb did not start"
  openbox >"$work/openbox.log" 2>&1 &
  pids+=($!)
  waitfor 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window' || fail "openbox did not start"
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$work/wineboot.log" 2>&1 || fail "could not make the wine prefix"
  fi
}

# card_window: the corner card's window, when it is up.
card_window() { xdotool search --onlyvisible --name '^Corvane$' | head -1; }
# accent_is <rrggbb>: the card is up and its accent bar shows that colour.
accent_is() {
  local id
  id=$(card_window)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  local got
  got=$(import -window root -depth 8 -crop "1x1+$((X + 2))+$((Y + HEIGHT / 2))" txt:- 2>/dev/null | tail -1 |
    grep -o '#[0-9A-Fa-f]\{6\}' | tr -d '#' | tr 'A-F' 'a-f')
  [ "$got" = "$1" ]
}
export -f card_window accent_is
