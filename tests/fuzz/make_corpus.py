#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: the bytes of every fixture
of the end-to-end cases, one file each, the Intel HEX ones with the bundled
example in corpus/ and the ELF ones (all but the cuts of one file at every
length) in elf_corpus/. elf_corpus/ also holds a program avr-gcc linked,
tests/firmware/decoys.c for the ATmega328P at -Os, which this leaves as it
is.

usage: make_corpus.py [DIR]   (default: this script's directory)
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from run_cases import CASES  # noqa: E402

ELF_MAGIC = b"\x7fELF"


def file_name(case_name, suffix):
    return re.sub(r"[^a-z0-9]+", "-", case_name.lower()).strip("-") + suffix


def write_seeds(out, seeds):
    os.makedirs(out, exist_ok=True)
    for name, content in sorted(seeds.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(content)
    print("%d seeds in %s" % (len(seeds), out))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    hex_seeds, elf_seeds = {}, {}
    for case in CASES:
        if case.content is None:
            continue
        if case.content.startswith(ELF_MAGIC):
            if " cut to " not in case.name and case.content not in elf_seeds.values():
                elf_seeds[file_name(case.name, ".elf")] = case.content
        elif case.content not in hex_seeds.values():
            hex_seeds[file_name(case.name, ".hex")] = case.content
    with open(os.path.join(HERE, "..", "..", "examples", "frame.hex"), "rb") as f:
        hex_seeds["example-frame.hex"] = f.read()
    write_seeds(os.path.join(out, "corpus"), hex_seeds)
    write_seeds(os.path.join(out, "elf_corpus"), elf_seeds)


if __name__ == "__main__":
    main()
