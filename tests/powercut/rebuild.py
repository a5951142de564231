"""What a power cut leaves on the disk, rebuilt from the recorder's log.

The recorder (recorder.cpp) logs every change and flush made through its
mount; the run began from a known state (the manifest of the backing
directory and a copy of it). Replaying the log up to a cut gives the tree
the disk would hold after losing power there, under three models:

strict
    POSIX and nothing more: a directory holds the entries it had at its last
    fsyncdir (its first entries if never flushed; none if it was made during
    the run), a file the content of its last fsync (its first content, or
    nothing for a new file).
ext4
    ext4's defaults (data=ordered, delayed allocation, auto_da_alloc): every
    change of the namespace before the cut is on the disk (the journal
    committed just before it), and so is every truncation; a file's data is
    as of its last fsync, of a rename of it over an existing file, or of the
    release of a file truncated to zero (ext4 writes those out by itself).
ext4-noauto
    ext4 mounted with noauto_da_alloc (close to XFS): the same, without the
    two writes ext4 makes by itself.

Paths below a live prefix (the remote, on another machine that keeps its
power) are rebuilt as they were at the cut, whatever the model: every write
there carries its bytes in the log.

A file's modification time is that of its last change before the cut (ext4
journals it; no model here depends on it, and states that differ only in
their times are one state).
"""

import hashlib
import json
import os
import stat
from dataclasses import dataclass, field

MODELS = ("strict", "ext4", "ext4-noauto")
EXT4_MODELS = ("ext4", "ext4-noauto")


@dataclass(frozen=True)
class Content:
    """A file's bytes: its source, then truncations to the given sizes."""

    source: tuple  # ("initial", path) | ("blob", name) | ("empty",) | ("bytes", data)
    sizes: tuple = ()

    def truncated(self, size):
        return Content(self.source, self.sizes + (size,))


EMPTY = Content(("empty",))


def log_name(text):
    """A name as the recorder wrote it (bytes as Latin-1 code points)."""
    return os.fsdecode(text.encode("latin-1"))


class Store:
    """Reads the sources of contents and hashes them, once each."""

    def __init__(self, initial_dir, blob_dir):
        self.initial_dir = initial_dir
        self.blob_dir = blob_dir
        self._hashes = {}

    def load_source(self, source):
        kind = source[0]
        if kind == "empty":
            return b""
        if kind == "bytes":
            return source[1]
        base = self.initial_dir if kind == "initial" else self.blob_dir
        with open(os.path.join(base, source[1]), "rb") as f:
            return f.read()

    def load(self, content):
        data = self.load_source(content.source)
        for size in content.sizes:
            data = data[:size].ljust(size, b"\0")
        return data

    def digest(self, content):
        key = content if content.source[0] != "bytes" else None
        if key is not None and key in self._hashes:
            return self._hashes[key]
        value = hashlib.sha1(self.load(content)).hexdigest()
        if key is not None:
            self._hashes[key] = value
        return value


@dataclass
class Inode:
    kind: str  # "file", "dir", "symlink" or "other"
    mode: int
    mtime: int  # ns
    target: str = ""
    # Per model, what the disk holds of a file's data.
    durable: dict = field(default_factory=dict)
    # The file's bytes now, kept only while every write to it carried them.
    live: bytearray | None = None
    live_known: bool = True
    first: Content = EMPTY


class Replay:
    """The log applied one operation at a time; tree() gives the disk's state."""

    def __init__(self, manifest, store, live_prefixes=()):
        self.store = store
        self.live_prefixes = tuple(live_prefixes)
        self.inodes = {}  # identity -> Inode
        self.by_ino = {}  # the backing file system's inode number -> identity
        self.live = {}  # directory identity -> {name: identity}, as it is now
        self.flushed = {}  # directory identity -> {name: identity}, as of its last fsyncdir
        self._next = 0
        self.applied = 0
        paths = {}
        for entry in manifest["entries"]:
            path = entry["path"]
            ino = entry["ino"]
            if ino in self.by_ino:  # another name of a hard-linked file
                paths[path] = self.by_ino[ino]
                continue
            first = Content(("initial", path)) if entry["kind"] == "file" else EMPTY
            identity = self._new(entry["kind"], entry["mode"], entry.get("mtime", 0), entry.get("target", ""), first)
            self.by_ino[ino] = identity
            paths[path] = identity
        self.root = paths["."]
        for path, identity in paths.items():
            if path == ".":
                continue
            parent = paths[os.path.dirname(path) or "."]
            self.live[parent][os.path.basename(path)] = identity
        for identity, entries in self.live.items():
            self.flushed[identity] = dict(entries)

    def _new(self, kind, mode, mtime, target="", first=EMPTY):
        self._next += 1
        identity = self._next
        self.inodes[identity] = Inode(kind, mode, mtime, target, {m: first for m in MODELS}, first=first)
        if kind == "dir":
            self.live[identity] = {}
            self.flushed[identity] = {}
        return identity

    def _id(self, ino):
        return self.by_ino[ino]

    def _load_live(self, node):
        if node.live is None:
            node.live = bytearray(self.store.load(node.first))

    def _touch(self, ino, op):
        self.inodes[self._id(ino)].mtime = op.get("t", 0)

    def apply(self, op):
        kind = op["op"]
        for key in ("dir", "sdir", "ddir"):
            if key in op:
                self._touch(op[key], op)
        if kind in ("truncate", "write"):
            self._touch(op["ino"], op)
        if kind in ("create", "mknod", "mkdir", "symlink"):
            node_kind = {"create": "file", "mknod": "other", "mkdir": "dir", "symlink": "symlink"}[kind]
            # A new file may reuse the number of one that is gone: it is a new inode.
            identity = self._new(node_kind, op.get("mode", 0o777), op.get("t", 0), op.get("target", ""))
            self.by_ino[op["ino"]] = identity
            self.live[self._id(op["dir"])][log_name(op["name"])] = identity
        elif kind == "link":
            self.live[self._id(op["dir"])][log_name(op["name"])] = self._id(op["ino"])
        elif kind in ("unlink", "rmdir"):
            self.live[self._id(op["dir"])].pop(log_name(op["name"]), None)
        elif kind == "rename":
            self._rename(op)
        elif kind == "chmod":
            self.inodes[self._id(op["ino"])].mode = op["mode"]
        elif kind == "truncate":
            node = self.inodes[self._id(op["ino"])]
            for model in EXT4_MODELS:
                node.durable[model] = node.durable[model].truncated(op["size"])
            if node.live_known:
                self._load_live(node)
                del node.live[op["size"]:]
                node.live.extend(b"\0" * (op["size"] - len(node.live)))
        elif kind == "write":
            node = self.inodes[self._id(op["ino"])]
            if "data" not in op:
                node.live_known = False
                node.live = None
            elif node.live_known:
                self._load_live(node)
                data = self.store.load_source(("blob", op["data"]))
                end = op["off"] + len(data)
                if len(node.live) < op["off"]:
                    node.live.extend(b"\0" * (op["off"] - len(node.live)))
                node.live[op["off"]:end] = data
        elif kind == "fsync":
            node = self.inodes[self._id(op["ino"])]
            for model in MODELS:
                node.durable[model] = Content(("blob", op["content"]))
        elif kind == "fsyncdir":
            identity = self._id(op["ino"])
            self.flushed[identity] = dict(self.live[identity])
        elif kind == "release":
            if "content" in op:
                self.inodes[self._id(op["ino"])].durable["ext4"] = Content(("blob", op["content"]))
        else:
            raise ValueError(f"operation {op['seq']}: unknown operation {kind!r}")
        self.applied = op["seq"]

    def _rename(self, op):
        source_dir = self.live[self._id(op["sdir"])]
        target_dir = self.live[self._id(op["ddir"])]
        source_name = log_name(op["sname"])
        target_name = log_name(op["dname"])
        moved = source_dir[source_name]
        if op.get("flags") == "exchange":
            source_dir[source_name], target_dir[target_name] = target_dir[target_name], moved
            return
        if target_dir.get(target_name) == moved:
            return  # two names of one file: rename(2) does nothing
        del source_dir[source_name]
        target_dir[target_name] = moved
        if "content" in op:
            self.inodes[moved].durable["ext4"] = Content(("blob", op["content"]))

    def _is_live(self, path):
        return any(path == p or path.startswith(p + "/") for p in self.live_prefixes)

    def tree(self, model):
        """{path: (kind, mode, Content | link target | None, mtime)} of the disk
        after a cut now; model "live" gives what the run saw, as if nothing
        was cut."""
        out = {}
        placed = {self.root}

        def walk(directory, prefix, live):
            entries = self.live[directory] if live or model != "strict" else self.flushed[directory]
            for name in sorted(entries):
                identity = entries[name]
                path = prefix + name
                node_live = live or model == "live" or self._is_live(path)
                node = self.inodes[identity]
                if node.kind == "dir":
                    # A directory the disk names twice (renames flushed in
                    # one place and not the other) is kept at its first name.
                    if identity in placed:
                        continue
                    placed.add(identity)
                    out[path] = ("dir", node.mode, None, node.mtime)
                    walk(identity, path + "/", node_live)
                elif node.kind == "file":
                    if node_live:
                        if not node.live_known:
                            raise ValueError(f"{path}: a write without its bytes below a live prefix")
                        content = Content(("bytes", bytes(node.live))) if node.live is not None else node.first
                    else:
                        content = node.durable[model]
                    out[path] = ("file", node.mode, content, node.mtime)
                elif node.kind == "symlink":
                    out[path] = ("symlink", 0o777, node.target, node.mtime)
                else:
                    out[path] = ("other", node.mode, None, node.mtime)

        walk(self.root, "", False)
        return out

    def fingerprint(self, tree):
        h = hashlib.sha1()
        for path in sorted(tree):
            kind, mode, payload, _ = tree[path]
            if kind == "file":
                payload = self.store.digest(payload)
            h.update(f"{path}\0{kind}\0{mode:o}\0{payload}\0".encode("utf-8", "surrogateescape"))
        return h.hexdigest()


def read_log(path):
    with open(path, encoding="ascii") as f:
        return [json.loads(line) for line in f if line.strip()]


def make_manifest(root):
    """The state of a directory before a run: every entry with its inode."""
    entries = []
    top = os.lstat(root)
    entries.append({"path": ".", "kind": "dir", "ino": top.st_ino, "mode": stat.S_IMODE(top.st_mode),
                    "mtime": top.st_mtime_ns})
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(base, name)
            st = os.lstat(full)
            path = os.path.relpath(full, root)
            entry = {"path": path, "ino": st.st_ino, "mode": stat.S_IMODE(st.st_mode), "mtime": st.st_mtime_ns}
            if stat.S_ISDIR(st.st_mode):
                entry["kind"] = "dir"
            elif stat.S_ISREG(st.st_mode):
                entry["kind"] = "file"
            elif stat.S_ISLNK(st.st_mode):
                entry["kind"] = "symlink"
                entry["target"] = os.readlink(full)
            else:
                entry["kind"] = "other"
            entries.append(entry)
    return {"entries": entries}


def materialize(tree, store, dest):
    """Writes a tree from tree() below dest (which must not exist)."""
    os.mkdir(dest, 0o755)
    dirs = []
    for path in sorted(tree):
        kind, mode, payload, mtime = tree[path]
        full = os.path.join(dest, path)
        if kind == "dir":
            os.mkdir(full, 0o700)
            dirs.append((full, mode, mtime))
            continue
        if kind == "file":
            with open(full, "wb") as f:
                f.write(store.load(payload))
            os.chmod(full, mode)
        elif kind == "symlink":
            os.symlink(payload, full)
        else:
            os.mkfifo(full, mode)
        os.utime(full, ns=(mtime, mtime), follow_symlinks=False)
    # Last, and deepest first: writing into a directory changes its time.
    for full, mode, mtime in reversed(dirs):
        os.chmod(full, mode)
        os.utime(full, ns=(mtime, mtime))
