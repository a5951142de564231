#!/usr/bin/env python3
"""Soak test: sync under injected faults.

With sync enabled against a bare remote on this machine, four workers commit
payloads for four agents through `nuk commit` while `nuk hook-prompt` fires
background pulls, for --minutes. A wrapper in front of the real git makes one
fetch or push in five fail: exit non-zero, hang past the 30 s limit, or die
by SIGKILL. A reader parses settings.json all the while.

Afterwards the faults stop; with the back-off set aside, one more commit per
agent must bring every remote branch level with its local branch. The run
fails when a commit is lost, a branch diverges, settings.json was ever read
as anything but a JSON object, or a process is left behind.

Usage: python3 soak/soak.py [--minutes 5] [--nuk build/release/nuk]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

AGENTS = ["ada", "bo", "cy", "di"]
EVENT = b'{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}'

WRAPPER = """#!/bin/bash
# Fails one fetch or push in five, in one of three ways.
for a in "$@"; do
  case "$a" in
    fetch|push)
      if [ ! -e '{off}' ] && [ $((RANDOM % 5)) -eq 0 ]; then
        kind=$((RANDOM % 3))
        echo "$a $kind" >> '{log}'
        case $kind in
          0) echo "fatal: injected failure" >&2; exit 1 ;;
          1) sleep 45 ;;
          2) kill -9 $$ ;;
        esac
      fi
      break ;;
  esac
done
exec '{real}' "$@"
"""


def processes_with_data_roots(roots):
    """Processes other than this one whose QOR_HOME is one of roots."""
    needles = {("QOR_HOME=" + root).encode() for root in roots}
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needles & set(f.read().split(b"\0")):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Soak:
    def __init__(self, nuk, minutes):
        self.nuk = os.path.abspath(nuk)
        self.seconds = minutes * 60
        self.base = tempfile.mkdtemp(prefix="qor-soak-")
        self.qor = os.path.join(self.base, "qor")
        self.home = os.path.join(self.base, "home")
        self.remote = os.path.join(self.base, "remote.git")
        self.faults_off = os.path.join(self.base, "faults-off")
        self.fault_log = os.path.join(self.base, "faults.log")
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.made = {agent: [] for agent in AGENTS}  # messages of commits made
        self.attempts = 0
        self.hooks = 0
        self.reads = 0
        self.bad_reads = 0
        self.failures_seen = 0

        real_git = shutil.which("git")
        bindir = os.path.join(self.base, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "git"), "w") as f:
            f.write(WRAPPER.format(off=self.faults_off, log=self.fault_log, real=real_git))
        os.chmod(os.path.join(bindir, "git"), 0o755)
        os.makedirs(os.path.join(self.home, ".claude"))
        self.env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"],
                        HOME=self.home, QOR_HOME=self.qor)
        self.env.pop("QOR_TRACE", None)
        subprocess.run([real_git, "init", "-q", "--bare", self.remote], check=True)
        os.makedirs(self.qor)
        with open(os.path.join(self.qor, "settings.json"), "w") as f:
            json.dump({"sync": {"state": "enabled", "remote_url": self.remote}}, f)
        self.worktrees = {}
        for agent in AGENTS:
            out = self.nuk_run(["worktree", "--agent", agent], check=True)
            self.worktrees[agent] = out.stdout.decode().strip()

    def nuk_run(self, args, stdin=None, check=False):
        return subprocess.run([self.nuk] + args, input=stdin, env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def commit(self, agent, n):
        message = f"soak {agent} {n}"
        with open(os.path.join(self.worktrees[agent], "payload.md"), "w") as f:
            f.write(message + "\n")
        ran = self.nuk_run(["commit", "--agent", agent, "-m", message, "payload.md"])
        with self.lock:
            self.attempts += 1
            if ran.returncode == 0:
                self.made[agent].append(message)
        return ran.returncode == 0

    def worker(self, agent):
        n = 0
        while not self.stop.is_set():
            n += 1
            self.commit(agent, n)

    def hook(self):
        live = os.path.join(self.home, ".claude", "LIVE_AGENT_IDS.json")
        while not self.stop.is_set():
            with open(live + ".tmp", "w") as f:
                json.dump({"ids": AGENTS, "last_used": random.choice(AGENTS), "last_used_data_root": self.qor}, f)
            os.replace(live + ".tmp", live)
            ran = self.nuk_run(["hook-prompt"], stdin=EVENT)
            with self.lock:
                self.hooks += 1
            if ran.returncode != 0 or ran.stderr:
                print("hook-prompt misbehaved:", ran.returncode, ran.stderr, file=sys.stderr)
            self.stop.wait(1.0)

    def reader(self):
        path = os.path.join(self.qor, "settings.json")
        last_count = 0
        while not self.stop.is_set():
            try:
                with open(path, "rb") as f:
                    doc = json.loads(f.read().decode("utf-8"))
                ok = isinstance(doc, dict)
            except (ValueError, UnicodeDecodeError):
                ok, doc = False, None
            with self.lock:
                self.reads += 1
                if not ok:
                    self.bad_reads += 1
                    continue
            count = doc.get("sync", {}).get("consecutive_failures", 0)
            if count > last_count:
                with self.lock:
                    self.failures_seen += count - last_count
            last_count = count
            time.sleep(0.01)

    def our_processes(self):
        """Processes other than this one that run with our data root."""
        return processes_with_data_roots([self.qor])

    def settings(self):
        with open(os.path.join(self.qor, "settings.json")) as f:
            return json.load(f)["sync"]

    def run(self):
        fds_before = len(os.listdir("/proc/self/fd"))
        threads = [threading.Thread(target=self.worker, args=(a,)) for a in AGENTS]
        threads += [threading.Thread(target=self.hook), threading.Thread(target=self.reader)]
        for t in threads:
            t.start()
        time.sleep(self.seconds)
        self.stop.set()
        for t in threads:
            t.join()

        # Faults stop; the pulls that hook-prompt started finish.
        open(self.faults_off, "w").close()
        deadline = time.time() + 120
        while self.our_processes() and time.time() < deadline:
            time.sleep(0.5)

        # The back-off may reach a day: set it aside, as "sync now" would.
        path = os.path.join(self.qor, "settings.json")
        with open(path) as f:
            doc = json.load(f)
        doc["sync"].pop("next_retry_after_ts", None)
        with open(path + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".tmp", path)
        final_ok = all(self.commit(agent, "final") for agent in AGENTS)
        # nuk commit leaves its pull and push to a detached nuk: let them end.
        deadline = time.time() + 120
        while self.our_processes() and time.time() < deadline:
            time.sleep(0.2)

        real_git = shutil.which("git", path=os.environ["PATH"])
        divergence = 0
        lost = 0
        for agent in AGENTS:
            branch = "a-" + agent
            wt = self.worktrees[agent]
            subprocess.run([real_git, "-C", wt, "fetch", "-q", "origin", branch], check=True,
                           env=self.env)
            counts = subprocess.run(
                [real_git, "-C", wt, "rev-list", "--left-right", "--count",
                 f"{branch}...origin/{branch}"], check=True, capture_output=True).stdout.split()
            divergence += int(counts[0]) + int(counts[1])
            subjects = set(subprocess.run(
                [real_git, "-C", self.remote, "log", "--format=%s", branch], check=True,
                capture_output=True, text=True).stdout.splitlines())
            lost += sum(1 for message in self.made[agent] if message not in subjects)

        with open(self.fault_log) if os.path.exists(self.fault_log) else open(os.devnull) as f:
            faults = len(f.readlines())
        leftovers = self.our_processes()
        fds_after = len(os.listdir("/proc/self/fd"))
        final = self.settings()
        made = sum(len(m) for m in self.made.values())
        figures = {
            "minutes": self.seconds / 60,
            "commit attempts": self.attempts,
            "commits made": made,
            "hook-prompt runs": self.hooks,
            "faults injected": faults,
            "failures recorded (seen by the reader)": self.failures_seen,
            "recovered aborts": final["recovered_aborts"],
            "settings reads": self.reads,
            "settings reads not a JSON object": self.bad_reads,
            "final commit per agent synced": final_ok,
            "final divergence (commits)": divergence,
            "commits lost": lost,
            "processes left behind": len(leftovers),
            "descriptors left behind": fds_after - fds_before,
            "final state": final["state"],
            "final consecutive_failures": final["consecutive_failures"],
        }
        for key, value in figures.items():
            print(f"{key}: {value}")
        passed = (final_ok and divergence == 0 and lost == 0 and self.bad_reads == 0
                  and not leftovers and fds_after == fds_before)
        print("soak:", "passed" if passed else "FAILED")
        return passed

    def cleanup(self):
        shutil.rmtree(self.base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--nuk", default=os.path.join(os.path.dirname(__file__), "..",
                                                      "build", "release", "nuk"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()
    soak = Soak(args.nuk, args.minutes)
    try:
        ok = soak.run()
    finally:
        if not args.keep:
            soak.cleanup()
        else:
            print("kept:", soak.base)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
