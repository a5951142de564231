#!/usr/bin/env python3
"""nuk log on an agent with 100,000 commits against one with 10.

Measured, as medians of alternating runs: "nuk log --agent ID -n 10" on both
agents (target: at most 2x); and "nuk log --agent ID" of the whole long
history: the time to its first byte, the whole run, and nuk's own peak
memory (its resident high-water mark, read while it runs).

Usage: python3 bench/log_scale.py [--commits 100000] [--runs 15] NUK
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def add_commits(seed, branch, count):
    """Appends count commits to branch of the seed repository with fast-import."""
    tip = subprocess.run(["git", "-C", seed, "rev-parse", branch], capture_output=True, text=True,
                         check=True).stdout.strip()
    chunks = []
    for i in range(count):
        message = "note %d\n" % i
        body = "line %d\n" % i
        chunks.append("commit %s\ncommitter bench <bench@localhost> %d +0000\ndata %d\n%s"
                      % (branch, 1700000000 + i, len(message), message))
        if i == 0:
            chunks.append("from %s\n" % tip)
        chunks.append("M 100644 inline notes/n%d.md\ndata %d\n%s\n" % (i % 100, len(body), body))
    subprocess.run(["git", "-C", seed, "fast-import", "--quiet"], input="".join(chunks).encode(), check=True)


def timed(args, env):
    start = time.perf_counter()
    subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def whole_log(args, env):
    """Seconds to the first byte, to the end, and nuk's peak resident kilobytes."""
    start = time.perf_counter()
    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    peak = [0]

    def watch():
        while child.poll() is None:
            try:
                with open("/proc/%d/status" % child.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    child.stdout.read(1)
    first = time.perf_counter() - start
    while child.stdout.read(1 << 16):
        pass
    child.wait()
    watcher.join()
    return first, time.perf_counter() - start, peak[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--commits", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("nuk")
    args = parser.parse_args()
    nuk = os.path.abspath(args.nuk)
    base = tempfile.mkdtemp(prefix="qor-log-scale-")
    try:
        env = dict(os.environ, HOME=base, QOR_HOME=os.path.join(base, "root"))
        for agent in ("long", "short"):
            subprocess.run([nuk, "worktree", "--agent", agent], env=env, capture_output=True, check=True)
        seed = os.path.join(base, "root", "psyches", "tracked", "seed")
        add_commits(seed, "refs/heads/a-long", args.commits)
        add_commits(seed, "refs/heads/a-short", 10)
        long_runs, short_runs = [], []
        for _ in range(args.runs):
            long_runs.append(timed([nuk, "log", "--agent", "long", "-n", "10"], env))
            short_runs.append(timed([nuk, "log", "--agent", "short", "-n", "10"], env))
        a, b = statistics.median(long_runs), statistics.median(short_runs)
        print("nuk log -n 10, %d commits vs 10: %.4f s / %.4f s = %.2f (target <= 2.00)" % (args.commits, a, b, a / b))
        first, whole, peak = whole_log([nuk, "log", "--agent", "long"], env)
        print("nuk log of %d commits: first byte after %.3f s, all after %.2f s, nuk's peak memory %.1f MB (reported)"
              % (args.commits, first, whole, peak / 1024))
        first, whole, peak = whole_log([nuk, "log", "--agent", "long", "--json"], env)
        print("nuk log --json of %d commits: first byte after %.3f s, all after %.2f s, nuk's peak memory %.1f MB "
              "(reported)" % (args.commits, first, whole, peak / 1024))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
