#!/usr/bin/env python3
"""zeb-batch on many small files and on a few large ones, in FOLDER (default /dev/shm), against
what does the same work with other tools and against the floors of a durable batch.

    python3 bench/batch.py BUILD [FOLDER] [RUNS]

BUILD is a build made with -DZEB_BENCH=ON (zeb, zeb-batch, bench/zeb_durable_floor and
bench/zeb_grouped_floor). The cases:
  many small:  4 KB files, 3,000 of them, and on a disk also 30,000: `zeb-batch -q -j N`
               (N: the processors) against
                 floor     bench/durable_floor.c at -j N: each input read and written into a
                           new file, fdatasync, rename, fsync of the folder; no conversion;
                 grouped   bench/grouped_floor.c at -j N: the same in groups of 1,000 files,
                           all written, then one syncfs, then the renames, then one fsync a
                           folder;
                 perl      `find -exec perl -pe 'tr/\\t/|/; s/\\r/\\r\\n/g' {} +`, a converter a
                           user would write, into one output and not durable;
                 xargs     `xargs -0 -n 2 -P M zeb` (M: the processors, at most 8), 3,000 only;
  few large:   8 files of 128 MiB: `zeb-batch -q` against `xargs -0 -n 2 -P 8 zeb`;
  system calls: `strace -c -f` of zeb-batch (the names absolute, then relative to the folder
               they are in) and of the floors at -j 1 on 3,000 files, a file.
The outputs are removed before each run (and on a disk the written pages put on it, untimed), so
every program writes new files. The programs take turns in an order rotated every round, so a
change in the load of the machine meets each alike; a time is the median of RUNS rounds (default
5) and a ratio the median of the ratios within each round. Every run's outputs are checked.
"""
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def records(size, rng):
    # Typical records: fields of letters and digits separated by TABs, each ended by a CR.
    out = bytearray()
    while len(out) < size:
        fields = ["".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in
                          range(rng.randint(2, 12))) for _ in range(rng.randint(3, 8))]
        out += "\t".join(fields).encode() + b"\r"
    return bytes(out[:size])


def convert(data):
    return data.replace(b"\t", b"|").replace(b"\r", b"\r\n")


def load():
    return open("/proc/loadavg").read().split()[0]


def file_system(folder):
    found = subprocess.run(["findmnt", "-n", "-f", "-o", "FSTYPE", "-T", folder],
                           capture_output=True, text=True)
    if found.returncode != 0:
        found = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True)
    return found.stdout.strip()


class Batch:
    """FILES inputs of SIZE bytes in a work folder of their own, the outputs beside them."""

    def __init__(self, folder, files, size, on_disk):
        rng = random.Random(1)
        self.work = tempfile.mkdtemp(prefix="zeb-batch-bench.", dir=folder)
        self.on_disk = on_disk
        self.size = size
        self.block = records(min(size, 1 << 20), rng)
        self.names = []
        for i in range(files):
            name = os.path.join(self.work, "f%05d.zeb" % i)
            with open(name, "wb") as f:
                for _ in range(size // len(self.block)):
                    f.write(self.block)
                f.write(self.block[:size % len(self.block)])
            self.names.append(name)
        self.outputs = [n[:-4] + ".txt" for n in self.names]
        self.pairs = os.path.join(self.work, "pairs")
        with open(self.pairs, "wb") as f:
            for n, o in zip(self.names, self.outputs):
                f.write(n.encode() + b"\0" + o.encode() + b"\0")
        self.joined = os.path.join(self.work, "perl.out")
        if on_disk:
            os.sync()

    def remove(self):
        shutil.rmtree(self.work, True)

    def clean(self):
        for o in self.outputs + [self.joined]:
            try:
                os.unlink(o)
            except FileNotFoundError:
                pass
        if self.on_disk:
            os.sync()  # no write-back of an earlier run's pages falls into this one

    def check_outputs(self, converted):
        # The first and the last output, whole when small, their first MiB's when large (every
        # input begins with the block).
        expected = convert(self.block) if converted else self.block
        for o in (self.outputs[0], self.outputs[-1]):
            with open(o, "rb") as f:
                head = f.read(len(expected) + (1 if self.size <= len(self.block) else 0))
            if head != expected:
                sys.exit(f"batch.py: {o} is not what its program makes of its input")
            if os.path.exists(o + ".new"):
                sys.exit(f"batch.py: {o}.new is left behind")

    def check_joined(self):
        expected = convert(self.block[:self.size])
        if os.path.getsize(self.joined) != len(expected) * len(self.names):
            sys.exit("batch.py: perl's output is not every input converted")
        with open(self.joined, "rb") as f:
            if f.read(len(expected)) != expected:
                sys.exit("batch.py: perl's output is not the conversion of its inputs")


def measure(programs, runs, batch):
    """Runs each of `programs` (name: (argv, check)) once untimed, then `runs` rounds in an order
    rotated every round. Returns each one's wall times and the peak memory (KiB) of each."""
    times = {name: [] for name in programs}
    peak = {name: 0 for name in programs}
    order = list(programs)
    for round_number in range(runs + 1):
        shift = round_number % len(order)
        for name in order[shift:] + order[:shift]:
            argv, check = programs[name]
            batch.clean()
            start = time.perf_counter()
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            taken = time.perf_counter() - start
            if status != 0:
                sys.exit(f"batch.py: {name} failed: {status}")
            check()
            if round_number > 0:
                times[name].append(taken)
            peak[name] = max(peak[name], usage.ru_maxrss)
    batch.clean()
    return times, peak


def paired(times, a, b):
    return statistics.median(x / y for x, y in zip(times[a], times[b]))


def print_small(title, times, peak, runs):
    names = list(times)
    print(f"\n{title}: {runs} rounds, load {load()} at the end")
    print(f"  {'':<10} {'median':>9} {'low':>9} {'high':>9}   zeb-batch/it, paired")
    for name in names:
        median = statistics.median(times[name])
        ratio = "" if name == "zeb-batch" else f"{paired(times, 'zeb-batch', name):8.2f}"
        print(f"  {name:<10} {median:8.3f}s {min(times[name]):8.3f}s {max(times[name]):8.3f}s"
              f"   {ratio}")
    print(f"  zeb-batch's peak memory {peak['zeb-batch'] / 1024:.1f} MiB", flush=True)


def small_files(tools, folder, files, jobs, runs, on_disk, with_xargs):
    batch = Batch(folder, files, 4096, on_disk)
    try:
        find_perl = (f"find '{batch.work}' -name '*.zeb' -exec perl -pe "
                     f"'tr/\\t/|/; s/\\r/\\r\\n/g' {{}} + > '{batch.joined}'")
        programs = {
            "zeb-batch": ([tools["zeb-batch"], "-q", "-j", str(jobs)] + batch.names,
                          lambda: batch.check_outputs(True)),
            "floor": ([tools["floor"], str(jobs), batch.pairs], lambda: batch.check_outputs(False)),
            "grouped": ([tools["grouped"], str(jobs), batch.pairs],
                        lambda: batch.check_outputs(False)),
            "perl": (["sh", "-c", find_perl], batch.check_joined),
        }
        if with_xargs:
            xargs_jobs = min(jobs, 8)
            programs[f"xargs -P{xargs_jobs}"] = (
                ["sh", "-c", f'xargs -0 -n 2 -P {xargs_jobs} "{tools["zeb"]}" < "{batch.pairs}"'],
                lambda: batch.check_outputs(True))
        times, peak = measure(programs, runs, batch)
        print_small(f"{files} x 4 KB, -j {jobs}", times, peak, runs)
        if files == 3000:
            system_calls(tools, batch)
    finally:
        batch.remove()


def strace_calls(argv, batch, cwd=None):
    """The system calls `argv` makes, all its threads together: the total and each call's."""
    batch.clean()
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-f", "-c", "-o", log.name] + argv, check=True, cwd=cwd,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        counts, total = {}, 0
        for line in log:
            fields = line.split()
            if len(fields) >= 5 and re.fullmatch(r"[0-9.]+", fields[0]):
                if fields[-1] == "total":
                    total = int(fields[3])
                else:
                    counts[fields[-1]] = int(fields[3])
    batch.clean()
    return total, counts


def system_calls(tools, batch):
    if shutil.which("strace") is None:
        print("  (no strace: the system calls are not counted)")
        return
    files = len(batch.names)
    print(f"  system calls a file, strace -c -f, -j 1, {files} files:")
    relative = [os.path.basename(n) for n in batch.names]
    for name, argv, cwd in (
            ("zeb-batch", [tools["zeb-batch"], "-q", "-j", "1"] + batch.names, None),
            ("relative", [tools["zeb-batch"], "-q", "-j", "1"] + relative, batch.work),
            ("floor", [tools["floor"], "1", batch.pairs], None),
            ("grouped", [tools["grouped"], "1", batch.pairs], None)):
        total, counts = strace_calls(argv, batch, cwd)
        most = sorted(counts.items(), key=lambda item: -item[1])[:8]
        print(f"    {name:<10} {total / files:6.1f}: " +
              ", ".join(f"{call} {n / files:.1f}" for call, n in most), flush=True)


def large_files(tools, folder, runs, on_disk):
    batch = Batch(folder, 8, 128 << 20, on_disk)
    try:
        programs = {
            "zeb-batch": ([tools["zeb-batch"], "-q"] + batch.names,
                          lambda: batch.check_outputs(True)),
            "xargs -P8": (["sh", "-c", f'xargs -0 -n 2 -P 8 "{tools["zeb"]}" < "{batch.pairs}"'],
                          lambda: batch.check_outputs(True)),
        }
        times, peak = measure(programs, runs, batch)
        print_small("8 x 128 MiB", times, peak, runs)
    finally:
        batch.remove()


def main():
    if len(sys.argv) < 2 or len(sys.argv) > 4:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tools = {"zeb": os.path.join(build, "zeb"), "zeb-batch": os.path.join(build, "zeb-batch"),
             "floor": os.path.join(build, "bench", "zeb_durable_floor"),
             "grouped": os.path.join(build, "bench", "zeb_grouped_floor")}
    for path in tools.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"batch.py: {path} is missing; build with -DZEB_BENCH=ON")
    cores = len(os.sched_getaffinity(0))
    fs = file_system(folder)
    on_disk = fs != "tmpfs"
    print(f"{cores} processors, load {open('/proc/loadavg').read().strip()}, {folder} ({fs})")
    if on_disk:
        small_files(tools, folder, 30000, cores, runs, on_disk, False)
    small_files(tools, folder, 3000, cores, runs, on_disk, True)
    large_files(tools, folder, runs, on_disk)


if __name__ == "__main__":
    main()
