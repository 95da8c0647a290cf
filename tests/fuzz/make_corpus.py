#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target: the bytes of every fixture of
the end-to-end cases, and the bundled example, one file each.

usage: make_corpus.py [DIR]   (default: tests/fuzz/corpus beside this script)
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_cases import CASES  # noqa: E402


def file_name(case_name):
    return re.sub(r"[^a-z0-9]+", "-", case_name.lower()).strip("-") + ".hex"


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for case in CASES:
        if case.content is not None and case.content not in seeds.values():
            seeds[file_name(case.name)] = case.content
    with open(os.path.join(HERE, "..", "..", "examples", "frame.hex"), "rb") as f:
        seeds["example-frame.hex"] = f.read()
    for name, content in sorted(seeds.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)
    print("%d seeds in %s" % (len(seeds), out))


if __name__ == "__main__":
    main()
