#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 30), starting
# from the checked-in seed corpus. New corpus entries and crash artifacts go
# below build/, never into the repository. Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
shopt -s extglob
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(settings hook_event agent_info add_seconds)

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in "${targets[@]}"; do
  corpus="build/fuzz-corpus/$target"
  artifacts="build/fuzz-artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzzing $target for ${seconds}s"
  build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$target" 2>&1 |
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|runtime error' || true
  # A crash, leak, time-out or out-of-memory leaves an artifact; a slow
  # unit is only a note (a busy machine makes one).
  if compgen -G "$artifacts"'@(crash|leak|timeout|oom)-*' >/dev/null; then
    echo "fuzz_$target found a failure: $(ls "$artifacts")" >&2
    exit 1
  fi
done
