#!/usr/bin/env bash
# Builds the link library's fuzz targets with the fuzz preset (clang, ASan, UBSan) and runs each for
# a bounded time from its seed corpus and regression inputs (tests/reliability/fuzz_run.sh: the
# committed corpus/<target> and regress/<target> are only read; new inputs and crashes land in a
# temporary directory, FUZZ_OUT/<target> when FUZZ_OUT is set). FUZZ_SECONDS sets the time per
# target (default 20), FUZZ_BUILD the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${FUZZ_BUILD:-build/link-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
targets="fuzz_robust_receive fuzz_server_parse"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target $targets -j "$(nproc)"
# The server target makes and removes files for every input: keep them in memory.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
failed=0
for target in $targets; do
  echo "== $target: ${seconds}s"
  tests/reliability/fuzz_run.sh "$build/link/fuzz/$target" link/fuzz/corpus/"$target" link/fuzz/regress/"$target" \
    "$seconds" -max_len=4096 || failed=1
done
exit $failed
