#!/usr/bin/env bash
# Builds the engine's fuzz targets with the fuzz preset (clang, ASan, UBSan) and runs each one for a
# bounded time on a copy of its seed corpus. FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/core-fuzz
seconds="${FUZZ_SECONDS:-30}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_tpk_read fuzz_itl_read -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets write their inputs to files (and the table writer syncs them): keep those in memory.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
for target in fuzz_tpk_read fuzz_itl_read; do
  mkdir -p "$work/$target"
  cp engine/fuzz/corpus/"$target"/* "$work/$target"/
  echo "== $target: ${seconds}s"
  "$build/engine/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work/$target"
done
