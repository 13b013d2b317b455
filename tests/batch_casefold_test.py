#!/usr/bin/env python3
"""zeb-batch's outputs where the file system folds case: a vfat image, and an ext4 image with a
casefolding folder, each made and mounted here (as root, on a loop device).

    batch_casefold_test.py PROGRAM

Two inputs whose outputs differ only by case are one output there: the second is refused and
the first one's output is whole. The exit status is 77 (skipped) when no image could be mounted
(not root, no loop device, a kernel without vfat or casefolding, no mkfs.vfat).
"""
import os
import shutil
import subprocess
import sys
import tempfile

DATA = b"a\tb\rc\r"
OTHER = b"other\r"


def convert(data):
    return data.replace(b"\t", b"|").replace(b"\r", b"\r\n")


def quiet(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def mount_image(work, name, mkfs, after=()):
    """A file system image of 32 MiB made by `mkfs` and mounted in `work`; `after` runs once it
    is mounted, with {} for the mount point. The mount point, or None when it cannot be had."""
    if os.geteuid() != 0 or shutil.which(mkfs[0]) is None:
        return None
    image = os.path.join(work, name + ".img")
    point = os.path.join(work, name)
    os.mkdir(point)
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    if not quiet(mkfs + [image]) or not quiet(["mount", "-o", "loop", image, point]):
        return None
    for command in after:
        if not quiet([part.replace("{}", point) for part in command]):
            quiet(["umount", point])
            return None
    return point


def case_problems(program, folder):
    """Runs the cases in `folder`: the problems found."""
    problems = []
    for sub in ("d1", "d2"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "d1", "x.zeb"), "wb") as f:
        f.write(DATA)
    with open(os.path.join(folder, "d2", "X.zeb"), "wb") as f:
        f.write(OTHER)
    r = subprocess.run([program, "-j", "1", "-o", "out", "d1/x.zeb", "d2/X.zeb"], cwd=folder,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    if r.returncode != 1:
        problems.append(f"status {r.returncode}, not 1")
    wanted = b"zeb-batch: d2/X.zeb: another input of this run has the same output\n"
    if not r.stderr.startswith(wanted):
        problems.append(f"standard error {r.stderr!r}")
    out = os.path.join(folder, "out")
    names = sorted(os.listdir(out)) if os.path.isdir(out) else []
    if len(names) != 1:
        problems.append(f"out holds {names}")
    else:
        with open(os.path.join(out, names[0]), "rb") as f:
            got = f.read()
        if got != convert(DATA):
            problems.append(f"out/{names[0]} holds {got!r}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="zeb-casefold.")
    ran = failed = 0
    try:
        kinds = [
            ("vfat", ["mkfs.vfat"], ()),
            ("ext4 casefold", ["mkfs.ext4", "-q", "-O", "casefold"],
             [["mkdir", "{}/fold"], ["chattr", "+F", "{}/fold"]]),
        ]
        for name, mkfs, after in kinds:
            point = mount_image(work, name.split()[0], mkfs, after)
            if point is None:
                print(f"skip {name}: the image could not be made or mounted here")
                continue
            try:
                folder = os.path.join(point, "fold") if after else point
                problems = case_problems(program, folder)
            finally:
                quiet(["umount", point])
            ran += 1
            print(("FAIL " if problems else "ok   ") + name)
            for problem in problems:
                print("     " + problem)
            failed += bool(problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if ran == 0:
        return 77
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
