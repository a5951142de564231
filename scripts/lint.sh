#!/usr/bin/env bash
# Static analysis with the checked-in configurations: cppcheck over the whole
# build, identifiers in ASCII, clang-tidy (.clang-tidy) over the library, nuk,
# the checks and the tests. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lint
cmake --preset debug >/dev/null
cppcheck -j "$(nproc)" --project=build/debug/compile_commands.json --library=googletest \
  --enable=warning,performance,portability --inline-suppr --quiet -i build \
  --suppress=missingIncludeSystem --error-exitcode=1
echo "cppcheck: clean"
# shellcheck disable=SC2046
scripts/ascii_identifiers.py $(git ls-files '*.cpp' '*.hpp' '*.hpp.in')
echo "identifiers: ASCII"
# clang-tidy parses with clang 16 and libc++, whose <expected> it can read.
cmake --preset lint >/dev/null
run-clang-tidy-16 -p build/lint -j "$(nproc)" -quiet '/(src|checks|tests)/' > build/lint/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' build/lint/clang-tidy.log | sort -u
  echo "clang-tidy: findings above" >&2
  exit 1
}
echo "clang-tidy: clean"
