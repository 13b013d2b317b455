#!/usr/bin/env python3
"""zeb-batch's walk and output folders against another user who changes them as root runs it,
and against trees and limits that any user can make.

    batch_walk_test.py PROGRAM [unittest arguments, e.g. -k Exchanges]

The other user is a process of root's that gives itself up (setuid) to a user id of no one.
"""
import ctypes
import os
import resource
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_test  # noqa: E402
from batch_test import convert  # noqa: E402

PROGRAM = None
HER = 64123  # the other user: no name, no group of anyone's
RENAME_EXCHANGE = 2
AT_FDCWD = -100
LIBC = ctypes.CDLL(None, use_errno=True)
CAN_EXCHANGE = hasattr(LIBC, "renameat2")
SECRET = b"root's own secret\t\r"


def exchange(a, b):
    """Swaps the entries `a` and `b` in one step; False when one of them is not there."""
    if LIBC.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err == 2:  # ENOENT
        return False
    raise OSError(err, os.strerror(err))


class AsHer:
    """A process of the other user that runs `act` (a function of no argument) over and over
    until stopped, counting the times it returned True."""

    def __init__(self, act, prepare=None):
        self.stop_r, self.stop_w = os.pipe()
        self.count_r, self.count_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(self.stop_w)
                os.close(self.count_r)
                os.setgroups([])
                os.setgid(HER)
                os.setuid(HER)
                if prepare:
                    prepare()
                count = i = 0
                while True:
                    i += 1
                    if i % 64 == 0 and select.select([self.stop_r], [], [], 0)[0]:
                        break
                    if act():
                        count += 1
                os.write(self.count_w, str(count).encode())
                status = 0
            finally:
                os._exit(status)
        os.close(self.stop_r)
        os.close(self.count_w)

    def stop(self):
        """Stops her loop; the times her act did its work."""
        os.close(self.stop_w)
        count = b""
        while True:
            chunk = os.read(self.count_r, 64)
            if not chunk:
                break
            count += chunk
        os.close(self.count_r)
        _, status = os.waitpid(self.pid, 0)
        if status != 0 or not count:
            raise AssertionError("her process failed")
        return int(count)

    @classmethod
    def exchanging_once(cls, folder, other):
        """Her process that exchanges `folder` with `other` once, as soon as `folder` holds an
        output, then waits to be killed (kill())."""
        def act():
            if not os.path.exists(folder) or not any(n.endswith(b".txt")
                                                     for n in os.listdir(folder)):
                return False
            if exchange(folder, other):
                time.sleep(3600)  # once: then only waits to be stopped
            return False
        return cls(act)

    def kill(self):
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.stop_w)
        os.close(self.count_r)


def her_mkdir(path, mode):
    os.mkdir(path)
    os.chown(path, HER, HER)
    os.chmod(path, mode)


def her_symlink(target, path):
    os.symlink(target, path)
    os.lchown(path, HER, HER)


def her_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, HER, HER)


def found_under(top, name):
    """The paths of every entry named `name` under `top`, through no link."""
    return [os.path.join(root, name) for root, dirs, files in os.walk(top)
            if name in files or name in dirs]


@unittest.skipIf(os.geteuid() != 0, "another user's processes and files need root")
class Exchanges(batch_test.Case):
    """Entries swapped for links (renameat2 RENAME_EXCHANGE) while root's zeb-batch runs: in her
    folder (2755) inside a world-writable folder without the sticky bit and inside /tmp. Nothing
    that only root may read reaches the tree, nothing outside the tree is written."""

    RUNS = 150

    def setUp(self):
        super().setUp()
        if not CAN_EXCHANGE:
            self.skipTest("the C library has no renameat2")
        os.chmod(self.dir, 0o755)
        # Root's own: a secret file and a folder only root may enter.
        os.mkdir(self.path("vault"), 0o700)
        with open(self.path("vault/secret"), "wb") as f:
            f.write(SECRET)
        os.chmod(self.path("vault/secret"), 0o600)
        os.mkdir(self.path("vault/private"), 0o700)
        with open(self.path("vault/private/p.zeb"), "wb") as f:
            f.write(SECRET)
        os.mkdir(self.path("open"))
        os.chmod(self.path("open"), 0o777)

    def drops(self):
        """Her folder in each kind of shared folder."""
        tmp = tempfile.mkdtemp(prefix="zeb-walk-drop.", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.rmdir(tmp)
        return [self.path("open/drop"), tmp]

    def assert_nothing_leaked(self, drop):
        private = sorted(os.listdir(self.path("vault/private")))
        self.assertEqual(private, ["p.zeb"], "written in root's private folder")
        converted = convert(SECRET)
        for root, _, files in os.walk(drop):
            for name in files:
                path = os.path.join(root, name)
                st = os.lstat(path)
                if not stat.S_ISREG(st.st_mode):
                    continue
                with open(path, "rb") as f:
                    self.assertNotIn(converted, f.read(), path)

    # What she swaps, in her drop folder, for a link to what of root's: (name, the entry and
    # its link, how she makes the entry, the link's target in the test's folder).
    EXCHANGES = [
        ("a file swapped for a link to a secret", "z.zeb", "link", "vault/secret"),
        ("a folder swapped for a link to a private folder", "sub", "lsub", "vault/private"),
    ]

    def test_entries_swapped_for_links_between_the_listing_and_the_open(self):
        for name, entry, link_name, target in self.EXCHANGES:
            for drop in self.drops():
                with self.subTest(name, drop=drop):
                    her_mkdir(drop, 0o2755)
                    if entry == "sub":
                        her_mkdir(os.path.join(drop, "sub"), 0o2755)
                        her_file(os.path.join(drop, "sub/x.zeb"), b"mine\t\r")
                    else:
                        # Files listed before hers: time between the listing and her file's open.
                        for i in range(20):
                            her_file(os.path.join(drop, "a%02d.zeb" % i), b"mine\t\r")
                        her_file(os.path.join(drop, entry), b"mine\t\r")
                    her_symlink(self.path(target), os.path.join(drop, link_name))
                    one, other = (os.path.join(drop, n).encode() for n in (entry, link_name))
                    her = AsHer(lambda: exchange(one, other))
                    lines = set()
                    try:
                        for _ in range(self.RUNS):
                            result = self.run_batch(["-q", "-r", drop])
                            lines.update(result.stderr.decode().splitlines()[:-1])
                    finally:
                        swaps = her.stop()
                    self.assertGreater(swaps, 1000)
                    self.assert_nothing_leaked(drop)
                    # An entry swapped since the listing is that file's failure, in these words
                    # whatever stands there now (a link in a folder's place: not "Not a
                    # directory").
                    for line in lines:
                        self.assertRegex(line, r"^zeb-batch: .*/(%s|%s): replaced by another "
                                         r"file during the run$" % (entry, link_name))
                    shutil.rmtree(drop, True)

    def test_the_output_folder_exchanged_mid_run(self):
        # The -o folder in a folder anyone may rename in, exchanged once for a folder of root's
        # after the first outputs are in it: every output still goes where the first went.
        os.mkdir(self.path("in"))
        names = []
        for i in range(2000):
            names.append("in/f%04d.zeb" % i)
            self.write(names[-1], b"%d\t\r" % i)
        os.mkdir(self.path("open/roots"), 0o700)
        roots = os.stat(self.path("open/roots")).st_ino
        out, roots_path = self.path("open/out").encode(), self.path("open/roots").encode()
        her = AsHer.exchanging_once(out, roots_path)
        try:
            result = self.run_batch(["-q", "-o", "open/out"] + names, timeout=120)
        finally:
            her.kill()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(os.stat(self.path("open/out")).st_ino, roots, "never exchanged")
        # Whichever name each has now, root's folder holds nothing new.
        for name in ("open/out", "open/roots"):
            path = self.path(name)
            if os.stat(path).st_ino == roots:
                self.assertEqual(os.listdir(path), [], "outputs went into root's folder")
            else:
                self.assertEqual(len(os.listdir(path)), 2000)

    def test_the_folder_of_named_inputs_exchanged_mid_run(self):
        # Files given by name in her folder, which she exchanges once, after the first outputs are
        # in it, for her link to a folder of root's with files of the same names: every name is
        # still the file of the folder as it was when the run began, its output beside it.
        her_mkdir(self.path("open/in"), 0o2755)
        os.mkdir(self.path("vault/same"), 0o700)
        names = []
        for i in range(2000):
            names.append("open/in/f%04d.zeb" % i)
            her_file(self.path(names[-1]), b"%d\t\r" % i)
            with open(self.path("vault/same/f%04d.zeb" % i), "wb") as f:
                f.write(SECRET)
        her_symlink(self.path("vault/same"), self.path("open/link"))
        folder = self.path("open/in").encode()
        link = self.path("open/link").encode()
        her = AsHer.exchanging_once(folder, link)
        try:
            result = self.run_batch(["-q", "-j", "2"] + names, timeout=120)
            exchanged = os.path.islink(self.path("open/in"))
        finally:
            her.kill()
        self.assertTrue(exchanged, "never exchanged")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        held = self.path("open/link")  # the folder that was "open/in" when the run began
        for i in range(2000):
            with open(os.path.join(held, "f%04d.txt" % i), "rb") as f:
                self.assertEqual(f.read(), convert(b"%d\t\r" % i))
        self.assertEqual(len(os.listdir(self.path("vault/same"))), 2000, "written in root's")
        self.assert_nothing_leaked(self.path("open"))


@unittest.skipIf(os.geteuid() != 0, "another user's links need root")
class OthersLinks(batch_test.Case):
    """A link of another user's on the output's way leads only where she may write herself."""

    def test_links_on_the_output_folders_way(self):
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("root-only"), 0o700)
        self.write("a.zeb")
        tmp = tempfile.mkdtemp(prefix="zeb-walk-out.", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chown(tmp, HER, HER)
        her_mkdir(self.path("home"), 0o755)
        her_mkdir(self.path("home/release-5"), 0o755)
        os.mkdir(self.path("common"))
        os.chmod(self.path("common"), 0o777)  # root's, but anyone may write it
        for base in (tmp, self.path("home")):
            her_symlink(self.path("root-only"), os.path.join(base, "sub"))
        her_symlink("release-5", self.path("home/current"))
        her_symlink(self.path("common"), self.path("home/common"))
        os.symlink(self.path("root-only"), self.path("mine"))  # root's own: followed
        refused = "a link leads where its owner may not write"
        # (-o folder, the failure line or None, where the output lands)
        cases = [
            (os.path.join(tmp, "sub"), refused, None),
            (os.path.join(tmp, "sub/deeper"), refused, None),
            (self.path("home/sub"), refused, None),
            (self.path("home/current"), None, "home/release-5/a.txt"),
            (self.path("home/common"), None, "common/a.txt"),
            (self.path("mine"), None, "root-only/a.txt"),
        ]
        for out, line, lands in cases:
            with self.subTest(out=out):
                result = self.run_batch(["-o", out, "a.zeb"])
                if line is None:
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(self.read(lands), convert(b"a\tb\rc\r"))
                    os.unlink(self.path(lands))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode().splitlines()[0],
                                     "zeb-batch: %s: %s" % (out, line))
                self.assertEqual(os.listdir(self.path("root-only")), [])


@unittest.skipIf(os.geteuid() != 0, "mounting needs root")
class Mounts(batch_test.Case):
    """-r goes on across a mount point below the folder given, with the same checks."""

    def test_a_file_system_mounted_in_the_tree(self):
        os.makedirs(self.path("t/m"))
        self.write("t/x.zeb")
        if subprocess.run(["mount", "-t", "tmpfs", "none", self.path("t/m")],
                          capture_output=True).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", self.path("t/m")], check=True)
        self.write("t/m/s/y.zeb", b"y\t\r")
        for args, outputs in [(["-r", "t"], ["t/x.txt", "t/m/s/y.txt"]),
                              (["-r", "-o", "out", "t"], ["out/x.txt", "out/m/s/y.txt"])]:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual([self.read(o) for o in outputs],
                                 [convert(b"a\tb\rc\r"), convert(b"y\t\r")])


class Limits(batch_test.Case):
    """Trees and limits that any user can make: a 10,000-level tree, -j 1024, both under the
    common limit of 1024 open files."""

    @staticmethod
    def limit_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    def test_a_tree_ten_thousand_levels_deep(self):
        levels = 10000
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        os.mkdir("t", dir_fd=fd)
        for i in range(levels):
            nfd = os.open("t" if i == 0 else "d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            f = os.open("a.zeb", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, b"%d\t\r" % i)
            os.close(f)
            if i + 1 < levels:
                os.mkdir("d", dir_fd=fd)
        os.close(fd)
        # Python's own removal of so deep a tree overflows its recursion.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.path("t")], check=True)
        result = subprocess.run([PROGRAM, "-q", "-r", "t"], cwd=self.dir, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=200, preexec_fn=self.limit_files)
        self.assertEqual((result.returncode, result.stderr[:300]), (0, b""))
        fd = os.open(self.path("t"), os.O_RDONLY | os.O_DIRECTORY)
        for i in range(levels):
            f = os.open("a.txt", os.O_RDONLY, dir_fd=fd)
            self.assertEqual(os.read(f, 100), convert(b"%d\t\r" % i))
            os.close(f)
            if i + 1 < levels:
                nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nfd
        os.close(fd)

    def tearDown(self):
        pass  # the deep tree is too deep for the look for new files left behind

    def test_a_thousand_jobs_under_a_limit_of_a_thousand_files(self):
        names = []
        for i in range(3000):
            names.append("f%04d.zeb" % i)
            self.write(names[-1], b"%d\t\r" % i)
        result = subprocess.run([PROGRAM, "-q", "-j", "1024"] + names, cwd=self.dir,
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=200,
                                preexec_fn=self.limit_files)
        self.assertEqual((result.returncode, result.stderr[:300]), (0, b""))
        for i in (0, 1500, 2999):
            self.assertEqual(self.read("f%04d.txt" % i), convert(b"%d\t\r" % i))
        self.assertFalse([n for n in os.listdir(self.dir) if n.endswith(".part")])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    batch_test.PROGRAM = PROGRAM
    unittest.main()
