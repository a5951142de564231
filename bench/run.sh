#!/usr/bin/env bash
# Runs the benchmarks on a release build and prints each median ratio with
# its target. Usage: bench/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}"
if [ "$build" = build/bench ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ratio() {  # name numerator denominator target
  python3 -c 'import sys; n, d, t = map(float, sys.argv[2:5]); r = n / d
print(f"{sys.argv[1]}: {n:.3f} / {d:.3f} = {r:.2f} (target <= {t:.2f})")' "$@"
}

median() { python3 -c 'import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["run_name"] == sys.argv[2] and b["aggregate_name"] == "median":
        print(b["real_time"])' "$1" "$2"; }
bench() {  # executable [flag...]
  "$build/bench/$1" --benchmark_repetitions=15 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_min_time=0.3 "${@:2}" > "$work/$1.json"
}

# run_git --version against a bare spawn of git --version.
bench bench_git
ratio "run_git vs bare spawn (median)" "$(median "$work/bench_git.json" BM_RunGitVersion/real_time)" \
  "$(median "$work/bench_git.json" BM_BareSpawnGitVersion/real_time)" 1.10

# nuk hook-prompt against /bin/true: silent, and starting a detached pull.
# The nuk measured is the one a user installs (stripped, as the packages
# hold it), and the runs of the three alternate.
cmake --install "$build" --prefix "$work/installed" --strip --component nuk >/dev/null
QOR_BENCH_NUK="$work/installed/bin/nuk" bench bench_hook --benchmark_enable_random_interleaving=true
ratio "installed nuk hook-prompt vs /bin/true, silent path (median wall clock)" \
  "$(median "$work/bench_hook.json" BM_NukHookPrompt/real_time)" \
  "$(median "$work/bench_hook.json" BM_BinTrue/real_time)" 1.15
ratio "installed nuk hook-prompt vs /bin/true, sync enabled (median wall clock)" \
  "$(median "$work/bench_hook.json" BM_NukHookPromptSyncEnabled/real_time)" \
  "$(median "$work/bench_hook.json" BM_BinTrue/real_time)" 1.5

# nuk commit against the same git commands from a shell script, and with
# 1,000 provisioned agents against one.
"$build/bench/bench_commit" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_min_time=0.5 > "$work/bench_commit.json"
reported() {  # name numerator denominator
  python3 -c 'import sys; n, d = map(float, sys.argv[2:4])
print(f"{sys.argv[1]}: {n:.3f} / {d:.3f} = {n / d:.2f} (reported)")' "$@"
}
# The scripts below flush nothing: what nuk's durability costs beside them.
reported "durable nuk commit vs shell script of the same git commands, not durable (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)" \
  "$(median "$work/bench_commit.json" BM_ShellCommit/real_time)"
reported "durable nuk commit vs the leanest script, not durable: 4 gits (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)" \
  "$(median "$work/bench_commit.json" BM_LeanShellCommit/real_time)"
ratio "durable nuk commit vs the leanest script made as durable: 4 gits with core.fsync=all, fsyncMethod=batch and the same directory flushes (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)" \
  "$(median "$work/bench_commit.json" BM_DurableLeanShellCommit/real_time)" 0.75
ratio "nuk commit with 1000 agents vs 1 (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1000/real_time)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)" 1.2
ratio "nuk commit, sync enabled against a server that never answers, vs sync unset (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommitSyncEnabled/0/real_time)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)" 1.2
reported "nuk commit, sync enabled against a local bare remote, vs sync unset (median)" \
  "$(median "$work/bench_commit.json" BM_NukCommitSyncEnabled/1/real_time)" \
  "$(median "$work/bench_commit.json" BM_NukCommit/1/real_time)"
python3 -c 'import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith("BM_GitProcessesPerCommit") and "git_processes" in b:
        print("git processes per nuk commit:", int(b["git_processes"])); break' "$work/bench_commit.json"

# nuk sync now (the first onto an empty remote, then with one new commit per
# agent) and nuk sync status with 500 agents against one, over git daemon on
# 127.0.0.1, with peak memory.
python3 bench/sync_scale.py --agents 500 --rounds 3 "$build/nuk"

# nuk log -n 10 on an agent with 100,000 commits against one with 10, and the
# whole long history: its first byte, and nuk's own peak memory.
python3 bench/log_scale.py --commits 100000 "$build/nuk"
