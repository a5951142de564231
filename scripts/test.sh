#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. PRESET selects the build
# (debug by default; asan for the sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${PRESET:-debug}"
scripts/install-deps.sh test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
