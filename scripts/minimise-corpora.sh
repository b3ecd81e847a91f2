#!/usr/bin/env bash
# Minimises the fuzz corpora before they are committed: each corpus is merged (libFuzzer
# -merge=1) into a new directory, which keeps a small set of its inputs that covers what all of
# them cover, and then takes the corpus's place. The hand-made seeds (the files not named by the
# hash of their contents, see engine/fuzz/make_seeds.cpp) start the new directory and always stay.
#   scripts/minimise-corpora.sh [DIR...]   # inputs to add first, e.g. FUZZ_OUT of a fuzz run
# Each DIR may hold one subdirectory per target (fuzz_tpk_read, ...) whose inputs join that
# target's corpus in the merge. FUZZ_BUILD sets the build directory (default build/fuzz-min).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${FUZZ_BUILD:-build/fuzz-min}"
# target, its corpus, and the options its runs use
targets=(
  "fuzz_tpk_read engine/fuzz/corpus/fuzz_tpk_read engine/fuzz"
  "fuzz_itl_read engine/fuzz/corpus/fuzz_itl_read engine/fuzz"
  "fuzz_robust_receive link/fuzz/corpus/fuzz_robust_receive link/fuzz -max_len=4096"
  "fuzz_server_parse link/fuzz/corpus/fuzz_server_parse link/fuzz -max_len=4096"
)
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target fuzz_tpk_read fuzz_itl_read fuzz_robust_receive fuzz_server_parse
# The targets make and remove files for every input: keep them in memory.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
for entry in "${targets[@]}"; do
  read -r target corpus dir options <<<"$entry"
  extra=()
  for more in "$@"; do
    [ -d "$more/$target" ] && extra+=("$more/$target")
  done
  minimal=$(mktemp -d "${TMPDIR:-/tmp}/minimal-$target-XXXXXX")
  before=$(find "$corpus" -type f | wc -l)
  for file in "$corpus"/*; do
    [[ -f $file && ! $(basename "$file") =~ ^[0-9a-f]{40}$ ]] && cp "$file" "$minimal"/
  done
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/minimise-tmp-XXXXXX")  # the target's own temporary files
  # shellcheck disable=SC2086  # the options are words
  TMPDIR="$scratch" "$build/$dir/$target" -merge=1 -timeout=25 -rss_limit_mb=2048 $options "$minimal" "$corpus" "${extra[@]}" \
    >"$minimal.log" 2>&1 || { cat "$minimal.log" >&2; rm -rf "$minimal" "$minimal.log"; exit 1; }
  rm -rf "$minimal.log" "$scratch"
  find "$corpus" -type f -delete
  mkdir -p "$corpus"
  mv "$minimal"/* "$corpus"/ 2>/dev/null || true
  rm -rf "$minimal"
  after=$(find "$corpus" -type f | wc -l)
  echo "$target: $before -> $after inputs, $(du -sb "$corpus" | cut -f1) bytes"
done
