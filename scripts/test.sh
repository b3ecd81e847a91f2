#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer) of everything, the link and engine tests again under ThreadSanitizer,
# a short bounded run of every fuzz target, and the Debian packages. The sanitizer suite runs last, so its summary is the
# closing line.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"

for runner in engine/fuzz/run.sh link/fuzz/run.sh; do
  if [ -x "$runner" ]; then
    FUZZ_SECONDS="${FUZZ_SECONDS:-20}" "$runner"
  fi
done

# Under ThreadSanitizer only the parts with threads of their own: the link library, the engine
# talking through it, and the reliability tests of both.
ctest --preset tsan -j "$jobs" -R '^(link|zemko|remote|reliability)' --no-tests=ignore
# The Debian packages: built, checked with lintian, installed into a fresh Debian root.
./scripts/test-packaging.sh
ctest --preset debug -j "$jobs"
