#!/usr/bin/env python3
"""Times zeb converting INPUT against cat copying it, alternating, and prints the medians."""
import os
import statistics
import subprocess
import sys


def timed(measure, argv, stdout_path):
    """Runs argv through the launcher; returns (seconds, peak resident KiB)."""
    result = subprocess.run([measure, stdout_path] + argv, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{argv[0]} failed: {result.stderr}")
    seconds, kib = result.stdout.split()
    return float(seconds), int(kib)


def main():
    measure, zeb, source, folder = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    runs = int(sys.argv[5])
    zeb_out = os.path.join(folder, "zeb-out.txt")
    cat_out = os.path.join(folder, "cat-out.txt")
    size = os.path.getsize(source)
    zeb_times, cat_times, zeb_rss = [], [], []
    # One untimed round first: the first runs after the file is made pay for settling the
    # page cache and would only add noise.
    timed(measure, [zeb, source, zeb_out], os.devnull)
    os.unlink(zeb_out)
    timed(measure, ["cat", source], cat_out)
    os.unlink(cat_out)
    for _ in range(runs):
        seconds, rss = timed(measure, [zeb, source, zeb_out], os.devnull)
        zeb_times.append(seconds)
        zeb_rss.append(rss)
        os.unlink(zeb_out)
        seconds, _ = timed(measure, ["cat", source], cat_out)
        cat_times.append(seconds)
        os.unlink(cat_out)
    zeb_median = statistics.median(zeb_times)
    cat_median = statistics.median(cat_times)
    mib = size / (1 << 20)
    print(f"input: {size} bytes ({mib:.0f} MiB), {runs} runs each after a warm-up, alternating")
    print(f"zeb: median {zeb_median:.3f} s, {mib / zeb_median:.0f} MiB/s "
          f"(runs: {', '.join(f'{t:.3f}' for t in zeb_times)})")
    print(f"cat: median {cat_median:.3f} s, {mib / cat_median:.0f} MiB/s "
          f"(runs: {', '.join(f'{t:.3f}' for t in cat_times)})")
    print(f"ratio zeb/cat: {zeb_median / cat_median:.2f}")
    print(f"zeb peak memory: {max(zeb_rss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
