#!/usr/bin/env bash
# Sets up the machine, builds, and runs the sync_noop checks against the
# freshly built nuk. Extra arguments go to the check executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug --target sync_noop
exec build/debug/sync_noop "$@"
