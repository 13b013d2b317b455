#!/usr/bin/env python3
"""Writes platform/cell_widths.inc: the ranges of code points that take two screen cells (East
Asian wide and fullwidth), those that take none (combining marks), and those that are never
shown as they are (every Default_Ignorable_Code_Point and every format character, line and
paragraph separators, noncharacters), from the files of the Unicode Character Database.

The table checked in is made from Unicode 15.0.0, the data of Debian's package unicode-data
(15.0.0-1), which installs the files under /usr/share/unicode. The version is read from the
files' own headers, must be the same in all three, and is named in the table.

Usage: python3 scripts/make_cell_widths.py [DATA_FOLDER] > platform/cell_widths.inc
(DATA_FOLDER is /usr/share/unicode when not given.)
"""
import os
import re
import sys

# Characters that show nothing at all though the data does not say so: the Mongolian vowel
# separator (a format character in older data, a space since 6.3).
INVISIBLE = {0x180E}


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def version_of(path):
    """The version a file of the database names in its first line ("# Name-15.0.0.txt")."""
    with open(path, encoding="utf-8") as f:
        match = re.search(r"-(\d+\.\d+\.\d+)\.txt", f.readline())
    return match.group(1) if match else None


def categories(path):
    """The general category of every assigned code point (UnicodeData.txt); the rest is Cn."""
    found, first = {}, None
    for fields in data_lines(path):
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = code
            continue
        for cp in range(first if name.endswith(", Last>") else code, code + 1):
            found[cp] = category
        first = None
    return found


def property_set(path, wanted):
    found = set()
    for fields in data_lines(path):
        if fields[1] == wanted:
            first, last = code_range(fields[0])
            found.update(range(first, last + 1))
    return found


def wide_set(path):
    found = set()
    for fields in data_lines(path):
        if fields[1] in ("W", "F"):
            first, last = code_range(fields[0])
            found.update(range(first, last + 1))
    return found


def classify(folder):
    unicode_data = os.path.join(folder, "UnicodeData.txt")
    derived = os.path.join(folder, "DerivedCoreProperties.txt")
    widths = os.path.join(folder, "EastAsianWidth.txt")
    versions = {version_of(derived), version_of(widths)}
    if len(versions) != 1 or None in versions:
        sys.exit(f"make_cell_widths.py: the data files name different versions: {versions}")
    version = versions.pop()
    category = categories(unicode_data)
    ignorable = property_set(derived, "Default_Ignorable_Code_Point")
    wide = wide_set(widths)

    def kind(cp):
        cat = category.get(cp, "Cn")
        if cp in ignorable or cp in INVISIBLE or cat in ("Cf", "Zl", "Zp", "Cs"):
            return "hidden"
        if (cp & 0xFFFE) == 0xFFFE or 0xFDD0 <= cp <= 0xFDEF:
            return "hidden"  # noncharacters
        if cat in ("Mn", "Me") or 0x1160 <= cp <= 0x11FF or 0xD7B0 <= cp <= 0xD7FF:
            return "zero"  # combining marks, and the Hangul vowels and finals that join a syllable
        if cat == "Cn":
            return "one"  # unassigned: taken as one cell, as most terminals do
        if cp in wide:
            return "two"
        return "one"

    return version, kind


def ranges(kind, wanted):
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


def table(kind, name, wanted, comment):
    lines = [f"// {comment}", f"inline constexpr CodeRange {name}[] = {{"]
    row = []
    for first, last in ranges(kind, wanted):
        row.append(f"{{0x{first:X}, 0x{last:X}}},")
        if len(" ".join(row)) > 88:
            lines.append("    " + " ".join(row[:-1]))
            row = row[-1:]
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    version, kind = classify(folder)
    print(f"// Made by scripts/make_cell_widths.py from Unicode {version}; do not edit.")
    print("// clang-format off")
    print(table(kind, "kHiddenCodes", "hidden",
                "Shown as \"?\": default ignorable code points, format characters, separators, "
                "noncharacters."))
    print(table(kind, "kZeroWidthCodes", "zero", "No cell of their own: combining marks."))
    print(table(kind, "kWideCodes", "two", "Two cells: East Asian wide and fullwidth characters."))
    print("// clang-format on")


if __name__ == "__main__":
    sys.exit(main())
