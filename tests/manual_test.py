#!/usr/bin/env python3
"""The manual pages as a reader sees them.

    manual_test.py linux PAGE      the Linux page (man/zeb.1)
    manual_test.py windows PAGE    the source of the Windows manual, zeb.txt (man/zeb-windows.1)
    manual_test.py batch PAGE      zeb-batch's Linux page (man/zeb-batch.1)
    manual_test.py batch-windows PAGE
                                   the source of zeb-batch.txt (man/zeb-batch-windows.1)

Each page, shown by `man -l` at every width from 60 to 100 columns, holds every message of the
program at least once, and every one whole: on one line, with its own blanks (not stretched by
the justification), never split or hyphenated; no other word (an identifier such as
ERROR_SHARING_VIOLATION or SIGVTALRM) is hyphenated either. `mandoc -T lint` and
`man --warnings` say nothing about it. The Linux page leaves the Windows error codes to the Windows manual, and the
Windows manual names nothing that exists only on Linux.
"""
import os
import re
import subprocess
import sys

# As the program prints them, blanks and dots included.
MESSAGES = [
    "Bad file name",
    "Device unavailable",
    "File not found",
    "File already open",
    "Path/File access error",
    "Permission denied",
    "Path not found",
    "Too many files",
    "Disk full",
    "Illegal function call",
    "Key Pressed...Terminating . . .",
    "Conversion Complete",
    "Percent Complete:",
    "Press any key to return to system",
    " does not exist.",
    "Usage:  ZEB  File1  OutFile",
]

# zeb-batch's own reasons, as it prints them.
BATCH_MESSAGES = [
    "Is a directory",
    "the output is the input",
    "the output is a symbolic link",
    "not a regular file",
    "the file became shorter while it was read",
    "the output is read-only",
    "another input of this run has the same output",
]

# zeb-batch's other fixed lines, each as its pages show it (a count or a name in it as the letter
# or the word that stands for it there).
BATCH_LINES = BATCH_MESSAGES + [
    "its new file could not be removed:",
    "zeb-batch: out of memory",
    "zeb-batch: no memory or thread for a job",
    "zeb-batch: C converted, S skipped, F failed",
    "C to convert, S skipped, F failed",
    "C converted, S skipped, F not converted",
    "INPUT -> OUTPUT",
    "zeb-batch: standard output: the lines of -v could not be written",
    "zeb-batch: standard output: the list could not be written",
    "zeb-batch: standard output: the counts could not be written",
    "Try 'zeb-batch --help' for more information.",
    "no NAME given",
    "the output folder is empty",
    "the output file's name is empty",
    "a suffix holds no '/'",
    "the jobs are a number from 1 to 1024",
    "converted data is not written to a terminal: redirect standard output",
    "-c (--stdout) cannot go with -o (--output-dir)",
]
# The line of a batch that a signal (on Windows a console event) stopped.
BATCH_STOP = {"batch": "zeb-batch: stopped by SIGNAL:", "batch-windows": "zeb-batch: stopped by stop:"}

WIDTHS = range(60, 101)

# What a page must not hold: (text, why).
FORBIDDEN = {
    "linux": [
        ("ERROR_SHARING_VIOLATION", "the Windows error codes belong to the Windows manual"),
        ("GetLastError", "the Windows error codes belong to the Windows manual"),
    ],
    "windows": [
        ("/dev/null", "Windows has no /dev/null (NUL is its empty device)"),
        ("/dev/tty", "Windows has no /dev/tty"),
        ("locale(7)", "a Linux manual page"),
        ("signal(7)", "a Linux manual page"),
        ("errno(3)", "a Linux manual page"),
        ("zeb(1)", "the Linux manual page"),
    ],
    "batch": [
        ("ERROR_", "the Windows error codes belong to the Windows manual"),
        ("Ctrl-Break", "a Windows key"),
    ],
    "batch-windows": [
        ("/dev/", "Windows has no /dev"),
        ("SIGINT", "Windows has no signals"),
        ("SIGHUP", "Windows has no signals"),
        ("umask", "Windows has no umask: a new file takes its folder's rights"),
        ("fdatasync", "a Linux call"),
        ("zeb(1)", "the Linux manual page"),
        ("find(1)", "a Linux manual page"),
    ],
}
MESSAGES_OF = {"linux": MESSAGES, "windows": MESSAGES,
               "batch": BATCH_LINES + ["a file the system makes up as it is read",
                                       "replaced by another file during the run",
                                       "a link leads where its owner may not write",
                                       BATCH_STOP["batch"]],
               "batch-windows": BATCH_LINES + [BATCH_STOP["batch-windows"]]}

SGR = re.compile(r"\x1b\[[0-9;]*m")
OVERSTRIKE = re.compile(r".\x08")


def render(page, width):
    """The page as `man -l` shows it WIDTH columns wide, without bold or underline."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MAN")}
    env.update(MANWIDTH=str(width), LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat")
    result = subprocess.run(["man", "-l", page], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit(f"man -l {page} failed: {result.stderr}")
    return OVERSTRIKE.sub("", SGR.sub("", result.stdout))


def loose(message):
    """A pattern for MESSAGE however it is laid out: each blank may be any run of white space
    (a line break, stretched blanks), and any two characters may be split by a line break with
    a hyphen added."""
    split = r"(?:[-\u2010\u00ad]?\n[ \t]*)?"
    parts = []
    for i, ch in enumerate(message):
        if ch == " ":
            parts.append(r"\s+")
        else:
            if i > 0 and message[i - 1] != " ":
                parts.append(split)
            parts.append(re.escape(ch))
    return re.compile("".join(parts))


def check_messages(messages, width, text, problems):
    lines = text.split("\n")
    # In UTF-8, groff ends a line in U+2010 only where it hyphenated a word; a hyphen that is
    # typed is shown as "-".
    for number, line in enumerate(lines):
        if line.endswith("\u2010"):
            after = lines[number + 1].split() if number + 1 < len(lines) else []
            word = line.split()[-1] + (after[0] if after else "")
            problems.append(f"{width} columns: {word!r} is hyphenated")
    for message in messages:
        whole = sum(line.count(message) for line in lines)
        laid_out = [m.group(0) for m in loose(message).finditer(text)]
        broken = [shown for shown in laid_out if shown != message]
        if whole == 0 and not broken:
            problems.append(f"{width} columns: {message!r} is not shown")
        for shown in broken:
            problems.append(f"{width} columns: {message!r} is shown as {shown!r}")


def quiet(command, problems):
    """Runs COMMAND; anything it prints is a problem."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
    said = result.stdout.strip()
    if said:
        problems.append(f"{' '.join(command)}:\n{said}")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in FORBIDDEN:
        raise SystemExit(__doc__)
    kind, page = sys.argv[1], sys.argv[2]
    problems = []
    for width in WIDTHS:
        text = render(page, width)
        check_messages(MESSAGES_OF[kind], width, text, problems)
        if width == 80:
            for forbidden, why in FORBIDDEN[kind]:
                if forbidden in text:
                    problems.append(f"the page holds {forbidden!r}: {why}")
    quiet(["mandoc", "-T", "lint", page], problems)
    # man --warnings shows the page too: only what it says on standard error counts.
    result = subprocess.run(["man", "--warnings", "-l", page], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANPAGER="cat"))
    if result.stderr.strip():
        problems.append(f"man --warnings -l {page}:\n{result.stderr.strip()}")
    if problems:
        print(f"manual test ({kind}, {page}):", *problems, sep="\n  ", file=sys.stderr)
        return 1
    print(f"manual test ({kind}): ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
