#!/usr/bin/env python3
"""Race test: first runs on a data root that still holds the older flat layout.

Each round starts from a fresh data root whose tracked directory holds the
flat files of three agents ("{id}.log", "{id}.md", "{id}-memformat.xml", each
with content of its own), then starts two `nuk worktree` processes at once
(for the same agent on even rounds, for two agents on odd ones), and counts
afterwards, for every legacy file:

- committed: its content is on the agent's branch under the new name;
- waiting: the flat file is still there, unchanged (a later run moves it);
- uncommitted: its content is only in the agent's worktree;
- lost: neither.

It also counts `nuk worktree` calls that failed and seed repositories that
`git fsck` finds broken.

Usage: python3 soak/provision_race.py [--rounds 450] [--nuk build/release/nuk]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

AGENTS = ["pelk", "rune", "toma"]
LEGACY = [(".log", "daemon.log"), (".md", "live_context.md"), ("-memformat.xml", "memformat.xml")]


def git(*args):
    return subprocess.run(["git"] + list(args), capture_output=True)


def one_round(nuk, base, n, totals):
    root = os.path.join(base, "r%d" % n)
    qor = os.path.join(root, "qor")
    home = os.path.join(root, "home")
    tracked = os.path.join(qor, "psyches", "tracked")
    os.makedirs(tracked)
    os.makedirs(home)
    expected = {}
    for agent in AGENTS:
        for suffix, target in LEGACY:
            content = "round %d %s %s\n" % (n, agent, target)
            with open(os.path.join(tracked, agent + suffix), "w") as f:
                f.write(content)
            expected[(agent, suffix, target)] = content

    env = dict(os.environ, HOME=home, QOR_HOME=qor)
    env.pop("QOR_TRACE", None)
    second = AGENTS[0] if n % 2 == 0 else AGENTS[1]
    procs = [subprocess.Popen([nuk, "worktree", "--agent", agent], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for agent in (AGENTS[0], second)]
    for proc in procs:
        _, err = proc.communicate()
        if proc.returncode != 0:
            totals["failed calls"] += 1
            if totals["failed calls"] <= 3:
                sys.stderr.write("round %d: %s\n" % (n, err.decode(errors="replace").strip()))

    seed = os.path.join(tracked, "seed")
    if git("-C", seed, "fsck", "--no-progress").returncode != 0:
        totals["broken seeds"] += 1
    for (agent, suffix, target), content in expected.items():
        flat = os.path.join(tracked, agent + suffix)
        shown = git("-C", seed, "show", "a-%s:%s" % (agent, target))
        in_worktree = os.path.join(tracked, "agents", agent, target)
        if shown.returncode == 0 and shown.stdout.decode(errors="replace") == content:
            totals["committed"] += 1
        elif os.path.exists(flat) and open(flat).read() == content:
            totals["waiting"] += 1
        elif os.path.exists(in_worktree) and open(in_worktree).read() == content:
            totals["uncommitted"] += 1
        else:
            totals["lost"] += 1
    shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=450)
    parser.add_argument("--nuk", default="build/release/nuk")
    args = parser.parse_args()
    nuk = os.path.abspath(args.nuk)
    base = tempfile.mkdtemp(prefix="qor-provision-race-")
    totals = {k: 0 for k in ("committed", "waiting", "uncommitted", "lost", "failed calls",
                             "broken seeds")}
    try:
        for n in range(args.rounds):
            one_round(nuk, base, n, totals)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    files = args.rounds * len(AGENTS) * len(LEGACY)
    print("%d rounds, %d legacy files" % (args.rounds, files))
    for key, value in totals.items():
        print("  %-13s %d" % (key, value))
    return 1 if totals["lost"] or totals["uncommitted"] or totals["broken seeds"] else 0


if __name__ == "__main__":
    sys.exit(main())
