#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time each, seeded
# with its committed corpus (fuzz/corpus/<target>; the PDU target also with
# the malformed-PDU fixtures). A crash, a leak, a time-out of one input
# (-timeout) or running out of memory (-rss_limit_mb, -malloc_limit_mb)
# fails the run.
#   sh fuzz/run.sh <build dir> <seconds per target> [target ...]
# New inputs go to <build dir>/fuzz/corpus_<target>; failing inputs are
# written as <build dir>/fuzz/<target>-crash-* (leak-, timeout-, oom-).
set -eu
build=${1:?usage: run.sh <build dir> <seconds per target> [target ...]}
seconds=${2:-60}
shift 2 || shift $#
here=$(cd "$(dirname "$0")" && pwd)
status=0
found=0
if [ $# -gt 0 ]; then targets="$*"; else targets=$(cd "$build/fuzz" && ls fuzz_* 2>/dev/null || true); fi
for name in $targets; do
  target="$build/fuzz/$name"
  [ -f "$target" ] && [ -x "$target" ] || continue
  found=1
  work="$build/fuzz/corpus_$name"
  mkdir -p "$work"
  seeds="$here/corpus/$name"
  extra=""
  [ "$name" = fuzz_pdu ] && extra="$here/../tests/net/fixtures/malformed_pdus"
  dict="$here/${name#fuzz_}.dict"
  dict_option=""
  [ -f "$dict" ] && dict_option="-dict=$dict"
  echo "== $name: ${seconds}s"
  # shellcheck disable=SC2086 # dict_option and extra are empty or one word
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=32} "$target" \
      -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 -timeout=10 \
      -rss_limit_mb=512 -malloc_limit_mb=256 $dict_option \
      -artifact_prefix="$build/fuzz/$name-" "$work" "$seeds" $extra; then
    echo "== $name FAILED; artifacts: $build/fuzz/$name-*"
    status=1
  fi
done
if [ "$found" = 0 ]; then
  echo "no fuzz targets in $build/fuzz (build the fuzz_targets target first)" >&2
  exit 1
fi
exit $status
