#!/usr/bin/env python3
"""Power cuts at every moment of nuk's commands, and what each leaves.

Each scenario sets up a machine (HOME and the data root on a FUSE mount of
the recorder, the remote beside them on the same mount) and then runs one
command with the recorder logging every change and flush. For cuts spread
over that run (every flush, the operations just after each "recorded" that
nuk printed, and evenly between), rebuild.py gives the disk's state under
three models; each distinct state is put back at the same path, in a mount
namespace of its own (the machine rebooted: no process of the run is left),
and checked:

  a  git fsck of the seed finds no error;
  b  every commit nuk printed "recorded" for before the cut is on its
     agent's branch (or replayed into it, by its Nuk-Replayed-From trailer);
  c  every JSON record of the data root and of ~/.claude parses, none that
     was there before the run and still had its name at the cut is missing,
     and the user's own members of ~/.claude/settings.json are still there;
  d  nuk log works for every agent, nuk doctor runs, and says "no problem
     found" only when a and c found nothing;
  e  nuk worktree, a commit of a new change and (with sync on) nuk sync now
     work.

Usage: powercut.py --nuk NUK --recorder RECORDER [--report] [--jobs N]
                   [--cuts N] [--scenario NAME]... [--keep]

It exits 1 when any check fails (with --report, only when it cannot run),
and prints per scenario and model how many distinct states were checked
and how many failed each check, with one message of each failure.
"""

import argparse
import concurrent.futures
import ctypes
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rebuild  # noqa: E402

THIS = os.path.abspath(__file__)
CHECKS = ("a", "b", "c", "d", "e")
CHECK_TITLES = {"a": "fsck", "b": "recorded", "c": "records", "d": "log+doctor", "e": "commit+sync"}
# A guard against a command that never ends (a lock nobody releases): the
# check fails with that, instead of the test hanging.
COMMAND_LIMIT = 180
# Mount and PID namespaces of their own: the mounts are seen by nothing
# else, and every process left in one ends with it.
NAMESPACES = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc", "--kill-child"]
RECORDED = re.compile(r"^(\S+): recorded ([0-9a-f]{7,40}) \(")
PR_SET_CHILD_SUBREAPER = 36
# What a receive-pack of the remote leaves while it runs, and takes away
# when its connection drops: the remote keeps its power, so a cut of this
# machine leaves none of it there.
REMOTE_LEFTOVERS = re.compile(r"(^|/)([^/]+\.lock|incoming-[^/]*|tmp_objdir-[^/]*|tmp_(pack|idx|rev|obj)_[^/]*)(/|$)")
GITCONFIG = """[user]
\tname = Pat Doe
\temail = pat@example.org
[init]
\tdefaultBranch = main
[pull]
\trebase = true
[color]
\tui = auto
"""
CLAUDE_SETTINGS = {
    "model": "opus",
    "permissions": {"allow": ["Bash(ls:*)", "Read(~/notes/**)"]},
    "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo checked"}]}]},
}


class HarnessError(Exception):
    """The harness itself cannot go on (not a finding about nuk)."""


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise HarnessError("prctl(PR_SET_CHILD_SUBREAPER) failed")


def reap_all():
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return


def reap_main(argv):
    """Runs a command and waits for every process it left behind (nuk's
    detached syncs): they are part of what the command does."""
    become_subreaper()
    rc = subprocess.call(argv)
    reap_all()
    return rc


# --- The machine -----------------------------------------------------------


class Machine:
    """A HOME with a realistic ~/.gitconfig and a data root below it."""

    def __init__(self, home, nuk):
        self.home = home
        self.qor = os.path.join(home, ".local", "share", "qor")
        self.project = os.path.join(home, "project")
        self.nuk_path = nuk
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("GIT_", "QOR_", "XDG_")) and k not in ("SSH_ASKPASS", "HOME")}
        env.update(HOME=home, QOR_HOME=self.qor, GIT_CONFIG_GLOBAL=os.path.join(home, ".gitconfig"),
                   GIT_CONFIG_NOSYSTEM="1")
        self.env = env

    def worktree(self, agent):
        return os.path.join(self.qor, "psyches", "tracked", "agents", agent)

    @property
    def seed(self):
        return os.path.join(self.qor, "psyches", "tracked", "seed")

    def create_home(self):
        os.makedirs(self.project, exist_ok=True)
        write(os.path.join(self.home, ".gitconfig"), GITCONFIG)
        self.git("init", "-q", self.project)
        self.git("-C", self.project, "commit", "-q", "--allow-empty", "-m", "start the project")

    def run(self, *args):
        """A command of the setup, with the processes it leaves waited for."""
        proc = subprocess.run([sys.executable, THIS, "reap", "--", *args], env=self.env, cwd=self.project,
                              capture_output=True, text=True, timeout=COMMAND_LIMIT)
        if proc.returncode != 0:
            raise HarnessError(f"setup: {' '.join(args)} exited {proc.returncode}: {proc.stderr.strip()}")
        return proc.stdout

    def git(self, *args):
        return self.run("git", *args)

    def nuk(self, *args):
        return self.run(self.nuk_path, *args)


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def append(path, text):
    write(path, text, "a")


# --- The scenarios ---------------------------------------------------------


class Scenario:
    """setup() prepares the machine (not recorded); command() is the run."""

    name = ""
    main_agent = "pelk"
    sync_before = True  # sync is enabled when the run starts
    hook_before = True  # the prompt hook is installed when the run starts

    def __init__(self, ctx):
        self.ctx = ctx
        self.a = ctx.machine
        self.records = []  # [agent, short] that the setup's commits printed
        self.agents = [self.main_agent]

    def commit(self, machine, agent, message, *files):
        out = machine.nuk("commit", "--agent", agent, "-m", message, *files)
        if machine is self.a:
            for line in out.splitlines():
                m = RECORDED.match(line)
                if m:
                    self.records.append([m.group(1), m.group(2)])

    def base(self):
        """A remote, the assistant's settings, the hook and sync on, and pelk's first notes."""
        a = self.a
        a.create_home()
        a.git("init", "-q", "--bare", self.ctx.remote)
        write(os.path.join(a.home, ".claude", "settings.json"), json.dumps(CLAUDE_SETTINGS, indent=2) + "\n")
        if self.hook_before:
            a.nuk("hook", "install")
        if self.sync_before:
            a.nuk("sync", "enable", self.ctx.remote)
        a.nuk("worktree", "--agent", "pelk")
        write(os.path.join(a.worktree("pelk"), "notes.md"), "# pelk\n- the build uses ninja\n")
        write(os.path.join(a.worktree("pelk"), "daemon.log"), "started\n")
        self.commit(a, "pelk", "first notes", "notes.md", "daemon.log")

    def setup(self):
        self.base()

    def command(self):
        raise NotImplementedError

    def expectations(self, printed):
        """What the tool said before the cut, beyond its "recorded" lines."""
        return {"agents": list(self.agents), "e_agent": self.main_agent, "sync_required": self.sync_before}


class Commit(Scenario):
    name = "commit"

    def setup(self):
        self.base()
        wt = self.a.worktree("pelk")
        append(os.path.join(wt, "notes.md"), "- tests run under ctest\n")
        append(os.path.join(wt, "daemon.log"), "ran the tests\n")

    def command(self):
        wt = self.a.worktree("pelk")
        script = ('"$0" commit --agent pelk -m "what I learnt" notes.md daemon.log && '
                  'printf -- "- ctest -j6 is enough\\n" >> "$1/notes.md" && '
                  'printf "ran ctest again\\n" >> "$1/daemon.log" && '
                  '"$0" commit --agent pelk -m "more" notes.md daemon.log')
        return ["sh", "-c", script, self.a.nuk_path, wt]


class Pull(Scenario):
    """This machine has a commit the remote lacks; the other machine pushed one first."""

    name = "pull"

    def setup(self):
        self.base()
        b = self.ctx.other
        b.create_home()
        b.nuk("sync", "enable", self.ctx.remote)
        b.nuk("sync", "now")
        append(os.path.join(b.worktree("pelk"), "notes.md"), "- the other machine's fact\n")
        self.commit(b, "pelk", "from the other machine", "notes.md")
        a = self.a
        a.nuk("sync", "disable")
        append(os.path.join(a.worktree("pelk"), "notes.md"), "- this machine's second fact\n")
        append(os.path.join(a.worktree("pelk"), "daemon.log"), "wrote the second fact\n")
        self.commit(a, "pelk", "second fact", "notes.md", "daemon.log")
        a.nuk("sync", "enable", self.ctx.remote)

    def command(self):
        return [self.a.nuk_path, "sync", "now", "--agent", "pelk"]


class Twenty(Scenario):
    """nuk sync now with twenty agents, each with a commit the remote lacks."""

    name = "sync-20"
    count = 20

    def setup(self):
        self.base()
        a = self.a
        names = [f"ag{i:02d}" for i in range(1, self.count)]
        self.agents = ["pelk"] + names
        a.nuk("sync", "disable")
        for agent in names:
            a.nuk("worktree", "--agent", agent)
            write(os.path.join(a.worktree(agent), "notes.md"), f"# {agent}\n- first\n")
            self.commit(a, agent, "first", "notes.md")
        a.nuk("sync", "enable", self.ctx.remote)
        a.nuk("sync", "now")
        a.nuk("sync", "disable")
        for agent in self.agents:
            append(os.path.join(a.worktree(agent), "notes.md"), "- second\n")
            self.commit(a, agent, "second", "notes.md")
        a.nuk("sync", "enable", self.ctx.remote)

    def command(self):
        return [self.a.nuk_path, "sync", "now"]


class Enable(Scenario):
    """nuk sync enable writes the data root's first settings.json."""

    name = "sync-enable"
    sync_before = False

    def command(self):
        return [self.a.nuk_path, "sync", "enable", self.ctx.remote]

    def expectations(self, printed):
        out = super().expectations(printed)
        out["sync_required"] = "sync enabled with" in printed
        return out


class Hook(Scenario):
    """nuk hook install rewrites the assistant's settings, which hold the user's members."""

    name = "hook-install"
    hook_before = False

    def command(self):
        return [self.a.nuk_path, "hook", "install"]


class Provision(Scenario):
    """nuk worktree makes a new agent."""

    name = "provision"

    def command(self):
        return [self.a.nuk_path, "worktree", "--agent", "fresh"]

    def expectations(self, printed):
        out = super().expectations(printed)
        if self.a.worktree("fresh") in printed.splitlines():
            out["agents"].append("fresh")
            out["e_agent"] = "fresh"
        return out


SCENARIOS = [Commit, Pull, Twenty, Enable, Hook, Provision]


class Context:
    """The paths of one scenario: the mount and what is kept beside it."""

    def __init__(self, directory, nuk):
        self.dir = directory
        self.backing = os.path.join(directory, "backing")
        self.mnt = os.path.join(directory, "mnt")
        self.initial = os.path.join(directory, "initial")
        self.blobs = os.path.join(directory, "blobs")
        self.log = os.path.join(directory, "log")
        self.manifest = os.path.join(directory, "manifest.json")
        self.run_file = os.path.join(directory, "run.json")
        self.states = os.path.join(directory, "states")
        self.machine = Machine(os.path.join(self.mnt, "machine", "home"), nuk)
        self.other = Machine(os.path.join(directory, "other", "home"), nuk)
        self.remote = os.path.join(self.mnt, "remote", "memory.git")
        self.stdout = os.path.join(self.mnt, "console", "stdout")
        self.stderr = os.path.join(self.mnt, "console", "stderr")


# --- Recording (in namespaces of its own) -----------------------------------


def recorder_said(ctx):
    with open(os.path.join(ctx.dir, "recorder.err")) as f:
        return f.read().strip()


def mount(recorder, ctx, extra):
    with open(os.path.join(ctx.dir, "recorder.err"), "w") as err:
        proc = subprocess.Popen([recorder, ctx.backing, ctx.mnt, *extra], stderr=err)
    while not os.path.ismount(ctx.mnt):
        if proc.poll() is not None:
            raise HarnessError(f"the recorder did not mount: {recorder_said(ctx)}")
        time.sleep(0.02)
    return proc


def unmount(ctx, proc):
    subprocess.run(["umount", ctx.mnt], check=True)
    if proc.wait() != 0:
        raise HarnessError(f"the recorder failed: {recorder_said(ctx)}")


def record_main(args):
    ctx = Context(args.dir, args.nuk)
    scenario = next(s for s in SCENARIOS if s.name == args.scenario[0])(ctx)
    for path in (ctx.mnt, ctx.blobs, *(os.path.join(ctx.backing, d) for d in ("machine", "remote", "console"))):
        os.makedirs(path)
    # The setup is not measured: the backing directory itself, at the path
    # the run sees it (worktrees hold absolute paths).
    subprocess.run(["mount", "--bind", ctx.backing, ctx.mnt], check=True)
    try:
        scenario.setup()
    finally:
        subprocess.run(["umount", ctx.mnt], check=True)
    with open(ctx.manifest, "w") as f:
        json.dump(rebuild.make_manifest(ctx.backing), f)
    subprocess.run(["cp", "-a", ctx.backing, ctx.initial], check=True)
    # Every write's bytes are kept: the rebuilder needs those of the remote
    # and of nuk's output, and the rest shows that the log accounts for
    # every byte the run wrote (agree()).
    proc = mount(args.recorder, ctx, ["--log", ctx.log, "--blobs", ctx.blobs, "--data", ""])
    try:
        with open(ctx.stdout, "wb") as out, open(ctx.stderr, "wb") as err:
            rc = subprocess.call([sys.executable, THIS, "reap", "--", *scenario.command()], stdout=out,
                                 stderr=err, env=scenario.a.env, cwd=scenario.a.project)
        with open(ctx.stderr, "rb") as f:
            stderr = f.read().decode(errors="replace")
    finally:
        unmount(ctx, proc)
    with open(ctx.run_file, "w") as f:
        json.dump({"rc": rc, "stderr": stderr, "records": scenario.records, "agents": scenario.agents}, f)
    return 0


def probe_main(args):
    """Does the kernel hand the recorder what the models need? Each step
    through the mount, then what the log must show of it."""
    ctx = Context(args.dir, None)
    for path in (ctx.mnt, ctx.blobs, ctx.backing):
        os.makedirs(path)
    proc = mount(args.recorder, ctx, ["--log", ctx.log, "--blobs", ctx.blobs, "--data", ""])
    missing = []
    try:
        f = os.path.join(ctx.mnt, "f")
        fd = os.open(f, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        os.write(fd, b"abc")
        os.fsync(fd)
        os.fdatasync(fd)
        os.close(fd)
        fd = os.open(ctx.mnt, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)
        fd = os.open(f, os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"de")
        os.close(fd)
        holder = os.open(f, os.O_RDWR)
        fcntl.flock(holder, fcntl.LOCK_EX)
        other = os.open(f, os.O_RDWR)
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            missing.append("flock(2) exclusion (a second lock was granted)")
        except BlockingIOError:
            pass
        os.close(other)
        os.close(holder)
        t = os.path.join(ctx.mnt, "t")
        write(t, "new")
        os.link(t, t + ".link")
        os.rename(t, f)
        with open(f, "w") as out:
            out.write("over")
    finally:
        unmount(ctx, proc)
    ops = rebuild.read_log(ctx.log)

    def seen(what, **fields):
        if not any(all(op.get(k) == v for k, v in fields.items()) for op in ops):
            missing.append(what)

    seen("fsync(2)", op="fsync", datasync=0)
    seen("fdatasync(2)", op="fsync", datasync=1)
    seen("fsync(2) of a directory", op="fsyncdir")
    seen("an appending write at the end of the file", op="write", off=3, len=2)
    seen("a hard link", op="link", name="t.link")
    seen("a rename over a file, with its content", op="rename", dname="f")
    seen("a truncation to zero on open(O_TRUNC)", op="truncate", size=0)
    if not any(op["op"] == "rename" and "content" in op for op in ops):
        missing.append("the content of a file renamed over another")
    if not any(op["op"] == "release" and "content" in op for op in ops):
        missing.append("the content of a file truncated to zero when it is closed")
    if missing:
        raise HarnessError("the recorder does not see " + "; ".join(missing))
    return 0


# --- Cuts and states -------------------------------------------------------


class State:
    """One distinct state to check, and every (model, cut) that leaves it."""

    def __init__(self, tree, expect):
        self.tree = tree
        self.expect = expect
        self.cuts = []  # (model, cut)
        self.result = None


def printed_lines(ops, ctx):
    """The run's standard output: (seq of the write that ended it, line)."""
    with open(ctx.manifest) as f:
        console = next(e["ino"] for e in json.load(f)["entries"] if e["path"] == "console")
    stdout_ino = next(op["ino"] for op in ops
                      if op["op"] == "create" and op["dir"] == console and op["name"] == "stdout")
    text = b""
    lines = []
    for op in ops:
        if op["op"] == "write" and op["ino"] == stdout_ino:
            with open(os.path.join(ctx.blobs, op["data"]), "rb") as f:
                data = f.read()
            text = text[:op["off"]].ljust(op["off"], b"\0") + data + text[op["off"] + len(data):]
            while len(lines) < text.count(b"\n"):
                lines.append((op["seq"], text.split(b"\n")[len(lines)].decode(errors="replace")))
    return lines


def choose_cuts(ops, lines, spread):
    last = ops[-1]["seq"] if ops else 0
    cuts = {0, last}
    for op in ops:
        if op["op"] in ("fsync", "fsyncdir"):
            cuts.update((op["seq"] - 1, op["seq"]))
    for seq, line in lines:
        if RECORDED.match(line):
            cuts.update(range(seq, seq + 4))
    if spread > 1:
        cuts.update(round(i * last / (spread - 1)) for i in range(spread))
    return sorted(c for c in cuts if 0 <= c <= last)


def plan(scenario_cls, ctx, spread):
    with open(ctx.manifest) as f:
        manifest = json.load(f)
    with open(ctx.run_file) as f:
        run = json.load(f)
    ops = rebuild.read_log(ctx.log)
    store = rebuild.Store(ctx.initial, ctx.blobs)
    replay = rebuild.Replay(manifest, store, live_prefixes=("remote",))
    lines = printed_lines(ops, ctx)
    cuts = choose_cuts(ops, lines, spread)
    scenario = scenario_cls(ctx)
    scenario.records = run["records"]
    scenario.agents = run["agents"]
    home = os.path.relpath(ctx.machine.home, ctx.mnt)
    claude = os.path.join(home, ".claude") + "/"
    qor = os.path.relpath(ctx.machine.qor, ctx.mnt) + "/"

    initial_json = {e["path"] for e in manifest["entries"] if is_record(e["path"], qor, claude)}
    states = {}
    position = 0
    for cut in cuts:
        while position < len(ops) and ops[position]["seq"] <= cut:
            replay.apply(ops[position])
            position += 1
        said = [line for seq, line in lines if seq <= cut]
        expect = scenario.expectations("\n".join(said))
        expect["records"] = scenario.records + [[m.group(1), m.group(2)] for m in map(RECORDED.match, said) if m]
        trees = {model: remote_settled(replay.tree(model)) for model in rebuild.MODELS}
        # The records there before the run that are still there at the cut
        # (ext4's namespace is the one the run saw).
        expect["live_json"] = sorted(p for p in trees["ext4"] if p in initial_json)
        for model, tree in trees.items():
            key = model_key(replay.fingerprint(tree) + json.dumps(expect, sort_keys=True))
            states.setdefault(key, State(tree, expect)).cuts.append((model, cut))
    for op in ops[position:]:
        replay.apply(op)
    agree(replay, store, ctx)
    flushes = sum(op["op"] in ("fsync", "fsyncdir") for op in ops)
    return {"ops": len(ops), "flushes": flushes, "cuts": cuts, "states": states, "store": store, "run": run}


def agree(replay, store, ctx):
    """The log holds every change: replayed to its end it gives the names and
    the bytes the backing directory has."""
    final = replay.tree("ext4")
    backing = {e["path"]: e for e in rebuild.make_manifest(ctx.backing)["entries"] if e["path"] != "."}
    differ = sorted(set(final) ^ set(backing))
    if differ:
        raise HarnessError(f"the log does not account for {len(differ)} names, e.g. {differ[:3]}")
    final = replay.tree("live")
    for path, (kind, _, payload, _) in final.items():
        if kind == "file":
            with open(os.path.join(ctx.backing, path), "rb") as f:
                if f.read() != store.load(payload):
                    raise HarnessError(f"the log does not account for the bytes of {path}")


def remote_settled(tree):
    return {p: v for p, v in tree.items() if not (p.startswith("remote/") and REMOTE_LEFTOVERS.search(p))}


def model_key(text):
    return hashlib.sha1(text.encode("utf-8", "surrogateescape")).hexdigest()


def is_record(path, qor, claude):
    return path.endswith(".json") and (path.startswith(qor) or (path.startswith(claude) and "/" not in path[len(claude):]))


# --- Checking one state (in mount and PID namespaces of its own) ------------


def reboot(scratch):
    """This namespace's /proc tells of a machine that has just started: a new
    boot id, an uptime of a second, a boot time of now."""
    os.makedirs(scratch)
    with open("/proc/stat") as f:
        stat = re.sub(r"^btime \d+$", f"btime {int(time.time()) - 1}", f.read(), flags=re.M)
    for target, text in (("/proc/sys/kernel/random/boot_id", f"{uuid.uuid4()}\n"), ("/proc/uptime", "1.00 1.00\n"),
                         ("/proc/stat", stat)):
        fake = os.path.join(scratch, os.path.basename(target))
        write(fake, text)
        subprocess.run(["mount", "--bind", fake, target], check=True)


def check_main(args):
    with open(args.spec) as f:
        spec = json.load(f)
    subprocess.run(["mount", "--bind", args.state, spec["mnt"]], check=True)
    reboot(args.state + ".boot")
    machine = Machine(spec["home"], spec["nuk"])
    found = {c: [] for c in CHECKS}

    def run(*argv):
        try:
            proc = subprocess.run(list(argv), env=machine.env, cwd=machine.project if os.path.isdir(machine.project) else "/",
                                  capture_output=True, text=True, errors="replace", timeout=COMMAND_LIMIT)
        except subprocess.TimeoutExpired:
            return None, "", f"did not end within {COMMAND_LIMIT} s"
        return proc.returncode, proc.stdout, proc.stderr

    def said(out, err):
        lines = [l.strip() for l in (err.strip() or out.strip()).splitlines() if l.strip()]
        errors = [l for l in lines if "error" in l or "fatal" in l]
        text = " | ".join(errors or lines)
        return text[:400] if text else "(nothing said)"

    # a: the seed's objects and refs.
    if not os.path.isdir(machine.seed):
        found["a"].append("the seed repository is missing")
    else:
        rc, out, err = run("git", "-C", machine.seed, "fsck", "--no-progress")
        if rc != 0:
            errors = [l for l in (err + out).splitlines() if l.startswith(("error", "fatal", "missing", "broken", "bad"))]
            found["a"].append(f"git fsck exited {rc}: " + "; ".join(errors[:3] or [said(out, err)]))

    # b: every printed commit on its agent's branch.
    histories = {}
    for agent, short in spec["records"]:
        if agent not in histories:
            rc, out, err = run("git", "-C", machine.seed, "log", "--format=%H%n%B%x00", f"refs/heads/a-{agent}", "--")
            histories[agent] = (rc, out, err)
        rc, out, err = histories[agent]
        if rc != 0:
            found["b"].append(f"{agent}: git log of a-{agent} exited {rc}: {said(out, err)}")
            continue
        ids = set()
        for entry in out.split("\0"):
            lines = entry.strip().splitlines()
            if lines:
                ids.add(lines[0])
                ids.update(l.split(":", 1)[1].strip() for l in lines if l.startswith("Nuk-Replayed-From:"))
        if not any(i.startswith(short) for i in ids):
            found["b"].append(f"{agent}: recorded {short} is not on a-{agent}")

    # c: the records parse, none is missing, the user's members stay.
    qor = machine.qor
    claude = os.path.join(machine.home, ".claude")
    present = []
    for base, _, files in os.walk(qor):
        present += [os.path.join(base, f) for f in files if f.endswith(".json")]
    if os.path.isdir(claude):
        present += [os.path.join(claude, f) for f in os.listdir(claude) if f.endswith(".json")]
    for path in sorted(present):
        shown = os.path.relpath(path, machine.home)
        try:
            with open(path, "rb") as f:
                data = f.read()
            if not data:
                found["c"].append(f"~/{shown} is empty")
                continue
            value = json.loads(data)
            if path == os.path.join(claude, "settings.json") and isinstance(value, dict):
                lost = [k for k in CLAUDE_SETTINGS if k not in value]
                if lost:
                    found["c"].append(f"~/{shown} lost the user's {', '.join(lost)}")
        except (OSError, ValueError) as e:
            found["c"].append(f"~/{shown} does not parse: {e}")
    for rel in spec["live_json"]:
        path = os.path.join(spec["mnt"], rel)
        if not os.path.exists(path):
            found["c"].append(f"~/{os.path.relpath(path, machine.home)} is missing")
    damaged = bool(found["a"] or found["c"])

    # d: the agents' logs and the doctor.
    for agent in spec["agents"]:
        rc, out, err = run(machine.nuk_path, "log", "--agent", agent)
        if rc != 0:
            found["d"].append(f"nuk log --agent {agent} exited {rc}: {said(out, err)}")
    rc, out, err = run(machine.nuk_path, "doctor")
    if rc not in (0, 1) or not re.search(r"^(no problem found|\d+ problems? found)$", out, re.M):
        found["d"].append(f"nuk doctor exited {rc}: {said(out, err)}")
    elif damaged and "no problem found" in out:
        found["d"].append("nuk doctor says no problem found on a damaged data root")

    # e: work goes on.
    agent = spec["e_agent"]
    rc, out, err = run(machine.nuk_path, "worktree", "--agent", agent)
    if rc != 0:
        found["e"].append(f"nuk worktree --agent {agent} exited {rc}: {said(out, err)}")
    else:
        try:
            append(os.path.join(out.strip(), "notes.md"), "- written after the power came back\n")
            rc, out, err = run(machine.nuk_path, "commit", "--agent", agent, "-m", "after the cut", "notes.md")
            if rc != 0 or not RECORDED.match(out):
                found["e"].append(f"nuk commit exited {rc}: {said(out, err)}")
        except OSError as e:
            found["e"].append(f"notes.md of {agent} cannot be written: {e}")
    if spec["sync_required"]:
        rc, out, err = run(machine.nuk_path, "sync", "now")
        if rc != 0:
            found["e"].append(f"nuk sync now exited {rc}: {said(out, err)}")
    reap_all()
    print(json.dumps(found))
    return 0


def check_state(state, key, plan_, ctx, args):
    dest = os.path.join(ctx.states, key)
    rebuild.materialize(state.tree, plan_["store"], dest)
    spec = dict(state.expect, mnt=ctx.mnt, home=ctx.machine.home, nuk=args.nuk)
    spec_file = dest + ".json"
    with open(spec_file, "w") as f:
        json.dump(spec, f)
    try:
        proc = subprocess.run(NAMESPACES + [sys.executable, THIS, "check", "--spec", spec_file, "--state", dest],
                              capture_output=True, text=True, timeout=COMMAND_LIMIT * 4)
        lines = proc.stdout.strip().splitlines()
        if proc.returncode != 0 or not lines:
            raise HarnessError(f"the check of state {key} failed: {proc.stderr.strip()[-2000:]}")
        return json.loads(lines[-1])
    finally:
        if not args.keep:
            shutil.rmtree(dest, ignore_errors=True)
            shutil.rmtree(dest + ".boot", ignore_errors=True)
            os.unlink(spec_file)


# --- The whole test --------------------------------------------------------


def preflight(args):
    problems = []
    if not os.path.exists("/dev/fuse"):
        problems.append("/dev/fuse is missing (load the fuse module, or give the container the device)")
    else:
        try:
            os.close(os.open("/dev/fuse", os.O_RDWR))
        except OSError as e:
            problems.append(f"/dev/fuse cannot be opened: {e}")
    try:
        with open("/proc/filesystems") as f:
            if not any(line.split()[-1] == "fuse" for line in f if line.strip()):
                subprocess.run(["modprobe", "fuse"], capture_output=True)
    except OSError:
        pass
    if not os.access(args.recorder, os.X_OK):
        problems.append(f"the recorder {args.recorder} is not built (libfuse3-dev is needed)")
    if not os.access(args.nuk, os.X_OK):
        problems.append(f"nuk {args.nuk} is not built")
    for tool in ("unshare", "mount", "umount", "git", "cp"):
        if shutil.which(tool) is None:
            problems.append(f"{tool} is not installed")
    if os.geteuid() != 0:
        problems.append("mount namespaces and FUSE mounts need root")
    if problems:
        raise HarnessError("cannot run: " + "; ".join(problems))


def record_scenario(cls, work, args):
    directory = os.path.join(work, cls.name)
    try:
        proc = subprocess.run(NAMESPACES + [sys.executable, THIS, "record", "--scenario", cls.name, "--dir", directory,
                                            "--nuk", args.nuk, "--recorder", args.recorder],
                              capture_output=True, text=True, timeout=COMMAND_LIMIT * 4)
    except subprocess.TimeoutExpired as e:
        raise HarnessError(f"{cls.name}: the recorded run did not end within {e.timeout} s") from e
    if proc.returncode != 0:
        raise HarnessError(f"{cls.name}: recording failed: {proc.stderr.strip()[-3000:]}")
    return Context(directory, args.nuk)


def report(results, elapsed, phases, jobs):
    head = ["scenario", "model", "ops", "flushes", "cuts", "states"] + [f"{c}:{CHECK_TITLES[c]}" for c in CHECKS]
    rows = []
    examples = []
    failed = False
    for name, plan_ in results:
        for model in rebuild.MODELS:
            mine = [s for s in plan_["states"].values() if any(m == model for m, _ in s.cuts)]
            counts = []
            for check in CHECKS:
                bad = [s for s in mine if s.result[check]]
                counts.append(str(len(bad)))
                if bad:
                    failed = True
                    first = min(bad, key=lambda s: min(c for m, c in s.cuts if m == model))
                    cut = min(c for m, c in first.cuts if m == model)
                    examples.append(f"  {name}/{model} {check} (cut after operation {cut} of {plan_['ops']}): "
                                    f"{first.result[check][0]}")
            rows.append([name, model, str(plan_["ops"]), str(plan_["flushes"]), str(len(plan_["cuts"])),
                         str(len(mine))] + counts)
    widths = [max(len(r[i]) for r in [head] + rows) for i in range(len(head))]
    print("power cuts: distinct states checked per scenario and disk model, and how many failed each check")
    for row in [head] + rows:
        print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
    print("checks: a git fsck of the seed; b each commit nuk printed as recorded is on its branch; c every JSON "
          "record parses and none is lost; d nuk log of each agent, nuk doctor (which must not miss what a or c "
          "found); e nuk worktree, a commit and nuk sync now after the cut")
    if examples:
        print("one failure of each kind:")
        print("\n".join(examples))
    total = sum(len(p["states"]) for _, p in results)
    print(f"{total} states checked in {elapsed:.0f} s with {jobs} jobs (recording {phases['recording']:.0f} s, "
          f"rebuilding {phases['rebuilding']:.0f} s)")
    return failed


def main_run(args):
    started = time.monotonic()
    preflight(args)
    chosen = [s for s in SCENARIOS if not args.scenario or s.name in args.scenario]
    work = tempfile.mkdtemp(prefix="powercut-")
    try:
        proc = subprocess.run(NAMESPACES + [sys.executable, THIS, "probe", "--dir", os.path.join(work, "probe"),
                                            "--recorder", args.recorder], capture_output=True, text=True,
                              timeout=COMMAND_LIMIT)
        if proc.returncode != 0:
            raise HarnessError(f"cannot run: {proc.stderr.strip()[-2000:]}")
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            contexts = list(pool.map(lambda cls: (cls, record_scenario(cls, work, args)), chosen))
            phases = {"recording": time.monotonic() - started}
            results = []
            tasks = []
            for cls, ctx in contexts:
                plan_ = plan(cls, ctx, args.cuts)
                if plan_["run"]["rc"] != 0:
                    print(f"{cls.name}: the run itself failed (exit {plan_['run']['rc']}): "
                          f"{plan_['run']['stderr'].strip()[:500]}")
                os.makedirs(ctx.states)
                results.append((cls.name, plan_))
                for key, state in plan_["states"].items():
                    tasks.append((state, pool.submit(check_state, state, key, plan_, ctx, args)))
            phases["rebuilding"] = time.monotonic() - started - phases["recording"]
            for state, future in tasks:
                state.result = future.result()
        if args.keep:
            for name, plan_ in results:
                with open(os.path.join(work, name, "states", "index.json"), "w") as f:
                    json.dump({key: {"cuts": s.cuts, "found": s.result} for key, s in plan_["states"].items()}, f,
                              indent=1)
        failed = report(results, time.monotonic() - started, phases, args.jobs)
        failed = failed or any(p["run"]["rc"] != 0 for _, p in results)
    finally:
        if args.keep:
            print(f"kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed and not args.report else 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "reap" and sys.argv[2] == "--":
        return reap_main(sys.argv[3:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] in ("record", "check", "probe") else None
    if sub:
        sys.argv.pop(1)
    parser.add_argument("--nuk")
    parser.add_argument("--recorder")
    parser.add_argument("--report", action="store_true", help="print the figures; fail only when the harness cannot run")
    parser.add_argument("--jobs", type=int, default=max(2, min(8, len(os.sched_getaffinity(0)))))
    parser.add_argument("--cuts", type=int, default=60, help="cuts spread evenly over each run, besides the flushes")
    parser.add_argument("--scenario", action="append", choices=[s.name for s in SCENARIOS])
    parser.add_argument("--keep", action="store_true", help="keep the recorded runs and rebuilt states")
    parser.add_argument("--dir")
    parser.add_argument("--spec")
    parser.add_argument("--state")
    args = parser.parse_args()
    try:
        if sub == "record":
            return record_main(args)
        if sub == "check":
            return check_main(args)
        if sub == "probe":
            return probe_main(args)
        if not args.nuk or not args.recorder:
            parser.error("--nuk and --recorder are needed")
        args.nuk = os.path.abspath(args.nuk)
        args.recorder = os.path.abspath(args.recorder)
        return main_run(args)
    except HarnessError as e:
        print(f"powercut: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
