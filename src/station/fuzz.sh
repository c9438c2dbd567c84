#!/usr/bin/env bash
# Builds the station's libFuzzer targets with clang-19 and runs each for a
# bounded time: src/station/fuzz.sh [seconds per target, default 20].
# Builds and corpora go to build/fuzz-station.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
out="$root/build/fuzz-station"
mkdir -p "$out"
cxx="clang++-19 -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -DFMT_HEADER_ONLY"
cxx="$cxx -I$root/src -Wall -Wextra -Werror"
base="$root/src/base/error.cpp $root/src/base/quote.cpp $root/src/base/time.cpp $root/src/base/time_posix.cpp"
station="$root/src/station/body.cpp $root/src/station/addr.cpp $root/src/station/records.cpp"

seed() {  # seed <dir> <text>...
  local dir=$1
  shift
  mkdir -p "$dir"
  local i=0
  for text in "$@"; do
    printf '%s' "$text" >"$dir/seed$i"
    i=$((i + 1))
  done
}
seed "$out/body_corpus" '{"mode":"release","reason":""}' '{"act":"void","serial":"ABCDEFGH","reason":"damaged"}' \
  '{"armed":true}' '{"id":"l1"}' '{"pharmacy_name":"Harbor \u003cLane\u003e"}' 'null' \
  $'127.0.0.1:8478\nsame-origin\nhttp://127.0.0.1:8478' $'[::1]:8478\n\nhttps://user@[::1]:8478/x'
mkdir -p "$out/record_corpus"
printf 'bound\0001234567\000ABCDEFGH\000Vial linked \342\234\223\00004A1B2C3\000<b>\0002025-03-04T09:15:02Z' \
  >"$out/record_corpus/seed0"
printf '\377\376\355\240\200\0001\0002' >"$out/record_corpus/seed1"

# Both targets build at once (each is one compiler run over a few sources).
pids=()
for target in body_fuzz record_fuzz; do
  # shellcheck disable=SC2086
  $cxx -o "$out/$target" "$root/src/station/$target.cpp" $station $base &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
for target in body_fuzz record_fuzz; do
  echo "== $target"
  corpus="$out/${target%_fuzz}_corpus"
  if ! (cd "$out" && "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" 2>&1 | tail -n 12); then
    status=1
  fi
done
exit $status
