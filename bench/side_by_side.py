#!/usr/bin/env python3
"""nuk commit, side by side: one or more nuk binaries against a shell script of
nuk's git commands, in alternating runs on one data root each, with the medians
and their ratios to the script. Also the hook on its silent path and with sync
enabled, against /bin/true, prompts 15 ms apart.

Usage: python3 bench/side_by_side.py [--rounds 40] NUK [NUK...]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SCRIPT = """#!/bin/sh
printf 'notes.md\\0' | git -C '{w}' --literal-pathspecs add --pathspec-from-file=- --pathspec-file-nul
git -C . rev-parse --show-toplevel >/dev/null
git -C . rev-parse HEAD >/dev/null
git -C . rev-parse --abbrev-ref HEAD >/dev/null
git -C . log -1 --pretty=%s >/dev/null
printf 'notes.md\\0' | git -C '{w}' --literal-pathspecs -c user.name=qor-bootstrap \\
  -c user.email=qor-bootstrap@localhost -c author.name=qor-bootstrap -c author.email=qor-bootstrap@localhost \\
  -c committer.name=qor-bootstrap -c committer.email=qor-bootstrap@localhost \\
  commit --quiet --allow-empty-message -m "note

Machine: bench" --only --pathspec-from-file=- --pathspec-file-nul
"""


def timed(args, env, cwd, stdin=None):
    start = time.perf_counter()
    done = subprocess.run(args, env=env, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("failed: %s" % " ".join(args))
    return elapsed * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("nuk", nargs="+")
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="qor-side-by-side-")
    try:
        project = os.path.join(base, "project")
        os.makedirs(project)
        subprocess.run(["git", "init", "-q"], cwd=project, check=True)
        subprocess.run(["git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "--allow-empty",
                        "-m", "p"], cwd=project, check=True)
        runners = []
        for n, nuk in enumerate([None] + [os.path.abspath(p) for p in args.nuk]):
            root = os.path.join(base, "root%d" % n)
            env = dict(os.environ, HOME=base, QOR_HOME=root, COMPUTERNAME="bench")
            first = nuk or os.path.abspath(args.nuk[0])
            w = subprocess.run([first, "worktree", "--agent", "pelk"], env=env, cwd=project, check=True,
                               capture_output=True, text=True).stdout.strip()
            if nuk is None:
                script = os.path.join(base, "commit.sh")
                with open(script, "w") as f:
                    f.write(SCRIPT.format(w=w))
                os.chmod(script, 0o755)
                command = [script]
            else:
                command = [nuk, "commit", "-q", "--agent", "pelk", "-m", "note", "notes.md"]
            runners.append({"name": nuk or "script", "command": command, "env": env, "worktree": w, "times": []})
        for r in range(args.rounds):
            for runner in runners:
                with open(os.path.join(runner["worktree"], "notes.md"), "w") as f:
                    f.write("%d\n" % r)
                runner["times"].append(timed(runner["command"], runner["env"], project))
        script_median = statistics.median(runners[0]["times"])
        print("nuk commit vs the script of its git commands (median of %d alternating runs)" % args.rounds)
        for runner in runners:
            median = statistics.median(runner["times"])
            print("  %-40s %7.2f ms  %.2f" % (runner["name"], median, median / script_median))

        # The hook: silent, and with sync enabled (a detached pull each time).
        event = os.path.join(base, "event.json")
        with open(event, "w") as f:
            f.write('{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}')
        os.makedirs(os.path.join(base, ".claude"), exist_ok=True)
        remote = os.path.join(base, "remote.git")
        subprocess.run(["git", "init", "-q", "--bare", remote], check=True)
        enabled_root = os.path.join(base, "enabled")
        with open(os.path.join(base, ".claude", "LIVE_AGENT_IDS.json"), "w") as f:
            json.dump({"ids": ["pelk"], "last_used": "pelk", "last_used_data_root": enabled_root}, f)
        os.makedirs(enabled_root)
        with open(os.path.join(enabled_root, "settings.json"), "w") as f:
            f.write('{"sync":{"state":"enabled","remote_url":"%s"}}' % remote)
        silent_env = dict(os.environ, HOME=base, QOR_HOME=os.path.join(base, "silent"))
        enabled_env = dict(os.environ, HOME=base, QOR_HOME=enabled_root)
        hooks = [("/bin/true", ["/bin/true"], silent_env)]
        for nuk in args.nuk:
            hooks.append((nuk + " silent", [os.path.abspath(nuk), "hook-prompt"], silent_env))
            hooks.append((nuk + " sync enabled", [os.path.abspath(nuk), "hook-prompt"], enabled_env))
        times = {name: [] for name, _, _ in hooks}
        for _ in range(args.rounds * 5):
            for name, command, env in hooks:
                time.sleep(0.015)
                with open(event) as stdin:
                    times[name].append(timed(command, env, project, stdin))
        true_median = statistics.median(times["/bin/true"])
        print("nuk hook-prompt vs /bin/true (median of %d alternating runs, 15 ms apart)" % (args.rounds * 5))
        for name, _, _ in hooks:
            median = statistics.median(times[name])
            print("  %-40s %7.3f ms  %.2f" % (name, median, median / true_median))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
