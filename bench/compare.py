#!/usr/bin/env python3
"""Compares two reports, apart from how numbers are written.

Usage: compare.py EXPECTED ACTUAL NAME

Prints how many lines differ as they stand and how many still differ once
every number standing as a JSON value is written the same way (1 and 1.0,
1e2 and 100.0). Exits 1 if any line differs in more than its numbers.
"""
import re
import sys

VALUE_NUMBER = re.compile(
    r'^(\s*(?:"(?:[^"\\]|\\.)*": )?)(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)(,?)$')


def normal(line):
    match = VALUE_NUMBER.match(line)
    if not match:
        return line
    return match.group(1) + repr(float(match.group(2))) + match.group(3)


def main():
    expected_path, actual_path, name = sys.argv[1:4]
    with open(expected_path, "rb") as a, open(actual_path, "rb") as b:
        expected = a.read().decode("utf-8", "surrogateescape").split("\n")
        actual = b.read().decode("utf-8", "surrogateescape").split("\n")
    if len(expected) != len(actual):
        print("%s: %d lines, the program %d" % (name, len(actual), len(expected)))
        sys.exit(1)
    as_written = sum(1 for x, y in zip(expected, actual) if x != y)
    beyond = [(x, y) for x, y in zip(expected, actual) if normal(x) != normal(y)]
    print("%s: %d of %d lines differ as written, %d apart from how numbers are written"
          % (name, as_written, len(expected), len(beyond)))
    for x, y in beyond[:5]:
        print("  program: %s\n  %s: %s" % (x, name, y))
    sys.exit(1 if beyond else 0)


if __name__ == "__main__":
    main()
