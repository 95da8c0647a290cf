#!/usr/bin/env python3
"""Line numbers past 2^31: a file of 2,147,483,700 empty lines and then a
record that reaches past 0xFFFE. The first reading refuses it at its line,
and the message must show the true number, 2147483701, which a 32-bit count
would show as -2147483595.

usage: line_numbers.py --tool build/sp-reorder [--wrapper "wine"] [--work DIR]

The file takes 2 GB; it is written in DIR (default: the system's temporary
directory) and removed afterwards. Exits 77 when there is no room for it.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
EMPTY_LINES = 2 ** 31 + 52
RECORD = b":01FFFF0000FF\n"  # one byte at 0xFFFF
BLOCK = b"\n" * (1 << 24)


def write_file(path):
    with open(path, "wb") as f:
        left = EMPTY_LINES
        while left > 0:
            n = min(left, len(BLOCK))
            f.write(BLOCK[:n])
            left -= n
        f.write(RECORD)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--wrapper", default="")
    parser.add_argument("--work", default=None)
    opts = parser.parse_args()
    work = opts.work or tempfile.gettempdir()
    os.makedirs(work, exist_ok=True)
    needed = EMPTY_LINES + len(RECORD)
    if shutil.disk_usage(work).free < needed + (1 << 30):
        print("SKIP: %s has no room for a file of %d bytes" % (work, needed))
        return SKIP
    with tempfile.TemporaryDirectory(prefix="sp-reorder-lines-", dir=work) as d:
        path = os.path.join(d, "lines.hex")
        write_file(path)
        command = shlex.split(opts.wrapper) + [os.path.abspath(opts.tool), "lines.hex"]
        result = subprocess.run(command, cwd=d, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=1800)
        size = os.path.getsize(path)
    expected = ("Error: data beyond address 0xFFFE in line %d in input file lines.hex"
                % (EMPTY_LINES + 1))
    errors = result.stderr.decode("utf-8", "replace").rstrip("\r\n")
    problems = []
    if result.returncode != 1:
        problems.append("status %d, expected 1" % result.returncode)
    if errors != expected:
        problems.append("stderr %r, expected %r" % (errors, expected))
    if size != needed:
        problems.append("the file has %d bytes now, %d before" % (size, needed))
    for problem in problems:
        print("FAIL  " + problem)
    if not problems:
        print("PASS  " + expected)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
