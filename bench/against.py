#!/usr/bin/env python3
"""Times two builds of zeb against each other on the benchmark's cases, in one folder, and
prints the medians of the ratios taken within each round: how much faster or slower one build
is than the other, without cat's noise in between.

Usage: against.py BUILD OTHER_BUILD FOLDER RUNS

BUILD and OTHER_BUILD each hold a zeb; BUILD also holds bench/zeb_make_records and
bench/zeb_measure. Each round runs both, the order swapped every round; the outputs of the round
before are there when they start, as in a rerun. A ratio under 1.00 means BUILD is the faster.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from compare import GIB, converted_matches


def timed(measure, work, argv):
    r = subprocess.run([measure, work, "/dev/null"] + argv, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"against.py: {argv[0]} failed: {r.stderr.strip()}")
    wall, cpu, _ = r.stdout.split()
    return float(wall), float(cpu)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    build, other, folder, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    zebs = [os.path.abspath(os.path.join(b, "zeb")) for b in (build, other)]
    make = os.path.abspath(os.path.join(build, "bench", "zeb_make_records"))
    measure = os.path.abspath(os.path.join(build, "bench", "zeb_measure"))
    work = tempfile.mkdtemp(prefix="zeb-against-", dir=folder)
    cases = [("records", GIB, "typical records, old output", runs),
             ("cr", GIB, "CRs only (output 2 GiB)", runs),
             ("plain", GIB, "no CR or TAB", runs),
             ("records", 1040000, "records, 1 MB", 10 * runs),
             ("halfcr", 1000000, "every other byte a CR, 1 MB", 10 * runs),
             ("records", 4, "tiny file (4 bytes)", 50 * runs)]
    try:
        print(f"{folder}: {os.path.basename(zebs[0])} of {build} against {other}; medians of "
              f"the ratios within each round")
        print(f"{'case':<30} {'rounds':>6} {'wall':>6} {'CPU':>6}")
        for kind, size, label, rounds in cases:
            subprocess.run([make, os.path.join(work, "in"), str(size), kind], check=True)
            walls, cpus = [], []
            for r in range(rounds + 1):
                order = [0, 1] if r % 2 == 0 else [1, 0]
                got = {}
                for i in order:
                    if size >= GIB:
                        os.sync()
                    got[i] = timed(measure, work, [zebs[i], "in", f"out{i}"])
                if r > 0:
                    walls.append(got[0][0] / got[1][0])
                    cpus.append(got[0][1] / got[1][1])
            # A build that is fast by converting wrongly is no faster.
            for i in (0, 1):
                if not converted_matches(os.path.join(work, "in"), os.path.join(work, f"out{i}")):
                    sys.exit(f"against.py: {zebs[i]} converted {label} wrongly")
            print(f"{label:<30} {rounds:>6} {statistics.median(walls):6.2f} "
                  f"{statistics.median(cpus):6.2f}", flush=True)
            for name in ("in", "out0", "out1"):
                os.unlink(os.path.join(work, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
