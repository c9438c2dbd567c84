#!/usr/bin/env bash
# Dependencies inside the station program point one way: each room includes
# only the rooms below it (and its own files). The desktop libraries (the
# corner card and the tray) are reached only through desktop/.
#
# An include is judged by the file it names, found as the compiler finds it:
# a quoted name beside the including file first, then (quoted or in angle
# brackets) under the program's folder and under src/. So "../desktop/x.h",
# <desktop/x.h> and "flow/../desktop/x.h" are all the desktop room's.
#
#   include_rules.sh <app folder> [<src folder>]
#       checks the tree, lists each include that breaks the rule
#   include_rules.sh --self-test <app folder> [<src folder>]
#       checks the tree, then copies of it with one wrong include added in
#       each form the rule must catch (each must fail and be named), and
#       with right includes in the same forms (each must pass)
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
# Libraries under src/ that only some rooms may include.
guarded_libs=" popup tray "

check() {  # check <app folder> <src folder>: prints each broken include, fails if any
  local app src rules="" room
  app=$(cd "$1" && pwd)
  src=$(cd "$2" && pwd)
  for room in "${!allowed[@]}"; do rules+="$room=${allowed[$room]};"; done
  # One pass in awk: every file of the program and of src/ is listed first,
  # so that an include is found by its normalised path without a process
  # per include.
  { find "$app/" "$src/" -type f; } | awk -v app="$app" -v src="$src" -v rules="$rules" \
    -v guarded="$guarded_libs" -v q="'" '
    function normalize(path,    n, parts, out, k, i) {
      n = split(path, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path "/" out[i]
      return path
    }
    function roomof(rel,    slash) {
      slash = index(rel, "/")
      return slash ? substr(rel, 1, slash - 1) : "main"
    }
    # The room or guarded library of the file the include names; "" for
    # none of them (a system header, a library anyone may use).
    function owner(dir, form, name,    n, c, cands, path, rel) {
      n = 0
      if (form == "quoted") cands[++n] = dir "/" name
      cands[++n] = app "/" name
      cands[++n] = src "/" name
      for (c = 1; c <= n; c++) {
        path = normalize(cands[c])
        if (!(path in files)) continue
        if (index(path, app "/") == 1) return roomof(substr(path, length(app) + 2))
        if (index(path, src "/") == 1) {
          rel = roomof(substr(path, length(src) + 2))
          return index(guarded, " " rel " ") ? rel : ""
        }
        return ""
      }
      return ""
    }
    BEGIN {
      app = normalize(app); src = normalize(src)
      n = split(rules, list, ";")
      for (i = 1; i <= n; i++) {
        if (list[i] == "") continue
        eq = index(list[i], "=")
        allowed[substr(list[i], 1, eq - 1)] = " " substr(list[i], eq + 1) " "
      }
    }
    {
      path = normalize($0)
      files[path] = 1
      if (index(path, app "/") == 1 && path ~ /\.(cpp|h)$/) sources[++nsources] = path
    }
    END {
      bad = 0
      # find lists in no fixed order: sort the sources for a stable report.
      for (i = 2; i <= nsources; i++) {
        v = sources[i]
        for (j = i - 1; j >= 1 && sources[j] > v; j--) sources[j + 1] = sources[j]
        sources[j + 1] = v
      }
      for (s = 1; s <= nsources; s++) {
        file = sources[s]
        rel = substr(file, length(app) + 2)
        room = roomof(rel)
        if (!(room in allowed)) { print rel ": not in a room of the program"; bad = 1; continue }
        dir = file; sub(/\/[^\/]*$/, "", dir)
        while ((getline line < file) > 0) {
          if (line !~ /^[ \t]*#[ \t]*include[ \t]*["<]/) continue
          form = (line ~ /^[ \t]*#[ \t]*include[ \t]*"/) ? "quoted" : "angle"
          name = line
          sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", name)
          sub(/[">].*$/, "", name)
          target = owner(dir, form, name)
          if (target == "" || target == room) continue
          # Tests anywhere may use the shared test helpers.
          if (target == "tests" && rel ~ /(_test\.cpp|_test_util\.h|_test_[^\/]*\.cpp)$/) continue
          if (index(allowed[room], " " target " ")) continue
          print rel ": " room "/ must not include \"" name "\" (it is " target "/" q "s)"
          bad = 1
        }
        close(file)
      }
      exit bad
    }'
}

self_test() {  # self_test <app folder> <src folder>
  local app=$1 src=$2 out line file verdict failed=0
  check "$app" "$src"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # The copies keep the program's place beside src/.
  mkdir -p "$tmp/apps"
  ln -s "$(cd "$src" && pwd)" "$tmp/src"
  # file|line added|verdict: each form of a wrong include, and right ones
  # written in the same forms.
  local cases=(
    'flow/screen.cpp|#include "desktop/cardctl.h"|wrong'
    'flow/screen.cpp|#include "../desktop/traywire.h"|wrong'
    'flow/screen.cpp|#include <desktop/traywire.h>|wrong'
    'flow/screen.cpp|#include "flow/../desktop/cardctl.h"|wrong'
    'flow/screen.cpp|#include "./../desktop/cardctl.h"|wrong'
    'flow/screen.cpp|  #  include   "desktop/cardctl.h"  // spaced|wrong'
    'flow/screen.cpp|#include "popup/popup.h"|wrong'
    'flow/screen.cpp|#include "../../../src/tray/tray.h"|wrong'
    'config/settings.cpp|#include <flow/screen.h>|wrong'
    'console/blank.cpp|#include "../flow/screen.h"|right'
    'console/blank.cpp|#include <flow/screen.h>|right'
    'flow/screen.cpp|#include "screen.h"|right'
    'flow/screen.cpp|#include <vector>|right'
    'desktop/cardctl.cpp|#include "popup/popup.h"|right'
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r file line verdict <<<"$c"
    rm -rf "$tmp/apps/app"
    cp -r "$app" "$tmp/apps/app"
    echo "$line" >>"$tmp/apps/app/$file"
    if out=$(check "$tmp/apps/app" "$tmp/src"); then
      [ "$verdict" = right ] && continue
      echo "a wrong include passed the check: $file: $line"
      failed=1
    elif [ "$verdict" = right ]; then
      echo "a right include failed the check: $file: $line: $out"
      failed=1
    else
      case "$out" in "$file: "*) ;; *)
        echo "the wrong include was not named: $file: $line: $out"
        failed=1
        ;;
      esac
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
  echo "include rules hold; every wrong form is caught (${#cases[@]} cases)"
}

if [ "${1:-}" = --self-test ]; then
  self_test "$2" "${3:-$2/../../src}"
else
  check "$1" "${2:-$1/../../src}"
fi
