#!/usr/bin/env bash
# Builds the agent core's libFuzzer targets (scan lines, line splitting, the
# settings file) with clang-19 and runs each for a bounded time:
# apps/pellion-station/config/fuzz.sh [seconds per target, default 20].
# Builds and corpora go to build/fuzz-core.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
seconds=${1:-20}
out="$root/build/fuzz-core"
mkdir -p "$out"
source "$root/scripts/fuzz-lib.sh"
cxx="$fuzz_cxx -I$root/src -I$root/apps/pellion-station"
base="$root/src/base/error.cpp $root/src/base/quote.cpp $root/src/base/duration.cpp"
scan="$root/src/serialcode/serialcode.cpp $root/src/classify/classify.cpp $root/src/classify/url.cpp"

seed "$out/classify_corpus" '1234567B' ' ilo1234k ' 'PX|123|456|take one|daily' \
  'https://rx.example/fill?rx=R1&ndc=12345678901&sig=Take+one#lang=es' 'https://x.example/12345678901/?rx=R1' \
  'http://u:p@[::1]:80/a%20b?rx=%41&ndc=1#rx=2&ndc=%zz'
seed "$out/lines_corpus" $'\x05AB\rCD\r\nEF\n\r\n' $'\x01PX|1|2|x\r\n1234567B\r'
seed "$out/settings_corpus" '{"port":"COM3","sim":true,"expiry":"30s","write_blank":false,"card":null}' \
  '{"Endpoint":"http://x","BAUD":9600,"serial_block":["00000000",null],"mode_idle":"1m30s"}' \
  $'\xef\xbb\xbf{"ui_port": 8478, "unknown": [1, {"a": 2}]}' '{"expiry": "bad"}'

build() {  # build <target> <sources>...
  local target=$1
  shift
  # shellcheck disable=SC2086
  $cxx $extra -o "$out/$target" "$@" $fuzz_libs
}
extra=""
# The three targets build at once.
build classify_fuzz "$root/src/classify/classify_fuzz.cpp" $scan $base &
p1=$!
build lines_fuzz "$root/src/scanner/lines_fuzz.cpp" "$root/src/scanner/lines.cpp" $scan $base &
p2=$!
# The request helpers' stable_sort reaches a part of g++ 12's library that
# clang calls deprecated.
extra="-Wno-deprecated-declarations" build settings_fuzz "$root/apps/pellion-station/config/settings_fuzz.cpp" "$root/apps/pellion-station/config/settings.cpp" \
  "$root/apps/pellion-station/config/jsontext.cpp" "$root/apps/pellion-station/config/flags.cpp" \
  "$root/src/base/flagset.cpp" "$root/src/base/log.cpp" "$root/src/base/time.cpp" "$root/src/base/time_posix.cpp" \
  "$root/src/base/path_posix.cpp" "$root/src/binding/request.cpp" \
  "$root/src/base/file.cpp" "$root/src/base/file_posix.cpp" "$root/src/base/platform_posix.cpp" $base &
p3=$!
wait $p1
wait $p2
wait $p3

fuzz_run "$out" "$seconds" classify_fuzz lines_fuzz settings_fuzz
