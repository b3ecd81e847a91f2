#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time and reports what it found:
#   fuzz_run.sh BINARY CORPUS_DIR REGRESS_DIR SECONDS [libFuzzer options...]
# The run starts from a copy of the seed corpus and the regression inputs; the committed
# directories are only read. Inputs that reach code the corpus does not are merged into a
# temporary directory and counted; a crash, time-out or memory blow-up is written beside them.
# With FUZZ_OUT set, that directory is FUZZ_OUT/NAME and stays, so that its inputs can be added
# to the corpus (scripts/minimise-corpora.sh) or to REGRESS_DIR, which the normal test build
# replays (reliability.fuzz_replay.*). Without it the directory stays only when the target
# crashed. The last line of the output is "== fuzz NAME: executions=N crashes=M new=K ...";
# the exit status is 1 when the target crashed.
set -uo pipefail
binary=$1 corpus=$2 regress=$3 seconds=$4
shift 4
name=$(basename "$binary")
tmp="${TMPDIR:-/tmp}"
if [ -n "${FUZZ_OUT:-}" ]; then
  out="$FUZZ_OUT/$name"
  mkdir -p "$out"
else
  out=$(mktemp -d "$tmp/fuzz-$name-XXXXXX")
fi
work=$(mktemp -d "$tmp/fuzz-work-XXXXXX")
merged=$(mktemp -d "$tmp/fuzz-merged-XXXXXX")
log=$(mktemp "$tmp/fuzz-log-XXXXXX")
# The target's own temporary files go below a directory of the run, which goes with it.
scratch=$(mktemp -d "$tmp/fuzz-tmp-XXXXXX")
crashes=0
cleanup() {
  rm -rf "$work" "$merged" "$log" "$scratch"
  if [ -z "${FUZZ_OUT:-}" ] && [ "$crashes" -eq 0 ]; then rm -rf "$out"; fi
}
trap cleanup EXIT
[ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
[ -d "$regress" ] && cp -r "$regress"/. "$work"/ 2>/dev/null
TMPDIR="$scratch" "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/" "$@" "$work" 2>&1 | tee "$log" | grep -E '^(#[0-9]+.*(DONE|pulse)|==[0-9]+==|SUMMARY|stat::)' || true
status=${PIPESTATUS[0]}
rm -f "$out"/slow-unit-*  # slow, not wrong
crashes=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
# The inputs that reach new code: merged over a copy of the corpus, the ones it did not hold.
[ -d "$corpus" ] && cp -r "$corpus"/. "$merged"/ 2>/dev/null
TMPDIR="$scratch" "$binary" -merge=1 -timeout=25 -rss_limit_mb=2048 "$@" "$merged" "$work" >/dev/null 2>&1 || true
mkdir -p "$out/new"
for file in "$merged"/*; do
  [ -e "$file" ] || continue
  [ -e "$corpus/$(basename "$file")" ] || mv "$file" "$out/new/"
done
new=$(find "$out/new" -type f | wc -l)
executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
if [ "$crashes" -gt 0 ]; then
  echo "== $name: the failing inputs are in $out; copy them into $regress to replay them"
fi
echo "== fuzz $name: executions=${executions:-0} crashes=$crashes new=$new seconds=$seconds exit=$status"
[ "$crashes" -eq 0 ] && [ "$status" -eq 0 ]
