#!/usr/bin/env python3
"""A cross build of zeb for another processor, run under qemu-user: the unit tests, redirected
runs, the console in tmux and the Debian package.

Usage: qemu_tests.py BUILD_DIR LOOP

BUILD_DIR is a build made with cmake/<target>.cmake and -DZEB_TESTS=ON; the emulator is the one
its toolchain file names, as tests/cross/CMakeLists.txt writes it down in
BUILD_DIR/tests/cross/qemu_tests.json with the programs' paths. LOOP is the
conversion loop zeb must choose there ("neon" on arm64, "word" elsewhere). Each case prints
"ok", "FAIL" or "skip" with its name; the last line is "N passed, N failed" (", N skipped"
when a case was skipped) and the exit status is 1 when any case failed.

Inputs are bytes and every expected output is computed here, on the build machine, so a
difference of byte order between the two shows as a failure. Nothing is timed: speed under an
emulator says nothing about the processor.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import harness  # noqa: E402  (found through the path above)
from harness import (Results, convert, fresh_dir, random_data, report, row,  # noqa: E402
                     shell_quote, wait_for)
SAMPLE = os.path.join(SOURCE, "examples", "customers.zeb")

USAGE = harness.usage(b"zeb 1.0.0 - see the manual page zeb(1) for details.")
TITLE = b"ZEB to PC Data Conversion                    (c) zeb 2026\r\n\r\n"
DONE = b"Conversion Complete\r\n"
KIB = 1024
MIB = 1024 * KIB

# ELF machine numbers of the targets, for the check that the build is what it claims.
MACHINES = {183: "aarch64", 22: "s390x", 62: "x86-64"}


class Target:
    """The build's programs and how to run them under the emulator."""

    def __init__(self, build):
        self.build = build
        with open(os.path.join(build, "tests", "cross", "qemu_tests.json"), encoding="utf-8") as f:
            settings = json.load(f)
        self.processor = settings["processor"]
        self.emulator = settings["emulator"]
        self.zeb = settings["zeb"]
        self.unit_tests = settings["unit_tests"]
        self.fault_shim = settings["fault_shim"]
        # The installed zeb has everything linked in, where a preloaded library reaches nothing:
        # the fault shim's runs take the same program on the shared C library.
        self.zeb_shared_libc = settings["zeb_shared_libc"]

    def command(self, program, args, preload=None):
        extra = ["-E", f"LD_PRELOAD={preload}"] if preload else []
        return self.emulator + extra + [program] + list(args)

    def run(self, args, cwd, stdin=b"", env=None, preload=None, limit=None, timeout=300):
        """Runs zeb with standard input from the bytes given (closed at their end) and standard
        output and error to pipes; `limit` is RLIMIT_FSIZE for it. Answers the exit status (the
        negative signal number when one ended it), standard output and standard error."""
        def set_limit():
            if limit is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        program = self.zeb_shared_libc if preload else self.zeb
        r = subprocess.run(self.command(program, args, preload), cwd=cwd, input=stdin,
                           env={**os.environ, **(env or {})}, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, preexec_fn=set_limit,
                           start_new_session=True)
        return r.returncode, r.stdout, r.stderr


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


# --- the build -------------------------------------------------------------------------------

def elf_machine(path):
    """The processor and byte order an ELF file is for."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        return None, None
    order = {1: "little", 2: "big"}.get(head[5])
    return MACHINES.get(int.from_bytes(head[18:20], order or "little"), "other"), order


def the_build(target, results):
    machine, order = elf_machine(target.zeb)
    host, _ = elf_machine("/bin/sh")
    problems = [] if machine not in (None, host) else [f"zeb is an ELF file for {machine}"]
    results.report(f"zeb is built for {machine} ({order}-endian), run by "
                   f"{' '.join(target.emulator)}", problems)


# --- the unit tests ---------------------------------------------------------------------------

def unit_tests(target, loop, root, results):
    """The GoogleTest cases of the cross build, each counted as a case of its own."""
    work = fresh_dir(root, "unit tests")
    report_file = os.path.join(work, "report.json")
    try:
        r = subprocess.run(target.command(target.unit_tests, [f"--gtest_output=json:{report_file}"]),
                           cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=900)
    except subprocess.TimeoutExpired:
        results.report("unit tests", ["no end within 900 s"])
        return
    out = r.stdout.decode(errors="replace")
    try:
        with open(report_file, encoding="utf-8") as f:
            suites = json.load(f)["testsuites"]
    except (OSError, ValueError, KeyError) as e:
        results.report("unit tests", [f"exit status {r.returncode}, no report ({e})",
                                      out[-2000:]])
        return
    for suite in suites:
        for case in suite["testsuite"]:
            name = f"unit test {suite['name']}.{case['name']}"
            if case.get("result") == "SKIPPED":
                results.skip(name, "skipped by the test")
            else:
                results.report(name, [f["failure"] for f in case.get("failures", [])])
    if r.returncode != 0 and all(not c.get("failures") for s in suites for c in s["testsuite"]):
        results.report("unit tests end well", [f"exit status {r.returncode}", out[-2000:]])
    # The mapping test names the loop zeb chose and the loops it checked.
    m = re.search(r"^conversion loop: (\S+) \(checked: ([^)]*)\)$", out, re.M)
    chosen = m.group(1) if m else None
    problems = [] if chosen == loop else [f"the mapping test says {m.group(0) if m else 'nothing'}"]
    checked = m.group(2).split() if m else []
    if checked and checked[-1] != "scalar":
        problems.append(f"the byte-at-a-time loop is not checked: {checked}")
    results.report(f"the conversion loop is {loop} (checked: {' '.join(checked)})", problems)


# --- redirected runs --------------------------------------------------------------------------

SAMPLE_BYTES = open(SAMPLE, "rb").read()
IN = b"NAME\tCITY\rAda\tLondon\rAlan\tWilmslow\r"

# Each case: name, files to lay out, the arguments, standard input, and what is expected: the
# whole standard output (stdout), its start or end, or the report at its end (report); the exit
# status; the files afterwards (None: absent).
REDIRECTED = [
    dict(name="usage without names", args=[], stdout=USAGE, rc=0),
    dict(name="usage with one name", files={"in.txt": IN}, args=["in.txt"], stdout=USAGE, rc=0,
         after={"in.txt": IN}),
    dict(name="usage: a TAB does not separate the names", files={"in.txt": IN},
         args=["in.txt\tout.txt"], stdout=USAGE, rc=0, after={"out.txt": None}),
    dict(name="a missing input leaves the output", files={"out.txt": b"keep me"},
         args=["missing.txt", "out.txt"], stdout=b"MISSING.TXT does not exist.\r\n\r\n", rc=0,
         after={"out.txt": b"keep me"}),
    dict(name="the sample, byte for byte", files={"customers.zeb": SAMPLE_BYTES},
         args=["customers.zeb", "customers.txt"],
         stdout_start=TITLE + b"CUSTOMERS.ZEB CUSTOMERS.TXT\r\nPercent Complete:  ",
         stdout_end=b"Percent Complete:  100.0\r\nPercent Complete:  100\r\n" + DONE, rc=0,
         after={"customers.txt": convert(SAMPLE_BYTES), "customers.zeb": SAMPLE_BYTES}),
    dict(name="an empty input", files={"in": b""}, args=["in", "out"],
         stdout=TITLE + b"IN            OUT\r\nPercent Complete:  100\r\n" + DONE, rc=0,
         after={"out": b""}),
    dict(name="every display of 8 bytes as a line", files={"in": b"12345678"}, args=["in", "out"],
         stdout_end=b"OUT\r\n" + b"".join(b"Percent Complete:  %s\r\n" % p for p in (
             b"12.5", b"25.0", b"37.5", b"50.0", b"62.5", b"75.0", b"87.5", b"100.0", b"100"))
         + DONE, rc=0, after={"out": b"12345678"}),
    dict(name="an existing output is replaced", files={"in": b"A\tB\r", "out": b"x" * 99},
         args=["in", "out"], stdout_end=DONE, rc=0, after={"out": b"A|B\r\n"}),
    dict(name="a byte of a redirected input is a key",
         files={"in.txt": b"key\tvalue\r" * 150000}, args=["in.txt", "out.txt"], stdin=b"q",
         stdout_end=b"Key Pressed...Terminating . . .\r\n\r\n", rc=0),
    # The failure table: each with its report and exit status 255; the files stay.
    dict(name="bad name: an output beginning with a blank", args=["in.txt", " out"],
         stdout=report(b"Bad file name", b"0100:0000"), rc=255),
    dict(name="an empty output name", args=["in.txt", ""],
         report=report(b"File not found", b"0200:0002"), rc=255),
    dict(name="an output wildcard that matches", args=["in.txt", "*.txt"],
         report=report(b"Bad file name", b"0200:0000"), rc=255),
    dict(name="an output wildcard that matches nothing", args=["in.txt", "*.none"],
         report=report(b"Bad file name", b"0300:0000"), rc=255),
    dict(name="an input with a refused character", args=["in;txt", "out"],
         report=report(b"Bad file name", b"0100:0000"), rc=255),
    dict(name="an output in a missing folder", args=["in.txt", "nofolder/out"],
         report=report(b"Path not found", b"0302:0002"), rc=255),
    dict(name="a folder as output", args=["in.txt", "folder"],
         report=report(b"Path/File access error", b"0302:0015"), rc=255),
    dict(name="a read-only output", args=["in.txt", "readonly.txt"],
         report=report(b"Path/File access error", b"0200:000D"), rc=255),
    dict(name="the output is the input", args=["in.txt", "in.txt"],
         report=report(b"File already open", b"0201:0000"), rc=255),
    dict(name="the output is a hard link to the input", args=["in.txt", "hard.txt"],
         report=report(b"File already open", b"0201:0000"), rc=255),
    dict(name="the output is a symbolic link to the input", args=["in.txt", "soft.txt"],
         report=report(b"File already open", b"0201:0000"), rc=255),
    dict(name="the output is the input by another path", args=["in.txt", "./folder/../in.txt"],
         report=report(b"File already open", b"0201:0000"), rc=255),
    dict(name="a full disk (/dev/full)", args=["in.txt", "/dev/full"],
         report=report(b"Disk full", b"0502:001C"), rc=255),
]

# The files every case of the failure table starts from, and must find unchanged.
FAILURE_FILES = {"in.txt": IN, "other.txt": b"other", "readonly.txt": b"read only"}


def lay_out_failure_case(work):
    for name, data in FAILURE_FILES.items():
        write(os.path.join(work, name), data)
    os.chmod(os.path.join(work, "readonly.txt"), 0o444)
    os.link(os.path.join(work, "in.txt"), os.path.join(work, "hard.txt"))
    os.symlink("in.txt", os.path.join(work, "soft.txt"))
    os.mkdir(os.path.join(work, "folder"))


def stderr_copies(out, args):
    """What standard error may hold when standard output, a pipe, got `out` from a run on the
    names `args`: the report line or the line of a missing input, once, ending in a newline,
    after "zeb: " and the name the failing step worked on as typed (the input, the output, or
    none for a step on neither); else nothing."""
    if m := harness.REPORT.search(out):
        line = m.group("line")
    elif out.endswith(b" does not exist.\r\n\r\n"):
        line = out[:-4]
    else:
        return [b""]
    tail = " ".join(args).lstrip(" ")
    names = tail.split(" ", 1) if " " in tail else [tail]
    return [b"zeb: " + line + b"\n"] + [b"zeb: " + n.encode() + b": " + line + b"\n" for n in names]


def check_run(case, rc, out, err, work):
    problems = harness.check_status_and_output(case, rc, out)
    if "report" in case and not out.endswith(case["report"]):
        problems.append(f"standard output ends {out[-120:]!r}, expected {case['report']!r}")
    # Standard output is no terminal here: a report, or the missing input's line, is on standard
    # error too, as one line; nothing else ever is.
    if err not in stderr_copies(out, case["args"]):
        problems.append(f"standard error {err[-300:]!r}")
    return problems + harness.check_files(case, lambda name: read(os.path.join(work, name)))


def redirected(target, root, results):
    for case in REDIRECTED:
        work = fresh_dir(root, case["name"])
        failure = case["rc"] == 255
        if failure:
            lay_out_failure_case(work)
        for name, data in case.get("files", {}).items():
            write(os.path.join(work, name), data)
        rc, out, err = target.run(case["args"], work, case.get("stdin", b""))
        problems = check_run(case, rc, out, err, work)
        if failure:  # the files around the failure are as they were
            problems += harness.check_files({"after": FAILURE_FILES},
                                            lambda name: read(os.path.join(work, name)))
        results.report(case["name"], problems)


def random_lengths(target, root, results):
    """Random data of every length around the loops' steps (8 to 128 bytes), and around the
    blocks the program reads (512 KiB, on the main thread alone and on its two lanes from 1 MiB
    on), byte for byte; 256 KiB is half a block."""
    groups = [
        ("random data of every length from 0 to 300 bytes", range(0, 301)),
        ("random data around the blocks of 512 KiB, their halves and the lanes' 1 MiB",
         [n + d for n in (256 * KIB, 512 * KIB, MIB, 3 * 512 * KIB, 2 * MIB) for d in (-1, 0, 1)]
         + [3 * MIB + 17]),
    ]
    for name, lengths in groups:
        work = fresh_dir(root, name)
        problems = []
        for length in lengths:
            data = random_data(length, 20261224 + length)
            write(os.path.join(work, "in"), data)
            rc, out, err = target.run(["in", "out"], work)
            if rc != 0 or not out.endswith(DONE) or err:
                problems.append(f"{length} bytes: exit status {rc}, {out[-80:]!r} {err[-200:]!r}")
            elif read(os.path.join(work, "out")) != convert(data):
                problems.append(f"{length} bytes: the output differs")
            if len(problems) >= 5:
                problems.append("(no more lengths tried)")
                break
        results.report(name, problems)


def into_a_fifo(target, root, results):
    """An output that is no regular file goes through the writer thread: 3 MiB into a FIFO."""
    name = "3 MiB of random data into a FIFO, byte for byte"
    work = fresh_dir(root, name)
    data = random_data(3 * MIB + 5, 7)
    write(os.path.join(work, "in"), data)
    fifo = os.path.join(work, "out")
    os.mkfifo(fifo)
    received = []

    def drain():
        with open(fifo, "rb") as f:
            received.append(f.read())
    reader = threading.Thread(target=drain)
    reader.start()
    rc, out, err = target.run(["in", "out"], work)
    reader.join(timeout=60)
    problems = [] if rc == 0 and out.endswith(DONE) and not err else [
        f"exit status {rc}, {out[-80:]!r} {err[-200:]!r}"]
    if not received or received[0] != convert(data):
        problems.append(f"the FIFO gave {len(received[0]) if received else 0} bytes, not as "
                        f"expected")
    results.report(name, problems)


def full_file_limit(target, root, results):
    """A regular output stopped by the file size limit (written by the lanes): reported as a
    full disk, the bytes written before it the start of the conversion."""
    name = "a file size limit on a regular output is a full disk"
    work = fresh_dir(root, name)
    data = b"".join(b"field\t%d\r" % i for i in range(300000))
    write(os.path.join(work, "in"), data)
    rc, out, err = target.run(["in", "out"], work, limit=1000000)
    problems = [] if rc == 255 else [f"exit status {rc}"]
    if not out.endswith(report(b"Disk full", b"0502:001B")):
        problems.append(f"standard output ends {out[-120:]!r}")
    got = read(os.path.join(work, "out")) or b""
    if len(got) > 1000000 or not convert(data).startswith(got):
        problems.append(f"the output ({len(got)} bytes) is not the start of the conversion")
    results.report(name, problems)


# System calls on the files made to fail or misbehave (tests/support/fault_shim.cpp, loaded
# into zeb by qemu): the fault, and the report it must give, or nothing for a fault the program
# must ride out.
FAULTS = [
    ("read fail:5 1", report(b"Device unavailable", b"0401:0005")),
    ("read fail:13 2", report(b"Path/File access error", b"0401:000D")),
    ("write fail:5 1", report(b"Device unavailable", b"0502:0005")),
    ("write fail:28 3", report(b"Disk full", b"0502:001C")),
    ("write zero 2", report(b"Disk full", b"0502:001C")),
    ("write fail:122 1", report(b"Disk full", b"0502:007A")),
    ("close fail:28 2", report(b"Disk full", b"0702:001C")),
    ("close fail:5 2", report(b"Device unavailable", b"0702:0005")),
    ("read eintr 1", None),
    ("read short 1", None),
    ("write eintr 1", None),
    ("write short 1", None),
]


def system_call_faults(target, root, results):
    # Two blocks, converted by the main thread alone.
    data = b"".join(b"k\t%d\r" % i for i in range(130000))
    expected = convert(data)
    for fault, wanted in FAULTS:
        name = f"fault {fault}: " + ("reported" if wanted else "ridden out")
        work = fresh_dir(root, name)
        write(os.path.join(work, "in"), data)
        rc, out, err = target.run(["in", "out"], work, env={"ZEB_FAULT": fault},
                                  preload=target.fault_shim)
        got = read(os.path.join(work, "out")) or b""
        problems = []
        if wanted is None:
            if rc != 0 or not out.endswith(DONE) or got != expected:
                problems.append(f"exit status {rc}, {len(got)} bytes out, {out[-80:]!r}")
        else:
            if rc != 255 or not out.endswith(wanted):
                problems.append(f"exit status {rc}, standard output ends {out[-120:]!r}")
            if not expected.startswith(got):
                problems.append("what was written is not the start of the conversion")
        if err not in stderr_copies(out, ["in", "out"]):
            problems.append(f"standard error {err[-300:]!r}")
        if read(os.path.join(work, "in")) != data:
            problems.append("the input changed")
        results.report(name, problems)


def german_separator(target, root, results):
    """The decimal separator of the user's locale, from a locale built for the target's byte
    order (glibc's compiled locales follow it)."""
    name = "the decimal separator of a German locale"
    localedef = shutil.which("localedef")
    if localedef is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        results.skip(name, "no localedef or locale sources (Debian's locales) here")
        return
    work = fresh_dir(root, name)
    _, order = elf_machine(target.zeb)
    locales = os.path.join(work, "locales")
    os.mkdir(locales)
    built = subprocess.run([localedef, f"--{order}-endian", "-i", "de_DE", "-f", "UTF-8",
                            os.path.join(locales, "de_DE.UTF-8")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    if built.returncode not in (0, 1) or not os.path.isdir(os.path.join(locales, "de_DE.UTF-8")):
        results.skip(name, f"localedef could not build the locale ({built.returncode})")
        return
    write(os.path.join(work, "in"), b"12345678")
    rc, out, err = target.run(["in", "out"], work,
                              env={"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8"})
    shown = re.findall(rb"Percent Complete:  ([^\r]*)\r\n", out)
    problems = [] if rc == 0 and not err else [f"exit status {rc}, {err[-200:]!r}"]
    if shown != [b"12,5", b"25,0", b"37,5", b"50,0", b"62,5", b"75,0", b"87,5", b"100,0",
                 b"100"]:
        problems.append(f"displays {shown}")
    results.report(name, problems)


# --- the console in tmux ----------------------------------------------------------------------

class Tmux(harness.Tmux):
    """The runner's tmux server; zeb runs in it under the emulator, and the terminal's settings
    are taken before and after it (stty -g)."""

    def __init__(self, target):
        super().__init__("zeb-qemu")
        self.target = target

    def start(self, window, work, args):
        command = " ".join(shell_quote(a) for a in self.target.command(self.target.zeb, args))
        line = (f"cd {shell_quote(work)} && stty -g > before && {command}; echo $? > rc.new; "
                f"stty -g > after; mv rc.new rc; exec sleep 3600")
        self.new_window(window, line)


RUNNING = harness.RUNNING
TITLE_ROW = TITLE.split(b"\r\n")[0].decode()

# Each case: name, files (a sparse file by its size), arguments, the keys typed once row 5 shows
# a display or the report awaits a key, and what is expected: rows (text or pattern), the cursor
# at the end (row, column, shown), the exit status.
CONSOLE = [
    dict(name="usage at the console", args=[],
         rows={1: USAGE.split(b"\r\n")[0].decode(), 5: "Usage:  ZEB  File1  OutFile", 10: ""},
         cursor=(10, 1, True), rc=0),
    dict(name="title and completion screens, the cursor at row 14",
         files={"customers.zeb": SAMPLE_BYTES}, args=["customers.zeb", "out.txt"],
         rows={1: TITLE_ROW, 2: "", 3: "CUSTOMERS.ZEB OUT.TXT", 5: "    Percent Complete:  100.0",
               10: "    Conversion Complete", 15: ""},
         cursor=(14, 1, True), rc=0, after={"out.txt": convert(SAMPLE_BYTES)}),
    dict(name="a key stops the run at row 15", sparse=("big.zeb", 16 << 30),
         args=["big.zeb", "/dev/null"], keys=["q"],
         rows={3: "BIG.ZEB       /DEV/NULL", 5: RUNNING, 10: "",
               15: "Key Pressed...Terminating . . .", 16: ""},
         cursor=(17, 1, True), rc=0),
    dict(name="the error report awaits a key", files={"in": b"a\tb\r"},
         args=["in", "nofolder/out"], report=True,
         rows={2: "Path not found in module ZEB      at address 0302:0002"},
         cursor=(5, 1, True), rc=255),
]


def console_case(tmux, root, index, case):
    work = fresh_dir(root, "console " + case["name"])
    for name, data in case.get("files", {}).items():
        write(os.path.join(work, name), data)
    harness.make_sparse(work, case)
    window = f"case{index}"
    tmux.start(window, work, case["args"])
    problems = []
    try:
        if "keys" in case:
            if not wait_for(lambda: RUNNING.match(row(tmux.screen(window), 5)), 60):
                return [f"no display at row 5: {tmux.screen(window)[:6]!r}"]
            tmux.keys(window, *case["keys"])
        if case.get("report"):
            prompt = "Press any key to return to system"
            if not wait_for(lambda: any(prompt in r for r in tmux.screen(window)), 60):
                return [f"no key awaited: {tmux.screen(window)!r}"]
            time.sleep(0.5)
            if read(os.path.join(work, "rc")) is not None:
                problems.append("ended without waiting for a key")
            tmux.keys(window, "x")
        text = wait_for(lambda: read(os.path.join(work, "rc")), 60)
        rc = int(text) if text else None
        screen = tmux.screen(window)
        problems += harness.check_console_end(case, rc, screen, tmux.cursor(window),
                                              lambda name: read(os.path.join(work, name)))
        if read(os.path.join(work, "before")) != read(os.path.join(work, "after")):
            problems.append("the terminal's settings are not as they were")
        if problems:
            problems.append("screen: " + repr([r.rstrip() for r in screen]))
    finally:
        tmux.kill(window)
        if "sparse" in case:
            os.remove(os.path.join(work, case["sparse"][0]))
    return problems


def console(target, root, results):
    if shutil.which("tmux") is None:
        for case in CONSOLE:
            results.skip("console: " + case["name"], "tmux is not installed")
        return
    tmux = Tmux(target)
    try:
        for index, case in enumerate(CONSOLE):
            results.report("console: " + case["name"], console_case(tmux, root, index, case))
    finally:
        tmux.stop()


# --- the Debian package -----------------------------------------------------------------------

def debian_package(target, root, results):
    """cpack -G DEB: zeb_<version>_<architecture>.deb for the target, with no dependency (the
    program has everything linked in) or the C library alone, lintian without an error, and the
    packaged program runs."""
    name = "cpack -G DEB"
    if shutil.which("dpkg-deb") is None or shutil.which("lintian") is None:
        results.skip(name, "dpkg-deb or lintian is not installed")
        return
    packages = fresh_dir(root, "package")
    r = subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(target.build, "CPackConfig.cmake"), "-B", packages],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    debs = [f for f in os.listdir(packages) if f.endswith(".deb")]
    if r.returncode != 0 or len(debs) != 1:
        results.report(name, [f"exit status {r.returncode}", r.stdout[-1500:]])
        return
    deb = os.path.join(packages, debs[0])
    fields = {k: subprocess.run(["dpkg-deb", "-f", deb, k], stdout=subprocess.PIPE,
                                text=True).stdout.strip()
              for k in ("Package", "Version", "Architecture", "Depends")}
    # Debian's name of the processor: only arm64 is called otherwise than CMake calls it.
    expected_arch = {"aarch64": "arm64"}.get(target.processor, target.processor)
    problems = []
    if debs[0] != f"zeb_{fields['Version']}_{expected_arch}.deb":
        problems.append(f"named {debs[0]}")
    if fields["Architecture"] != expected_arch:
        problems.append(f"Architecture: {fields['Architecture']}")
    # A program with everything linked in (no program interpreter) depends on nothing; one
    # on the shared C library (where that has no static-pie) on the C library alone.
    headers = subprocess.run(["readelf", "-lW", target.zeb], stdout=subprocess.PIPE,
                             text=True).stdout
    depends = r"libc6 \(>= 2\.\d+\)" if "INTERP" in headers else ""
    if not re.fullmatch(depends, fields["Depends"]):
        problems.append(f"Depends: {fields['Depends']}")
    listing = subprocess.run(["dpkg-deb", "-c", deb], stdout=subprocess.PIPE, text=True).stdout
    for path in ("./usr/bin/zeb", "./usr/share/man/man1/zeb.1.gz", "./usr/share/doc/zeb/copyright"):
        if not re.search(rf" {re.escape(path)}$", listing, re.M):
            problems.append(f"no {path}")
    unpacked = os.path.join(packages, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    packaged = subprocess.run(target.command(os.path.join(unpacked, "usr", "bin", "zeb"), []),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    if packaged.stdout != USAGE:
        problems.append(f"the packaged zeb shows {packaged.stdout[:100]!r}")
    # Warnings are shown; an error fails.
    lint = subprocess.run(["lintian", "--fail-on", "error", deb], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    said = [line for line in lint.stdout.splitlines() if "running with root privileges" not in line]
    if lint.returncode != 0:
        problems.append("lintian: " + "; ".join(said))
    results.report(f"{name}: {debs[0]}, Architecture {fields['Architecture']}, Depends "
                   f"{fields['Depends']}, lintian {'; '.join(said) or 'silent'}", problems)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    loop = sys.argv[2]
    results = Results()
    root = tempfile.mkdtemp(prefix="zeb-qemu-")
    try:
        target = Target(build)
        the_build(target, results)
        unit_tests(target, loop, root, results)
        redirected(target, root, results)
        random_lengths(target, root, results)
        into_a_fifo(target, root, results)
        full_file_limit(target, root, results)
        system_call_faults(target, root, results)
        german_separator(target, root, results)
        console(target, root, results)
        debian_package(target, root, results)
    except (OSError, subprocess.SubprocessError) as e:
        # The stage could not go on (qemu would not start, a run hung): one failure, said.
        results.report("the test stage itself", [f"{type(e).__name__}: {e}"])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(results.last_line())
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
