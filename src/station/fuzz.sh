#!/usr/bin/env bash
# Builds the station's libFuzzer targets with clang-19 and runs each for a
# bounded time: src/station/fuzz.sh [seconds per target, default 20].
# Builds and corpora go to build/fuzz-station.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
out="$root/build/fuzz-station"
mkdir -p "$out"
source "$root/scripts/fuzz-lib.sh"
cxx="$fuzz_cxx -I$root/src"
base="$root/src/base/error.cpp $root/src/base/quote.cpp $root/src/base/time.cpp $root/src/base/time_posix.cpp"
station="$root/src/station/body.cpp $root/src/station/addr.cpp $root/src/station/records.cpp"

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
  $cxx -o "$out/$target" "$root/src/station/$target.cpp" $station $base $fuzz_libs &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

fuzz_run "$out" "$seconds" body_fuzz record_fuzz
