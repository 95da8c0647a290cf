#!/usr/bin/env python3
"""The build recipes of docs/integration.md, run for real: a small avr-gcc
project of each kind builds the bundled example firmware and has sp-reorder
write its HEX file from the ELF file, once with the ELF file left as it is
and once patched in place too; the results are checked with sp-reorder
--check and against avr-objcopy's conversion of the ELF file patched in
place.

usage: run_integration.py make  --tool TOOL --work DIR --example-source FILE
       run_integration.py cmake --tool TOOL --work DIR --example-source FILE
                                --cmake CMAKE --build DIR [--generator NAME]
       run_integration.py arduino --tool TOOL --work DIR --docs FILE --board uno|mega
       run_integration.py arduino_mk --tool TOOL --work DIR --docs FILE

make runs the tool from the build tree. cmake installs the build tree into
a prefix of its own and finds the tool there with find_package(sp-reorder),
from a project cross-compiled with an AVR toolchain file. arduino puts the
guide's hook line into a copy of Debian's Arduino hardware folder and
builds a sketch with arduino-builder, with and without it; arduino_mk
builds the sketch with the guide's makefile for arduino-mk, with and
without the lines for the tool. Both check the builds against each other,
in simavr too.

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


def run(cmd, cwd=None, expect=0, env=None):
    """Runs cmd; with expect 0 it must succeed, with expect None anything
    goes. Returns the result, output and error merged."""
    result = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, env=env)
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


def in_place(tool, path, options=("--quiet",)):
    """What the tool makes of a copy of path in place."""
    copy = path + ".in-place"
    shutil.copy(path, copy)
    run([tool, *options, copy])
    made = read_bytes(copy)
    os.remove(copy)
    return made


def flash_image(tool, elf):
    """The HEX file of elf patched in place, as avr-objcopy -j .text -j
    .data converts it, in the tool's normal form."""
    patched = elf + ".patched"
    shutil.copy(elf, patched)
    run([tool, "--quiet", patched])
    converted = elf + ".objcopy.hex"
    run(["avr-objcopy", "-O", "ihex", "-j", ".text", "-j", ".data", patched, converted])
    os.remove(patched)
    made = in_place(tool, converted, ("--quiet", "--extended"))
    os.remove(converted)
    return made


def to_reorder(tool, elf):
    """The number of sequences --check finds still to reorder in elf."""
    checked = run([tool, "--check", elf], expect=None)
    found = re.search(r": (\d+) to reorder, \d+ already in the safe order\n$", checked.stdout)
    require(found and checked.returncode == (2 if int(found.group(1)) else 0),
            f"--check {elf}: status {checked.returncode}\n{checked.stdout}")
    return int(found.group(1))


def check_written(tool, hex_file, elf):
    """hex_file is what the tool writes of elf, which the recipe leaves as
    it was: the flash image of elf patched in place, which holds every
    sequence elf has to reorder in the safe order. Every check of a HEX
    file passes --extended, as the guide's does."""
    pending = to_reorder(tool, elf)
    require(pending > 0, f"{elf} has nothing to reorder")
    after = run([tool, "--extended", "--check", hex_file], expect=None)
    expected = f"{hex_file}: 0 to reorder, {pending} already in the safe order\n"
    require(after.returncode == 0 and after.stdout == expected,
            f"--check {hex_file}: status {after.returncode}, {after.stdout!r}, "
            f"expected {expected!r}")
    require(read_bytes(hex_file) == flash_image(tool, elf),
            f"{hex_file} is not the flash image of {elf} patched")


def check_from_elf(tool, elf, from_elf, reference):
    """The patched ELF file has nothing left to reorder, and the HEX file
    written from it holds the same code as reference, the one written from
    the unpatched ELF file."""
    require(to_reorder(tool, elf) == 0, f"{elf} has sequences left to reorder")
    require(read_bytes(from_elf) == read_bytes(reference),
            f"{from_elf} holds other code than {reference}")


def test_make(args):
    need("make", "avr-gcc", "avr-objcopy")
    src = project_dir(args.work, "make", args.example_source)
    tool = "SP_REORDER=" + args.tool
    hex_file = os.path.join(src, "frame.hex")
    # Linked to S-records by mistake, the file is refused: no frame.hex is
    # left, and the next make fails again rather than finding it up to
    # date.
    for attempt in (1, 2):
        failed = run(["make", tool, "LDFLAGS=-Wl,--oformat=srec", "frame.hex"], cwd=src,
                     expect=None)
        require(failed.returncode != 0 and re.search(
                    r"^Error: .* input file frame\.elf$", failed.stdout, re.M),
                f"make with S-records, attempt {attempt}: status {failed.returncode}\n"
                f"{failed.stdout}")
        require(not os.path.exists(hex_file), f"attempt {attempt} left frame.hex behind")
    run(["make", "clean"], cwd=src)
    run(["make", tool], cwd=src)
    check_written(args.tool, hex_file, os.path.join(src, "frame.elf"))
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
    written = os.path.join(build, "frame.hex")
    check_written(installed, written, os.path.join(build, "frame.elf"))
    check_from_elf(installed, os.path.join(build, "frame_elf.elf"),
                   os.path.join(build, "frame_elf.hex"), written)


# Debian's Arduino: the hardware folder of arduino-core-avr, which
# arduino-builder builds with, and the makefile of arduino-mk.
ARDUINO_HARDWARE = "/usr/share/arduino/hardware"
ARDUINO_MK = "/usr/share/arduino/Arduino.mk"
# What Debian's avr-gcc 5.4 needs for that core (docs/integration.md says
# why).
DEBIAN_CPP_FLAG = "-DDECIMAL_DIG=9"
ARDUINO_BOARDS = {"uno": ("arduino:avr:uno", "atmega328p"),
                  "mega": ("arduino:avr:mega:cpu=atmega2560", "atmega2560")}
SKETCH = os.path.join(HERE, "arduino", "decoy")
# The table of the sketch that holds the sequence's bytes, as avr-nm names
# it, and those bytes.
TABLE_SYMBOL = "_ZL7pattern"
SEQUENCE = bytes.fromhex("F894DEBF0FBECDBF")


def code_blocks(docs):
    """The fenced code blocks of the guide, each a list of its lines."""
    blocks, block = [], None
    with open(docs, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("```"):
                if block is not None:
                    blocks.append(block)
                block = [] if block is None else None
            elif block is not None:
                block.append(line)
    return blocks


def documented(docs, test, what):
    """The one code block of the guide for which test(lines) holds."""
    found = [lines for lines in code_blocks(docs) if test(lines)]
    require(len(found) == 1, f"{docs} has {len(found)} blocks with {what}, expected one")
    return found[0]


def copy_hardware(copy):
    """A copy of Debian's hardware folder. Its links lead into the system
    relative to where they lie, so each one in the copy is pointed where
    the original leads."""
    shutil.copytree(ARDUINO_HARDWARE, copy, symlinks=True)
    for root, dirs, files in os.walk(copy):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                target = os.path.realpath(os.path.join(ARDUINO_HARDWARE,
                                                       os.path.relpath(path, copy)))
                os.unlink(path)
                os.symlink(target, path)


def arduino_build(hardware, fqbn, sketch, build):
    """Builds sketch with arduino-builder from the hardware folder; returns
    the path of its files without their suffixes."""
    os.makedirs(build)
    run(["arduino-builder", "-compile", "-hardware", hardware,
         "-tools", os.path.join(ARDUINO_HARDWARE, "tools"), "-fqbn", fqbn, "-build-path", build,
         "-prefs", "compiler.cpp.extra_flags=" + DEBIAN_CPP_FLAG, sketch])
    return os.path.join(build, os.path.basename(sketch) + ".ino")


def symbol_address(elf, name):
    for line in run(["avr-nm", elf]).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] == name:
            return int(fields[0], 16)
    raise Failure(f"{elf} has no symbol {name}")


def hex_bytes(path, address, count):
    """The count bytes at address in the Intel HEX file at path."""
    image = {}
    base = 0
    for line in read_bytes(path).decode("ascii").splitlines():
        count_, at, kind = int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16)
        data = bytes.fromhex(line[9:9 + 2 * count_])
        if kind == 0:
            image.update((base + at + k, b) for k, b in enumerate(data))
        elif kind in (2, 4):
            base = int.from_bytes(data, "big") << (4 if kind == 2 else 16)
    addresses = range(address, address + count)
    return bytes(image[a] for a in addresses) if all(a in image for a in addresses) else None


def uart_output(mcu, paths):
    """What the firmware at each path sends on its UART in simavr, run side
    by side; each must end asleep with interrupts off, as the sketch does."""
    runs = [subprocess.Popen(["simavr", "-v", "-v", "-v", "-m", mcu, "-f", "16000000", path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, errors="replace")
            for path in paths]
    outputs = []
    for path, simulation in zip(paths, runs):
        try:
            log, _ = simulation.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            simulation.kill()
            simulation.communicate()
            raise Failure(f"{path} did not end in simavr")
        require("sleeping with interrupts off, quitting gracefully" in log,
                f"{path} did not end asleep in simavr:\n{log}")
        # simavr shows each line the firmware sends in green, its line end
        # as dots.
        outputs.append([line.rstrip(".") for line in re.findall(r"\x1b\[32m(.*?)\n", log)])
    return outputs


def check_sketch_build(tool, mcu, plain, hooked, with_bootloader=True):
    """hooked, the sketch built with the hook, against plain, built
    without: its ELF file patched, with the table left alone; its HEX file
    (and with_bootloader, the one with the boot loader) the core's
    conversion of that ELF file, holding the table intact; the same output
    in simavr."""
    pending = to_reorder(tool, plain + ".elf")
    require(pending > 0, f"{plain}.elf has nothing to reorder")
    checked = run([tool, "--check", hooked + ".elf"], expect=None)
    table = symbol_address(hooked + ".elf", TABLE_SYMBOL)
    require(checked.returncode == 0 and checked.stdout.endswith(
                f": 0 to reorder, {pending} already in the safe order\n")
            and f"0x{table:04X}: data of the object {TABLE_SYMBOL}\n" in checked.stdout,
            f"--check {hooked}.elf: status {checked.returncode}\n{checked.stdout}")
    require(flash_image(tool, hooked + ".elf") == flash_image(tool, plain + ".elf"),
            f"{hooked}.elf holds other code than {plain}.elf patched")
    converted = hooked + ".objcopy.hex"
    run(["avr-objcopy", "-O", "ihex", "-R", ".eeprom", hooked + ".elf", converted])
    require(read_bytes(hooked + ".hex") == read_bytes(converted),
            f"{hooked}.hex is not the conversion of the patched ELF file")
    if with_bootloader:
        # The core's records but the end-of-file record, then the boot
        # loader's.
        records = read_bytes(hooked + ".hex").splitlines()[:-1]
        merged = read_bytes(hooked + ".with_bootloader.hex").splitlines()
        require(merged[:len(records)] == records,
                f"{hooked}.with_bootloader.hex does not begin with the sketch's records")
    require(hex_bytes(hooked + ".hex", table, len(SEQUENCE)) == SEQUENCE,
            f"the table at 0x{table:X} changed in {hooked}.hex")
    # A check of the HEX file takes the table for code (docs/integration.md,
    # In CI).
    hex_check = run([tool, "--extended", "--check", hooked + ".hex"], expect=None)
    require(hex_check.returncode == 2 and hex_check.stdout.startswith(
                f"Sequence to reorder at address 0x{table:04X}\n")
            and hex_check.stdout.endswith(f": 1 to reorder, {pending} already in the safe order\n"),
            f"--extended --check {hooked}.hex: status {hex_check.returncode}\n"
            f"{hex_check.stdout}")
    before, after, after_elf = uart_output(mcu, [plain + ".hex", hooked + ".hex",
                                                 hooked + ".elf"])
    require(len(before) >= 6 and before[0].startswith("table "),
            f"{plain}.hex printed {before}")
    require(after == before and after_elf == before,
            f"with the hook the sketch printed {after} ({after_elf} from the ELF file), "
            f"without {before}")


def test_arduino(args):
    need("arduino-builder", "avr-objcopy", "avr-nm", "simavr")
    if not os.path.isfile(os.path.join(ARDUINO_HARDWARE, "arduino", "avr", "platform.txt")):
        raise Skip("no Arduino AVR core at " + ARDUINO_HARDWARE + " (Debian: arduino-core-avr)")
    fqbn, mcu = ARDUINO_BOARDS[args.board]
    line = documented(args.docs, lambda lines: len(lines) == 1 and lines[0].startswith(
        "recipe.hooks.linking.postlink.") and '"/usr/local/bin/sp-reorder"' in lines[0],
                      "the Arduino hook")[0]
    shutil.rmtree(args.work, ignore_errors=True)
    hardware = os.path.join(args.work, "hardware")
    copy_hardware(hardware)
    with open(os.path.join(hardware, "arduino", "avr", "platform.local.txt"), "w",
              encoding="utf-8") as f:
        f.write(line.replace('"/usr/local/bin/sp-reorder"', f'"{args.tool}"') + "\n")
    plain = arduino_build(ARDUINO_HARDWARE, fqbn, SKETCH, os.path.join(args.work, "plain"))
    hooked = arduino_build(hardware, fqbn, SKETCH, os.path.join(args.work, "hooked"))
    check_sketch_build(args.tool, mcu, plain, hooked)


def make_build(project, env):
    """Runs make in project; returns its files without their suffixes."""
    run(["make", "-j4"], cwd=project, env=env)
    elves = [n for n in os.listdir(os.path.join(project, "build-uno")) if n.endswith(".elf")]
    require(len(elves) == 1, f"arduino-mk made {elves}")
    return os.path.join(project, "build-uno", elves[0][:-len(".elf")])


def test_arduino_mk(args):
    need("make", "avr-gcc", "avr-objcopy", "avr-nm", "simavr")
    if not os.path.isfile(ARDUINO_MK):
        raise Skip("no " + ARDUINO_MK + " (Debian: arduino-mk)")
    include = "include " + ARDUINO_MK
    recipe = documented(args.docs, lambda lines: include in lines, "the arduino-mk makefile")
    shutil.rmtree(args.work, ignore_errors=True)
    # The tool as the recipe runs it, from PATH.
    env = dict(os.environ, PATH=os.path.dirname(args.tool) + os.pathsep + os.environ["PATH"])
    first = f"CPPFLAGS += {DEBIAN_CPP_FLAG}\n"
    builds = {}
    for kind, lines in (("plain", recipe[:recipe.index(include) + 1]), ("hooked", recipe)):
        project = os.path.join(args.work, kind, "decoy")
        shutil.copytree(SKETCH, project)
        with open(os.path.join(project, "Makefile"), "w", encoding="utf-8") as f:
            f.write(first + "\n".join(lines) + "\n")
        builds[kind] = make_build(project, env)
    check_sketch_build(args.tool, ARDUINO_BOARDS["uno"][1], builds["plain"], builds["hooked"],
                       with_bootloader=False)
    again = run(["make", "-n"], cwd=os.path.dirname(os.path.dirname(builds["hooked"])), env=env)
    require("sp-reorder" not in again.stdout and "avr-objcopy" not in again.stdout,
            f"make after the build would do:\n{again.stdout}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("recipe", choices=["make", "cmake", "arduino", "arduino_mk"])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--example-source")
    parser.add_argument("--cmake")
    parser.add_argument("--build")
    parser.add_argument("--generator", default="")
    parser.add_argument("--docs", help="docs/integration.md, whose Arduino lines are tested")
    parser.add_argument("--board", choices=sorted(ARDUINO_BOARDS), default="uno")
    args = parser.parse_args()
    args.tool = os.path.abspath(args.tool)
    args.work = os.path.abspath(args.work)
    return run_check(globals()["test_" + args.recipe], args)


if __name__ == "__main__":
    sys.exit(main())
