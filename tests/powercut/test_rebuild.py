"""The rebuilder's models on small hand-written logs."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rebuild  # noqa: E402

ROOT, DIR, OLD = 1, 2, 3  # inode numbers of the first state: ".", "d", "d/old"


class Models(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="powercut-rebuild-")
        self.initial = os.path.join(self.tmp, "initial")
        self.blobs = os.path.join(self.tmp, "blobs")
        os.makedirs(os.path.join(self.initial, "d"))
        os.makedirs(self.blobs)
        with open(os.path.join(self.initial, "d", "old"), "wb") as f:
            f.write(b"old\n")
        self.manifest = {"entries": [
            {"path": ".", "kind": "dir", "ino": ROOT, "mode": 0o755},
            {"path": "d", "kind": "dir", "ino": DIR, "mode": 0o755},
            {"path": "d/old", "kind": "file", "ino": OLD, "mode": 0o644},
        ]}
        self.ops = []

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def op(self, kind, **fields):
        fields["seq"] = len(self.ops) + 1
        fields["op"] = kind
        for key in ("content", "data"):
            if isinstance(fields.get(key), bytes):
                blob = str(fields["seq"])
                with open(os.path.join(self.blobs, blob), "wb") as f:
                    f.write(fields[key])
                fields[key] = blob
        self.ops.append(fields)

    def trees(self, live_prefixes=()):
        store = rebuild.Store(self.initial, self.blobs)
        replay = rebuild.Replay(self.manifest, store, live_prefixes)
        for op in self.ops:
            replay.apply(op)
        out = {}
        for model in rebuild.MODELS:
            tree = replay.tree(model)
            out[model] = {p: (store.load(v[2]) if v[0] == "file" else v[0]) for p, v in tree.items()}
        return out

    def write_new(self, name, ino, data, fsync=False):
        self.op("create", dir=DIR, name=name, ino=ino, mode=0o644)
        self.op("write", ino=ino, off=0, len=len(data))
        if fsync:
            self.op("fsync", ino=ino, datasync=0, content=data)
        self.op("release", ino=ino)

    def test_a_new_file_renamed_without_a_flush(self):
        self.write_new("tmp", 10, b"new\n")
        self.op("rename", sdir=DIR, sname="tmp", ddir=DIR, dname="new", ino=10, replaced=-1)
        trees = self.trees()
        self.assertNotIn("d/new", trees["strict"])
        self.assertEqual(trees["ext4"]["d/new"], b"")
        self.assertEqual(trees["ext4-noauto"]["d/new"], b"")

    def test_a_file_renamed_over_another_without_a_flush(self):
        self.write_new("tmp", 10, b"new\n")
        self.op("rename", sdir=DIR, sname="tmp", ddir=DIR, dname="old", ino=10, replaced=OLD, content=b"new\n")
        trees = self.trees()
        self.assertEqual(trees["strict"]["d/old"], b"old\n")
        self.assertNotIn("d/tmp", trees["strict"])
        self.assertEqual(trees["ext4"]["d/old"], b"new\n")
        self.assertEqual(trees["ext4-noauto"]["d/old"], b"")

    def test_a_file_flushed_then_renamed_over_another_and_its_directory_flushed(self):
        self.write_new("tmp", 10, b"new\n", fsync=True)
        self.op("rename", sdir=DIR, sname="tmp", ddir=DIR, dname="old", ino=10, replaced=OLD, content=b"new\n")
        self.op("fsyncdir", ino=DIR, datasync=0)
        for model, tree in self.trees().items():
            self.assertEqual(tree["d/old"], b"new\n", model)
            self.assertNotIn("d/tmp", tree, model)

    def test_a_flushed_file_in_a_directory_never_flushed(self):
        self.write_new("new", 10, b"new\n", fsync=True)
        trees = self.trees()
        self.assertNotIn("d/new", trees["strict"])
        self.assertEqual(trees["ext4"]["d/new"], b"new\n")
        self.assertEqual(trees["ext4-noauto"]["d/new"], b"new\n")

    def test_a_file_truncated_to_zero_and_written_in_place(self):
        self.op("truncate", ino=OLD, size=0)
        self.op("write", ino=OLD, off=0, len=4)
        before_close = self.trees()
        self.assertEqual(before_close["ext4"]["d/old"], b"")
        self.op("release", ino=OLD, content=b"new\n")
        trees = self.trees()
        self.assertEqual(trees["strict"]["d/old"], b"old\n")
        self.assertEqual(trees["ext4"]["d/old"], b"new\n")
        self.assertEqual(trees["ext4-noauto"]["d/old"], b"")

    def test_an_object_linked_from_a_temporary_name(self):
        self.write_new("tmp_obj", 10, b"blob")
        self.op("link", ino=10, dir=DIR, name="obj")
        self.op("unlink", dir=DIR, name="tmp_obj", ino=10)
        self.op("fsyncdir", ino=DIR, datasync=0)
        trees = self.trees()
        for model in rebuild.MODELS:
            self.assertEqual(trees[model]["d/obj"], b"", model)
            self.assertNotIn("d/tmp_obj", trees[model], model)

    def test_a_reused_inode_number_is_another_file(self):
        self.op("unlink", dir=DIR, name="old", ino=OLD)
        self.write_new("other", OLD, b"other\n", fsync=True)
        trees = self.trees()
        self.assertEqual(trees["strict"], {"d": "dir", "d/old": b"old\n"})
        self.assertEqual(trees["ext4"], {"d": "dir", "d/other": b"other\n"})

    def test_a_new_directory_is_there_once_its_parent_is_flushed(self):
        self.op("mkdir", dir=DIR, name="sub", ino=20, mode=0o755)
        self.op("create", dir=20, name="f", ino=21, mode=0o644)
        self.assertNotIn("d/sub", self.trees()["strict"])
        self.op("fsyncdir", ino=DIR, datasync=0)
        trees = self.trees()
        self.assertEqual(trees["strict"]["d/sub"], "dir")
        self.assertNotIn("d/sub/f", trees["strict"])
        self.assertEqual(trees["ext4"]["d/sub/f"], b"")

    def test_a_live_prefix_keeps_every_write(self):
        self.op("create", dir=DIR, name="pack", ino=10, mode=0o444)
        self.op("write", ino=10, off=0, len=3, data=b"abc")
        self.op("write", ino=10, off=3, len=2, data=b"de")
        self.op("truncate", ino=OLD, size=2)
        trees = self.trees(live_prefixes=("d",))
        for model in rebuild.MODELS:
            self.assertEqual(trees[model]["d/pack"], b"abcde", model)
            self.assertEqual(trees[model]["d/old"], b"ol", model)

    def test_a_rename_between_two_names_of_one_file_does_nothing(self):
        self.op("link", ino=OLD, dir=DIR, name="twin")
        self.op("rename", sdir=DIR, sname="twin", ddir=DIR, dname="old", ino=OLD, replaced=OLD)
        self.assertEqual(set(self.trees()["ext4"]), {"d", "d/old", "d/twin"})


if __name__ == "__main__":
    unittest.main()
