#!/usr/bin/env python3
"""Measures sp-reorder against the tools that do the same read and rewrite.

For every input file of make_inputs.py it runs, on the same bytes:

  sp-reorder FILE                                  (rewrites FILE in place)
  sp-reorder --extended FILE                       (the same, with extended
                                                    and start address records)
  sp-reorder --all-forms FILE                      (the same, every other
                                                    form reordered too)
  avr-objcopy -I ihex -O ihex FILE out.hex         (Debian: binutils-avr)
  srec_cat FILE -intel -o out.hex -intel           (Debian: srecord)
  cp FILE out.hex                                  (the floor)

and for the ELF files, which srec_cat does not read:

  sp-reorder FILE, avr-objcopy FILE out.elf, cp FILE out.elf
  sp-reorder --output out.hex FILE                 (the flash image of the
  avr-objcopy -O ihex -j .text -j .data FILE out.hex  patched file, and the
                                                    conversion of the file)
  sp-reorder --output out.bin FILE, avr-objcopy -O binary -j .text -j .data
                                                   (the same as raw bytes)

and measures the instructions the whole process executes (valgrind
--tool=callgrind, which gives the same count on every run), the median wall
time over repeated runs, the runs of the tools taking turns, and the peak
resident memory (/usr/bin/time -v). It prints one Markdown table with the ratios of every
tool to sp-reorder, or to sp-reorder --extended for a file that only it
reads, and then how the ELF run compares with the HEX runs. It asserts
nothing about the numbers.

Every timed run starts from the same state: a fresh copy of the input,
no output file, and nothing left to write back (sync), so that the sync
sp-reorder does before it renames its new file over the input pays for its
own file only.

With --bounds it measures only sp-reorder, once per file, on these files and
the hostile ones of make_inputs.py --hostile, and prints what each costs
against the bounds it is built to: peak RSS at most 4 times the file's size
plus 4 MB, and at most 40 instructions per byte of the file plus 2
million, with the exit status of each run.

Debian packages: valgrind time binutils-avr srecord python3.

usage: run_benchmark.py [--tool PATH] [--work DIR] [--runs N] [--smoke]
       run_benchmark.py --bounds [--tool PATH] [--work DIR] [--only NAME]
"""
import argparse
import gc
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_inputs  # noqa: E402

SKIP = 77  # what ctest reports as skipped

# The files in the order of the table, with what each one shows.
FILES = [
    ("full_64k.hex", "full image, 64 KB"),
    ("firmware_32k.hex", "firmware, 30,000 bytes"),
    ("image_1k.hex", "image, 1 KB"),
    ("image_8k.hex", "image, 8 KB"),
    ("image_32k.hex", "image, 32 KB"),
    ("zero_length_64k.hex", "64 KB with zero-length records"),
    ("program_256k.hex", "program, 256 KB"),
    ("firmware_32k.elf", "the 30,000-byte firmware as ELF file, with -g"),
    ("program_256k.elf", "the 256 KB program as ELF file, with -g"),
]
# The flash image of an ELF file, written by sp-reorder and by avr-objcopy.
HEX_FROM_ELF = "sp-reorder --output out.hex"
OBJCOPY_HEX = "avr-objcopy -O ihex -j .text -j .data"
BIN_FROM_ELF = "sp-reorder --output out.bin"
OBJCOPY_BIN = "avr-objcopy -O binary -j .text -j .data"
# Files above 64 KB, which sp-reorder reads only with --extended.
EXTENDED_ONLY = {"program_256k.hex"}
SMOKE_FILES = ["image_1k.hex", "firmware_32k.elf"]

NEEDED_PROGRAMS = {
    "valgrind": "valgrind",
    "/usr/bin/time": "time",
    "avr-objcopy": "binutils-avr",
    "srec_cat": "srecord",
    "cp": "coreutils",
    "sync": "coreutils",
}


def tools(sp_reorder, name):
    """Name and command line of every tool, for the input name at work.hex
    (work.elf) in the working directory. sp-reorder is always first: the
    ratios refer to it."""
    if name.endswith(".elf"):
        flash = ["avr-objcopy", "-j", ".text", "-j", ".data"]
        return [
            ("sp-reorder", [sp_reorder, "work.elf"]),
            ("avr-objcopy", ["avr-objcopy", "work.elf", "out.elf"]),
            ("cp", ["cp", "work.elf", "out.elf"]),
            (HEX_FROM_ELF, [sp_reorder, "--output", "out.hex", "work.elf"]),
            (OBJCOPY_HEX, flash + ["-O", "ihex", "work.elf", "out.hex"]),
            (BIN_FROM_ELF, [sp_reorder, "--output", "out.bin", "work.elf"]),
            (OBJCOPY_BIN, flash + ["-O", "binary", "work.elf", "out.bin"]),
        ]
    return [
        ("sp-reorder", [sp_reorder, "work.hex"]),
        ("sp-reorder --extended", [sp_reorder, "--extended", "work.hex"]),
        ("sp-reorder --all-forms", [sp_reorder, "--all-forms", "work.hex"]),
        ("avr-objcopy", ["avr-objcopy", "-I", "ihex", "-O", "ihex", "work.hex", "out.hex"]),
        ("srec_cat", ["srec_cat", "work.hex", "-intel", "-o", "out.hex", "-intel"]),
        ("cp", ["cp", "work.hex", "out.hex"]),
    ]


def fresh_state(work, source):
    """Puts a fresh copy of source at work.hex (work.elf) and removes the
    outputs."""
    suffix = os.path.splitext(source)[1]
    shutil.copyfile(source, os.path.join(work, "work" + suffix))
    for out in ("out.hex", "out.elf", "out.bin"):
        if os.path.exists(os.path.join(work, out)):
            os.remove(os.path.join(work, out))


def instructions(command, work, source, check=True):
    """Instructions executed by the whole process, as callgrind counts them."""
    fresh_state(work, source)
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=check)
    match = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if match is None:
        sys.exit("callgrind gave no instruction count for " + " ".join(command))
    return int(match.group(1))


def peak_memory_kb(command, work, source, runs, check=True):
    """Median over runs of the peak resident memory, in KB, and the exit
    status of the last run."""
    values = []
    status = 0
    for _ in range(runs):
        fresh_state(work, source)
        result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=check)
        match = re.search(r"Maximum resident set size \(kbytes\):\s*(\d+)", result.stderr)
        if match is None:
            sys.exit("/usr/bin/time -v gave no peak memory for " + " ".join(command))
        values.append(int(match.group(1)))
        match = re.search(r"Exit status:\s*(\d+)", result.stderr)
        status = int(match.group(1)) if match else result.returncode
    if check:
        return statistics.median(values)
    return statistics.median(values), status


def median_wall_ms(commands, work, source, runs, warmup):
    """Median wall time in milliseconds of each command. The runs take
    turns, one of each command in every round, so that a drift of the disk
    or of the machine's load meets all of them alike; each starts from a
    fresh copy of the input, no output file and a sync, and is timed from
    its start to its end."""
    programs = [[shutil.which(command[0]) or command[0]] + command[1:] for command in commands]
    times = [[] for _ in commands]
    null = os.open(os.devnull, os.O_WRONLY)
    here = os.getcwd()
    os.chdir(work)
    gc.disable()  # no collection pause inside a timed run
    try:
        for round_number in range(warmup + runs):
            for k, argv in enumerate(programs):
                fresh_state(work, source)
                os.sync()
                start = time.perf_counter_ns()
                # srec_cat warns on stderr about every zero-length record.
                pid = os.posix_spawn(argv[0], argv, os.environ,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, null, 1),
                                                   (os.POSIX_SPAWN_DUP2, null, 2)])
                _, status = os.waitpid(pid, 0)
                elapsed = time.perf_counter_ns() - start
                if status != 0:
                    sys.exit("%s exited with status %d" % (" ".join(argv), status))
                if round_number >= warmup:
                    times[k].append(elapsed / 1e6)
    finally:
        gc.enable()
        os.chdir(here)
        os.close(null)
    return [statistics.median(values) for values in times]


def ratio(value, reference):
    return "{:.2f}".format(value / reference) if reference else "-"


def environment(work):
    """One line about the machine, for reading the numbers."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            names = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        if names:
            cpu = names[0]
    except OSError:
        pass
    fs = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work], capture_output=True,
                        text=True) if shutil.which("findmnt") else None
    return "{}; Linux {}; work directory on {}".format(
        cpu, platform.release(), (fs and fs.stdout.strip()) or "an unknown file system")


# The bounds of every run, whatever the file holds.
RSS_PER_BYTE, RSS_BASE_KB = 4, 4096
INSTRUCTIONS_PER_BYTE, INSTRUCTIONS_BASE = 40, 2000000


def bounds_table(sp_reorder, work, only, memory_runs):
    """The --bounds table: sp-reorder on every input, normal and hostile,
    against its bounds."""
    inputs = os.path.join(work, "inputs")
    make_inputs.write_inputs(inputs)
    make_inputs.write_hostile_inputs(inputs)
    files = [(name, ["--extended"] if name in EXTENDED_ONLY else []) for name, _ in FILES]
    files += [(name, options) for name, (options, _) in make_inputs.HOSTILE.items()]
    print("sp-reorder against its bounds: peak RSS at most {} x the file + {} KB, "
          "instructions at most {} per byte + {:,}; {}".format(
              RSS_PER_BYTE, RSS_BASE_KB, INSTRUCTIONS_PER_BYTE, INSTRUCTIONS_BASE,
              environment(work)))
    print()
    print("| input | options | bytes | status | peak RSS KB | bound KB | instructions |"
          " per byte | bound |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, options in files:
        if only and only not in name:
            continue
        source = os.path.join(inputs, name)
        size = os.path.getsize(source)
        command = [sp_reorder] + options + ["work" + os.path.splitext(name)[1]]
        memory, status = peak_memory_kb(command, work, source, memory_runs, check=False)
        count = instructions(command, work, source, check=False)
        print("| {} | {} | {:,} | {} | {:,.0f} | {:,} | {:,} | {:.1f} | {:,} |".format(
            name, " ".join(options), size, status, memory,
            RSS_PER_BYTE * size // 1024 + RSS_BASE_KB, count, count / size,
            INSTRUCTIONS_PER_BYTE * size + INSTRUCTIONS_BASE))
        sys.stdout.flush()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=os.path.join(here, "..", "build", "sp-reorder"),
                        help="the sp-reorder binary (default: build/sp-reorder)")
    parser.add_argument("--work", help="directory for the inputs and the runs (default: a "
                        "new directory beside the tool, on the disk a build would use)")
    parser.add_argument("--runs", type=int, default=100, help="timed runs per tool and file")
    parser.add_argument("--warmup", type=int, default=10, help="untimed runs before them")
    parser.add_argument("--memory-runs", type=int, default=5, help="runs for the peak memory")
    parser.add_argument("--smoke", action="store_true",
                        help="a quick run on the smallest HEX file and the ELF file, to see "
                        "that it all works")
    parser.add_argument("--bounds", action="store_true",
                        help="sp-reorder alone on every file, hostile ones included, "
                        "against its bounds of memory and instructions")
    parser.add_argument("--only", help="with --bounds, only the files whose name holds this")
    args = parser.parse_args()

    missing = sorted({package for program, package in NEEDED_PROGRAMS.items()
                      if shutil.which(program) is None})
    if missing:
        print("missing programs; install the Debian packages: " + " ".join(missing))
        return SKIP if args.smoke else 1
    sp_reorder = os.path.abspath(args.tool)
    if not os.access(sp_reorder, os.X_OK):
        print("no sp-reorder binary at " + sp_reorder + "; build it first or pass --tool")
        return 1
    if args.smoke:
        args.runs, args.warmup, args.memory_runs = 2, 0, 1

    work = args.work or tempfile.mkdtemp(prefix="bench-", dir=os.path.dirname(sp_reorder))
    os.makedirs(work, exist_ok=True)
    if args.bounds:
        bounds_table(sp_reorder, work, args.only, args.memory_runs)
        if not args.work:
            shutil.rmtree(work)
        return 0
    inputs = os.path.join(work, "inputs")
    make_inputs.write_inputs(inputs)

    names = SMOKE_FILES if args.smoke else [name for name, _ in FILES]
    descriptions = dict(FILES)
    # What each tool costs on a file of one record: its start-up, taken off
    # to show the cost that grows with the file (for the ELF file's tools,
    # the start-up of the tool of that name).
    one_record = os.path.join(inputs, make_inputs.ONE_RECORD)
    start_up = {tool: instructions(command, work, one_record)
                for tool, command in tools(sp_reorder, make_inputs.ONE_RECORD)}
    print("sp-reorder benchmark: median of {} runs of each tool, taking turns; {}".format(
        args.runs, environment(work)))
    print()
    print("| input | bytes | tool | instructions | x | per byte after start-up |"
          " median ms | x | peak RSS KB | x |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    own = {}  # sp-reorder's instructions and peak memory on each file
    figures = {}  # every tool's, by file
    for name in names:
        source = os.path.join(inputs, name)
        size = os.path.getsize(source)
        # The 16-bit mode refuses a file above 64 KB; the ratios then refer
        # to --extended.
        skip = {"sp-reorder", "sp-reorder --all-forms"} if name in EXTENDED_ONLY else set()
        commands = [tool for tool in tools(sp_reorder, name) if tool[0] not in skip]
        counts = [instructions(command, work, source) for _, command in commands]
        walls = median_wall_ms([command for _, command in commands], work, source, args.runs,
                               args.warmup)
        memories = [peak_memory_kb(command, work, source, args.memory_runs)
                    for _, command in commands]
        own[name] = (counts[0], memories[0])
        figures[name] = {tool: (counts[k], memories[k]) for k, (tool, _) in enumerate(commands)}
        for k, (tool, _) in enumerate(commands):
            # The flash images' tools start up as the tool of their name.
            base = start_up.get(tool, start_up.get(tool.split()[0]))
            growing = round((counts[k] - base) / size, 1) + 0.0  # no "-0.0"
            label = "{} ({})".format(name, descriptions[name]) if k == 0 else ""
            print("| {} | {} | {} | {:,} | {} | {:.1f} | {:.2f} | {} | {:,.0f} | {} |".format(
                label, "{:,}".format(size) if k == 0 else "", tool, counts[k],
                ratio(counts[k], counts[0]), growing, walls[k],
                ratio(walls[k], walls[0]), memories[k], ratio(memories[k], memories[0])))
        sys.stdout.flush()
    print()
    print("x: the tool's figure divided by sp-reorder's on the same file (for a file above "
          "64 KB, which only --extended reads, by sp-reorder --extended's). Per byte after "
          "start-up: the instructions beyond those the tool needs for a file of one record, "
          "divided by the file's size.")
    elf, same_hex, full = "firmware_32k.elf", "firmware_32k.hex", "full_64k.hex"
    if elf in own and same_hex in own:
        print("\nsp-reorder on {}: {:,} instructions, {} of the {:,} on {}".format(
            elf, own[elf][0], ratio(own[elf][0], own[same_hex][0]), own[same_hex][0], same_hex))
    if elf in own and full in own:
        print("sp-reorder on {}: peak RSS {:,.0f} KB, {} of the {:,.0f} KB on {}".format(
            elf, own[elf][1], ratio(own[elf][1], own[full][1]), own[full][1], full))
    for name in names:
        for mine, theirs in ((HEX_FROM_ELF, OBJCOPY_HEX), (BIN_FROM_ELF, OBJCOPY_BIN)):
            if mine in figures[name]:
                (count, memory), (other_count, other_memory) = (figures[name][mine],
                                                                figures[name][theirs])
                print("{} {}: {:,} instructions, {} of {}'s {:,}; peak RSS {:,.0f} KB, {} of "
                      "its {:,.0f} KB".format(mine, name, count, ratio(count, other_count),
                                              theirs, other_count, memory,
                                              ratio(memory, other_memory), other_memory))
    if not args.work:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
