#!/usr/bin/env python3
"""zeb-batch as scripts and users meet it.

    batch_test.py PROGRAM [unittest arguments, e.g. -k Signals]

Each group is a table of cases; after every case no new file (".*.part") is left anywhere.
"""
import os
import pty
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import seccomp  # noqa: E402
from seccomp import JEQ, JSET, LD, RET, op  # noqa: E402

PROGRAM = None


def convert(data):
    return data.replace(b"\t", b"|").replace(b"\r", b"\r\n")


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeb-batch-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tearDown(self):
        for root, _, files in os.walk(self.dir):
            strays = [f for f in files if f.endswith(".part")]
            self.assertEqual(strays, [], "new files left in " + root)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def wait_for_output_bytes(self, process, timeout=30):
        # Until a new file (named or not) that `process` writes in the test's folder holds bytes.
        deadline = time.monotonic() + timeout
        fds = "/proc/%d/fd" % process.pid
        while True:
            for fd in os.listdir(fds):
                try:
                    target = os.readlink(os.path.join(fds, fd))
                    size = os.stat(os.path.join(fds, fd)).st_size
                except OSError:
                    continue  # closed meanwhile
                if target.startswith(self.dir + "/") and ".zeb" not in target and size > 0:
                    return
            self.assertIsNone(process.poll(), "ended before it wrote")
            self.assertLess(time.monotonic(), deadline, "nothing was written")
            time.sleep(0.005)

    def write(self, name, data=b"a\tb\rc\r", mode=None):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_batch(self, args, stdin=subprocess.DEVNULL, umask=None, limit=None, timeout=60):
        def prepare():
            if umask is not None:
                os.umask(umask)
            if limit is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return subprocess.run([PROGRAM] + args, cwd=self.dir, stdin=stdin, capture_output=True,
                              timeout=timeout, preexec_fn=prepare)


class Names(Case):
    """Names as the system spells them: every byte but NUL, the case kept, no wildcards."""

    CASES = [
        # (input name, output name)
        (b"plain.zeb", b"plain.txt"),
        (b"with blank.zeb", b"with blank.txt"),
        (b"+,:;<=>[]|.zeb", b"+,:;<=>[]|.txt"),
        (b"-leading.zeb", b"-leading.txt"),
        (b"new\nline.zeb", b"new\nline.txt"),
        (b"tab\tname.ZEB", b"tab\tname.txt"),
        (b"\xff\xfe odd.Zeb", b"\xff\xfe odd.txt"),
        (b"Mixed.Case", b"Mixed.Case.txt"),
        (b"star*.zeb", b"star*.txt"),
        (b"sub dir/inner.zeb", b"sub dir/inner.txt"),
    ]

    def test_each_name_converts_to_its_output(self):
        inputs = []
        for name, _ in self.CASES:
            self.write(os.fsdecode(name), b"x\ty\r" + name)
            inputs.append(os.fsdecode(name))
        # A file whose name is a pattern matching another is still only itself.
        self.write("starred.zeb")
        result = self.run_batch(["-q", "--"] + inputs)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for name, output in self.CASES:
            with self.subTest(name=name):
                self.assertEqual(self.read(os.fsdecode(output)), convert(b"x\ty\r" + name))
        self.assertFalse(os.path.exists(self.path("starred.txt")))

    def test_failure_lines_show_controls_as_question_marks(self):
        result = self.run_batch(["-j1", "nope\x1b[31m\x07.zeb", "gone\rback.zeb"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(), [
            "zeb-batch: nope?[31m?.zeb: No such file or directory",
            "zeb-batch: gone?back.zeb: No such file or directory",
            "zeb-batch: 0 converted, 0 skipped, 2 failed"])


class Options(Case):
    """The options, each against the outputs it is to make."""

    # (arguments, files made first, outputs expected)
    CASES = [
        (["-s", ".csv", "a.zeb", "b"], ["a.zeb", "b"], ["a.csv", "b.csv"]),
        (["--suffix=", "a.zeb"], ["a.zeb"], ["a"]),
        (["--suf=.out", "a.ZEB"], ["a.ZEB"], ["a.out"]),
        (["-o", "out/deep", "in/a.zeb", "b.zeb"], ["in/a.zeb", "b.zeb"],
         ["out/deep/a.txt", "out/deep/b.txt"]),
        (["--output-dir=out", "-rq", "tree"],
         ["tree/a.zeb", "tree/x/b.ZEB", "tree/x/y z/c.zeb", "tree/x/skip.dat"],
         ["out/a.txt", "out/x/b.txt", "out/x/y z/c.txt"]),
        (["-r", "tree/"], ["tree/a.zeb", "tree/x/b.zeb"], ["tree/a.txt", "tree/x/b.txt"]),
        (["-j", "1", "a.zeb", "b.zeb"], ["a.zeb", "b.zeb"], ["a.txt", "b.txt"]),
        (["--jobs=3", "-qj2", "a.zeb"], ["a.zeb"], ["a.txt"]),
        (["-o", "out", "-r", "tree", "a.zeb"], ["tree/t.zeb", "a.zeb"], ["out/t.txt", "out/a.txt"]),
    ]

    def test_options_make_their_outputs(self):
        for args, inputs, outputs in self.CASES:
            with self.subTest(args=args):
                self.setUp()
                for name in inputs:
                    self.write(name, name.encode() + b"\t\r")
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                made = sorted(os.path.relpath(os.path.join(root, f), self.dir)
                              for root, _, files in os.walk(self.dir) for f in files)
                self.assertEqual(made, sorted(inputs + outputs))
                self.tearDown()

    USAGE_ERRORS = [
        (["--bogus", "a.zeb"], "unrecognized option '--bogus'"),
        (["-x", "a.zeb"], "invalid option -- 'x'"),
        (["-j", "0", "a.zeb"], "the jobs are a number from 1 to 1024"),
        (["--jobs=four", "a.zeb"], "the jobs are a number from 1 to 1024"),
        (["-s", "a/b", "a.zeb"], "a suffix holds no '/'"),
        (["--output-dir=", "a.zeb"], "the output folder is empty"),
        (["--quiet=yes", "a.zeb"], "option '--quiet' takes no value"),
        (["a.zeb", "-o"], "option '-o' needs a value"),
        # An option's bytes come from outside: no control reaches the terminal.
        (["-\x1b", "a.zeb"], "invalid option -- '?'"),
        (["--out\x1b[2J=x", "a.zeb"], "unrecognized option '--out?[2J'"),
        (["a.zeb", "-\x9b2J"], "invalid option -- '?'"),
        (["a.zeb", "--\x07"], "unrecognized option '--?'"),
        ([], "no NAME given"),
        (["-q"], "no NAME given"),
    ]

    def test_usage_errors_say_what_and_hint_at_help(self):
        self.write("a.zeb")
        for args, error in self.USAGE_ERRORS:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "zeb-batch: " + error +
                                 "\nTry 'zeb-batch --help' for more information.\n")
                self.assertFalse(os.path.exists(self.path("a.txt")))

    def test_help_and_version_go_to_standard_output(self):
        for args, start in [(["--help"], "Usage: zeb-batch [OPTION]... NAME...\n"),
                            (["--he", "--bogus"], "Usage: zeb-batch"),
                            (["--version"], "zeb-batch " + os.environ["ZEB_VERSION"] + "\n")]:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.decode().startswith(start))


class FilesFrom(Case):
    """--files-from: names one a line or (-0) ended by NUL; standard input only as "-"."""

    NAMES = ["a b.zeb", "-dash.zeb", "c\td.zeb"]

    def test_names_from_a_file_and_from_standard_input(self):
        for null, source in [(False, "list"), (True, "list"), (False, "-"), (True, "-")]:
            with self.subTest(null=null, source=source):
                self.setUp()
                names = self.NAMES + (["new\nline.zeb"] if null else [])
                for name in names:
                    self.write(name)
                text = ("\0" if null else "\n").join(names).encode() + (b"\0" if null else b"\n\n")
                args = ["--files-from=" + source] + (["-0"] if null else [])
                if source == "list":
                    self.write("list", text)
                    result = self.run_batch(args)
                else:
                    result = subprocess.run([PROGRAM] + args, cwd=self.dir, input=text,
                                            capture_output=True, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                for name in names:
                    self.assertEqual(self.read(name[:-4] + ".txt"), convert(b"a\tb\rc\r"))
                self.tearDown()

    def test_standard_input_is_never_read_otherwise(self):
        self.write("a.zeb")
        # A pipe that stays open and holds bytes: read, it would hang the run or lose them.
        reader, writer = os.pipe()
        os.write(writer, b"keys\n")
        try:
            result = self.run_batch(["a.zeb"], stdin=reader, timeout=20)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertEqual(os.read(reader, 100), b"keys\n")
        finally:
            os.close(reader)
            os.close(writer)

    def test_a_missing_list_is_named(self):
        result = self.run_batch(["--files-from=nowhere"])
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"zeb-batch: nowhere: No such file or directory\n"))

    def test_a_list_from_a_shells_process_substitution(self):
        self.write("a b.zeb")
        result = subprocess.run(["bash", "-c", '"$0" --files-from=<(printf "a b.zeb\\n")', PROGRAM],
                                cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.read("a b.txt"), convert(b"a\tb\rc\r"))

    @unittest.skipIf(os.geteuid() != 0, "giving a link or a FIFO to another user needs root")
    def test_another_users_list_in_a_shared_folder_is_refused(self):
        # Whoever may write the folder must not choose the names a batch of root's converts.
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        self.write("victim.zeb")
        self.write("names", b"victim.zeb\n")
        os.symlink("../names", self.path("shared/link"))
        os.mkfifo(self.path("shared/fifo"))
        for entry in ("shared/link", "shared/fifo"):
            os.lchown(self.path(entry), 65534, 65534)
        for entry in ("shared/link", "shared/fifo"):
            with self.subTest(entry=entry):
                result = self.run_batch(["--files-from=" + entry], timeout=20)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, "zeb-batch: %s: Permission denied\n" % entry))
                self.assertFalse(os.path.exists(self.path("victim.txt")))


class Failures(Case):
    """Each failing file named with its reason, its old output untouched, the others converted."""

    def make(self, setup):
        self.write("good.zeb")
        self.write("a.zeb", b"new\t\r")
        setup(self)

    # (what is made, arguments, the failing name and reason, a file that must stay as made); each
    # run also converts good.zeb, to good.txt
    CASES = [
        ("missing input", lambda t: None, ["missing.zeb"], "missing.zeb: No such file or directory",
         None),
        ("folder without -r", lambda t: os.mkdir(t.path("dir.zeb")), ["dir.zeb"],
         "dir.zeb: Is a directory", None),
        ("FIFO input", lambda t: os.mkfifo(t.path("fifo.zeb")), ["fifo.zeb"],
         "fifo.zeb: not a regular file", None),
        ("output is a link", lambda t: (t.write("target", b"kept"),
                                        os.symlink("target", t.path("a.txt"))),
         ["a.zeb"], "a.txt: the output is a symbolic link", "target"),
        ("output is a dangling link", lambda t: os.symlink("nowhere", t.path("a.txt")),
         ["a.zeb"], "a.txt: the output is a symbolic link", None),
        ("output is a FIFO", lambda t: os.mkfifo(t.path("a.txt")), ["a.zeb"],
         "a.txt: not a regular file", None),
        ("output is a folder", lambda t: os.mkdir(t.path("a.txt")), ["a.zeb"],
         "a.txt: Is a directory", None),
        ("output is the input by name", lambda t: None, ["--suffix=", "plain"],
         "plain: the output is the input", "plain"),
        ("output is the input by hard link", lambda t: os.link(t.path("a.zeb"), t.path("a.txt")),
         ["a.zeb"], "a.txt: the output is the input", "a.zeb"),
        ("output is the input by link", lambda t: os.symlink("a.zeb", t.path("a.txt")),
         ["a.zeb"], "a.txt: the output is the input", "a.zeb"),
        ("output is the input by another path",
         lambda t: (os.mkdir(t.path("in")), t.write("in/b.zeb"), os.symlink("in", t.path("via"))),
         ["in/b.zeb", "-o", "via", "--suffix=.zeb"], "via/b.zeb: the output is the input",
         "in/b.zeb"),
        ("two inputs, one output", lambda t: t.write("a.ZEB", b"other"), ["a.zeb", "a.ZEB"],
         "a.ZEB: another input of this run has the same output", None),
        # As zeb keeps it: no write bit at all, which even root keeps.
        ("read-only old output", lambda t: t.write("a.txt", b"kept", mode=0o444), ["a.zeb"],
         "a.txt: the output is read-only", "a.txt"),
    ]

    def test_each_failure_is_named_and_the_others_convert(self):
        for what, setup, args, line, kept in self.CASES:
            with self.subTest(what):
                self.setUp()
                self.write("good.zeb")
                self.write("a.zeb", b"new\t\r")
                self.write("plain", b"plain\t")
                setup(self)
                before = self.read(kept) if kept else None
                good = self.path("good.zeb")  # by its whole name: the output beside it
                result = self.run_batch(args + [good])
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "zeb-batch: " + line)
                self.assertRegex(lines[-1], r"^zeb-batch: \d+ converted, 0 skipped, 1 failed$")
                self.assertEqual(len(lines), 2)
                good_output = os.path.join(*(["via"] if "via" in args else []),
                                           "good" + (".zeb" if "via" in args else
                                                     "" if "--suffix=" in args else ".txt"))
                self.assertEqual(self.read(good_output), convert(b"a\tb\rc\r"))
                if kept:
                    self.assertEqual(self.read(kept), before)
                self.tearDown()

    # (what, the input, how it is made or None, the reason); each run with -o out
    NO_DATA = [
        ("a pseudo-file whose length reads as 0", "/proc/cpuinfo", None,
         "a file the system makes up as it is read"),
        ("a pseudo-file that never ends", "/proc/self/pagemap", None,
         "a file the system makes up as it is read"),
        ("a file of /sys, whose length is a page it does not hold",
         "/sys/devices/system/cpu/online", None, "a file the system makes up as it is read"),
        ("a device", "/dev/zero", None, "not a regular file"),
        ("a socket", "sock.zeb", lambda t: t.bind_socket("sock.zeb"), "not a regular file"),
    ]

    def bind_socket(self, name):
        import socket
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(self.path(name))

    def test_inputs_that_are_no_files_of_data(self):
        # As zeb refuses them: nothing read from them or made of them, the others converted.
        for what, name, make, reason in self.NO_DATA:
            with self.subTest(what):
                self.setUp()
                self.write("good.zeb")
                if make:
                    make(self)
                result = self.run_batch(["-o", "out", name, "good.zeb"], timeout=20)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (1, "zeb-batch: %s: %s\nzeb-batch: 1 converted, 0 skipped, 1 failed\n"
                                  % (name, reason)))
                self.assertEqual(os.listdir(self.path("out")), ["good.txt"])
                self.tearDown()

    def test_an_input_that_shrinks_meanwhile(self):
        # Read to the length taken at its open, and no further: an end before it is a failure.
        big = self.path("big.zeb")
        with open(big, "wb") as f:
            f.truncate(8 << 30)
        self.write("big.txt", b"old big")
        process = subprocess.Popen([PROGRAM, "big.zeb"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.wait_for_output_bytes(process)
        os.truncate(big, 1 << 20)
        _, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, err.decode()),
                         (1, "zeb-batch: big.zeb: the file became shorter while it was read\n"
                          "zeb-batch: 0 converted, 0 skipped, 1 failed\n"))
        self.assertEqual(self.read("big.txt"), b"old big")

    @unittest.skipIf(os.geteuid() != 0, "another user's old output needs root")
    def test_an_old_output_of_another_user_is_read_only(self):
        # Run as nobody in a folder all may write: the folder allows the rename, the file not.
        os.chmod(self.dir, 0o777)
        self.write("a.zeb", mode=0o644)
        self.write("a.txt", b"root's", mode=0o644)
        # The build tree may lie below a folder only root may enter: nobody runs a copy.
        os.mkdir(self.path("bin"), 0o755)
        program = shutil.copy(PROGRAM, self.path("bin"))
        result = subprocess.run([program, "a.zeb"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60,
                                preexec_fn=lambda: (os.setgroups([]), os.setgid(65534),
                                                    os.setuid(65534)))
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (1, "zeb-batch: a.txt: the output is read-only\n"
                          "zeb-batch: 0 converted, 0 skipped, 1 failed\n"))
        self.assertEqual(self.read("a.txt"), b"root's")

    def test_an_output_folder_that_is_a_file(self):
        self.write("file", b"kept")
        self.write("a.zeb")
        result = self.run_batch(["-o", "file", "a.zeb"])
        self.assertEqual((result.returncode, result.stderr.decode()), (1, "zeb-batch: file: Not a directory\n"
                         "zeb-batch: 0 converted, 0 skipped, 1 failed\n"))
        self.assertEqual(self.read("file"), b"kept")

    def test_a_full_standard_error_that_does_not_block_is_waited_for(self):
        # A non-blocking pipe read only later: every failure is still named, none dropped.
        self.write("good.zeb")
        names = ["missing%04d.zeb" % i for i in range(2000)]
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        process = subprocess.Popen([PROGRAM, "-q"] + names + ["good.zeb"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        time.sleep(0.5)  # the pipe is full by now
        with os.fdopen(reader, "rb") as f:
            lines = f.read().decode().splitlines()
        self.assertEqual(process.wait(timeout=60), 1)
        self.assertEqual(sorted(lines[:-1]),
                         ["zeb-batch: %s: No such file or directory" % n for n in names])
        self.assertEqual(lines[-1], "zeb-batch: 1 converted, 0 skipped, 2000 failed")
        self.assertEqual(self.read("good.txt"), convert(b"a\tb\rc\r"))

    def test_a_write_that_fails_leaves_the_old_output(self):
        self.write("big.zeb", b"\r" * 100000)
        self.write("big.txt", b"old")
        result = self.run_batch(["big.zeb"], limit=65536)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines()[0], "zeb-batch: big.txt: File too large")
        self.assertEqual(self.read("big.txt"), b"old")

    @unittest.skipIf(os.geteuid() != 0, "giving a link to another user needs root")
    def test_another_users_link_in_a_shared_folder_is_not_followed(self):
        # As the kernel's protected_symlinks would, whatever it is set to: the link's owner is
        # neither the one running the batch, nor root, nor the folder's owner.
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        os.mkdir(self.path("real"))
        self.write("a.zeb")
        for link, target in [("shared/in.zeb", "../a.zeb"), ("shared/out", "../real")]:
            os.symlink(target, self.path(link))
            os.lchown(self.path(link), 65534, 65534)
        for args, line in [(["shared/in.zeb"], "shared/in.zeb: Permission denied"),
                           (["-o", "shared/out", "a.zeb"], "shared/out: Permission denied"),
                           (["-o", "shared/out/deeper", "a.zeb"],
                            "shared/out/deeper: Permission denied")]:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stderr.decode().splitlines()[0]),
                                 (1, "zeb-batch: " + line))
                self.assertEqual(os.listdir(self.path("real")), [])
                self.assertFalse(os.path.exists(self.path("shared/in.txt")))

    @unittest.skipIf(os.geteuid() == 0, "root reads and writes whatever the modes say")
    def test_rights_that_are_missing(self):
        self.write("locked.zeb", mode=0)
        os.mkdir(self.path("ro"))
        self.write("ro/a.zeb")
        os.chmod(self.path("ro"), 0o555)
        self.addCleanup(os.chmod, self.path("ro"), 0o755)
        result = self.run_batch(["-j1", "locked.zeb", "ro/a.zeb"])
        self.assertEqual(result.stderr.decode().splitlines()[:2], [
            "zeb-batch: locked.zeb: Permission denied", "zeb-batch: ro/a.txt: Permission denied"])


class Modes(Case):
    """The output's mode: owner read and write, at most the input's for group and others, less
    the umask, never execute or special bits; the old output's mode does not carry over."""

    # (input mode, umask, old output's mode or None, output mode)
    CASES = [
        (0o644, 0o022, None, 0o644),
        (0o600, 0o022, None, 0o600),
        (0o666, 0o000, None, 0o666),
        (0o755, 0o000, None, 0o644),
        (0o4777, 0o000, None, 0o666),
        (0o604, 0o000, None, 0o604),
        (0o666, 0o027, None, 0o640),
        (0o400, 0o022, 0o777, 0o600),
        (0o644, 0o077, 0o666, 0o600),
    ]

    def test_output_modes(self):
        for mode, umask, old, expected in self.CASES:
            with self.subTest(mode=oct(mode), umask=oct(umask), old=old):
                for name in ("a.zeb", "a.txt"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                self.write("a.zeb", mode=mode)
                if old is not None:
                    self.write("a.txt", b"old", mode=old)
                result = self.run_batch(["a.zeb"], umask=umask)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("a.txt")).st_mode), expected)

    @unittest.skipIf(os.geteuid() != 0, "giving a folder to another group needs root")
    def test_group_rights_follow_who_the_group_is(self):
        # A team's setgid folder gives the outputs its group: a private input's group rights go
        # to that group only when it is the input's own.
        team = 4242
        os.mkdir(self.path("team"))
        os.chown(self.path("team"), 0, team)
        os.chmod(self.path("team"), 0o2770)
        # (the input's group, its mode, the output's mode)
        for group, mode, expected in [(0, 0o640, 0o600), (0, 0o664, 0o644), (team, 0o640, 0o640),
                                      (team, 0o600, 0o600)]:
            with self.subTest(group=group, mode=oct(mode)):
                for old in (False, True):
                    self.write("a.zeb", mode=mode)
                    os.chown(self.path("a.zeb"), 0, group)
                    if not old and os.path.exists(self.path("team/a.txt")):
                        os.unlink(self.path("team/a.txt"))
                    result = self.run_batch(["-o", "team", "a.zeb"], umask=0o022)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    st = os.stat(self.path("team/a.txt"))
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (expected, team))


class Signals(Case):
    """SIGINT, SIGTERM and SIGHUP: no new file started, the ones in progress abandoned (their new
    files removed, their old outputs as they were), the counts, the end by the signal."""

    def test_a_signal_in_the_middle_of_a_large_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.setUp()
                self.write("small.zeb")
                self.write("small.txt", b"old small")
                big = self.path("big.zeb")
                with open(big, "wb") as f:
                    f.truncate(8 << 30)  # sparse: read fast, written for as long as it takes
                self.write("big.txt", b"old big")
                process = subprocess.Popen([PROGRAM, "-j", "1", "big.zeb", "small.zeb"],
                                           cwd=self.dir, stdin=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE)
                self.wait_for_output_bytes(process)
                process.send_signal(sig)
                _, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, -sig)
                self.assertEqual(err.decode(), "zeb-batch: stopped by %s: 0 converted, "
                                 "0 skipped, 2 not converted\n" % sig.name)
                self.assertEqual(self.read("big.txt"), b"old big")
                self.assertEqual(self.read("small.txt"), b"old small")
                self.tearDown()
                shutil.rmtree(self.dir, True)

    def wait_for_handler(self, process, sig):
        # Until the program has its handler of `sig`, the signal would end it by its default.
        deadline = time.monotonic() + 30
        while True:
            with open("/proc/%d/status" % process.pid) as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
            if caught >> (sig - 1) & 1:
                return
            self.assertLess(time.monotonic(), deadline, "no handler of " + sig.name)
            time.sleep(0.005)

    def test_a_signal_while_names_are_read(self):
        # Names from a pipe whose writer never ends it: the read gives way to the signal.
        reader, writer = os.pipe()
        self.addCleanup(os.close, writer)
        os.write(writer, b"a.zeb\n")
        process = subprocess.Popen([PROGRAM, "--files-from=-"], cwd=self.dir, stdin=reader,
                                   stderr=subprocess.PIPE)
        os.close(reader)
        self.wait_for_handler(process, signal.SIGTERM)
        time.sleep(0.1)  # into the read
        process.send_signal(signal.SIGTERM)
        err = process.stderr.read()
        self.assertEqual(process.wait(timeout=30), -signal.SIGTERM)
        self.assertEqual(err, b"zeb-batch: stopped by SIGTERM: 0 converted, 0 skipped, 0 not converted\n")

    def test_a_signal_while_a_fifo_of_names_waits_for_its_writer(self):
        # A FIFO with no writer yet: the signal stops the wait, as it does a pipe's read.
        os.mkfifo(self.path("names"))
        process = subprocess.Popen([PROGRAM, "--files-from=names"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.wait_for_handler(process, signal.SIGTERM)
        time.sleep(0.1)  # into the open
        process.send_signal(signal.SIGTERM)
        try:
            err = process.communicate(timeout=10)[1]
        finally:
            process.kill()
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertEqual(err, b"zeb-batch: stopped by SIGTERM: 0 converted, 0 skipped, 0 not converted\n")
        # A writer that comes later still gives its names.
        self.write("a.zeb")
        process = subprocess.Popen([PROGRAM, "-q", "--files-from=names"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL)
        time.sleep(0.2)
        with open(self.path("names"), "wb") as f:
            f.write(b"a.zeb\n")
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(self.read("a.txt"), convert(b"a\tb\rc\r"))

    # (arguments, the stream left full and unread, the line of the stop: whether it reaches a
    # standard error that is read)
    FULL = [
        (["-c", "big.zeb"], "stdout", True, "pipe"),
        (["-"], "stdout", True, "pipe"),
        (["-v", "a.zeb", "b.zeb"], "stdout", True, "pipe"),
        (["missing.zeb", "a.zeb"], "stderr", False, "pipe"),
        # A socket cannot be opened anew as a description of zeb-batch's own.
        (["-c", "big.zeb"], "stdout", True, "socket"),
        (["-v", "a.zeb", "b.zeb"], "stdout", True, "socket"),
    ]

    def full_pipe(self, kind="pipe"):
        # A pipe (or socket) whose reader never reads, filled up: the next write blocks.
        if kind == "socket":
            ends = socket.socketpair()
            reader, writer = (end.detach() for end in ends)
        else:
            reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        os.set_blocking(writer, False)
        try:
            while True:
                os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        return writer

    def test_a_signal_while_a_write_waits_for_room(self):
        # A full standard output or error that no one reads: the write gives way to the signal,
        # which ends the batch at once, its new files removed.
        for args, full, line, kind in self.FULL:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(args=args, kind=kind, signal=sig.name):
                    self.setUp()
                    self.write("a.zeb")
                    self.write("b.zeb")
                    self.write("big.zeb", b"\r" * (4 << 20))
                    writer = self.full_pipe(kind)
                    streams = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE,
                               full: writer}
                    with open(self.path("big.zeb"), "rb") as data:
                        process = subprocess.Popen([PROGRAM] + args, cwd=self.dir, stdin=data,
                                                   stdout=streams["stdout"],
                                                   stderr=streams["stderr"])
                    os.close(writer)
                    self.wait_for_handler(process, sig)
                    time.sleep(0.3)  # into the write
                    process.send_signal(sig)
                    try:
                        err = process.communicate(timeout=10)[1]
                    finally:
                        process.kill()
                    self.assertEqual(process.returncode, -sig)
                    if line:
                        self.assertRegex(err.decode(), "zeb-batch: stopped by %s: " % sig.name)
                    self.tearDown()
                    shutil.rmtree(self.dir, True)

    def test_an_ignored_hangup_stays_ignored(self):
        # As under nohup: SIGHUP changes nothing, SIGTERM still stops the batch.
        process = subprocess.Popen([PROGRAM, "--files-from=-"], cwd=self.dir,
                                   stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.wait_for_handler(process, signal.SIGTERM)
        process.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, -signal.SIGTERM)


class Kills(Case):
    """SIGKILL in the middle of a batch: nothing to clean up, no hidden new file left behind,
    every output either its old file or the whole new one."""

    FILES = 16
    JOBS = 4

    def make_inputs(self):
        inputs = {}
        for i in range(self.FILES):
            name = "f%02d.zeb" % i
            inputs[name] = (b"%d\t" % i) + b"ab\tc\r" * (1200 << 10)
            self.write(name, inputs[name])
        return inputs

    def reset_outputs(self):
        # Every other output has an old file, which is replaced by a rename.
        for i in range(self.FILES):
            path = self.path("f%02d.txt" % i)
            if os.path.exists(path):
                os.unlink(path)
            if i % 2 == 0:
                self.write("f%02d.txt" % i, b"old %d" % i)

    def test_a_kill_leaves_no_new_file_behind(self):
        inputs = self.make_inputs()
        args = [PROGRAM, "-q", "-j", str(self.JOBS)] + sorted(inputs)
        whole = []
        for _ in range(2):
            self.reset_outputs()
            start = time.monotonic()
            subprocess.run(args, cwd=self.dir, stdin=subprocess.DEVNULL, check=True, timeout=120)
            whole.append(time.monotonic() - start)
        runs, killed, runs_with_strays = 20, 0, 0
        for run in range(runs):
            with self.subTest(run=run):
                self.reset_outputs()
                process = subprocess.Popen(args, cwd=self.dir, stdin=subprocess.DEVNULL)
                self.wait_for_output_bytes(process)
                time.sleep(min(whole) * (run % 10) / 40)
                process.kill()
                # A run that ended first (a busy machine's timing) is checked all the same.
                status = process.wait(timeout=60)
                self.assertIn(status, (0, -signal.SIGKILL))
                killed += status == -signal.SIGKILL
                names = os.listdir(self.dir)
                strays = [n for n in names if n.endswith(".part")]
                # Only between the naming of a whole new file and its rename over an old output.
                for stray in strays:
                    self.assertRegex(stray, r"^\.f\d[02468]\.txt\.")
                    self.assertEqual(self.read(stray), convert(inputs[stray[1:4] + ".zeb"]))
                    os.unlink(self.path(stray))
                self.assertLessEqual(len(strays), self.JOBS)
                runs_with_strays += bool(strays)
                for i in range(self.FILES):
                    output = "f%02d.txt" % i
                    new = convert(inputs["f%02d.zeb" % i])
                    if output in names:
                        self.assertIn(self.read(output), [new, b"old %d" % i], output)
                    else:
                        self.assertEqual(i % 2, 1, output + " is gone")
        self.assertGreaterEqual(killed, runs * 3 // 4, "the runs ended before their kills")
        # That moment is a few system calls long: a kill in the writing of the data, as most are
        # here, falls outside it.
        self.assertLessEqual(runs_with_strays, runs // 5)


def refuse_unnamed_files():
    """In the child before exec: every open of an unnamed file (O_TMPFILE) fails with
    EOPNOTSUPP, as on a file system that makes none (NFS, FUSE, CIFS). x86-64 only."""
    o_tmpfile = 0o20000000  # without the O_DIRECTORY that os.O_TMPFILE holds
    openat, eopnotsupp = 257, 95
    seccomp.install(b"".join([
        op(LD, 4), op(JEQ, seccomp.ARCH_X86_64, 0, 4),  # another architecture: allowed
        op(LD, 0), op(JEQ, openat, 0, 2),               # another call: allowed
        op(LD, 32), op(JSET, o_tmpfile, 1, 0),          # the flags' low half
        op(RET, seccomp.ALLOW),
        seccomp.fail_with(eopnotsupp),
    ]))


class Unnamed(Case):
    """Where the file system makes no unnamed files, the new file is a named one beside the
    output: the same outputs, the same modes, nothing left behind."""

    @unittest.skipIf(os.uname().machine != "x86_64", "the filter is written for x86-64")
    def test_without_unnamed_files(self):
        # In a setgid folder of another group (as root), half of the outputs there already.
        os.mkdir(self.path("team"))
        if os.geteuid() == 0:
            os.chown(self.path("team"), 0, 4242)
        os.chmod(self.path("team"), 0o2770)
        expected_mode = 0o600 if os.stat(self.path("team")).st_gid != os.getgid() else 0o640
        names = [self.write("f%d.zeb" % i, b"%d\t\r" % i, mode=0o640) for i in range(6)]
        for refused in (True, False):
            with self.subTest(unnamed_files_refused=refused):
                for i in range(6):
                    output = self.path("team/f%d.txt" % i)
                    if os.path.exists(output):
                        os.unlink(output)
                    if i % 2:
                        self.write("team/f%d.txt" % i, b"old")
                result = subprocess.run(
                    [PROGRAM, "-o", "team"] + names, cwd=self.dir, stdin=subprocess.DEVNULL,
                    capture_output=True, timeout=60,
                    preexec_fn=refuse_unnamed_files if refused else None)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(sorted(os.listdir(self.path("team"))),
                                 ["f%d.txt" % i for i in range(6)])
                for i in range(6):
                    output = self.path("team/f%d.txt" % i)
                    self.assertEqual(self.read(output), convert(b"%d\t\r" % i))
                    self.assertEqual(stat.S_IMODE(os.stat(output).st_mode), expected_mode)


class Progress(Case):
    """The progress line: on a terminal only, cleared at the end, and never with -q."""

    def run_at_terminal(self, args):
        master, slave = pty.openpty()
        process = subprocess.Popen([PROGRAM] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        return process.wait(timeout=30), shown

    def test_progress_at_a_terminal(self):
        names = []
        for i in range(40):
            names.append(self.write("f%02d.zeb" % i, b"\r" * (1 << 20)).split("/")[-1])
        self.write("f00.zeb", b"\r" * (64 << 20))
        status, shown = self.run_at_terminal(["-j", "1"] + names + ["missing.zeb"])
        self.assertEqual(status, 1)
        self.assertIn(b" files, ", shown)
        self.assertRegex(shown, rb"\r\d+/41 files, [0-9.]+ [KMG]?i?B of 103\.0 MiB")
        self.assertIn(b"zeb-batch: missing.zeb: No such file or directory\r\n", shown)
        # Cleared before the last line: blanks over it, back to the line's start.
        self.assertTrue(shown.endswith(b"\rzeb-batch: 40 converted, 0 skipped, 1 failed\r\n"), shown[-200:])
        status, shown = self.run_at_terminal(["-q"] + names)
        self.assertEqual((status, shown), (0, b""))

    def test_no_progress_when_standard_error_is_no_terminal(self):
        self.write("a.zeb", b"\r" * (32 << 20))
        result = self.run_batch(["a.zeb"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))


class Filter(Case):
    """'-' converts standard input to standard output; -c converts named files to standard
    output, one after the other; converted data never goes to a terminal."""

    A, B = b"a\tb\rc\r", b"\t\r\n\x00"

    # (arguments, standard input, standard output expected)
    CASES = [
        (["-"], A, convert(A)),
        (["-q", "--", "-"], B, convert(B)),
        (["-"], b"", b""),
        (["-c", "a.zeb", "a.zeb"], b"", convert(A) * 2),
        (["--stdout", "b.zeb", "a.zeb"], b"", convert(B) + convert(A)),
        (["-c", "a.zeb", "-", "b.zeb"], b"in\r", convert(A) + b"in\r\n" + convert(B)),
        (["-cj4", "a.zeb", "b.zeb", "a.zeb"], b"", convert(A) + convert(B) + convert(A)),
        (["--output-file=-", "a.zeb"], b"", convert(A)),
    ]

    def test_streams_convert_in_order_from_a_pipe(self):
        for args, data, expected in self.CASES:
            with self.subTest(args=args):
                self.setUp()
                self.write("a.zeb", self.A)
                self.write("b.zeb", self.B)
                reader, writer = os.pipe()
                process = subprocess.Popen([PROGRAM] + args, cwd=self.dir, stdin=reader,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                os.close(reader)
                os.write(writer, data)
                os.close(writer)
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, err, out), (0, b"", expected))
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.zeb", "b.zeb"])
                self.tearDown()

    def test_a_fifo_is_read_only_as_standard_input(self):
        self.write("a.zeb")
        os.mkfifo(self.path("fifo.zeb"))
        result = self.run_batch(["fifo.zeb", "a.zeb"])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"zeb-batch: fifo.zeb: not a regular file\n", result.stderr)
        self.assertFalse(os.path.exists(self.path("fifo.txt")))
        # The same FIFO as standard input, through '-'.
        def feed():
            with open(self.path("fifo.zeb"), "wb") as f:
                f.write(b"x\ty\r")
        import threading
        writer = threading.Thread(target=feed)
        writer.start()
        with open(self.path("fifo.zeb"), "rb") as fifo:
            result = self.run_batch(["-"], stdin=fifo)
        writer.join()
        self.assertEqual((result.returncode, result.stderr, result.stdout), (0, b"", b"x|y\r\n"))

    def test_a_pipe_named_otherwise_is_refused(self):
        result = subprocess.run([PROGRAM, "/dev/stdin"], cwd=self.dir, input=b"a\r",
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, b"zeb-batch: /dev/stdin: not a regular file\n"
                         b"zeb-batch: 0 converted, 0 skipped, 1 failed\n")

    # (arguments, standard input is a list: a usage error when standard output is a terminal)
    TERMINAL = [["-c", "a.zeb"], ["-"], ["--output-file=-", "a.zeb"], ["-o", "out", "a.zeb", "-"]]

    def test_never_to_a_terminal(self):
        self.write("a.zeb")
        for args in self.TERMINAL:
            with self.subTest(args=args):
                master, slave = pty.openpty()
                result = subprocess.run([PROGRAM] + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=subprocess.PIPE, timeout=60)
                os.close(slave)
                os.set_blocking(master, False)
                try:
                    shown = os.read(master, 4096)
                except OSError:
                    shown = b""
                os.close(master)
                self.assertEqual((result.returncode, shown), (2, b""))
                self.assertTrue(result.stderr.startswith(
                    b"zeb-batch: converted data is not written to a terminal"), result.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.zeb"])

    def test_a_reader_that_leaves_is_one_failure(self):
        self.write("big.zeb", b"\r" * (4 << 20))
        for args in [["-c", "big.zeb", "big.zeb", "big.zeb"], ["-"]]:
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)  # gone before the first byte
                with open(self.path("big.zeb"), "rb") as data:
                    process = subprocess.run([PROGRAM] + args, cwd=self.dir, stdin=data,
                                             stdout=writer, stderr=subprocess.PIPE, timeout=60)
                os.close(writer)
                self.assertEqual(process.returncode, 1)
                failed = 3 if len(args) == 4 else 1
                self.assertEqual(process.stderr.decode(),
                                 "zeb-batch: standard output: Broken pipe\n"
                                 "zeb-batch: 0 converted, 0 skipped, %d failed\n" % failed)

    def test_a_closed_standard_output_is_a_failure(self):
        # The null device stands in for it; what would go there is lost: a failure, not status 0.
        self.write("a.zeb")
        for args, line in ((["-c", "a.zeb"], "zeb-batch: standard output: Bad file descriptor"),
                           (["--output-file=-", "a.zeb"],
                            "zeb-batch: standard output: Bad file descriptor"),
                           (["-v", "a.zeb"],
                            "zeb-batch: standard output: the lines of -v could not be written")):
            with self.subTest(args=args):
                result = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", PROGRAM] + args,
                                        cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines()[:1], [line])

    def test_a_closed_standard_input_is_a_failure(self):
        # The null device stands in for it: read as data or as the list it would be an empty
        # one, converted (or listing nothing) with status 0.
        self.write("a.zeb")
        for args, line in ((["-"], "zeb-batch: standard input: Bad file descriptor"),
                           (["-o", "out", "a.zeb", "-"],
                            "zeb-batch: standard input: Bad file descriptor"),
                           (["--files-from=-"], "zeb-batch: -: Bad file descriptor")):
            with self.subTest(args=args):
                result = subprocess.run(["sh", "-c", 'exec "$@" <&-', "sh", PROGRAM] + args,
                                        cwd=self.dir, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines()[:1], [line])
                self.assertEqual(result.stdout, b"")

    def test_a_signal_while_standard_input_waits(self):
        # A writer that never ends the pipe: the wait gives way to the signal.
        reader, writer = os.pipe()
        self.addCleanup(os.close, writer)
        os.write(writer, b"a\r")
        process = subprocess.Popen([PROGRAM, "-"], cwd=self.dir, stdin=reader,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(reader)
        self.assertEqual(process.stdout.read(3), b"a\r\n")  # converted as it came
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out), (-signal.SIGTERM, b""))
        self.assertEqual(err, b"zeb-batch: stopped by SIGTERM: 0 converted, 0 skipped, "
                         b"1 not converted\n")

    def test_a_4_gib_sparse_stream(self):
        # Past every 32-bit length, through a pipe, in bounded time; compared by checksum.
        import zlib
        size = 4 << 30
        head, tail = b"a\tb\r", b"c\r"
        with open(self.path("sparse"), "wb") as f:
            f.write(head)
            f.seek(size - len(tail))
            f.write(tail)
        cat = subprocess.Popen(["cat", "sparse"], cwd=self.dir, stdout=subprocess.PIPE)
        process = subprocess.Popen([PROGRAM, "-q", "-"], cwd=self.dir, stdin=cat.stdout,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cat.stdout.close()
        crc, length = 0, 0
        while True:
            chunk = process.stdout.read(1 << 20)
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
            length += len(chunk)
        self.assertEqual((process.wait(timeout=300), cat.wait(timeout=60)), (0, 0))
        process.stdout.close()
        with process.stderr:
            self.assertEqual(process.stderr.read(), b"")
        expected = zlib.crc32(convert(head))
        zeros = bytes(1 << 20)
        left = size - len(head) - len(tail)
        while left > 0:
            expected = zlib.crc32(zeros[:min(left, len(zeros))], expected)
            left -= min(left, len(zeros))
        expected = zlib.crc32(convert(tail), expected)
        self.assertEqual((length, crc), (size + 2, expected))

    USAGE = [
        (["-", "--files-from=-"],
         "'-' as a NAME cannot go with --files-from=-: both read standard input"),
        (["-c", "-o", "out", "a.zeb"], "-c (--stdout) cannot go with -o (--output-dir)"),
        (["-ct", "a.zeb"], "-c (--stdout) cannot go with -t (--times)"),
        (["-c", "--update", "a.zeb"], "-c (--stdout) cannot go with -u (--update)"),
        (["-t", "-"], "'-' as a NAME cannot go with -t (--times) or -u (--update)"),
        (["--output-file=x", "-r", "a.zeb"], "--output-file cannot go with -r (--recursive)"),
        (["--output-file=x", "--files-from=list"], "--output-file cannot go with --files-from"),
        (["--output-file=x", "a.zeb", "b.zeb"], "--output-file takes exactly one NAME"),
        (["--output-file=x"], "no NAME given"),
        (["-n", "--info", "a.zeb"], "-n (--dry-run) cannot go with --info"),
        (["--info", "-c", "a.zeb"], "--info cannot go with -c, --output-file, -t or -u"),
    ]

    def test_options_that_cannot_go_together(self):
        self.write("a.zeb")
        self.write("list", b"a.zeb\n")
        for args, error in self.USAGE:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr.decode(), "zeb-batch: " + error +
                                 "\nTry 'zeb-batch --help' for more information.\n")
                self.assertEqual(sorted(os.listdir(self.dir)), ["a.zeb", "list"])
        # A '-' in a list read from standard input: that input is the list.
        result = subprocess.run([PROGRAM, "--files-from=-"], cwd=self.dir,
                                input=b"a.zeb\n-\n", capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertFalse(os.path.exists(self.path("a.txt")))


class OutputFile(Case):
    """--output-file names the one output; the old output is replaced whole or kept."""

    # (arguments, standard input, file made, status, the line on standard error)
    CASES = [
        (["--output-file=out/Customers.csv", "a.zeb"], b"", "out/Customers.csv", 0, ""),
        (["--output-f", "old.txt", "a.zeb"], b"", "old.txt", 0, ""),
        (["--output-file=from stdin.csv", "-"], b"a\tb\rc\r", "from stdin.csv", 0, ""),
        (["--output-file=a.zeb", "a.zeb"], b"", None, 1, "zeb-batch: a.zeb: the output is the input\n"),
        (["--output-file=gone/x.csv", "a.zeb"], b"", None, 1,
         "zeb-batch: gone: No such file or directory\n"),
        (["--output-file=old.txt", "missing.zeb"], b"", None, 1,
         "zeb-batch: missing.zeb: No such file or directory\n"),
        # A name ending in '/' names a folder, as the system's create takes it.
        (["--output-file=out/", "a.zeb"], b"", None, 1, "zeb-batch: out/: Is a directory\n"),
        (["--output-file=gone/", "-"], b"a\r", None, 1, "zeb-batch: gone/: Is a directory\n"),
        (["-n", "--output-file=out/", "a.zeb"], b"", None, 1,
         "zeb-batch: out/: Is a directory\n"),
    ]

    def test_one_output_name(self):
        for args, data, made, status, line in self.CASES:
            with self.subTest(args=args):
                self.setUp()
                self.write("a.zeb")
                self.write("old.txt", b"old")
                os.mkdir(self.path("out"))
                result = subprocess.run([PROGRAM] + args, cwd=self.dir, input=data,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, b"")
                if made:
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(self.read(made), convert(b"a\tb\rc\r"))
                else:
                    self.assertTrue(result.stderr.decode().startswith(line), result.stderr)
                    self.assertEqual(self.read("old.txt"), b"old")
                    self.assertEqual(self.read("a.zeb"), b"a\tb\rc\r")
                self.assertFalse(os.path.exists(self.path("a.txt")))
                self.tearDown()


class Times(Case):
    """-t gives each output the input's times, to the nanosecond where the file system has them."""

    ATIME, MTIME = 1234567890123456789, 1300000000987654321

    def test_times_kept(self):
        for old_output in (False, True):
            with self.subTest(old_output=old_output):
                self.setUp()
                self.write("a.zeb")
                if old_output:
                    self.write("a.txt", b"old")
                os.utime(self.path("a.zeb"), ns=(self.ATIME, self.MTIME))
                result = self.run_batch(["-t", "a.zeb"])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                st = os.stat(self.path("a.txt"))
                self.assertEqual((st.st_atime_ns, st.st_mtime_ns), (self.ATIME, self.MTIME))
                self.assertEqual(self.read("a.txt"), convert(b"a\tb\rc\r"))
                self.tearDown()

    def test_times_far_from_1970(self):
        # Past 2262 the nanoseconds since 1970 outgrow 64 bits; before 1970 they are negative.
        # A rerun with -u then keeps the output.
        for ns in (10**19 + 123456789, 13000000000 * 10**9 + 1, -300000000 * 10**9 - 7):
            with self.subTest(ns=ns):
                self.setUp()
                self.write("a.zeb")
                try:
                    os.utime(self.path("a.zeb"), ns=(ns, ns))
                except OSError:
                    self.skipTest("the file system keeps no such time")
                if os.stat(self.path("a.zeb")).st_mtime_ns != ns:
                    self.skipTest("the file system keeps no such time")
                self.assertEqual(self.run_batch(["-t", "a.zeb"]).returncode, 0)
                st = os.stat(self.path("a.txt"))
                self.assertEqual((st.st_atime_ns, st.st_mtime_ns), (ns, ns))
                result = self.run_batch(["-uv", "a.zeb"])
                self.assertEqual(result.stdout, b"zeb-batch: 0 converted, 1 skipped, 0 failed\n")
                self.tearDown()

    def test_without_times_the_output_is_new(self):
        self.write("a.zeb")
        os.utime(self.path("a.zeb"), ns=(self.ATIME, self.MTIME))
        self.assertEqual(self.run_batch(["a.zeb"]).returncode, 0)
        self.assertGreater(os.stat(self.path("a.txt")).st_mtime_ns, self.MTIME)


class Update(Case):
    """-u keeps an output that is there and not older than its input; a skip is no failure."""

    T = 1600000000 * 10**9

    # (what the output is, its time against the input's in ns, converted)
    CASES = [
        ("missing", None, True),
        ("older by 10 s", -10 * 10**9, True),
        ("older by 1 ns", -1, True),
        ("equal", 0, False),
        ("newer", 5 * 10**9, False),
    ]

    def test_update_table(self):
        for what, offset, converted in self.CASES:
            with self.subTest(what):
                self.setUp()
                self.write("a.zeb")
                os.utime(self.path("a.zeb"), ns=(self.T, self.T))
                if offset is not None:
                    self.write("a.txt", b"old")
                    os.utime(self.path("a.txt"), ns=(self.T, self.T + offset))
                result = self.run_batch(["-uv", "a.zeb"])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read("a.txt"),
                                 convert(b"a\tb\rc\r") if converted else b"old")
                self.assertEqual(result.stdout.decode(),
                                 "a.zeb -> a.txt\nzeb-batch: 1 converted, 0 skipped, 0 failed\n"
                                 if converted else "zeb-batch: 0 converted, 1 skipped, 0 failed\n")
                self.tearDown()

    def test_a_rerun_with_times_converts_only_what_was_not_done(self):
        for name in ["a.zeb", "b.zeb", "c.zeb"]:
            self.write(name)
        self.assertEqual(self.run_batch(["-t", "a.zeb", "b.zeb"]).returncode, 0)
        result = self.run_batch(["-tuv", "a.zeb", "b.zeb", "c.zeb", "missing.zeb"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode(),
                         "c.zeb -> c.txt\nzeb-batch: 1 converted, 2 skipped, 1 failed\n")
        self.assertEqual(result.stderr.decode(),
                         "zeb-batch: missing.zeb: No such file or directory\n"
                         "zeb-batch: 1 converted, 2 skipped, 1 failed\n")


    def test_an_output_that_is_the_input_fails_as_without(self):
        # Not older than its input, being that input: still a failure, in the dry run too.
        for args in (["-u", "linked.zeb"], ["-u", "-s", ".zeb", "a.zeb"]):
            for dry in ([], ["-n"]):
                with self.subTest(args=dry + args):
                    self.setUp()
                    self.write("a.zeb")
                    self.write("linked.zeb")
                    os.link(self.path("linked.zeb"), self.path("linked.txt"))
                    result = self.run_batch(dry + args)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(b": the output is the input\n", result.stderr)
                    self.assertEqual(self.read(args[-1]), b"a\tb\rc\r")
                    self.tearDown()


class DryRun(Case):
    """-n changes nothing and creates nothing; it lists what would be done and names the
    failures known beforehand, with the status the real run would have."""

    def tree(self):
        found = {}
        for root, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                st = os.lstat(os.path.join(root, name))
                found[os.path.relpath(os.path.join(root, name), self.dir)] = (st.st_mtime_ns,
                                                                              st.st_size)
        return found

    # (arguments, lines on standard output, lines on standard error, status)
    CASES = [
        (["-n", "a.zeb", "b.ZEB"], ["a.zeb -> a.txt", "b.ZEB -> b.txt"], [], 0),
        (["-n", "-o", "new/deep", "a.zeb"], ["a.zeb -> new/deep/a.txt"], [], 0),
        (["-nr", "tree"], ["tree/a.zeb -> tree/a.txt", "tree/x.zeb -> tree/x.txt"], [], 0),
        (["-n", "missing.zeb", "tree", "fifo", "a.zeb"], ["a.zeb -> a.txt"],
         ["zeb-batch: tree: Is a directory", "zeb-batch: missing.zeb: No such file or directory",
          "zeb-batch: fifo: not a regular file",
          "zeb-batch: dry run: 1 to convert, 0 skipped, 3 failed"], 1),
        (["-n", "linked.zeb"], [], ["zeb-batch: linked.txt: the output is the input",
                                    "zeb-batch: dry run: 0 to convert, 0 skipped, 1 failed"], 1),
        (["-n", "-o", "out", "a.zeb", "tree/a.zeb"], ["a.zeb -> out/a.txt"],
         ["zeb-batch: tree/a.zeb: another input of this run has the same output",
          "zeb-batch: dry run: 1 to convert, 0 skipped, 1 failed"], 1),
        (["-nu", "a.zeb", "b.ZEB"], ["b.ZEB -> b.txt"], [], 0),
        (["-n", "ro.zeb"], [], ["zeb-batch: ro.txt: the output is read-only",
                                "zeb-batch: dry run: 0 to convert, 0 skipped, 1 failed"], 1),
        (["-nu", "ro.zeb"], [], [], 0),
        (["-nv", "-c", "a.zeb"], [], ["a.zeb -> -",
                                      "zeb-batch: dry run: 1 to convert, 0 skipped, 0 failed"], 0),
    ]

    def test_nothing_changes(self):
        for args, out, err, status in self.CASES:
            with self.subTest(args=args):
                self.setUp()
                self.write("a.zeb")
                self.write("b.ZEB")
                self.write("tree/x.zeb")
                self.write("tree/a.zeb", b"other")
                self.write("linked.zeb")
                os.link(self.path("linked.zeb"), self.path("linked.txt"))
                os.mkfifo(self.path("fifo"))
                if "-nu" in args:
                    self.write("a.txt", b"newer")
                if "ro.zeb" in args:
                    self.write("ro.zeb")
                    self.write("ro.txt", b"newer", 0o444)
                before = self.tree()
                result = self.run_batch(args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout.decode().splitlines(), out)
                self.assertEqual(sorted(result.stderr.decode().splitlines()[:-1]),
                                 sorted(err[:-1]))
                self.assertEqual(result.stderr.decode().splitlines()[-1:], err[-1:])
                self.assertEqual(self.tree(), before)
                self.tearDown()


class Verbose(Case):
    """-v names each converted file and sums up; to standard error when standard output
    carries the data."""

    def test_lines_and_summary(self):
        self.write("a.zeb")
        self.write("b\x1b[1m.zeb")
        result = self.run_batch(["-v", "a.zeb", "b\x1b[1m.zeb", "missing.zeb"])
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(sorted(lines[:-1]), ["a.zeb -> a.txt", "b?[1m.zeb -> b?[1m.txt"])
        self.assertEqual(lines[-1], "zeb-batch: 2 converted, 0 skipped, 1 failed")
        self.assertEqual(result.stderr.decode(), "zeb-batch: missing.zeb: No such file or directory\n"
                         "zeb-batch: 2 converted, 0 skipped, 1 failed\n")

    def test_to_standard_error_beside_the_data(self):
        self.write("a.zeb")
        for args in (["-vc", "a.zeb"], ["-v", "--output-file=-", "a.zeb"]):
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual((result.returncode, result.stdout), (0, convert(b"a\tb\rc\r")))
                self.assertEqual(result.stderr.decode(),
                                 "a.zeb -> -\nzeb-batch: 1 converted, 0 skipped, 0 failed\n")

    def test_a_listing_that_cannot_be_written_is_a_failure(self):
        # The lines of -v and -n are what the user asked for: lost on a full disk, status 1.
        self.write("a.zeb")
        for args, line in ((["-v", "a.zeb"], "the lines of -v could not be written"),
                           (["-n", "a.zeb"], "the list could not be written"),
                           (["-nv", "a.zeb"], "the list could not be written")):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([PROGRAM] + args, cwd=self.dir, stdout=full,
                                            stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines()[:1],
                                 ["zeb-batch: standard output: " + line])

    def test_quiet_without_verbose(self):
        self.write("a.zeb")
        result = self.run_batch(["a.zeb"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))


class Info(Case):
    """--info counts what each input holds, TAB-separated under a header, and writes nothing."""

    HEADER = "bytes\tlone_cr\tcrlf\tlone_lf\ttab\tnul\tunterminated\tname"
    BLOCK = 512 * 1024  # the reads' block: a CR LF across its edge is one pair

    # (name, bytes, the counts' line without its name)
    CASES = [
        ("empty", b"", "0\t0\t0\t0\t0\t0\tno"),
        ("records", b"a\tb\rc\r", "6\t2\t0\t0\t1\t0\tno"),
        ("crlf", b"a\r\nb\r\n", "6\t0\t2\t0\t0\t0\tyes"),
        ("lone lf", b"a\nb\r\n\n\r", "7\t1\t1\t2\t0\t0\tno"),
        ("nul", b"\x00x\x00\r", "4\t1\t0\t0\t0\t2\tno"),
        ("unterminated", b"a\rb", "3\t1\t0\t0\t0\t0\tyes"),
        ("cr lf at the block's edge", b"x" * (BLOCK - 1) + b"\r\n" + b"\r" * 20 + b"\n",
         "%d\t19\t2\t0\t0\t0\tyes" % (BLOCK + 22)),
        ("cr at the end of the block", b"x" * (BLOCK - 1) + b"\r", "%d\t1\t0\t0\t0\t0\tno" % BLOCK),
        ("tab\tand\nline", b"\t", "1\t0\t0\t0\t1\t0\tyes"),
    ]

    def test_counts(self):
        names = []
        for name, data, _ in self.CASES:
            self.write(name, data)
            names.append(name)
        before = sorted(os.listdir(self.dir))
        result = self.run_batch(["--info"] + names)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        expected = [self.HEADER] + [counts + "\t" + name.replace("\t", "?").replace("\n", "?")
                                    for name, _, counts in self.CASES]
        self.assertEqual(result.stdout.decode().split("\n"), expected + [""])
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_standard_input_folders_and_failures(self):
        self.write("tree/a.zeb", b"\r\n")
        result = subprocess.run([PROGRAM, "--info", "-", "missing", "tree"],
                                cwd=self.dir, input=b"x\ty\r\n", capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode().splitlines(),
                         [self.HEADER, "5\t0\t1\t0\t1\t0\tyes\t-"])
        self.assertEqual(result.stderr.decode(), "zeb-batch: missing: No such file or directory\n"
                         "zeb-batch: tree: Is a directory\n")
        result = self.run_batch(["--info", "-r", "tree"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode().splitlines(),
                         [self.HEADER, "2\t0\t1\t0\t0\t0\tyes\ttree/a.zeb"])
        self.assertEqual(sorted(os.listdir(self.dir)), ["tree"])


    def test_a_reader_that_leaves(self):
        self.write("a.zeb")
        reader, writer = os.pipe()
        os.close(reader)
        result = subprocess.run([PROGRAM, "--info", "a.zeb", "a.zeb"], cwd=self.dir,
                                stdout=writer, stderr=subprocess.PIPE, timeout=60)
        os.close(writer)
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"zeb-batch: standard output: the counts could not be written\n"))


class SameInput(Case):
    """The same input named twice for the same output is converted once; a hard link with an
    output of its own is a job of its own."""

    # (arguments, outputs expected)
    CASES = [
        (["a.zeb", "a.zeb"], ["a.txt"]),
        (["a.zeb", "./a.zeb", "DIR/a.zeb"], ["a.txt"]),
        (["-o", "out", "a.zeb", "sub/a.zeb"], ["out/a.txt"]),
        (["-o", "out", "a.zeb", "sub/link.zeb"], ["out/a.txt", "out/link.txt"]),
        (["-o", "out", "-r", "sub", "sub/a.zeb"], ["out/a.txt", "out/link.txt"]),
    ]

    def test_converted_once(self):
        for args, outputs in self.CASES:
            with self.subTest(args=args):
                self.setUp()
                self.write("a.zeb")
                os.mkdir(self.path("sub"))
                os.link(self.path("a.zeb"), self.path("sub", "a.zeb"))
                os.link(self.path("a.zeb"), self.path("sub", "link.zeb"))
                args = [a.replace("DIR", self.dir) for a in args]
                result = self.run_batch(["-v"] + args)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout.decode().splitlines()[-1],
                                 "zeb-batch: %d converted, 0 skipped, 0 failed" % len(outputs))
                for output in outputs:
                    self.assertEqual(self.read(output), convert(b"a\tb\rc\r"))
                self.tearDown()

    # A missing input whose output another input (or another missing name) has is missing,
    # not another input: (arguments, failure lines, converted).
    MISSING = [
        (["nope.zeb", "./nope.zeb"], ["nope.zeb: No such file or directory",
                                      "./nope.zeb: No such file or directory"], 0),
        (["-o", "out", "a.zeb", "sub/a.zeb"], ["sub/a.zeb: No such file or directory"], 1),
        (["-o", "out", "sub/nope.zeb", "nope.zeb"], ["nope.zeb: No such file or directory",
                                                     "sub/nope.zeb: No such file or directory"],
         0),
    ]

    def test_a_missing_input_with_a_taken_output(self):
        self.write("a.zeb")
        os.mkdir(self.path("sub"))
        for args, lines, converted in self.MISSING:
            with self.subTest(args=args):
                result = self.run_batch(args)
                self.assertEqual(result.returncode, 1)
                got = result.stderr.decode().splitlines()
                self.assertEqual(sorted(got[:-1]), sorted("zeb-batch: " + line for line in lines))
                self.assertEqual(got[-1], "zeb-batch: %d converted, 0 skipped, %d failed"
                                 % (converted, len(lines)))


class Parallel(Case):
    """The README's GNU parallel recipe, with this machine as its only host."""

    @unittest.skipIf(shutil.which("parallel") is None, "GNU parallel is not installed")
    def test_parallel_recipe(self):
        names = ["one two.zeb", "three.zeb", "four five.ZEB", "-dash.zeb"]
        for name in names:
            self.write(name, name.encode() + b"\t\r")
        env = dict(os.environ, PATH=os.path.dirname(PROGRAM) + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["parallel", "--will-cite", "-S", ":", "--trc", "{.}.txt",
                                 "zeb-batch", "-q", "--", "{}", ":::"] + names, cwd=self.dir, env=env,
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in names:
            self.assertEqual(self.read(name[:-4] + ".txt"), convert(name.encode() + b"\t\r"))


class Readme(Case):
    """The lines of the README's zeb-batch section are those of the manual's EXAMPLES, and they
    do what the README says over a folder whose name has a blank (the parallel line with this
    machine as its only host)."""

    SOURCES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def blocks(self):
        text = open(os.path.join(self.SOURCES, "README.md")).read()
        section = text[text.index("\n### zeb-batch\n"):]
        section = section[:section.index("\n## ")]
        blocks, block = [], []
        for line in section.split("\n") + [""]:
            if line.startswith("    "):
                block.append(line[4:])
            elif block and not line.strip():
                blocks.append("\n".join(block))
                block = []
        return blocks

    def test_the_readme_lines_are_the_manuals_and_work(self):
        page = open(os.path.join(self.SOURCES, "man", "zeb-batch.1")).read()
        examples = page[page.index("\n.SH EXAMPLES\n"):page.index("\n.SH SEE ALSO\n")]
        shown = [re.sub(r"\\-|\\\(aq", lambda m: {"\\-": "-", "\\(aq": "'"}[m.group(0)], b)
                 for b in re.findall(r"^\.EX\n(.*?)\n\.EE$", examples, re.S | re.M)]
        blocks = self.blocks()
        self.assertGreaterEqual(len(blocks), 3)
        env = dict(os.environ, PATH=os.path.dirname(PROGRAM) + os.pathsep + os.environ["PATH"])
        for block in blocks:
            with self.subTest(block=block):
                for line in block.split("\n"):
                    self.assertIn(line, shown)
                if "parallel" in block and shutil.which("parallel") is None:
                    continue
                self.setUp()
                for name in ["old system/a b.zeb", "old system/c.ZEB", "old system/sub/d.zeb"]:
                    self.write(name, name.encode() + b"\t\r")
                if "parallel" in block:
                    block = block.replace("host1,host2", ":").replace("parallel", "parallel --will-cite")
                    cwd = self.path("old system")
                else:
                    cwd = self.dir
                result = subprocess.run(["bash", "-c", block], cwd=cwd, env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                # With no host but this one, parallel says that it copies nothing.
                err = result.stderr.replace(b"parallel: Warning: --trc ignored as there are no "
                                            b"remote --sshlogin.\n", b"")
                self.assertEqual((result.returncode, err), (0, b""))
                expected = {" -o ": ["converted/a b.txt", "converted/c.txt", "converted/sub/d.txt"],
                            "find": ["old system/a b.txt", "old system/c.txt",
                                     "old system/sub/d.txt"]}
                # The shell's pattern has a case; zeb-batch's -r and find -iname have none.
                outputs = next((v for k, v in expected.items() if k in block),
                               ["old system/a b.txt"])
                for output in outputs:
                    source = output.replace("converted/", "old system/")[:-4]
                    source += ".ZEB" if source.endswith("/c") else ".zeb"
                    self.assertEqual(self.read(output), convert(source.encode() + b"\t\r"))
                self.tearDown()


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
