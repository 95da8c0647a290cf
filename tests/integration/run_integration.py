#!/usr/bin/env python3
"""The build recipes of docs/integration.md, run for real: a small avr-gcc
project of each kind builds the bundled example firmware, patches it with
sp-reorder, as HEX file and as ELF file converted after the patch, and is
checked with sp-reorder --check.

usage: run_integration.py make  --tool TOOL --work DIR --example-source FILE
       run_integration.py cmake --tool TOOL --work DIR --example-source FILE
                                --cmake CMAKE --build DIR [--generator NAME]

make runs the tool from the build tree. cmake installs the build tree into
a prefix of its own and finds the tool there with find_package(sp-reorder),
from a project cross-compiled with an AVR toolchain file.

Exits 0 when every check holds, 77 when a program the recipe needs is
missing (the reason on standard output), 1 otherwise.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from common import Failure, Skip, require, run_check  # noqa: E402


def need(*programs):
    missing = [p for p in programs if shutil.which(p) is None]
    if missing:
        raise Skip("not installed: " + ", ".join(missing))


def run(cmd, cwd=None, expect=0):
    """Runs cmd; with expect 0 it must succeed, with expect None anything
    goes. Returns the result, output and error merged."""
    result = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if expect is not None and result.returncode != expect:
        raise Failure(f"{' '.join(cmd)}: status {result.returncode}\n{result.stdout}")
    return result


def project_dir(work, kind, example_source):
    """A fresh copy of the project of that kind with its sources, as a user
    would have it."""
    src = os.path.join(work, "src")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(os.path.join(HERE, kind), src)
    shutil.copy(example_source, os.path.join(src, "frame.c"))
    shutil.copy(os.path.join(HERE, "fuses.c"), src)
    return src


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def in_place(tool, path):
    """What the tool makes of a copy of path in place."""
    copy = path + ".in-place"
    shutil.copy(path, copy)
    run([tool, "--quiet", "--extended", copy])
    made = read_bytes(copy)
    os.remove(copy)
    return made


def check_patched(tool, patched, unpatched):
    """The patched file holds every sequence in the safe order, as many as
    the unpatched one had to reorder, and is what the tool makes of it in
    place. Every recipe passes --extended, and so does every check."""
    before = run([tool, "--extended", "--check", unpatched], expect=None)
    require(before.returncode == 2, f"--check {unpatched}: status {before.returncode}\n"
                                    f"{before.stdout}")
    found = re.search(r": (\d+) to reorder, 0 already in the safe order\n$", before.stdout)
    require(found and int(found.group(1)) > 0, f"--check {unpatched}: {before.stdout!r}")
    after = run([tool, "--extended", "--check", patched], expect=None)
    expected = f"{patched}: 0 to reorder, {found.group(1)} already in the safe order\n"
    require(after.returncode == 0 and after.stdout == expected,
            f"--check {patched}: status {after.returncode}, {after.stdout!r}, "
            f"expected {expected!r}")
    require(in_place(tool, unpatched) == read_bytes(patched),
            f"{patched} is not what the tool makes of {unpatched}")


def check_from_elf(tool, elf, from_elf, patched):
    """The patched ELF file has nothing left to reorder, and the HEX file
    converted from it holds what the patched HEX file does: the tool's
    normal form of it is that file."""
    checked = run([tool, "--check", elf], expect=None)
    require(checked.returncode == 0 and re.search(r": 0 to reorder, [1-9]\d* already in the "
                                                  r"safe order\n$", checked.stdout),
            f"--check {elf}: status {checked.returncode}, {checked.stdout!r}")
    require(in_place(tool, from_elf) == read_bytes(patched),
            f"{from_elf} holds other code than {patched}")


def read_lines(path):
    """The lines of a HEX file, without their line ends."""
    with open(path, encoding="ascii") as f:
        return f.read().splitlines()


def test_make(args):
    need("make", "avr-gcc", "avr-objcopy")
    src = project_dir(args.work, "make", args.example_source)
    tool = "SP_REORDER=" + args.tool
    hex_file = os.path.join(src, "frame.hex")
    unpatched = os.path.join(src, "frame.unpatched.hex")
    # Converted to S-records by mistake, the file is refused: no frame.hex
    # is left, and the next make fails again rather than finding it up to
    # date.
    for attempt in (1, 2):
        failed = run(["make", tool, "HEX_SECTIONS=-j .text -j .data -O srec"], cwd=src,
                     expect=None)
        require(failed.returncode != 0 and re.search(
                    r"^Error: .* in input file frame\.unpatched\.hex$", failed.stdout, re.M),
                f"make with S-records, attempt {attempt}: status {failed.returncode}\n"
                f"{failed.stdout}")
        require(not os.path.exists(hex_file), f"attempt {attempt} left frame.hex behind")
    # Converted with the fuses, as Arduino and PlatformIO do, the file is
    # patched and the fuse bytes come out as they went in.
    run(["make", tool, "HEX_SECTIONS=-R .eeprom"], cwd=src)
    check_patched(args.tool, hex_file, unpatched)
    fuses = read_lines(unpatched)[-3:-1]
    require(fuses[0].startswith(":02000004008") and read_lines(hex_file)[-3:-1] == fuses,
            f"the fuses {fuses} did not come out as they went in")
    run(["make", "clean"], cwd=src)
    run(["make", tool], cwd=src)
    check_patched(args.tool, hex_file, unpatched)
    check_from_elf(args.tool, os.path.join(src, "frame-patched.elf"),
                   os.path.join(src, "frame-from-elf.hex"), hex_file)
    run(["make", "-q", tool], cwd=src)


def test_cmake(args):
    need("avr-gcc", "avr-objcopy")
    if args.generator == "Ninja":
        need("ninja")
    elif "Makefiles" in args.generator:
        need("make")
    src = project_dir(args.work, "cmake", args.example_source)
    prefix = os.path.join(args.work, "prefix")
    run([args.cmake, "--install", args.build, "--prefix", prefix])
    build = os.path.join(args.work, "build")
    configure = [args.cmake, "-S", src, "-B", build,
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "avr-gcc.cmake"),
                 "-DCMAKE_PREFIX_PATH=" + prefix]
    if args.generator:
        configure += ["-G", args.generator]
    run(configure)
    run([args.cmake, "--build", build])
    # The commands run the installed tool, which find_package found.
    installed = os.path.join(prefix, "bin", "sp-reorder")
    build_files = [os.path.join(root, name) for root, _, names in os.walk(build)
                   for name in names if name in ("build.ninja", "build.make")]
    require(any(installed in open(f, encoding="utf-8").read() for f in build_files),
            f"no build command runs {installed}")
    patched = os.path.join(build, "frame.hex")
    check_patched(installed, patched, os.path.join(build, "frame.unpatched.hex"))
    with open(patched, "rb") as a, open(os.path.join(build, "frame.post_build.hex"), "rb") as b:
        require(a.read() == b.read(), "the POST_BUILD step made another file")
    check_from_elf(installed, os.path.join(build, "frame_elf.elf"),
                   os.path.join(build, "frame_elf.hex"), patched)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recipe", choices=["make", "cmake"])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--example-source", required=True)
    parser.add_argument("--cmake")
    parser.add_argument("--build")
    parser.add_argument("--generator", default="")
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    args.work = os.path.abspath(args.work)
    return run_check(globals()["test_" + args.recipe], args)


if __name__ == "__main__":
    sys.exit(main())
