#!/usr/bin/env python3
"""zeb-batch --info against a conversion of the same file to /dev/null, on FOLDER (default
/dev/shm), and the filter against the conversion of a named file.

    python3 bench/batch_info.py ZEB_BATCH [FOLDER] [RUNS]

  info:      `zeb-batch --info big.zeb` (the counts, read-only);
  -c:        `zeb-batch -q -c big.zeb > /dev/null` (the same read, converted, written nowhere);
  - (pipe):  `cat big.zeb | zeb-batch -q - > /dev/null` (the filter, through a pipe);
  file:      `zeb-batch -q big.zeb` (a new output file, flushed and renamed).
big.zeb is 1 GiB of typical records (fields of letters and digits, TABs, each ended by a CR),
read once before the runs so that every run finds it in memory; each figure is the median wall
time of RUNS runs (default 5), the commands taking turns.
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SIZE = 1 << 30


def records(size, rng):
    line = bytearray()
    while len(line) < 1 << 20:
        fields = ["".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in
                          range(rng.randint(2, 12))) for _ in range(rng.randint(3, 8))]
        line += "\t".join(fields).encode() + b"\r"
    block = bytes(line[:1 << 20])
    return block, size // len(block)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    folder = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="zeb-info-bench.", dir=folder)
    big = os.path.join(work, "big.zeb")
    block, count = records(SIZE, random.Random(1))
    with open(big, "wb") as f:
        for _ in range(count):
            f.write(block)
    commands = {
        "info": f"'{program}' --info big.zeb > /dev/null",
        "-c": f"'{program}' -q -c big.zeb > /dev/null",
        "- (pipe)": f"cat big.zeb | '{program}' -q - > /dev/null",
        "file": f"'{program}' -q big.zeb",
    }
    try:
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)
        times = {name: [] for name in commands}
        for _ in range(runs):
            for name, command in commands.items():
                start = time.perf_counter()
                subprocess.run(["bash", "-c", command], cwd=work, check=True)
                times[name].append(time.perf_counter() - start)
        print(f"1 GiB of records on {folder}, median of {runs} runs:")
        for name, taken in times.items():
            median = statistics.median(taken)
            print(f"  {name:9s} {median:6.3f} s  {SIZE / median / 2**30:5.2f} GiB/s")
    finally:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
