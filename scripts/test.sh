#!/usr/bin/env bash
# Sets up, checks the formatting, builds and runs the whole test suite: the sanitizer build
# (AddressSanitizer and UndefinedBehaviorSanitizer) of everything, the link and engine tests again
# under ThreadSanitizer, a short bounded run of every fuzz target, and the Debian packages. The
# sanitizer suite runs last, so its summary is the closing line.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

# The formatting check starts with the commit that formatted the whole tree, which is listed in
# .git-blame-ignore-revs; before it the tree is not formatted yet.
if [ -f .git-blame-ignore-revs ]; then
  ./scripts/check-format.sh
fi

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
# (its card installs sync in the background) and the engine talking through the link, and the
# reliability tests of both.
ctest --preset tsan -j "$jobs" -R '^(link|engine|remote|reliability)\.' --no-tests=ignore
# The Debian packages: built, checked with lintian, installed into a fresh Debian root.
./scripts/test-packaging.sh
ctest --preset debug -j "$jobs"
