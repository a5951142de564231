#!/usr/bin/env python3
"""nuk sync now and nuk sync status with many agents against one.

Two data roots, each with its own bare repository served by git daemon on
127.0.0.1: one with --agents agents, one with a single agent. Measured, as
medians of alternating runs:

- the first "nuk sync now", which brings every agent to an empty remote;
- "nuk sync now" after every agent got one new commit;
- "nuk sync status" and "nuk sync status --json".

Prints each median, the ratio of many agents to one against its target, and
the peak memory (resident set) of nuk with the gits it ran.

Usage: python3 bench/sync_scale.py [--agents 500] [--rounds 3] [--report-only] NUK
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

TARGETS = {"first sync now": 5.0, "sync now": 3.0, "sync status": 3.0, "sync status --json": 3.0}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, env=None):
    """Runs a command; returns (seconds, peak resident kilobytes, stdout)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.perf_counter()
        child = subprocess.Popen(args, env=env, stdout=out, stderr=err, text=True)
        # The child's own usage: its peak, and that of the gits it waited for.
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            sys.exit("failed: %s\n%s%s" % (" ".join(args), out.read(), err.read()))
        return seconds, usage.ru_maxrss, out.read()


class Root:
    """A data root with its agents and its own remote."""

    def __init__(self, base, name, agents, nuk, served, port):
        self.nuk = nuk
        self.env = dict(os.environ, HOME=os.path.join(base, name), QOR_HOME=os.path.join(base, name, "root"),
                        COMPUTERNAME="bench")
        self.env.pop("GIT_DIR", None)
        os.makedirs(self.env["HOME"])
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(served, name + ".git")], check=True)
        self.url = "git://127.0.0.1:%d/%s.git" % (port, name)
        self.ids = ["agent%03d" % i for i in range(agents)]
        self.worktrees = {agent: self.nuk_run("worktree", "--agent", agent)[2].strip() for agent in self.ids}
        self.nuk_run("sync", "enable", self.url)
        self.counter = 0

    def nuk_run(self, *args):
        return run([self.nuk, *args], self.env)

    def commit_each(self):
        for agent in self.ids:
            self.counter += 1
            w = self.worktrees[agent]
            name = "note%d.md" % self.counter
            with open(os.path.join(w, name), "w") as f:
                f.write("note %d\n" % self.counter)
            subprocess.run(["git", "-C", w, "add", name], env=self.env, check=True)
            subprocess.run(["git", "-C", w, "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit",
                            "-q", "-m", name], env=self.env, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agents", type=int, default=500)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--report-only", action="store_true", help="print the ratios without targets")
    parser.add_argument("nuk")
    args = parser.parse_args()
    nuk = os.path.abspath(args.nuk)
    base = tempfile.mkdtemp(prefix="qor-sync-scale-")
    daemon = None
    try:
        served = os.path.join(base, "served")
        os.makedirs(served)
        port = free_port()
        daemon = subprocess.Popen(["git", "daemon", "--listen=127.0.0.1", "--port=%d" % port, "--export-all",
                                   "--enable=receive-pack", "--reuseaddr", "--base-path=" + served, served],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        many = Root(base, "many", args.agents, nuk, served, port)
        one = Root(base, "one", 1, nuk, served, port)
        for _ in range(100):
            if subprocess.run(["git", "ls-remote", many.url], capture_output=True).returncode == 0:
                break
            time.sleep(0.05)

        times = {key: ([], []) for key in TARGETS}
        peaks = {key: [0, 0] for key in TARGETS}

        def measure(key, root, index, *command):
            seconds, peak, _ = root.nuk_run(*command)
            times[key][index].append(seconds)
            peaks[key][index] = max(peaks[key][index], peak)

        # The first sync of each root onto its empty remote happens once.
        many.commit_each()
        one.commit_each()
        measure("first sync now", one, 1, "sync", "now")
        measure("first sync now", many, 0, "sync", "now")
        for _ in range(args.rounds):
            for index, root in ((1, one), (0, many)):
                root.commit_each()
                measure("sync now", root, index, "sync", "now")
            # A status costs milliseconds: five of each per round.
            for _ in range(5):
                for index, root in ((1, one), (0, many)):
                    measure("sync status", root, index, "sync", "status")
                    measure("sync status --json", root, index, "sync", "status", "--json")

        for key, target in TARGETS.items():
            a, b = statistics.median(times[key][0]), statistics.median(times[key][1])
            goal = "reported" if args.report_only else "target <= %.2f" % target
            print("nuk %s, %d agents vs 1: %.3f s / %.3f s = %.2f (%s); peak memory %.1f MB vs %.1f MB"
                  % (key, args.agents, a, b, a / b, goal, peaks[key][0] / 1024, peaks[key][1] / 1024))
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
