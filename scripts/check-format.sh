#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format says; prints the places
# that are not and fails. Written for clang-format 14 (Debian 12's, installed by setup.sh): other
# versions may lay some constructs out differently.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed (scripts/setup.sh)" >&2; exit 1; }
version=$(clang-format --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
  echo "check-format: clang-format $version; the tree is formatted with version 14" >&2
fi
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' |
  xargs -0 -r clang-format --style=file --dry-run --Werror
echo "check-format: all tracked C and C++ files are formatted"
