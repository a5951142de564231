#!/usr/bin/env python3
"""nuk sync now with many agents against one: each round every agent gets one
new commit, then "nuk sync now" syncs them all; and one agent gets one new
commit, then "nuk sync now --agent" syncs it. The remote is a bare repository
served by git daemon on 127.0.0.1. Prints the medians and their ratio.

Usage: python3 bench/sync_scale.py [--agents 50] [--rounds 5] [--target 3] NUK
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env=None, cwd=None):
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), done.stdout, done.stderr))
    return done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agents", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--target", type=float, default=3.0)
    parser.add_argument("nuk")
    args = parser.parse_args()
    nuk = os.path.abspath(args.nuk)
    base = tempfile.mkdtemp(prefix="qor-sync-scale-")
    daemon = None
    try:
        served = os.path.join(base, "served")
        os.makedirs(served)
        run(["git", "init", "-q", "--bare", os.path.join(served, "memory.git")])
        port = free_port()
        daemon = subprocess.Popen(["git", "daemon", "--listen=127.0.0.1", "--port=%d" % port, "--export-all",
                                   "--enable=receive-pack", "--reuseaddr", "--base-path=" + served, served],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = "git://127.0.0.1:%d/memory.git" % port
        for _ in range(100):
            if subprocess.run(["git", "ls-remote", url], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)
        env = dict(os.environ, HOME=base, QOR_HOME=os.path.join(base, "root"), COMPUTERNAME="bench")
        env.pop("GIT_DIR", None)
        ids = ["agent%03d" % i for i in range(args.agents)]
        worktrees = {}
        for agent in ids:
            worktrees[agent] = run([nuk, "worktree", "--agent", agent], env).strip()
        run([nuk, "sync", "enable", url], env)
        counter = [0]

        def commit(agent):
            counter[0] += 1
            w = worktrees[agent]
            name = "note%d.md" % counter[0]
            with open(os.path.join(w, name), "w") as f:
                f.write("note %d\n" % counter[0])
            run(["git", "-C", w, "add", name], env)
            run(["git", "-C", w, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q",
                 "-m", name], env)

        def timed(command):
            start = time.perf_counter()
            run(command, env)
            return time.perf_counter() - start

        timed([nuk, "sync", "now"])  # every branch on the remote first
        every, one = [], []
        for _ in range(args.rounds):
            for agent in ids:
                commit(agent)
            every.append(timed([nuk, "sync", "now"]))
            commit(ids[0])
            one.append(timed([nuk, "sync", "now", "--agent", ids[0]]))
        a, b = statistics.median(every), statistics.median(one)
        print("nuk sync now, %d agents with one new commit each: median %.3f s (%s)"
              % (args.agents, a, ", ".join("%.3f" % t for t in every)))
        print("nuk sync now --agent, one agent with one new commit: median %.3f s (%s)"
              % (b, ", ".join("%.3f" % t for t in one)))
        print("ratio %.2f (target <= %.2f)" % (a / b, args.target))
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
