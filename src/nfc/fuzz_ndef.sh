#!/usr/bin/env bash
# Builds the NDEF decoder's fuzz target with clang-19 (libFuzzer, ASan, UBSan)
# and runs it for a bounded time. Usage: fuzz_ndef.sh [seconds] [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
seconds=${1:-20}
out=${2:-$src/../build/fuzz-nfc}
mkdir -p "$out/corpus"
source "$src/../scripts/fuzz-lib.sh"
# shellcheck disable=SC2086
$fuzz_cxx -I"$src" "$here/ndef_fuzz.cpp" "$here/ndef.cpp" "$src/base/error.cpp" -o "$out/ndef_fuzz" $fuzz_libs
# Seeds: a whole tag URL message, one behind a lock control TLV, the long length form.
printf '\x03\x1b\xd1\x01\x17\x55\x04corvane.com/v/7KQ2M9XA\xfe' > "$out/corpus/seed-url"
printf '\x01\x03\xa0\x0c\x34\x03\x0a\xd1\x01\x06\x55\x04a.io/' > "$out/corpus/seed-lock"
printf '\x00\x03\xff\x00\x0a\xd1\x01\x06\x55\x02a.io/' > "$out/corpus/seed-long"
"$out/ndef_fuzz" -max_total_time="$seconds" -max_len=256 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" 2>&1 | tail -n 12
