#!/usr/bin/env python3
"""End-to-end cases: run the built tool on fixture files in a temporary
directory and check its exit status, standard output, standard error, the
file's bytes afterwards and that nothing else is left in the directory.

usage: run_cases.py --tool build/sp-reorder [--wrapper "wine"] [--windows]
                    [--console-eol crlf] [--only NAME] [--list] [--jobs N]

With --windows the tool is a Windows build, run through the wrapper (Wine)
when one is given: the POSIX-only cases are skipped, and the program name in
the usage line is the wrapper's Windows form of the tool's path.
"""
import argparse
import functools
import multiprocessing
import os
import platform
import random
import re
import shlex
import signal
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace
from typing import Callable, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (ENDING_SIGNALS, PROGRAM, PROGRAM_FILE, PROGRAM_LINES,  # noqa: E402
                    PROGRAM_MESSAGES, PROGRAM_OUT, ptrace_environment, skip)
from hexgen import (EOF_RECORD, HANDLER, HANDLER_PATCHED, PATCHED, SEQUENCE,  # noqa: E402
                    SWITCH, SWITCH_PATCHED, SWITCH_SEI, SWITCH_SEI_PATCHED, address_record,
                    data_records, extended_normal_form, hex_file, image_of, normal_form, record)
from elfgen import (CODE as CODE_FLAGS, DATA as DATA_FLAGS, HEADER_SIZE, NOP,  # noqa: E402
                    PROGRAM_HEADER_SIZE, SECTION_HEADER_SIZE, SHT_NOBITS, SHT_PROGBITS, STT_FUNC,
                    STT_NOTYPE, STT_OBJECT, Elf, Section, Segment, Symbol, build, decoy_program)

UNCHANGED = "unchanged"
FILE = "fw.hex"
OUT = "out.hex"
LOG = "build.log"
HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version in the top CMakeLists.txt's project(), which --version
    prints."""
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\s*sp-reorder\s+VERSION\s+(\S+)", f.read()).group(1)


VERSION = project_version()


@dataclass
class Case:
    name: str
    content: Optional[bytes]           # the file's bytes, None for no file
    status: int
    stdout: str = ""
    stderr: str = ""
    after: object = UNCHANGED          # UNCHANGED or the expected bytes
    args: list = field(default_factory=lambda: [FILE])
    setup: Optional[Callable] = None   # setup(dir) before the run
    check: Optional[Callable] = None   # check(dir) after the run, returns error or None
    user: Optional[str] = None         # "nobody": run without privileges
    merged: bool = False               # standard error into standard output
    needs: tuple = ()                  # programs the case needs
    posix_only: bool = False
    strace: Optional[str] = None       # faults to inject, as strace -e inject=..., split by ";"
    strace_read: Optional[tuple] = None  # (name, n): hold the tool DELAY at its nth read of name
    file: str = FILE                   # where content is put, relative to the directory
    file_size_limit: Optional[int] = None  # RLIMIT_FSIZE for the tool, in bytes
    address_space_limit: Optional[int] = None  # RLIMIT_AS for the tool, in bytes
    # The tool's address space held to 4 x the file's size + 4 MB beyond what
    # it takes for a file of one record.
    memory_bound: bool = False
    stdout_check: Optional[Callable] = None  # check(stdout) instead of stdout, returns error or None
    others: dict = field(default_factory=dict)   # more files, name -> bytes, left as they are
    outputs: dict = field(default_factory=dict)  # files the run writes, name -> expected bytes,
    # or (bytes, text) for bytes followed by what the tool wrote to the console
    umask: Optional[int] = None        # the tool's umask
    windows_only: bool = False
    meanwhile: Optional[Callable] = None  # meanwhile(dir), MEANWHILE s after the start
    stdin_file: Optional[str] = None   # standard input from this file in the directory
    stdout_closed: bool = False        # standard output a pipe nobody reads
    stdout_file: Optional[str] = None  # standard output appended to this file (in the directory)
    stderr_file: Optional[str] = None  # standard error appended to this file (in the directory)
    no_stdout: bool = False            # standard output closed
    ignored_signals: tuple = ()        # signals the tool inherits as ignored
    inputs: dict = field(default_factory=dict)  # more files, name -> (bytes, expected after)
    dumps_core: bool = False           # the run ends with a core dump, allowed to be written
    held_by: tuple = ()                # wrappers that keep the case's signal for themselves
    teardown: Optional[Callable] = None  # teardown(dir) after the run, whatever happened
    many: bool = False                 # one of many variants of one file, not run under a wrapper


# Ordinary users who share a group, made up for the cases: the IDs are
# given to setpriv and to the files, and need no account. alice (primary
# group USERS) and bob both belong to DEV; OUTSIDE is a group of bob's
# that alice is not in; carol is another user an ACL names.
ALICE, BOB, CAROL = 61001, 61002, 61003
USERS, DEV, OUTSIDE = 61010, 61020, 61030
ACCOUNTS = {"alice": (ALICE, USERS, (DEV,)), "bob": (BOB, DEV, (OUTSIDE,))}


# The steps of a case's meanwhile: it runs MEANWHILE seconds after the tool
# starts, while strace holds the tool DELAY (three seconds) at one call,
# which the run reaches within milliseconds, and within a second on a
# small machine busy with other work.
MEANWHILE = 1.0
DELAY = "delay_enter=3000000"
# The longest a case may take before it counts as hanging: seconds at most,
# also under valgrind or Wine on a busy 2-core machine.
CASE_TIMEOUT = 300


# The ending signals (tests/common.py) with their numbers. Those of
# CORE_SIGNALS make a core dump.
ENDING_SIGNAL_NUMBERS = [(name, getattr(signal, name)) for name in ENDING_SIGNALS]
# The signals a wrapper keeps for itself: the program it runs can not
# catch them there.
WRAPPER_SIGNALS = {"valgrind": {"SIGSTKFLT", "SIGRTMAX"}, "qemu": {"SIGRTMIN", "SIGRTMAX"}}
CORE_SIGNALS = {"SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGSEGV",
                "SIGXCPU", "SIGSYS"}


def lines(*ls, eol="\n", final_eol=True):
    return hex_file(list(ls), eol=eol, final_eol=final_eol)


SIMPLE_LINE = record(1, 0x1234, 0, b"\xAB")
SIMPLE = lines(SIMPLE_LINE, EOF_RECORD)
SIMPLE_OUT = b":01123400AB0E\r\n:00000001FF\r\n"
# Another program's file, of the same size as PROGRAM_FILE; and another
# valid one of that size.
OTHER = PROGRAM_FILE.replace(b"\n", b" \n")[:len(PROGRAM_FILE)]
OTHER_PROGRAM = bytes([PROGRAM[0] ^ 1]) + PROGRAM[1:]
OTHER_PROGRAM_FILE = hex_file(list(reversed(data_records(0x0100, OTHER_PROGRAM, 32)))
                              + [EOF_RECORD])
# Files large enough that each reading takes several reads (blocks of 32
# KB): another program's version of the same size and line layout.
BIG_DATA = bytes(random.Random(17).randrange(0xF8) for _ in range(0xC000))
BIG_FILE = hex_file(data_records(0, BIG_DATA, 32) + [EOF_RECORD])
BIG_OUT = normal_form(image_of((0, BIG_DATA)))
BIG_OTHER = hex_file(data_records(0, bytes(reversed(BIG_DATA)), 32) + [EOF_RECORD])
LONG_NAME = "n" * 251 + ".hex"
LONG_NON_ASCII_NAME = "\u20ac" * 80 + ".hex"


def max_record(n):
    """A data record of n bytes at 0, so 11 + 2n characters before the line break."""
    return record(n, 0, 0, bytes(range(n)))


def make_readonly(d, name=FILE):
    path = os.path.join(d, name)
    os.chmod(path, 0o444)


def keep_mode(mode, name=FILE):
    def setup(d):
        os.chmod(os.path.join(d, name), mode)

    def check(d):
        got = stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode)
        return None if got == mode else "mode %o became %o" % (mode, got)
    return setup, check


def symlink_setup(d):
    os.mkdir(os.path.join(d, "real"))
    os.rename(os.path.join(d, FILE), os.path.join(d, "real", FILE))
    os.symlink(os.path.join("real", FILE), os.path.join(d, FILE))


def symlink_check(d):
    if not os.path.islink(os.path.join(d, FILE)):
        return "the symbolic link was replaced"
    if sorted(os.listdir(os.path.join(d, "real"))) != [FILE]:
        return "left in real/: %s" % os.listdir(os.path.join(d, "real"))
    return None


def replace_file(name, content):
    """A meanwhile: another program puts a new file in place of name."""
    def act(d):
        with open(os.path.join(d, name + ".new"), "wb") as f:
            f.write(content)
        os.replace(os.path.join(d, name + ".new"), os.path.join(d, name))
    return act


def write_file(name, content, mode="wb"):
    """A setup, or a meanwhile: another program truncates the file and
    writes it anew, or with mode "xb" creates it."""
    def act(d):
        with open(os.path.join(d, name), mode) as f:
            f.write(content)
    return act


def rewrite_file_keeping_times(name, content):
    """A meanwhile: another program rewrites the file in place with content
    of the same size, then sets its modification time back, as cp -p, rsync
    and tar do."""
    def act(d):
        path = os.path.join(d, name)
        st = os.stat(path)
        with open(path, "r+b") as f:
            f.write(content)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return act


# pread64's number, for a look at the call a process is in.
PREAD64 = {"x86_64": 17, "aarch64": 67}


def in_a_read_of(path):
    """True when some process is in a pread64 of the file at path (held
    there by strace, or reading), as /proc/PID/syscall shows it."""
    number = str(PREAD64[platform.machine()])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/syscall" % pid) as f:
                fields = f.read().split()
            if (len(fields) > 1 and fields[0] == number and
                    os.readlink("/proc/%s/fd/%d" % (pid, int(fields[1], 16))) == path):
                return True
        except (OSError, ValueError):
            continue
    return False


def once_reading(name, act):
    """A meanwhile that acts once the tool is reading the file name, so
    after it has opened it however late it starts on a busy machine; on a
    machine whose call numbers the table does not have, at once."""
    def wait_then_act(d):
        path = os.path.realpath(os.path.join(d, name))
        deadline = time.monotonic() + 30
        while (platform.machine() in PREAD64 and not in_a_read_of(path)
               and time.monotonic() < deadline):
            time.sleep(0.01)
        act(d)
    return wait_then_act


def repoint_link(d):
    """A meanwhile: the link fw.hex now points to other/fw.hex."""
    os.symlink(os.path.join("other", FILE), os.path.join(d, "link.new"))
    os.replace(os.path.join(d, "link.new"), os.path.join(d, FILE))


def not_same_file(a, b):
    def check(d):
        same = os.path.samefile(os.path.join(d, a), os.path.join(d, b))
        return "%s and %s are still one file" % (a, b) if same else None
    return check


def is_link(name, target):
    def check(d):
        path = os.path.join(d, name)
        if not os.path.islink(path) or os.readlink(path) != target:
            return "%s is no longer a symbolic link to %s" % (name, target)
        return None
    return check


def default_acl_and_touched(d):
    """acl/ has a default ACL that gives others nothing and a named user
    more; acl/touched is what a new file there gets from touch (0666 under
    umask 022)."""
    os.mkdir(os.path.join(d, "acl"))
    subprocess.run(["setfacl", "-d", "-m", "u::rw,u:nobody:rw,g::r,o::-",
                    os.path.join(d, "acl")], check=True)
    subprocess.run(["sh", "-c", "umask 022 && touch acl/touched"], cwd=d, check=True)


def same_metadata(name, reference):
    def check(d):
        got, expected = metadata(os.path.join(d, name)), metadata(os.path.join(d, reference))
        return None if got == expected else "%s has %r, touch gives %r" % (name, got, expected)
    return check


def give_out(directory, directory_mode, uid, gid, mode, directory_group=0, acl=None):
    """A setup: the file in directory belongs to uid:gid with mode (and
    acl), the directory to root and directory_group with directory_mode.
    Needs root, as every case of the made-up users does."""
    def setup(d):
        if os.geteuid() != 0:
            raise SkipCase("needs root to give files to other users")
        path = os.path.join(d, directory, FILE)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        if acl:
            subprocess.run(["setfacl", "-m", acl, path], check=True)
        os.chown(os.path.join(d, directory), 0, directory_group)
        os.chmod(os.path.join(d, directory), directory_mode)
    return setup


def has_status(name, uid, gid, mode, acl=None):
    """A check of the file's owner, group, mode and, when given, its ACL
    entries (as getfacl writes them, IDs as numbers)."""
    def check(d):
        path = os.path.join(d, name)
        st = os.stat(path)
        got = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
        if got != (uid, gid, mode):
            return "%s is %d:%d %o, expected %d:%d %o" % ((name,) + got + (uid, gid, mode))
        if acl is not None:
            text = subprocess.run(["getfacl", "-cpn", path], capture_output=True, text=True,
                                  check=True).stdout
            entries = {line.split("#")[0].strip() for line in text.splitlines() if line.strip()}
            if entries != acl:
                return "%s has the ACL %s, expected %s" % (name, sorted(entries), sorted(acl))
        return None
    return check


def append_only(name):
    """A setup: the directory name (holding the file, if any) append-only,
    where the file system has the flag and the user may set it."""
    def setup(d):
        os.makedirs(os.path.join(d, name), exist_ok=True)
        result = subprocess.run(["chattr", "+a", os.path.join(d, name)], capture_output=True,
                                text=True)
        if result.returncode != 0:
            raise SkipCase("no append-only directory here: " + result.stderr.strip())
    return setup


def not_append_only(name):
    def teardown(d):
        if os.path.isdir(os.path.join(d, name)):
            subprocess.run(["chattr", "-a", os.path.join(d, name)], capture_output=True)
    return teardown


def as_root(setup):
    def checked(d):
        if os.geteuid() != 0:
            raise SkipCase("needs root")
        setup(d)
    return checked


def expect_file(name, content):
    def check(d):
        with open(os.path.join(d, name), "rb") as f:
            now = f.read()
        return None if now == content else "%s holds %r, expected %r" % (name, now, content)
    return check


def two_targets_setup(d):
    """fw.hex is a link to real/fw.hex; other/fw.hex holds OTHER. Once the
    link is re-pointed, fw.hex reads as OTHER."""
    symlink_setup(d)
    os.mkdir(os.path.join(d, "other"))
    with open(os.path.join(d, "other", FILE), "wb") as f:
        f.write(OTHER)


def make_fifo(d):
    os.mkfifo(os.path.join(d, FILE))


def make_directory(d):
    os.mkdir(os.path.join(d, FILE))


def metadata(path):
    """The permission bits and every extended attribute (the ACL among them)."""
    return (stat.S_IMODE(os.stat(path).st_mode),
            {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))})


def keep_metadata(prepare, name=FILE):
    """A setup that runs prepare(path) on the file, and a check that the
    file's permission bits, ACL and attributes are still those it then had."""
    seen = {}

    def setup(d):
        path = os.path.join(d, name)
        prepare(path)
        seen["before"] = metadata(path)

    def check(d):
        now = metadata(os.path.join(d, name))
        return None if now == seen["before"] else "metadata %r, expected %r" % (
            now, seen["before"])
    return setup, check


def acl_and_attribute(path):
    # A named user may write, the owning group may not.
    subprocess.run(["setfacl", "-m", "u:nobody:rw,g::---,m::rw", path], check=True)
    os.setxattr(path, "user.origin", b"build 42")


def only_an_acl(path):
    subprocess.run(["setfacl", "-m", "u:nobody:rw,g::---,m::rw", path], check=True)


def default_acl_on_directory(path):
    # The directory's default ACL would give a new file there an ACL of its
    # own; the file itself has none.
    subprocess.run(["setfacl", "-d", "-m", "u:nobody:rw", os.path.dirname(path)], check=True)


KEEP_ACL = keep_metadata(acl_and_attribute)
ELF_KEEP_ACL = keep_metadata(acl_and_attribute, "fw.elf")
KEEP_ONLY_ACL = keep_metadata(only_an_acl)
NO_ACL_FROM_DIRECTORY = keep_metadata(default_acl_on_directory)

MODE_640 = keep_mode(0o640)
MODE_755 = keep_mode(0o755)

USAGE = "Usage: {prog}  filename.hex [-quiet]\nTry '{prog} --help' for more information.\n"
# The 16-bit mode's refusal of an address record, with its hint.
EXTENDED_HINT = "Use --extended for records of type 2 to 5 (extended and start addresses).\n"
NO_DATA = "Error: no data in input file fw.hex\n"
OUTPUT_LOST = "Error: can not write to standard output\n"
# Each way standard output can be lost, as the Case fields that make it so.
OUTPUT_LOST_WAYS = [
    ("a closed pipe", dict(stdout_closed=True)),
    ("a closed pipe, SIGPIPE ignored", dict(stdout_closed=True, ignored_signals=("SIGPIPE",),
                                            posix_only=True)),
    ("closed", dict(no_stdout=True, posix_only=True)),
    ("a full device", dict(stdout_file="/dev/full", posix_only=True)),
]


def has_mode(name, mode):
    def check(d):
        got = stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode)
        return None if got == mode else "%s has mode %o, expected %o" % (name, got, mode)
    return check


def chmod_setup(name, mode):
    return lambda d: os.chmod(os.path.join(d, name), mode)


def make_all_readonly(d):
    """The file is read-only, and so is its directory (with user
    "nobody-file"); a writable directory w/ stands beside it."""
    make_readonly(d)
    os.mkdir(os.path.join(d, "w"))
    os.chmod(os.path.join(d, "w"), 0o777)


def dangling_link_setup(d):
    os.symlink("missing.hex", os.path.join(d, OUT))


def dangling_link_check(d):
    link = os.path.join(d, OUT)
    if not os.path.islink(link) or os.readlink(link) != "missing.hex":
        return "the dangling symbolic link was changed"
    return None


def help_check(out):
    """The help: usage with every option, and the exit statuses."""
    if not out.startswith("sp-reorder ") or "\n\n" not in out:
        return "does not begin with a line saying what the tool does"
    if not re.search(r"^Usage: sp-reorder .*filename\.hex \[-quiet\]$", out, re.M):
        return "no usage line"
    for option in ("--output=FILE", "--output FILE", "--check", "--extended", "--sei",
                   "--spl-first", "--all-forms", "--quiet", "-h, --help", "--version", "-- "):
        if option not in out:
            return "%s is not described" % option
    for status in ("0", "1", "2"):
        if not re.search(r"^\s+%s\s" % status, out, re.M):
            return "exit status %s is not described" % status
    return None


def summary(to_reorder, safe, name=FILE):
    return "%s: %d to reorder, %d already in the safe order\n" % (name, to_reorder, safe)


def named(path, text):
    """The lines of text as a run with several files prints them for path."""
    return "".join("%s: %s" % (path, line) for line in text.splitlines(keepends=True))


PROGRAM_PENDING = ("Sequence to reorder at address 0x010C\n"
                   "Sequence to reorder at address 0x0119\n")
# One sequence still to reorder and one in the safe order.
MIXED_FILE = lines(*data_records(0x0200, SEQUENCE + b"\x00" + PATCHED), EOF_RECORD)
MIXED_OUT = normal_form(image_of((0x0200, PATCHED + b"\x00" + PATCHED)))
MIXED_MESSAGES = "Folge ersetzt ab Adresse 0x0200\n"
MIXED_PENDING = "Sequence to reorder at address 0x0200\n"
WRONG_CHECKSUM = lines(":0100000000FE", EOF_RECORD)

# The files of the command-line table: each name, its bytes, and what it
# holds once processed. A file named -quiet is there only in the cases that
# ask for it: on Windows it would also be the file -Quiet.
COMMAND_LINE_FILES = {
    FILE: (PROGRAM_FILE, PROGRAM_OUT),
    "b.hex": (MIXED_FILE, MIXED_OUT),
    "done.hex": (PROGRAM_OUT, PROGRAM_OUT),
    "bad.hex": (WRONG_CHECKSUM, WRONG_CHECKSUM),
}
QUIET_FILE = {"-quiet": (MIXED_FILE, MIXED_OUT)}
BAD_CHECKSUM = "Error: wrong checksum 255 in line 1 in input file bad.hex\n"


def missing(*names):
    return "".join("Error: can not open input file %s\n" % n for n in names)


def command_line(name, args, status, stdout="", stderr="", processed=(), quiet_file=False,
                 **kwargs):
    """A case of the command-line table: the files of COMMAND_LINE_FILES
    (and QUIET_FILE) in the directory, those in processed rewritten, all
    others unchanged."""
    files = {**COMMAND_LINE_FILES, **(QUIET_FILE if quiet_file else {})}
    inputs = {n: (content, done if n in processed else UNCHANGED)
              for n, (content, done) in files.items()}
    return Case(name, None, status, args=args, stdout=stdout, stderr=stderr, inputs=inputs,
                **kwargs)


# Options before, between and after the file names; several files, each one
# processed on its own and in turn; the forms with -quiet after the name.
COMMAND_LINES = [
    # One file: everything prints as it always did.
    command_line("table: an option after the file name", [FILE, "--quiet"], 0,
                 processed=[FILE]),
    command_line("table: --check after the file name", [FILE, "--check"], 2,
                 stdout=PROGRAM_PENDING + summary(2, 0)),
    command_line("table: --output after the file name", [FILE, "--output", OUT], 0,
                 stdout=PROGRAM_MESSAGES, outputs={OUT: PROGRAM_OUT}),
    command_line("table: --output= and --extended around the file name",
                 ["--output=" + OUT, FILE, "--extended"], 0, stdout=PROGRAM_MESSAGES,
                 outputs={OUT: PROGRAM_OUT}),
    command_line("table: --version after the file name", [FILE, "--version"], 0,
                 stdout="sp-reorder {version}\n"),
    command_line("table: -quiet after the file name, a file of that name untouched",
                 [FILE, "-quiet"], 0, processed=[FILE], quiet_file=True),
    command_line("table: -- and the old -quiet", ["--", FILE, "-quiet"], 0, processed=[FILE],
                 quiet_file=True),
    command_line("table: -quiet alone is a file name", ["-quiet"], 0, stdout=MIXED_MESSAGES,
                 processed=["-quiet"], quiet_file=True),
    command_line("table: -quiet after --quiet is a file name", ["--quiet", "-quiet"], 0,
                 processed=["-quiet"], quiet_file=True),
    command_line("table: -quiet -quiet", ["-quiet", "-quiet"], 0, processed=["-quiet"],
                 quiet_file=True),
    command_line("table: -quiet after -- and a file name is the flag", [FILE, "--", "-quiet"], 0,
                 processed=[FILE], quiet_file=True),

    # Usage errors, wherever they stand: no file is touched.
    command_line("table: unknown option after the file name", [FILE, "--bogus"], 1,
                 stderr="Error: unknown option --bogus\n" + USAGE),
    command_line("table: unknown option between file names", [FILE, "--quite", "b.hex"], 1,
                 stderr="Error: unknown option --quite\n" + USAGE),
    command_line("table: unknown option after the file names, before --",
                 [FILE, "b.hex", "--check=yes", "--", "--bogus"], 1,
                 stderr="Error: unknown option --check=yes\n" + USAGE),
    command_line("table: --output at the end without its file name", [FILE, "--output"], 1,
                 stderr="Error: option --output needs a file name\n" + USAGE),
    command_line("table: --output with two input files", ["--output", OUT, FILE, "b.hex"], 1,
                 stderr="Error: --output takes one input file\n" + USAGE),
    command_line("table: --output between two input files", [FILE, "--output=" + OUT, "b.hex"],
                 1, stderr="Error: --output takes one input file\n" + USAGE),
    command_line("table: --output with a missing second file", [FILE, "missing.hex",
                                                                "--output", OUT], 1,
                 stderr="Error: --output takes one input file\n" + USAGE),
    command_line("table: --check and --output after the file", [FILE, "--check", "--output", OUT],
                 1, stderr="Error: --check and --output can not be combined\n" + USAGE),

    # After --, every argument is a file name.
    command_line("table: an option after -- is a file name, also alone",
                 ["--check", "--", "--quiet"], 1, stderr=missing("--quiet")),
    command_line("table: an option after -- is a file name", [FILE, "--", "--quiet"], 1,
                 stdout=named(FILE, PROGRAM_MESSAGES), stderr=missing("--quiet"),
                 processed=[FILE]),
    command_line("table: -- twice", ["--quiet", "--", FILE, "--", "b.hex"], 1,
                 stderr=missing("--"), processed=[FILE, "b.hex"]),

    # Several files: each one in turn, its lines named.
    command_line("table: two files", [FILE, "b.hex"], 0,
                 stdout=named(FILE, PROGRAM_MESSAGES) + named("b.hex", MIXED_MESSAGES),
                 processed=[FILE, "b.hex"]),
    command_line("table: options between and after the files",
                 [FILE, "--extended", "b.hex", "--quiet"], 0, processed=[FILE, "b.hex"]),
    command_line("table: a failure in the middle", [FILE, "bad.hex", "b.hex"], 1,
                 stdout=named(FILE, PROGRAM_MESSAGES) + named("b.hex", MIXED_MESSAGES),
                 stderr=BAD_CHECKSUM, processed=[FILE, "b.hex"]),
    command_line("table: a failure first, both streams on one pipe",
                 ["missing.hex", FILE, "bad.hex", "done.hex"], 1, merged=True,
                 stdout=missing("missing.hex") + named(FILE, PROGRAM_MESSAGES) + BAD_CHECKSUM,
                 processed=[FILE, "done.hex"]),
    command_line("table: the same file twice", [FILE, FILE], 0,
                 stdout=named(FILE, PROGRAM_MESSAGES), processed=[FILE]),
    command_line("table: several files and -quiet", [FILE, "b.hex", "-quiet"], 0,
                 processed=[FILE, "b.hex"], quiet_file=True),
    command_line("table: -quiet first names a file", ["-quiet", FILE], 0,
                 stdout=named("-quiet", MIXED_MESSAGES) + named(FILE, PROGRAM_MESSAGES),
                 processed=["-quiet", FILE], quiet_file=True),
    command_line("table: -Quiet after the file name is a file name", [FILE, "-Quiet"], 1,
                 stdout=named(FILE, PROGRAM_MESSAGES), stderr=missing("-Quiet"),
                 processed=[FILE]),
    command_line("table: -quiet and one more file", [FILE, "-quiet", "extra"], 1,
                 stdout=named(FILE, PROGRAM_MESSAGES) + named("-quiet", MIXED_MESSAGES),
                 stderr=missing("extra"), processed=[FILE, "-quiet"], quiet_file=True),
    command_line("table: --extended with several files", ["--extended", "done.hex", FILE], 0,
                 stdout=named(FILE, PROGRAM_MESSAGES), processed=["done.hex", FILE]),

    # --check over several files: 2 when any has a sequence to reorder, 1
    # when any failed.
    command_line("table: --check, two files", ["--check", FILE, "b.hex"], 2,
                 stdout=named(FILE, PROGRAM_PENDING) + summary(2, 0)
                 + named("b.hex", MIXED_PENDING) + summary(1, 1, "b.hex")),
    command_line("table: --check after the files, nothing to reorder",
                 ["done.hex", "done.hex", "--check"], 0,
                 stdout=summary(0, 2, "done.hex") * 2),
    command_line("table: --check --quiet, something to reorder in the last",
                 ["done.hex", "b.hex", "--check", "--quiet"], 2,
                 stdout=summary(0, 2, "done.hex") + summary(1, 1, "b.hex")),
    command_line("table: --check, a failure before a file to reorder",
                 ["--check", "bad.hex", "b.hex", "-quiet"], 1,
                 stdout=summary(1, 1, "b.hex"), stderr=BAD_CHECKSUM),
    command_line("table: --check, a missing file after one to reorder",
                 ["--check", "--extended", FILE, "missing.hex"], 1,
                 stdout=named(FILE, PROGRAM_PENDING) + summary(2, 0),
                 stderr=missing("missing.hex")),
]

# --extended. Code around a sequence, so that records hold more than it.
CODE = bytes(range(0x20, 0x30)) + SEQUENCE + bytes(range(0x40, 0x48))
CODE_PATCHED = bytes(range(0x20, 0x30)) + PATCHED + bytes(range(0x40, 0x48))


def replies(*addresses, text="Folge ersetzt ab Adresse 0x%04X\n"):
    return "".join(text % a for a in addresses)


def pending(*addresses):
    return replies(*addresses, text="Sequence to reorder at address 0x%04X\n")


def segment(value):
    return address_record(2, value)


def linear(value):
    return address_record(4, value)


# avr-objcopy's flash image of an ATmega2560 program of 200 KB: type 02
# records before the second, third and fourth 64 KB, a sequence in each.
SEGMENTS_FILE = lines(*data_records(0x0100, CODE), segment(0x1000),
                      *data_records(0x2000, CODE), segment(0x2000),
                      *data_records(0xFFE0, CODE), segment(0x3000),
                      *data_records(0x0000, CODE), EOF_RECORD)
SEGMENTS_OUT = extended_normal_form(
    image_of((0x0100, CODE_PATCHED), (0x12000, CODE_PATCHED), (0x2FFE0, CODE_PATCHED),
             (0x30000, CODE_PATCHED)), segments=True)
SEGMENTS_REPLIES = replies(0x0110, 0x12010, 0x2FFF0, 0x30010)

# A sequence across the boundary of two windows, CLI at 0xFFFC and its
# last byte at 0x10003, each half in a record of its own.
STRADDLE = lines(linear(0x0000), record(4, 0xFFFC, 0, SEQUENCE[:4]), linear(0x0001),
                 record(4, 0x0000, 0, SEQUENCE[4:]), EOF_RECORD)
STRADDLE_OUT = extended_normal_form(image_of((0xFFFC, PATCHED)))

# EEPROM, fuses, lock bits and signature as avr-objcopy writes them without
# -j: never patched, whatever they hold. The last sequence below 0x800000
# is patched, the one across it is not.
SECTIONS_FILE = lines(*data_records(0x0000, SEQUENCE), linear(0x007F),
                      record(8, 0xFFF8, 0, SEQUENCE), linear(0x0080),
                      record(4, 0x0000, 0, SEQUENCE[4:]), linear(0x007F),
                      record(4, 0xFFF0, 0, SEQUENCE[:4]), linear(0x0081),
                      *data_records(0x0000, SEQUENCE), linear(0x0082),
                      record(3, 0x0000, 0, b"\xFF\xD9\xFD"), linear(0x0083),
                      record(1, 0x0000, 0, b"\xFC"), linear(0x0084),
                      record(3, 0x0000, 0, b"\x1E\x98\x01"), EOF_RECORD)
SECTIONS_OUT = extended_normal_form(image_of(
    (0x0000, PATCHED), (0x7FFFF0, SEQUENCE[:4]), (0x7FFFF8, PATCHED), (0x800000, SEQUENCE[4:]),
    (0x810000, SEQUENCE), (0x820000, b"\xFF\xD9\xFD"), (0x830000, b"\xFC"),
    (0x840000, b"\x1E\x98\x01")))


# --sei: a handler's prologue, the usual form and the prologue again in the
# safe order, at odd addresses; the same above 64 KB and across two windows.
NOBLOCK = (bytes(range(0x20, 0x25)) + HANDLER + b"\x01" + SEQUENCE + b"\x02" + HANDLER_PATCHED
           + b"\x03")
NOBLOCK_AT = (0x0105, 0x010E, 0x0117)
NOBLOCK_FILE = lines(*data_records(0x0100, NOBLOCK), EOF_RECORD)
NOBLOCK_SEI = (bytes(range(0x20, 0x25)) + HANDLER_PATCHED + b"\x01" + PATCHED + b"\x02"
               + HANDLER_PATCHED + b"\x03")
NOBLOCK_MAIN_ONLY = (bytes(range(0x20, 0x25)) + HANDLER + b"\x01" + PATCHED + b"\x02"
                     + HANDLER_PATCHED + b"\x03")
NOBLOCK_FAR = lines(*data_records(0x0100, NOBLOCK), segment(0x1000),
                    record(4, 0xFFFC, 0, HANDLER[:4]), segment(0x2000),
                    record(4, 0x0000, 0, HANDLER[4:]), EOF_RECORD)
NOBLOCK_FAR_OUT = extended_normal_form(image_of((0x0100, NOBLOCK_SEI), (0x1FFFC, HANDLER_PATCHED)),
                                       segments=True)

# --spl-first: every form, to reorder and in the safe order, at odd
# addresses and back to back. Each piece is the sequence, the options that
# reorder it (None: one in the safe order) and its address from 0x0100.
FORM_PIECES = [(bytes(range(0x20, 0x25)), ()), (SWITCH, ("spl_first",)), (b"\x01", ()),
               (SEQUENCE, ("main",)), (b"\x02", ()), (SWITCH_SEI, ("spl_first", "sei")),
               (HANDLER, ("sei",)), (b"\x03", ()), (SWITCH_PATCHED, None),
               (SWITCH_SEI_PATCHED, None), (HANDLER_PATCHED, None), (b"\x04", ())]
FORMS = b"".join(piece for piece, _ in FORM_PIECES)
FORMS_FILE = lines(*data_records(0x0100, FORMS), EOF_RECORD)
ALL_FORMS = ("main", "sei", "spl_first")


def forms_after(*kinds):
    """FORMS as the patch leaves it with the kinds given ("main" always),
    and the addresses of the sequences it reorders."""
    data, reordered = b"", []
    for piece, needs in FORM_PIECES:
        if needs and all(k in kinds for k in needs):
            reordered.append(0x0100 + len(data))
            piece = piece[:4] + piece[6:8] + piece[4:6]
        data += piece
    return data, reordered


def forms_case(name, args, *kinds):
    data, reordered = forms_after("main", *kinds)
    return Case(name, FORMS_FILE, 0, args=args, stdout=replies(*reordered),
                after=normal_form(image_of((0x0100, data))))


# The task switch above 64 KB and across two windows, with the usual form.
SWITCH_FAR = lines(*data_records(0x0100, FORMS), segment(0x1000),
                   record(4, 0xFFFC, 0, SWITCH[:4]), segment(0x2000),
                   record(4, 0x0000, 0, SWITCH[4:]), EOF_RECORD)



def peers_agree(original, *sequences):
    """A check that SRecord, another reader of extended records, reads the
    written file as the original with the last four bytes of each sequence
    changed and nothing else: the same addresses, the same start address."""
    changed = {a + k for a in sequences for k in range(4, 8)}

    def check(d):
        with tempfile.TemporaryDirectory(prefix="sp-reorder-e2e-peer-") as t:
            before = os.path.join(t, "before.hex")
            with open(before, "wb") as f:
                f.write(original)
            result = subprocess.run(["srec_cmp", before, "-intel", os.path.join(d, FILE),
                                     "-intel", "-verbose"], capture_output=True, text=True)
        report = result.stdout + result.stderr
        if "only:" in report or "start address" in report:
            return "srec_cmp: " + report
        found = set()
        different = re.search(r"Different:\s*\(?([^)\n]*)", report)
        for item in different.group(1).split(",") if different else []:
            bounds = [int(b, 16) for b in re.findall(r"0x([0-9a-fA-F]+)", item)]
            found.update(range(bounds[0], bounds[-1] + 1))
        return None if found == changed else "srec_cmp finds changes at %s, expected %s" % (
            sorted(found), sorted(changed))
    return check


CASES = [
    # The command line.
    Case("no argument", None, 1, args=[], stderr=USAGE),
    Case("no argument vector", None, 1, args=None, posix_only=True,
         stderr="Usage: sp-reorder  filename.hex [-quiet]\n"
                "Try 'sp-reorder --help' for more information.\n"),
    Case("program patched", PROGRAM_FILE, 0, stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("-quiet", PROGRAM_FILE, 0, args=[FILE, "-quiet"], after=PROGRAM_OUT),
    Case("-quiet with one more argument is a file name", PROGRAM_FILE, 1,
         args=[FILE, "-quiet", "more"], stdout=named(FILE, PROGRAM_MESSAGES), after=PROGRAM_OUT,
         stderr="Error: can not open input file -quiet\nError: can not open input file more\n"),
    Case("-quiet first is taken as a file name", PROGRAM_FILE, 1, args=["-quiet", FILE],
         stdout=named(FILE, PROGRAM_MESSAGES), after=PROGRAM_OUT,
         stderr="Error: can not open input file -quiet\n"),
    Case("missing file", None, 1, stderr="Error: can not open input file fw.hex\n"),
    Case("second run changes nothing", PROGRAM_OUT, 0, after=PROGRAM_OUT),
    *COMMAND_LINES,

    # Long options, before and after the file name.
    Case("--help", None, 0, args=["--help"], stdout_check=help_check),
    Case("--help with a file does nothing else", PROGRAM_FILE, 0, args=["--help", FILE],
         stdout_check=help_check),
    Case("--help ends the options", None, 0, args=["--help", "--bogus"], stdout_check=help_check),
    Case("-h is --help", PROGRAM_FILE, 0, args=[FILE, "-h", "--bogus"], stdout_check=help_check),
    Case("-h after -- is a file name", None, 1, args=["--", "-h"],
         stderr="Error: can not open input file -h\n"),
    Case("--version", None, 0, args=["--version"], stdout="sp-reorder {version}\n"),
    Case("--version with a file does nothing else", PROGRAM_FILE, 0,
         args=["--quiet", "--version", FILE, "-quiet"], stdout="sp-reorder {version}\n"),
    Case("--quiet", PROGRAM_FILE, 0, args=["--quiet", FILE], after=PROGRAM_OUT),
    Case("--quiet and -quiet", PROGRAM_FILE, 0, args=["--quiet", FILE, "-quiet"],
         after=PROGRAM_OUT),
    Case("--quiet with other file names after the file name", PROGRAM_FILE, 1,
         args=["--quiet", FILE, "-Quiet", "more"], after=PROGRAM_OUT,
         stderr="Error: can not open input file -Quiet\nError: can not open input file more\n"),
    Case("--quiet after the file name", PROGRAM_FILE, 0, args=[FILE, "--quiet"],
         after=PROGRAM_OUT),
    Case("--help after the file name", PROGRAM_FILE, 0, args=[FILE, "--help"],
         stdout_check=help_check),
    Case("an option after -quiet", PROGRAM_FILE, 2, args=[FILE, "-quiet", "--check"],
         stdout=summary(2, 0)),
    Case("-- ends the options", PROGRAM_FILE, 0, args=["--", FILE, "-quiet"],
         after=PROGRAM_OUT),
    Case("a file name beginning with -- after --", PROGRAM_FILE, 0, file="--fw.hex",
         args=["--quiet", "--", "--fw.hex"], after=PROGRAM_OUT),
    Case("a file name beginning with -- as ./--", PROGRAM_FILE, 0, file="--fw.hex",
         args=["./--fw.hex"], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("a file name beginning with -- is taken as an option", PROGRAM_FILE, 1,
         file="--fw.hex", args=["--fw.hex"],
         stderr="Error: unknown option --fw.hex\n" + USAGE),
    Case("-quiet after -- is a file name", None, 1, args=["--", "-quiet"],
         stderr="Error: can not open input file -quiet\n"),
    Case("-- alone", None, 1, args=["--"], stderr=USAGE),
    Case("options without a file name", None, 1, args=["--quiet", "--output", OUT],
         stderr=USAGE),
    Case("unknown option", PROGRAM_FILE, 1, args=["--bogus", FILE],
         stderr="Error: unknown option --bogus\n" + USAGE),
    Case("unknown option before --help", None, 1, args=["--bogus", "--help"],
         stderr="Error: unknown option --bogus\n" + USAGE),
    Case("an option that takes no value given one", PROGRAM_FILE, 1, args=["--check=yes", FILE],
         stderr="Error: unknown option --check=yes\n" + USAGE),
    Case("--output without a file name", None, 1, args=["--output"],
         stderr="Error: option --output needs a file name\n" + USAGE),
    Case("--output= with an empty file name", PROGRAM_FILE, 1, args=["--output=", FILE],
         stderr="Error: option --output needs a file name\n" + USAGE),
    Case("--check with --output", PROGRAM_FILE, 1, args=["--check", "--output", OUT, FILE],
         stderr="Error: --check and --output can not be combined\n" + USAGE),

    # --output: the input is only read.
    Case("--output to a new file", PROGRAM_FILE, 0, args=["--output", OUT, FILE],
         stdout=PROGRAM_MESSAGES, outputs={OUT: PROGRAM_OUT}),
    Case("--output= to a new file gets 0666 less the umask", PROGRAM_FILE, 0,
         args=["--output=" + OUT, FILE], stdout=PROGRAM_MESSAGES, outputs={OUT: PROGRAM_OUT},
         umask=0o027, check=has_mode(OUT, 0o640), posix_only=True),
    Case("--output over an existing file keeps its permission bits", PROGRAM_FILE, 0,
         args=["--output", OUT, FILE], stdout=PROGRAM_MESSAGES, others={OUT: SIMPLE},
         outputs={OUT: PROGRAM_OUT}, setup=chmod_setup(OUT, 0o604), check=has_mode(OUT, 0o604),
         posix_only=True),
    Case("--output, the last one counts", PROGRAM_FILE, 0,
         args=["--output", "first.hex", "--output=" + OUT, FILE, "-quiet"],
         outputs={OUT: PROGRAM_OUT}),
    Case("--output with -quiet and one more argument", PROGRAM_FILE, 1,
         args=["--output", OUT, FILE, "-quiet", "more"],
         stderr="Error: --output takes one input file\n" + USAGE),
    Case("--output from a read-only file", PROGRAM_FILE, 0, args=["--output", OUT, FILE],
         stdout=PROGRAM_MESSAGES, outputs={OUT: PROGRAM_OUT}, setup=make_readonly,
         user="nobody"),
    Case("--output from a read-only file in a read-only directory", PROGRAM_FILE, 0,
         args=["--quiet", "--output", "w/" + OUT, FILE], outputs={"w/" + OUT: PROGRAM_OUT},
         setup=make_all_readonly, user="nobody-file", posix_only=True),
    Case("--output to a read-only file", PROGRAM_FILE, 1, args=["--output", OUT, FILE],
         stdout=PROGRAM_MESSAGES, stderr="Error: can not open output file out.hex\n",
         others={OUT: SIMPLE}, setup=chmod_setup(OUT, 0o444), user="nobody"),
    Case("--output into a missing directory", PROGRAM_FILE, 1,
         args=["--quiet", "--output", "missing/" + OUT, FILE],
         stderr="Error: can not open output file missing/out.hex\n"),
    Case("--output to a dangling symbolic link", PROGRAM_FILE, 1,
         args=["--quiet", "--output", OUT, FILE], setup=dangling_link_setup,
         stderr="Error: can not open output file out.hex\n", check=dangling_link_check,
         posix_only=True),
    Case("--output naming the input is the same as no option", PROGRAM_FILE, 0,
         args=["--output", FILE, FILE], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    # The messages name the input as given, as without the option.
    Case("--output naming the input another way is the same as no option", PROGRAM_FILE, 1,
         args=["--output", "./" + FILE, FILE], stdout=PROGRAM_MESSAGES,
         stderr="Error: can not open output file fw.hex\n", setup=make_readonly,
         user="nobody"),
    Case("--output, the input has a wrong checksum", lines(":0100000000FE", EOF_RECORD), 1,
         args=["--output", OUT, FILE],
         stderr="Error: wrong checksum 255 in line 1 in input file fw.hex\n"),
    Case("--output, the input holds only the end-of-file record", lines(EOF_RECORD), 1,
         args=["--output", OUT, FILE], stderr=NO_DATA),
    Case("--output, disk full", PROGRAM_FILE, 1, args=["--quiet", "--output", OUT, FILE],
         stderr="Error: can not write line 4 to output file out.hex\n",
         strace="write:error=ENOSPC:when=1", needs=("strace",), posix_only=True),
    Case("--output, rename fails", PROGRAM_FILE, 1, args=["--quiet", "--output", OUT, FILE],
         stderr="Error: can not write line 4 to output file out.hex\n", others={OUT: SIMPLE},
         strace="rename,renameat,renameat2:error=EIO", needs=("strace",), posix_only=True),

    # --output never replaces the file standard output or standard error
    # goes to: the lines written there before would be lost.
    Case("--output /dev/stdout while standard output is appended to a log", PROGRAM_FILE, 1,
         args=["--quiet", "--output", "/dev/stdout", FILE], stdout_file=LOG,
         others={LOG: b"earlier lines\n"},
         stderr="Error: can not open output file /dev/stdout\n", posix_only=True),
    Case("--output naming the log standard output is appended to", PROGRAM_FILE, 1,
         args=["--output", LOG, FILE], stdout_file=LOG, setup=write_file(LOG, b"earlier\n"),
         outputs={LOG: (b"earlier\n", PROGRAM_MESSAGES)},
         stderr="Error: can not open output file build.log\n"),
    Case("--output naming the log standard error is appended to", PROGRAM_FILE, 1,
         args=["--quiet", "--output", LOG, FILE], stderr_file=LOG,
         setup=write_file(LOG, b"earlier\n"),
         outputs={LOG: (b"earlier\n", "Error: can not open output file build.log\n")}),
    Case("--output naming a hard link of the log standard output goes to", PROGRAM_FILE, 1,
         args=["--quiet", "--output", "log-link", FILE], stdout_file=LOG,
         setup=lambda d: (write_file(LOG, b"earlier\n")(d),
                          os.link(os.path.join(d, LOG), os.path.join(d, "log-link"))),
         outputs={LOG: b"earlier\n", "log-link": b"earlier\n"},
         stderr="Error: can not open output file log-link\n", posix_only=True),
    Case("the input itself as standard output", PROGRAM_FILE, 1, args=["--quiet", FILE],
         stdout_file=FILE, stderr="Error: can not open output file fw.hex\n"),

    # --output naming the input: in place only where FILE leads to the
    # input's own name; a hard link is a file of its own.
    Case("--output to a hard link of the input replaces only the link", PROGRAM_FILE, 0,
         args=["--output", "hard.hex", FILE], stdout=PROGRAM_MESSAGES,
         setup=lambda d: os.link(os.path.join(d, FILE), os.path.join(d, "hard.hex")),
         outputs={"hard.hex": PROGRAM_OUT}, check=not_same_file(FILE, "hard.hex")),
    Case("the input given by a hard link, --output naming the other", PROGRAM_FILE, 0,
         args=["--quiet", "--output", FILE, "hard.hex"],
         setup=lambda d: os.link(os.path.join(d, FILE), os.path.join(d, "hard.hex")),
         after=PROGRAM_OUT, outputs={"hard.hex": PROGRAM_FILE},
         check=not_same_file(FILE, "hard.hex")),
    Case("--output to a symbolic link to the input is in place", PROGRAM_FILE, 0,
         args=["--output", "link.hex", FILE], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT,
         setup=lambda d: os.symlink(FILE, os.path.join(d, "link.hex")),
         check=is_link("link.hex", FILE)),
    Case("--output to a symbolic link to a hard link of the input", PROGRAM_FILE, 0,
         args=["--quiet", "--output", "link.hex", FILE],
         setup=lambda d: (os.link(os.path.join(d, FILE), os.path.join(d, "hard.hex")),
                          os.symlink("hard.hex", os.path.join(d, "link.hex"))),
         outputs={"hard.hex": PROGRAM_OUT},
         check=lambda d: is_link("link.hex", "hard.hex")(d) or not_same_file(FILE, "hard.hex")(d)),
    Case("--output naming the input through another directory is in place", PROGRAM_FILE, 0,
         file="sub/fw.hex", args=["--quiet", "--output", "sub/../sub/fw.hex", "sub/fw.hex"],
         setup=lambda d: os.link(os.path.join(d, "sub", FILE), os.path.join(d, "hard.hex")),
         outputs={"hard.hex": PROGRAM_FILE}, after=PROGRAM_OUT),

    # A new file gets what any new file in its directory gets.
    Case("--output, a new file in a directory with a default ACL gets what touch gives",
         PROGRAM_FILE, 0, args=["--quiet", "--output", "acl/" + OUT, FILE], umask=0o022,
         setup=default_acl_and_touched, outputs={"acl/" + OUT: PROGRAM_OUT},
         check=same_metadata("acl/" + OUT, "acl/touched"), needs=("setfacl",), posix_only=True),

    # --check: nothing is written.
    Case("--check, sequences to reorder", PROGRAM_FILE, 2, args=["--check", FILE],
         stdout=PROGRAM_PENDING + summary(2, 0)),
    Case("--check, all in the safe order", PROGRAM_OUT, 0, args=["--check", FILE],
         stdout=summary(0, 2)),
    Case("--check, no sequence", SIMPLE, 0, args=["--check", FILE], stdout=summary(0, 0)),
    Case("--check, one of each", MIXED_FILE, 2, args=["--check", FILE],
         stdout="Sequence to reorder at address 0x0200\n" + summary(1, 1)),
    Case("--check --quiet keeps the summary", PROGRAM_FILE, 2, args=["--check", "--quiet", FILE],
         stdout=summary(2, 0)),
    Case("--check with -quiet keeps the summary", PROGRAM_FILE, 2,
         args=["--check", FILE, "-quiet"], stdout=summary(2, 0)),
    Case("--check names the file as given", PROGRAM_OUT, 0, args=["--check", "./" + FILE],
         stdout=summary(0, 2, "./" + FILE)),
    Case("--check, wrong checksum", lines(*PROGRAM_LINES, record(1, 0, 0, b"\0", checksum=0x10),
                                          EOF_RECORD), 1, args=["--check", FILE],
         stderr="Error: wrong checksum 17 in line 3 in input file fw.hex\n"),
    Case("--check, unsupported record type", lines(record(2, 0, 2, b"\x10\x00"), EOF_RECORD), 1,
         args=["--check", FILE],
         stderr="Error: unsupported record type 2 in line 1 in input file fw.hex\n"
         + EXTENDED_HINT),
    Case("--check, only the end-of-file record", lines(EOF_RECORD), 1, args=["--check", FILE],
         stderr=NO_DATA),
    Case("--check, a lower-case end-of-file record", lines(*PROGRAM_LINES, ":00000001ff",
                                                           "garbage"), 2,
         args=["--check", FILE], stdout=PROGRAM_PENDING + summary(2, 0)),
    Case("--check, missing file", None, 1, args=["--check", FILE],
         stderr="Error: can not open input file fw.hex\n"),
    Case("--check, read-only file", PROGRAM_FILE, 2, args=["--check", FILE],
         stdout=PROGRAM_PENDING + summary(2, 0), setup=make_readonly, user="nobody"),
    Case("--check, read-only file in a read-only directory", PROGRAM_FILE, 2,
         args=["--check", FILE], stdout=PROGRAM_PENDING + summary(2, 0), setup=make_readonly,
         user="nobody-file", posix_only=True),

    # --check's report is its whole result: one that is lost fails the run.
    Case("--check, standard output a full device", PROGRAM_FILE, 1, args=["--check", FILE],
         stdout_file="/dev/full", stderr=OUTPUT_LOST, posix_only=True),
    Case("--check --quiet, standard output closed", PROGRAM_OUT, 1,
         args=["--check", "--quiet", FILE], no_stdout=True, stderr=OUTPUT_LOST, posix_only=True),
    Case("--check, standard output a closed pipe", PROGRAM_FILE, 1, args=["--check", FILE],
         stdout_closed=True, stderr=OUTPUT_LOST),

    # --extended: extended address and start address records.
    Case("--extended, a 16-bit file comes out as without the option", PROGRAM_FILE, 0,
         args=["--extended", FILE], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("--extended, segment bases as avr-objcopy writes them", SEGMENTS_FILE, 0,
         args=["--extended", FILE], stdout=SEGMENTS_REPLIES, after=SEGMENTS_OUT,
         check=peers_agree(SEGMENTS_FILE, 0x0110, 0x12010, 0x2FFF0, 0x30010),
         needs=("srec_cmp",)),
    Case("--extended, a second run changes nothing", SEGMENTS_OUT, 0, args=["--extended", FILE],
         after=SEGMENTS_OUT),
    Case("--extended, linear bases", lines(linear(0x0003), *data_records(0x8000, CODE),
                                           linear(0x0000), *data_records(0x0000, CODE),
                                           EOF_RECORD), 0,
         args=["--extended", FILE], stdout=replies(0x0010, 0x38010),
         after=extended_normal_form(image_of((0x0000, CODE_PATCHED),
                                             (0x38000, CODE_PATCHED)))),
    # One record across a window boundary, with a sequence across it.
    Case("--extended, a segment base off a 64 KB boundary", lines(
        segment(0x0800), *data_records(0x7FEC, CODE, 32), EOF_RECORD), 0,
         args=["--extended", FILE], stdout=replies(0xFFFC),
         after=extended_normal_form(image_of((0xFFEC, CODE_PATCHED)), segments=True),
         check=peers_agree(lines(segment(0x0800), *data_records(0x7FEC, CODE, 32), EOF_RECORD),
                           0xFFFC), needs=("srec_cmp",)),
    Case("--extended, segment bases reaching 1 MB give linear ones",
         lines(segment(0xF000), record(1, 0xFFFF, 0, b"\x01"), segment(0xFFFF),
               record(1, 0x0010, 0, b"\x02"), EOF_RECORD), 0, args=["--extended", FILE],
         after=extended_normal_form(image_of((0xFFFFF, b"\x01"), (0x100000, b"\x02")))),
    Case("--extended, a sequence across two windows", STRADDLE, 0, args=["--extended", FILE],
         stdout=replies(0xFFFC), after=STRADDLE_OUT),
    Case("--extended, windows far apart", lines(
        record(1, 0x0000, 0, b"\x01"), linear(0xFFFF), record(16, 0xFFF0, 0, bytes(range(16))),
        EOF_RECORD), 0, args=["--extended", FILE],
         after=extended_normal_form(image_of((0, b"\x01"), (0xFFFFFFF0, bytes(range(16)))))),
    # Records in descending order are laid out in ascending order; bytes a
    # few addresses apart share the memory for their gap, which holds no
    # byte and cuts no record and no sequence short.
    Case("--extended, windows in descending order, bytes a few apart", lines(
        linear(0x20), record(1, 0x0003, 0, b"\x07"), record(2, 0x0000, 0, b"\x05\x06"),
        linear(0x10), *data_records(0x2000, SEQUENCE), linear(0),
        record(4, 0x1005, 0, SEQUENCE[4:]), record(4, 0x1000, 0, SEQUENCE[:4]), EOF_RECORD), 0,
         args=["--extended", FILE], stdout=replies(0x102000),
         after=extended_normal_form(image_of(
             (0x1000, SEQUENCE[:4]), (0x1005, SEQUENCE[4:]), (0x102000, PATCHED),
             (0x200000, b"\x05\x06"), (0x200003, b"\x07")))),
    *[Case("--extended, a first record at 0x%X" % at,
           lines(record(4, at, 0, b"\1\2\3\4"), record(1, 0x100, 0, b"\5"), EOF_RECORD), 0,
           args=["--extended", FILE],
           after=normal_form(image_of((at, b"\1\2\3\4"), (0x100, b"\5"))))
      for at in (0, 1, 9, 10)],
    Case("--extended, data at 0xFFFF", lines(record(1, 0xFFFF, 0, b"\x01"), EOF_RECORD), 0,
         args=["--extended", FILE], after=b":01FFFF000100\r\n:00000001FF\r\n"),
    Case("--extended, nothing above 0xFFFF needs no base record", lines(
        linear(0x0000), *data_records(0x0100, CODE), EOF_RECORD), 0,
         args=["--extended", FILE], stdout=replies(0x0110),
         after=normal_form(image_of((0x0100, CODE_PATCHED)))),
    Case("--extended, EEPROM, fuses, lock bits and signature are never patched",
         SECTIONS_FILE, 0, args=["--extended", FILE], stdout=replies(0x0000, 0x7FFFF8),
         after=SECTIONS_OUT, check=peers_agree(SECTIONS_FILE, 0x0000, 0x7FFFF8),
         needs=("srec_cmp",)),
    Case("--extended, a start record is written once, last",
         lines(address_record(3, 0x12345678), *data_records(0x0100, CODE), segment(0x1000),
               *data_records(0, CODE), address_record(3, 0x12345678), EOF_RECORD), 0,
         args=["--quiet", "--extended", FILE],
         after=extended_normal_form(image_of((0x0100, CODE_PATCHED), (0x10000, CODE_PATCHED)),
                                    segments=True, start=(3, 0x12345678))),
    Case("--extended, a linear start record alone", lines(address_record(5, 0x00000100),
                                                          EOF_RECORD), 0,
         args=["--extended", FILE], after=b":0400000500000100F6\r\n:00000001FF\r\n"),
    Case("--extended, only the end-of-file record", lines(EOF_RECORD), 1,
         args=["--extended", FILE], stderr=NO_DATA),
    Case("--extended, only a lower-case end-of-file record", lines(":00000001ff"), 1,
         args=["--extended", "--check", FILE], stderr=NO_DATA),
    Case("--extended, a lower-case end-of-file record", lines(
        segment(0x1000), *data_records(0, CODE), ":00000001fF", segment(0x2000), "garbage"), 0,
         args=["--extended", FILE], stdout=replies(0x10010),
         after=extended_normal_form(image_of((0x10000, CODE_PATCHED)), segments=True)),
    Case("--extended --check counts below 0x800000 only", SECTIONS_FILE, 2,
         args=["--extended", "--check", FILE],
         stdout=replies(0x0000, 0x7FFFF8, text="Sequence to reorder at address 0x%04X\n")
         + summary(2, 0)),
    Case("--extended --check after a run", SECTIONS_OUT, 0, args=["--check", "--extended", FILE],
         stdout=summary(0, 2)),
    Case("--extended --output", SEGMENTS_FILE, 0, args=["--extended", "--output", OUT, FILE],
         stdout=SEGMENTS_REPLIES, outputs={OUT: SEGMENTS_OUT}),
    Case("--extended, read-only file", SEGMENTS_FILE, 1, args=["--extended", FILE],
         stdout=SEGMENTS_REPLIES, stderr="Error: can not open output file fw.hex\n",
         setup=make_readonly, user="nobody"),

    # --sei: the prologue of handlers that run with interrupts enabled.
    Case("--sei, the handler prologue and the usual form", NOBLOCK_FILE, 0,
         args=["--sei", FILE], stdout=replies(0x0105, 0x010E),
         after=normal_form(image_of((0x0100, NOBLOCK_SEI)))),
    Case("without --sei the handler prologue stays as it is", NOBLOCK_FILE, 0, args=[FILE],
         stdout=replies(0x010E), after=normal_form(image_of((0x0100, NOBLOCK_MAIN_ONLY)))),
    Case("--sei after the file name, a second run changes nothing",
         normal_form(image_of((0x0100, NOBLOCK_SEI))), 0, args=[FILE, "--sei"]),
    Case("--check --sei lists and counts the handler prologue", NOBLOCK_FILE, 2,
         args=["--check", "--sei", FILE], stdout=pending(0x0105, 0x010E) + summary(2, 1)),
    Case("--check without --sei does not", NOBLOCK_FILE, 2, args=["--check", FILE],
         stdout=pending(0x010E) + summary(1, 0)),
    Case("--check --sei after the patch", normal_form(image_of((0x0100, NOBLOCK_SEI))), 0,
         args=["--check", "--sei", FILE], stdout=summary(0, 3)),
    Case("--sei --extended, above 64 KB and across two windows", NOBLOCK_FAR, 0,
         args=["--sei", "--extended", FILE], stdout=replies(0x0105, 0x010E, 0x1FFFC),
         after=NOBLOCK_FAR_OUT,
         check=peers_agree(NOBLOCK_FAR, 0x0105, 0x010E, 0x1FFFC), needs=("srec_cmp",)),
    Case("--sei --extended --check", NOBLOCK_FAR, 2, args=["--extended", "--check", "--sei", FILE],
         stdout=pending(0x0105, 0x010E, 0x1FFFC) + summary(3, 1)),

    # --spl-first and --all-forms: the task switch, and every form at once.
    forms_case("without an option only the usual form", [FILE], "main"),
    forms_case("--spl-first, the task switch", ["--spl-first", FILE], "spl_first"),
    forms_case("--sei alone leaves the task switch", ["--sei", FILE], "sei"),
    forms_case("--spl-first --sei, its SEI kind too", ["--spl-first", "--sei", FILE], *ALL_FORMS),
    forms_case("--all-forms is --sei --spl-first", ["--all-forms", FILE], *ALL_FORMS),
    forms_case("--all-forms after the file name, and with --sei", ["--sei", FILE, "--all-forms"],
               *ALL_FORMS),
    Case("--all-forms, a second run changes nothing",
         normal_form(image_of((0x0100, forms_after(*ALL_FORMS)[0]))), 0,
         args=["--all-forms", FILE]),
    Case("--check --spl-first lists and counts the task switch", FORMS_FILE, 2,
         args=["--check", "--spl-first", FILE], stdout=pending(0x0105, 0x010E) + summary(2, 1)),
    Case("--check --all-forms", FORMS_FILE, 2, args=["--check", "--all-forms", FILE],
         stdout=pending(0x0105, 0x010E, 0x0117, 0x011F) + summary(4, 3)),
    Case("--check --sei --spl-first", FORMS_FILE, 2, args=["--check", "--sei", "--spl-first", FILE],
         stdout=pending(0x0105, 0x010E, 0x0117, 0x011F) + summary(4, 3)),
    Case("--check without an option", FORMS_FILE, 2, args=["--check", FILE],
         stdout=pending(0x010E) + summary(1, 0)),
    Case("--check --all-forms after the patch",
         normal_form(image_of((0x0100, forms_after(*ALL_FORMS)[0]))), 0,
         args=["--check", "--all-forms", FILE], stdout=summary(0, 7)),
    Case("--spl-first --extended, above 64 KB and across two windows", SWITCH_FAR, 0,
         args=["--spl-first", "--extended", FILE], stdout=replies(0x0105, 0x010E, 0x1FFFC),
         after=extended_normal_form(image_of((0x0100, forms_after("main", "spl_first")[0]),
                                             (0x1FFFC, SWITCH_PATCHED)), segments=True),
         check=peers_agree(SWITCH_FAR, 0x0105, 0x010E, 0x1FFFC), needs=("srec_cmp",)),
    Case("--extended without --spl-first", SWITCH_FAR, 0, args=["--extended", FILE],
         stdout=replies(0x010E),
         after=extended_normal_form(image_of((0x0100, forms_after("main")[0]),
                                             (0x1FFFC, SWITCH)), segments=True)),
    Case("--all-forms --extended --check", SWITCH_FAR, 2,
         args=["--extended", "--check", "--all-forms", FILE],
         stdout=pending(0x0105, 0x010E, 0x0117, 0x011F, 0x1FFFC) + summary(5, 3)),
    Case("--spl-first=yes is an unknown option", FORMS_FILE, 1, args=["--spl-first=yes", FILE],
         stderr="Error: unknown option --spl-first=yes\n" + USAGE),

    # --extended: what is refused, in the order the checks come.
    Case("--extended, a base record of three bytes", lines(
        record(3, 0, 2, b"\x10\x00\x00"), *PROGRAM_LINES, EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: wrong byte count 3 for record type 2 in line 1 in input file fw.hex\n"),
    Case("--extended, a start record of two bytes", lines(
        *PROGRAM_LINES, record(2, 0, 5, b"\x01\x00"), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: wrong byte count 2 for record type 5 in line 3 in input file fw.hex\n"),
    Case("--extended, a base record with an address", lines(
        record(2, 0x0010, 4, b"\x00\x01"), EOF_RECORD), 1, args=["--extended", FILE],
         stderr="Error: wrong address field 0x0010 for record type 4 in line 1 in input file "
                "fw.hex\n"),
    Case("--extended, data past the end of its window", lines(
        linear(0x0001), record(16, 0xFFF8, 0, bytes(16)), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: data beyond the end of its 64 KB window in line 2 in input file "
                "fw.hex\n"),
    Case("--extended, the address range is checked in the first reading", lines(
        record(1, 0, 0, b"\0", checksum=0x10), segment(0x1000), record(2, 0, 2, b"\x10\x00"),
        record(3, 0, 4, b"\0\0\0"), EOF_RECORD), 1, args=["--extended", FILE],
         stderr="Error: wrong byte count 3 for record type 4 in line 4 in input file fw.hex\n"),
    Case("--extended, record type 6", lines(*PROGRAM_LINES, record(0, 0, 6), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: unsupported record type 6 in line 3 in input file fw.hex\n"),
    Case("--extended, a base record cut short", lines(":02000004000", EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: record too short for its byte count in line 1 in input file fw.hex\n"),
    Case("--extended, double entry under two bases", lines(
        linear(0x0001), record(4, 0x0000, 0, b"\1\2\3\4"), segment(0x0FFF),
        record(1, 0x0012, 0, b"\5"), EOF_RECORD), 1, args=["--extended", FILE],
         stderr="Error: double entry at address 0x10002, line 4 in input file fw.hex\n"),
    Case("--extended, wrong checksum in a base record", lines(
        *PROGRAM_LINES, record(2, 0, 4, b"\x00\x01", checksum=0xF8), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: wrong checksum 255 in line 3 in input file fw.hex\n"),
    Case("--extended, text after the checksum of a start record", lines(
        address_record(5, 0x100) + " :00", EOF_RECORD), 1, args=["--extended", FILE],
         stderr="Error: text after the checksum in line 1 in input file fw.hex\n"),
    Case("--extended, two start records differ in value", lines(
        address_record(5, 0x100), *PROGRAM_LINES, address_record(5, 0x200), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: start address in line 4 differs from the one in line 1 in input file "
                "fw.hex\n"),
    Case("--extended, two start records differ in type", lines(
        address_record(3, 0x100), address_record(5, 0x100), EOF_RECORD), 1,
         args=["--extended", FILE],
         stderr="Error: start address in line 2 differs from the one in line 1 in input file "
                "fw.hex\n"),

    # What is read, and where reading ends.
    Case("only the end-of-file record", lines(EOF_RECORD), 1, stderr=NO_DATA),
    Case("only an empty data record at address 0", lines(record(0, 0, 0), EOF_RECORD), 1,
         stderr=NO_DATA),
    Case("empty file", b"", 1, stderr="Error: can not read line 1 from input file fw.hex\n"),
    Case("no end-of-file record after a line break", lines(*data_records(0, b"\1\2\3", 1)), 1,
         stderr="Error: can not read line 4 from input file fw.hex\n"),
    Case("no end-of-file record and no last line break",
         lines(*data_records(0, b"\1\2\3", 1), final_eol=False), 0,
         after=normal_form(image_of((0, b"\1\2\3")))),
    Case("text after the end-of-file record is never read",
         lines(record(1, 0x1234, 0, b"\xAB"), EOF_RECORD, ":0100000000FE", "garbage"), 0,
         after=SIMPLE_OUT),
    Case("end-of-file record with blanks and a carriage return",
         lines(record(1, 0x1234, 0, b"\xAB"), EOF_RECORD + "   \r"), 0, after=SIMPLE_OUT),
    Case("long end-of-file line is still the end",
         lines(record(1, 0x1234, 0, b"\xAB"), EOF_RECORD + " " * 300), 0, after=SIMPLE_OUT),
    # The end-of-file record's digits may be of either case; nothing after
    # it is read, in either reading.
    *[Case("end-of-file record %s" % eof, lines(SIMPLE_LINE, eof, ":0100000000FE", "garbage"), 0,
           after=SIMPLE_OUT) for eof in (":00000001ff", ":00000001Ff", ":00000001fF")],
    Case("only a lower-case end-of-file record", lines(":00000001ff"), 1, stderr=NO_DATA),
    Case("an end-of-file record with another checksum is a record of type 1",
         lines(SIMPLE_LINE, ":00000001FE", EOF_RECORD), 1,
         stderr="Error: unsupported record type 1 in line 2 in input file fw.hex\n"),
    Case("CR LF input", lines(*PROGRAM_LINES, EOF_RECORD, eol="\r\n"), 0,
         stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("lower-case digits", lines(":01123400ab0e", EOF_RECORD), 0, after=SIMPLE_OUT),
    Case("lenient field text: a sign in the byte count",
         lines(":+1123400AB0E", EOF_RECORD), 0, after=SIMPLE_OUT),
    # A field reads up to its first character that is no digit, as strtol
    # reads it, and as 0 where that is its first one (after blanks, a sign or
    # "0x"): "x4" is type 0, and "-F" is -0xF, so 0xF1 in the checksum.
    *[Case("lenient field text: %s" % name, lines(line, EOF_RECORD), 0,
           after=hex_file([written, EOF_RECORD], eol="\r\n"))
      for name, line, written in (
          ("a type field x4 is a data record", ":010000x4AB54", ":01000000AB54"),
          ("a checksum -F stands for F1", ":010000000E-F", ":010000000EF1"),
          ("a checksum of blanks reads as 0", ":01000000FF  ", ":01000000FF00"))],

    # Records that are refused, in the order the checks come.
    Case("wrong checksum", lines(":0100000000FE", EOF_RECORD), 1,
         stderr="Error: wrong checksum 255 in line 1 in input file fw.hex\n"),
    Case("wrong checksum in the last record, with a sequence before it",
         lines(*PROGRAM_LINES, record(1, 0, 0, b"\0", checksum=0x10), EOF_RECORD), 1,
         stderr="Error: wrong checksum 17 in line 3 in input file fw.hex\n"),
    Case("extended address record", lines(record(2, 0, 2, b"\x10\x00"), *PROGRAM_LINES,
                                          EOF_RECORD), 1,
         stderr="Error: unsupported record type 2 in line 1 in input file fw.hex\n"
         + EXTENDED_HINT),
    Case("start address record after the data",
         lines(*PROGRAM_LINES, record(4, 0, 5, b"\0\0\1\0"), EOF_RECORD), 1,
         stderr="Error: unsupported record type 5 in line 3 in input file fw.hex\n"
         + EXTENDED_HINT),
    Case("double entry", lines(record(4, 0x000E, 0, b"\1\2\3\4"),
                               record(1, 0x0010, 0, b"\5"), EOF_RECORD), 1,
         stderr="Error: double entry at address 0x0010, line 2 in input file fw.hex\n"),
    Case("double entry is found before the checksum",
         lines(record(1, 0x0010, 0, b"\5"), record(1, 0x0010, 0, b"\5", checksum=0), EOF_RECORD),
         1, stderr="Error: double entry at address 0x0010, line 2 in input file fw.hex\n"),
    Case("record type is checked before the checksum",
         lines(record(1, 0, 3, b"\5", checksum=0), EOF_RECORD), 1,
         stderr="Error: unsupported record type 3 in line 1 in input file fw.hex\n"
         + EXTENDED_HINT),

    # What may stand around a record: the start character, and only white
    # space after the checksum. Both are checked after the checksum.
    Case("byte-order mark before the first record",
         b"\xef\xbb\xbf" + lines(*data_records(0, PROGRAM, 16), EOF_RECORD), 1,
         stderr="Error: line 1 does not begin with ':' in input file fw.hex\n"),
    Case("leading blanks shift a record into an empty one",
         lines(SIMPLE_LINE, "  " + record(16, 0xF000, 0, bytes(range(16))), EOF_RECORD), 1,
         stderr="Error: line 2 does not begin with ':' in input file fw.hex\n"),
    Case("a line of eleven blanks", lines(SIMPLE_LINE, " " * 11, EOF_RECORD), 1,
         stderr="Error: line 2 does not begin with ':' in input file fw.hex\n"),
    Case("a wrong checksum comes before the start character",
         lines(" 0100000000FE", EOF_RECORD), 1,
         stderr="Error: wrong checksum 255 in line 1 in input file fw.hex\n"),
    Case("two records on one line", lines(":0100000055AA:010001006698", EOF_RECORD), 1,
         stderr="Error: text after the checksum in line 1 in input file fw.hex\n"),
    Case("carriage returns alone as line ends",
         lines(*data_records(0, b"\1\2\3", 1), EOF_RECORD, eol="\r"), 1,
         stderr="Error: text after the checksum in line 1 in input file fw.hex\n"),
    Case("a NUL after the checksum", lines(SIMPLE_LINE + "\0", EOF_RECORD), 1,
         stderr="Error: text after the checksum in line 1 in input file fw.hex\n"),
    Case("white space after the checksum",
         lines(SIMPLE_LINE + " \t\v\f\r", EOF_RECORD, eol="\r\n"), 0, after=SIMPLE_OUT),
    Case("a wrong checksum comes before the text after it",
         lines(":0100000055AB:010001006698", EOF_RECORD), 1,
         stderr="Error: wrong checksum 1 in line 1 in input file fw.hex\n"),

    # The writer's normal form.
    Case("empty data record stores nothing", lines(record(0, 0x0040, 0), record(1, 0x1234, 0,
                                                                               b"\xAB"),
                                                   EOF_RECORD), 0, after=SIMPLE_OUT),
    Case("only an empty data record", lines(record(0, 0x0040, 0), EOF_RECORD), 0,
         after=b":00000001FF\r\n"),
    Case("runs split at a gap", lines(record(4, 0, 0, b"\1\2\3\4"), record(2, 5, 0, b"\6\7"),
                                      EOF_RECORD), 0,
         after=b":0400000001020304F2\r\n:020005000607EC\r\n:00000001FF\r\n"),
    Case("long runs cut from their own start",
         lines(*data_records(0x0003, bytes(range(20)), 20), EOF_RECORD), 0,
         after=hex_file(data_records(0x0003, bytes(range(20))) + [EOF_RECORD], eol="\r\n")),
    Case("last byte at 0xFFFE", lines(record(2, 0xFFFD, 0, b"\1\2"), EOF_RECORD), 0,
         after=b":02FFFD000102FF\r\n:00000001FF\r\n"),

    # Input the file format cannot describe.
    Case("data at 0xFFFF", lines(record(1, 0xFFFF, 0, b"\1"), EOF_RECORD), 1,
         stderr="Error: data beyond address 0xFFFE in line 1 in input file fw.hex\n"),
    Case("data wrapping past 0xFFFF",
         lines(record(1, 0, 0, b"\1"), record(2, 0xFFFF, 0, b"\1\2"), EOF_RECORD), 1,
         stderr="Error: data beyond address 0xFFFE in line 2 in input file fw.hex\n"),
    Case("record cut short", lines(":0100FF00", EOF_RECORD), 1,
         stderr="Error: record too short for its byte count in line 1 in input file fw.hex\n"),
    Case("record cut short by a NUL", lines(":0100\x000000AA55", EOF_RECORD), 1,
         stderr="Error: record too short for its byte count in line 1 in input file fw.hex\n"),
    Case("record missing its checksum", lines(":01000000AA", EOF_RECORD), 1,
         stderr="Error: record too short for its byte count in line 1 in input file fw.hex\n"),
    Case("121 data bytes fit the line limit", lines(max_record(121), EOF_RECORD), 0,
         after=normal_form(image_of((0, bytes(range(121)))))),
    Case("121 data bytes with CR LF fit the line limit",
         lines(max_record(121), EOF_RECORD, eol="\r\n"), 0,
         after=normal_form(image_of((0, bytes(range(121)))))),
    Case("122 data bytes are over the line limit", lines(max_record(122), EOF_RECORD), 1,
         stderr="Error: line 1 longer than 254 characters in input file fw.hex\n"),
    Case("254 characters and a line break are over the limit",
         lines(record(0, 0, 0), max_record(121) + " ", EOF_RECORD), 1,
         stderr="Error: line 2 longer than 254 characters in input file fw.hex\n"),
    Case("254 characters and CR LF are over the limit",
         lines(record(0, 0, 0), max_record(121) + " ", EOF_RECORD, eol="\r\n"), 1,
         stderr="Error: line 2 longer than 254 characters in input file fw.hex\n"),

    # Replacing the file.
    Case("permission bits are kept", SIMPLE, 0, after=SIMPLE_OUT, setup=MODE_640[0],
         check=MODE_640[1], posix_only=True),
    Case("execute bits are kept", SIMPLE, 0, after=SIMPLE_OUT, setup=MODE_755[0],
         check=MODE_755[1], posix_only=True),
    Case("symbolic link: the file it points to is replaced", PROGRAM_FILE, 0,
         stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT, setup=symlink_setup, check=symlink_check),
    # On Windows (Wine maps a file without write bits to the read-only
    # attribute) the attribute binds everyone, so there is no user to drop to.
    Case("read-only file", PROGRAM_FILE, 1, stdout=PROGRAM_MESSAGES,
         stderr="Error: can not open output file fw.hex\n", setup=make_readonly, user="nobody"),
    Case("read-only file, both streams on one pipe", PROGRAM_FILE, 1,
         stdout=PROGRAM_MESSAGES + "Error: can not open output file fw.hex\n",
         setup=make_readonly, user="nobody", merged=True),
    Case("directory not writable", PROGRAM_FILE, 1, stdout=PROGRAM_MESSAGES,
         stderr="Error: can not open output file fw.hex\n", user="nobody-file",
         posix_only=True),
    Case("write fails: disk full", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: can not write line 4 to output file fw.hex\n",
         strace="write:error=ENOSPC:when=1", needs=("strace",), posix_only=True),
    Case("sync fails", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: can not write line 4 to output file fw.hex\n",
         strace="fsync:error=EIO:when=1", needs=("strace",), posix_only=True),
    Case("rename fails", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: can not write line 4 to output file fw.hex\n",
         strace="rename,renameat,renameat2:error=EIO", needs=("strace",), posix_only=True),
    Case("write fails: file size limit", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: can not write line 4 to output file fw.hex\n", file_size_limit=16),

    # A rename the directory refuses: the file may not be replaced.
    Case("rename refused", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: can not open output file fw.hex\n",
         strace="rename,renameat,renameat2:error=EPERM", needs=("strace",), posix_only=True),
    Case("--output, rename refused", PROGRAM_FILE, 1, args=["--quiet", "--output", OUT, FILE],
         stderr="Error: can not open output file out.hex\n",
         strace="rename,renameat,renameat2:error=EACCES", needs=("strace",), posix_only=True),
    Case("another user's file in a sticky directory", PROGRAM_FILE, 1,
         file="shared/fw.hex", args=["shared/fw.hex"], stdout=PROGRAM_MESSAGES,
         stderr="Error: can not open output file shared/fw.hex\n",
         setup=give_out("shared", 0o1777, BOB, OUTSIDE, 0o666), user="alice",
         check=has_status("shared/fw.hex", BOB, OUTSIDE, 0o666), posix_only=True),
    # The temporary file could be created there but neither renamed nor
    # removed again: refused before it is made.
    Case("append-only directory", PROGRAM_FILE, 1, file="log/fw.hex", args=["log/fw.hex"],
         stdout=PROGRAM_MESSAGES, stderr="Error: can not open output file log/fw.hex\n",
         setup=append_only("log"), teardown=not_append_only("log"), needs=("chattr",),
         posix_only=True),
    Case("--output into an append-only directory", PROGRAM_FILE, 1,
         args=["--quiet", "--output", "log/" + OUT, FILE],
         stderr="Error: can not open output file log/out.hex\n",
         setup=append_only("log"), teardown=not_append_only("log"), needs=("chattr",),
         posix_only=True),

    # A file of another owner, rewritten by a user who may write it. The
    # owner and group are kept where the user may give them (the group
    # alone, if need be); what cannot be kept takes its set-ID bit along,
    # and a group that is not kept takes its access too, so that the new
    # file grants no group what the old one did not.
    Case("another user's file of a shared group keeps its group", PROGRAM_FILE, 0,
         file="shared/fw.hex", args=["--quiet", "shared/fw.hex"], after=PROGRAM_OUT,
         setup=give_out("shared", 0o775, BOB, DEV, 0o660, directory_group=DEV), user="alice",
         check=has_status("shared/fw.hex", ALICE, DEV, 0o660), posix_only=True),
    Case("another user's set-ID file keeps the set-group-ID bit only", PROGRAM_FILE, 0,
         file="shared/fw.hex", args=["--quiet", "shared/fw.hex"], after=PROGRAM_OUT,
         setup=give_out("shared", 0o775, BOB, DEV, 0o6770, directory_group=DEV), user="alice",
         check=has_status("shared/fw.hex", ALICE, DEV, 0o2770), posix_only=True),
    Case("another user's file of a group the user is not in", PROGRAM_FILE, 0,
         file="shared/fw.hex", args=["--quiet", "shared/fw.hex"], after=PROGRAM_OUT,
         setup=give_out("shared", 0o777, BOB, OUTSIDE, 0o2666), user="alice",
         check=has_status("shared/fw.hex", ALICE, USERS, 0o606), posix_only=True),
    Case("another user's file with an ACL, of a group the user is not in", PROGRAM_FILE, 0,
         file="shared/fw.hex", args=["--quiet", "shared/fw.hex"], after=PROGRAM_OUT,
         setup=give_out("shared", 0o777, BOB, OUTSIDE, 0o660,
                        acl="u:%d:rw,g::rw,g:%d:rw,m::rw,o::-" % (CAROL, DEV)),
         user="alice", check=has_status("shared/fw.hex", ALICE, USERS, 0o660, acl={
             "user::rw-", "user:%d:rw-" % CAROL, "group::---", "group:%d:rw-" % DEV,
             "mask::rw-", "other::---"}),
         needs=("setfacl", "getfacl"), posix_only=True),
    Case("another user's file, rewritten by root, keeps everything", PROGRAM_FILE, 0,
         file="shared/fw.hex", args=["--quiet", "shared/fw.hex"], after=PROGRAM_OUT,
         setup=give_out("shared", 0o755, BOB, OUTSIDE, 0o6750),
         check=has_status("shared/fw.hex", BOB, OUTSIDE, 0o6750), posix_only=True),
    # Root may open any file for writing, and rewrites it as sed -i does.
    Case("a read-only file rewritten by root", PROGRAM_FILE, 0, args=["--quiet", FILE],
         after=PROGRAM_OUT, setup=as_root(make_readonly), check=has_mode(FILE, 0o444),
         posix_only=True),

    # What the new file keeps of the old one.
    Case("access control list and user attribute are kept", SIMPLE, 0, after=SIMPLE_OUT,
         setup=KEEP_ACL[0], check=KEEP_ACL[1], needs=("setfacl",), posix_only=True),
    Case("no ACL from the directory's default ACL", SIMPLE, 0, after=SIMPLE_OUT,
         setup=NO_ACL_FROM_DIRECTORY[0], check=NO_ACL_FROM_DIRECTORY[1], needs=("setfacl",),
         posix_only=True),
    Case("an ACL that can not be carried over", SIMPLE, 1,
         stderr="Error: can not open output file fw.hex\n", setup=KEEP_ONLY_ACL[0],
         check=KEEP_ONLY_ACL[1], strace="fsetxattr:error=EOPNOTSUPP",
         needs=("setfacl", "strace"), posix_only=True),

    # The file changing under the tool: another program acts while the tool
    # is held at one call, and keeps what it wrote.
    Case("file replaced between the two readings", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n", after=OTHER,
         strace="fcntl:%s:when=1" % DELAY, meanwhile=replace_file(FILE, OTHER),
         needs=("strace",), posix_only=True),
    Case("link re-pointed between the two readings", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n",
         after=OTHER, setup=two_targets_setup,
         check=expect_file(os.path.join("real", FILE), PROGRAM_FILE),
         strace="fcntl:%s:when=1" % DELAY, meanwhile=repoint_link, needs=("strace",),
         posix_only=True),
    Case("link re-pointed before the write", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n",
         after=OTHER, setup=two_targets_setup,
         check=expect_file(os.path.join("real", FILE), PROGRAM_FILE),
         strace="getcwd:%s:when=1" % DELAY, meanwhile=repoint_link, needs=("strace",),
         posix_only=True),
    Case("file rewritten during the write", PROGRAM_FILE, 1, args=[FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n", after=OTHER,
         strace="fsync:%s:when=1" % DELAY, meanwhile=write_file(FILE, OTHER),
         needs=("strace",), posix_only=True),

    # Every byte read must come from the file the first reading opened, as
    # it was then, in both modes.
    Case("file rewritten in place during the second reading", BIG_FILE, 1,
         args=[FILE, "-quiet"], stderr="Error: input file fw.hex changed while it was read\n",
         after=BIG_OTHER, strace_read=(FILE, 5), meanwhile=write_file(FILE, BIG_OTHER),
         needs=("strace",), posix_only=True),
    Case("--output, input rewritten in place during the second reading", BIG_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n", after=BIG_OTHER,
         strace_read=(FILE, 5), meanwhile=write_file(FILE, BIG_OTHER), needs=("strace",),
         posix_only=True),
    Case("--output, input rewritten in place during the first reading", BIG_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n", after=BIG_OTHER,
         strace_read=(FILE, 2), meanwhile=write_file(FILE, BIG_OTHER), needs=("strace",),
         posix_only=True),
    Case("--output, input rewritten between the readings, its times set back", PROGRAM_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"],
         stderr="Error: input file fw.hex changed while it was read\n", after=OTHER_PROGRAM_FILE,
         strace="fcntl:%s:when=2" % DELAY,
         meanwhile=rewrite_file_keeping_times(FILE, OTHER_PROGRAM_FILE),
         needs=("strace",), posix_only=True),
    Case("file rewritten during the write, its times set back", PROGRAM_FILE, 1,
         args=[FILE, "-quiet"], stderr="Error: input file fw.hex changed while it was read\n",
         after=OTHER_PROGRAM_FILE, strace="fsync:%s:when=1" % DELAY,
         meanwhile=rewrite_file_keeping_times(FILE, OTHER_PROGRAM_FILE), needs=("strace",),
         posix_only=True),
    Case("a large file read in several blocks", BIG_FILE, 0, after=BIG_OUT),

    # --output: a file that another program puts at FILE meanwhile, or
    # replaces or rewrites there, is kept.
    Case("--output, a file appears at FILE during the write", PROGRAM_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"],
         stderr="Error: output file out.hex changed while it was written\n",
         outputs={OUT: OTHER}, strace="fsync:%s:when=1" % DELAY,
         meanwhile=write_file(OUT, OTHER, "xb"), needs=("strace",), posix_only=True),
    Case("--output, FILE replaced during the write", PROGRAM_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"], setup=write_file(OUT, SIMPLE),
         stderr="Error: output file out.hex changed while it was written\n",
         outputs={OUT: OTHER}, strace="fsync:%s:when=1" % DELAY,
         meanwhile=replace_file(OUT, OTHER), needs=("strace",), posix_only=True),
    Case("--output, FILE rewritten during the write, its times set back", PROGRAM_FILE, 1,
         args=["--output", OUT, FILE, "-quiet"], setup=write_file(OUT, PROGRAM_OUT),
         stderr="Error: output file out.hex changed while it was written\n",
         outputs={OUT: PROGRAM_OUT[::-1]}, strace="fsync:%s:when=1" % DELAY,
         meanwhile=rewrite_file_keeping_times(OUT, PROGRAM_OUT[::-1]), needs=("strace",),
         posix_only=True),

    # Standard output lost, each way it can be: reported once, status 1.
    # A patch run's lines are its log: every file is still patched. The
    # report of --check is its whole result: the files after the one whose
    # report was lost are not checked (bad.hex would be reported).
    *[case for way, lost in OUTPUT_LOST_WAYS for case in (
        Case("standard output %s: every file patched, the loss reported once" % way,
             PROGRAM_FILE, 1, args=[FILE, "b.hex", "done.hex"], after=PROGRAM_OUT,
             inputs={"b.hex": (MIXED_FILE, MIXED_OUT), "done.hex": (PROGRAM_OUT, PROGRAM_OUT)},
             stderr=OUTPUT_LOST, **lost),
        Case("standard output %s, --quiet: nothing lost" % way, PROGRAM_FILE, 0,
             args=["--quiet", FILE, "b.hex"], after=PROGRAM_OUT,
             inputs={"b.hex": (MIXED_FILE, MIXED_OUT)}, **lost),
        Case("standard output %s, --check: no file checked after the lost report" % way,
             PROGRAM_FILE, 1, args=["--check", FILE, "b.hex", "bad.hex"],
             inputs={"b.hex": (MIXED_FILE, UNCHANGED), "bad.hex": (WRONG_CHECKSUM, UNCHANGED)},
             stderr=OUTPUT_LOST, **lost))],
    Case("standard output closed, --output", PROGRAM_FILE, 1, args=["--output", OUT, FILE],
         outputs={OUT: PROGRAM_OUT}, no_stdout=True, stderr=OUTPUT_LOST, posix_only=True),
    Case("standard output a closed pipe, read-only file", PROGRAM_FILE, 1,
         stderr="Error: can not open output file fw.hex\n" + OUTPUT_LOST, setup=make_readonly,
         user="nobody", stdout_closed=True),

    # Signals.
    # Every signal that would end the tool and can be caught removes the
    # temporary file first, then ends it as it would have, with a core dump
    # where the signal makes one.
    *[Case("%s during the write" % name, PROGRAM_FILE, -number, args=[FILE, "-quiet"],
           strace="fsync:signal=%d:when=1" % number, dumps_core=name in CORE_SIGNALS,
           held_by=tuple(w for w, held in WRAPPER_SIGNALS.items() if name in held),
           needs=("strace",), posix_only=True) for name, number in ENDING_SIGNAL_NUMBERS],
    *[Case("%s ignored from the start stays ignored" % name, PROGRAM_FILE, 0,
           args=[FILE, "-quiet"], after=PROGRAM_OUT, ignored_signals=(name,),
           strace="fsync:signal=%s:when=1" % name, needs=("strace",), posix_only=True)
      for name in ("SIGHUP", "SIGUSR1")],

    # Only a regular file is read, and nothing waits for a FIFO.
    Case("FIFO", None, 1, stderr="Error: can not open input file fw.hex\n", setup=make_fifo,
         posix_only=True),
    Case("directory", None, 1, stderr="Error: can not open input file fw.hex\n",
         setup=make_directory),
    Case("device", None, 1, args=["/dev/null"],
         stderr="Error: can not open input file /dev/null\n", posix_only=True),
    Case("NUL device", None, 1, args=["NUL"], stderr="Error: can not open input file NUL\n",
         windows_only=True),
    Case("/dev/stdin from the file", PROGRAM_FILE, 0, args=["/dev/stdin"],
         stdin_file=FILE, stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT, posix_only=True),

    # File names: the path given is the file used, or none is.
    Case("spaces in the directory and file name", PROGRAM_FILE, 0,
         file="firmware dir/fw 1.hex", args=["firmware dir/fw 1.hex"],
         stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("non-ASCII file name", PROGRAM_FILE, 0, file="Überstrom-€-漢.hex",
         args=["Überstrom-€-漢.hex"], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("non-ASCII name in the error message", None, 1, args=["Größe.hex"],
         stderr="Error: can not open input file Größe.hex\n"),
    Case("a name of 255 bytes", PROGRAM_FILE, 0, file=LONG_NAME, args=[LONG_NAME],
         stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    Case("a long non-ASCII name", PROGRAM_FILE, 0, file=LONG_NON_ASCII_NAME,
         args=[LONG_NON_ASCII_NAME], stdout=PROGRAM_MESSAGES, after=PROGRAM_OUT),
    # An ANSI code page maps the fullwidth letter to a plain "f" ("best fit"),
    # which would open fw.hex instead.
    Case("look-alike name does not open another file", PROGRAM_FILE, 1, args=["\uff46w.hex"],
         stderr="Error: can not open input file \uff46w.hex\n"),
]


# ELF files. The decoy program (elfgen.decoy_program) has four matches in
# its code: in a table (data), in a prologue, and two with a label inside.
EF = "fw.elf"
ELF, (TABLE_AT, FRAME_AT, INSIDE_AT, LATE_AT) = decoy_program()
STRIPPED, _ = decoy_program(stripped=True)
ALL_FOUR = (TABLE_AT, FRAME_AT, INSIDE_AT, LATE_AT)
# The same program above 64 KB, its prologue's sequence across 0x10000.
FAR, FAR_AT = decoy_program(base=0xFFDC)
ELF_PATCHED = ELF.exchanged(FRAME_AT)
ELF_LEFT_ALONE = ("Sequence left alone at address 0x0008: data of the object pattern_table\n",
                  "Sequence left alone at address 0x0040 in labels+0x2: the symbol inside is at "
                  "its third instruction\n",
                  "Sequence left alone at address 0x0048 in labels+0xA: the symbol late is at its "
                  "fourth instruction\n")
OTHER_ELF = decoy_program(tables_first=True)[0].data


def elf_error(message):
    return "Error: %s in input file fw.elf\n" % message


def elf_file_error(message):
    return "Error: %s input file fw.elf\n" % message


def code_program(text, symbols=(), base=0, segment_base=None):
    """A program of one code section at base, with the symbols given (all
    of them in .text)."""
    return build([Section(".text", SHT_PROGBITS, CODE_FLAGS, base, text, align=2)],
                 [Segment([".text"], base if segment_base is None else segment_base)],
                 [Symbol(name, base + offset, size, kind, ".text")
                  for name, offset, size, kind in symbols])


def exchanged_in(data, elf, *addresses):
    """data, a variant of elf's file with the same layout, with the
    sequences at those load addresses reordered."""
    return Elf(data, elf.phoff, elf.shoff, elf.index, elf.offset, loads=elf.loads).exchanged(
        *addresses)


# A sequence at offset 8 of a function, with one symbol placed around it.
AROUND = NOP * 4 + SEQUENCE + NOP * 4


def around(name, offset, size=0, kind=STT_NOTYPE):
    return code_program(AROUND, [("f", 0, len(AROUND), STT_FUNC), (name, offset, size, kind)])


# Two code sections back to back, a sequence across them; a code section
# whose last bytes lie above program memory's end; code loaded elsewhere
# than its addresses in memory say.
BACK_TO_BACK = build([Section(".text", SHT_PROGBITS, CODE_FLAGS, 0, NOP + SEQUENCE[:4], align=2),
                      Section(".text.more", SHT_PROGBITS, CODE_FLAGS, 6, SEQUENCE[4:] + NOP, align=2)],
                     [Segment([".text", ".text.more"], 0)])
ACROSS_END = code_program(SEQUENCE * 3, base=0x7FFFF0)
FAR_APART = code_program(SEQUENCE + NOP * 3000 + SEQUENCE, base=0x200)
LOADED_ELSEWHERE = code_program(NOP + SEQUENCE, base=0x100, segment_base=0x2000)

# An interrupt handler: its prologue with SEI, its epilogue in the usual form.
ISR_NOBLOCK = code_program(NOP * 2 + HANDLER + NOP + SEQUENCE + NOP, [("__vector_7", 0, 24, STT_FUNC)],
                           base=0x100)

def held_by_segments(count, paddrs=None):
    """A program of one code section with a sequence at 4, which count
    segments hold, each giving it the next load address of paddrs."""
    paddrs = paddrs or [0x100 * (k + 1) for k in range(count)]
    return build([Section(".text", SHT_PROGBITS, CODE_FLAGS, 0, NOP * 2 + SEQUENCE, align=2)],
                 [Segment([".text"], paddr) for paddr in paddrs[:count]])


# Sections each in a segment of its own, the segments in the reverse order
# of the sections, loaded 0x1000 above their addresses.
ONE_SEGMENT_EACH = build(
    [Section(".t%d" % k, SHT_PROGBITS, CODE_FLAGS, 8 * k, SEQUENCE) for k in range(100)],
    [Segment([".t%d" % k], 0x1000 + 8 * k) for k in reversed(range(100))])
# A segment whose contents hold the section but whose addresses do not, so
# that the one after it gives the load address.
ADDRESSES_ELSEWHERE = held_by_segments(2).with_segment(0, "p_vaddr", 0x500)


def nested_symbols():
    """A function F of 0x60 bytes with a sequence at 0x14 in a function s1
    inside it, one at 0x30 after s1 has ended and after small objects, one
    at 0x40 in an object O and one at 0x50 in two labels of one range, the
    later of which is innermost."""
    text = bytearray(0x60)
    for at in (0x14, 0x30, 0x40, 0x50):
        text[at:at + 8] = SEQUENCE
    symbols = [("F", 0, 0x60, STT_FUNC), ("s1", 0x10, 0x10, STT_FUNC)]
    symbols += [("tiny%d" % k, 0x20 + 2 * k, 1, STT_OBJECT) for k in range(8)]
    symbols += [("O", 0x38, 0x10, STT_OBJECT), ("alias_a", 0x50, 8, STT_NOTYPE),
                ("alias_b", 0x50, 8, STT_NOTYPE)]
    return code_program(bytes(text), symbols)


NESTED = nested_symbols()


# A task switch that writes SPL first: IN r0,SREG; CLI; OUT SPL,r24;
# OUT SREG,r0; OUT SPH,r25; RET. Then the same with a label at its fourth
# instruction, and inside a table.
TASK_SWITCH_CODE = b"\x0F\xB6" + SWITCH + b"\x08\x95"
TASK_SWITCH = code_program(TASK_SWITCH_CODE, [("switch_task", 0, 12, STT_FUNC)], base=0x200)
SWITCH_LABEL = code_program(TASK_SWITCH_CODE, [("switch_task", 0, 12, STT_FUNC),
                                               ("resume", 8, 0, STT_NOTYPE)], base=0x200)
SWITCH_TABLE = code_program(NOP + TASK_SWITCH_CODE, [("table", 0, 14, STT_OBJECT)], base=0x200)

ELF_CASES = [
    Case("ELF patched in place", ELF.data, 0, file=EF, args=[EF], stdout=replies(FRAME_AT),
         after=ELF_PATCHED),
    # The load address of a section is the first segment's in the table
    # that holds both its contents and its addresses.
    Case("ELF, a segment for each section, in reverse order", ONE_SEGMENT_EACH.data, 0,
         file=EF, args=[EF], stdout=replies(*range(0x1000, 0x1000 + 800, 8)),
         after=ONE_SEGMENT_EACH.exchanged(*range(0x1000, 0x1000 + 800, 8))),
    *[Case("ELF, %s" % name, data, 0, file=EF, args=[EF], stdout=replies(at),
           after=exchanged_in(data, layout, at))
      for name, data, layout, at in (
          ("two segments hold the section: the first gives its address",
           held_by_segments(2).data, held_by_segments(2), 0x104),
          ("two segments hold the section, the other way round",
           held_by_segments(2, [0x300, 0x100]).data, held_by_segments(2, [0x300, 0x100]),
           0x304),
          ("the first segment holds the section's contents, not its addresses",
           ADDRESSES_ELSEWHERE, held_by_segments(2), 0x204),
          ("64 segments hold the section", held_by_segments(64).data, held_by_segments(64),
           0x104))],
    Case("ELF, 65 segments hold the section", held_by_segments(65).data, 1, file=EF,
         args=[EF], stderr=elf_error("section 1 lies in more than 64 loadable segments")),
    # The innermost symbol around each sequence, the sequences in ascending
    # order: symbols that have ended are passed over.
    Case("ELF --check, the innermost symbol around each sequence", NESTED.data, 2, file=EF,
         args=["--check", EF],
         stdout="Sequence to reorder at address 0x0014 in s1+0x4\n"
                "Sequence to reorder at address 0x0030 in F+0x30\n"
                "Sequence left alone at address 0x0040: data of the object O\n"
                "Sequence to reorder at address 0x0050 in alias_b+0x0\n"
                + summary(3, 0, EF)),
    Case("ELF, the patch leaves the data object alone among nested symbols", NESTED.data, 0,
         file=EF, args=[EF], stdout=replies(0x14, 0x30, 0x50),
         after=NESTED.exchanged(0x14, 0x30, 0x50)),
    Case("ELF, --quiet", ELF.data, 0, file=EF, args=["--quiet", EF], after=ELF_PATCHED),
    Case("ELF, -quiet", ELF.data, 0, file=EF, args=[EF, "-quiet"], after=ELF_PATCHED),
    Case("ELF --check names functions and lists what is left alone", ELF.data, 2, file=EF,
         args=["--check", EF],
         stdout=ELF_LEFT_ALONE[0] + "Sequence to reorder at address 0x0020 in frame+0x8\n"
         + ELF_LEFT_ALONE[1] + ELF_LEFT_ALONE[2] + summary(1, 1, EF)),
    Case("ELF --check --quiet keeps only the summary", ELF.data, 2, file=EF,
         args=["--check", "--quiet", EF], stdout=summary(1, 1, EF)),
    Case("ELF --check after the patch", ELF_PATCHED, 0, file=EF, args=["--check", EF],
         stdout="".join(ELF_LEFT_ALONE) + summary(0, 2, EF)),
    Case("ELF, a second run changes nothing", ELF_PATCHED, 0, file=EF, args=[EF]),
    Case("ELF stripped: every match in the code counts", STRIPPED.data, 0, file=EF, args=[EF],
         stdout=replies(*ALL_FOUR), after=STRIPPED.exchanged(*ALL_FOUR)),
    Case("ELF stripped --check", STRIPPED.data, 2, file=EF, args=["--check", EF],
         stdout=pending(*ALL_FOUR) + summary(4, 1, EF)),
    Case("ELF above 64 KB needs no --extended", FAR.data, 0, file=EF, args=[EF],
         stdout=replies(FAR_AT[1]), after=FAR.exchanged(FAR_AT[1])),
    Case("ELF above 64 KB --check", FAR.data, 2, file=EF, args=["--check", "--quiet", EF],
         stdout=summary(1, 1, EF)),
    Case("ELF with --extended as without it", FAR.data, 0, file=EF, args=["--extended", EF],
         stdout=replies(FAR_AT[1]), after=FAR.exchanged(FAR_AT[1])),
    Case("ELF with the section header table first", OTHER_ELF, 0, file=EF, args=["--quiet", EF],
         after=decoy_program(tables_first=True)[0].exchanged(FRAME_AT)),
    Case("ELF without section names", ELF.with_header("e_shstrndx", 0), 0, file=EF,
         args=["--quiet", EF],
         after=exchanged_in(ELF.with_header("e_shstrndx", 0), ELF, FRAME_AT)),
    Case("ELF, sections without contents may lie anywhere",
         ELF.with_section(".bss", "sh_offset", 0xFFFFFFF0), 0, file=EF, args=["--quiet", EF],
         after=exchanged_in(ELF.with_section(".bss", "sh_offset", 0xFFFFFFF0), ELF, FRAME_AT)),
    Case("ELF, a label at the second instruction", around("second", 10).data, 0, file=EF,
         args=[EF], stdout=replies(8), after=around("second", 10).exchanged(8)),
    Case("ELF, a label right after the sequence", around("after", 16).data, 0, file=EF,
         args=[EF], stdout=replies(8), after=around("after", 16).exchanged(8)),
    Case("ELF, an object that ends where the sequence begins",
         around("table", 0, 8, STT_OBJECT).data, 0, file=EF, args=[EF], stdout=replies(8),
         after=around("table", 0, 8, STT_OBJECT).exchanged(8)),
    Case("ELF, an object that begins at the sequence's last byte",
         around("table", 15, 1, STT_OBJECT).data, 0, file=EF, args=["--check", EF],
         stdout="Sequence left alone at address 0x0008: data of the object table\n"
         + summary(0, 0, EF)),
    Case("ELF, a label at the fourth instruction, outside any function",
         code_program(AROUND, [("l", 14, 0, STT_NOTYPE)]).data, 0, file=EF,
         args=["--check", EF],
         stdout="Sequence left alone at address 0x0008: the symbol l is at its fourth "
         "instruction\n" + summary(0, 0, EF)),
    Case("ELF, a sequence across two code sections", BACK_TO_BACK.data, 0, file=EF, args=[EF],
         stdout=replies(2), after=BACK_TO_BACK.exchanged(2)),
    Case("ELF, code across the end of program memory", ACROSS_END.data, 0, file=EF,
         args=[EF], stdout=replies(0x7FFFF0, 0x7FFFF8),
         after=ACROSS_END.exchanged(0x7FFFF0, 0x7FFFF8)),
    Case("ELF, sequences far apart", FAR_APART.data, 0, file=EF, args=[EF],
         stdout=replies(0x200, 0x1978), after=FAR_APART.exchanged(0x200, 0x1978)),
    Case("ELF, code at its load address", LOADED_ELSEWHERE.data, 2, file=EF,
         args=["--check", EF], stdout=pending(0x2002) + summary(1, 0, EF)),
    Case("ELF --sei, a handler prologue", ISR_NOBLOCK.data, 0, file=EF, args=["--sei", EF],
         stdout=replies(0x104, 0x10E), after=ISR_NOBLOCK.exchanged(0x104, 0x10E)),
    Case("ELF without --sei", ISR_NOBLOCK.data, 0, file=EF, args=[EF], stdout=replies(0x10E),
         after=ISR_NOBLOCK.exchanged(0x10E)),
    Case("ELF --check --sei", ISR_NOBLOCK.data, 2, file=EF, args=["--check", "--sei", EF],
         stdout="Sequence to reorder at address 0x0104 in __vector_7+0x4\n"
         "Sequence to reorder at address 0x010E in __vector_7+0xE\n" + summary(2, 0, EF)),
    Case("ELF --spl-first, a task switch", TASK_SWITCH.data, 0, file=EF,
         args=["--spl-first", EF], stdout=replies(0x202), after=TASK_SWITCH.exchanged(0x202)),
    Case("ELF without --spl-first", TASK_SWITCH.data, 0, file=EF, args=["--sei", EF],
         after=TASK_SWITCH.data),
    Case("ELF --check --all-forms", TASK_SWITCH.data, 2, file=EF, args=["--check", "--all-forms", EF],
         stdout="Sequence to reorder at address 0x0202 in switch_task+0x2\n" + summary(1, 0, EF)),
    Case("ELF --check --spl-first after the patch", TASK_SWITCH.exchanged(0x202), 0, file=EF,
         args=["--check", "--spl-first", EF], stdout=summary(0, 1, EF)),
    Case("ELF --all-forms, a label in a task switch", SWITCH_LABEL.data, 0, file=EF,
         args=["--all-forms", EF], after=SWITCH_LABEL.data),
    Case("ELF --check --spl-first, a label in a task switch", SWITCH_LABEL.data, 0, file=EF,
         args=["--check", "--spl-first", EF],
         stdout="Sequence left alone at address 0x0202 in switch_task+0x2: the symbol resume is at "
         "its fourth instruction\n" + summary(0, 0, EF)),
    Case("ELF --check --spl-first, a task switch in a table", SWITCH_TABLE.data, 0, file=EF,
         args=["--check", "--spl-first", EF],
         stdout="Sequence left alone at address 0x0204: data of the object table\n"
         + summary(0, 0, EF)),
    Case("ELF --output", ELF.data, 0, file=EF, args=["--output", "out.elf", EF],
         stdout=replies(FRAME_AT), outputs={"out.elf": ELF_PATCHED}),
    Case("ELF --output from a read-only file", ELF.data, 0, file=EF,
         args=["--quiet", "--output", "out.elf", EF], outputs={"out.elf": ELF_PATCHED},
         setup=lambda d: make_readonly(d, EF), user="nobody"),
    Case("ELF, read-only file", ELF.data, 1, file=EF, args=[EF], stdout=replies(FRAME_AT),
         stderr="Error: can not open output file fw.elf\n",
         setup=lambda d: make_readonly(d, EF), user="nobody"),
    Case("ELF, execute bits are kept", ELF.data, 0, file=EF, args=["--quiet", EF],
         after=ELF_PATCHED, setup=keep_mode(0o755, EF)[0], check=keep_mode(0o755, EF)[1],
         posix_only=True),
    Case("ELF, access control list and user attribute are kept", ELF.data, 0, file=EF,
         args=["--quiet", EF], after=ELF_PATCHED, setup=ELF_KEEP_ACL[0], check=ELF_KEEP_ACL[1],
         needs=("setfacl",), posix_only=True),
    Case("ELF, no copy_file_range: read and written", ELF.data, 0, file=EF,
         args=["--quiet", EF], after=ELF_PATCHED, strace="copy_file_range:error=ENOSYS",
         needs=("strace",), posix_only=True),
    Case("ELF, disk full in the copy", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: can not write output file fw.elf\n",
         strace="copy_file_range:error=ENOSPC", needs=("strace",), posix_only=True),
    Case("ELF, disk full in the plain copy", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: can not write output file fw.elf\n",
         strace="copy_file_range:error=EXDEV;pwrite64:error=ENOSPC", needs=("strace",),
         posix_only=True),
    Case("ELF, the changed bytes can not be written", ELF.data, 1, file=EF,
         args=["--quiet", EF], stderr="Error: can not write output file fw.elf\n",
         strace="pwrite64:error=EIO", needs=("strace",), posix_only=True),
    Case("ELF, sync fails", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: can not write output file fw.elf\n", strace="fsync:error=EIO:when=1",
         needs=("strace",), posix_only=True),
    Case("ELF, rename fails with --output", ELF.data, 1, file=EF,
         args=["--quiet", "--output", "out.elf", EF], others={"out.elf": SIMPLE},
         stderr="Error: can not write output file out.elf\n",
         strace="rename,renameat,renameat2:error=EIO", needs=("strace",), posix_only=True),
    Case("ELF, file size limit", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: can not write output file fw.elf\n", file_size_limit=64),
    Case("ELF rewritten during the copy", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: input file fw.elf changed while it was read\n", after=OTHER_ELF,
         strace="copy_file_range:%s:when=1" % DELAY, meanwhile=write_file(EF, OTHER_ELF),
         needs=("strace",), posix_only=True),
    Case("ELF rewritten during the copy, with --output", ELF.data, 1, file=EF,
         args=["--quiet", "--output", "out.elf", EF],
         stderr="Error: input file fw.elf changed while it was read\n", after=OTHER_ELF,
         strace="copy_file_range:%s:when=1" % DELAY, meanwhile=write_file(EF, OTHER_ELF),
         needs=("strace",), posix_only=True),
    Case("ELF rewritten during the copy, its times set back", ELF.data, 1, file=EF,
         args=["--quiet", EF], stderr="Error: input file fw.elf changed while it was read\n",
         after=ELF_PATCHED, strace="copy_file_range:%s:when=1" % DELAY,
         meanwhile=rewrite_file_keeping_times(EF, ELF_PATCHED), needs=("strace",),
         posix_only=True),
    Case("ELF --output, a file appears at FILE during the write", ELF.data, 1, file=EF,
         args=["--quiet", "--output", "out.elf", EF],
         stderr="Error: output file out.elf changed while it was written\n",
         outputs={"out.elf": OTHER_ELF}, strace="fsync:%s:when=1" % DELAY,
         meanwhile=write_file("out.elf", OTHER_ELF, "xb"), needs=("strace",), posix_only=True),
    Case("ELF rewritten before the rename", ELF.data, 1, file=EF, args=["--quiet", EF],
         stderr="Error: input file fw.elf changed while it was read\n", after=OTHER_ELF,
         strace="fsync:%s:when=1" % DELAY, meanwhile=write_file(EF, OTHER_ELF),
         needs=("strace",), posix_only=True),
    Case("ELF, interrupt during the write", ELF.data, -signal.SIGINT, file=EF,
         args=["--quiet", EF], strace="fsync:signal=SIGINT:when=1", needs=("strace",),
         posix_only=True),
    Case("ELF and HEX files in one run", None, 0, args=[EF, "b.hex"],
         stdout="fw.elf: " + replies(FRAME_AT) + "b.hex: " + MIXED_MESSAGES,
         inputs={EF: (ELF.data, ELF_PATCHED), "b.hex": (MIXED_FILE, MIXED_OUT)}),
    Case("ELF --check with several files names the file in every line", None, 2,
         args=["--check", "b.hex", EF],
         stdout="b.hex: " + MIXED_PENDING + summary(1, 1, "b.hex")
         + "".join("fw.elf: " + line for line in (
             ELF_LEFT_ALONE[0], "Sequence to reorder at address 0x0020 in frame+0x8\n",
             ELF_LEFT_ALONE[1], ELF_LEFT_ALONE[2])) + summary(1, 1, EF),
         inputs={EF: (ELF.data, UNCHANGED), "b.hex": (MIXED_FILE, UNCHANGED)}),
    Case("ELF magic and nothing more", b"\x7fELF", 1, file=EF, args=[EF],
         stderr=elf_error("ELF header cut short")),
    Case("three bytes of the magic are read as Intel HEX", b"\x7fEL", 1, file=EF, args=[EF],
         stderr="Error: record too short for its byte count in line 1 in input file fw.elf\n"),
]


def elf_refusals():
    """Every field of the headers and tables out of range, one at a time,
    in the decoy program: each is refused with its message and the file
    left as it is."""
    size = len(ELF.data)
    shnum = len(ELF.index) + 1
    text, data, symtab = ELF.index[".text"], ELF.index[".data"], ELF.index[".symtab"]
    comment = ELF.index[".comment"]
    frame = ELF.symbols["frame"]
    table = [
        ("class 0", ELF.with_header("ei_class", 0), "unsupported ELF class 0"),
        ("64-bit", ELF.with_header("ei_class", 2), "unsupported ELF class 2"),
        ("class 3", ELF.with_header("ei_class", 3), "unsupported ELF class 3"),
        ("data encoding 0", ELF.with_header("ei_data", 0), "unsupported ELF data encoding 0"),
        ("big-endian", ELF.with_header("ei_data", 2), "unsupported ELF data encoding 2"),
        ("identification version 0", ELF.with_header("ei_version", 0),
         "unsupported ELF version 0"),
        ("identification version 2", ELF.with_header("ei_version", 2),
         "unsupported ELF version 2"),
        ("no machine", ELF.with_header("e_machine", 0), "unsupported ELF machine 0"),
        ("another machine (ARM)", ELF.with_header("e_machine", 40), "unsupported ELF machine 40"),
        ("machine 0xFFFF", ELF.with_header("e_machine", 0xFFFF),
         "unsupported ELF machine 65535"),
        ("no file type", ELF.with_header("e_type", 0), "unsupported ELF file type 0"),
        ("relocatable object", ELF.with_header("e_type", 1), "unsupported ELF file type 1"),
        ("shared object", ELF.with_header("e_type", 3), "unsupported ELF file type 3"),
        ("core file", ELF.with_header("e_type", 4), "unsupported ELF file type 4"),
        ("file type 0xFFFF", ELF.with_header("e_type", 0xFFFF),
         "unsupported ELF file type 65535"),
        ("version 0", ELF.with_header("e_version", 0), "unsupported ELF version 0"),
        ("version 0xFFFFFFFF", ELF.with_header("e_version", 0xFFFFFFFF),
         "unsupported ELF version 4294967295"),
        ("ELF header size 0", ELF.with_header("e_ehsize", 0), "wrong ELF header size 0"),
        ("ELF header size 51", ELF.with_header("e_ehsize", 51), "wrong ELF header size 51"),
        ("ELF header larger than the file", ELF.with_header("e_ehsize", size + 1),
         "wrong ELF header size %d" % (size + 1)),
        ("program header size 0", ELF.with_header("e_phentsize", 0),
         "wrong program header size 0"),
        ("program header size 31", ELF.with_header("e_phentsize", 31),
         "wrong program header size 31"),
        ("program header size of ELF64", ELF.with_header("e_phentsize", 56),
         "wrong program header size 56"),
        ("no section headers", ELF.with_header("e_shnum", 0), "no section headers"),
        ("section header size 0", ELF.with_header("e_shentsize", 0),
         "wrong section header size 0"),
        ("section header size 41", ELF.with_header("e_shentsize", 41),
         "wrong section header size 41"),
        ("section header size of ELF64", ELF.with_header("e_shentsize", 64),
         "wrong section header size 64"),
        ("program header table after the end", ELF.with_header("e_phoff", size),
         "program header table beyond the end of"),
        ("program header table across the end", ELF.with_header("e_phoff", size - 32),
         "program header table beyond the end of"),
        ("program header table offset wraps", ELF.with_header("e_phoff", 0xFFFFFFF0),
         "program header table beyond the end of"),
        ("65535 program headers", ELF.with_header("e_phnum", 0xFFFF),
         "program header table beyond the end of"),
        ("section header table after the end", ELF.with_header("e_shoff", size),
         "section header table beyond the end of"),
        ("section header table offset wraps", ELF.with_header("e_shoff", 0xFFFFFFFF),
         "section header table beyond the end of"),
        ("65535 section headers", ELF.with_header("e_shnum", 0xFFFF),
         "section header table beyond the end of"),
        ("program header table over the ELF header", ELF.with_header("e_phoff", 0),
         "ELF header tables overlap"),
        ("program header table in the ELF header's last byte", ELF.with_header("e_phoff", 51),
         "ELF header tables overlap"),
        ("section header table over the ELF header", ELF.with_header("e_shoff", 12),
         "ELF header tables overlap"),
        ("section header table over the program headers",
         ELF.with_header("e_shoff", ELF.phoff + 100), "ELF header tables overlap"),
        ("section name table index past the table", ELF.with_header("e_shstrndx", shnum),
         "string table index %d out of range" % shnum),
        ("section name table index 0xFFFF", ELF.with_header("e_shstrndx", 0xFFFF),
         "string table index 65535 out of range"),
        ("section name table no string table", ELF.with_header("e_shstrndx", text),
         "section %d is no string table" % text),
        ("no program headers", ELF.with_header("e_phnum", 0),
         "executable section %d lies in no loadable segment" % text),
        ("code after the end", ELF.with_section(text, "sh_offset", size),
         "section %d beyond the end of" % text),
        ("code across the end", ELF.with_section(text, "sh_size", size),
         "section %d beyond the end of" % text),
        ("code offset wraps", ELF.with_section(text, "sh_offset", 0xFFFFFFF0),
         "section %d beyond the end of" % text),
        ("code size 0xFFFFFFFF", ELF.with_section(text, "sh_size", 0xFFFFFFFF),
         "section %d beyond the end of" % text),
        ("code over the ELF header", ELF.with_section(text, "sh_offset", 0),
         "section %d overlaps the ELF header tables" % text),
        ("a section over the program headers", ELF.with_section(comment, "sh_offset", ELF.phoff),
         "section %d overlaps the ELF header tables" % comment),
        ("a section over the section headers",
         ELF.with_section(comment, "sh_offset", ELF.shoff + 40),
         "section %d overlaps the ELF header tables" % comment),
        ("two sections overlap", ELF.with_section(comment, "sh_offset", ELF.offset[".text"] + 4),
         "sections %d and %d overlap" % (text, comment)),
        ("a section name past its table", ELF.with_section(text, "sh_name", 0xFFFF),
         "name of section %d outside its string table" % text),
        ("segment after the end", ELF.with_segment(0, "p_offset", size),
         "segment 0 beyond the end of"),
        ("segment across the end", ELF.with_segment(1, "p_filesz", size),
         "segment 1 beyond the end of"),
        ("segment offset wraps", ELF.with_segment(3, "p_offset", 0xFFFFFFF8),
         "segment 3 beyond the end of"),
        ("code in no segment", ELF.with_segment(0, "p_vaddr", 2),
         "executable section %d lies in no loadable segment" % text),
        ("code outside its segment's file bytes", ELF.with_segment(0, "p_filesz", 8),
         "executable section %d lies in no loadable segment" % text),
        ("data loaded over the code", ELF.with_segment(1, "p_paddr", 0x70),
         "sections %d and %d overlap in program memory" % (text, data)),
        ("symbol entry size 0", ELF.with_section(symtab, "sh_entsize", 0),
         "wrong entry size 0 of symbol table %d" % symtab),
        ("symbol entry size of ELF64", ELF.with_section(symtab, "sh_entsize", 24),
         "wrong entry size 24 of symbol table %d" % symtab),
        ("symbol table ends in a partial entry", ELF.with_section(symtab, "sh_size", 0xB8),
         "symbol table %d ends in a partial entry" % symtab),
        ("symbol names in section 0", ELF.with_section(symtab, "sh_link", 0),
         "string table index 0 out of range"),
        ("symbol names past the table", ELF.with_section(symtab, "sh_link", shnum),
         "string table index %d out of range" % shnum),
        ("symbol names in no string table", ELF.with_section(symtab, "sh_link", text),
         "section %d is no string table" % text),
        ("a symbol name past its table", ELF.with_symbol("frame", "st_name", 0xFFFF),
         "name of symbol %d outside its string table" % frame),
        ("a symbol in a section past the table", ELF.with_symbol("frame", "st_shndx", shnum),
         "section index %d of symbol %d out of range" % (shnum, frame)),
        ("a symbol in section 0xFEFF", ELF.with_symbol("frame", "st_shndx", 0xFEFF),
         "section index 65279 of symbol %d out of range" % frame),
    ]
    cases = []
    for k, (name, content, message) in enumerate(table):
        if message.endswith(" of"):
            stderr = "Error: %s input file fw.elf\n" % message
        else:
            stderr = elf_error(message)
        # Under a wrapper (valgrind, Wine) every fourth one runs.
        cases.append(Case("ELF refused: " + name, content, 1, file=EF, args=[EF], stderr=stderr,
                          many=k % 4 != 0))
    return cases


def cut_message(elf, length):
    """What the tool says about elf's file cut to length bytes."""
    sections = sorted(((offset, name) for name, offset in elf.offset.items()))
    if length < HEADER_SIZE:
        return elf_error("ELF header cut short")
    phnum = struct.unpack_from("<H", elf.data, 44)[0]
    shnum = struct.unpack_from("<H", elf.data, 48)[0]
    if length < elf.phoff + phnum * PROGRAM_HEADER_SIZE:
        return elf_file_error("program header table beyond the end of")
    if length < elf.shoff + shnum * SECTION_HEADER_SIZE:
        return elf_file_error("section header table beyond the end of")
    for k in range(1, shnum):
        at = elf.shoff + k * SECTION_HEADER_SIZE
        kind, offset, size = (struct.unpack_from("<I", elf.data, at + 4)[0],
                              *struct.unpack_from("<II", elf.data, at + 16))
        if kind != SHT_NOBITS and size > 0 and offset + size > length:
            return elf_file_error("section %d beyond the end of" % k)
    raise ValueError("the whole file is there at %d bytes" % length)


def elf_cuts():
    """The decoy program cut at every length of its headers: the ELF
    header, the program header table and the section header table; and
    with the section header table first, each section's contents cut by
    their last byte."""
    cases = []
    phnum = struct.unpack_from("<H", ELF.data, 44)[0]
    lengths = (list(range(4, ELF.phoff + phnum * PROGRAM_HEADER_SIZE))
               + list(range(ELF.shoff, len(ELF.data))))
    for length in lengths:
        cases.append(Case("ELF cut to %d bytes" % length, ELF.data[:length], 1, file=EF,
                          args=[EF], stderr=cut_message(ELF, length), many=True))
    first = decoy_program(tables_first=True)[0]
    for name, offset in first.offset.items():
        index = first.index[name]
        at = first.shoff + index * SECTION_HEADER_SIZE
        kind = struct.unpack_from("<I", first.data, at + 4)[0]
        size = struct.unpack_from("<I", first.data, at + 20)[0]
        if kind == SHT_NOBITS or size == 0:
            continue
        length = offset + size - 1
        cases.append(Case("ELF, tables first, cut in section %s" % name, first.data[:length], 1,
                          file=EF, args=[EF], stderr=cut_message(first, length)))
    return cases


# Memory that runs out, under an address-space limit of 3/4 of what the
# file's slots take (each of its bytes takes two). The files are megabytes,
# so each case's setup writes its file and its check compares it.
BIG_DATA = 0x800000


@functools.lru_cache(maxsize=None)
def big_extended_file():
    """8 MB of data from 0 in records of 64 bytes, an extended linear
    address record before each 64 KB above the first."""
    data = bytes(range(64))
    lines = []
    for window in range(BIG_DATA >> 16):
        if window:
            lines.append(linear(window))
        lines += [record(64, a, 0, data) for a in range(0, 0x10000, 64)]
    return hex_file(lines + [EOF_RECORD])


@functools.lru_cache(maxsize=None)
def big_elf_file():
    """8 MB of code, up to the end of program memory."""
    return code_program(NOP * (BIG_DATA // 2)).data


@functools.lru_cache(maxsize=None)
def many_symbols_file():
    """Half a million labels in a small program: their table takes 8 MB."""
    return code_program(AROUND, [("", 2 * (k % 8), 0, STT_NOTYPE)
                                 for k in range(0x80000)]).data


def put_big(name, make):
    def setup(d):
        with open(os.path.join(d, name), "wb") as f:
            f.write(make())
    return setup


def still_big(name, make):
    """A check that the file at name holds what make() makes."""
    def check(d):
        with open(os.path.join(d, name), "rb") as f:
            return None if f.read() == make() else "%s does not hold what it should" % name
    return check


SLOTS_LIMIT = 3 * 2 * BIG_DATA // 4
MEMORY_CASES = [
    # With several files the message names the one that ran out.
    Case("--extended, no memory for the image of the first of two files", None, 1,
         args=["--extended", FILE, "b.hex"], setup=put_big(FILE, big_extended_file),
         check=still_big(FILE, big_extended_file), inputs={"b.hex": (MIXED_FILE, MIXED_OUT)},
         stdout=named("b.hex", MIXED_MESSAGES),
         stderr="Error: insufficient memory for %d values of input file fw.hex\n" % BIG_DATA,
         address_space_limit=SLOTS_LIMIT, posix_only=True),
    Case("ELF, no memory for the code", None, 1, file=EF, args=[EF],
         setup=put_big(EF, big_elf_file), check=still_big(EF, big_elf_file),
         stderr="Error: insufficient memory for %d values of input file fw.elf\n" % BIG_DATA,
         address_space_limit=SLOTS_LIMIT, posix_only=True),
    Case("ELF, no memory for the symbols", None, 1, file=EF, args=[EF],
         setup=put_big(EF, many_symbols_file), check=still_big(EF, many_symbols_file),
         stderr="Error: insufficient memory for input file fw.elf\n",
         address_space_limit=3 * 0x800000 // 4, posix_only=True),
]

# Files made to cost much memory for their size, which the tool takes in
# memory that follows their size; each in normal form, so that it comes out
# as it went in. (Each window of 64 KB, or each copy of a string table, took
# memory of its own once.)
@functools.lru_cache(maxsize=None)
def window_bytes_file(windows, offsets):
    rng = random.Random(windows)
    return extended_normal_form({w << 16 | offset: rng.randrange(0xF8)
                                 for w in range(windows) for offset in offsets})


@functools.lru_cache(maxsize=None)
def shared_string_table_file():
    """256 symbol tables of one function each, all naming from one string
    table of 1 MB."""
    strings = b"\0" + b"".join(b"s%07d\0" % k for k in range(0x100000 // 9))
    symbol = struct.pack("<IIIBBH", 1, 0, 8, STT_FUNC, 0, 1)
    tables = [Section(".symtab%d" % k, 2, data=bytes(16) + symbol, link=".strtab", align=4,
                      entsize=16) for k in range(256)]
    return build([Section(".text", SHT_PROGBITS, CODE_FLAGS, 0, NOP * 16, align=2)] + tables
                 + [Section(".strtab", 3, data=strings)], [Segment([".text"], 0)]).data


@functools.lru_cache(maxsize=None)
def many_labels_file():
    return code_program(NOP * 64, [("", 2 * (k % 32), 2, (STT_FUNC, STT_OBJECT)[k % 2])
                                   for k in range(100000)]).data


@functools.lru_cache(maxsize=None)
def shuffled_windows_file():
    """The bytes of window_bytes_file(0x1000, (0x1234,)) in random order,
    each record after its base record."""
    rng = random.Random(3)
    windows = list(range(0x1000))
    rng.shuffle(windows)
    return hex_file([line for w in windows
                     for line in (linear(w), record(1, 0x1234, 0, bytes([w & 0x7F])))]
                    + [EOF_RECORD])


@functools.lru_cache(maxsize=None)
def shuffled_windows_out():
    return extended_normal_form({w << 16 | 0x1234: w & 0x7F for w in range(0x1000)})


BOUND_CASES = [
    Case("memory follows the data: %s" % name, None, 0, file=name_in, args=args + [name_in],
         setup=put_big(name_in, make), check=still_big(name_in, written or make),
         memory_bound=True, posix_only=True)
    for name, name_in, args, make, written in (
        ("--extended, a byte in each of 65,536 windows", FILE, ["--extended"],
         lambda: window_bytes_file(0x10000, (0x1234,)), None),
        ("--extended, a byte at both ends of 4,096 windows", FILE, ["--extended"],
         lambda: window_bytes_file(0x1000, (0, 0xFFFF)), None),
        ("--extended, a byte in each of 4,096 windows, in random order", FILE, ["--extended"],
         shuffled_windows_file, shuffled_windows_out),
        ("ELF, 256 symbol tables sharing a string table of 1 MB", EF, [],
         shared_string_table_file, None),
        ("ELF, 100,000 symbols", EF, [], many_labels_file, None))]



# The flash image of an ELF file, .text and .data as avr-objcopy -j .text
# -j .data writes them of the file patched in place, as Intel HEX or raw
# bytes, where --output's name asks for it.
def flash_hex(elf, data, segments=False, start=None):
    return extended_normal_form(image_of(*elf.flash(data)), segments=segments, start=start)


def flash_bin(elf, data):
    pieces = elf.flash(data)
    low = pieces[0][0]
    image = bytearray(max(address + len(b) for address, b in pieces) - low)
    for address, b in pieces:
        image[address - low:address - low + len(b)] = b
    return bytes(image)


ELF_HEX = flash_hex(ELF, ELF_PATCHED)
ELF_BIN = flash_bin(ELF, ELF_PATCHED)
# A boot loader's code, its entry point where it begins (start address
# records as avr-objcopy writes them: type 03 below 1 MB, else 05), and
# .data loaded after a gap.
BOOT = build([Section(".text", SHT_PROGBITS, CODE_FLAGS, 0x7000, SEQUENCE + NOP, align=2),
              Section(".data", SHT_PROGBITS, DATA_FLAGS, 0x800100, b"\1\2\3")],
             [Segment([".text"], 0x7000), Segment([".data"], 0x7020, 6)], entry=0x7000)
BOOT_FAR = build([Section(".text", SHT_PROGBITS, CODE_FLAGS, 0x10FFFC, SEQUENCE, align=2)],
                 [Segment([".text"], 0x10FFFC)], entry=0x10FFFC)
# Code in sections of other names, which -j .text -j .data leaves out.
OTHER_NAMES = build([Section(".vectors", SHT_PROGBITS, CODE_FLAGS, 0, SEQUENCE, align=2),
                     Section(".text", SHT_PROGBITS, CODE_FLAGS, 0x200, SEQUENCE, align=2),
                     Section(".data", SHT_PROGBITS, DATA_FLAGS, 0x800100, b"")],
                    [Segment([".vectors"], 0), Segment([".text"], 0x200)])
ONLY_VECTORS = build([Section(".vectors", SHT_PROGBITS, CODE_FLAGS, 0, SEQUENCE, align=2)],
                     [Segment([".vectors"], 0)])
HEX_TO_ELF = "Error: can not write ELF file %s from Intel HEX input file fw.hex\n"


def elf_to(name, expected, content=ELF.data, stdout=replies(FRAME_AT), args=(), **kwargs):
    """A case of an ELF file written to name with --output: the input
    untouched, name holding expected."""
    return Case("ELF --output %s" % name, content, 0, file=EF,
                args=[*args, "--output", name, EF], stdout=stdout, outputs={name: expected},
                **kwargs)


ELF_OUTPUT_CASES = [
    # The name's suffix, of any case, decides.
    *[elf_to(name, ELF_HEX) for name in ("out.hex", "out.HEX", "out.ihex", "out.Ihx")],
    *[elf_to(name, ELF_BIN) for name in ("out.bin", "OUT.BIN")],
    *[elf_to(name, ELF_PATCHED) for name in ("out.eep", "out.hex.elf", ".hex", "hex")],
    elf_to("out.hex", ELF_HEX, args=["--extended", "--quiet"], stdout=""),
    Case("ELF --output in a directory named .hex", ELF.data, 0, file=EF,
         args=["--output", "d.hex/out", EF], stdout=replies(FRAME_AT),
         setup=lambda d: os.mkdir(os.path.join(d, "d.hex")), outputs={"d.hex/out": ELF_PATCHED}),
    # Above 64 KB: a segment address record, as avr-objcopy writes them.
    elf_to("out.hex", flash_hex(FAR, FAR.exchanged(FAR_AT[1]), segments=True), FAR.data,
           replies(FAR_AT[1])),
    elf_to("out.bin", flash_bin(FAR, FAR.exchanged(FAR_AT[1])), FAR.data, replies(FAR_AT[1])),
    # Without symbols every match in the code is patched; .data never is.
    elf_to("out.hex", flash_hex(STRIPPED, STRIPPED.exchanged(*ALL_FOUR)), STRIPPED.data,
           replies(*ALL_FOUR)),
    elf_to("out.hex", flash_hex(BOOT, BOOT.exchanged(0x7000), start=(3, 0x7000)), BOOT.data,
           replies(0x7000)),
    elf_to("out.bin", PATCHED + NOP + bytes(22) + b"\1\2\3", BOOT.data, replies(0x7000)),
    elf_to("out.hex", flash_hex(BOOT_FAR, BOOT_FAR.exchanged(0x10FFFC), start=(5, 0x10FFFC)),
           BOOT_FAR.data, replies(0x10FFFC)),
    elf_to("out.hex", normal_form(image_of((0x200, PATCHED))), OTHER_NAMES.data,
           replies(0, 0x200)),
    Case("ELF --output NAME.hex, no .text or .data", ONLY_VECTORS.data, 1, file=EF,
         args=["--output", OUT, EF], stderr="Error: no data in input file fw.elf\n"),
    Case("ELF --output NAME.bin, no section names", ELF.with_header("e_shstrndx", 0), 1,
         file=EF, args=["--output", "out.bin", EF], stderr="Error: no data in input file fw.elf\n"),
    # --output naming the input itself: converted in place.
    Case("ELF named .hex, --output naming it", ELF.data, 0, args=["--output", FILE, FILE],
         stdout=replies(FRAME_AT), after=ELF_HEX),
    Case("ELF --output NAME.hex from a read-only file", ELF.data, 0, file=EF,
         args=["--quiet", "--output", OUT, EF], outputs={OUT: ELF_HEX},
         setup=lambda d: make_readonly(d, EF), user="nobody"),
    Case("ELF --output NAME.hex over a read-only file", ELF.data, 1, file=EF,
         args=["--quiet", "--output", OUT, EF], others={OUT: SIMPLE},
         stderr="Error: can not open output file out.hex\n",
         setup=lambda d: make_readonly(d, OUT), user="nobody"),
    Case("ELF --output NAME.hex, disk full", ELF.data, 1, file=EF,
         args=["--quiet", "--output", OUT, EF], strace="write:error=ENOSPC:when=1",
         stderr="Error: can not write line 9 to output file out.hex\n", needs=("strace",),
         posix_only=True),
    Case("ELF --output NAME.bin, disk full", ELF.data, 1, file=EF,
         args=["--quiet", "--output", "out.bin", EF], strace="write:error=ENOSPC:when=1",
         stderr="Error: can not write output file out.bin\n", needs=("strace",),
         posix_only=True),
    # The read of .data is the ninth, the last; the file written meanwhile,
    # while the tool reads it, with the same bytes, so that only the check
    # after the last read can tell, whichever read the write comes before.
    *[Case("ELF rewritten before .data is read, --output %s" % name, ELF.data, 1, file=EF,
           args=["--quiet", "--output", name, EF],
           stderr="Error: input file fw.elf changed while it was read\n",
           strace="pread64:%s:when=9" % DELAY,
           meanwhile=once_reading(EF, write_file(EF, ELF.data)),
           needs=("strace",), posix_only=True) for name in (OUT, "out.bin")],
    # A HEX file has no symbols to make an ELF file of.
    *[Case("Intel HEX --output %s refused" % name, PROGRAM_FILE, 1, args=[*args, "--output",
                                                                          name, FILE],
           stderr=HEX_TO_ELF % name) for name, args in (("out.elf", []), ("OUT.ELF", []),
                                                        ("out.elf", ["--extended"]))],
    Case("Intel HEX --output NAME.elf, a missing input", None, 1,
         args=["--output", "out.elf", FILE], stderr="Error: can not open input file fw.hex\n"),
]

CASES += (ELF_CASES + ELF_OUTPUT_CASES + elf_refusals() + elf_cuts() + MEMORY_CASES
          + BOUND_CASES)


def run_without_argv(tool):
    """Starts the tool with an empty argument vector."""
    code = ("import ctypes, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "argv = (ctypes.c_char_p * 1)(None)\n"
            "libc.execv(sys.argv[1].encode(), argv)\n"
            "sys.exit(99)\n")
    return [sys.executable, "-c", code, tool]


class SkipCase(Exception):
    """Raised by a setup when the case cannot be run here."""


def prepare_user(case, d, opts):
    """Hands the directory (and for "nobody" also the file) to an
    unprivileged user, so permission bits count. The made-up accounts get
    nothing handed to them: their cases' setups give the files out."""
    if case.user is None or opts.windows:
        return None
    if case.user in ACCOUNTS:
        uid, gid, groups = ACCOUNTS[case.user]
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                "--groups=" + ",".join(str(g) for g in groups)]
    if os.geteuid() != 0:
        if case.user == "nobody-file":
            os.chmod(d, 0o555)
        return None
    nobody = 65534
    path = os.path.join(d, case.file)
    if case.user == "nobody":
        os.chown(d, nobody, nobody)
        os.chown(path, nobody, nobody)
    else:  # "nobody-file": the file is the user's, its directory is not
        os.chmod(d, 0o755)
        os.chown(path, nobody, nobody)
    return ["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups"]


def child_setup(case, windows):
    """A preexec function for the case, or None: its umask, a file size
    limit, and signals ignored. The tool itself must turn SIGXFSZ into a
    failed write; under Wine, whose process it is, the limit stands for a
    full disk."""
    if (case.umask is None and not case.file_size_limit and not case.ignored_signals
            and not case.no_stdout and not case.dumps_core and not case.address_space_limit):
        return None

    def apply():
        import resource
        if case.umask is not None:
            os.umask(case.umask)
        if case.no_stdout:
            os.close(1)
        if case.dumps_core:
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        for name in case.ignored_signals:
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        if case.address_space_limit:
            limit = case.address_space_limit
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if case.file_size_limit:
            if windows:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            limit = case.file_size_limit
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def listing(d):
    """Every file and directory below d, as paths relative to it."""
    found = []
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(root, name), d))
    return sorted(found)


def program_name(opts):
    """The name the tool sees as its argv[0]: the path it is started with,
    or for a Windows build under a wrapper the wrapper's Windows form of it."""
    tool = opts.tool[-1]
    if not (opts.windows and opts.wrapper):
        return tool
    result = subprocess.run(shlex.split(opts.wrapper) + ["winepath", "-w", tool],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True,
                            timeout=600)
    return result.stdout.decode("utf-8").strip()


WRAPPER_CALLS = {}


def wrapper_makes(wrapper, calls):
    """The calls among calls (a comma-separated list) that the wrapper makes
    itself, seen by tracing it on a program that makes none of its own."""
    key = (wrapper, calls)
    if key not in WRAPPER_CALLS:
        with tempfile.NamedTemporaryFile(prefix="sp-reorder-wrapper-", suffix=".trace") as t:
            subprocess.run(["strace", "-f", "-qq", "-o", t.name, "-e", "trace=" + calls]
                           + shlex.split(wrapper) + [shutil.which("true")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            made = set()
            for line in open(t.name):
                name = line.split(None, 1)[-1].split("(", 1)[0]
                if name in calls.split(","):
                    made.add(name)
        WRAPPER_CALLS[key] = sorted(made)
    return WRAPPER_CALLS[key]


def expand(text, prog, eol):
    text = text.replace("{prog}", prog).replace("{version}", VERSION)
    return text.replace("\n", "\r\n") if eol == "crlf" else text


def tool_for_nobody(opts):
    """The tool command with the tool copied where an unprivileged user can
    read and run it: the build tree may lie below a directory only root can
    enter, and a wrapper such as valgrind has to read the program itself."""
    if not hasattr(opts, "nobody_dir"):
        opts.nobody_dir = tempfile.TemporaryDirectory(prefix="sp-reorder-e2e-tool-")
        os.chmod(opts.nobody_dir.name, 0o755)
        copy = os.path.join(opts.nobody_dir.name, os.path.basename(opts.tool[-1]))
        shutil.copy2(opts.tool[-1], copy)
        os.chmod(copy, 0o755)
        opts.nobody_tool = opts.tool[:-1] + [copy]
    return opts.nobody_tool


def run_tool(case, command, d, env, windows):
    """Runs the command for the case. Returns the finished process, its
    output read, and no problem; or None and the problem of a run that did
    not end."""
    stdin = open(os.path.join(d, case.stdin_file), "rb") if case.stdin_file else None
    closed_pipe = None
    stdout = subprocess.PIPE
    stderr = subprocess.STDOUT if case.merged else subprocess.PIPE
    opened = []
    if case.stdout_closed:
        reader, closed_pipe = os.pipe()
        os.close(reader)
        stdout = closed_pipe
    if case.stdout_file:
        stdout = open(os.path.join(d, case.stdout_file), "ab")
        opened.append(stdout)
    if case.stderr_file:
        stderr = open(os.path.join(d, case.stderr_file), "ab")
        opened.append(stderr)
    try:
        process = subprocess.Popen(
            command, cwd=d, env=env, stdin=stdin or subprocess.DEVNULL, stdout=stdout,
            stderr=stderr, preexec_fn=child_setup(case, windows))
        for f in opened:
            f.close()
        helper = None
        if case.meanwhile:
            helper = threading.Timer(MEANWHILE, case.meanwhile, [d])
            helper.start()
        try:
            out, err = process.communicate(timeout=CASE_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            return None, ["no end within %d s" % CASE_TIMEOUT]
        finally:
            if helper:
                helper.join()
    finally:
        if stdin:
            stdin.close()
        if closed_pipe is not None:
            os.close(closed_pipe)
    return subprocess.CompletedProcess(command, process.returncode, out or b"", err or b""), []


def run_case(case, opts):
    """Returns None when the case passes, a reason to skip as ("skip", why),
    or a list of failures."""
    if case.posix_only and opts.windows:
        return ("skip", "POSIX only")
    if case.windows_only and not opts.windows:
        return ("skip", "Windows only")
    for program in case.needs:
        if shutil.which(program) is None:
            return ("skip", "%s is not installed" % program)
    if case.user and os.geteuid() == 0 and shutil.which("setpriv") is None:
        return ("skip", "needs setpriv to drop root's privileges")
    if case.user in ACCOUNTS and os.geteuid() != 0:
        return ("skip", "needs root to give files to other users and to run as them")
    if case.dumps_core and opts.wrapper:
        return ("skip", "the wrapper writes a core of its own")
    if any(wrapper in opts.wrapper for wrapper in case.held_by):
        return ("skip", "the wrapper keeps this signal for itself")
    if (case.strace or case.strace_read) and os.environ.get("SP_REORDER_NO_STRACE"):
        return ("skip", "strace disabled")
    if case.file_size_limit and not hasattr(signal, "SIGXFSZ"):
        return ("skip", "no file size limits here")
    if case.file_size_limit and "valgrind" in opts.wrapper:
        return ("skip", "the limit would also cut valgrind's own files short")
    if (case.address_space_limit or case.memory_bound) and (opts.windows or opts.wrapper):
        return ("skip", "the limit would bind the wrapper, not the tool alone")
    if case.address_space_limit and not starts_under(opts.tool, case.address_space_limit):
        return ("skip", "the tool does not even start under an address-space limit of %d MB "
                "(a build with shared libraries or sanitizers)" % (case.address_space_limit >> 20))
    if case.strace and opts.wrapper:
        calls = wrapper_makes(opts.wrapper, ",".join(fault.split(":")[0]
                                                    for fault in case.strace.split(";")))
        if calls:
            return ("skip", "the wrapper makes %s calls of its own, and the fault is "
                    "counted over every call of the process" % "/".join(calls))
    if case.meanwhile and opts.wrapper:
        return ("skip", "the wrapper's start-up can outlast the moment the other program acts")
    if case.args is None and opts.wrapper:
        return ("skip", "a wrapper cannot start the tool without an argument vector")
    if case.many and opts.wrapper:
        return ("skip", "one of many variants of one file, which run without a wrapper")

    with tempfile.TemporaryDirectory(prefix="sp-reorder-e2e-") as d:
        try:
            return run_case_in(case, opts, d)
        except SkipCase as why:
            return ("skip", str(why))
        finally:
            if case.teardown:
                case.teardown(d)
            os.chmod(d, 0o755)  # so the directory can be cleaned up


def starts_under(tool, limit):
    """True when the tool patches a file of one record under an
    address-space limit of limit bytes."""
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with tempfile.TemporaryDirectory(prefix="sp-reorder-e2e-") as d:
        with open(os.path.join(d, FILE), "wb") as f:
            f.write(SIMPLE)
        return subprocess.run(tool + ["--quiet", FILE], cwd=d, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              preexec_fn=apply).returncode == 0


ADDRESS_SPACE_AT_LEAST = {}


def address_space_at_least(tool):
    """The address space, to 64 KB, under which the tool patches a file of
    one record, or None when 64 MB are not enough."""
    key = tuple(tool)
    if key not in ADDRESS_SPACE_AT_LEAST:
        low, high = 0, 64 << 20
        if not starts_under(tool, high):
            ADDRESS_SPACE_AT_LEAST[key] = None
            return None
        while high - low > 64 << 10:
            middle = (low + high) // 2
            low, high = (low, middle) if starts_under(tool, middle) else (middle, high)
        ADDRESS_SPACE_AT_LEAST[key] = high
    return ADDRESS_SPACE_AT_LEAST[key]


def nth_read(tool, d, name, n):
    """The number, among all the read calls of a run, of the tool's nth read
    of the file name, found by tracing a run with --check, which reads the
    file as every run does."""
    with tempfile.NamedTemporaryFile(prefix="sp-reorder-reads-", suffix=".trace") as t:
        subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=read", "-o", t.name]
                       + tool + ["--check", "--quiet", name], cwd=d, env=ptrace_environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        reads = [line for line in open(t.name) if re.search(r"\bread\(", line)]
    ours = [k for k, line in enumerate(reads, 1)
            if re.search(r"read\(\d+<[^>]*/%s>" % re.escape(os.path.basename(name)), line)]
    if len(ours) < n:
        raise SkipCase("the file is read %d times, not %d" % (len(ours), n))
    return ours[n - 1]


def core_file_name():
    """The name of the core file a crash in the current directory makes,
    or None where it goes elsewhere (a core handler) or carries the process
    ID."""
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        with open("/proc/sys/kernel/core_uses_pid") as f:
            uses_pid = f.read().strip()
    except OSError:
        return None
    return pattern if pattern == "core" and uses_pid == "0" else None


def run_case_in(case, opts, d):
    """run_case in the directory d."""
    os.chmod(d, 0o755)
    path = os.path.join(d, case.file)
    if case.content is not None:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(case.content)
    for name, content in {**case.others,
                          **{n: c for n, (c, _) in case.inputs.items()}}.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(content)
    if case.setup:
        case.setup(d)
    before_listing = listing(d)
    if case.memory_bound:
        base = address_space_at_least(opts.tool)
        if base is None:
            raise SkipCase("the tool does not start in 64 MB of address space")
        case = replace(case, address_space_limit=base + 4 * os.path.getsize(path) + (4 << 20))
    prefix = prepare_user(case, d, opts) or []
    tool = tool_for_nobody(opts) if prefix else opts.tool
    env = None
    fault = case.strace
    if case.strace_read:
        fault = "read:%s:when=%d" % (DELAY, nth_read(tool, d, *case.strace_read))
    if fault:
        prefix = ["strace", "-f", "-qq", "-o", os.devnull]
        for one in fault.split(";"):
            prefix += ["-e", "inject=" + one]
        env = ptrace_environment()
    if case.dumps_core:
        # AddressSanitizer makes no core dump unless asked to.
        env = dict(env or os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":disable_coredump=0"
    if case.args is None:
        command = run_without_argv(opts.tool[-1])
    else:
        command = prefix + tool + case.args
    result, problems = run_tool(case, command, d, env, opts.windows)
    if result is None:
        return problems
    if case.dumps_core and core_file_name():
        core = os.path.join(d, core_file_name())
        if os.path.exists(core):
            os.unlink(core)
        else:
            problems.append("no core dump was written")
    prog = opts.prog
    if result.returncode != case.status:
        problems.append("status %d, expected %d" % (result.returncode, case.status))
    out = result.stdout.decode("utf-8", "surrogateescape")
    if case.stdout_check:
        why = case.stdout_check(out.replace("\r\n", "\n"))
        if why:
            problems.append("stdout %r: %s" % (out, why))
    elif out != expand(case.stdout, prog, opts.console_eol):
        problems.append("stdout %r, expected %r" % (out, expand(case.stdout, prog,
                                                               opts.console_eol)))
    if not case.merged and not case.stderr_file:
        errtext = result.stderr.decode("utf-8", "surrogateescape")
        if errtext != expand(case.stderr, prog, opts.console_eol):
            problems.append("stderr %r, expected %r"
                            % (errtext, expand(case.stderr, prog, opts.console_eol)))
    if case.content is not None:
        with open(path, "rb") as f:
            now = f.read()
        expected = case.content if case.after == UNCHANGED else case.after
        if now != expected:
            problems.append("file holds %r, expected %r" % (now, expected))
    inputs_after = {n: c if after == UNCHANGED else after
                    for n, (c, after) in case.inputs.items()}
    for name, expected in {**case.others, **inputs_after, **case.outputs}.items():
        if isinstance(expected, tuple):
            expected = expected[0] + expand(expected[1], prog, opts.console_eol).encode()
        other = os.path.join(d, name)
        now = open(other, "rb").read() if os.path.lexists(other) else None
        if now != expected:
            problems.append("%s holds %r, expected %r" % (name, now, expected))
    after_listing = listing(d)
    expected_listing = sorted(set(before_listing) | set(case.outputs))
    if after_listing != expected_listing:
        problems.append("directory holds %s, expected %s" % (after_listing,
                                                             expected_listing))
    if case.check:
        why = case.check(d)
        if why:
            problems.append(why)
    return problems or None


# What the worker processes of a run share, set before they are started.
RUN = {}


def run_numbered(number):
    return run_case(RUN["cases"][number], RUN["opts"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the tool, or a command running it")
    parser.add_argument("--wrapper", default="", help="a command to run the tool under")
    parser.add_argument("--console-eol", choices=["lf", "crlf"], default="lf")
    parser.add_argument("--windows", action="store_true", help="the tool is a Windows build")
    parser.add_argument("--only", help="run only the cases whose name contains this")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--jobs", type=int, default=0,
                        help="cases run at once (default: 4, and 1 under Wine)")
    opts = parser.parse_args()
    opts.tool = shlex.split(opts.wrapper) + [os.path.abspath(opts.tool)]
    if opts.wrapper and shutil.which(opts.tool[0]) is None:
        return skip("the wrapper %s is not installed" % opts.tool[0])
    cases = [case for case in CASES if not opts.only or opts.only in case.name]
    if opts.list:
        for case in cases:
            print(case.name)
        return 0
    opts.prog = program_name(opts)
    if any(case.user for case in cases) and not opts.windows:
        tool_for_nobody(opts)  # made once, before the workers start

    # Most of a run's time is spent waiting on the cases that hold the
    # tool at a call, so several run at once, each in a process of its own
    # (a case's preexec_fn is not safe beside threads). Wine's one server
    # takes them one at a time.
    jobs = opts.jobs or (1 if opts.windows else 4)
    RUN.update(cases=cases, opts=opts)
    if jobs > 1:
        pool = multiprocessing.get_context("fork").Pool(jobs)
        outcomes = pool.imap(run_numbered, range(len(cases)))
    else:
        pool = None
        outcomes = map(run_numbered, range(len(cases)))
    failed = 0
    for case, outcome in zip(cases, outcomes):
        if outcome is None:
            print("PASS  %s" % case.name, flush=True)
        elif isinstance(outcome, tuple):
            print("SKIP  %s (%s)" % (case.name, outcome[1]), flush=True)
        else:
            failed += 1
            print("FAIL  %s" % case.name)
            for problem in outcome:
                print("      " + problem, flush=True)
    if pool:
        pool.close()
        pool.join()
    if failed:
        print("%d case(s) failed" % failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
