#!/usr/bin/env python3
"""Shows what an interrupt taken between the two writes of the stack pointer
does, and that sp-reorder's rewrite leaves no room for it.

  run_canary.py --tool T --program epilogue --mcu atmega328p --cflags=-Os \
      --engine avr8js --work DIR [--extended] [--sei] [--spl-first] \
      [--exercises SYMBOL]... [--modules DIR] [--same-output | --now-and-then] \
      [--as-elf] [--leaves-without-sei ZONE] [--leaves-without-spl-first ZONE] \
      [--ignore-zone ZONE]...

Builds the canary program PROGRAM.c (with canary.c) beside this script with
avr-gcc, rewrites a copy of its flash image with sp-reorder, and runs both
images on one engine:

  avr8js       avr8js (the simulator behind Wokwi) through run_avr8js.js, with
               the avr8js package in the node_modules directory DIR
  qemu         qemu-system-avr -singlestep
  qemu-default qemu-system-avr as it starts without options
  simavr       simavr

Each program fills zones of memory with a pattern, exercises one way of
writing the stack pointer while a timer interrupt keeps firing, and prints
"damaged ZONE COUNT" for each zone, the count of bytes no longer holding
the pattern. The check holds when the unpatched image shows damage on the
engine (otherwise the run proves nothing), the rewritten one shows none,
and both print the same otherwise: PROGRAM.expected without the damage
lines. An unpatched program that never ends (it hangs or starts again)
shows damage too. With --same-output, for an engine whose timing hides the
fault, the rewritten image must print exactly what the unpatched one
prints, with no damage. With --now-and-then, for an engine that lets the
interrupt in only now and then, the unpatched program may show damage or
not, and the rewritten one must show none and print the same otherwise.

The tool must report exactly the sequences avr-objdump finds in the ELF
file (CLI; OUT SPH; OUT SREG; OUT SPL, with --sei CLI; OUT SPH; SEI;
OUT SPL, with --spl-first CLI; OUT SPL; OUT SREG; OUT SPH, and with both
CLI; OUT SPL; SEI; OUT SPH), and avr-objdump must read the rewritten image
as the unpatched one with the last two instructions of each exchanged.
--exercises names a function (an ELF symbol) in which the tool must report
a sequence: the code the program means to exercise. With --extended, some
sequence must lie above 64 KB. --leaves-without-sei (--leaves-without-spl-first)
also rewrites the image without --sei (--spl-first) and requires damage in
ZONE, and in no other zone: what the other forms leave. --ignore-zone
leaves out a zone the engine can not tell.

With --as-elf the engine (simavr or qemu) runs the linked ELF file and a
copy of it that the tool patches in place, as users run it (with --sei
where the HEX file gets it; code above 64 KB needs no --extended in an ELF
file). The patched copy's flash must be the rewritten HEX file's byte for
byte, and the tool must report the same addresses for both. qemu loads an
ELF file given as -bios by its program headers; loaded as a raw image the
file's header would run as code and print none of the program's lines.

Exits with 77 when a tool is missing, which ctest reports as skipped.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "firmware"))
from common import skip  # noqa: E402
from run_firmware import (FLASH_ONLY, CheckFailed, check, disassemble,  # noqa: E402
                          finish_simulation, image_of_file, import_intelhex, run,
                          start_simulation)

# The qemu machine of each chip.
QEMU_MACHINES = {"atmega168": "2009", "atmega328p": "uno", "atmega1280": "mega",
                 "atmega2560": "mega2560"}

# The longest a run may take. Every program ends after a count of its own,
# the interrupts it took; a canary run takes seconds, and up to a minute on
# qemu on a 2-core host busy with other work.
RUN_TIMEOUT = 600
# A program whose stack the fault has wrecked may never end, and qemu never
# ends by itself: the unpatched program, which needs as many steps as the
# rewritten one, counts as never ending once it has run this many times as
# long as the rewritten one did, and at least HANG_MINIMUM seconds. The
# measure is the host's speed of the moment, whatever that is.
HANG_FACTOR = 10
HANG_MINIMUM = 30
# The interrupts a program takes on qemu in each round that can show the
# fault (TICKS). qemu runs its timer by the host's clock, and on a busy host
# each interrupt waits for qemu's own threads to get a turn: fewer of them
# keep a run short there, and they still land between the writes often
# enough.
QEMU_TICKS = 250
# avr8js stops after this many cycles, some ten times what a canary program
# needs.
AVR8JS_CYCLES = 100_000_000
DAMAGE_LINE = re.compile(r"damaged (\S+) (\d+)")
REPLACED = re.compile(r"Folge ersetzt ab Adresse 0x([0-9A-F]+)")




class Skip(Exception):
    """A tool the run needs is not installed."""


class RunFailed(CheckFailed):
    """The program did not end as it should: it hung, started again or
    stopped with an error."""


# --- Engines ---------------------------------------------------------------

def run_avr8js(args, hex_path, timeout):
    node = shutil.which("node")
    modules = Path(args.modules)
    if node is None:
        raise Skip("node is not installed (Debian: nodejs)")
    if not (modules / "avr8js" / "package.json").is_file():
        raise Skip("avr8js is not installed in %s (npm ci --prefix %s)" % (modules, HERE))
    try:
        result = subprocess.run([node, str(HERE / "run_avr8js.js"), "--modules", str(modules),
                                 "--mcu", args.mcu, "--cycles", str(AVR8JS_CYCLES), str(hex_path)],
                                capture_output=True, text=True, errors="replace", timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RunFailed("avr8js: %s did not end within %d s" % (hex_path.name, timeout)) from None
    if result.returncode != 0:
        raise RunFailed("avr8js: %s ended with status %d:\n%s%s"
                        % (hex_path.name, result.returncode, result.stdout, result.stderr))
    return result.stdout


def run_qemu(args, path, options, timeout):
    """qemu-system-avr never ends by itself: it runs until the program has
    printed its last line, "done", or its first line once more, which a
    program that jumped to its start does. It takes an ELF file as it is,
    and a HEX file as the raw image made of it."""
    qemu = shutil.which("qemu-system-avr")
    if qemu is None:
        raise Skip("qemu-system-avr is not installed (Debian: qemu-system-misc)")
    machine = QEMU_MACHINES.get(args.mcu)
    check(machine is not None, "qemu has no machine with the %s" % args.mcu)
    firmware = path
    if path.suffix == ".hex":
        firmware = path.with_suffix(".bin")
        run(["avr-objcopy", "-I", "ihex", "-O", "binary", path, firmware])
    command = [qemu, "-machine", machine, "-bios", str(firmware), "-nodefaults", "-display", "none",
               "-serial", "stdio", "-monitor", "none", *options]
    qemu_process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while not re.search(rb"(^|\n)done\r?\n$", output):
            first = output.split(b"\n", 1)[0]
            if output.count(b"\n") > 1 and output.count(first + b"\n") > 1:
                raise RunFailed("qemu: %s started again:\n%s"
                                % (path.name, output.decode("latin-1")))
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([qemu_process.stdout], [], [], left)[0]:
                raise RunFailed("qemu: %s printed no line \"done\" within %d s:\n%s"
                                % (path.name, timeout, output.decode("latin-1")))
            chunk = os.read(qemu_process.stdout.fileno(), 4096)
            if not chunk:
                raise RunFailed("qemu ended with status %s before %s printed \"done\":\n%s%s"
                                % (qemu_process.wait(), path.name, output.decode("latin-1"),
                                   qemu_process.stderr.read().decode("latin-1")))
            output += chunk
    finally:
        qemu_process.send_signal(signal.SIGTERM)
        try:
            qemu_process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            qemu_process.kill()
            qemu_process.communicate()
    return output.decode("latin-1")


def run_simavr(args, path, timeout):
    # simavr ends by itself; its own limit holds.
    if shutil.which("simavr") is None:
        raise Skip("simavr is not installed (Debian: simavr)")
    try:
        return finish_simulation(start_simulation(args.mcu, path), path)
    except CheckFailed as failure:
        raise RunFailed(str(failure)) from failure


ENGINES = {
    "avr8js": run_avr8js,
    "qemu": lambda args, path, timeout: run_qemu(args, path, ["-singlestep"], timeout),
    "qemu-default": lambda args, path, timeout: run_qemu(args, path, [], timeout),
    "simavr": run_simavr,
}
# The engines that load an ELF file themselves.
ELF_ENGINES = ("qemu", "qemu-default", "simavr")


# --- Outputs ---------------------------------------------------------------

def read_output(text, name):
    """Splits a program's output into its damage counts by zone and the
    other lines."""
    damage = {}
    rest = []
    for line in text.replace("\r\n", "\n").splitlines():
        match = DAMAGE_LINE.fullmatch(line)
        if match:
            damage[match.group(1)] = int(match.group(2))
        else:
            rest.append(line)
    check(damage, "%s printed no line \"damaged ZONE COUNT\":\n%s" % (name, text))
    return damage, rest


def describe(damage):
    return ", ".join("%s %d" % item for item in damage.items())


# --- The checks ------------------------------------------------------------

def build(args, work):
    elf = work / (args.program + ".elf")
    ticks = ["-DTICKS=%d" % QEMU_TICKS] if args.engine.startswith("qemu") else []
    run(["avr-gcc", "-mmcu=" + args.mcu, "-std=gnu11", "-Wall", "-Wextra", *args.cflags.split(),
         *ticks, "-o", elf, HERE / (args.program + ".c"), HERE / "canary.c"])
    original = work / "unpatched.hex"
    run(["avr-objcopy", "-O", "ihex", *FLASH_ONLY, elf, original])
    return elf, original


def symbol_ranges(elf):
    """Start and size of every sized symbol, by name."""
    ranges = {}
    for line in run(["avr-nm", "-S", "--defined-only", elf]).stdout.splitlines():
        fields = line.split()
        if len(fields) == 4:
            ranges[fields[3]] = (int(fields[0], 16), int(fields[1], 16))
    return ranges


def objdump_sequences(elf, options):
    """The addresses of the sequences avr-objdump finds in the ELF file's
    code: CLI; OUT SPH; OUT SREG; OUT SPL, with --sei among options also
    CLI; OUT SPH; SEI; OUT SPL, and with --spl-first the same with SPL
    written first, on consecutive words."""
    sei, spl_first = "--sei" in options, "--spl-first" in options
    found = []
    instructions = disassemble(["-d", str(elf)])
    for k in range(len(instructions) - 3):
        (a, first, _), (_, second, half), (_, third, sreg), (_, fourth, other) = \
            instructions[k:k + 4]
        if [i[0] for i in instructions[k:k + 4]] != [a, a + 2, a + 4, a + 6]:
            continue
        third_ok = (third == "out" and sreg.startswith("0x3f,")) or (sei and third == "sei")
        halves = (half.split(",")[0], other.split(",")[0])
        halves_ok = halves == ("0x3e", "0x3d") or (spl_first and halves == ("0x3d", "0x3e"))
        if first == "cli" and second == "out" and third_ok and fourth == "out" and halves_ok:
            found.append(a)
    return found


def check_exchanged(args, original, patched, addresses):
    """avr-objdump reads the rewritten image as the original with the third
    and fourth instruction of each sequence exchanged."""
    arch = run(["avr-gcc", "-mmcu=" + args.mcu, "-print-multi-directory"]).stdout.strip()

    def decode(path):
        return {a: (m, o) for a, m, o in disassemble(["-D", "-m", arch, "-b", "ihex", str(path)])}
    before, after = decode(original), decode(patched)
    expected = dict(before)
    for a in addresses:
        expected[a + 4], expected[a + 6] = before[a + 6], before[a + 4]
    wrong = sorted(a for a in set(after) | set(expected) if after.get(a) != expected.get(a))
    check(not wrong, "avr-objdump reads the rewritten image otherwise at %s"
          % ", ".join("0x%X (%s, expected %s)" % (a, after.get(a), expected.get(a))
                      for a in wrong[:5]))


def run_tool(args, options, path):
    """Runs the tool on path, which it rewrites in place; returns the
    addresses of the sequences it reports and the command."""
    command = [args.tool, *options, str(path)]
    result = subprocess.run(command, capture_output=True, text=True)
    check(result.returncode == 0 and result.stderr == "",
          "%s failed with status %d: %s" % (" ".join(command), result.returncode, result.stderr))
    addresses = [int(a, 16) for a in REPLACED.findall(result.stdout)]
    check(addresses, "%s reordered no sequence" % " ".join(command))
    return addresses, " ".join(command)


def rewrite(args, original, name, options, elf, exercised=True):
    """Runs the tool on a copy of the image; returns the copy's path and
    the addresses the tool reports. With exercised, a sequence must lie in
    each function of --exercises."""
    patched = original.with_name(name)
    shutil.copyfile(original, patched)
    addresses, command = run_tool(args, options, patched)
    expected = objdump_sequences(elf, options)
    check(addresses == expected, "%s reordered the sequences at %s; avr-objdump finds them at %s"
          % (command, ", ".join(map(hex, addresses)), ", ".join(map(hex, expected))))
    check_exchanged(args, original, patched, addresses)
    check(not args.extended or any(a >= 0x10000 for a in addresses),
          "%s reordered no sequence above 64 KB" % command)
    ranges = symbol_ranges(elf)
    for symbol in args.exercises if exercised else ():
        check(symbol in ranges, "the program has no function %s" % symbol)
        start, size = ranges[symbol]
        check(any(start <= a < start + size for a in addresses),
              "%s reordered no sequence in %s (0x%X-0x%X)"
              % (command, symbol, start, start + size))
    return patched, addresses


def rewrite_elf(args, elf, patched_hex, hex_addresses, options):
    """Patches a copy of the ELF file in place; its flash must be the
    rewritten HEX file's, byte for byte, at the addresses the tool named
    for the HEX file. Returns the copy's path."""
    intelhex = import_intelhex()
    patched = elf.with_name("patched.elf")
    shutil.copyfile(elf, patched)
    addresses, command = run_tool(args, options, patched)
    check(addresses == hex_addresses, "%s reordered the sequences at %s, in the HEX file at %s"
          % (command, ", ".join(map(hex, addresses)), ", ".join(map(hex, hex_addresses))))
    flash = patched.with_name("patched-elf.hex")
    run(["avr-objcopy", "-O", "ihex", *FLASH_ONLY, patched, flash])
    image, expected = image_of_file(intelhex, flash), image_of_file(intelhex, patched_hex)
    wrong = sorted(a for a in set(image) | set(expected) if image.get(a) != expected.get(a))
    check(not wrong, "the flash of %s differs from the rewritten HEX file at %s"
          % (patched.name, ", ".join(map(hex, wrong[:10]))))
    return patched


def run_program(args, engine, hex_path, name, timeout=RUN_TIMEOUT):
    """The damage counts by zone, without the zones the engine can not
    tell, and the other lines of a run."""
    damage, rest = read_output(engine(args, hex_path, timeout), name)
    for zone in args.ignore_zone:
        check(damage.pop(zone, None) is not None, "%s printed no zone %s" % (name, zone))
    return damage, rest


def check_canary(args):
    for tool in ("avr-gcc", "avr-objcopy", "avr-nm"):
        if shutil.which(tool) is None:
            raise Skip("%s is not installed (Debian: gcc-avr avr-libc binutils-avr)" % tool)
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    elf, original = build(args, work)
    options = ["--extended"] if args.extended else []
    forms = ["--sei"] * args.sei + ["--spl-first"] * args.spl_first
    patched, addresses = rewrite(args, original, "patched.hex", options + forms, elf)
    if args.as_elf:
        check(args.engine in ELF_ENGINES, "%s takes no ELF file" % args.engine)
        patched = rewrite_elf(args, elf, patched, addresses, forms)
        original = elf
    engine = ENGINES[args.engine]
    label = "%s %s %s on %s%s" % (args.program, args.mcu, args.cflags, args.engine,
                                 " as ELF" if args.as_elf else "")
    expected = (HERE / (args.program + ".expected")).read_text().splitlines()

    started = time.monotonic()
    after, after_rest = run_program(args, engine, patched, "the rewritten program")
    # A wrecked stack may well end the run: that is damage too, where the
    # fault can show.
    hang = RUN_TIMEOUT
    if not args.same_output:
        hang = max(HANG_MINIMUM, HANG_FACTOR * (time.monotonic() - started))
    try:
        before, before_rest = run_program(args, engine, original, "the unpatched program", hang)
        shown = describe(before)
    except RunFailed as failure:
        if args.same_output:
            raise
        before, before_rest = None, expected
        shown = "the program never ended (%s)" % str(failure).splitlines()[0]
    print("%s: damaged bytes unpatched: %s; rewritten: %s" % (label, shown, describe(after)))

    check(before_rest == expected, "the unpatched program printed\n%s\nexpected (without the "
          "damage lines)\n%s" % ("\n".join(before_rest), "\n".join(expected)))
    check(after_rest == expected, "the rewritten program printed\n%s\nexpected (without the "
          "damage lines)\n%s" % ("\n".join(after_rest), "\n".join(expected)))
    check(before is None or after.keys() == before.keys(),
          "the rewritten program reports the zones %s, the unpatched one %s"
          % (", ".join(after), ", ".join(before or {})))
    check(not any(after.values()), "the rewritten program shows damage on %s: %s"
          % (args.engine, describe(after)))
    if args.same_output:
        check(before == after, "on %s the unpatched program shows damage (%s), the rewritten "
              "one none" % (args.engine, describe(before)))
    elif not args.now_and_then:
        check(before is None or any(before.values()), "the unpatched program shows no damage on "
              "%s, so the run proves nothing" % args.engine)

    for form, zone in (("--sei", args.leaves_without_sei),
                       ("--spl-first", args.leaves_without_spl_first)):
        if not zone:
            continue
        without = "without " + form
        check(not args.as_elf, "--leaves-without-%s runs the HEX file only" % form[2:])
        others_only = [f for f in forms if f != form]
        # Without the form, a function of --exercises may hold nothing to
        # reorder, as the task switch does.
        left_image, _ = rewrite(args, original, "without-%s.hex" % form[2:],
                                options + others_only, elf, exercised=False)
        left, left_rest = run_program(args, engine, left_image, "the program rewritten " + without)
        print("%s: damaged bytes rewritten %s: %s" % (label, without, describe(left)))
        check(left_rest == expected, "rewritten %s, the program printed\n%s"
              % (without, "\n".join(left_rest)))
        check(left.get(zone, 0) > 0, "rewritten %s, the program shows no damage in the zone %s "
              "on %s" % (without, zone, args.engine))
        others = {z: n for z, n in left.items() if z != zone and n != 0}
        check(not others, "rewritten %s, the program shows damage in %s" % (without, describe(others)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--mcu", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--engine", required=True, choices=sorted(ENGINES))
    parser.add_argument("--work", required=True)
    parser.add_argument("--modules", default=str(HERE / "node_modules"),
                        help="the node_modules directory that holds avr8js")
    parser.add_argument("--extended", action="store_true")
    parser.add_argument("--sei", action="store_true")
    parser.add_argument("--spl-first", action="store_true")
    parser.add_argument("--exercises", action="append", default=[], metavar="SYMBOL")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--same-output", action="store_true")
    mode.add_argument("--now-and-then", action="store_true")
    parser.add_argument("--as-elf", action="store_true")
    parser.add_argument("--leaves-without-sei", metavar="ZONE")
    parser.add_argument("--leaves-without-spl-first", metavar="ZONE")
    parser.add_argument("--ignore-zone", action="append", default=[], metavar="ZONE")
    args = parser.parse_args()
    try:
        check_canary(args)
    except Skip as reason:
        return skip(str(reason))
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
