#!/usr/bin/env bash
# Dependencies inside the station program point one way: each room includes
# only the rooms below it (and its own files). The desktop libraries (the
# corner card and the tray) are reached only through desktop/.
#
#   include_rules.sh <app folder>            checks the tree, lists each
#                                            include that breaks the rule
#   include_rules.sh --self-test <app folder> checks the tree, then a copy of
#                                            it with one wrong include added,
#                                            which must fail
set -euo pipefail

# room: the rooms (and libraries under src/ that need a room's leave) it may
# include. Rooms not listed here may not be included from elsewhere.
declare -A allowed=(
  [platform]=""
  [config]="platform"
  [flow]="config platform"
  [console]="flow config platform"
  [desktop]="flow config platform popup tray"
  [enroll]="config platform"
  [setup]="enroll config platform"
  [run]="console flow desktop setup enroll config platform"
  [startup]="run console flow desktop setup enroll config platform"
  [tests]="startup run console flow desktop setup enroll config platform"
  [main]="startup"
)
# Guarded names: the rooms themselves and the src/ libraries of the desktop.
guarded=" ${!allowed[*]} popup tray "

check() {  # check <app folder>: prints each broken include, fails if any
  local app=$1 bad=0 file rel room inc target
  while IFS= read -r file; do
    rel=${file#"$app"/}
    room=${rel%%/*}
    [ "$room" = "$rel" ] && room=main
    [ -n "${allowed[$room]+x}" ] || { echo "$rel: not in a room of the program"; bad=1; continue; }
    while IFS= read -r inc; do
      target=${inc%%/*}
      [ "$target" = "$room" ] && continue
      case "$guarded" in *" $target "*) ;; *) continue ;; esac
      # Tests anywhere may use the shared test helpers.
      if [ "$target" = tests ]; then
        case "$rel" in *_test.cpp | *_test_util.h | *_test_*.cpp) continue ;; esac
      fi
      case " ${allowed[$room]} " in *" $target "*) continue ;; esac
      echo "$rel: $room/ must not include \"$inc\""
      bad=1
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$app" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  return $bad
}

if [ "${1:-}" = --self-test ]; then
  app=$2
  check "$app"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cp -r "$app" "$tmp/app"
  echo '#include "desktop/cardctl.h"' >> "$tmp/app/flow/screen.cpp"
  if out=$(check "$tmp/app"); then
    echo "a wrong include (flow/ including desktop/) passed the check"
    exit 1
  fi
  case "$out" in *'flow/screen.cpp: flow/ must not include "desktop/cardctl.h"'*) ;; *)
    echo "the wrong include was not named: $out"; exit 1 ;;
  esac
  echo "include rules hold; a wrong include is caught"
else
  check "$1"
fi
