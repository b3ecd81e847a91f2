#!/usr/bin/env bash
# Builds the engine's fuzz targets with the fuzz preset (clang, ASan, UBSan) and runs each one for a
# bounded time from its seed corpus and regression inputs (tests/reliability/fuzz_run.sh: the
# committed corpus/<target> and regress/<target> are only read; new inputs and crashes land in a
# temporary directory, FUZZ_OUT/<target> when FUZZ_OUT is set). FUZZ_SECONDS sets the time per
# target (default 20), FUZZ_BUILD the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${FUZZ_BUILD:-build/core-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_tpk_read fuzz_itl_read -j "$(nproc)"
# The targets write their inputs to files (and the table writer syncs them): keep those in memory.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
failed=0
for target in fuzz_tpk_read fuzz_itl_read; do
  echo "== $target: ${seconds}s"
  tests/reliability/fuzz_run.sh "$build/engine/fuzz/$target" engine/fuzz/corpus/"$target" \
    engine/fuzz/regress/"$target" "$seconds" || failed=1
done
exit $failed
