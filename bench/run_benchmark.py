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

and for the ELF file, which srec_cat does not read:

  sp-reorder FILE, avr-objcopy FILE out.elf, cp FILE out.elf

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

Debian packages: valgrind time binutils-avr srecord python3.

usage: run_benchmark.py [--tool PATH] [--work DIR] [--runs N] [--smoke]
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
]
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
        return [
            ("sp-reorder", [sp_reorder, "work.elf"]),
            ("avr-objcopy", ["avr-objcopy", "work.elf", "out.elf"]),
            ("cp", ["cp", "work.elf", "out.elf"]),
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
    output."""
    suffix = os.path.splitext(source)[1]
    shutil.copyfile(source, os.path.join(work, "work" + suffix))
    out = os.path.join(work, "out" + suffix)
    if os.path.exists(out):
        os.remove(out)


def instructions(command, work, source):
    """Instructions executed by the whole process, as callgrind counts them."""
    fresh_state(work, source)
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    match = re.search(r"Collected\s*:\s*(\d+)", result.stderr)
    if match is None:
        sys.exit("callgrind gave no instruction count for " + " ".join(command))
    return int(match.group(1))


def peak_memory_kb(command, work, source, runs):
    """Median over runs of the peak resident memory, in KB."""
    values = []
    for _ in range(runs):
        fresh_state(work, source)
        result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                check=True)
        match = re.search(r"Maximum resident set size \(kbytes\):\s*(\d+)", result.stderr)
        if match is None:
            sys.exit("/usr/bin/time -v gave no peak memory for " + " ".join(command))
        values.append(int(match.group(1)))
    return statistics.median(values)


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
        for k, (tool, _) in enumerate(commands):
            growing = round((counts[k] - start_up[tool]) / size, 1) + 0.0  # no "-0.0"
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
    if not args.work:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
