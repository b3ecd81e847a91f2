#!/usr/bin/env bash
# Builds the link library's fuzz target with the fuzz preset (clang, ASan, UBSan) and runs it for a
# bounded time on a copy of its seed corpus. FUZZ_SECONDS sets the time (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/link-fuzz
seconds="${FUZZ_SECONDS:-30}"
target=fuzz_robust_receive
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "$target" -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp link/fuzz/corpus/"$target"/* "$work"/
echo "== $target: ${seconds}s"
"$build/link/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work"
