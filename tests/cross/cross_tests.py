#!/usr/bin/env python3
"""A build of zeb for another processor, run here (i686) or under qemu-user (arm64, s390x): its
unit tests, the program tests of a native build against its zeb, what only a cross build can
show (its byte order's locale, a 32-bit build's offsets past 4 GiB) and its Debian package.

Usage: cross_tests.py BUILD_DIR LOOP PROGRAM_TESTS

BUILD_DIR is a build made with cmake/<target>.cmake and -DZEB_TESTS=ON; the emulator is the one
its toolchain file names (none for a processor that runs here), as tests/cross/CMakeLists.txt
writes it down in BUILD_DIR/tests/cross/cross_build.json with the programs' paths. LOOP is the
conversion loop zeb must choose there ("neon" on arm64, "ssse3" on i686, "word" elsewhere).
PROGRAM_TESTS is the zeb_program_tests of a native build (-DZEB_TESTS=ON): its cases run
against this build's zeb through the program switch of tests/support/run.cpp, each in a
process of its own; those that cannot run there are skipped by name, with the reason, below.
Each case prints "ok", "FAIL" or "skip" with its name; the last line is "N passed, N failed"
(", N skipped" when a case was skipped) and the exit status is 1 when any case failed.

Inputs are bytes and every expected output is computed on the build machine, so a difference
of byte order between the two shows as a failure. Nothing is timed: speed under an emulator
says nothing about the processor.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# No compiled copies left in the sources (the Debian package is built from a copy of them).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import harness  # noqa: E402  (found through the path above)
from harness import Results, fresh_dir  # noqa: E402

USAGE = harness.usage(b"zeb %s - see the manual page zeb(1) for details." %
                      harness.project_version().encode())
DONE = b"Conversion Complete\r\n"
BLOCK = 512 << 10  # the blocks zeb reads, and its lanes convert

# ELF machine numbers of the targets, for the check that the build is what it claims.
MACHINES = {183: "aarch64", 22: "s390x", 62: "x86-64", 3: "i386"}

# The program tests that cannot run against a build under qemu-user, with the reason.
UNDER_QEMU = {
    # The limit holds for the wrapper that starts qemu too: its shell cannot open its own
    # script under the lowest limits, where zeb itself would report.
    "DescriptorTest.TooFewDescriptorsKeepTheOldOutput":
        "the limit on descriptors holds for the wrapper's shell, which cannot start under it",
    # An address space limit holds for qemu, which maps its own libraries and the guest's
    # address space within it: what fails under the limits is qemu (it cannot load, or crashes),
    # not zeb.
    "MemoryTest.*": "the address space limit measures qemu, which maps the guest's memory in it",
    # Signals sent from outside reach qemu, which takes SIGSEGV and SIGBUS for faults of its own
    # and keeps real-time signals for itself, so zeb does not end by them as it would.
    "SignalTest.EveryFatalSignalGivesTheTerminalBack":
        "qemu-user takes SIGSEGV, SIGBUS and real-time signals sent from outside for itself",
}
# And on a processor of the other byte order than this machine's.
OTHER_BYTE_ORDER = {
    # localedef builds the locale in this machine's byte order, which the target's C library
    # cannot read; german_separator builds one for the target's instead.
    "ProgressTest.DecimalSeparatorComesFromTheLocale":
        "the test's locale is built in this machine's byte order; see german_separator",
}


class Target:
    """The build's programs and how to run them under the emulator."""

    def __init__(self, build):
        self.build = build
        with open(os.path.join(build, "tests", "cross", "cross_build.json"), encoding="utf-8") as f:
            settings = json.load(f)
        self.processor = settings["processor"]
        self.emulator = settings["emulator"]
        self.zeb = settings["zeb"]
        self.program = settings["program"]  # zeb, or the wrapper that starts it under qemu
        self.unit_tests = settings["unit_tests"]
        self.fault_shim = settings["fault_shim"]
        # zeb on the shared C library, which a preloaded library can reach (zeb itself has
        # everything linked in where the C library allows).
        self.zeb_shared_libc = settings["zeb_shared_libc"]

    def command(self, program, args):
        return self.emulator + [program] + list(args)

    def run(self, args, cwd, env=None, timeout=300):
        """Runs zeb with standard input at its end and standard output and error to pipes.
        Answers the exit status, standard output and standard error."""
        r = subprocess.run(self.command(self.zeb, args), cwd=cwd, stdin=subprocess.DEVNULL,
                           env={**os.environ, **(env or {})}, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
        return r.returncode, r.stdout, r.stderr


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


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
    runner = " ".join(target.emulator) or "this machine"
    results.report(f"zeb is built for {machine} ({order}-endian), run by {runner}", problems)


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


# --- the program tests ------------------------------------------------------------------------

def program_tests(target, program_tests_binary, root, results):
    """The native build's program tests against this build's zeb. Their folders are in `root`,
    on the disk: several at a time, each may write gigabytes before it stops zeb, more than the
    memory of /dev/shm (where they go else) holds."""
    folders = os.path.join(root, "program-tests")
    os.mkdir(folders)
    skips = {}
    if target.emulator:
        skips.update(UNDER_QEMU)
        switches = {"ZEB_TEST_WRAPPER": "1", "TMPDIR": folders}
    else:
        switches = {"ZEB_TEST_FAULT_SHIM": target.fault_shim,
                    "ZEB_TEST_PROGRAM_SHARED_LIBC": target.zeb_shared_libc, "TMPDIR": folders}
    if elf_machine(target.zeb)[1] != elf_machine("/bin/sh")[1]:
        skips.update(OTHER_BYTE_ORDER)
    harness.program_tests(program_tests_binary, target.program, switches, skips, results,
                          jobs=max(2, min(8, (os.cpu_count() or 2) // 2)))


def past_four_gibibytes(target, root, results):
    """On a 32-bit processor: a sparse input past 4 GiB to a regular output, converted on the
    lanes (reads at offsets past 2 and 4 GiB), byte for byte, records around the blocks' ends
    and both marks, a CR and the TAB after it split by a block's end, the last byte a CR."""
    with open(target.zeb, "rb") as f:
        if f.read(5)[4] != 1:  # ELFCLASS32
            return
    name = "past 4 GiB on the lanes of a 32-bit build, byte for byte"
    work = fresh_dir(root, name)
    size = (4 << 30) + (3 << 20) + 7
    marks = {0: b"id\tname\r", BLOCK - 1: b"\r\t", (2 << 30) - 2: b"x\r\ty",
             (4 << 30) - 1: b"\r\t\r", (4 << 30) + BLOCK - 1: b"\r\t\t", size - 1: b"\r"}
    problems = harness.sparse_conversion(lambda args, cwd: target.run(args, cwd, timeout=600),
                                         work, size, marks)
    results.report(name, problems)


def german_separator(target, root, results):
    """On a processor of the other byte order: the decimal separator of the user's locale, from
    a locale built for that byte order (glibc's compiled locales follow it)."""
    _, order = elf_machine(target.zeb)
    if order == elf_machine("/bin/sh")[1]:
        return  # the program test runs
    name = "the decimal separator of a German locale"
    localedef = shutil.which("localedef")
    if localedef is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        results.skip(name, "no localedef or locale sources (Debian's locales) here")
        return
    work = fresh_dir(root, name)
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
    # Debian's name of the processor, where it is not CMake's.
    expected_arch = {"aarch64": "arm64", "i686": "i386"}.get(target.processor, target.processor)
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
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    loop = sys.argv[2]
    program_tests_binary = os.path.abspath(sys.argv[3])
    results = Results()
    root = tempfile.mkdtemp(prefix="zeb-cross-")
    try:
        target = Target(build)
        the_build(target, results)
        unit_tests(target, loop, root, results)
        program_tests(target, program_tests_binary, root, results)
        past_four_gibibytes(target, root, results)
        german_separator(target, root, results)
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
