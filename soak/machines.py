#!/usr/bin/env python3
"""Soak test: two machines, many agents, each appending to its log all the time.

Two data roots ("machines") keep --agents agents in step through one remote,
reached by its path or served on 127.0.0.1 by git daemon, by lighttpd
through git's http-backend (with a password or without), or by an OpenSSH
server. On each machine, for --seconds:

- every agent appends a line to its daemon.log every few tens of
  milliseconds, without waiting for anything (as an agent does);
- a committer goes round the agents, writing a note, appending a line of
  its own to notes.md (as agents keep their notes) and committing both with
  the log through `nuk commit` (whose sync runs detached);
- `nuk hook-prompt` fires a background pull of the agent used last, which
  changes all the time;
- now and then two `nuk sync now` start at once;
- with --kill, a killer ends a random nuk of either machine with SIGKILL.

Afterwards every agent commits its log and notes.md once more and both
machines sync. Then both machines' lines of each file are counted on the
remote's tip of each agent's branch: a line written to daemon.log or
notes.md on either machine is there, dropped from the tip (in the branch's
history only), hidden (only in a live file, a kept ref or a set-aside place)
or lost (nowhere). Notes committed with exit 0 must be on
the tip, no worktree may be left mid-move or wedged, no process may be left
running, and no sync may fail on git's own locks.

Usage: python3 soak/machines.py [--seconds 90] [--agents 20]
                                [--transport path|daemon|http|http-password|ssh]
                                [--kill] [--slow-git MS] [--nuk build/release/nuk]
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

SLOW_GIT = """#!/bin/sh
# git, a little slower to start: the windows between steps widen.
sleep {seconds}
exec {git} "$@"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def git_in(repo, *args):
    return subprocess.run(["git", "-C", repo] + list(args), capture_output=True, text=True).stdout


class Machine:
    def __init__(self, soak, name):
        self.soak = soak
        self.name = name
        self.qor = os.path.join(soak.base, name, "qor")
        self.home = os.path.join(soak.base, name, "home")
        os.makedirs(os.path.join(self.home, ".claude"))
        os.makedirs(self.qor)
        self.env = dict(os.environ, HOME=self.home, QOR_HOME=self.qor)
        self.env.pop("QOR_TRACE", None)
        if soak.ssh_command:
            self.env["GIT_SSH_COMMAND"] = soak.ssh_command
        if soak.slow_dir:
            self.env["PATH"] = soak.slow_dir + os.pathsep + self.env["PATH"]
        self.worktrees = {}
        for agent in soak.agents:
            out = self.nuk(["worktree", "--agent", agent])
            if out.returncode != 0:
                raise RuntimeError(out.stderr.decode())
            self.worktrees[agent] = out.stdout.decode().strip()
        self.use(soak.agents[0])
        enabled = self.nuk(["sync", "enable", soak.url])
        if enabled.returncode != 0:
            raise RuntimeError(enabled.stderr.decode())

    def use(self, agent):
        """The host records the agent used last (nuk records it too, at each commit)."""
        live = os.path.join(self.home, ".claude", "LIVE_AGENT_IDS.json")
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(live))
        with os.fdopen(fd, "w") as f:
            json.dump({"ids": self.soak.agents, "last_used": agent, "last_used_data_root": self.qor}, f)
        os.replace(temporary, live)

    def settings(self):
        with open(os.path.join(self.qor, "settings.json")) as f:
            return json.load(f)["sync"]

    def nuk(self, args, stdin=None):
        return subprocess.run([self.soak.nuk] + args, input=stdin, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def git(self, agent, *args):
        return git_in(self.worktrees[agent], *args)


class MachinesSoak:
    def __init__(self, args):
        self.nuk = os.path.abspath(args.nuk)
        self.kill = args.kill
        # What /proc/PID/comm says of it: the first 15 bytes of its name.
        self.nuk_name = os.path.basename(self.nuk)[:15]
        self.seconds = args.seconds
        self.agents = [f"a{i:02d}" for i in range(args.agents)]
        self.transport = args.transport
        self.base = tempfile.mkdtemp(prefix="qor-soak-machines-")
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.written = {}    # agent -> lines appended to its log on either machine
        self.noted = {}      # agent -> lines appended to its notes.md on either machine
        self.notes = {}      # agent -> notes committed with exit 0
        self.failed = []     # what a commit or a sync said when it did not exit 0
        self.lock_errors = []
        self.counts = {"commits": 0, "hook-prompt runs": 0, "sync now pairs": 0, "nuk killed": 0}
        self.servers = []
        self.ssh_command = None
        self.slow_dir = None
        if args.slow_git:
            self.slow_dir = os.path.join(self.base, "slow-git")
            os.makedirs(self.slow_dir)
            with open(os.path.join(self.slow_dir, "git"), "w") as f:
                f.write(SLOW_GIT.format(seconds=args.slow_git / 1000, git=shutil.which("git")))
            os.chmod(os.path.join(self.slow_dir, "git"), 0o755)

        subprocess.run(["git", "init", "-q", "--bare", os.path.join(self.base, "remote.git")], check=True)
        self.url = self.serve_remote()
        self.machines = [Machine(self, "A"), Machine(self, "B")]
        for agent in self.agents:
            self.written[agent] = []
            self.noted[agent] = []
            self.notes[agent] = []

    # --- the remote ---

    def serve_remote(self):
        if self.transport == "path":
            return os.path.join(self.base, "remote.git")
        self.port = free_port()
        if self.transport == "daemon":
            self.serve(["git", "daemon", "--reuseaddr", "--listen=127.0.0.1", f"--port={self.port}",
                        f"--base-path={self.base}", "--export-all", "--enable=receive-pack", self.base])
            return f"git://127.0.0.1:{self.port}/remote.git"
        if self.transport == "ssh":
            return self.serve_ssh()
        password = self.transport == "http-password"
        self.serve(["lighttpd", "-D", "-f", self.web_config(password)])
        user = "user:s3cret@" if password else ""
        return f"http://{user}127.0.0.1:{self.port}/git/remote.git"

    def serve(self, argv):
        """Starts a server on self.port of 127.0.0.1 and waits until it answers."""
        server = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.servers.append(server)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{argv[0]} does not answer on 127.0.0.1:{self.port}")

    def web_config(self, password):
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

    def serve_ssh(self):
        """An OpenSSH server for this user, with keys of its own; nothing of the user's is read."""
        d = os.path.join(self.base, "ssh")
        os.makedirs(d)
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", f"{d}/{key}"],
                           check=True)
        with open(f"{d}/user_key.pub") as f:
            user_key = f.read()
        with open(f"{d}/authorized_keys", "w") as f:
            f.write(user_key)
        with open(f"{d}/host_key.pub") as f:
            host_key = f.read()
        with open(f"{d}/known_hosts", "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {host_key}")
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {self.port}\nHostKey {d}/host_key\nPidFile {d}/sshd.pid\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                    "LogLevel ERROR\nMaxStartups 100\nMaxSessions 100\n")
        open(f"{d}/ssh_config", "w").close()
        if os.getuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        self.serve(["/usr/sbin/sshd", "-D", "-e", "-f", f"{d}/sshd_config"])
        self.ssh_command = (f"ssh -F {d}/ssh_config -o BatchMode=yes -o StrictHostKeyChecking=yes "
                            f"-o UserKnownHostsFile={d}/known_hosts -o GlobalKnownHostsFile=/dev/null "
                            f"-o IdentitiesOnly=yes -o IdentityAgent=none -i {d}/user_key")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        return f"ssh://{user}@127.0.0.1:{self.port}{self.base}/remote.git"

    # --- what the machines do ---

    def note_failure(self, what, ran):
        err = ran.stderr.decode(errors="replace").strip() + ran.stdout.decode(errors="replace").strip()
        with self.lock:
            self.failed.append((what, err))
            if "cannot lock ref" in err or "unable to update local ref" in err:
                self.lock_errors.append((what, err))

    def appender(self, machine, agent):
        rng = random.Random(f"{machine.name}{agent}")
        path = os.path.join(machine.worktrees[agent], "daemon.log")
        n = 0
        while not self.stop.is_set():
            n += 1
            line = f"{machine.name} {agent} {n}"
            with open(path, "a") as f:
                f.write(line + "\n")
            with self.lock:
                self.written[agent].append(line)
            self.stop.wait(rng.uniform(0.02, 0.08))

    def committer(self, machine):
        rng = random.Random(machine.name)
        n = 0
        while not self.stop.is_set():
            agent = rng.choice(self.agents)
            n += 1
            note = f"{machine.name}-{n}.md"
            with open(os.path.join(machine.worktrees[agent], note), "w") as f:
                f.write(f"note {note}\n")
            line = f"{machine.name} {agent} learnt {n}"
            with open(os.path.join(machine.worktrees[agent], "notes.md"), "a") as f:
                f.write(line + "\n")
            with self.lock:
                self.noted[agent].append(line)
            ran = machine.nuk(["commit", "--agent", agent, "-m", note, note, "notes.md", "daemon.log"])
            with self.lock:
                self.counts["commits"] += 1
                if ran.returncode == 0:
                    self.notes[agent].append(note)
            if ran.returncode != 0:
                self.note_failure(f"commit {agent} {note}", ran)

    def hook(self, machine):
        rng = random.Random("hook" + machine.name)
        while not self.stop.is_set():
            machine.use(rng.choice(self.agents))
            ran = machine.nuk(["hook-prompt"], stdin=EVENT)
            with self.lock:
                self.counts["hook-prompt runs"] += 1
            if ran.returncode != 0 or ran.stderr:
                self.note_failure("hook-prompt", ran)
            self.stop.wait(0.2)

    def syncer(self, machine):
        rng = random.Random("sync" + machine.name)
        while not self.stop.wait(rng.uniform(2, 6)):
            runs = []

            def one():
                runs.append(machine.nuk(["sync", "now"]))

            pair = [threading.Thread(target=one) for _ in range(2)]
            for t in pair:
                t.start()
            for t in pair:
                t.join()
            with self.lock:
                self.counts["sync now pairs"] += 1
            for ran in runs:
                if ran.returncode != 0:
                    self.note_failure("sync now", ran)

    def killer(self):
        rng = random.Random(20261216)
        while not self.stop.wait(rng.uniform(0.3, 1.5)):
            nuks = []
            for pid in self.our_processes():
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == self.nuk_name:
                            nuks.append(pid)
                except OSError:
                    pass
            if nuks:
                try:
                    os.kill(rng.choice(nuks), signal.SIGKILL)
                    with self.lock:
                        self.counts["nuk killed"] += 1
                except OSError:
                    pass

    def our_processes(self):
        return processes_with_data_roots([m.qor for m in self.machines])

    def settle(self):
        """Every agent commits its log and notes.md once more; then A, B and A sync."""
        deadline = time.time() + 120
        while self.our_processes() and time.time() < deadline:
            time.sleep(0.2)
        for machine in self.machines:
            for agent in self.agents:
                # notes.md is there once a line was written here or pulled.
                files = ["daemon.log"] + [name for name in ["notes.md"]
                                          if os.path.exists(os.path.join(machine.worktrees[agent], name))]
                for _ in range(3):
                    ran = machine.nuk(["commit", "--agent", agent, "-m", "the rest"] + files)
                    if ran.returncode == 0 or b"no changes to record" in ran.stderr:
                        break
                    self.note_failure(f"final commit {agent}", ran)
        deadline = time.time() + 120
        while self.our_processes() and time.time() < deadline:
            time.sleep(0.2)
        for machine in self.machines + self.machines[:1]:
            ran = machine.nuk(["sync", "now"])
            if ran.returncode != 0:
                self.note_failure(f"final sync {machine.name}", ran)

    def run(self):
        threads = []
        for machine in self.machines:
            threads += [threading.Thread(target=self.appender, args=(machine, agent)) for agent in self.agents]
            threads += [threading.Thread(target=f, args=(machine,)) for f in (self.committer, self.hook, self.syncer)]
        if self.kill:
            threads.append(threading.Thread(target=self.killer))
        for t in threads:
            t.start()
        time.sleep(self.seconds)
        self.stop.set()
        for t in threads:
            t.join()
        self.settle()
        return self.count()

    # --- the count ---

    def place(self, agent, name, written):
        """Where each line written to one file of the agent is: the missing ones, as
        (agent, line, where), with where "history only", "hidden" or "lost"."""
        remote = os.path.join(self.base, "remote.git")
        branch = "a-" + agent
        tip = set(git_in(remote, "show", f"{branch}:{name}").splitlines())
        history = set()
        for line in git_in(remote, "log", "-p", "--format=", branch, "--", name).splitlines():
            if line.startswith("+") and not line.startswith("+++"):
                history.add(line[1:])
        elsewhere = set()
        for m in self.machines:
            live = os.path.join(m.worktrees[agent], name)
            if os.path.exists(live):
                with open(live, errors="replace") as f:
                    elsewhere.update(f.read().splitlines())
            for ref in m.git(agent, "for-each-ref", "--format=%(objectname)", "refs/worktree/nuk/").split():
                elsewhere.update(l[1:] for l in m.git(agent, "stash", "show", "-p", "--include-untracked", ref)
                                 .splitlines() if l.startswith("+"))
        for m in self.machines:
            aside = os.path.join(m.qor, "psyches", "tracked", ".aside")
            for folder, _, files in os.walk(aside):
                for file in files:
                    with open(os.path.join(folder, file), errors="replace") as f:
                        elsewhere.update(f.read().splitlines())
        missing = []
        for line in written:
            if line in tip:
                continue
            where = "history only" if line in history else "hidden" if line in elsewhere else "lost"
            missing.append((agent, line, where))
        return missing

    def count(self):
        remote = os.path.join(self.base, "remote.git")
        notes_lost = 0
        missing = []        # daemon.log's lines: (agent, line, where it is)
        notes_missing = []  # notes.md's
        for agent in self.agents:
            missing += self.place(agent, "daemon.log", self.written[agent])
            notes_missing += self.place(agent, "notes.md", self.noted[agent])
            tree = set(git_in(remote, "ls-tree", "-r", "--name-only", "a-" + agent).split())
            notes_lost += sum(1 for note in self.notes[agent] if note not in tree)

        def counted(lines, where):
            return sum(1 for _, _, at in lines if at == where)

        dropped, hidden, lost = (counted(missing, where) for where in ("history only", "hidden", "lost"))
        agents_short = {agent for agent, _, _ in missing}
        wedged = 0
        for m in self.machines:
            for agent in self.agents:
                git_dir = m.git(agent, "rev-parse", "--absolute-git-dir").strip()
                if (any(os.path.exists(os.path.join(git_dir, name))
                        for name in ("rebase-merge", "rebase-apply", "nuk-move", "index.lock"))
                        or m.git(agent, "ls-files", "-u").strip()
                        or m.git(agent, "symbolic-ref", "-q", "HEAD").strip() != "refs/heads/a-" + agent):
                    wedged += 1
        owed = sum(1 for m in self.machines for agent in self.agents
                   if os.path.exists(os.path.join(m.git(agent, "rev-parse", "--absolute-git-dir").strip(), "nuk-owed")))
        left = len(self.our_processes())
        written = sum(len(lines) for lines in self.written.values())
        noted = sum(len(lines) for lines in self.noted.values())
        figures = {
            "transport": self.transport,
            "seconds": self.seconds,
            "agents (on each of two machines)": len(self.agents),
            "log lines written (both machines)": written,
            "log lines dropped from the tip": dropped,
            "log lines hidden (live file, kept ref or set aside only)": hidden,
            "log lines lost (nowhere)": lost,
            "agents with a line missing from the tip": len(agents_short),
            "notes.md lines appended (both machines)": noted,
            "notes.md lines on the remote's tip": noted - len(notes_missing),
            "notes.md lines dropped from the tip": counted(notes_missing, "history only"),
            "notes.md lines hidden (live file, kept ref or set aside only)": counted(notes_missing, "hidden"),
            "notes.md lines lost (nowhere)": counted(notes_missing, "lost"),
            "notes committed (exit 0)": sum(len(n) for n in self.notes.values()),
            "notes lost (not on the tip)": notes_lost,
            **self.counts,
            "commands that did not exit 0": len(self.failed),
            "failures on git's own locks": len(self.lock_errors),
            "worktrees left wedged": wedged,
            "worktrees still owing a change": owed,
            "processes left running": left,
        }
        for key, value in figures.items():
            print(f"{key}: {value}")
        for what, err in (self.lock_errors or self.failed)[:5]:
            print(f"  {what}: {err[:300]}")
        for agent, line, where in missing[:10] + notes_missing[:10]:
            print(f"  {agent}: {line!r} {where}")
        passed = (dropped == hidden == lost == notes_lost == wedged == left == 0 and not notes_missing
                  and not self.lock_errors)
        print("soak machines:", "passed" if passed else "FAILED")
        return passed

    def cleanup(self, keep=False):
        if keep:
            print("kept:", self.base)
        for server in self.servers:
            try:
                os.killpg(server.pid, 9)
            except OSError:
                pass
            server.wait()
        if not keep:
            shutil.rmtree(self.base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--transport", choices=["path", "daemon", "http", "http-password", "ssh"], default="daemon")
    parser.add_argument("--kill", action="store_true", help="end random nuk processes with SIGKILL")
    parser.add_argument("--slow-git", type=int, default=0, metavar="MS", help="start every git this much later")
    parser.add_argument("--keep", action="store_true", help="keep the machines' files when the run fails")
    parser.add_argument("--nuk", default=os.path.join(os.path.dirname(__file__), "..", "build", "release", "nuk"))
    args = parser.parse_args()
    soak = MachinesSoak(args)
    ok = False
    try:
        ok = soak.run()
    finally:
        soak.cleanup(keep=args.keep and not ok)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
