#!/usr/bin/env bash
# The Windows build: cross-compiles the library, nuk, the checks and every
# test with mingw-w64, then runs the suite under Wine (tests/wine/run.sh).
# Arguments go to ctest (-R PATTERN runs a part of the suite).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows -j "$(nproc)" "$@"
