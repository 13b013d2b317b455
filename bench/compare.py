#!/usr/bin/env python3
"""Times zeb against cat and against a plain 1 MiB read/write copy (the floor for a converter
that works in user space) on the cases a user meets, in one folder, and prints a table. In a
folder on a disk it also times what puts as many bytes on the disk as zeb does: the copy
followed by a flush ("copy+sync", the durable copier), and the output's size written from
memory and flushed, with the write-back of each MiB started as it is written ("write+wb") and
without ("write"): the floor of a durable output.

Usage: compare.py BUILD FOLDER RUNS

BUILD holds zeb and bench/zeb_{make_records,measure,copy,durable_write}. Each case runs the programs in
rounds (order rotated every round); a ratio is taken within each round and the median of the
ratios is shown, so a slow moment of the machine hits both sides of a ratio alike. "cat/cat" is
cat timed against itself in the same rounds: the noise. Every program runs inside a work folder
of its own made in FOLDER and is given names without a folder part, so a FOLDER whose name
holds a blank (zeb takes everything after the first blank as the output name) does no harm.

Each output is removed once it is timed (and zeb's checked), so that no more than the input, one
old output and the output being written are there at once (at most about 3 GiB: /dev/shm is
memory). Where a case has an old output, each program finds the output of the one before it,
cut to the input's size, under its own output's name. On a disk, whose speed jumps between two
modes, each case gets at least DISK_ROUNDS rounds, and a row whose times fall into two groups
gets a line with each group's rounds and median.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

GIB = 1 << 30
# The least rounds of a case on a disk: enough for each of two modes to show in several.
DISK_ROUNDS = 11


class Tools:
    def __init__(self, build):
        self.zeb = os.path.abspath(os.path.join(build, "zeb"))
        self.make = os.path.abspath(os.path.join(build, "bench", "zeb_make_records"))
        self.measure = os.path.abspath(os.path.join(build, "bench", "zeb_measure"))
        self.copy = os.path.abspath(os.path.join(build, "bench", "zeb_copy"))
        self.write = os.path.abspath(os.path.join(build, "bench", "zeb_durable_write"))
        for path in (self.zeb, self.make, self.measure, self.copy, self.write):
            if not os.access(path, os.X_OK):
                sys.exit(f"compare.py: {path} is missing; build with -DZEB_BENCH=ON")


def timed(tools, work, stdout_name, argv):
    """Runs argv in `work`; returns (wall seconds, CPU seconds, peak resident KiB)."""
    result = subprocess.run([tools.measure, work, stdout_name] + argv,
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"compare.py: {argv[0]} failed: {result.stderr.strip()}")
    wall, cpu, kib = result.stdout.split()
    return float(wall), float(cpu), int(kib)


def converted_matches(input_path, output_path):
    """True when the output is the input with each TAB a "|" and each CR a CR LF."""
    with open(input_path, "rb") as source, open(output_path, "rb") as result:
        while True:
            chunk = source.read(1 << 24)
            if not chunk:
                return result.read(1) == b""
            expected = chunk.replace(b"\t", b"|").replace(b"\r", b"\r\n")
            if result.read(len(expected)) != expected:
                return False


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def output_size(input_path):
    """The size of the input's conversion: one byte more than the input for each CR."""
    crs = 0
    with open(input_path, "rb") as source:
        while chunk := source.read(1 << 24):
            crs += chunk.count(b"\r")
    return os.path.getsize(input_path) + crs


def run_case(tools, work, input_name, old_output, rounds, durable, sync=True):
    """Times the programs on `input_name` for `rounds` rounds after an untimed one. With
    `old_output`, an old output of the input's size is there when each starts (zeb deletes it,
    cat and the copy truncate it): the output of the program run before it, cut to that size
    and renamed, untimed; otherwise there is none. Each output is removed once timed, zeb's
    once checked (in the untimed round and the last). With `sync`, the written pages of the run
    before go out to the disk before each run. zeb puts its output on the disk before it says it
    is complete; "cat+sync" is cat followed by a sync of the file it wrote, which does as much;
    with `durable`, so do the durable copy and writes."""
    programs = {
        "zeb": ("/dev/null", [tools.zeb, input_name, "zeb.out"], "zeb.out"),
        "cat": ("cat.out", ["cat", input_name], "cat.out"),
        "floor": ("floor.out", [tools.copy, input_name], "floor.out"),
        "cat2": ("cat2.out", ["cat", input_name], "cat2.out"),
        "catsync": ("catsync.out", ["sh", "-c", f"cat {input_name} && sync catsync.out"],
                    "catsync.out"),
    }
    if durable:
        size = str(output_size(os.path.join(work, input_name)))
        programs["copysync"] = ("copysync.out", [tools.copy, input_name, "sync"], "copysync.out")
        programs["write"] = ("write.out", [tools.write, size], "write.out")
        programs["writewb"] = ("writewb.out", [tools.write, size, "early"], "writewb.out")
    order = list(programs)
    results = {name: [] for name in programs}
    old = os.path.join(work, "old.out")
    input_size = os.path.getsize(os.path.join(work, input_name))
    for round_number in range(rounds + 1):
        shift = round_number % len(order)
        for name in order[shift:] + order[:shift]:
            stdout_name, argv, output = programs[name]
            output_path = os.path.join(work, output)
            if old_output and os.path.exists(old):
                os.rename(old, output_path)
            if sync:
                os.sync()  # no write-back of an earlier run's pages falls into this one
            measured = timed(tools, work, stdout_name, argv)
            if round_number > 0:
                results[name].append(measured)
            if name == "zeb" and round_number in (0, rounds):
                if not converted_matches(os.path.join(work, input_name), output_path):
                    sys.exit(f"compare.py: zeb's output of {input_name} is wrong")
            if old_output:
                os.truncate(output_path, min(os.path.getsize(output_path), input_size))
                os.rename(output_path, old)
            else:
                remove(output_path)
    remove(old)
    return results


def paired(results, a, b, index):
    return statistics.median(x[index] / y[index] for x, y in zip(results[a], results[b]))


def median(results, name, index):
    return statistics.median(x[index] for x in results[name])


DURABLE = ("copysync", "write", "writewb")


def print_header(folder, fs, runs, durable):
    print(f"\n{folder} ({fs}): {runs} rounds per 1 GiB case, {10 * runs} per 1 MB case, "
          f"{50 * runs} for the tiny file; medians; ratios paired per round; "
          f"load {open('/proc/loadavg').read().split()[0]}")
    times = ["zeb", "cat", "floor", "cat+"] + (["copy+", "write", "write"] if durable else [])
    under = ["", "", "", "sync"] + (["sync", "", "+wb"] if durable else [])
    ratios = [("zeb/cat", 13), ("zeb/floor", 13), ("zeb/", 6)]
    ratios += [("zeb/", 6), ("zeb/", 6), ("zeb/", 6)] if durable else []
    ratios += [("cat/", 6)]
    below = ["wall", "CPU", "wall", "CPU", "c+s"] + (["cp+s", "wr", "wr+wb"] if durable else [])
    below += ["cat"]
    print(f"{'case':<28} " + " ".join(f"{t:>7}" for t in times) + "    " +
          " ".join(f"{r:>{w}}" for r, w in ratios) + " zeb")
    print(f"{'':<28} " + " ".join(f"{t:>7}" for t in under) + "    " +
          " ".join(f"{b:>6}" for b in below) + " MiB", flush=True)


def two_modes(times):
    """The two groups of `times` split at their widest gap, when that gap is more than a fifth
    of the lower group's top and each group holds a fifth of the rounds or more (two at least):
    a mode, not a stray slow round; else None."""
    ordered = sorted(times)
    least = max(2, (len(ordered) + 4) // 5)
    if len(ordered) < 2 * least:
        return None
    gap, at = max((ordered[at] / ordered[at - 1], at)
                  for at in range(least, len(ordered) - least + 1))
    if gap < 1.2:
        return None
    return ordered[:at], ordered[at:]


def print_row(label, results, unit, durable):
    scale = 1000.0 if unit == "ms" else 1.0
    names = ("zeb", "cat", "floor", "catsync") + (DURABLE if durable else ())
    cells = " ".join(f"{median(results, n, 0) * scale:7.3f}" for n in names)
    ratios = [paired(results, "zeb", "cat", 0), paired(results, "zeb", "cat", 1),
              paired(results, "zeb", "floor", 0), paired(results, "zeb", "floor", 1),
              paired(results, "zeb", "catsync", 0)]
    ratios += [paired(results, "zeb", n, 0) for n in DURABLE] if durable else []
    ratios += [paired(results, "cat2", "cat", 0)]
    print(f"{label:<28} {cells} {unit:<2} " + " ".join(f"{r:6.2f}" for r in ratios) +
          f" {max(x[2] for x in results['zeb']) / 1024:6.1f}", flush=True)
    shown = {"catsync": "cat+sync", "copysync": "copy+sync", "writewb": "write+wb"}
    modes = []
    for name in names:
        split = two_modes([x[0] for x in results[name]])
        if split is not None:
            low, high = split
            modes.append(f"{shown.get(name, name)} {len(low)} at {statistics.median(low) * scale:.3f},"
                         f" {len(high)} at {statistics.median(high) * scale:.3f}")
    if modes:
        print(f"{'  two modes (rounds at ' + unit + ')':<28} " + "; ".join(modes), flush=True)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: compare.py BUILD FOLDER RUNS")
    tools = Tools(sys.argv[1])
    folder, runs = sys.argv[2], int(sys.argv[3])
    # The mount's own type: stat -f names ext4 "ext2/ext3", whose magic number it shares.
    found = subprocess.run(["findmnt", "-n", "-f", "-o", "FSTYPE", "-T", folder],
                           capture_output=True, text=True)
    if found.returncode != 0:
        found = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True)
    fs = found.stdout.strip()
    # On tmpfs a flush has nothing to do: the durable programs would time cat's copy again.
    durable = fs != "tmpfs"
    if durable:
        runs = max(runs, DISK_ROUNDS)
    work = tempfile.mkdtemp(prefix="zeb-bench-", dir=folder)
    try:
        print_header(folder, fs, runs, durable)
        cases = [
            ("records", "typical records, old output", True),
            ("records", "typical records, no old", False),
            ("cr", "CRs only (output 2 GiB)", False),
            ("plain", "no CR or TAB", False),
        ]
        made = None
        for kind, label, old_output in cases:
            if made != kind:
                if made is not None:
                    remove(os.path.join(work, "in"))
                subprocess.run([tools.make, os.path.join(work, "in"), str(GIB), kind], check=True)
                made = kind
            print_row(label, run_case(tools, work, "in", old_output, runs, durable), "s", durable)
        remove(os.path.join(work, "in"))
        # Small files, converted by the main thread alone: a rerun over the old output.
        for kind, size, label in (("records", 1040000, "records, 1 MB"),
                                  ("halfcr", 1000000, "every other byte a CR, 1 MB")):
            subprocess.run([tools.make, os.path.join(work, "in"), str(size), kind], check=True)
            print_row(label, run_case(tools, work, "in", True, 10 * runs, durable, False), "ms",
                      durable)
            remove(os.path.join(work, "in"))
        with open(os.path.join(work, "in"), "wb") as tiny:
            tiny.write(b"A\tB\r")
        print_row("tiny file (4 bytes)",
                  run_case(tools, work, "in", True, 50 * runs, durable, False), "ms", durable)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
