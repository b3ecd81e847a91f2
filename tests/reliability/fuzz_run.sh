#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time and keeps what it found:
#   fuzz_run.sh BINARY CORPUS_DIR REGRESS_DIR SECONDS [libFuzzer options...]
# The run starts from the seed corpus and the regression inputs. New inputs that add coverage are
# merged into CORPUS_DIR; a crash, time-out or memory blow-up is written into REGRESS_DIR, which
# the normal test build replays (reliability.fuzz_replay.*). The last line of the output is
# "== fuzz NAME: executions=N crashes=M"; the exit status is 1 when the target crashed.
set -uo pipefail
binary=$1 corpus=$2 regress=$3 seconds=$4
shift 4
name=$(basename "$binary")
mkdir -p "$corpus" "$regress"
work=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$work" "$log"' EXIT
cp "$corpus"/. "$work"/ -r 2>/dev/null || true
cp "$regress"/. "$work"/ -r 2>/dev/null || true
failures() { find "$regress" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
before=$(failures)
"$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$regress/" "$@" "$work" 2>&1 | tee "$log" | grep -E '^(#[0-9]+.*(DONE|pulse)|==[0-9]+==|SUMMARY|stat::)' || true
status=${PIPESTATUS[0]}
# Keep the inputs that reach new code (quietly; the merge only reads).
"$binary" -merge=1 -timeout=25 -rss_limit_mb=2048 "$@" "$corpus" "$work" >/dev/null 2>&1 || true
executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
rm -f "$regress"/slow-unit-*  # slow, not wrong
after=$(failures)
crashes=$((after - before))
echo "== fuzz $name: executions=${executions:-0} crashes=$crashes seconds=$seconds exit=$status"
[ "$crashes" -eq 0 ] && [ "$status" -eq 0 ]
