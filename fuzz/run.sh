#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time each, seeded
# with the committed malformed-PDU corpus.
#   sh fuzz/run.sh <build dir> <seconds per target>
# New inputs go to <build dir>/fuzz/corpus_<target>; crashes and leaks are
# written as <build dir>/fuzz/<target>-crash-* and make the script fail.
set -eu
build=${1:?usage: run.sh <build dir> <seconds per target>}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
seeds="$here/../tests/net/fixtures/malformed_pdus"
status=0
found=0
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  found=1
  name=$(basename "$target")
  work="$build/fuzz/corpus_$name"
  mkdir -p "$work"
  dict="$here/${name#fuzz_}.dict"
  dict_option=""
  [ -f "$dict" ] && dict_option="-dict=$dict"
  echo "== $name: ${seconds}s"
  # shellcheck disable=SC2086 # dict_option is empty or one word
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=8192 $dict_option \
      -artifact_prefix="$build/fuzz/$name-" "$work" "$seeds"; then
    echo "== $name FAILED; artifacts: $build/fuzz/$name-*"
    status=1
  fi
done
if [ "$found" = 0 ]; then
  echo "no fuzz targets in $build/fuzz (build the fuzz_targets target first)" >&2
  exit 1
fi
exit $status
