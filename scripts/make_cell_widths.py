#!/usr/bin/env python3
"""Writes platform/cell_widths.inc: the ranges of code points that take two screen cells (East
Asian wide and fullwidth), those that take none (combining marks), and those that are never
shown as they are (format characters, line and paragraph separators, invisible fillers and
noncharacters), from the Unicode data of the Python that runs it.

Usage: python3 scripts/make_cell_widths.py > platform/cell_widths.inc
"""
import sys
import unicodedata

# Characters that show nothing at all though they are no format characters: the Hangul fillers,
# the combining grapheme joiner, and the Mongolian vowel separator (a format character in older
# data).
INVISIBLE = {0x115F, 0x1160, 0x3164, 0xFFA0, 0x034F, 0x180E}


def kind(cp):
    ch = chr(cp)
    category = unicodedata.category(ch)
    if cp in INVISIBLE or category in ("Cf", "Zl", "Zp", "Cs"):
        return "hidden"
    if (cp & 0xFFFE) == 0xFFFE or 0xFDD0 <= cp <= 0xFDEF:
        return "hidden"  # noncharacters
    if category in ("Mn", "Me") or 0x1160 <= cp <= 0x11FF or 0xD7B0 <= cp <= 0xD7FF:
        return "zero"  # combining marks, and the Hangul vowels and finals that join a syllable
    if category == "Cn":
        return "one"  # unassigned: taken as one cell, as most terminals do
    if unicodedata.east_asian_width(ch) in ("W", "F"):
        return "two"
    return "one"


def ranges(wanted):
    found, start = [], None
    for cp in range(0xA0, 0x110000):
        if kind(cp) == wanted:
            if start is None:
                start = cp
        elif start is not None:
            found.append((start, cp - 1))
            start = None
    if start is not None:
        found.append((start, 0x10FFFF))
    return found


def table(name, wanted, comment):
    lines = [f"// {comment}", f"inline constexpr CodeRange {name}[] = {{"]
    row = []
    for first, last in ranges(wanted):
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(" ".join(row)) > 88:
            lines.append("    " + " ".join(row[:-1]))
            row = row[-1:]
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def main():
    print(f"// Made by scripts/make_cell_widths.py from Unicode {unicodedata.unidata_version}; do not edit.")
    print("// clang-format off")
    print(table("kHiddenCodes", "hidden",
                "Shown as \"?\": format and bidirectional controls, separators, fillers, noncharacters."))
    print(table("kZeroWidthCodes", "zero", "No cell of their own: combining marks."))
    print(table("kWideCodes", "two", "Two cells: East Asian wide and fullwidth characters."))
    print("// clang-format on")


if __name__ == "__main__":
    sys.exit(main())
