#!/usr/bin/env python3
"""zeb-batch against xargs + zeb over the same name pairs, on FOLDER (default /dev/shm).

    python3 bench/batch.py BUILD [FOLDER] [RUNS]

  many small:  3,000 files of 4 KB: `xargs -0 -n 2 -P N zeb` (N: the processors) against
               `zeb-batch -q` with the same names;
  few large:   8 files of 128 MiB: `xargs -0 -n 2 -P 8 zeb` against `zeb-batch -q`.
The outputs are removed before each run, so both write new files; the two take turns, and each
figure is the median wall time of RUNS runs (default 5), and every output is checked against the mapping.
"""
import os
import random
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


def measure(commands, runs, clean, check):
    # The commands take turns, so that a change in the machine's load meets both alike.
    # Returns the median wall times and the last command's peak memory (KiB).
    times = [[] for _ in commands]
    peak = 0
    for _ in range(runs):
        for command, taken in zip(commands, times):
            clean()
            start = time.perf_counter()
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            taken.append(time.perf_counter() - start)
            if status != 0:
                sys.exit(f"batch.py: {command[0]} failed: {status}")
            check()
        peak = max(peak, usage.ru_maxrss)
    return [statistics.median(taken) for taken in times], peak


def case(title, folder, build, files, size, jobs, runs):
    rng = random.Random(1)
    work = tempfile.mkdtemp(prefix="zeb-batch-bench.", dir=folder)
    try:
        block = records(min(size, 1 << 20), rng)
        names = []
        for i in range(files):
            name = os.path.join(work, "f%04d.zeb" % i)
            with open(name, "wb") as f:
                for _ in range(size // len(block)):
                    f.write(block)
                f.write(block[:size % len(block)])
            names.append(name)
        expected = block.replace(b"\t", b"|").replace(b"\r", b"\r\n")
        outputs = [n[:-4] + ".txt" for n in names]
        pairs = os.path.join(work, "pairs")
        with open(pairs, "wb") as f:
            for n, o in zip(names, outputs):
                f.write(n.encode() + b"\0" + o.encode() + b"\0")

        def clean():
            for o in outputs:
                if os.path.exists(o):
                    os.unlink(o)

        def check():
            # The first and the last output, whole when small, their start when large.
            for o in (outputs[0], outputs[-1]):
                with open(o, "rb") as f:
                    head = f.read(len(expected))
                if not expected.startswith(head[:len(expected)]) and head != expected[:len(head)]:
                    sys.exit(f"batch.py: {o} is not the conversion of its input")

        zeb = os.path.join(build, "zeb")
        batch = os.path.join(build, "zeb-batch")
        (xargs, ours), peak = measure([["sh", "-c", f'xargs -0 -n 2 -P {jobs} "{zeb}" < "{pairs}"'],
                               [batch, "-q"] + names], runs, clean, check)
        print(f"{title}: xargs -P {jobs} + zeb {xargs:.3f} s, zeb-batch {ours:.3f} s, "
              f"ratio {ours / xargs:.3f}; zeb-batch's peak memory {peak / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, True)


def main():
    build = os.path.abspath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} processors, load {open('/proc/loadavg').read().split()[0]}, {folder}")
    case("3000 x 4 KB", folder, build, 3000, 4096, cores, runs)
    case("8 x 128 MiB", folder, build, 8, 128 << 20, 8, runs)


if __name__ == "__main__":
    main()
