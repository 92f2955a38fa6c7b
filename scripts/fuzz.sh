#!/usr/bin/env bash
# Runs the fuzz targets built by `scripts/build.sh fuzz`:
#   scripts/fuzz.sh [TARGET|all] [SECONDS] [-- LIBFUZZER_FLAGS...]
# Each target runs SECONDS (default 60; 0: until libFuzzer's own flags such
# as -runs=N end it) in build-fuzz/work/TARGET/, starting
# from its seed corpus fuzz/corpus/TARGET/ (copied there; new inputs stay in
# the work directory) with its dictionary fuzz/dict/TARGET.dict. A crash
# leaves its input as build-fuzz/work/TARGET/crash-* and fails the run; the
# last status line of each run (executions, coverage, features) is printed.
# The sync and services targets run in a mount namespace of their own and
# need root or unprivileged user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
all=(packet banner sync services keys framework xfer png)
target=${1:-all}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
extra=("$@")

case "$target" in
  all) targets=("${all[@]}") ;;
  *) targets=("$target") ;;
esac

status=0
for t in "${targets[@]}"; do
  bin=$repo/build-fuzz/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing (scripts/build.sh fuzz)" >&2
    exit 2
  fi
  work=$repo/build-fuzz/work/$t
  mkdir -p "$work/corpus"
  cp -n "$repo/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null || true
  dict=()
  if [ -f "$repo/fuzz/dict/$t.dict" ]; then
    # The targets that jail themselves see only their work directory.
    cp "$repo/fuzz/dict/$t.dict" "$work/"
    dict=(-dict="$t.dict")
  fi
  if [ "$seconds" = 0 ]; then echo "== fuzz $t (no time limit)"; else echo "== fuzz $t (${seconds}s)"; fi
  # Standard error of the daemon's code (its log) is closed; the sanitizers'
  # and libFuzzer's reports still come through.
  if (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -close_fd_mask=2 -artifact_prefix=./ -print_final_stats=1 "${dict[@]}" \
        "${extra[@]}" corpus >"$work/log" 2>&1); then
    grep -E '^#[0-9]+[[:space:]]' "$work/log" | tail -1 || true
    grep -E '^Done [0-9]+ runs' "$work/log" || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true
  else
    echo "fuzz: $t FAILED; see $work/log" >&2
    tail -60 "$work/log" >&2
    status=1
  fi
done
exit $status
