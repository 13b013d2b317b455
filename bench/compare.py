#!/usr/bin/env python3
"""Times zeb against cat and against a plain 1 MiB read/write copy (the floor for a converter
that works in user space) on the cases a user meets, in one folder, and prints a table.

Usage: compare.py BUILD FOLDER RUNS

BUILD holds zeb and bench/zeb_{make_records,measure,copy}. Each case runs the programs in
rounds (order rotated every round); a ratio is taken within each round and the median of the
ratios is shown, so a slow moment of the machine hits both sides of a ratio alike. "cat/cat" is
cat timed against itself in the same rounds: the noise. Every program runs inside a work folder
of its own made in FOLDER and is given names without a folder part, so a FOLDER whose name
holds a blank (zeb takes everything after the first blank as the output name) does no harm.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

GIB = 1 << 30


class Tools:
    def __init__(self, build):
        self.zeb = os.path.abspath(os.path.join(build, "zeb"))
        self.make = os.path.abspath(os.path.join(build, "bench", "zeb_make_records"))
        self.measure = os.path.abspath(os.path.join(build, "bench", "zeb_measure"))
        self.copy = os.path.abspath(os.path.join(build, "bench", "zeb_copy"))
        for path in (self.zeb, self.make, self.measure, self.copy):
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


def run_case(tools, work, input_name, old_output, rounds, sync=True):
    """Times the programs on `input_name` for `rounds` rounds after an untimed one. With
    `old_output`, each program's output of the round before is there when it starts (zeb
    deletes it, cat and the copy truncate it); otherwise it is removed first, untimed. With
    `sync`, the written pages of the run before go out to the disk before each run. zeb puts its
    output on the disk before it says it is complete; "cat+sync" is cat followed by a sync of
    the file it wrote, which does as much."""
    programs = {
        "zeb": ("/dev/null", [tools.zeb, input_name, "zeb.out"], "zeb.out"),
        "cat": ("cat.out", ["cat", input_name], "cat.out"),
        "floor": ("floor.out", [tools.copy, input_name], "floor.out"),
        "cat2": ("cat2.out", ["cat", input_name], "cat2.out"),
        "catsync": ("catsync.out", ["sh", "-c", f"cat {input_name} && sync catsync.out"],
                    "catsync.out"),
    }
    order = list(programs)
    results = {name: [] for name in programs}
    for round_number in range(rounds + 1):
        shift = round_number % len(order)
        for name in order[shift:] + order[:shift]:
            stdout_name, argv, output = programs[name]
            if not old_output:
                remove(os.path.join(work, output))
            if sync:
                os.sync()  # no write-back of an earlier run's pages falls into this one
            measured = timed(tools, work, stdout_name, argv)
            if round_number > 0:
                results[name].append(measured)
    if not converted_matches(os.path.join(work, input_name), os.path.join(work, "zeb.out")):
        sys.exit(f"compare.py: zeb's output of {input_name} is wrong")
    for _, _, output in programs.values():
        remove(os.path.join(work, output))
    return results


def paired(results, a, b, index):
    return statistics.median(x[index] / y[index] for x, y in zip(results[a], results[b]))


def median(results, name, index):
    return statistics.median(x[index] for x in results[name])


def print_row(label, results, unit):
    scale = 1000.0 if unit == "ms" else 1.0
    cells = [f"{median(results, n, 0) * scale:7.3f}" for n in ("zeb", "cat", "floor", "catsync")]
    print(f"{label:<28} {cells[0]} {cells[1]} {cells[2]} {cells[3]} {unit:<2}"
          f" {paired(results, 'zeb', 'cat', 0):6.2f} {paired(results, 'zeb', 'cat', 1):6.2f}"
          f" {paired(results, 'zeb', 'floor', 0):6.2f} {paired(results, 'zeb', 'floor', 1):6.2f}"
          f" {paired(results, 'zeb', 'catsync', 0):6.2f}"
          f" {paired(results, 'cat2', 'cat', 0):6.2f}"
          f" {max(x[2] for x in results['zeb']) / 1024:6.1f}", flush=True)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: compare.py BUILD FOLDER RUNS")
    tools = Tools(sys.argv[1])
    folder, runs = sys.argv[2], int(sys.argv[3])
    # The mount's own type: stat -f names ext4 "ext2/ext3", whose magic number it shares.
    fs = subprocess.run(["findmnt", "-n", "-f", "-o", "FSTYPE", "-T", folder], capture_output=True,
                        text=True)
    if fs.returncode != 0:
        fs = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True)
    work = tempfile.mkdtemp(prefix="zeb-bench-", dir=folder)
    try:
        print(f"\n{folder} ({fs.stdout.strip()}): {runs} rounds per 1 GiB case, "
              f"{10 * runs} per 1 MB case, {50 * runs} for the tiny file; medians; ratios "
              f"paired per round")
        print(f"{'case':<28} {'zeb':>7} {'cat':>7} {'floor':>7} {'cat+':>7}    "
              f"{'zeb/cat':>13} {'zeb/floor':>13} {'zeb/':>6} {'cat/':>6} {'zeb'}")
        print(f"{'':<28} {'':>7} {'':>7} {'':>7} {'sync':>7}    "
              f"{'wall':>6} {'CPU':>6} {'wall':>6} {'CPU':>6} {'c+s':>6} {'cat':>6} {'MiB'}",
              flush=True)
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
            print_row(label, run_case(tools, work, "in", old_output, runs), "s")
        remove(os.path.join(work, "in"))
        # Small files, converted by the main thread alone: a rerun over the old output.
        for kind, size, label in (("records", 1040000, "records, 1 MB"),
                                  ("halfcr", 1000000, "every other byte a CR, 1 MB")):
            subprocess.run([tools.make, os.path.join(work, "in"), str(size), kind], check=True)
            print_row(label, run_case(tools, work, "in", True, 10 * runs, False), "ms")
            remove(os.path.join(work, "in"))
        with open(os.path.join(work, "in"), "wb") as tiny:
            tiny.write(b"A\tB\r")
        print_row("tiny file (4 bytes)", run_case(tools, work, "in", True, 50 * runs, False),
                  "ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
