# Sourced by the fuzz scripts: the compiler line of a libFuzzer target, corpus
# seeding, and a bounded run of each target.
# shellcheck shell=bash

fuzz_cxx="clang++-19 -std=c++2b -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
fuzz_cxx="$fuzz_cxx -Wall -Wextra -Werror"
# Linked after the sources: fmt from its shared library (compiling it into
# every target took two fifths of the build).
fuzz_libs="-lfmt"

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

# fuzz_run <folder> <seconds> <target>...: runs each built target in the
# folder on its corpus <name>_corpus there; fails if any target fails.
fuzz_run() {
  local out=$1 seconds=$2 status=0 target
  shift 2
  for target in "$@"; do
    echo "== $target"
    if ! (cd "$out" && "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$out/${target%_fuzz}_corpus" 2>&1 | tail -n 12); then
      status=1
    fi
  done
  return $status
}
