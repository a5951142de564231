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
# One target per core at a time: each still runs its whole SECONDS.
fuzz_one() {
  local target="$1" corpus="build/fuzz-corpus/$1" artifacts="build/fuzz-artifacts/$1/"
  mkdir -p "$corpus" "$artifacts"
  build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$target" 2>&1 |
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|runtime error' \
      > "build/fuzz-artifacts/$target.log" || true
}
for target in "${targets[@]}"; do
  while (( $(jobs -rp | wc -l) >= $(nproc) )); do wait -n || true; done
  echo "fuzzing $target for ${seconds}s"
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  echo "fuzz_$target:"
  cat "build/fuzz-artifacts/$target.log"
  # A crash, leak, time-out or out-of-memory leaves an artifact; a slow
  # unit is only a note (a busy machine makes one).
  if compgen -G "build/fuzz-artifacts/$target/"'@(crash|leak|timeout|oom)-*' >/dev/null; then
    echo "fuzz_$target found a failure: $(ls "build/fuzz-artifacts/$target/")" >&2
    failed=1
  fi
done
exit "$failed"
