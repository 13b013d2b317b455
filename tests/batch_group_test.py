#!/usr/bin/env python3
"""zeb-batch's outputs put on the disk in groups: every output its old file or the whole new one
whatever stops the run, a failure in the middle of a group its file's alone, a file system
without a flush of its own whole (syncfs) flushed file by file, and a fault on the lanes of a
large file its file's alone.

    batch_group_test.py PROGRAM FAULT_SHIM [unittest arguments, e.g. -k Kills]
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import seccomp  # noqa: E402
from seccomp import JEQ, LD, RET, op  # noqa: E402

PROGRAM = None
SHIM = None


def convert(data):
    return data.replace(b"\t", b"|").replace(b"\r", b"\r\n")


class Case(unittest.TestCase):
    FILES = 200

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeb-batch-group-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.inputs = {}
        rng = random.Random(33)
        for i in range(self.FILES):
            data = bytes(rng.choice(b"ab\t\r") for _ in range(4096))
            self.inputs[i] = data
            with open(self.path("f%03d.zeb" % i), "wb") as f:
                f.write(data)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def old_outputs(self, folder):
        # Every odd output has an old file; the even ones have none.
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        for i in range(1, self.FILES, 2):
            with open(os.path.join(folder, "f%03d.txt" % i), "wb") as f:
                f.write(b"old %d" % i)

    def names(self):
        return ["f%03d.zeb" % i for i in range(self.FILES)]

    def check_outputs(self, folder, converted=None):
        # Each output is its old file (or none) or the whole new one; those counted as converted
        # are new. Returns the new ones.
        new = set()
        for i in range(self.FILES):
            output = os.path.join(folder, "f%03d.txt" % i)
            if os.path.exists(output):
                data = self.read(output)
                if data == convert(self.inputs[i]):
                    new.add(i)
                else:
                    self.assertEqual(data, b"old %d" % i, output)
            else:
                self.assertEqual(i % 2, 0, output + " is gone")
        if converted is not None:
            self.assertTrue(converted <= new, "counted as converted but old: %s" % (converted - new))
        return new


class Kills(Case):
    """SIGKILL at random points of a batch of small files, put on the disk in groups."""
    FILES = 1000

    def test_a_kill_anywhere_leaves_each_output_old_or_whole(self):
        args = [PROGRAM, "-q", "-j", "2"] + self.names()
        start = time.monotonic()
        subprocess.run(args, cwd=self.dir, check=True, timeout=120)
        whole = time.monotonic() - start
        rng = random.Random(7)
        killed = 0
        for run in range(20):
            with self.subTest(run=run):
                for i in range(self.FILES):
                    path = self.path("f%03d.txt" % i)
                    if os.path.exists(path):
                        os.unlink(path)
                    if i % 2:
                        with open(path, "wb") as f:
                            f.write(b"old %d" % i)
                process = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL)
                time.sleep(rng.uniform(0, whole))
                process.kill()
                status = process.wait(timeout=60)
                self.assertIn(status, (0, -signal.SIGKILL))
                killed += status == -signal.SIGKILL
                # A named new file is left only between its naming and its rename over an old
                # output, and is whole then.
                for stray in [n for n in os.listdir(self.dir) if n.endswith(".part")]:
                    self.assertRegex(stray, r"^\.f\d\d[13579]\.txt\.")
                    self.assertEqual(self.read(self.path(stray)),
                                     convert(self.inputs[int(stray[2:5])]))
                    os.unlink(self.path(stray))
                self.check_outputs(self.dir)
        self.assertGreaterEqual(killed, 10, "the runs ended before their kills")

    @unittest.skipIf(os.uname().machine != "x86_64", "the filter is written for x86-64")
    def test_a_kill_at_the_look_at_an_old_output_leaves_no_new_file(self):
        # The old output of a small file is looked at (its write right asked) once its name is
        # found taken: before the new file gets a name of its own, so that the window a kill
        # leaves that name in is the rename alone. On each folder kind that makes unnamed files.
        faccessat, faccessat2 = 269, 439
        kill_at_look = b"".join([
            op(LD, 4), op(JEQ, seccomp.ARCH_X86_64, 0, 3),
            op(LD, 0), op(JEQ, faccessat2, 1, 0), op(JEQ, faccessat, 0, 1),
            op(RET, 0x80000000),  # SECCOMP_RET_KILL_PROCESS
            op(RET, seccomp.ALLOW),
        ])
        for base in (None, "/dev/shm"):
            if base is not None and not os.path.isdir(base):
                continue
            with self.subTest(folder=base or tempfile.gettempdir()):
                folder = tempfile.mkdtemp(prefix="zeb-batch-group-test.", dir=base)
                self.addCleanup(shutil.rmtree, folder, True)
                with open(os.path.join(folder, "a.zeb"), "wb") as f:
                    f.write(b"a\tb\r")
                with open(os.path.join(folder, "a.txt"), "wb") as f:
                    f.write(b"old")
                status = subprocess.run([PROGRAM, "-q", "-j", "1", "a.zeb"], cwd=folder,
                                        stdin=subprocess.DEVNULL, timeout=60,
                                        preexec_fn=lambda: seccomp.install(kill_at_look))
                self.assertEqual(status.returncode, -signal.SIGSYS)
                self.assertEqual(sorted(os.listdir(folder)), ["a.txt", "a.zeb"])
                self.assertEqual(self.read(os.path.join(folder, "a.txt")), b"old")


class FullDisk(Case):
    """A file system that fills up in the middle of a group: the files that do not fit fail,
    their old outputs as they were; the others are converted whole."""

    def test_a_full_file_system(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        # ext4, where the new files are grouped (a file system kept in memory gains nothing by
        # it): an image of 2 MiB on a loop device, whose journal and tables leave about 1 MiB.
        out, image = self.path("out"), self.path("image")
        os.mkdir(out)
        with open(image, "wb") as f:
            f.truncate(2 << 20)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if shutil.which("mkfs.ext4") is None or \
                subprocess.run(["mkfs.ext4", "-q", "-F", image], **quiet).returncode != 0 or \
                subprocess.run(["mount", "-o", "loop", image, out], **quiet).returncode != 0:
            self.skipTest("no ext4 image could be mounted")
        self.addCleanup(subprocess.run, ["umount", out], **quiet)
        shutil.rmtree(os.path.join(out, "lost+found"))
        self.old_outputs(out)
        result = subprocess.run([PROGRAM, "-v", "-j", "2", "-o", "out"] + self.names(),
                                cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 1)
        converted = {int(line[1:4]) for line in result.stdout.decode().splitlines()
                     if line.startswith("f") and " -> " in line}
        failed = [line for line in result.stderr.decode().splitlines()
                  if line != result.stderr.decode().splitlines()[-1]]
        self.assertTrue(failed)
        for line in failed:
            self.assertRegex(line, r"^zeb-batch: out/f\d{3}\.txt: No space left on device$")
        self.assertEqual(len(converted) + len(failed), self.FILES)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "zeb-batch: %d converted, 0 skipped, %d failed"
                         % (len(converted), len(failed)))
        self.assertEqual(self.check_outputs(out, converted), converted)
        self.assertEqual([n for n in os.listdir(out) if n.endswith(".part")], [])


def shim_env(fault):
    # A program built with AddressSanitizer takes the shim loaded before its runtime too.
    return dict(os.environ, LD_PRELOAD=SHIM, ZEB_FAULT=fault,
                ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1")


def shim_acts():
    """True when the fault shim reaches the program's calls (a program linked statically loads
    none)."""
    folder = tempfile.mkdtemp(prefix="zeb-batch-group-test.")
    try:
        with open(os.path.join(folder, "a.zeb"), "wb") as f:
            f.write(b"a\r")
        env = shim_env("sync fail:5 1")
        return subprocess.run([PROGRAM, "a.zeb"], cwd=folder, stdin=subprocess.DEVNULL,
                              capture_output=True, env=env, timeout=60).returncode != 0
    finally:
        shutil.rmtree(folder, True)


class FlushErrors(Case):
    """A flush that fails in the middle of a group fails its own file alone; one of the folder
    fails the files named in it."""
    FILES = 6

    def run_with_fault(self, nth):
        self.old_outputs(self.dir + "/out")
        env = shim_env("sync fail:5 %d" % nth)
        return subprocess.run([PROGRAM, "-j", "1", "-o", "out"] + self.names(), cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60, env=env)

    def test_a_flush_that_fails(self):
        if not shim_acts():
            self.skipTest("the fault shim does not reach a program linked statically")
        os.mkdir(self.path("out"))
        for nth in range(1, self.FILES + 2):
            with self.subTest(nth=nth):
                result = self.run_with_fault(nth)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                failed = {int(line[len("zeb-batch: out/f"):][:3]) for line in lines[:-1]}
                for line in lines[:-1]:
                    self.assertRegex(line, r"^zeb-batch: out/f\d{3}\.txt: Input/output error$")
                new = self.check_outputs(self.path("out"))
                # One group: each file's own flush, then the folder's, which fails all of them
                # (new, but not known to be on the disk).
                self.assertEqual(len(failed), 1 if nth <= self.FILES else self.FILES)
                self.assertTrue(set(range(self.FILES)) - failed <= new)
                self.assertEqual(lines[-1], "zeb-batch: %d converted, 0 skipped, %d failed"
                                 % (self.FILES - len(failed), len(failed)))


def refuse_syncfs():
    """In the child before exec: syncfs fails with ENOSYS, as on a system without it. x86-64
    only."""
    syncfs, enosys = 306, 38
    seccomp.install(b"".join([
        op(LD, 4), op(JEQ, seccomp.ARCH_X86_64, 0, 2),  # another architecture: allowed
        op(LD, 0), op(JEQ, syncfs, 1, 0),               # another call: allowed
        op(RET, seccomp.ALLOW),
        seccomp.fail_with(enosys),
    ]))


class NoWholeFlush(Case):
    """Without syncfs each new file is flushed on its own: the same outputs, every error its
    file's."""
    FILES = 6

    @unittest.skipIf(os.uname().machine != "x86_64", "the filter is written for x86-64")
    def test_without_syncfs(self):
        for fault in (None, "sync fail:5 3") if shim_acts() else (None,):
            with self.subTest(fault=fault):
                os.makedirs(self.path("out"), exist_ok=True)
                self.old_outputs(self.path("out"))
                env = shim_env(fault) if fault else None
                result = subprocess.run([PROGRAM, "-j", "1", "-o", "out"] + self.names(),
                                        cwd=self.dir, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60, env=env,
                                        preexec_fn=refuse_syncfs)
                new = self.check_outputs(self.path("out"))
                if fault is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(new, set(range(self.FILES)))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b": Input/output error\n", result.stderr)
                    self.assertTrue(result.stderr.endswith(b" converted, 0 skipped, 1 failed\n"))


class LargeFiles(unittest.TestCase):
    """A large file is converted on lanes of its own, as zeb converts it: a read or write that
    fails on a lane is that file's failure alone, its new file removed and its old output kept,
    while the files before and after it, on the job's own thread, are converted."""

    def test_a_fault_on_a_lane(self):
        if not shim_acts():
            self.skipTest("the fault shim does not reach a program linked statically")
        rng = random.Random(34)
        inputs = {"a": bytes(rng.choice(b"ab\t\r") for _ in range(4096)),
                  "large": bytes(rng.choice(b"ab\t\r") for _ in range(3 << 20)),
                  "z": bytes(rng.choice(b"ab\t\r") for _ in range(4096))}
        # The first call is the small file's, on the job's thread; the fault comes at the Nth.
        cases = [("read lane:5 1", "large.zeb: Input/output error"),
                 ("read lane:5 4", "large.zeb: Input/output error"),
                 ("write lane:28 1", "large.txt: No space left on device"),
                 ("write lane:28 4", "large.txt: No space left on device")]
        for fault, line in cases:
            with self.subTest(fault=fault):
                folder = tempfile.mkdtemp(prefix="zeb-batch-group-test.")
                self.addCleanup(shutil.rmtree, folder, True)
                for name, data in inputs.items():
                    with open(os.path.join(folder, name + ".zeb"), "wb") as f:
                        f.write(data)
                with open(os.path.join(folder, "large.txt"), "wb") as f:
                    f.write(b"old")
                result = subprocess.run([PROGRAM, "-j", "1", "a.zeb", "large.zeb", "z.zeb"],
                                        cwd=folder, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60, env=shim_env(fault))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode(), "zeb-batch: %s\n"
                                 "zeb-batch: 2 converted, 0 skipped, 1 failed\n" % line)
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["a.txt", "a.zeb", "large.txt", "large.zeb", "z.txt", "z.zeb"])
                for name in ("a", "z"):
                    with open(os.path.join(folder, name + ".txt"), "rb") as f:
                        self.assertEqual(f.read(), convert(inputs[name]))
                with open(os.path.join(folder, "large.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"old")

    def test_a_read_only_old_output_is_refused_before_a_read(self):
        # Refused at once, not after the whole file is converted: no read is made, so a read
        # that would fail never comes.
        if not shim_acts():
            self.skipTest("the fault shim does not reach a program linked statically")
        folder = tempfile.mkdtemp(prefix="zeb-batch-group-test.")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "large.zeb"), "wb") as f:
            f.write(b"a\tb\r" * (1 << 20))
        with open(os.path.join(folder, "large.txt"), "wb") as f:
            f.write(b"old")
        os.chmod(os.path.join(folder, "large.txt"), 0o444)
        result = subprocess.run([PROGRAM, "large.zeb"], cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60, env=shim_env("read fail:5 1"))
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "zeb-batch: large.txt: the output is read-only\n"
                          "zeb-batch: 0 converted, 0 skipped, 1 failed\n"))
        self.assertEqual(sorted(os.listdir(folder)), ["large.txt", "large.zeb"])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    SHIM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
