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
import stat
import subprocess
import sys
import tempfile
import time
import unittest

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
            "zeb-batch: 2 of 2 files not converted"])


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
        ("one input by two paths", lambda t: None, ["-j", "1", "a.zeb", "./a.zeb"],
         "./a.zeb: another input of this run has the same output", None),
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
                self.assertRegex(lines[-1], r"^zeb-batch: 1 of \d+ files not converted$")
                self.assertEqual(len(lines), 2)
                good_output = os.path.join(*(["via"] if "via" in args else []),
                                           "good" + (".zeb" if "via" in args else
                                                     "" if "--suffix=" in args else ".txt"))
                self.assertEqual(self.read(good_output), convert(b"a\tb\rc\r"))
                if kept:
                    self.assertEqual(self.read(kept), before)
                self.tearDown()

    def test_an_output_folder_that_is_a_file(self):
        self.write("file", b"kept")
        self.write("a.zeb")
        result = self.run_batch(["-o", "file", "a.zeb"])
        self.assertEqual((result.returncode, result.stderr.decode()), (1, "zeb-batch: file: Not a directory\n"
                         "zeb-batch: 1 of 1 files not converted\n"))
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
        self.assertEqual(lines[-1], "zeb-batch: 2000 of 2001 files not converted")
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
                deadline = time.monotonic() + 30
                while not any(f.endswith(".part") and os.path.getsize(self.path(f)) > 0
                              for f in os.listdir(self.dir)):
                    self.assertLess(time.monotonic(), deadline, "the big file never started")
                    time.sleep(0.005)
                process.send_signal(sig)
                _, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, -sig)
                self.assertEqual(err.decode(), "zeb-batch: stopped by %s: 0 converted, "
                                 "2 not converted\n" % sig.name)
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
        self.assertEqual(err, b"zeb-batch: stopped by SIGTERM: 0 converted, 0 not converted\n")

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
        self.assertEqual(err, b"zeb-batch: stopped by SIGTERM: 0 converted, 0 not converted\n")
        # A writer that comes later still gives its names.
        self.write("a.zeb")
        process = subprocess.Popen([PROGRAM, "-q", "--files-from=names"], cwd=self.dir,
                                   stdin=subprocess.DEVNULL)
        time.sleep(0.2)
        with open(self.path("names"), "wb") as f:
            f.write(b"a.zeb\n")
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(self.read("a.txt"), convert(b"a\tb\rc\r"))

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
        self.assertTrue(shown.endswith(b"\rzeb-batch: 1 of 41 files not converted\r\n"), shown[-200:])
        status, shown = self.run_at_terminal(["-q"] + names)
        self.assertEqual((status, shown), (0, b""))

    def test_no_progress_when_standard_error_is_no_terminal(self):
        self.write("a.zeb", b"\r" * (32 << 20))
        result = self.run_batch(["a.zeb"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))


class Parallel(Case):
    """The README's GNU parallel recipe, with this machine as its only host."""

    @unittest.skipIf(shutil.which("parallel") is None, "GNU parallel is not installed")
    def test_parallel_recipe(self):
        names = ["one two.zeb", "three.zeb", "four five.ZEB"]
        for name in names:
            self.write(name, name.encode() + b"\t\r")
        env = dict(os.environ, PATH=os.path.dirname(PROGRAM) + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["parallel", "--will-cite", "-S", ":", "--trc", "{.}.txt",
                                 "zeb-batch", "-q", "{}", ":::"] + names, cwd=self.dir, env=env,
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
                expected = {"-o": ["converted/a b.txt", "converted/c.txt", "converted/sub/d.txt"],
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
