"""What the runners of zeb's builds for other systems and processors (tests/windows/wine_tests.py,
tests/cross/cross_tests.py) share: the conversion rule, random data, the results and their last
line, case folders, a tmux server of their own in which the console cases run, and the run of
the program tests of a native build against a wrapper that starts the other build."""

import concurrent.futures
import fnmatch
import itertools
import os
import random
import re
import subprocess
import sys
import time


def project_version():
    """The version of the sources, from their one place: project() in CMakeLists.txt."""
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"^project\(zeb VERSION ([0-9.]+)[ )]", f.read(), re.MULTILINE)
    if found is None:
        sys.exit("harness.py: CMakeLists.txt has no project(zeb VERSION ...)")
    return found.group(1)


def convert(data):
    return data.replace(b"\t", b"|").replace(b"\r", b"\r\n")


# The report line, ending a text: the whole line, its message and its address.
REPORT_LINE = re.compile(rb"(?P<line>(?P<message>[A-Za-z/ ]+) in module ZEB      at address "
                         rb"(?P<address>[0-9A-F]{4}:[0-9A-F]{4}))\r\n$")
# The same on a line of its own, as a report always is where the texts go.
REPORT = re.compile(rb"\r\n" + REPORT_LINE.pattern)


def usage(notice):
    """The usage text as a redirected output gets it, with `notice` as its seventh line."""
    lines = [b"This utility will convert just about any ZEB formatted data (such as DEDuzo).",
             b"ZEB will replace TABs with a vertical pipe and correct the",
             b"record terminator from CR to CRLF.", b"", b"Usage:  ZEB  File1  OutFile", b"",
             notice, b"", b""]
    return b"".join(line + b"\r\n" for line in lines)


def random_data(size, seed):
    """Mostly TABs and CRs in runs, with every other byte value among them."""
    rng = random.Random(seed)
    alphabet = b"\t\r\n\x00\xffa\t\r"
    out = bytearray()
    while len(out) < size:
        out += bytes([alphabet[rng.randrange(len(alphabet))]]) * rng.randrange(1, 25)
        out += rng.randbytes(rng.randrange(0, 40))
    return bytes(out[:size])


class Results:
    """Each case's "ok" or "FAIL" with its problems; the counts for the last line."""

    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def report(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"     {p}")
        else:
            self.passed += 1
            print(f"ok   {name}")
        sys.stdout.flush()

    def skip(self, name, why):
        self.skipped += 1
        print(f"skip {name}: {why}")
        sys.stdout.flush()

    def last_line(self):
        """"N passed, N failed", and ", N skipped" when a case was skipped."""
        line = f"{self.passed} passed, {self.failed} failed"
        return line + (f", {self.skipped} skipped" if self.skipped else "")


def check_status_and_output(case, rc, out):
    """The problems with a run's exit status and standard output against the case's "rc" and
    its "stdout", "stdout_start" and "stdout_end", those it has."""
    problems = []
    if rc != case["rc"]:
        problems.append(f"exit status {rc}, expected {case['rc']}")
    if "stdout" in case and out != case["stdout"]:
        problems.append(f"standard output {out[:300]!r}")
    if "stdout_start" in case and not out.startswith(case["stdout_start"]):
        problems.append(f"standard output starts {out[:200]!r}")
    if "stdout_end" in case and not out.endswith(case["stdout_end"]):
        problems.append(f"standard output ends {out[-200:]!r}")
    return problems


def check_files(case, read):
    """The problems with the files the case's "after" names: `read(name)` gives a file's bytes,
    or None when it is absent."""
    problems = []
    for name, expected in case.get("after", {}).items():
        got = read(name)
        if got != expected:
            shown = "absent" if got is None else f"{len(got)} bytes {got[:60]!r}"
            problems.append(f"{name}: {shown}")
    return problems


def fresh_dir(root, name):
    """A new folder for case `name` under `root`/cases."""
    base = os.path.join(root, "cases", re.sub(r"[^A-Za-z0-9]+", "_", name))
    path, n = base, 1
    while os.path.exists(path):  # names that differ only in what is not a letter or digit
        n += 1
        path = f"{base}_{n}"
    os.makedirs(path)
    return path


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def wait_for(predicate, timeout=30.0):
    """What `predicate` gives once it gives something, or None after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return None


def row(screen, n):
    return screen[n - 1].rstrip() if n <= len(screen) else ""


# A percentage display at row 5 while the run goes on: one decimal after the separator.
RUNNING = re.compile(r"^    Percent Complete:  \d*\.\d$")


def check_rows(screen, expected):
    """The problems with the rows `expected` names (row number: text or pattern)."""
    problems = []
    for n, want in expected.items():
        got = row(screen, n)
        ok = want.match(got) if isinstance(want, re.Pattern) else got == want
        if not ok:
            problems.append(f"row {n}: {got!r}")
    return problems


def check_console_end(case, rc, screen, cursor, read):
    """The problems with how a console case ended against its "rc", "rows", "cursor" (row,
    column, shown) and "after"; `read(name)` gives a file's bytes, or None."""
    problems = [] if rc == case["rc"] else [f"exit status {rc}, expected {case['rc']}"]
    problems += check_rows(screen, case.get("rows", {}))
    if "cursor" in case and cursor != case["cursor"]:
        problems.append(f"cursor {cursor}, expected {case['cursor']}")
    return problems + check_files(case, read)


def make_sparse(work, case):
    """The case's "sparse" file (name, size), when it has one: all zeros, taking no room."""
    if "sparse" in case:
        name, size = case["sparse"]
        with open(os.path.join(work, name), "wb") as f:
            f.truncate(size)


def sparse_conversion(run, work, size, marks, done=b"Conversion Complete\r\n"):
    """The problems with a conversion of a sparse input to a regular output, byte for byte: the
    input in folder `work` is `size` bytes, zeros but for `marks` (offset: bytes); `run(args,
    cwd)` runs zeb and answers its exit status, standard output and standard error. Both files
    are read a piece at a time, never held whole, and are removed at the end."""
    source, output = os.path.join(work, "big.zeb"), os.path.join(work, "out.txt")
    try:
        with open(source, "wb") as f:
            f.truncate(size)
            for at, data in marks.items():
                f.seek(at)
                f.write(data)
        rc, out, err = run(["big.zeb", "out.txt"], work)
        if rc != 0 or not out.endswith(done) or err:
            return [f"exit status {rc}, standard output ends {out[-80:]!r}, standard error "
                    f"{err[-200:]!r}"]
        with open(source, "rb") as f, open(output, "rb") as g:
            offset = 0
            while data := f.read(64 << 20):
                expected = convert(data)
                if g.read(len(expected)) != expected:
                    return [f"the output differs within the input's bytes from {offset} on"]
                offset += len(data)
            if g.read(1):
                return ["the output is longer than the conversion"]
        return []
    finally:
        for path in (source, output):
            if os.path.exists(path):
                os.remove(path)


class Tmux:
    """A tmux server of the runner's own, one window per case, 80 by 25."""

    # Each server a socket of its own: one just killed may still hold its socket while the
    # next one starts.
    _started = itertools.count()

    def __init__(self, name):
        self.name = f"{name}-{os.getpid()}-{next(Tmux._started)}"
        self.cmd("-f", "/dev/null", "new-session", "-d", "-s", "zeb", "-x", "80", "-y", "25",
                 "sleep 3600")
        self.cmd("set-option", "-g", "history-limit", "0")

    def cmd(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.name] + list(args), check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True).stdout

    def new_window(self, window, line):
        """Runs the shell command `line` in a new window named `window`."""
        self.cmd("new-window", "-d", "-t", "zeb", "-n", window, "bash", "--norc", "-c", line)

    def screen(self, window):
        return self.cmd("capture-pane", "-p", "-t", f"zeb:{window}").split("\n")

    def cursor(self, window):
        """The cursor's row and column (from 1) and whether it is shown."""
        y, x, shown = self.cmd("display-message", "-p", "-t", f"zeb:{window}",
                               "#{cursor_y} #{cursor_x} #{cursor_flag}").split()
        return int(y) + 1, int(x) + 1, shown == "1"

    def keys(self, window, *keys):
        self.cmd("send-keys", "-t", f"zeb:{window}", *keys)

    def kill(self, window):
        self.cmd("kill-window", "-t", f"zeb:{window}", check=False)

    def stop(self):
        self.cmd("kill-server", check=False)


# --- the program tests against another build ---------------------------------------------------

def program_test_names(binary):
    """The names of the GoogleTest cases in `binary` ("Suite.Case")."""
    listing = subprocess.run([binary, "--gtest_list_tests"], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    names, suite = [], ""
    for line in listing.splitlines():
        if not line.strip():
            continue
        if line.startswith(" "):
            names.append(suite + line.split()[0])
        else:
            suite = line.split()[0]
    return names


def program_tests(binary, program, switches, skips, results, jobs, alone=(), timeout=900):
    """Runs the program tests of a native build (`binary`, its zeb_program_tests) against
    `program`, the other build's zeb or a wrapper that starts it, through the switches of
    tests/support/run.cpp (ZEB_TEST_PROGRAM and those in `switches`), each case in a process of
    its own, `jobs` at a time; those named in `alone` after the others, one at a time. `skips`
    maps a case's name, or a pattern of names (fnmatch), to why it cannot run there; those are
    counted as skipped, and so is a case that skips itself. An entry of `skips` that names no
    case is a failure: the list keeps up with the tests. Each case is reported as "program test
    NAME"."""
    env = {**os.environ, **switches, "ZEB_TEST_PROGRAM": program}

    def run(name):
        try:
            r = subprocess.run([binary, f"--gtest_filter={name}", "--gtest_color=no"], env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, f"no end within {timeout} s"
        return r.returncode, r.stdout.decode(errors="replace")

    names = program_test_names(binary)
    for pattern in skips:
        if not any(fnmatch.fnmatchcase(name, pattern) for name in names):
            results.report(f"the skip of {pattern}", ["no program test has that name"])
    to_run = []
    for name in names:
        why = next((why for pattern, why in skips.items() if fnmatch.fnmatchcase(name, pattern)),
                   None)
        if why is None:
            to_run.append(name)
        else:
            results.skip(f"program test {name}", why)
    together = [name for name in to_run if name not in alone]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        outcomes = list(zip(together, pool.map(run, together)))
    outcomes += [(name, run(name)) for name in to_run if name in alone]
    for name, (rc, out) in outcomes:
        if rc == 0 and re.search(r"^\[  SKIPPED \] 1 test", out, re.M):
            said = re.findall(r"^.*: Skipped\n(.*)$", out, re.M)
            results.skip(f"program test {name}", said[0] if said else "skipped by the test")
        elif rc == 0 and re.search(r"^\[  PASSED  \] 1 test", out, re.M):
            results.report(f"program test {name}", [])
        else:
            shown = out[-3000:] if rc is not None else out
            results.report(f"program test {name}", [f"exit status {rc}", shown])
