#!/usr/bin/env bash
# The short fuzz run of `make test`: every fuzz target first replays its
# committed seed corpus, then fuzzes for a few seconds. New inputs go to a
# scratch directory, so the committed corpus never changes; a crash, a
# sanitizer report, a leak or a timeout fails the run and leaves the input
# in the scratch directory, whose path is printed.
#
# Usage: scripts/fuzz-smoke.sh <build dir> [seconds per target]
set -euo pipefail

build_dir=$1
seconds=${2:-5}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz-smoke.XXXXXX")

status=0
for source in fuzz/*_fuzz.cc; do
  target=$(basename "$source" .cc)
  name=${target%_fuzz}
  binary=$build_dir/bin/$target
  seeds=fuzz/corpus/$name
  mkdir -p "$scratch/$name"
  # The entropic schedule's bookkeeping dominates short runs of targets
  # with many features (ten times fewer executions for query_fuzz).
  flags=(-timeout=10 -rss_limit_mb=2048 -entropic=0 -artifact_prefix="$scratch/$name-")
  if ! "$binary" "${flags[@]}" -runs=0 "$seeds" >"$scratch/$name.replay.log" 2>&1 ||
     ! "$binary" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
         "$scratch/$name" "$seeds" >"$scratch/$name.log" 2>&1; then
    echo "FAIL $target (logs and inputs in $scratch)"
    tail -n 40 "$scratch/$name.replay.log" "$scratch/$name.log" 2>/dev/null || true
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log")
  echo "ok   $target ($runs runs in ${seconds}s)"
done

[ $status -eq 0 ] && rm -rf "$scratch"
exit $status
