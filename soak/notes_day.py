#!/usr/bin/env python3
"""A day of two machines on one agent's notes, as people work, and what survives.

Two homes and two data roots (each with an everyday ~/.gitconfig) keep the
agent pelk in step through one remote: a path, git daemon or an OpenSSH
server, on 127.0.0.1. It counts:

- lines: each round both machines append a line of their own to notes.md
  and commit it, with the log, with `nuk commit` (whose sync runs detached), the second
  machine on top of a version the first machine's line has not reached yet;
  how many of all those lines are on the remote's tip at the end;
- replaced edits: both machines change one line (committed on both, or
  left uncommitted on one); how many of the machines whose version was
  replaced were told, and how many settling machines said so;
- ids: every id `nuk commit` printed, and how many `nuk show` still finds
  on the machine that printed it once everything has synced;
- the prompt hook: wired with `nuk hook install`, fed the host's event on
  standard input before each round, with what it printed (the host reads
  its standard output) and its exit status;
- log lines: an appender adds to daemon.log all the time on both machines,
  through every pull; how many are on the tip once the last commit synced.

The commits are signed in ~/.gitconfig (with a key that is not there): nuk
signs nothing, so they go through.

Usage: python3 soak/notes_day.py [--transport path|daemon|ssh] [--rounds 12]
                                 [--edits 4] [--nuk nuk]
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from machines import MachinesSoak

GITCONFIG = """[user]
\tname = Someone
\temail = someone@example.com
[init]
\tdefaultBranch = main
[pull]
\trebase = true
[rebase]
\tautoStash = true
[merge]
\tconflictStyle = zdiff3
[rerere]
\tenabled = true
[core]
\tautocrlf = input
\teditor = vim
[commit]
\tgpgSign = true
[gpg]
\tformat = ssh
[user]
\tsigningKey = ~/.ssh/id_signing.pub
[color]
\tui = always
[diff]
\talgorithm = histogram
[push]
\tautoSetupRemote = true
[fetch]
\tprune = true
"""


class Remote(MachinesSoak):
    """Only the remote of the two-machine soak, served the same way."""

    def __init__(self, transport, base):
        self.transport = transport
        self.base = base
        self.servers = []
        self.ssh_command = None
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(base, "remote.git")], check=True)
        self.url = self.serve_remote()

    def tip(self, path):
        ran = subprocess.run(["git", "-C", os.path.join(self.base, "remote.git"), "show", "a-pelk:" + path],
                             capture_output=True, text=True)
        return ran.stdout if ran.returncode == 0 else ""

    def close(self):
        for server in self.servers:
            server.terminate()
            server.wait()


class Machine:
    def __init__(self, nuk, remote, base, name):
        self.nuk_bin = nuk
        self.name = name
        self.home = os.path.join(base, name, "home")
        self.qor = os.path.join(base, name, "qor")
        os.makedirs(os.path.join(self.home, ".claude"))
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write(GITCONFIG)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "QOR_"))}
        self.env.update(HOME=self.home, QOR_HOME=self.qor, COMPUTERNAME=f"machine-{name.lower()}")
        if remote.ssh_command:
            self.env["GIT_SSH_COMMAND"] = remote.ssh_command
        self.ids = []
        self.said = []
        self.worktree = self.run(["worktree", "--agent", "pelk"]).stdout.strip()
        self.run(["hook", "install"])
        self.run(["sync", "enable", remote.url])
        self.hook_said = []
        self.logged = []
        self.appending = threading.Event()
        self.appender = threading.Thread(target=self.append_log)
        self.appender.start()

    def append_log(self):
        """The agent's log grows while pulls land under it."""
        n = 0
        while not self.appending.is_set():
            n += 1
            line = f"{self.name} log {n}"
            with open(os.path.join(self.worktree, "daemon.log"), "a") as f:
                f.write(line + "\n")
            self.logged.append(line)
            time.sleep(0.01)

    def stop_appending(self):
        self.appending.set()
        self.appender.join()

    def prompt(self, text):
        """The host's prompt-submit event on standard input, as the host sends it."""
        event = json.dumps({"session_id": "s1", "transcript_path": os.path.join(self.home, "t.jsonl"),
                            "cwd": self.worktree, "hook_event_name": "UserPromptSubmit", "prompt": text})
        ran = subprocess.run([self.nuk_bin, "hook-prompt"], input=event, env=self.env, capture_output=True, text=True)
        self.hook_said.append((ran.returncode, ran.stdout, ran.stderr))

    def run(self, args, check=True):
        ran = subprocess.run([self.nuk_bin] + args, env=self.env, capture_output=True, text=True)
        self.said.append(ran.stdout + ran.stderr)
        if check and ran.returncode != 0:
            raise RuntimeError(f"{self.name}: nuk {' '.join(args)}: {ran.stderr}")
        return ran

    def file(self, name):
        with open(os.path.join(self.worktree, name)) as f:
            return f.read()

    def write(self, name, text):
        with open(os.path.join(self.worktree, name), "w") as f:
            f.write(text)

    def commit(self, message, *files):
        ran = self.run(["commit", "--agent", "pelk", "-m", message] + list(files))
        found = re.search(r"recorded ([0-9a-f]{7})", ran.stdout)
        if found:
            self.ids.append(found.group(1))
        self.settle()

    def settle(self):
        """Waits for the detached sync a commit started."""
        lock = os.path.join(self.qor, "psyches", "tracked", ".locks", "sync.lock")
        for _ in range(600):
            time.sleep(0.05)
            try:
                with open(lock, "a") as f:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return
            except BlockingIOError:
                continue


def day(args, base):
    remote = Remote(args.transport, base)
    try:
        a, b = Machine(args.nuk, remote, base, "A"), Machine(args.nuk, remote, base, "B")
        a.write("notes.md", "# notes\nstatus: start\n")
        a.commit("start", "notes.md")
        b.run(["sync", "now"])
        lines = []
        for r in range(args.rounds):
            # A's line reaches the remote; B appends on the version it has.
            for m in (a, b):
                m.prompt(f"round {r}")
                line = f"{m.name} learnt {r}"
                m.write("notes.md", m.file("notes.md") + line + "\n")
                m.commit(line, "notes.md", "daemon.log")
                lines.append(line)
        told_settling = told_replaced = 0
        for e in range(args.edits):
            uncommitted = e % 2 == 1
            b.run(["sync", "now"])
            a.run(["sync", "now"])
            for m in (a, b):
                m.write("notes.md", re.sub(r"status: .*", f"status: {m.name} {e}", m.file("notes.md")))
            a.commit(f"A status {e}", "notes.md")
            # The settling machine tells it in its sync's line and its status.
            if uncommitted:
                said = b.run(["sync", "now"]).stdout + b.run(["sync", "status"]).stdout
                b.commit(f"B status {e}", "notes.md")
            else:
                b.commit(f"B status {e}", "notes.md")
                said = b.run(["sync", "status"]).stdout
            told_settling += "kept this machine's notes.md" in said
            told_replaced += "notes.md of this machine's" in a.run(["sync", "now"]).stdout
        for m in (a, b):
            m.stop_appending()
            m.settle()
            m.commit("the rest of the log", "daemon.log")
        for m in (a, b, a):
            m.run(["sync", "now"])
        tip = remote.tip("notes.md").splitlines()
        log_tip = set(remote.tip("daemon.log").splitlines())
        logged = a.logged + b.logged
        hooks = [said for m in (a, b) for said in m.hook_said]
        print(f"{args.transport}: prompt hook runs {len(hooks)}, exit 0 {sum(c == 0 for c, _, _ in hooks)}, "
              f"printed {sum(len(o) + len(e) for _, o, e in hooks)} bytes; log lines "
              f"{sum(line in log_tip for line in logged)}/{len(logged)} on the tip")
        found = {m.name: sum(m.run(["show", "--agent", "pelk", i], check=False).returncode == 0 for i in m.ids)
                 for m in (a, b)}
        print(f"{args.transport}: lines {sum(line in tip for line in lines)}/{len(lines)} on the tip, "
              f"{len(tip) - len(set(tip))} repeated; replaced edits {args.edits}: the settling machine told "
              f"{told_settling}, the replaced machine told {told_replaced}; ids found "
              f"A {found['A']}/{len(a.ids)}, B {found['B']}/{len(b.ids)}")
        missing = [line for line in lines if line not in tip] + [line for line in logged if line not in log_tip]
        return 0 if not missing else 1
    finally:
        remote.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transport", default="path", choices=["path", "daemon", "ssh"])
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--edits", type=int, default=4)
    parser.add_argument("--nuk", default=shutil.which("nuk") or "build/release/nuk")
    args = parser.parse_args()
    args.nuk = os.path.abspath(args.nuk) if os.sep in args.nuk else shutil.which(args.nuk)
    base = tempfile.mkdtemp(prefix="qor-notes-day-")
    try:
        return day(args, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
