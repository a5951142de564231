#!/usr/bin/env python3
"""Hostile inputs against nuk: environments and files, each tried with every command.

Each case builds a fresh home (with the data root inside it and a project
repository of the caller's own), applies one hostile environment or file, or
puts the agent's worktree in a state an everyday machine is found in (the
user's own git configuration, locks and marks a killed run left, a detached
HEAD, a nested repository, an empty option value, a link in the data root),
and runs each command with a 10 s limit. An outcome is counted as one of:
handled (the expected result), wrong (exit status or result not as
expected), crash (ended by a signal), hang (still running at the limit), or
outside (something outside the data root changed: the project repository,
or a file in the home other than the hostile one).

Usage: python3 soak/hostile.py [--nuk build/release/nuk]
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

EVENT = b'{"hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"."}'
SEED = "7e10a06f22b25ba4b4cb6ddf79e474a056fb5c04"


def tree_digest(root, skip):
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if os.path.join(dirpath, d) not in skip)
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if path in skip or not os.path.isfile(path) or os.path.islink(path):
                continue
            h.update(path.encode())
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def git(*args, cwd=None):
    return subprocess.run(["git"] + list(args), cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x",
                                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@x"))


class Case:
    def __init__(self, nuk):
        self.nuk = nuk
        self.home = tempfile.mkdtemp(prefix="qor-hostile-")
        self.qor = os.path.join(self.home, "qor")
        self.project = os.path.join(self.home, "project")
        os.makedirs(os.path.join(self.home, ".claude"))
        with open(os.path.join(self.home, ".claude", "LIVE_AGENT_IDS.json"), "w") as f:
            json.dump({"ids": ["pelk"], "last_used": "pelk", "last_used_data_root": self.qor}, f)
        os.makedirs(self.project)
        git("init", "-q", cwd=self.project)
        with open(os.path.join(self.project, "code.txt"), "w") as f:
            f.write("code\n")
        git("add", "code.txt", cwd=self.project)
        git("commit", "-q", "-m", "project", cwd=self.project)
        os.makedirs(self.qor)

    def run(self, args, env, stdin=EVENT, keep_open=False):
        full = dict(os.environ, HOME=self.home, QOR_HOME=self.qor)
        full.update(env)
        for name in [k for k, v in env.items() if v is None]:
            full.pop(name, None)
        proc = subprocess.Popen([self.nuk] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full, cwd=self.project,
                                start_new_session=True)
        try:
            if keep_open:
                proc.stdin.write(stdin)
                proc.stdin.flush()
                proc.wait(timeout=10)
                out, err = proc.stdout.read(), proc.stderr.read()
            else:
                out, err = proc.communicate(input=stdin, timeout=10)
            return proc.returncode, out, err
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return "hang", b"", b""
        finally:
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream and not stream.closed:
                    stream.close()

    def worktree(self):
        return os.path.join(self.qor, "psyches", "tracked", "agents", "pelk")

    def cleanup(self):
        shutil.rmtree(self.home, ignore_errors=True)


def hostile_files(case, kind, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target) if not os.path.isdir(target) else shutil.rmtree(target)
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "dev-zero":
        os.symlink("/dev/zero", target)
    elif kind == "directory":
        os.makedirs(target)
    elif kind == "deep":
        with open(target, "w") as f:
            f.write("[" * 100000 + "]" * 100000)
    elif kind == "huge":
        with open(target, "w") as f:
            f.write('{"sync":{"state":"enabled","remote_url":"/x"},"pad":"' + "x" * (100 << 20) + '"}')
    elif kind == "binary":
        with open(target, "wb") as f:
            f.write(os.urandom(4096))
    elif kind == "dangling-link":
        os.symlink(os.path.join(case.home, "missing"), target)


ENVS = {
    "GIT_DIR": lambda c: {"GIT_DIR": os.path.join(c.project, ".git")},
    "GIT_WORK_TREE": lambda c: {"GIT_DIR": os.path.join(c.project, ".git"), "GIT_WORK_TREE": c.project},
    "GIT_INDEX_FILE": lambda c: {"GIT_INDEX_FILE": os.path.join(c.project, ".git", "index")},
    "GIT_OBJECT_DIRECTORY": lambda c: {"GIT_OBJECT_DIRECTORY": os.path.join(c.project, ".git", "objects")},
    "GIT_COMMON_DIR": lambda c: {"GIT_COMMON_DIR": os.path.join(c.project, ".git")},
    "GIT_NAMESPACE": lambda c: {"GIT_NAMESPACE": "other"},
    "GIT_AUTHOR/COMMITTER": lambda c: {"GIT_AUTHOR_NAME": "A", "GIT_AUTHOR_EMAIL": "a@x",
                                       "GIT_COMMITTER_NAME": "C", "GIT_COMMITTER_EMAIL": "c@x",
                                       "GIT_AUTHOR_DATE": "2001-01-01T00:00:00Z",
                                       "GIT_COMMITTER_DATE": "2001-01-01T00:00:00Z"},
    "LANGUAGE=de": lambda c: {"LANGUAGE": "de", "LC_ALL": "C.UTF-8"},
    "GIT_CONFIG_PARAMETERS": lambda c: {"GIT_CONFIG_PARAMETERS": "'user.name'='x' 'core.hooksPath'='/tmp'"},
    "GIT_ASKPASS sleeps": lambda c: {"GIT_ASKPASS": "/bin/sleep", "SSH_ASKPASS": "/bin/sleep",
                                     "DISPLAY": ":0"},
    "SIGCHLD ignored": lambda c: {},
}

COMMANDS = ["hook-prompt", "worktree", "commit", "sync-status", "sync-pull-async"]


def expect_ok(name, case, cmd, code, out, err):
    """The expected result of one command in a case; a text saying what is wrong, or None."""
    if name.startswith("stdin open") and "hook_event" not in name:
        # An incomplete event: exit 0 with one warning line is right.
        return None if code == 0 else f"exit {code}"
    if cmd == "sync-status" and name.startswith("settings.json ") and code == 1:
        # A record that cannot be read is named, not shown as "unset".
        if err.startswith(b"nuk: error: ") and not out:
            return None
        return f"exit 1 without naming the record: {err[:200]!r}"
    if cmd in ("hook-prompt", "sync-pull-async", "sync-status", "worktree", "commit") and code != 0:
        return f"exit {code}: {err.decode(errors='replace').strip()[:200]}"
    if cmd == "commit":
        wt = case.worktree()
        log = git("-C", wt, "log", "-1", "--format=%an %cn %s").stdout.strip()
        if log != "qor-bootstrap qor-bootstrap hostile":
            return f"last commit is {log!r}"
        seed = git("-C", os.path.join(case.qor, "psyches", "tracked", "seed"), "rev-parse", "main").stdout.strip()
        if seed != SEED:
            return f"seed {seed}"
    if cmd == "hook-prompt" and (out or err):
        return f"hook printed {err!r}"
    return None


def tracked(case):
    return os.path.join(case.qor, "psyches", "tracked")


def provision(case):
    """The agent's worktree, made as nuk makes it, with a note to commit."""
    case.run(["worktree", "--agent", "pelk"], {})
    with open(os.path.join(case.worktree(), "note.md"), "w") as f:
        f.write("state\n")


def user_config(case):
    """A global configuration people have: signing, line endings, excludes, hooks."""
    hooks = os.path.join(case.home, "hooks")
    os.makedirs(hooks)
    for hook in ("pre-commit", "commit-msg", "post-commit"):
        with open(os.path.join(hooks, hook), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(hooks, hook), 0o755)
    with open(os.path.join(case.home, "ignore"), "w") as f:
        f.write("*.md\n*.log\n")
    with open(os.path.join(case.home, ".gitconfig"), "w") as f:
        f.write(f"""[commit]\n\tgpgSign = true\n[core]\n\tautocrlf = true\n\texcludesFile = {case.home}/ignore
\thooksPath = {hooks}\n[safe]\n\tbareRepository = explicit\n[user]\n\tuseConfigOnly = true\n""")


def stale_locks(case):
    """What a killed nuk and a killed git leave: lock files nobody holds, a creation mark."""
    locks = os.path.join(tracked(case), ".locks")
    for name in os.listdir(locks):
        os.utime(os.path.join(locks, name), (0, 0))
    entry = os.path.join(tracked(case), "seed", "worktrees", "pelk")
    open(os.path.join(entry, "index.lock"), "w").close()
    with open(os.path.join(entry, "locked"), "w") as f:
        f.write("initializing")


def detached(case):
    git("-C", case.worktree(), "checkout", "-q", "--detach")


def timestamp_only(case):
    os.utime(os.path.join(case.worktree(), "note.md"), (1, 1))


def nested_repository(case):
    sub = os.path.join(case.worktree(), "sub")
    os.makedirs(sub)
    git("init", "-q", cwd=sub)
    with open(os.path.join(sub, "inner.md"), "w") as f:
        f.write("inner\n")


def linked_place(case):
    """The data root's locks directory replaced by a link to a directory outside it."""
    outside = os.path.join(case.home, "elsewhere")
    os.makedirs(outside)
    locks = os.path.join(tracked(case), ".locks")
    shutil.rmtree(locks)
    os.symlink(outside, locks)


# name -> (setup after provisioning, {command: arguments}, expectation)
# The expectation holds for the commands given their own arguments, or for
# every command when none are; the others are "ok". "ok": as for every
# hostile case; "refused": the command fails (the hook commands warn and
# exit 0) and says why, naming `needle`.
STATES = {
    "user's global configuration": (user_config, None, ("ok", None)),
    "stale locks and creation mark": (stale_locks, None, ("ok", None)),
    "detached HEAD": (detached, None, ("ok", None)),
    "timestamp-only change": (timestamp_only, None, ("ok", None)),
    "nested repository": (nested_repository,
                          {"commit": ["commit", "--agent", "pelk", "-m", "hostile", "sub/inner.md"]},
                          ("refused", "sub")),
    "empty option value": (None, {"worktree": ["worktree", "--agent", ""],
                                  "commit": ["commit", "--agent", "", "-m", "hostile", "note.md"],
                                  "sync-pull-async": ["sync-pull-async", "--agent", ""]},
                           ("refused", "empty")),
    "link in the data root": (linked_place, None, ("refused", ".locks")),
}


def expect_state(expectation, cmd, case, code, out, err):
    kind, needle = expectation
    if kind == "ok":
        return expect_ok("state", case, cmd, code, out, err)
    text = err.decode(errors="replace")
    if cmd == "hook-prompt":
        return None if code == 0 and not out else f"exit {code}, {text[:200]!r}"
    if cmd in ("sync-pull-async", "sync-status") and code == 0:
        return None if not text or "WARNING:" in text else f"exit 0, {text[:200]!r}"
    if code == 0:
        return f"exit 0 where a refusal was due: {text[:200]!r}"
    return None if needle in text else f"exit {code} without naming {needle!r}: {text[:200]!r}"


def run_all(nuk):
    counts = {"tried": 0, "handled": 0, "wrong": 0, "crash": 0, "hang": 0, "outside": 0}
    problems = []

    def record(name, cmd, result, before, case, skip):
        counts["tried"] += 1
        code, out, err = result
        if code == "hang":
            counts["hang"] += 1
            problems.append((name, cmd, "hang"))
        elif isinstance(code, int) and code < 0:
            counts["crash"] += 1
            problems.append((name, cmd, f"signal {-code}"))
        elif tree_digest(case.home, skip) != before:
            counts["outside"] += 1
            problems.append((name, cmd, "changed something outside the data root"))
        else:
            wrong = expect_ok(name, case, cmd, code, out, err)
            if wrong:
                counts["wrong"] += 1
                problems.append((name, cmd, wrong))
            else:
                counts["handled"] += 1

    def command_args(cmd):
        return {"hook-prompt": ["hook-prompt"], "worktree": ["worktree", "--agent", "pelk"],
                "commit": ["commit", "--agent", "pelk", "-m", "hostile", "note.md"],
                "sync-status": ["sync-status"],
                "sync-pull-async": ["sync-pull-async", "--agent", "pelk"]}[cmd]

    for name, make_env in ENVS.items():
        for cmd in COMMANDS:
            case = Case(nuk)
            try:
                env = make_env(case)
                if cmd == "commit":
                    case.run(["worktree", "--agent", "pelk"], env)
                    os.makedirs(case.worktree(), exist_ok=True)
                    with open(os.path.join(case.worktree(), "note.md"), "w") as f:
                        f.write(name + "\n")
                skip = {case.qor}
                before = tree_digest(case.home, skip)
                args = command_args(cmd)
                if name == "SIGCHLD ignored":
                    args = ["sh", "-c", "trap '' CHLD; exec \"$0\" \"$@\"", nuk] + args
                    full = dict(os.environ, HOME=case.home, QOR_HOME=case.qor)
                    p = subprocess.run(args, input=EVENT, capture_output=True, env=full, cwd=case.project,
                                       timeout=10)
                    result = (p.returncode, p.stdout, p.stderr)
                else:
                    result = case.run(args, env)
                record(name, cmd, result, before, case, skip)
            finally:
                case.cleanup()

    for kind in ["fifo", "dev-zero", "directory", "deep", "huge", "binary", "dangling-link"]:
        for which in ["settings.json", "LIVE_AGENT_IDS.json"]:
            for cmd in COMMANDS:
                case = Case(nuk)
                try:
                    if which == "LIVE_AGENT_IDS.json":
                        with open(os.path.join(case.qor, "settings.json"), "w") as f:
                            json.dump({"sync": {"state": "enabled",
                                                "remote_url": os.path.join(case.home, "none.git")}}, f)
                        target = os.path.join(case.home, ".claude", "LIVE_AGENT_IDS.json")
                    else:
                        target = os.path.join(case.qor, "settings.json")
                    if cmd == "commit":
                        case.run(["worktree", "--agent", "pelk"], {})
                        os.makedirs(case.worktree(), exist_ok=True)
                        with open(os.path.join(case.worktree(), "note.md"), "w") as f:
                            f.write(kind + "\n")
                    hostile_files(case, kind, target)
                    skip = {case.qor, target}
                    before = tree_digest(case.home, skip)
                    record(f"{which} {kind}", cmd, case.run(command_args(cmd), {}), before, case, skip)
                finally:
                    case.cleanup()

    # The states an everyday machine is found in.
    for name, (setup, special, expectation) in STATES.items():
        for cmd in COMMANDS:
            case = Case(nuk)
            try:
                provision(case)
                if setup:
                    setup(case)
                args = (special or {}).get(cmd, command_args(cmd))
                expected = expectation if special is None or cmd in special else ("ok", None)
                skip = {case.qor}
                before = tree_digest(case.home, skip)
                code, out, err = case.run(args, {})
                counts["tried"] += 1
                if code == "hang" or (isinstance(code, int) and code < 0):
                    counts["hang" if code == "hang" else "crash"] += 1
                    problems.append((name, cmd, str(code)))
                elif tree_digest(case.home, skip) != before:
                    counts["outside"] += 1
                    problems.append((name, cmd, "changed something outside the data root"))
                elif wrong := expect_state(expected, cmd, case, code, out, err):
                    counts["wrong"] += 1
                    problems.append((name, cmd, wrong))
                else:
                    counts["handled"] += 1
            finally:
                case.cleanup()

    # A host that keeps the hook's standard input open after a whole event.
    for event in [EVENT, b'{"prompt": "unfinished', b""]:
        case = Case(nuk)
        try:
            skip = {case.qor}
            before = tree_digest(case.home, skip)
            record(f"stdin open {event[:16]!r}", "hook-prompt",
                   case.run(["hook-prompt"], {}, stdin=event, keep_open=True), before, case, skip)
        finally:
            case.cleanup()
    return counts, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuk", default=os.path.join(os.path.dirname(__file__), "..",
                                                      "build", "release", "nuk"))
    args = parser.parse_args()
    counts, problems = run_all(os.path.abspath(args.nuk))
    for name, cmd, what in problems:
        print(f"  {name} / {cmd}: {what}")
    print(", ".join(f"{k}: {v}" for k, v in counts.items()))
    sys.exit(0 if counts["tried"] == counts["handled"] else 1)


if __name__ == "__main__":
    main()
