#!/usr/bin/env python3
"""Runs sp-reorder on firmware that avr-gcc builds from the C programs beside
this script, and checks the result against independent tools.

  run_firmware.py firmware --tool T --program frames --mcu atmega328p \
      --cflags=-Os --work DIR
      Builds one program for one MCU, then checks that the tool rewrites
      exactly the sequences that avr-objdump finds, that nothing else
      changes (Python's intelhex and SRecord's srec_cmp as readers), that a
      second run changes nothing, that the whole-ELF conversion with its
      extended address records is refused and left alone, that --extended
      writes the same file, and that the original and the rewritten
      firmware give the same UART output in simavr with the timer interrupt
      firing throughout. Then the same for the ELF file, built with -g, and
      a stripped copy: the tool patches them in place, avr-objcopy makes of
      them what the tool made of the HEX file (except at the decoys of
      decoys.c: data, and sequences with a label inside, which the
      symbols keep from the patch and a stripped file has patched but for
      .data), avr-readelf and avr-objdump read them as before but for the
      exchanged instructions, --check names the function of each sequence,
      the patched ELF file runs in simavr as the original does, and
      --output NAME.hex and NAME.bin write what avr-objcopy -j .text -j
      .data makes of the ELF file patched in place.

  run_firmware.py firmware --compiler clang-14 ...
      The same for a program that clang compiles (--target=avr, with
      avr-libc's headers) and avr-gcc links with avr-libc.

  run_firmware.py firmware --program tiny --mcu attiny10 ...
      A program of its own, without the UART support (tiny.c, for an
      AVRtiny part): no simulator here knows the part, so the checks end
      before the simulation, and it declares no fuses, so there is no
      whole-ELF conversion to refuse.

  run_firmware.py firmware --extended ...
      The same for a program over 64 KB, whose flash image needs extended
      segment address records: the tool runs with --extended and must find
      sequences above 64 KB; without the option it refuses the file and
      leaves it alone. The whole-ELF conversion, with EEPROM, fuse, lock
      and signature sections far above the flash, is rewritten with the
      same flash and those sections unchanged.

  run_firmware.py example --source examples/frame.c --hex examples/frame.hex \
      --work DIR
      Rebuilds the bundled example with the commands docs/formats.md gives and
      checks that the committed HEX file is what they produce.

Exits with 77 when a tool is missing, which ctest reports as skipped; also
when clang does not compile for the AVR.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from common import skip  # noqa: E402

# The clock simavr runs the firmware at; the programs do not depend on it.
SIMULATED_CLOCK = "16000000"
SIMULATION_TIMEOUT = 240

# The programs built without support.c, for parts without a UART.
STANDALONE = {"tiny"}

# The objcopy options that keep only the flash image. Without them the
# fuse section, far above the flash, is written too.
FLASH_ONLY = ["-j", ".text", "-j", ".data"]

# docs/formats.md's commands for the bundled example, as argument lists; {elf},
# {source} and {hex} are filled in, and the compiler version the committed
# file was built with: another version may well generate other code.
EXAMPLE_COMPILER_VERSION = "5.4.0"
EXAMPLE_BUILD = [
    ["avr-gcc", "-mmcu=atmega328p", "-Os", "-o", "{elf}", "{source}"],
    ["avr-objcopy", "-O", "ihex", "-j", ".text", "-j", ".data", "{elf}", "{hex}"],
]


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def skip_unless_tools(names):
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        sys.exit(skip("not installed: " + ", ".join(missing)
                      + " (Debian: gcc-avr avr-libc binutils-avr simavr srecord)"))


def import_intelhex():
    try:
        import intelhex
    except ImportError:
        sys.exit(skip(sys.executable + " can not import intelhex (Debian: python3-intelhex)"))
    return intelhex


def run(args, **kwargs):
    """Runs a helper tool that must succeed."""
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise CheckFailed("%s failed with status %d:\n%s%s" % (
            " ".join(str(a) for a in args), result.returncode, result.stdout, result.stderr))
    return result


def run_tool(tool, path, options=()):
    return subprocess.run([str(tool), *options, str(path)], capture_output=True, text=True)


def record_types(hex_path):
    """The record type of every line, read directly from the text."""
    types = []
    for line in hex_path.read_text().splitlines():
        if line.startswith(":") and len(line) >= 9:
            types.append(int(line[7:9], 16))
    return types


# --- Disassembly -----------------------------------------------------------

def disassemble(args):
    """Parses avr-objdump output into a list of (address, mnemonic, operands)
    with the comment after ';' removed."""
    instructions = []
    line_pattern = re.compile(r"^\s*([0-9a-f]+):\t[0-9a-f ]+\t([^\t]+)(?:\t([^;]*))?")
    for line in run(["avr-objdump"] + args).stdout.splitlines():
        match = line_pattern.match(line)
        if match:
            operands = (match.group(3) or "").strip()
            instructions.append((int(match.group(1), 16), match.group(2).strip(), operands))
    return instructions


def find_sp_sequences(instructions):
    """Finds CLI; OUT SPH,Rx; OUT SREG,Ry; OUT SPL,Rz on consecutive
    addresses. Returns (address of CLI, Rx, Ry, Rz) for each."""
    sequences = []
    for k in range(len(instructions) - 3):
        window = instructions[k:k + 4]
        addresses = [w[0] for w in window]
        if addresses != [addresses[0] + 2 * i for i in range(4)]:
            continue
        out_registers = []
        for (_, mnemonic, operands), port in zip(window[1:], ("0x3e", "0x3f", "0x3d")):
            match = re.fullmatch(port + r", (r\d+)", operands)
            if mnemonic != "out" or not match:
                break
            out_registers.append(match.group(1))
        if window[0][1] == "cli" and len(out_registers) == 3:
            sequences.append((addresses[0], *out_registers))
    return sequences


def check_rewritten_disassembly(original_hex, rewritten_hex, arch, sequences):
    """Every sequence reads CLI; OUT SPH,Rx; OUT SPL,Rz; OUT SREG,Ry in the
    rewritten file, and every other instruction decodes as before."""
    def decode(path):
        return {address: (mnemonic, operands) for address, mnemonic, operands in
                disassemble(["-D", "-m", arch, "-b", "ihex", str(path)])}

    before = decode(original_hex)
    after = decode(rewritten_hex)
    check(before.keys() == after.keys(),
          "the rewritten file decodes into instructions at other addresses")
    expected = dict(before)
    for address, rx, ry, rz in sequences:
        expected[address + 4] = ("out", "0x3d, " + rz)
        expected[address + 6] = ("out", "0x3f, " + ry)
        check(after[address] == ("cli", "") and after[address + 2] == ("out", "0x3e, " + rx),
              "CLI; OUT 0x3e,%s at 0x%04X changed" % (rx, address))
    for address in sorted(after):
        check(after[address] == expected[address],
              "at 0x%04X the rewritten file has %s, expected %s"
              % (address, after[address], expected[address]))


# --- Byte images -----------------------------------------------------------

def check_image_bytes(intelhex, original_hex, rewritten_hex, sequences):
    """Reads both files with intelhex: the same addresses hold bytes, each
    sequence's last two instruction words have changed places, and every
    other byte is the same. Returns the addresses whose byte changed."""
    before = intelhex.IntelHex(str(original_hex)).todict()
    after = intelhex.IntelHex(str(rewritten_hex)).todict()
    before.pop("start_addr", None)
    after.pop("start_addr", None)
    check(before.keys() == after.keys(), "the rewritten file gives bytes for other addresses")
    expected = dict(before)
    for address, *_ in sequences:
        for offset, source in ((4, 6), (5, 7), (6, 4), (7, 5)):
            expected[address + offset] = before[address + source]
    changed = {a for a in after if after[a] != before[a]}
    wrong = sorted(a for a in after if after[a] != expected[a])
    check(not wrong, "unexpected bytes at " + ", ".join("0x%04X" % a for a in wrong[:10]))
    return changed


def srec_cmp_differences(original_hex, rewritten_hex):
    """The addresses srec_cmp reports as different between the two files;
    fails when it reports addresses present in only one of them."""
    result = subprocess.run(["srec_cmp", str(original_hex), "-intel", str(rewritten_hex),
                             "-intel", "-verbose"], capture_output=True, text=True)
    text = result.stdout + result.stderr
    check("only:" not in text, "srec_cmp finds addresses present in one file only:\n" + text)
    differences = set()
    match = re.search(r"Different:(.*)", text, re.S)
    if match:
        for item in match.group(1).replace("(", "").replace(")", "").split(","):
            bounds = [int(b.strip(), 0) for b in item.split(" - ")]
            differences.update(range(bounds[0], bounds[-1] + 1))
    return differences


# --- Simulation ------------------------------------------------------------

def start_simulation(mcu, hex_path):
    return subprocess.Popen(["simavr", "-v", "-v", "-v", "-m", mcu, "-f", SIMULATED_CLOCK,
                             str(hex_path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")


def finish_simulation(simulation, hex_path):
    """Waits for a simulation and returns the UART output. simavr logs each
    line the firmware sends in green, with the line feed shown as '.'."""
    try:
        log, _ = simulation.communicate(timeout=SIMULATION_TIMEOUT)
    except subprocess.TimeoutExpired:
        simulation.kill()
        simulation.communicate()
        raise CheckFailed("%s did not end within %d s in simavr" % (hex_path.name, SIMULATION_TIMEOUT))
    check(simulation.returncode == 0,
          "simavr ended with status %d on %s:\n%s" % (simulation.returncode, hex_path.name, log))
    # Sleeping with interrupts disabled is how the programs end; a crash or
    # a jump into nowhere ends in some other way.
    check("sleeping with interrupts off, quitting gracefully" in log,
          "%s did not end asleep with interrupts off:\n%s" % (hex_path.name, log))
    lines = re.findall(r"\x1b\[32m(.*?)\n", log)
    return "".join(line[:-1] + "\n" if line.endswith(".") else line for line in lines)


def check_simulations(mcu, original, rewritten, expected_output, broken=()):
    """Runs the original firmware and each rewritten one (a HEX or an ELF
    file) side by side. The original must print expected_output, and so
    must each rewritten one, but for those in broken, which must not."""
    simulations = [(start_simulation(mcu, path), path) for path in (original, *rewritten)]
    outputs = [finish_simulation(simulation, path) for simulation, path in simulations]
    check(outputs[0] == expected_output,
          "the original firmware printed:\n%s\nexpected:\n%s" % (outputs[0], expected_output))
    for path, output in zip(rewritten, outputs[1:]):
        if path in broken:
            check(output != outputs[0], "%s printed what the original did, though its patch "
                  "broke the decoys" % path.name)
        else:
            check(output == outputs[0], "%s printed:\n%s\nthe original:\n%s"
                  % (path.name, output, outputs[0]))


# --- The checks for one build ----------------------------------------------

def avr_libc_include():
    """The directory of avr-libc's headers, from avr-gcc's search list."""
    result = run(["avr-gcc", "-xc", "-E", "-v", "-"], input="")
    for line in result.stderr.splitlines():
        directory = Path(line.strip())
        if line.startswith(" ") and (directory / "avr" / "io.h").is_file():
            return directory
    raise CheckFailed("avr-gcc names no directory with avr/io.h:\n" + result.stderr)


def clang_command(compiler, mcu):
    """clang's command line for the AVR with avr-libc's headers; exits 77
    when the compiler is missing or does not compile for the part. Its
    ISR macro's externally_visible attribute is avr-gcc's own."""
    if shutil.which(compiler) is None:
        sys.exit(skip("not installed: %s (Debian: clang-14)" % compiler))
    command = [compiler, "--target=avr", "-mmcu=" + mcu, "-isystem", str(avr_libc_include()),
               "-Wno-unknown-attributes"]
    probe = subprocess.run(command + ["-xc", "-c", "-o", os.devnull, "-"],
                           input="#include <avr/io.h>\nint main(void) { return 0; }\n",
                           capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(skip("%s does not compile for the AVR (%s): %s"
                      % (compiler, mcu, probe.stderr.strip()[:400])))
    return command


def build_firmware(program, mcu, cflags, work, compiler):
    """The ELF file, with debug information: it makes no difference to the
    code, and the ELF checks want a file several times its code's size.
    With clang, each source is compiled on its own and avr-gcc links them
    with avr-libc."""
    elf = work / (program + ".elf")
    sources = [HERE / (program + ".c")]
    if program not in STANDALONE:
        sources.append(HERE / "support.c")
    options = ["-std=gnu11", "-Wall", "-Wextra", "-g", *cflags]
    if compiler == "avr-gcc":
        run(["avr-gcc", "-mmcu=" + mcu, *options, "-o", elf, *sources])
        return elf
    command = clang_command(compiler, mcu)
    objects = []
    for source in sources:
        objects.append(work / (source.stem + ".o"))
        run(command + options + ["-c", "-o", objects[-1], source])
    run(["avr-gcc", "-mmcu=" + mcu, "-g", "-o", elf, *objects])
    return elf


def objdump_architecture(elf):
    """The architecture avr-objdump reads the ELF file's code as (avr:5 for
    the ATmega328P, avr:100 for AVRtiny), for reading a HEX file the same."""
    match = re.search(r"architecture: (avr:\d+)", run(["avr-objdump", "-f", str(elf)]).stdout)
    check(match, "avr-objdump -f names no architecture for %s" % elf.name)
    return match.group(1)


def check_tool_run(tool, hex_path, sequences, options=()):
    result = run_tool(tool, hex_path, options)
    check(result.returncode == 0 and result.stderr == "",
          "sp-reorder failed with status %d: %s" % (result.returncode, result.stderr))
    expected = "".join("Folge ersetzt ab Adresse 0x%04X\n" % s[0] for s in sequences)
    check(result.stdout == expected,
          "sp-reorder reported\n%s\nbut avr-objdump finds sequences at\n%s"
          % (result.stdout, expected))


def check_second_run(tool, rewritten_hex, work, options=()):
    again = work / ("again-" + rewritten_hex.name)
    shutil.copyfile(rewritten_hex, again)
    result = run_tool(tool, again, options)
    check(result.returncode == 0 and result.stdout == "" and result.stderr == "",
          "the second run gave status %d, output %r, errors %r"
          % (result.returncode, result.stdout, result.stderr))
    check(again.read_bytes() == rewritten_hex.read_bytes(), "the second run changed the file")


def unsupported_record(record_type, line, hex_path):
    """The 16-bit mode's refusal of a record of that type, with its hint
    for the address records that --extended reads."""
    message = "Error: unsupported record type %d in line %d in input file %s\n" % (
        record_type, line, hex_path)
    if 2 <= record_type <= 5:
        message += "Use --extended for records of type 2 to 5 (extended and start addresses).\n"
    return message


def check_extended_records_refused(tool, elf, work):
    """avr-objcopy without -j also writes the fuse section, 8 MB above the
    flash in the ELF's address space, behind an extended address record.
    The tool must refuse that file and leave it as it was."""
    whole = work / "whole-elf.hex"
    run(["avr-objcopy", "-O", "ihex", elf, whole])
    types = record_types(whole)
    unsupported = [(line, t) for line, t in enumerate(types, start=1) if t not in (0, 1)]
    check(unsupported, "the whole-ELF conversion holds no extended address record: %s"
          % sorted(set(types)))
    line, record_type = unsupported[0]
    content = whole.read_bytes()
    result = run_tool(tool, whole)
    expected = unsupported_record(record_type, line, whole)
    check(result.returncode == 1 and result.stdout == "" and result.stderr == expected,
          "on the whole-ELF conversion sp-reorder gave status %d, output %r, errors %r; "
          "expected status 1 and %r" % (result.returncode, result.stdout, result.stderr, expected))
    check(whole.read_bytes() == content, "sp-reorder changed the file it refused")


def check_extended_writes_the_same(tool, original_hex, rewritten_hex, work):
    """For a file without data above 0xFFFF, --extended writes what the
    16-bit mode writes, byte for byte."""
    extended = work / "rewritten-extended.hex"
    shutil.copyfile(original_hex, extended)
    result = run_tool(tool, extended, ["--extended", "--quiet"])
    check(result.returncode == 0 and result.stderr == "",
          "--extended failed with status %d: %s" % (result.returncode, result.stderr))
    check(extended.read_bytes() == rewritten_hex.read_bytes(),
          "--extended wrote another file than the 16-bit mode")


def expected_16bit_refusal(hex_path):
    """The message of the 16-bit mode for a file with extended address
    records: the first reading finds a record that reaches 0xFFFF, or else
    the second finds the first record of another type than data."""
    lines = hex_path.read_text().splitlines()
    records = [(n, int(line[1:3], 16), int(line[3:7], 16), int(line[7:9], 16))
               for n, line in enumerate(lines, start=1) if line != ":00000001FF"]
    for n, count, address, _ in records:
        if address + count > 0xFFFF:
            return "Error: data beyond address 0xFFFE in line %d in input file %s\n" % (n, hex_path)
    for n, _, _, record_type in records:
        if record_type != 0:
            return unsupported_record(record_type, n, hex_path)
    raise CheckFailed("%s holds no extended address record" % hex_path)


def check_16bit_refusal(tool, original_hex, work):
    """Without --extended a file over 64 KB is refused and left alone."""
    refused = work / "without-extended.hex"
    shutil.copyfile(original_hex, refused)
    result = run_tool(tool, refused)
    expected = expected_16bit_refusal(refused)
    check(result.returncode == 1 and result.stdout == "" and result.stderr == expected,
          "without --extended sp-reorder gave status %d, output %r, errors %r; expected "
          "status 1 and %r" % (result.returncode, result.stdout, result.stderr, expected))
    check(refused.read_bytes() == original_hex.read_bytes(),
          "sp-reorder changed the file it refused")


# The sections avr-gcc places above the flash in the ELF file's address
# space, which the tool must read and write back, never patch.
OTHER_MEMORIES = (".eeprom", ".fuse", ".lock", ".signature")


def section_addresses(elf):
    """The addresses of the sections of OTHER_MEMORIES the ELF file has."""
    addresses = {}
    for line in run(["avr-objdump", "-h", str(elf)]).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[1] in OTHER_MEMORIES:
            addresses[fields[1]] = int(fields[3], 16)
    return addresses


def check_whole_elf(tool, intelhex, elf, rewritten_hex, sequences, changed, work):
    """Plain avr-objcopy -O ihex: the flash comes out as from the flash-only
    conversion, the other memories' bytes and their linear base records
    unchanged."""
    whole = work / "whole-elf.hex"
    run(["avr-objcopy", "-O", "ihex", elf, whole])
    sections = section_addresses(elf)
    check(sections, "the ELF file has none of the sections %s" % ", ".join(OTHER_MEMORIES))
    rewritten_whole = work / "whole-elf-rewritten.hex"
    shutil.copyfile(whole, rewritten_whole)
    check_tool_run(tool, rewritten_whole, sequences, ["--extended"])

    def image(path):
        content = intelhex.IntelHex(str(path)).todict()
        content.pop("start_addr", None)
        return content
    before, after, flash = image(whole), image(rewritten_whole), image(rewritten_hex)
    check({a: b for a, b in after.items() if a < 0x800000} == flash,
          "the whole-ELF file's flash is not what the flash-only conversion gives")
    others_before = {a: b for a, b in before.items() if a >= 0x800000}
    check(others_before and {a: b for a, b in after.items() if a >= 0x800000} == others_before,
          "the bytes of %s changed" % ", ".join(sections))
    reported = srec_cmp_differences(whole, rewritten_whole)
    check(reported == changed, "srec_cmp reports differences at %s in the whole-ELF file, "
          "expected %s" % (sorted(reported), sorted(changed)))
    bases = {int(line[9:13], 16) for line in rewritten_whole.read_text().splitlines()
             if line.startswith(":02000004")}
    missing = {name: hex(a) for name, a in sections.items() if a >> 16 not in bases}
    check(not missing, "no linear base record for %s" % missing)
    check_second_run(tool, rewritten_whole, work, ["--extended"])
    print("whole-ELF file: %s read and written back" % ", ".join(
        "%s at 0x%X" % item for item in sorted(sections.items())))


# --- ELF files --------------------------------------------------------------

# The decoys of decoys.c, by the symbols they lie at: the offsets from
# each symbol of the matches that are data, in program memory (a table,
# STT_OBJECT) or in .data's initial values; and for each label inside a
# sequence, where that sequence begins.
DECOYS = {
    "decoys": {
        "objects": {"table": (0, 8)},
        "initial values": {"initial": (0,)},
        "labels": {"late_entry": -6, "third_instruction": -4},
    },
}
# The registers of the decoys' sequence, as in PATTERN.
DECOY_REGISTERS = ("r29", "r0", "r28")


def symbol_addresses(elf):
    """Every symbol's value, by name, as avr-nm lists them."""
    addresses = {}
    for line in run(["avr-nm", str(elf)]).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            addresses[fields[2]] = int(fields[0], 16)
    return addresses


def section_table(elf):
    """Name -> (size, VMA, LMA, file offset) of every section, from
    avr-objdump -h."""
    sections = {}
    for line in run(["avr-objdump", "-h", str(elf)]).stdout.splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[0].isdigit():
            sections[fields[1]] = tuple(int(f, 16) for f in fields[2:6])
    return sections


def decoys_of(program, elf):
    """The decoy sequences of the program as (address, Rx, Ry, Rz): those in
    program memory's data, those in .data's initial values (at their load
    address), and those with a label inside."""
    found = {"objects": [], "initial values": [], "labels": []}
    if program not in DECOYS:
        return found
    symbols = symbol_addresses(elf)
    _, data_vma, data_lma, _ = section_table(elf)[".data"]
    for kind, places in DECOYS[program].items():
        for name, offsets in places.items():
            address = symbols[name]
            if kind == "initial values":
                address = address - data_vma + data_lma
            for offset in offsets if isinstance(offsets, tuple) else (offsets,):
                found[kind].append((address + offset, *DECOY_REGISTERS))
    return found


def image_of_file(intelhex, path):
    content = intelhex.IntelHex(str(path)).todict()
    content.pop("start_addr", None)
    return content


def exchanged_image(image, sequences):
    """image with the last two instruction words of each sequence exchanged."""
    expected = dict(image)
    for address, *_ in sequences:
        for offset, source in ((4, 6), (5, 7), (6, 4), (7, 5)):
            expected[address + offset] = image[address + source]
    return expected


def flash_hex(elf, path):
    run(["avr-objcopy", "-O", "ihex", *FLASH_ONLY, elf, path])
    return path


def check_elf_tables(original, patched):
    """avr-readelf reads the headers, sections, segments and symbols as
    before, and the patched file differs only inside .text's contents."""
    def tables(path):
        return run(["avr-readelf", "-h", "-S", "-l", "-s", str(path)]).stdout
    check(tables(original) == tables(patched),
          "avr-readelf -h -S -l -s reads %s otherwise than %s" % (patched.name, original.name))
    size, _, _, offset = section_table(original)[".text"]
    before, after = original.read_bytes(), patched.read_bytes()
    check(len(before) == len(after), "the patched ELF file has another size")
    outside = [k for k in range(len(before))
               if before[k] != after[k] and not offset <= k < offset + size]
    check(not outside, "bytes outside .text changed at file offsets %s" % outside[:10])


def check_elf_disassembly(original, patched, sequences):
    """avr-objdump -d decodes the patched file as the original, the two
    instructions of each sequence exchanged."""
    def decode(path):
        return {address: (mnemonic, operands)
                for address, mnemonic, operands in disassemble(["-d", str(path)])}
    before, after = decode(original), decode(patched)
    check(before.keys() == after.keys(), "%s decodes into instructions at other addresses"
          % patched.name)
    expected = dict(before)
    for address, _, ry, rz in sequences:
        expected[address + 4] = ("out", "0x3d, " + rz)
        expected[address + 6] = ("out", "0x3f, " + ry)
    wrong = [a for a in sorted(after) if after[a] != expected[a]]
    check(not wrong, "at 0x%04X %s has %s, expected %s"
          % (wrong[0], patched.name, after[wrong[0]], expected[wrong[0]]) if wrong else "")


def check_elf_check_lines(tool, elf, expected, left_alone):
    """--check names the function each sequence lies in, as name+offset of a
    symbol at the sequence's address less that offset, and lists the
    matches left alone."""
    result = run_tool(tool, elf, ["--check"])
    check(result.returncode == (2 if expected else 0) and result.stderr == "",
          "--check on %s: status %d, %r" % (elf.name, result.returncode, result.stderr))
    lines = result.stdout.splitlines()
    summary = "%s: %d to reorder, 0 already in the safe order" % (elf, len(expected))
    check(lines and lines[-1] == summary, "--check's last line %r, expected %r"
          % (lines[-1:], summary))
    symbols = symbol_addresses(elf)
    pending, alone = [], []
    for line in lines[:-1]:
        named = re.fullmatch(r"Sequence to reorder at address 0x([0-9A-F]+) in (\S+)\+0x([0-9A-F]+)",
                             line)
        if named:
            address, name, offset = int(named.group(1), 16), named.group(2), int(named.group(3), 16)
            check(symbols.get(name) == address - offset,
                  "--check names %s+0x%X for 0x%X, but %s is at %s"
                  % (name, offset, address, name, hex(symbols.get(name, -1))))
            pending.append(address)
            continue
        left = re.match(r"Sequence left alone at address 0x([0-9A-F]+)[ :]", line)
        check(left, "--check printed %r" % line)
        alone.append(int(left.group(1), 16))
    check(pending == [s[0] for s in expected], "--check lists %s to reorder, expected %s"
          % ([hex(a) for a in pending], [hex(s[0]) for s in expected]))
    check(alone == sorted(s[0] for s in left_alone), "--check leaves %s alone, expected %s"
          % ([hex(a) for a in alone], sorted(hex(s[0]) for s in left_alone)))


def check_flash_outputs(tool, intelhex, source, patched, sequences, in_hex, work):
    """--output NAME.hex and NAME.bin from the unpatched ELF file: the
    lines of the in-place run, the input untouched, and what avr-objcopy
    makes of the ELF file patched in place, read back by intelhex (start
    address included), srec_cat and the tool's --check, which finds left
    to reorder the matches of in_hex, all those of the HEX file, that the
    ELF file's symbols kept from the patch: a HEX file can not tell them
    from code."""
    before = source.read_bytes()
    made_hex = work / (source.stem + "-flash.HEX")
    made_bin = work / (source.stem + "-flash.bin")
    for made in (made_hex, made_bin):
        check_tool_run(tool, source, sequences, ["--output", made])
        check(source.read_bytes() == before, "--output %s changed %s" % (made.name, source.name))
    reference = flash_hex(patched, work / (patched.stem + "-objcopy.hex"))
    expected = intelhex.IntelHex(str(reference)).todict()
    check(intelhex.IntelHex(str(made_hex)).todict() == expected,
          "%s holds other bytes or another start address than avr-objcopy's of %s"
          % (made_hex.name, patched.name))
    reread = work / (made_hex.stem + "-srec.hex")
    run(["srec_cat", made_hex, "-intel", "-o", reread, "-intel"])
    check(intelhex.IntelHex(str(reread)).todict() == expected,
          "srec_cat reads %s otherwise" % made_hex.name)
    checked = run_tool(tool, made_hex, ["--extended", "--check", "--quiet"])
    left = len({a[0] for a in in_hex} - {a[0] for a in sequences})
    check(checked.returncode == (2 if left else 0)
          and checked.stdout.startswith("%s: %d to reorder" % (made_hex, left)),
          "--check of %s: status %d, %r, expected %d to reorder"
          % (made_hex.name, checked.returncode, checked.stdout, left))
    reference_bin = work / (patched.stem + "-objcopy.bin")
    run(["avr-objcopy", "-O", "binary", *FLASH_ONLY, patched, reference_bin])
    check(made_bin.read_bytes() == reference_bin.read_bytes(),
          "%s is not avr-objcopy -O binary's of %s" % (made_bin.name, patched.name))


def check_elf(tool, intelhex, args, elf, original_hex, rewritten_hex, code_sequences, decoys,
              work):
    """The ELF file patched in place, with its symbols and stripped."""
    data_decoys = decoys["objects"] + decoys["initial values"]
    label_decoys = decoys["labels"]
    # avr-objdump -d may show a table in .text as data or as instructions.
    stripped_sequences = sorted(set(code_sequences) | set(decoys["objects"]))
    with_symbols = sorted(set(stripped_sequences) - set(decoys["objects"]) - set(label_decoys))
    hex_image = image_of_file(intelhex, rewritten_hex)
    original_image = image_of_file(intelhex, original_hex)

    stripped = work / "stripped.elf"
    run(["avr-strip", "-o", stripped, elf])
    for source, sequences in ((elf, with_symbols), (stripped, stripped_sequences)):
        patched = work / ("patched-" + source.name)
        shutil.copyfile(source, patched)
        check_tool_run(tool, patched, sequences)
        check_second_run(tool, patched, work)
        check_elf_tables(source, patched)
        check_elf_disassembly(source, patched, sequences)
        image = image_of_file(intelhex, flash_hex(patched, work / (patched.stem + ".hex")))
        check(image == exchanged_image(original_image, sequences),
              "avr-objcopy of %s gives other bytes than the sequences exchanged" % patched.name)
        check_flash_outputs(tool, intelhex, source, patched, sequences,
                            set(code_sequences) | set(data_decoys), work)
        # Where the HEX file's patch differs: the decoys it patched and
        # the ELF patch left alone.
        differing = {a for a in image if image[a] != hex_image[a]}
        left_alone = set(s[0] for s in data_decoys + label_decoys) - set(s[0] for s in sequences)
        allowed = {a + k for a in left_alone for k in range(4, 8)}
        check(differing <= allowed and all(
            any(a + k in differing for k in range(4, 8)) for a in left_alone),
              "%s patched differs from the patched HEX file at %s, the decoys are at %s"
              % (source.name, sorted(hex(a) for a in differing), sorted(hex(a) for a in left_alone)))
    check_elf_check_lines(tool, elf, with_symbols,
                          sorted(set(decoys["objects"]) | set(label_decoys)))
    print("ELF file: %d sequences patched, %d left alone; stripped: %d patched"
          % (len(with_symbols), len(stripped_sequences) - len(with_symbols),
             len(stripped_sequences)))
    return work / ("patched-" + elf.name)


def check_firmware(args):
    skip_unless_tools(["avr-gcc", "avr-objcopy", "avr-objdump", "avr-readelf", "avr-nm",
                       "avr-strip", "simavr", "srec_cmp"])
    intelhex = import_intelhex()
    tool = Path(args.tool)
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    cflags = args.cflags.split()

    elf = build_firmware(args.program, args.mcu, cflags, work, args.compiler)
    arch = objdump_architecture(elf)
    original = work / "original.hex"
    run(["avr-objcopy", "-O", "ihex", *FLASH_ONLY, elf, original])
    # The flash image of a program below 64 KB, whose entry is address 0,
    # needs neither extended address nor start address records; above
    # 64 KB avr-objcopy gives the ATmega2560 extended segment addresses.
    types = sorted(set(record_types(original)))
    expected_types = [0, 1, 2] if args.extended else [0, 1]
    check(types == expected_types,
          "avr-objcopy %s wrote record types %s" % (" ".join(FLASH_ONLY), types))

    code_sequences = find_sp_sequences(disassemble(["-d", str(elf)]))
    check(code_sequences, "avr-objdump finds no sequence in the program")
    decoys = decoys_of(args.program, elf)
    # The HEX file tells no code from data: its patch also takes the
    # decoys in data.
    sequences = sorted(set(code_sequences) | set(decoys["objects"] + decoys["initial values"]))
    print("%d sequences: %s" % (len(sequences), ", ".join(
        "0x%04X (%s, %s, %s)" % s for s in sequences)))
    if args.extended:
        check(any(s[0] >= 0x10000 for s in sequences), "no sequence lies above 64 KB")
    options = ["--extended"] if args.extended else []

    rewritten = work / "rewritten.hex"
    shutil.copyfile(original, rewritten)
    check_tool_run(tool, rewritten, sequences, options)
    check_rewritten_disassembly(original, rewritten, arch, sequences)
    changed = check_image_bytes(intelhex, original, rewritten, sequences)
    reported = srec_cmp_differences(original, rewritten)
    check(reported == changed, "srec_cmp reports differences at %s, intelhex at %s"
          % (sorted(reported), sorted(changed)))
    check_second_run(tool, rewritten, work, options)
    if args.extended:
        check_16bit_refusal(tool, original, work)
        check_whole_elf(tool, intelhex, elf, rewritten, sequences, changed, work)
    else:
        if args.program not in STANDALONE:
            check_extended_records_refused(tool, elf, work)
        check_extended_writes_the_same(tool, original, rewritten, work)
    patched_elf = check_elf(tool, intelhex, args, elf, original, rewritten, code_sequences,
                            decoys, work)
    if args.program in STANDALONE:
        print("not simulated: the program has no output, and no simulator here knows %s"
              % args.mcu)
        return

    expected_output = (HERE / (args.program + ".expected")).read_text()
    # The patch of the HEX file breaks the decoys, which the program shows;
    # the ELF file's leaves them be.
    broken = (rewritten,) if args.program in DECOYS else ()
    check_simulations(args.mcu, original, (rewritten, patched_elf), expected_output, broken)
    print("the firmware printed:\n" + expected_output)


def check_example(args):
    skip_unless_tools(["avr-gcc", "avr-objcopy"])
    version = run(["avr-gcc", "-dumpversion"]).stdout.strip()
    if version != EXAMPLE_COMPILER_VERSION:
        sys.exit(skip("the example was built with avr-gcc %s, this is %s"
                      % (EXAMPLE_COMPILER_VERSION, version)))
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    names = {"elf": work / "example.elf", "source": args.source, "hex": work / "example.hex"}
    for command in EXAMPLE_BUILD:
        run([part.format(**names) for part in command])
    check((work / "example.hex").read_bytes() == Path(args.hex).read_bytes(),
          "%s is not what docs/formats.md's commands build from %s" % (args.hex, args.source))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    firmware = commands.add_parser("firmware")
    firmware.add_argument("--tool", required=True)
    firmware.add_argument("--program", required=True)
    firmware.add_argument("--mcu", required=True)
    firmware.add_argument("--cflags", default="")
    firmware.add_argument("--compiler", default="avr-gcc",
                          help="avr-gcc, or a clang (clang-14) that avr-gcc links for")
    firmware.add_argument("--work", required=True)
    firmware.add_argument("--extended", action="store_true",
                          help="the program is over 64 KB: run the tool with --extended")
    example = commands.add_parser("example")
    example.add_argument("--source", required=True)
    example.add_argument("--hex", required=True)
    example.add_argument("--work", required=True)
    args = parser.parse_args()
    try:
        (check_firmware if args.command == "firmware" else check_example)(args)
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
