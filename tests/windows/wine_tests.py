#!/usr/bin/env python3
"""zeb.exe under wine: the unit tests, redirected runs, the console in tmux, and the program
tests of a native build against zeb.exe.

Usage: wine_tests.py BUILD_DIR PROGRAM_TESTS

BUILD_DIR is a Windows build made with cmake/mingw-w64.cmake and -DZEB_TESTS=ON; PROGRAM_TESTS
is the zeb_program_tests of a native build (-DZEB_TESTS=ON), whose cases run against zeb.exe
through the program switch of tests/support/run.cpp, each in a process of its own; those that
are the Linux program's own are skipped by name, with the reason (UNDER_WINE). Each case
prints "ok", "FAIL" or "skip" with its name; the last line is "N passed, N failed, N skipped"
and the exit status is 1 when any case failed.

Known limits of wine 8 that shape the cases: wine runs with WINEDEBUG=-all, winedbg disabled
and a prefix of its own; a redirected run gets </dev/null; Ctrl-C at a terminal reaches the
console control handler and never the key queue, so the Ctrl-C key is tested on Linux only and
here only the handler's clean end; pipes from the Linux side cannot be looked into without
waiting (PeekNamedPipe), so keys from a pipe are not tested here; timings say nothing about
Windows, so nothing is timed. A standard handle is left out by a Windows parent (the helper
zeb_without_handles), not by closing a Linux descriptor before wine starts: wine's own files
take the freed descriptor (its working folder, a socket), and what it hands the program then
varies from run to run.

wine also quotes an argument that holds a blank and joins the arguments with one blank, so the
cases of the command line's own blanks run through cmd /c, which hands the line over as typed.
It makes no reparse points (CreateSymbolicLinkW makes nothing) and shows a Linux link to a file
as that file: the links here are Linux links, which zeb tells from the folder's own entries by
their final paths; reparse points themselves are tested with the values Windows gives them in
decisions_test.cpp. A write to a Linux pipe that is full blocks in the kernel, where
CancelSynchronousIo finds nothing to cancel (ERROR_NOT_FOUND), so Ctrl-Break during a stalled
write is not shown here. wine gives the standard handles without the right to read their
attributes, and tells two handles of one Linux file apart, so a log of both (2>&1) gets a
report twice here, where Windows 10 and later see one file (CompareObjectHandles).
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# No compiled copies left in the sources (the Debian package is built from a copy of them).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import harness  # noqa: E402  (found through the path above)
from harness import (Results, convert, fresh_dir, random_data, row, shell_quote,  # noqa: E402
                     wait_for)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_cases  # noqa: E402  (zeb-batch.exe's cases, beside this file)

USAGE = harness.usage(b"zeb %s - see zeb.txt beside zeb.exe for details." %
                      harness.project_version().encode())
TITLE = "ZEB to PC Data Conversion                    (c) zeb 2026"
# The status Windows gives a program ended by Ctrl-C (0xC000013A), as wine hands it to Linux.
CONTROL_C_EXIT = 0xC000013A & 0xFF
REPORT = harness.REPORT


class Wine:
    """A wine prefix of the test's own, and runs of zeb.exe in it."""

    def __init__(self, root):
        self.prefix = os.path.join(root, "prefix")
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            # No debugger on a crash, no Mono or Gecko installers at the first start.
            "WINEDLLOVERRIDES": "winedbg.exe=d;mscoree=d;mshtml=d",
            "LANG": "C.UTF-8",
        })
        self.env.pop("DISPLAY", None)
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=180)
        # One server for every run, kept until the end.
        # (it answers 2 when the server from wineboot is still there, which is as good)
        subprocess.run(["wineserver", "-p"], env=self.env, stderr=subprocess.DEVNULL)

    def run(self, exe, args, cwd, stdin_bytes=None, env=None, timeout=120, missing="",
            line=None):
        """Runs zeb.exe; `missing` names the standard handles ("i", "o", "e") it starts without,
        which the helper zeb_without_handles leaves out. With `line`, zeb.exe is started by
        cmd with that text typed after its name, so it gets the command line as typed (wine
        itself quotes an argument with a blank in it, and joins arguments with one blank).
        Answers the exit status, standard output and standard error."""
        stdin = subprocess.DEVNULL
        if stdin_bytes is not None:
            path = os.path.join(cwd, "..", "stdin.bin")
            with open(path, "wb") as f:
                f.write(stdin_bytes)
            stdin = open(path, "rb")
        command = ["wine", exe] + args
        if line is not None:
            command = ["wine", "cmd", "/c", drive_path(exe) + " " + line]
        if missing:
            helper = os.path.join(os.path.dirname(exe), "tests", "windows",
                                  "zeb_without_handles.exe")
            command = ["wine", helper, missing, drive_path(exe)] + args
        try:
            r = subprocess.run(command, cwd=cwd, env={**self.env, **(env or {})}, stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        finally:
            if stdin is not subprocess.DEVNULL:
                stdin.close()
        return r.returncode, r.stdout, r.stderr

    def hold(self, helper, name, cwd):
        """Starts the helper holding file `name`, shared with no one; it lets go when its
        standard input is closed.
        None when it could not hold the file."""
        p = subprocess.Popen(["wine", helper, name], cwd=cwd, env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        if p.stdout.readline().strip() == b"held":
            return p
        p.stdin.close()
        p.wait(timeout=30)
        return None

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)


def set_attributes(work, attributes):
    """DOS attributes (2 hidden, 4 system) where wine keeps them, in an extended attribute."""
    for name, value in attributes.items():
        os.setxattr(os.path.join(work, name), "user.DOSATTRIB", f"0x{value:x}".encode())


def lay_out(work, files=None, dirs=(), read_only=(), links=(), symlinks=()):
    for d in dirs:
        os.makedirs(os.path.join(work, d), exist_ok=True)
    for name, data in (files or {}).items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for name in read_only:
        os.chmod(os.path.join(work, name), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
    for target, link in links:
        os.link(os.path.join(work, target), os.path.join(work, link))
    for target, link in symlinks:
        os.symlink(target, os.path.join(work, link))


def read(work, name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


# --- the build -------------------------------------------------------------------------------

# DLLs every Windows has; zeb.exe must need no other.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll", "advapi32.dll"}


def static_build(exe, results):
    r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], stdout=subprocess.PIPE,
                       text=True)
    dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)", r.stdout)}
    problems = [] if r.returncode == 0 and dlls else [f"objdump: {r.returncode}"]
    if dlls - SYSTEM_DLLS:
        problems.append(f"needs {sorted(dlls - SYSTEM_DLLS)}")
    results.report(f"zeb.exe imports system DLLs only ({', '.join(sorted(dlls))})", problems)
    # SHELL32 would load USER32, and a process with USER32 is sent no logoff or shutdown
    # event: zeb-batch.exe, which ends its batch cleanly on them, takes neither.
    batch = os.path.join(os.path.dirname(exe), "zeb-batch.exe")
    r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", batch], stdout=subprocess.PIPE,
                       text=True)
    dlls = {m.lower() for m in re.findall(r"DLL Name: (\S+)", r.stdout)}
    problems = [] if r.returncode == 0 and dlls else [f"objdump: {r.returncode}"]
    if dlls - (SYSTEM_DLLS - {"shell32.dll", "user32.dll"}):
        problems.append(f"needs {sorted(dlls - (SYSTEM_DLLS - {'shell32.dll', 'user32.dll'}))}")
    results.report(f"zeb-batch.exe imports neither SHELL32 nor USER32 ({', '.join(sorted(dlls))})",
                   problems)


def zip_package(build, results):
    """cpack -G ZIP: zeb.exe, zeb-batch.exe and their manuals as text with CR LF line ends,
    nothing else."""
    r = subprocess.run(["cpack", "-G", "ZIP"], cwd=build, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    found = re.findall(r"package: (\S+\.zip) generated", r.stdout)
    if r.returncode != 0 or not found:
        results.report("cpack -G ZIP", [r.stdout[-500:]])
        return
    problems = []
    with zipfile.ZipFile(found[0]) as z:
        names = sorted(os.path.basename(n) for n in z.namelist())
        if names != ["zeb-batch.exe", "zeb-batch.txt", "zeb.exe", "zeb.txt"]:
            problems.append(f"holds {names}")
        else:
            text = z.read(next(n for n in z.namelist() if n.endswith("zeb.txt")))
            lines = text.split(b"\n")[:-1]
            if not lines or any(not line.endswith(b"\r") for line in lines):
                problems.append("the manual's lines do not end in CR LF")
            if b"\x08" in text or b"\x1b" in text:
                problems.append("the manual holds overstrikes or escape sequences")
            for wanted in (b"DIAGNOSTICS", b"On Windows", b"ERROR_SHARING_VIOLATION"):
                if wanted not in text:
                    problems.append(f"the manual lacks {wanted!r}")
            batch = z.read(next(n for n in z.namelist() if n.endswith("zeb-batch.txt")))
            for wanted in (b"Ctrl-Break", b"0xC000013A", b"Access is denied"):
                if wanted not in batch:
                    problems.append(f"zeb-batch.txt lacks {wanted!r}")
            for linux in (b"SIGHUP", b"SIGINT", b"umask", b"fdatasync", b"zeb(1)"):
                if linux in batch:
                    problems.append(f"zeb-batch.txt speaks of {linux!r}, which Windows has not")
    os.remove(found[0])
    results.report("cpack -G ZIP gives zeb.exe, zeb-batch.exe and their manuals as text", problems)


# --- the unit tests ---------------------------------------------------------------------------

def unit_tests(wine, build, root, results):
    exe = os.path.join(build, "tests", "windows", "zeb_windows_unit_tests.exe")
    work = fresh_dir(root, "unit tests")
    rc, out, _ = wine.run(exe, [], work, timeout=300)
    summary = re.findall(rb"^\[ +(PASSED|FAILED) +\].*$", out, re.M)
    problems = [] if rc == 0 else [f"exit status {rc}"] + [
        line.decode(errors="replace") for line in out.splitlines() if b"FAILED" in line]
    results.report("unit tests of the shared parts and the Windows layer", problems)
    if not summary:
        print(out.decode(errors="replace")[-2000:])


# --- redirected runs --------------------------------------------------------------------------

RANDOM_BYTES = random_data(3 << 20, 20261222)
IN = {"in.zeb": b"A\tB\r"}

# Each case: name, files and folders to lay out, the arguments, standard input, and what is
# expected: the whole standard output (stdout), its end (stdout_end), or the report's message
# (report); the exit status; the files afterwards (None: absent).
REDIRECTED = [
    dict(name="usage without names", args=[], stdout=USAGE, rc=0),
    dict(name="usage with one name", files=IN, args=["in.zeb"], stdout=USAGE, rc=0,
         after={"in.zeb": b"A\tB\r"}),
    dict(name="a TAB does not separate the names", files=IN, args=["in.zeb\tout.txt"],
         stdout=USAGE, rc=0, after={"out.txt": None}),
    dict(name="a hidden input does not count", files={"in.zeb": b"x"}, attributes={"in.zeb": 2},
         args=["in.zeb", "out.txt"], stdout=b"IN.ZEB does not exist.\r\n\r\n", rc=0),
    dict(name="hidden and system files match no pattern", files={"a.zeb": b"x", "b.zeb": b"y"},
         attributes={"a.zeb": 2, "b.zeb": 4}, args=["?.zeb", "out.txt"],
         stdout=b"?.ZEB does not exist.\r\n\r\n", rc=0),
    dict(name="a folder is no input", dirs=["sub"], args=["sub", "out.txt"],
         stdout=b"SUB does not exist.\r\n\r\n", rc=0),
    dict(name="a folder is no input, not even its files", files={"sub/in.zeb": b"x"},
         dirs=["sub"], args=["sub\\", "out.txt"], stdout=b"SUB\\ does not exist.\r\n\r\n",
         rc=0),
    dict(name="3 MB of random data, byte for byte, into a folder by a drive path",
         files={"rand.zeb": RANDOM_BYTES}, dirs=["sub"], args=["rand.zeb", "{drive}\\sub\\o.dat"],
         stdout_end=b"Conversion Complete\r\n", rc=0, after={"sub/o.dat": convert(RANDOM_BYTES)}),
    dict(name="names beyond ASCII reach the files as typed, shown upper-cased from a to z",
         files={"caf\u00e9.zeb": b"A\tB\r"}, args=["caf\u00e9.zeb", "sortie-\u00e9t\u00e9.txt"],
         stdout_start=(TITLE + "\r\n\r\nCAF\u00e9.ZEB      SORTIE-\u00e9T\u00e9.TXT\r\n").encode(),
         rc=0, after={"sortie-\u00e9t\u00e9.txt": b"A|B\r\n"}),
    dict(name="a byte of a redirected input is a key", files={"in.zeb": b"A\tB\r" * 1000},
         args=["in.zeb", "out.txt"], stdin=b"x",
         stdout_end=b"\r\nKey Pressed...Terminating . . .\r\n\r\n", rc=0,
         after={"out.txt": b""}),
    # The failure table: each with its message and exit status 255.
    # The command line as typed at cmd: only the first blank separates the names.
    dict(name="the names as typed at cmd", files=IN, line="in.zeb out.txt",
         stdout_end=b"Conversion Complete\r\n", rc=0, after={"out.txt": b"A|B\r\n"}),
    dict(name="two blanks typed between the names: the output begins with a blank", files=IN,
         line="in.zeb  out.txt", report=b"Bad file name", rc=255, after={"out.txt": None}),
    dict(name="a blank typed after the input: the empty output name", files=IN, line="in.zeb ",
         report=b"File not found", rc=255, after={"in.zeb": b"A\tB\r"}),
    dict(name="bad name: a part that begins with a blank", files=IN, line="in.zeb dir\\ part",
         report=b"Bad file name", rc=255),
    dict(name="quotes are typed characters, no grouping", files=IN, line='in.zeb "out.txt"',
         report=b"Bad file name", rc=255, after={"out.txt": None}),
    dict(name="bad name: a colon inside a part", files=IN, args=["in.zeb", "dir\\a:b"],
         report=b"Bad file name", rc=255),
    dict(name="bad name: a vertical bar", files=IN, args=["in.zeb", "out|x"],
         report=b"Bad file name", rc=255),
    dict(name="bad name: a control character", files=IN, args=["in.zeb", "out\x1b[2J"],
         report=b"Bad file name", rc=255),
    dict(name="a wildcard input is found, then refused", files=IN, args=["*.zeb", "out.txt"],
         report=b"Bad file name", rc=255, after={"out.txt": None}),
    dict(name="a wildcard output that matches", files={"in.zeb": b"x", "a.txt": b"keep"},
         args=["in.zeb", "*.txt"], report=b"Bad file name", rc=255, after={"a.txt": b"keep"}),
    dict(name="a wildcard output that matches nothing", files=IN, args=["in.zeb", "?.txt"],
         report=b"Bad file name", rc=255),
    dict(name="a drive that does not exist", files=IN, args=["Q:\\in.zeb", "out.txt"],
         report=b"Device unavailable", rc=255),
    dict(name="a missing folder", files=IN, args=["in.zeb", "nodir\\out.txt"],
         report=b"Path not found", rc=255),
    dict(name="a read-only output", files={"in.zeb": b"x", "out.txt": b"keep"},
         read_only=["out.txt"], args=["in.zeb", "out.txt"], report=b"Path/File access error",
         rc=255, after={"out.txt": b"keep"}),
    dict(name="a folder as output", files=IN, dirs=["sub"], args=["in.zeb", "sub"],
         report=b"Path/File access error", rc=255),
    dict(name="output = input", files=IN, args=["in.zeb", "in.zeb"],
         report=b"File already open", rc=255, after={"in.zeb": b"A\tB\r"}),
    dict(name="output = input, spelt otherwise", files=IN, args=["in.zeb", ".\\IN.ZEB"],
         report=b"File already open", rc=255, after={"in.zeb": b"A\tB\r"}),
    dict(name="output = input by a hard link", files=IN, links=[("in.zeb", "link.zeb")],
         args=["in.zeb", "link.zeb"], report=b"File already open", rc=255,
         after={"in.zeb": b"A\tB\r", "link.zeb": b"A\tB\r"}),

    dict(name="output = input by a symbolic link", files=IN, symlinks=[("in.zeb", "link.zeb")],
         args=["in.zeb", "link.zeb"], report=b"File already open", rc=255,
         after={"in.zeb": b"A\tB\r"}),
    # The output is created anew: a name that exists when it is opened is never written through,
    # and a link is never deleted, followed or written. wine makes no reparse points and shows
    # a link to a file as that file; zeb sees it all the same, as a handle that is not the
    # folder's own entry of that name.
    dict(name="a dangling link as output", files=IN, symlinks=[("target.txt", "out.txt")],
         args=["in.zeb", "out.txt"], report=b"Path/File access error", rc=255,
         after={"target.txt": None}),
    dict(name="a link to a file as output: refused, the file it leads to kept",
         files={"in.zeb": b"x", "target.txt": b"keep"}, symlinks=[("target.txt", "out.txt")],
         args=["in.zeb", "out.txt"], report=b"Path/File access error", address=b"0200:02A9",
         rc=255, after={"target.txt": b"keep", "out.txt": b"keep"}),
    dict(name="a link to a file of that name in another folder", dirs=["other"],
         files={"in.zeb": b"x", "other/out.txt": b"keep"},
         symlinks=[("other/out.txt", "out.txt")], args=["in.zeb", "out.txt"],
         report=b"Path/File access error", address=b"0200:02A9", rc=255,
         after={"other/out.txt": b"keep"}),
    dict(name="a link to a folder as output", files=IN, dirs=["sub"],
         symlinks=[("sub", "out.txt")], args=["in.zeb", "out.txt"],
         report=b"Path/File access error", address=b"0302:02A9", rc=255),
    dict(name="a folder reached through a link holds the output", files=IN, dirs=["real"],
         symlinks=[("real", "linked")], args=["in.zeb", "linked\\out.txt"],
         stdout_end=b"Conversion Complete\r\n", rc=0, after={"real/out.txt": b"A|B\r\n"}),
    # Not shown by the system's own search, so never found, deleted or written: the create
    # finds the name taken (ERROR_FILE_EXISTS).
    dict(name="a hidden file as output is kept", files={"in.zeb": b"x", "out.txt": b"keep"},
         attributes={"out.txt": 2}, args=["in.zeb", "out.txt"],
         report=b"Path/File access error", address=b"0302:0050", rc=255,
         after={"out.txt": b"keep"}),
    dict(name="a system file as output is kept", files={"in.zeb": b"x", "out.txt": b"keep"},
         attributes={"out.txt": 4}, args=["in.zeb", "out.txt"],
         report=b"Path/File access error", address=b"0302:0050", rc=255,
         after={"out.txt": b"keep"}),
    dict(name="NUL as output is written as it is", files=IN, args=["in.zeb", "NUL"],
         stdout_end=b"Conversion Complete\r\n", rc=0),
    # The console's names are no file, in or out, in any case, with an extension too.
    dict(name="CON as output", files=IN, args=["in.zeb", "CON"], report=b"Bad file name",
         rc=255),
    dict(name="CONOUT$ as output", files=IN, args=["in.zeb", "conout$"],
         report=b"Bad file name", rc=255),
    dict(name="con.txt as output", files=IN, args=["in.zeb", "con.txt"],
         report=b"Bad file name", rc=255),
    dict(name="CONIN$ as input", files=IN, args=["CONIN$", "out.txt"], report=b"Bad file name",
         rc=255, after={"out.txt": None}),
    # Names compared as the file system compares them, beyond ASCII too.
    dict(name="a pattern in another case beyond ASCII is found, then refused",
         files={"\u00e9.zeb": b"x"}, args=["\u00c9*.zeb", "out.txt"], report=b"Bad file name",
         rc=255, after={"out.txt": None}),
    dict(name="a pattern in the same case is found, then refused", files={"\u00e9.zeb": b"x"},
         args=["\u00e9*.zeb", "out.txt"], report=b"Bad file name", rc=255),
    dict(name="? is one character, beyond ASCII too", files={"\u00e9.zeb": b"x"},
         args=["?.zeb", "out.txt"], report=b"Bad file name", rc=255),
    dict(name="a name in another case beyond ASCII is the file", files={"\u00e9t\u00e9.zeb": b"A\tB\r"},
         args=["\u00c9T\u00c9.ZEB", "out.txt"], stdout_end=b"Conversion Complete\r\n", rc=0,
         after={"out.txt": b"A|B\r\n"}),
] + [
    # The device and object namespaces: the console, raw disks and volumes, and long paths,
    # which pass a name to the system past its own rules, are no file names, in or out.
    dict(name=f"{name} as {side}", files=IN,
         args=[name, "out.txt"] if side == "input" else ["in.zeb", name],
         report=b"Bad file name", rc=255, after={"out.txt": None, "in.zeb": b"A\tB\r"})
    for name in ["\\\\.\\CON", "\\\\.\\CONOUT$", "//./conin$", "\\\\.\\PhysicalDrive0",
                 "\\\\.\\C:", "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1",
                 "\\\\?\\{drive}\\in.zeb", "\\??\\{drive}\\in.zeb"]
    for side in ["input", "output"]
] + [
    dict(name="a part longer than 255 characters", files=IN, args=["in.zeb", "a" * 256],
         report=b"Bad file name", rc=255),
    dict(name="a path longer than MAX_PATH", files=IN,
         args=["in.zeb", "abcdefghij\\" * 30 + "x"], report=b"Bad file name", rc=255),
    # Standard handles missing at the start (null handles, as a Windows program may be given
    # them): the texts go nowhere, no key comes, the run goes on.
    dict(name="standard output missing", files=IN, args=["in.zeb", "out.txt"], missing="o",
         stdout=b"", rc=0, after={"out.txt": b"A|B\r\n"}),
    dict(name="standard input missing", files=IN, args=["in.zeb", "out.txt"], missing="i",
         stdout_end=b"Conversion Complete\r\n", rc=0, after={"out.txt": b"A|B\r\n"}),
    dict(name="standard output and error missing", files=IN, args=["in.zeb", "out.txt"],
         missing="oe", stdout=b"", rc=0, after={"out.txt": b"A|B\r\n"}),
    dict(name="standard input and error missing", files=IN, args=["in.zeb", "out.txt"],
         missing="ie", stdout_end=b"Conversion Complete\r\n", rc=0,
         after={"out.txt": b"A|B\r\n"}),
    dict(name="all three standard handles missing", files=IN, args=["in.zeb", "out.txt"],
         missing="ioe", stdout=b"", rc=0, after={"out.txt": b"A|B\r\n"}),
    # A failure with nowhere to report it: the exit status still says it.
    dict(name="a missing folder with no standard handles", files=IN,
         args=["in.zeb", "nodir\\out.txt"], missing="ioe", stdout=b"", rc=255),
    # Held by another program while zeb runs (the helper zeb_hold_file).
    dict(name="an output another program shares with no one", files={"in.zeb": b"x",
         "out.txt": b"keep"}, hold="out.txt", args=["in.zeb", "out.txt"],
         report=b"Permission denied", rc=255, after={"out.txt": b"keep"}),
    dict(name="an input another program shares with no one", files=IN,
         hold="in.zeb", args=["in.zeb", "out.txt"], report=b"Permission denied",
         rc=255),
]


def check_standard_error(case, out, err):
    """Standard output is a pipe here and standard error another: a report, and the word of a
    missing input, are on standard error too, as one line each after "zeb: " (and for a missing
    input its name as typed, and ": "). With standard output missing the report is there alone,
    as the last resort."""
    missing = case.get("missing", "")
    if "e" in missing:
        return []
    if "report" in case:
        # The name (which may hold ": " itself) is the typed one; the line is the one shown.
        m = re.fullmatch(rb"(?:\r\n)?zeb: (?:.*: )?" + harness.REPORT_LINE.pattern, err, re.S)
        shown = REPORT.search(out)
        if not m or (shown and shown.group("line") != m.group("line")):
            return [f"standard error {err[-200:]!r}, expected \"zeb: \" and the report line"]
        return []
    missing_input = re.search(rb"^(.* does not exist\.)\r\n", out)
    typed = (case.get("line") or " ".join(case["args"])).split(" ", 1)[0].encode()
    if missing_input and err != b"zeb: " + typed + b": " + missing_input.group(1) + b"\r\n":
        return [f"standard error {err[-200:]!r}, expected {missing_input.group(1)!r} after "
                f"{typed!r}"]
    if not missing_input and "o" not in missing and err:
        return [f"standard error {err[-200:]!r}, expected nothing"]
    return []


def check_run(case, rc, out, work, err=b""):
    problems = check_standard_error(case, out, err)
    problems += harness.check_status_and_output(case, rc, out)
    if "report" in case:
        m = REPORT.search(out)
        if not m or m.group("message") != case["report"]:
            problems.append(f"report {out[-200:]!r}, expected {case['report']!r}")
        if m and "address" in case and not out.endswith(case["address"] + b"\r\n"):
            problems.append(f"report {out[-60:]!r}, expected the address {case['address']!r}")
        if b"Press any key" in out:
            problems.append("waited for a key with standard output redirected")
    return problems + harness.check_files(case, lambda name: read(work, name))


def drive_path(work):
    """The wine drive that holds `work`: Z: is the Linux root in a fresh prefix."""
    return "Z:" + work.replace("/", "\\")


def redirected(wine, exe, helper, root, results):
    for case in REDIRECTED:
        work = fresh_dir(root, case["name"])
        lay_out(work, case.get("files"), case.get("dirs", ()), case.get("read_only", ()),
                case.get("links", ()), case.get("symlinks", ()))
        try:
            set_attributes(work, case.get("attributes", {}))
        except OSError as e:
            results.skip(case["name"], f"no extended attributes here ({e.strerror})")
            continue
        args = [a.replace("{drive}", drive_path(work)) for a in case.get("args", [])]
        holder = None
        if "hold" in case:
            holder = wine.hold(helper, case["hold"], work)
            if holder is None:
                results.report(case["name"], ["the helper could not hold the file"])
                continue
        try:
            rc, out, err = wine.run(exe, args, work, case.get("stdin"), case.get("env"),
                                    missing=case.get("missing", ""), line=case.get("line"))
        finally:
            if holder is not None:
                holder.stdin.close()
                holder.wait(timeout=30)
        problems = check_run(case, rc, out, work, err)
        if problems and err:
            problems.append(f"standard error {err[-300:]!r}")  # wine's own words, if any
        results.report(case["name"], problems)


def past_one_gibibyte(wine, exe, root, results):
    """A sparse input past 1 GiB to a regular output, converted on the lanes (reads at an
    offset), byte for byte: records around the lanes' block ends and the 1 GiB mark, a CR and
    the TAB after it split by a block's end, and the last byte a CR."""
    name = "past 1 GiB on the lanes, byte for byte"
    work = fresh_dir(root, name)
    size = (1 << 30) + (3 << 20) + 7
    marks = {0: b"id\tname\r", BLOCK - 1: b"\r\t", 5 * BLOCK - 3: b"a\tb\r\r",
             (1 << 30) - 2: b"x\r\ty", (1 << 30) + BLOCK: b"\t\t\t", size - 1: b"\r"}
    problems = harness.sparse_conversion(
        lambda args, cwd: wine.run(exe, args, cwd, timeout=600), work, size, marks)
    results.report(name, problems)


def closed_pipe(wine, exe, root, results):
    """Standard output a pipe whose reader leaves after the first line: Windows has no SIGPIPE,
    so the next write fails; that ends the display, not the conversion: the output whole, status
    0, and no report."""
    name = "standard output a pipe that closes early"
    work = fresh_dir(root, name)
    # Records, then a sparse stretch: long enough a run that it still writes its progress after
    # the reader left.
    head = b"NAME\tCITY\rAda\tLondon\r" * 4096
    size = 256 << 20
    with open(os.path.join(work, "big.zeb"), "wb") as f:
        f.write(head)
        f.truncate(size)
    p = subprocess.Popen(["wine", exe, "big.zeb", "out.txt"], cwd=work, env=wine.env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.readline()
    p.stdout.close()
    err = p.stderr.read()
    rc = p.wait(timeout=300)
    problems = [] if rc == 0 else [f"exit status {rc}, expected 0"]
    if err:
        problems.append(f"standard error {err[-200:]!r}")
    head_out = convert(head)
    out = os.path.join(work, "out.txt")
    if os.path.getsize(out) != len(head_out) + size - len(head):
        problems.append(f"output of {os.path.getsize(out)} bytes")
    else:
        with open(out, "rb") as f:
            if f.read(len(head_out)) != head_out:
                problems.append("the output's records differ")
            while chunk := f.read(1 << 24):
                if chunk.count(0) != len(chunk):
                    problems.append("the output's zeros differ")
                    break
    os.remove(os.path.join(work, "big.zeb"))
    os.remove(out)
    results.report(name, problems)


# --- the program tests ------------------------------------------------------------------------

# The program tests that cannot run against zeb.exe under wine, with the reason. They are the
# Linux program's: what of them is Windows' own is tested by the cases of this file instead.
UNDER_WINE = {
    # The usage's last line names zeb.txt beside zeb.exe; the cases above check it.
    "UsageTest.WithoutTwoNamesPrintsTheUsageAndTouchesNothing":
        "the usage names zeb.txt on Windows, and wine quotes an argument of blanks",
    # wine quotes an argument that holds a blank; the cases above type such names at cmd.
    "StartTest.LeadingBlanksAreIgnoredAndTheOutputNameKeepsItsBlanks":
        "wine quotes an argument that holds a blank",
    # Linux's names, links, devices and error numbers; Windows' own are the failure table above.
    "FailureTest.ReportsTheMessageAndEndsWith255":
        "Linux's names and error numbers (Windows' table is in wine_tests.py)",
    "FailureTest.FullDiskForARegularOutput": "a file size limit of Linux, not a Windows volume",
    # The fault shim stands in for Linux's C library calls; zeb.exe makes Windows calls.
    "FailureTest.SystemCallFaults": "the fault shim acts on Linux's C library, not on Windows",
    "LargeOutputTest.FaultsOnTheLanesAreReported":
        "the fault shim acts on Linux's C library, not on Windows",
    "LargeOutputTest.KeyAtAFailureStillReportsTheFailure":
        "the fault shim acts on Linux's C library, not on Windows",
    "LargeOutputTest.InputGrownAfterTheStartIsConvertedToItsFirstLength":
        "the fault shim acts on Linux's C library, not on Windows",
    # Linux's names, whatever their bytes, and its line end; Windows' lines end in CR LF.
    "FailureTest.StandardErrorLineNamesTheFile":
        "Linux's names of any bytes, and its line end (Windows' ends in CR LF)",
    "TerminalTest.StandardErrorLineWithTheScreenAsStandardOutput":
        "Linux's error number and line end (Windows' ends in CR LF)",
    # The fault shim again, on the wait.
    "DisplayTest.FailedWaitIsReported": "the fault shim acts on Linux's C library, not on Windows",
    # Linux's own pipes: a non-blocking one, SIGPIPE. zeb.exe's display that ends when its
    # reader leaves is the case closed_pipe below.
    "DisplayTest.SlowOrLeavingReaderOfStandardOutput":
        "Linux's non-blocking pipe and SIGPIPE (zeb.exe's reader that leaves: see closed_pipe)",
    "DisplayTest.KeyWhileAFullStandardOutputWaits":
        "wine cannot peek into a Linux pipe of keys (see KeyboardTest)",
    "DisplayTest.KeyOrSignalEndsTheWaitForAStalledTerminal":
        "the POSIX terminal's cursor query and output stop (tcflow); POSIX signals",
    # wine cannot look into a Linux pipe without waiting, nor start with a descriptor closed.
    "KeyboardTest.StandardInputThatIsNoTerminal":
        "wine cannot peek into a Linux pipe, nor start with standard input closed",
    # The POSIX terminal layer: termios, the cursor query, job control and signals. Under wine
    # the pseudo-terminal is driven by wine's console, which keeps a screen and cursor of its own;
    # the console cases below run zeb.exe in tmux instead.
    "TerminalTest.UsageStartsAtTheCursorAndLeavesTheTerminalAsItWas":
        "wine's console starts its own screen at row 1, not at the terminal's cursor",
    "TerminalTest.UsageFromTheLastRowScrollsTheRowsAbove":
        "wine's console starts its own screen at row 1, not at the terminal's cursor",
    "TerminalTest.AnyKeyStopsTheRun": "Ctrl-C reaches the console control handler on Windows",
    "TerminalTest.SignalsFromOutsideRestoreTheTerminal": "POSIX signals, which Windows has not",
    "TerminalTest.StopAndContinueUnderAShell": "job control, which Windows has not",
    "TerminalTest.ContinuedAfterAStopItCouldNotSee": "job control, which Windows has not",
    "TerminalTest.EndedWhileAStoppedJobInTheBackground": "job control, which Windows has not",
    "TerminalTest.ErrorReportWaitsForAKeyAtATerminal":
        "Windows' error number in the address (ERROR_PATH_NOT_FOUND); see the console cases",
    "TerminalTest.InputCutShortWhileConvertingIsReported":
        "Linux's error number in the address (ENODATA)",
    "TerminalTest.ResizedDuringTheRunCompletes": "the POSIX terminal's cursor query and SIGWINCH",
    "TerminalTest.KeyWhileTheScreenWaitsStopsTheRun":
        "the terminal's output stopped as by Ctrl-S: wine's console does not wait on it",
    "TerminalTest.RedirectedOutputAtATerminal": "wine's console draws its screen on the terminal",
    "TerminalTest.LateCursorReportIsNoKey": "the POSIX terminal's cursor query",
    "TerminalTest.CursorReportInTwoPieces": "the POSIX terminal's cursor query",
    "CursorReportTest.OddAnswersToTheCursorQuery": "the POSIX terminal's cursor query",
    "StopTest.StopDuringTheWaits": "job control, which Windows has not",
    "JobControlTest.*": "job control in an interactive POSIX shell, which Windows has not",
    # A Linux pipe made non-blocking by the test: Windows' pipes have no such mode.
    "StandardErrorTest.*": "a non-blocking Linux pipe, which Windows' pipes are not",
    "PromptTest.CursorShowsAndTheFirstKeyAfterThePromptCounts":
        "wine's console keeps its own cursor in a bare pseudo-terminal; see the console cases",
    "DumbTerminalTest.PlainLinesAndNoEscapeSequence":
        "TERM is the POSIX terminal's; wine's console writes escape sequences of its own",
    "HangupTest.LostTerminalDoesNotFailTheRun": "SIGHUP and nohup, which Windows has not",
    "StandardOutputTest.FailingStandardOutputEndsOnlyTheDisplay":
        "SIGPIPE, /dev/full and a read-only descriptor are Linux's (see closed_pipe)",
    "SignalTest.*": "POSIX signals, which Windows has not",
    # Linux's files: links, FIFOs, /dev, /proc and /sys, modes, its rename and unlink.
    "OutputSafetyTest.*": "Linux's own files: links, FIFOs, /dev, /proc and /sys, file modes",
    "SharedFolderTest.*": "Linux's users and modes: others' FIFOs, devices and links",
    "OverlayTest.*": "Linux's overlay file system",
    # Linux's descriptors and limits: wine's own files take a closed descriptor (see the cases of
    # missing handles), and wine needs more descriptors and address space than the limits give.
    "DescriptorTest.*": "Linux's descriptors 0-2 and their limit (see the missing handles)",
    "MemoryTest.*": "wine needs more address space than the limits give zeb",
}


# The program tests that run by themselves under wine: wine keeps the user's locale in the
# prefix, which every run shares, and sets it anew from the locale of each run that starts.
ALONE_UNDER_WINE = {"ProgressTest.DecimalSeparatorComesFromTheLocale"}


def program_tests(wine, exe, program_tests_binary, root, results):
    """The native build's program tests against zeb.exe, through a wrapper that starts it under
    wine; their folders in `root`, since wine sees no file under /dev/shm (where they go else)."""
    wrapper = os.path.join(root, "zeb")
    settings = " ".join(f"{k}={shell_quote(wine.env[k])}"
                        for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"))
    # TMPDIR is the tests' own: with it wine would look for another server, and start one.
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\n# zeb.exe under wine, for the program tests.\n"
                f"export {settings}\nunset TMPDIR\nexec wine {shell_quote(exe)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    folders = os.path.join(root, "program-tests")
    os.mkdir(folders)
    harness.program_tests(program_tests_binary, wrapper,
                          {"ZEB_TEST_WRAPPER": "1", "TMPDIR": folders}, UNDER_WINE, results,
                          jobs=max(2, min(8, (os.cpu_count() or 2) // 2)), alone=ALONE_UNDER_WINE)


# --- the console in tmux ----------------------------------------------------------------------

class Tmux(harness.Tmux):
    """The runner's tmux server; zeb.exe runs in it under wine."""

    def __init__(self, wine):
        super().__init__("zeb-wine")
        self.wine = wine

    def start(self, window, work, exe, args, stderr_file=False):
        """Runs zeb.exe in a new window; its exit status goes to the file "rc" in `work`, and
        with `stderr_file` its standard error to the file "err" there.
        bash keeps Ctrl-C for wine (a trap, not an ignore, so wine gets the default)."""
        env = " ".join(f"{k}={shell_quote(self.wine.env[k])}" for k in
                       ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"))
        line = (f"trap : INT; cd {shell_quote(work)} && env {env} wine {shell_quote(exe)} "
                + " ".join(shell_quote(a) for a in args) + (" 2>err" if stderr_file else "")
                + "; echo $? > rc; exec sleep 3600")
        self.new_window(window, line)


def exit_status(work, timeout=30.0):
    def done():
        text = read(work, "rc")
        return text if text and text.endswith(b"\n") else None
    text = wait_for(done, timeout)
    return int(text) if text else None


RUNNING = harness.RUNNING

# Each case: name, files, arguments, what is done while it runs (keys: wait for row 5's first
# display, then send them), and what is expected: rows (row number: text or pattern), the
# cursor at the end (row, column, shown), the exit status, and whether a key is awaited after
# a report.
CONSOLE = [
    dict(name="usage at the console", args=[],
         rows={1: USAGE.split(b"\r\n")[0].decode(), 5: "Usage:  ZEB  File1  OutFile",
               7: USAGE.split(b"\r\n")[6].decode(), 10: ""},
         cursor=(10, 1, True), rc=0),
    dict(name="a key stops the run at row 15", sparse=("big.zeb", 16 << 30),
         args=["big.zeb", "NUL"], keys=["x"],
         rows={3: "BIG.ZEB       NUL", 5: RUNNING, 10: "", 15: "Key Pressed...Terminating . . .",
               16: ""},
         cursor=(17, 1, True), rc=0),
    dict(name="Home, a key with code 0, stops the run", sparse=("big.zeb", 16 << 30),
         args=["big.zeb", "NUL"], keys=["Home"],
         rows={5: RUNNING, 15: "Key Pressed...Terminating . . ."}, cursor=(17, 1, True), rc=0),
    dict(name="Ctrl-C ends the run through the control handler, cursor shown",
         sparse=("big.zeb", 16 << 30), args=["big.zeb", "NUL"], keys=["C-c"],
         rows={5: RUNNING, 10: "", 15: ""}, cursor=(6, 1, True), rc=CONTROL_C_EXIT),
    dict(name="the error report awaits a key, the cursor shown after the prompt",
         files={"in.zeb": b"x", "out.txt": b"keep"}, read_only=["out.txt"],
         args=["in.zeb", "out.txt"], report="Path/File access error", rc=255,
         after={"out.txt": b"keep"}),
    # The console as standard output, standard error a file: the report there too, after the
    # name; the console shows what it shows without that.
    dict(name="standard error a file: the report there too, after the name",
         files={"in.zeb": b"x", "out.txt": b"keep"}, read_only=["out.txt"],
         args=["in.zeb", "out.txt"], report="Path/File access error", rc=255,
         after={"out.txt": b"keep"}, stderr_file=b"zeb: out.txt: Path/File access error in "
         b"module ZEB      at address 0200:0005\r\n"),
    # Large inputs to a regular output convert on two lanes: a key stops them at a block's end.
    dict(name="a key stops the lanes, the output whole blocks of the input",
         sparse=("big.zeb", 16 << 30), args=["big.zeb", "out.txt"], keys=["x"],
         rows={3: "BIG.ZEB       OUT.TXT", 5: RUNNING, 10: "",
               15: "Key Pressed...Terminating . . ."},
         cursor=(17, 1, True), rc=0, zeros_in_blocks="out.txt"),
    # East Asian wide characters take two cells each: the zones and the wrap count cells.
    dict(name="wide names: the output name in the zone after ten cells",
         files={"\u30c7\u30fc\u30bf.zeb": b"A\tB\r"},
         args=["\u30c7\u30fc\u30bf.zeb", "\u51fa\u529b.txt"],
         rows={3: "\u30c7\u30fc\u30bf.ZEB    \u51fa\u529b.TXT",
               10: "    Conversion Complete"},
         cursor=(14, 1, True), rc=0, after={"\u51fa\u529b.txt": b"A|B\r\n"}),
    dict(name="wide names: forty wide characters fill row 3, the output name on row 4",
         files={"\u6f22" * 40: b"A\tB\r"}, args=["\u6f22" * 40, "out.txt"],
         rows={3: "\u6f22" * 40, 4: "OUT.TXT", 5: "    Percent Complete:  100.0",
               10: "    Conversion Complete"},
         cursor=(14, 1, True), rc=0, after={"out.txt": b"A|B\r\n"}),
]


# The lanes' block: a key stops them at the end of one.
BLOCK = 512 << 10


def zeros_in_whole_blocks(path):
    """Problems, unless the file holds whole blocks of zero bytes, at least one."""
    size = os.path.getsize(path)
    if size == 0 or size % BLOCK != 0:
        return [f"{path}: {size} bytes, no whole number of blocks"]
    zeros = bytes(64 << 20)
    with open(path, "rb") as f:
        while chunk := f.read(len(zeros)):
            if chunk != zeros[:len(chunk)]:
                return [f"{path}: a byte other than 0"]
    return []


def console_case(tmux, exe, root, index, case):
    work = fresh_dir(root, "console " + case["name"])
    lay_out(work, case.get("files"), read_only=case.get("read_only", ()))
    harness.make_sparse(work, case)
    window = f"case{index}"
    tmux.start(window, work, exe, case["args"], stderr_file="stderr_file" in case)
    problems = []
    try:
        if "keys" in case:
            if not wait_for(lambda: RUNNING.match(row(tmux.screen(window), 5)), 60):
                return [f"no display at row 5: {tmux.screen(window)[:6]!r}"]
            tmux.keys(window, *case["keys"])
        if "report" in case:
            prompt = "Press any key to return to system"
            screen = wait_for(lambda: (lambda s: s if any(prompt in r for r in s) else None)(
                tmux.screen(window)), 60)
            if not screen:
                return [f"no key awaited: {tmux.screen(window)!r}"]
            text = [r.rstrip() for r in screen]
            at = text.index(prompt)
            line = f"{case['report']} in module ZEB      at address "
            # The report on a line of its own, an empty line, then the prompt.
            if at < 2 or not text[at - 2].startswith(line) or text[at - 1] != "":
                problems.append(f"report rows {text[max(0, at - 3):at + 1]!r}")
            # The cursor waits shown, right after the prompt.
            if tmux.cursor(window) != (at + 1, len(prompt) + 1, True):
                problems.append(f"cursor at the prompt {tmux.cursor(window)}, expected "
                                f"{(at + 1, len(prompt) + 1, True)}")
            time.sleep(0.5)
            if read(work, "rc") is not None:
                problems.append("ended without waiting for a key")
            tmux.keys(window, "x")
        rc = exit_status(work, 60)
        screen = tmux.screen(window)
        problems += harness.check_console_end(case, rc, screen, tmux.cursor(window),
                                              lambda name: read(work, name))
        if "zeros_in_blocks" in case:
            problems += zeros_in_whole_blocks(os.path.join(work, case["zeros_in_blocks"]))
        if "stderr_file" in case and read(work, "err") != case["stderr_file"]:
            problems.append(f"standard error {read(work, 'err')!r}, expected "
                            f"{case['stderr_file']!r}")
        # Standard error the console too: the line is not shown a second time.
        if any(r.startswith("zeb: ") for r in screen):
            problems.append("a line of standard error on the console")
        if problems:
            problems.append("screen: " + repr([r.rstrip() for r in screen]))
    finally:
        tmux.kill(window)
        for name in ([case["sparse"][0]] if "sparse" in case else []) + (
                [case["zeros_in_blocks"]] if "zeros_in_blocks" in case else []):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
    return problems


def console(wine, exe, root, results):
    if shutil.which("tmux") is None:
        for case in CONSOLE:
            results.skip(case["name"], "tmux is not installed")
        return
    tmux = Tmux(wine)
    try:
        for index, case in enumerate(CONSOLE):
            problems = console_case(tmux, exe, root, index, case)
            # A console that wine never drew (nothing on the screen, wine's own failure status)
            # is wine not starting in tmux, as it sometimes does on a loaded machine: the case
            # runs once more, and its second result counts.
            blank = problems and problems[-1].startswith("screen: [") and not problems[-1][
                len("screen: "):].strip("[]', ")
            if blank:
                print(f"note console: {case['name']}: wine drew no console; run once more")
                problems = console_case(tmux, exe, root, len(CONSOLE) + index, case)
            results.report("console: " + case["name"], problems)
    finally:
        tmux.stop()


# Outputs that other programs hold open, and names that are no files. The old output is set
# aside under a hidden name of its own and goes once the program that holds it lets go; the
# new output is at the name at once.
HELD_AND_NAMED = [
    dict(name="an old output another program holds sharing read, write and delete is replaced",
         files={"in.zeb": b"A\tB\r", "out.txt": b"old bytes"}, hold=("out.txt", "rwd"),
         args=["in.zeb", "out.txt"], stdout_end=b"Conversion Complete\r\n", rc=0,
         after={"out.txt": b"A|B\r\n"}, only=["in.zeb", "out.txt"]),
    dict(name="an old output another program holds sharing read and write only is kept",
         files={"in.zeb": b"A\tB\r", "out.txt": b"old bytes"}, hold=("out.txt", "rw"),
         args=["in.zeb", "out.txt"], report=b"Permission denied", rc=255,
         after={"out.txt": b"old bytes"}, only=["in.zeb", "out.txt"]),
    dict(name="an input another program holds sharing everything is converted",
         files={"in.zeb": b"A\tB\r", "out.txt": b"old"}, hold=("in.zeb", "rwd"),
         args=["in.zeb", "out.txt"], stdout_end=b"Conversion Complete\r\n", rc=0,
         after={"out.txt": b"A|B\r\n"}),
    # The output's folder is opened one part at a time; ".." goes by its path.
    dict(name="an output in a folder named part by part", files=IN, dirs=["a/b"],
         args=["in.zeb", ".\\a\\.\\b\\out.txt"], stdout_end=b"Conversion Complete\r\n",
         rc=0, after={"a/b/out.txt": b"A|B\r\n"}),
    dict(name="an output in a folder named with ..", files=IN, dirs=["a/b"],
         args=["in.zeb", "a\\b\\..\\out.txt"], stdout_end=b"Conversion Complete\r\n",
         rc=0, after={"a/out.txt": b"A|B\r\n"}),
    dict(name="a folder part that is a file", files={"in.zeb": b"x", "f": b"keep"},
         args=["in.zeb", "f\\out.txt"], report=b"Path not found", rc=255,
         after={"f": b"keep"}),
    # NUL alone is the null device; every other device name is no file.
    dict(name="NUL as output is the null device", files=IN, args=["in.zeb", "NUL"],
         stdout_end=b"Conversion Complete\r\n", rc=0, only=["in.zeb"]),
    dict(name="nul.txt as output is no file", files=IN, args=["in.zeb", "nul.txt"],
         report=b"Bad file name", rc=255, only=["in.zeb"]),
    dict(name="NUL with a blank as output is no file", files=IN, args=["in.zeb", "NUL "],
         report=b"Bad file name", rc=255, only=["in.zeb"]),
    dict(name="com1 as output is no file", files=IN, args=["in.zeb", "com1"],
         report=b"Bad file name", rc=255, only=["in.zeb"]),
    dict(name="PRN as output is no file", files=IN, args=["in.zeb", "PRN"],
         report=b"Bad file name", rc=255, only=["in.zeb"]),
    dict(name="lpt1.log as output is no file", files=IN, args=["in.zeb", "lpt1.log"],
         report=b"Bad file name", rc=255, only=["in.zeb"]),
    dict(name="a folder named like a device is a report, not nothing there",
         files={"aux/in.zeb": b"x"}, dirs=["aux"], args=["aux\\in.zeb", "out.txt"],
         report=b"Bad file name", rc=255),
    dict(name="a named pipe's share is no file", files=IN,
         args=["in.zeb", "\\\\localhost\\pipe\\zeb-test"], report=b"Bad file name", rc=255),
    dict(name="a named pipe's share in another case is no input", files=IN,
         args=["\\\\127.0.0.1\\PIPE\\x", "out.txt"], report=b"Bad file name", rc=255),
]


def short_name_output(wine, build, exe, root, results):
    """An old output named by its short name is replaced under its long name."""
    name = "an old output named by its short name is replaced under its long name"
    work = fresh_dir(root, name)
    lay_out(work, {"in.zeb": b"A\tB\r", "longoutputname.text": b"old bytes"})
    helper = os.path.join(build, "tests", "windows", "zeb_short_name.exe")
    r = subprocess.run(["wine", helper, "longoutputname.text"], cwd=work, env=wine.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    short = r.stdout.decode().strip()
    if r.returncode != 0 or short.lower() == "longoutputname.text":
        results.skip(name, "the file system gives no short name here")
        return
    case = dict(args=["in.zeb", short], stdout_end=b"Conversion Complete\r\n", rc=0,
                after={"longoutputname.text": b"A|B\r\n"})
    rc, out, err = wine.run(exe, case["args"], work)
    problems = check_run(case, rc, out, work, err)
    if sorted(os.listdir(work)) != ["in.zeb", "longoutputname.text"]:
        problems.append(f"the folder holds {sorted(os.listdir(work))}")
    results.report(name, problems)


def held_and_named(wine, exe, helper, root, results):
    for case in HELD_AND_NAMED:
        work = fresh_dir(root, case["name"])
        lay_out(work, case.get("files"), case.get("dirs", ()))
        holder = None
        if "hold" in case:
            name, share = case["hold"]
            holder = subprocess.Popen(["wine", helper, name, share], cwd=work, env=wine.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
            if holder.stdout.readline().strip() != b"held":
                holder.stdin.close()
                holder.wait(timeout=30)
                results.report(case["name"], ["the helper could not hold the file"])
                continue
        try:
            rc, out, err = wine.run(exe, case["args"], work)
        finally:
            if holder is not None:
                holder.stdin.close()
                holder.wait(timeout=30)
        # Once the other program has let go, the folder holds what it should and nothing set
        # aside.
        problems = check_run(case, rc, out, work, err)
        if "only" in case and sorted(os.listdir(work)) != sorted(case["only"]):
            problems.append(f"the folder holds {sorted(os.listdir(work))}")
        results.report(case["name"], problems)


def redirected_console(wine, exe, root, results):
    """With standard output redirected to a file, cursor moves and clearing still act on the
    console: the rows the shell wrote before are cleared, the texts go to the file, and the
    cursor ends where the completion screen leaves it."""
    name = "a redirected standard output still clears and moves on the console"
    work = fresh_dir(root, name)
    lay_out(work, {"in.zeb": b"A\tB\r"})
    tmux = Tmux(wine)
    env = " ".join(f"{k}={shell_quote(wine.env[k])}" for k in
                   ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"))
    line = (f"cd {shell_quote(work)} && clear && echo BEFORE-THE-RUN && env {env} wine "
            f"{shell_quote(exe)} in.zeb out.txt > log.txt; echo $? > rc; exec sleep 3600")
    tmux.new_window("redirected", line)
    try:
        rc = exit_status(work, 60)
        screen = [r.rstrip() for r in tmux.screen("redirected")]
        problems = [] if rc == 0 else [f"exit status {rc}"]
        if any("BEFORE-THE-RUN" in r for r in screen):
            problems.append(f"the console was not cleared: {screen[:4]!r}")
        if any(r for r in screen):
            problems.append(f"text on the console: {screen!r}")
        if tmux.cursor("redirected")[:2] != (14, 1):
            problems.append(f"cursor {tmux.cursor('redirected')}, expected row 14")
        log = read(work, "log.txt") or b""
        if not log.startswith(TITLE.encode()) or not log.endswith(b"Conversion Complete\r\n"):
            problems.append(f"standard output {log[:80]!r} ... {log[-40:]!r}")
        problems += harness.check_files({"after": {"out.txt": b"A|B\r\n"}},
                                        lambda n: read(work, n))
    finally:
        tmux.kill("redirected")
        tmux.stop()
    results.report(name, problems)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    program_tests_binary = os.path.abspath(sys.argv[2])
    exe = os.path.join(build, "zeb.exe")
    results = Results()
    root = tempfile.mkdtemp(prefix="zeb-wine-")
    wine = None
    try:
        static_build(exe, results)
        zip_package(build, results)
        wine = Wine(root)
        unit_tests(wine, build, root, results)
        redirected(wine, exe, os.path.join(build, "tests", "windows", "zeb_hold_file.exe"), root,
                   results)
        closed_pipe(wine, exe, root, results)
        held_and_named(wine, exe, os.path.join(build, "tests", "windows", "zeb_hold_file.exe"),
                       root, results)
        past_one_gibibyte(wine, exe, root, results)
        batch_cases.batch(wine, os.path.join(build, "zeb-batch.exe"), root, results)
        program_tests(wine, exe, program_tests_binary, root, results)
        console(wine, exe, root, results)
        redirected_console(wine, exe, root, results)
        short_name_output(wine, build, exe, root, results)
    except (OSError, subprocess.SubprocessError) as e:
        # The stage could not go on (wine would not start, a run hung): one failure, said.
        results.report("the test stage itself", [f"{type(e).__name__}: {e}"])
    finally:
        if wine is not None:
            wine.stop()
        shutil.rmtree(root, ignore_errors=True)
    print(results.last_line())
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
