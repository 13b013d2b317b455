"""zeb-batch.exe under wine: a table of redirected runs, each against the outputs it makes, its
exit status and its lines on standard error. Run by wine_tests.py, with its Wine and Results."""

import os
import select
import stat
import subprocess
import time

from harness import convert, fresh_dir

DATA = b"a\tb\rc\r"

# name, files laid out (name: bytes; a name ending in "/" is a folder), hard links and symbolic
# links (target, link), files made read-only, a file another program holds while the run goes
# (name, what it shares: r read, w write, d delete),
# arguments, exit status, the lines on standard error (each line's start), the outputs made
# (name: the input converted), the files that must stay as they were, and all the folder holds
# once the run is over.
CASES = [
    dict(name="names with blanks and non-ASCII letters, the case of .zeb kept apart",
         files={"one two.zeb": DATA, "\u00e9 \u00fc.ZEB": b"x\r", "noext": b"\t"},
         args=["one two.zeb", "\u00e9 \u00fc.ZEB", "noext"], rc=0, err=[],
         outputs={"one two.txt": DATA, "\u00e9 \u00fc.txt": b"x\r", "noext.txt": b"\t"}),
    dict(name="names with brackets, plus, comma and a leading blank are files",
         files={"r [1]+a,b.zeb": DATA, " lead.zeb": b"\t"}, args=["r [1]+a,b.zeb", " lead.zeb"],
         rc=0, err=[], outputs={"r [1]+a,b.txt": DATA, " lead.txt": b"\t"}),
    dict(name="a failure is named, the others convert",
         files={"a.zeb": DATA, "dir.zeb/": None},
         args=["missing.zeb", "dir.zeb", "a.zeb"], rc=1,
         err=["zeb-batch: dir.zeb: Is a directory", "zeb-batch: missing.zeb: ",
              "zeb-batch: 1 converted, 0 skipped, 2 failed"],
         outputs={"a.txt": DATA}),
    dict(name="an old output is replaced whole",
         files={"a.zeb": DATA, "a.txt": b"old"}, args=["a.zeb"], rc=0, err=[],
         outputs={"a.txt": DATA}),
    dict(name="an output that is the input by a hard link is refused",
         files={"a.zeb": DATA}, links=[("a.zeb", "a.txt")], args=["a.zeb"], rc=1,
         err=["zeb-batch: a.txt: the output is the input", "zeb-batch: 0 converted, 0 skipped, 1 failed"],
         kept={"a.zeb": DATA}),
    dict(name="an output that is a folder is refused",
         files={"a.zeb": DATA, "a.txt/": None}, args=["a.zeb"], rc=1,
         err=["zeb-batch: a.txt: Is a directory", "zeb-batch: 0 converted, 0 skipped, 1 failed"]),
    dict(name="-r -o: the paths below the folder kept, folders made",
         files={"tree/": None, "tree/sub/": None, "tree/a.zeb": DATA, "tree/sub/b.ZEB": b"\r",
                "tree/skip.dat": b"x"},
         args=["-r", "-o", "out\\deep", "tree"], rc=0, err=[],
         outputs={"out/deep/a.txt": DATA, "out/deep/sub/b.txt": b"\r"}),
    dict(name="--files-from with -0, -s",
         files={"a b.zeb": DATA, "c.zeb": b"\t", "list": b"a b.zeb\0c.zeb\0"},
         args=["-0", "--files-from=list", "-s", ".csv"], rc=0, err=[],
         outputs={"a b.csv": DATA, "c.csv": b"\t"}),
    dict(name="--files-from with CR LF line ends, as lists written on Windows end",
         files={"a b.zeb": DATA, "c.zeb": b"\t", "list": b"a b.zeb\r\n\r\nc.zeb\r\n"},
         args=["--files-from=list"], rc=0, err=[],
         outputs={"a b.txt": DATA, "c.txt": b"\t"}),
    dict(name="names walked a part at a time: '.', '..', a folder reached through a link",
         files={"real/": None, "real/x/": None, "real/a.zeb": DATA, "real/b.zeb": b"\r"},
         symlinks=[("real", "via")],
         args=[".\\via\\.\\a.zeb", "via\\x\\..\\b.zeb"], rc=0, err=[],
         outputs={"real/a.txt": DATA, "real/b.txt": b"\r"}),
    dict(name="-o: folders made below a folder reached through a link",
         files={"real/": None, "a.zeb": DATA}, symlinks=[("real", "via")],
         args=["-o", "via\\new\\deep", "a.zeb"], rc=0, err=[],
         outputs={"real/new/deep/a.txt": DATA}),
    dict(name="a file as a folder part fails that name, the others convert",
         files={"a.zeb": DATA, "b.zeb": b"\t"}, args=["a.zeb\\b.zeb", "b.zeb"], rc=1,
         err=["zeb-batch: a.zeb\\b.zeb: ", "zeb-batch: 1 converted, 0 skipped, 1 failed"],
         outputs={"b.txt": b"\t"}, kept={"a.zeb": DATA}),
    # -r reaches each folder and file from its parent's handle, as the listing found it. wine
    # lists a Linux link to a folder as a reparse point without a tag, and a link to a file as
    # that file: only the first can be shown here.
    dict(name="-r: a link to a folder in the tree is not followed",
         files={"tree/": None, "tree/a.zeb": DATA, "elsewhere/": None, "elsewhere/e.zeb": b"\r"},
         symlinks=[("../elsewhere", "tree/lnk")], args=["-r", "tree"], rc=0, err=[],
         outputs={"tree/a.txt": DATA}, absent=["elsewhere/e.txt"]),
    dict(name="-r: two files listed whose outputs differ only by case are one output",
         files={"tree/": None, "tree/X.zeb": DATA, "tree/x.zeb": b"other\r"},
         args=["-j", "1", "-r", "tree"], rc=1,
         err=["zeb-batch: tree/x.zeb: another input of this run has the same output",
              "zeb-batch: 1 converted, 0 skipped, 1 failed"],
         outputs={"tree/X.txt": DATA}, only_in={"tree": ["X.txt", "X.zeb", "x.zeb"]}),
    # Names as Windows compares them: case, and the same file by two names.
    dict(name="-o: two inputs whose outputs differ only by case are one output",
         files={"d1/": None, "d2/": None, "d1/x.zeb": DATA, "d2/X.zeb": b"other\r"},
         args=["-j", "1", "-o", "out", "d1\\x.zeb", "d2\\X.zeb"], rc=1,
         err=["zeb-batch: d2\\X.zeb: another input of this run has the same output",
              "zeb-batch: 1 converted, 0 skipped, 1 failed"],
         outputs={"out/x.txt": DATA}, only_in={"out": ["x.txt"]}),
    dict(name="one input named in two cases is converted once",
         files={"report.zeb": DATA}, args=["-j", "1", "report.zeb", "REPORT.ZEB"], rc=0,
         err=[],
         outputs={"report.txt": DATA}, only=["report.txt", "report.zeb"]),
    # An old output another program holds: replaced as zeb replaces it when it shares delete.
    dict(name="an old output another program holds sharing delete is replaced",
         files={"a.zeb": DATA, "a.txt": b"old"}, hold=("a.txt", "rwd"), args=["a.zeb"], rc=0,
         err=[], outputs={"a.txt": DATA}, only=["a.txt", "a.zeb"]),
    dict(name="an old output another program holds without sharing delete is kept",
         files={"a.zeb": DATA, "a.txt": b"old"}, hold=("a.txt", "rw"), args=["a.zeb"], rc=1,
         err=["zeb-batch: a.txt: ", "zeb-batch: 0 converted, 0 skipped, 1 failed"], kept={"a.txt": b"old"},
         only=["a.txt", "a.zeb"]),
    dict(name="a read-only old output is refused",
         files={"a.zeb": DATA, "a.txt": b"old"}, read_only=["a.txt"], args=["a.zeb"], rc=1,
         err=["zeb-batch: a.txt: the output is read-only", "zeb-batch: 0 converted, 0 skipped, 1 failed"],
         kept={"a.txt": b"old"}, only=["a.txt", "a.zeb"]),
    # Device names are no files, as for zeb.
    dict(name="-o NUL is no folder", files={"a.zeb": DATA}, args=["-o", "NUL", "a.zeb"], rc=1,
         err=["zeb-batch: NUL: ", "zeb-batch: 0 converted, 0 skipped, 1 failed"], only=["a.zeb"]),
    dict(name="-o CON is no folder", files={"a.zeb": DATA}, args=["-o", "CON", "a.zeb"], rc=1,
         err=["zeb-batch: CON: ", "zeb-batch: 0 converted, 0 skipped, 1 failed"], only=["a.zeb"]),
    dict(name="con.zeb is no file, and makes no con.txt",
         files={"con.zeb": DATA, "b.zeb": b"\t"}, args=["-j", "1", "con.zeb", "b.zeb"], rc=1,
         err=["zeb-batch: con.zeb: ", "zeb-batch: 1 converted, 0 skipped, 1 failed"], outputs={"b.txt": b"\t"},
         only=["b.txt", "b.zeb", "con.zeb"]),
    dict(name="a wrong option: status 2 and the hint", files={}, args=["--bogus"], rc=2,
         err=["zeb-batch: unrecognized option '--bogus'",
              "Try 'zeb-batch --help' for more information."]),
    # The filter, one output name, dates, update, dry run, verbose, info, an input named twice.
    # "stdin": its bytes; "out": standard output exactly; "times": the modification times set
    # first (ns, in 100 ns); "dated": the outputs' times expected; "absent": names never made.
    dict(name="- converts standard input to standard output", files={}, args=["-"],
         stdin=DATA, rc=0, err=[], out=convert(DATA), absent=["-.txt"]),
    dict(name="-c converts each name to standard output, twice when named twice",
         files={"a.zeb": DATA, "b.zeb": b"\t\r"}, args=["-c", "a.zeb", "b.zeb", "a.zeb"], rc=0,
         err=[], out=convert(DATA) + convert(b"\t\r") + convert(DATA), absent=["a.txt"]),
    dict(name="--output-file names the one output", files={"a.zeb": DATA, "out/": None},
         args=["--output-file=out\\Customers.csv", "a.zeb"], rc=0, err=[],
         outputs={"out/Customers.csv": DATA}, absent=["a.txt"]),
    dict(name="--output-file with two names: status 2", files={"a.zeb": DATA},
         args=["--output-file=x", "a.zeb", "a.zeb"], rc=2,
         err=["zeb-batch: --output-file takes exactly one NAME", "Try "], absent=["x"]),
    dict(name="-t keeps the input's modification time", files={"a.zeb": DATA},
         times={"a.zeb": 1300000000987654300}, args=["-t", "a.zeb"], rc=0, err=[], outputs={"a.txt": DATA},
         dated={"a.txt": 1300000000987654300}),
    dict(name="-u keeps an output as new as its input", files={"a.zeb": DATA, "a.txt": b"old"},
         times={"a.zeb": 1300000000987654300, "a.txt": 1300000000987654300}, args=["-uv", "a.zeb"], rc=0, err=[],
         out=b"zeb-batch: 0 converted, 1 skipped, 0 failed\r\n", kept={"a.txt": b"old"}),
    dict(name="-u converts over an older output", files={"a.zeb": DATA, "a.txt": b"old"},
         times={"a.zeb": 1300000000987654300, "a.txt": 1299999990987654300}, args=["-u", "a.zeb"], rc=0, err=[],
         outputs={"a.txt": DATA}),
    dict(name="-n lists, names the failures, makes nothing", files={"a.zeb": DATA},
         args=["-n", "-o", "new", "a.zeb", "missing.zeb"], rc=1,
         err=["zeb-batch: missing.zeb: ", "zeb-batch: dry run: 1 to convert, 0 skipped, 1 failed"],
         out=b"a.zeb -> new/a.txt\r\n", absent=["new", "a.txt"]),
    dict(name="-n names a read-only old output as the run refuses it",
         files={"a.zeb": DATA, "a.txt": b"old"}, read_only=["a.txt"], args=["-n", "a.zeb"], rc=1,
         err=["zeb-batch: a.txt: the output is read-only",
              "zeb-batch: dry run: 0 to convert, 0 skipped, 1 failed"],
         out=b"", kept={"a.txt": b"old"}),
    dict(name="-u fails an output that is the input", files={"a.zeb": DATA},
         args=["-u", "-s", ".zeb", "a.zeb"], rc=1,
         err=["zeb-batch: a.zeb: the output is the input",
              "zeb-batch: 0 converted, 0 skipped, 1 failed"], kept={"a.zeb": DATA}),
    dict(name="-v names each converted file and sums up", files={"a.zeb": DATA},
         args=["-v", "a.zeb"], rc=0, err=[],
         out=b"a.zeb -> a.txt\r\nzeb-batch: 1 converted, 0 skipped, 0 failed\r\n",
         outputs={"a.txt": DATA}),
    dict(name="--info counts, TAB-separated", files={"a.zeb": b"a\tb\r\nc\n\x00\rd"},
         args=["--info", "a.zeb"], rc=0, err=[],
         out=b"bytes\tlone_cr\tcrlf\tlone_lf\ttab\tnul\tunterminated\tname\r\n"
             b"10\t1\t1\t1\t1\t1\tyes\ta.zeb\r\n", absent=["a.txt"]),
    dict(name="one input named twice is converted once", files={"a.zeb": DATA},
         args=["a.zeb", ".\\a.zeb"], rc=0, err=[], outputs={"a.txt": DATA}),
    dict(name="two hard links with two outputs are two jobs", files={"a.zeb": DATA},
         links=[("a.zeb", "b.zeb")], args=["-o", "out", "a.zeb", "b.zeb"], rc=0, err=[],
         outputs={"out/a.txt": DATA, "out/b.txt": DATA}),
]


def check(case, rc, err, work, out=b""):
    problems = []
    if rc != case["rc"]:
        problems.append(f"status {rc}, not {case['rc']}")
    lines = err.decode("utf-8", "replace").split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != len(case["err"]) or any(
            not line.startswith(start) for line, start in zip(lines, case["err"])):
        problems.append(f"standard error {lines}, not {case['err']}")
    for name, data in {**case.get("outputs", {}), **case.get("kept", {})}.items():
        path = os.path.join(work, name)
        expected = convert(data) if name in case.get("outputs", {}) else data
        got = open(path, "rb").read() if os.path.exists(path) else None
        if got != expected:
            problems.append(f"{name} holds {got!r}, not {expected!r}")
    if "out" in case and out != case["out"]:
        problems.append(f"standard output {out!r}, not {case['out']!r}")
    for name, ns in case.get("dated", {}).items():
        got = os.stat(os.path.join(work, name)).st_mtime_ns
        if got != ns:
            problems.append(f"{name} is dated {got}, not {ns}")
    problems += [f"{name} was made" for name in case.get("absent", [])
                 if os.path.exists(os.path.join(work, name))]
    for folder, _, names in os.walk(work):
        problems += [f"a new file is left: {n}" for n in names if n.endswith(".part")]
    if "only" in case and sorted(os.listdir(work)) != sorted(case["only"]):
        problems.append(f"the folder holds {sorted(os.listdir(work))}")
    for folder, names in case.get("only_in", {}).items():
        path = os.path.join(work, folder)
        held = sorted(os.listdir(path)) if os.path.isdir(path) else None
        if held != sorted(names):
            problems.append(f"{folder} holds {held}")
    return problems


def hold(wine, exe, work, name, share):
    """The helper holding `name` as another program may, sharing `share`; None when it could
    not hold it."""
    helper = os.path.join(os.path.dirname(exe), "tests", "windows", "zeb_hold_file.exe")
    p = subprocess.Popen(["wine", helper, name, share], cwd=work, env=wine.env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.stdout.readline().strip() == b"held":
        return p
    p.stdin.close()
    p.wait(timeout=30)
    return None


def batch(wine, exe, root, results):
    for case in CASES:
        work = fresh_dir(root, "batch " + case["name"])
        for name, data in case["files"].items():
            if name.endswith("/"):
                os.makedirs(os.path.join(work, name), exist_ok=True)
            else:
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
        for name in case.get("read_only", []):
            os.chmod(os.path.join(work, name), 0o444)
        for target, link in case.get("links", []):
            os.link(os.path.join(work, target), os.path.join(work, link))
        for target, link in case.get("symlinks", []):
            os.symlink(target, os.path.join(work, link))
        for name, ns in case.get("times", {}).items():
            os.utime(os.path.join(work, name), ns=(ns, ns))
        holder = hold(wine, exe, work, *case["hold"]) if "hold" in case else None
        if "hold" in case and holder is None:
            results.report("zeb-batch: " + case["name"], ["the helper could not hold the file"])
            continue
        try:
            rc, out, err = wine.run(exe, case["args"], work, stdin_bytes=case.get("stdin"))
        finally:
            if holder is not None:
                holder.stdin.close()
                holder.wait(timeout=30)
        # Once the other program has let go, the folder holds what it should and nothing set
        # aside.
        results.report("zeb-batch: " + case["name"], check(case, rc, err, work, out))
    short_name_case(wine, exe, root, results)
    for case in DEEP_CASES:
        deep_case(wine, exe, root, case, results)
    replaced_case(wine, exe, root, results)


def short_name_case(wine, exe, root, results):
    """An output named by the short name of another input's output is that output."""
    name = "zeb-batch: an output that is another's by its short name is the same output"
    work = fresh_dir(root, "batch short name")
    with open(os.path.join(work, "longoutputname.txt"), "wb") as f:
        f.write(b"old")
    helper = os.path.join(os.path.dirname(exe), "tests", "windows", "zeb_short_name.exe")
    r = subprocess.run(["wine", helper, "longoutputname.txt"], cwd=work, env=wine.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    short = r.stdout.decode().strip()
    if r.returncode != 0 or short.lower() == "longoutputname.txt" or "." not in short:
        results.skip(name, "the file system gives no short name here")
        return
    other = short.rsplit(".", 1)[0] + ".zeb"
    case = dict(files={"longoutputname.zeb": DATA, other: b"other\r"},
                args=["-j", "1", "longoutputname.zeb", other], rc=1,
                err=[f"zeb-batch: {other}: another input of this run has the same output",
                     "zeb-batch: 1 converted, 0 skipped, 1 failed"],
                outputs={"longoutputname.txt": DATA},
                only=["longoutputname.txt", "longoutputname.zeb", other])
    for file, data in case["files"].items():
        with open(os.path.join(work, file), "wb") as f:
            f.write(data)
    rc, _, err = wine.run(exe, case["args"], work)
    results.report(name, check(case, rc, err, work))


# Trees deeper than a path may be: -r reaches each folder from its parent's handle, so no path of
# the whole depth is looked up. Past MAX_PATH (260 characters), and past the Linux path limit
# (4,096 bytes) that wine's opens by path meet; there wine cannot rename a new file into its
# place either (it renames by the whole path), so that tree goes to standard output.
DEEP_CASES = [
    dict(name="-r -o: a tree deeper than MAX_PATH converts, its folders made below -o",
         levels=24, args=["-r", "-o", "out", "tree"], made="out"),
    dict(name="-r -c: a tree deeper than the Linux path limit is walked and read",
         levels=300, args=["-r", "-c", "tree"], out=convert(DATA) + convert(b"\t\r")),
]


def deep_parts(levels):
    return ["folder_number_%03d" % i for i in range(levels)]


def deep_read(top, levels, name):
    """The bytes of `name` at the bottom of the deep tree under `top`, reached a folder at a
    time; None when it is not there."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in deep_parts(levels):
            next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = next_fd
        f = os.open(name, os.O_RDONLY, dir_fd=fd)
        with os.fdopen(f, "rb") as data:
            return data.read()
    except FileNotFoundError:
        return None
    finally:
        os.close(fd)


def deep_case(wine, exe, root, case, results):
    work = fresh_dir(root, "batch " + case["name"])
    fd = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
    for part in ["tree"] + deep_parts(case["levels"]):
        os.mkdir(part, dir_fd=fd)
        next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
    with os.fdopen(os.open("x.zeb", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(DATA)
    os.close(fd)
    with open(os.path.join(work, "tree", "top.zeb"), "wb") as f:
        f.write(b"\t\r")
    rc, out, err = wine.run(exe, case["args"], work)
    problems = [] if rc == 0 and err == b"" else [f"status {rc}, standard error {err[-300:]!r}"]
    if "out" in case and out != case["out"]:
        problems.append(f"standard output {out!r}")
    if "made" in case:
        made = os.path.join(work, case["made"])
        if deep_read(made, case["levels"], "x.txt") != convert(DATA):
            problems.append("the deepest output is not there or not converted")
        if read_file(os.path.join(made, "top.txt")) != convert(b"\t\r"):
            problems.append("top.txt is not there or not converted")
    results.report("zeb-batch: " + case["name"], problems)


def read_file(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def replaced_case(wine, exe, root, results):
    """A file that -r listed, replaced by another before it is opened, is refused. Standard
    input is converted first (-j 1) while the main thread lists the tree; the file is replaced
    a second after the first converted bytes of standard input come out, which leaves the
    listing of one file time enough, and is opened only once standard input has ended."""
    name = "zeb-batch: -r refuses a file another put in the place of the one listed"
    work = fresh_dir(root, "batch replaced")
    os.mkdir(os.path.join(work, "tree"))
    with open(os.path.join(work, "tree", "a.zeb"), "wb") as f:
        f.write(DATA)
    with open(os.path.join(work, "other"), "wb") as f:
        f.write(b"other\r")
    p = subprocess.Popen(["wine", exe, "-j", "1", "-", "-r", "tree"], cwd=work, env=wine.env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        p.stdin.write(b"x\ty\r")
        p.stdin.flush()
        ready, _, _ = select.select([p.stdout], [], [], 60)
        first = os.read(p.stdout.fileno(), 100) if ready else b""
        time.sleep(1)
        os.replace(os.path.join(work, "other"), os.path.join(work, "tree", "a.zeb"))
        p.stdin.close()
        out, err = p.stdout.read(), p.stderr.read()
        rc = p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    problems = [] if first == convert(b"x\ty\r") else [f"standard input gave {first!r}"]
    case = dict(rc=1, err=["zeb-batch: tree/a.zeb: replaced by another file during the run",
                           "zeb-batch: 1 converted, 0 skipped, 1 failed"],
                absent=["tree/a.txt"], only_in={"tree": ["a.zeb"]})
    problems += check(case, rc, err, work, first + out)
    results.report(name, problems)
