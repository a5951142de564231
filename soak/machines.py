#!/usr/bin/env python3
"""Soak test: two machines, one agent, many writers.

Two data roots ("machines") keep the agent pelk in step through one remote,
served on 127.0.0.1 by git daemon or by lighttpd through git's http-backend
(with a password or without), or reached by its path. On each machine,
for --minutes, several writers write new notes and commit each with `nuk
commit`, one writer appends to the agent's daemon.log and commits it, and `nuk
hook-prompt` fires background pulls; with --kill, a killer ends a random nuk of
either machine with SIGKILL now and then. Afterwards both machines sync once
more, and the run counts what was lost: a note written and committed that is
on neither branch nor worktree, a commit that exited 0 and is not on the
remote, a log line on the remote's daemon.log nowhere (lost) or only in a kept
ref or a set-aside file (hidden), a worktree left mid-rebase, mid-move, with
unmerged files, a lock or on a detached HEAD, and any process left running.

Usage: python3 soak/machines.py [--minutes 2] [--writers 3]
                                [--transport daemon|path|http|http-password] [--kill]
                                [--nuk build/release/nuk]
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from soak import processes_with_data_roots

EVENT = b'{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}'
AGENT = "pelk"
BRANCH = "a-" + AGENT


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Machine:
    def __init__(self, soak, name):
        self.soak = soak
        self.name = name
        self.qor = os.path.join(soak.base, name, "qor")
        self.home = os.path.join(soak.base, name, "home")
        os.makedirs(os.path.join(self.home, ".claude"))
        os.makedirs(self.qor)
        with open(os.path.join(self.home, ".claude", "LIVE_AGENT_IDS.json"), "w") as f:
            json.dump({"ids": [AGENT], "last_used": AGENT}, f)
        self.write_settings({"state": "enabled", "remote_url": soak.url})
        self.env = dict(os.environ, HOME=self.home, QOR_HOME=self.qor)
        self.env.pop("QOR_TRACE", None)
        out = self.nuk(["worktree", "--agent", AGENT], check=True)
        self.worktree = out.stdout.decode().strip()

    def write_settings(self, sync):
        with open(os.path.join(self.qor, "settings.json"), "w") as f:
            json.dump({"sync": sync}, f)

    def settings(self):
        with open(os.path.join(self.qor, "settings.json")) as f:
            return json.load(f)["sync"]

    def nuk(self, args, stdin=None, check=False):
        return subprocess.run([self.soak.nuk] + args, input=stdin, env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.worktree] + list(args), capture_output=True,
                              text=True).stdout


class MachinesSoak:
    def __init__(self, nuk, minutes, writers, transport="daemon", kill=False):
        self.nuk = os.path.abspath(nuk)
        self.kill = kill
        self.kills = 0
        self.seconds = minutes * 60
        self.writers = writers
        self.base = tempfile.mkdtemp(prefix="qor-soak-machines-")
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.notes = {}        # note name -> content, committed with exit 0
        self.failed = []       # (note, stderr) of commits that did not exit 0
        self.log_lines = []    # lines appended to daemon.log, whose commit exited 0
        self.hooks = 0

        subprocess.run(["git", "init", "-q", "--bare", os.path.join(self.base, "remote.git")],
                       check=True)
        self.daemon = None
        if transport == "path":
            self.url = os.path.join(self.base, "remote.git")
        elif transport == "daemon":
            self.port = free_port()
            self.daemon = self.serve(
                ["git", "daemon", "--reuseaddr", "--listen=127.0.0.1", f"--port={self.port}",
                 f"--base-path={self.base}", "--export-all", "--enable=receive-pack", self.base])
            self.url = f"git://127.0.0.1:{self.port}/remote.git"
        else:
            self.port = free_port()
            self.daemon = self.serve(["lighttpd", "-D", "-f", self.web_config(transport == "http-password")])
            user = "user:s3cret@" if transport == "http-password" else ""
            self.url = f"http://{user}127.0.0.1:{self.port}/git/remote.git"
        self.machines = [Machine(self, "A"), Machine(self, "B")]

    def serve(self, argv):
        """Starts a server on self.port of 127.0.0.1 and waits until it answers."""
        server = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        return server

    def web_config(self, password):
        """lighttpd serving the remote through git's http-backend, with a password or without."""
        config = os.path.join(self.base, "lighttpd.conf")
        users = os.path.join(self.base, "users")
        with open(users, "w") as f:
            f.write("user:s3cret\n")
        with open(config, "w") as f:
            f.write(f'''server.document-root = "{self.base}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.modules = ("mod_alias", "mod_setenv", "mod_auth", "mod_authn_file", "mod_cgi")
alias.url = ("/git/" => "/usr/lib/git-core/git-http-backend/")
$HTTP["url"] =~ "^/git/" {{
  cgi.assign = ("" => "")
  setenv.set-environment = ("GIT_PROJECT_ROOT" => "{self.base}", "GIT_HTTP_EXPORT_ALL" => "1",
    "GIT_CONFIG_COUNT" => "1", "GIT_CONFIG_KEY_0" => "http.receivepack", "GIT_CONFIG_VALUE_0" => "true")
}}
''')
            if password:
                f.write(f'''auth.backend = "plain"
auth.backend.plain.userfile = "{users}"
auth.require = ("/git/" => ("method" => "basic", "realm" => "git", "require" => "valid-user"))
''')
        return config

    def writer(self, machine, index):
        n = 0
        while not self.stop.is_set():
            n += 1
            name = f"{machine.name}-{index}-{n}.md"
            content = f"note {name}\n"
            with open(os.path.join(machine.worktree, name), "w") as f:
                f.write(content)
            ran = machine.nuk(["commit", "--agent", AGENT, "-m", name, name])
            with self.lock:
                if ran.returncode == 0:
                    self.notes[name] = content
                else:
                    self.failed.append((name, ran.stderr.decode(errors="replace").strip()))

    def log_writer(self, machine):
        n = 0
        path = os.path.join(machine.worktree, "daemon.log")
        while not self.stop.is_set():
            n += 1
            line = f"{machine.name} log {n}"
            with open(path, "a") as f:
                f.write(line + "\n")
            ran = machine.nuk(["commit", "--agent", AGENT, "-m", line, "daemon.log"])
            with self.lock:
                if ran.returncode == 0:
                    self.log_lines.append(line)
                else:
                    self.failed.append((line, ran.stderr.decode(errors="replace").strip()))

    def hook(self, machine):
        while not self.stop.is_set():
            ran = machine.nuk(["hook-prompt"], stdin=EVENT)
            with self.lock:
                self.hooks += 1
            if ran.returncode != 0 or ran.stderr:
                print("hook-prompt misbehaved:", ran.returncode, ran.stderr, file=sys.stderr)
            self.stop.wait(0.2)

    def killer(self):
        """Ends a random nuk of either machine with SIGKILL now and then."""
        rng = random.Random(20261216)
        while not self.stop.wait(rng.uniform(0.3, 1.5)):
            nuks = []
            for pid in self.our_processes():
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "nuk":
                            nuks.append(pid)
                except OSError:
                    pass
            if nuks:
                try:
                    os.kill(rng.choice(nuks), signal.SIGKILL)
                    with self.lock:
                        self.kills += 1
                except OSError:
                    pass

    def our_processes(self):
        return processes_with_data_roots([m.qor for m in self.machines])

    def settle(self):
        deadline = time.time() + 120
        while self.our_processes() and time.time() < deadline:
            time.sleep(0.2)
        # One more sync each, as "sync now" would: the back-off is set aside.
        for machine in self.machines + self.machines[:1]:
            sync = machine.settings()
            sync.pop("next_retry_after_ts", None)
            machine.write_settings(sync)
            machine.nuk(["sync-after-commit", "--agent", AGENT])

    def run(self):
        threads = []
        for machine in self.machines:
            threads += [threading.Thread(target=self.writer, args=(machine, i))
                        for i in range(self.writers)]
            threads += [threading.Thread(target=self.log_writer, args=(machine,)),
                        threading.Thread(target=self.hook, args=(machine,))]
        if self.kill:
            threads.append(threading.Thread(target=self.killer))
        for t in threads:
            t.start()
        time.sleep(self.seconds)
        self.stop.set()
        for t in threads:
            t.join()
        self.settle()

        remote = os.path.join(self.base, "remote.git")
        git = ["git", "-C", remote]
        tree = set(subprocess.run(git + ["ls-tree", "-r", "--name-only", BRANCH],
                                  capture_output=True, text=True).stdout.split())
        subjects = set(subprocess.run(git + ["log", "--format=%s", BRANCH], capture_output=True,
                                      text=True).stdout.splitlines())
        remote_log = set(subprocess.run(git + ["show", f"{BRANCH}:daemon.log"], capture_output=True,
                                        text=True).stdout.splitlines())
        stashed = ""
        wedged = 0
        for m in self.machines:
            kept = m.git("stash", "list", "--format=%H").split()
            kept += m.git("for-each-ref", "--format=%(objectname)", "refs/worktree/nuk/").split()
            for entry in kept:
                stashed += m.git("stash", "show", "-p", "--include-untracked", entry)
            aside = os.path.join(m.qor, "psyches", "tracked", ".aside")
            for folder, _, files in os.walk(aside):
                for name in files:
                    with open(os.path.join(folder, name), errors="replace") as f:
                        stashed += "".join("+" + line for line in f)
            git_dir = m.git("rev-parse", "--absolute-git-dir").strip()
            if (os.path.exists(os.path.join(git_dir, "rebase-merge"))
                    or os.path.exists(os.path.join(git_dir, "rebase-apply"))
                    or os.path.exists(os.path.join(git_dir, "nuk-move"))
                    or os.path.exists(os.path.join(git_dir, "index.lock"))
                    or m.git("ls-files", "-u").strip()
                    or m.git("symbolic-ref", "-q", "HEAD").strip() != "refs/heads/" + BRANCH):
                wedged += 1

        notes_lost = 0
        notes_missing_from_worktrees = 0
        for name, content in self.notes.items():
            if name not in tree:
                notes_lost += 1
            for m in self.machines:
                try:
                    with open(os.path.join(m.worktree, name)) as f:
                        if f.read() != content:
                            notes_missing_from_worktrees += 1
                except OSError:
                    notes_missing_from_worktrees += 1
        commits_lost = sum(1 for subject in list(self.notes) + self.log_lines
                           if subject not in subjects)
        lines_missing = [line for line in self.log_lines if line not in remote_log]
        lines_in_stash = sum(1 for line in lines_missing if "+" + line in stashed)
        heads_equal = len({m.git("rev-parse", "HEAD").strip() for m in self.machines}) == 1

        figures = {
            "minutes": self.seconds / 60,
            "writers per machine": self.writers + 1,
            "notes committed (exit 0)": len(self.notes),
            "log lines committed (exit 0)": len(self.log_lines),
            "commits that did not exit 0": len(self.failed),
            "hook-prompt runs": self.hooks,
            "notes lost (on no branch)": notes_lost,
            "notes missing from a worktree": notes_missing_from_worktrees,
            "commits lost (exit 0, not on the remote)": commits_lost,
            "nuk processes killed": self.kills,
            "log lines lost (nowhere)": len(lines_missing) - lines_in_stash,
            "log lines hidden (only in a kept ref or set aside)": lines_in_stash,
            "processes left running": len(self.our_processes()),
            "worktrees wedged": wedged,
            "both machines at the same commit": heads_equal,
            "failure recorded (A)": self.machines[0].settings().get("last_failure_reason"),
            "failure recorded (B)": self.machines[1].settings().get("last_failure_reason"),
        }
        for key, value in figures.items():
            print(f"{key}: {value}")
        for name, err in self.failed[:5]:
            print(f"  failed commit {name}: {err}")
        passed = (notes_lost == 0 and notes_missing_from_worktrees == 0 and commits_lost == 0
                  and not lines_missing and wedged == 0 and heads_equal and not self.our_processes())
        print("soak machines:", "passed" if passed else "FAILED")
        return passed

    def cleanup(self):
        if self.daemon:
            os.killpg(self.daemon.pid, 9)
            self.daemon.wait()
        shutil.rmtree(self.base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=2.0)
    parser.add_argument("--writers", type=int, default=3)
    parser.add_argument("--transport", choices=["daemon", "path", "http", "http-password"], default="daemon")
    parser.add_argument("--kill", action="store_true", help="end random nuk processes with SIGKILL")
    parser.add_argument("--nuk", default=os.path.join(os.path.dirname(__file__), "..",
                                                      "build", "release", "nuk"))
    args = parser.parse_args()
    soak = MachinesSoak(args.nuk, args.minutes, args.writers, args.transport, args.kill)
    try:
        ok = soak.run()
    finally:
        soak.cleanup()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
