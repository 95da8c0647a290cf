#!/usr/bin/env python3
"""Fault injection: makes each file-system call of a run fail, or kills the
tool at it, and checks that the firmware file survives, an Intel HEX file
or an ELF file.

The tool is first run once under strace to list the calls it makes from the
moment it opens the input. Then, for every one of those calls in turn, it is
run again with just that call failing (EIO; also ENOSPC for the calls that
write or sync), once more killed at it (SIGKILL) and once more sent a signal
the tool catches there (SIGINT, SIGTERM or SIGHUP, in turn). After each run:

- the file holds its old bytes or the complete new normal form (for an ELF
  file: the file with the sequences exchanged), nothing else;
- its permission bits, access control list and extended attributes are what
  they were;
- a run that succeeds has written the new normal form and printed no error;
- a run that fails exits 1, has printed exactly one "Error: " line and has
  left the old bytes, unless all it lost was the replacement messages;
- the owner and group are kept, except that a fault may leave the owner
  the user who ran the tool: the tool then gives the group alone;
- a run sent a signal ends with that signal;
- nothing is left beside the file, except a temporary file after SIGKILL.

Which message each call's failure gives, and which calls may fail without
harm, the unit tests tell (tests/fault_table_test.cpp, on a disk in
memory); here only the outcomes above count, whatever the calls are.

usage: fault_injection.py --tool build/sp-reorder [--verbose] [--jobs N]
Exits 77 when strace is missing or cannot trace here.
"""
import argparse
import multiprocessing
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import (ENDING_SIGNALS, PROGRAM_FILE, PROGRAM_OUT,  # noqa: E402
                    ptrace_environment, skip)
from elfgen import decoy_program  # noqa: E402
from hexgen import (EOF_RECORD, PATCHED, SEQUENCE, data_records, hex_file,  # noqa: E402
                    image_of, normal_form)

FILE = "fw.hex"
OUT = "out.hex"
# The names of --output for an ELF file: its own format, and its flash
# image as raw bytes (out.hex is the flash image in Intel HEX).
OUT_ELF, OUT_BIN = "out.elf", "out.bin"
OUTPUTS = (OUT, OUT_ELF, OUT_BIN)
MODE = 0o640
NOBODY = 65534
# The file a symbolic link at FILE points to, in the fixture that has one.
LINKED = "firmware.hex"
TEMP_NAME = re.compile("(%s)" % "|".join(re.escape(n) for n in (FILE, LINKED, *OUTPUTS))
                       + r"\.sp-reorder-[A-Za-z0-9]{6}$")

# The calls worth failing: everything that touches a file, a descriptor or
# the working directory. Calls of the memory allocator and the like are left
# out; under AddressSanitizer they belong to the sanitizer's own runtime.
FILE_CALLS = {
    "open", "openat", "openat2", "creat", "read", "pread64", "readv", "write", "pwrite64",
    "copy_file_range",
    "writev", "close", "fstat", "newfstatat", "stat", "lstat", "statx", "getcwd",
    "readlink", "readlinkat", "fchmod", "fchmodat", "chmod", "fchown", "fchownat", "chown",
    "fsync", "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "lseek",
    "ioctl", "fcntl", "ftruncate", "access", "faccessat", "faccessat2", "dup", "dup2",
    "dup3", "link", "linkat", "getdents64", "flistxattr", "fgetxattr", "fsetxattr",
    "fremovexattr", "listxattr", "llistxattr", "getxattr", "lgetxattr", "setxattr",
    "lsetxattr", "removexattr", "lremovexattr",
}
# The one message of a run that lost the replacement messages, and only
# them: the file is replaced all the same.
OUTPUT_LOST = "Error: can not write to standard output\n"
# Calls that write or sync, which can also report a full disk.
WRITING_CALLS = {"write", "pwrite64", "writev", "copy_file_range", "fsync", "fdatasync", "close",
                 "fsetxattr"}


def large_fixture():
    """40 KB of code with CR LF line ends, so that each pass takes several
    reads."""
    rng = random.Random(5)
    data = bytearray(b if b != 0xF8 else 0 for b in rng.randbytes(0xA000))
    patched = bytearray(data)
    for address in range(0x0100, 0xA000, 0x0FF3):
        data[address:address + 8] = SEQUENCE
        patched[address:address + 8] = PATCHED
    lines = data_records(0, bytes(data), 32) + [EOF_RECORD]
    return hex_file(lines, eol="\r\n"), normal_form(image_of((0, bytes(patched))))


def strace_works():
    if shutil.which("strace") is None:
        return "strace is not installed"
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "inject=getpid:retval=0",
                            sys.executable, "-c", "pass"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()
    return None


@dataclass
class Fixture:
    name: str
    content: bytes
    new: bytes                # the normal form the tool writes for it
    owner: int = None         # another user to own the file
    attributes: bool = False  # an access control list and a user attribute
    link: bool = False        # FILE is a symbolic link to LINKED beside it
    output: bytes = None      # with --output: what it holds before the run (b"" for no file)
    elf: bool = False         # an ELF file
    out: str = OUT            # the name --output gives

    def args(self):
        return (["--output", self.out] if self.output is not None else []) + [FILE]

    def target(self):
        """The file the run replaces, as it is named, and its old bytes
        (None for no file)."""
        if self.output is None:
            return FILE, self.content
        return self.out, self.output or None


# The file's ACL: a named user may write, the owning group may not.
ACL = "u:nobody:rw,g::---,m::rw"
USER_ATTRIBUTE = ("user.origin", b"build 42")


def prepare(d, fixture):
    path = os.path.join(d, FILE)
    if fixture.link:
        os.symlink(LINKED, path)
        path = os.path.join(d, LINKED)
    with open(path, "wb") as f:
        f.write(fixture.content)
    os.chmod(path, MODE)
    if fixture.owner is not None:
        os.chown(path, fixture.owner, fixture.owner)
    if fixture.attributes:
        subprocess.run(["setfacl", "-m", ACL, path], check=True)
        os.setxattr(path, *USER_ATTRIBUTE)
    if fixture.output:
        with open(os.path.join(d, fixture.out), "wb") as f:
            f.write(fixture.output)
        os.chmod(os.path.join(d, fixture.out), MODE)
    return path


def metadata(path):
    """The permission bits and every extended attribute (the ACL among them)."""
    return (stat.S_IMODE(os.stat(path).st_mode),
            {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))})


def attributes_problem(d):
    """None when a file here can be given an ACL and a user attribute."""
    if shutil.which("setfacl") is None:
        return "setfacl is not installed (Debian: acl)"
    probe = os.path.join(d, "probe")
    open(probe, "wb").close()
    result = subprocess.run(["setfacl", "-m", ACL, probe], capture_output=True, text=True)
    if result.returncode != 0:
        return "no ACLs here: " + result.stderr.strip()
    try:
        os.setxattr(probe, *USER_ATTRIBUTE)
    except OSError as e:
        return "no user attributes here: %s" % e
    return None


def list_calls(tool, fixture):
    """Runs the tool once under strace and returns, for every call it makes
    from the opening of the input on, its name, its occurrence number among
    the calls of that name and its trace line."""
    with tempfile.TemporaryDirectory(prefix="sp-reorder-fi-") as d:
        prepare(d, fixture)
        trace = os.path.join(d, "..", os.path.basename(d) + ".trace")
        try:
            result = subprocess.run(["strace", "-f", "-y", "-qq", "-o", trace] + tool
                                    + fixture.args(),
                                    cwd=d, env=ptrace_environment(), capture_output=True)
            if result.returncode != 0:
                sys.exit("the traced run failed: %r" % result.stderr)
            with open(trace) as f:
                text = f.read()
        finally:
            if os.path.exists(trace):
                os.unlink(trace)
    seen = {}
    calls = []
    started = False
    for line in text.splitlines():
        call = re.sub(r"^\d+ +", "", line)
        match = re.match(r"([a-z0-9_]+)\(", call)
        if not match:
            continue
        name = match.group(1)
        seen[name] = seen.get(name, 0) + 1
        if not started and re.match(r'open(at)?\(.*"%s", O_RDONLY' % re.escape(FILE), call):
            started = True
        if started and name in FILE_CALLS:
            calls.append((name, seen[name], call))
    return calls


def listing_problems(d, signal_name):
    extra = sorted(set(os.listdir(d)) - {FILE, LINKED, *OUTPUTS})
    if signal_name == "SIGKILL":
        extra = [n for n in extra if not TEMP_NAME.match(n)]
    return ["left beside the file: %s" % extra] if extra else []


def check_run(result, d, fixture, before, signal_name):
    """signal_name: the signal sent to the tool, None for a fault."""
    problems = []
    name, old = fixture.target()
    new = fixture.new
    path = os.path.join(d, name)
    if fixture.link and not os.path.islink(os.path.join(d, FILE)):
        problems.append("the symbolic link was replaced by a file")
    if fixture.output is not None:
        with open(os.path.join(d, FILE), "rb") as f:
            if f.read() != fixture.content:
                problems.append("the input was changed")
    now = None
    if os.path.exists(path):
        with open(path, "rb") as f:
            now = f.read()
        after = metadata(path)
        # A new file gets what the directory gives it.
        if before is not None and after[0] != before[0]:
            problems.append("permission bits %o, expected %o" % (after[0], before[0]))
        if before is not None and after[1] != before[1]:
            problems.append("attributes %r, expected %r" % (after[1], before[1]))
        st = os.stat(path)
        owner = fixture.owner
        # A call that fails can keep the tool from giving the file away:
        # the file then keeps its group, which the tool gives alone.
        if owner is not None and (st.st_uid, st.st_gid) not in ((owner, owner),
                                                                (os.geteuid(), owner)):
            problems.append("owner %d:%d, expected %d:%d" % (st.st_uid, st.st_gid, owner, owner))
    if now not in (old, new):
        problems.append("%s holds neither its old bytes nor the new text: %r"
                        % (name, now[:200] if now else now))
    problems += listing_problems(d, signal_name)
    if signal_name:
        number = signal_number(signal_name)
        if result.returncode not in (-number, 128 + number):
            problems.append("status %d, expected the end by %s" % (result.returncode, signal_name))
        return problems
    errors = result.stderr.decode("latin-1")
    if result.returncode == 0:
        if now != new:
            problems.append("status 0, but the file was not rewritten")
        if errors:
            problems.append("status 0 with error output %r" % errors)
    elif result.returncode == 1:
        # Only the replacement messages lost leave the file replaced.
        if now != old and not errors.startswith(OUTPUT_LOST):
            problems.append("status 1, but the file changed")
        lines = errors.splitlines(keepends=True)
        if len(lines) != 1 or not lines[0].startswith("Error: ") or not errors.endswith("\n"):
            problems.append("expected one \"Error: \" line, got %r" % errors)
    else:
        problems.append("status %d" % result.returncode)
    return problems


def signal_number(name):
    return getattr(signal, name)


def no_core_dump():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def inject(tool, fixture, name, when, fault):
    with tempfile.TemporaryDirectory(prefix="sp-reorder-fi-") as d:
        prepare(d, fixture)
        target = os.path.join(d, fixture.target()[0])
        before = metadata(target) if os.path.exists(target) else None
        signal_name = fault[len("signal="):] if fault.startswith("signal=") else None
        # By number: strace's SIGRTMIN is the kernel's, not the C library's.
        if signal_name:
            fault = "signal=%d" % signal_number(signal_name)
        command = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=" + name,
                   "-e", "inject=%s:%s:when=%d" % (name, fault, when)] + tool + fixture.args()
        result = subprocess.run(command, cwd=d, env=ptrace_environment(), capture_output=True,
                                timeout=120, preexec_fn=no_core_dump)
        return check_run(result, d, fixture, before, signal_name)


# What the worker processes share, set before they are started.
RUNS = {}


def run_numbered(number):
    fixture, name, when, fault, _, _ = RUNS["runs"][number]
    return inject(RUNS["tool"], fixture, name, when, fault)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--jobs", type=int, default=4, help="runs at once")
    opts = parser.parse_args()
    why = strace_works()
    if why:
        return skip(why)
    tool = [os.path.abspath(opts.tool)]

    program, program_out = PROGRAM_FILE, PROGRAM_OUT
    elf, (_, frame, _, _) = decoy_program()
    fixtures = [Fixture("program", program, program_out),
                Fixture("40 KB, CR LF", *large_fixture()),
                Fixture("program through a symbolic link", program, program_out, link=True),
                Fixture("program to a new file with --output", program, program_out, output=b""),
                Fixture("program over another file with --output", program, program_out,
                        output=program),
                Fixture("ELF program", elf.data, elf.exchanged(frame), elf=True),
                Fixture("ELF program to a new file with --output", elf.data,
                        elf.exchanged(frame), output=b"", elf=True, out=OUT_ELF),
                Fixture("ELF program's flash image to a new Intel HEX file", elf.data,
                        normal_form(image_of(*elf.flash(elf.exchanged(frame)))), output=b"",
                        elf=True),
                Fixture("ELF program's flash image over a raw binary file", elf.data,
                        b"".join(b for _, b in elf.flash(elf.exchanged(frame))), output=b"old",
                        elf=True, out=OUT_BIN)]
    # Owned by another user, the file needs its owner handed on; only root
    # can give a file away, so only root runs this fixture.
    if os.geteuid() == 0:
        fixtures.append(Fixture("program owned by another user", program, program_out,
                                owner=NOBODY))
    else:
        print("SKIP  program owned by another user (needs root to give the file away)")
    with tempfile.TemporaryDirectory(prefix="sp-reorder-fi-") as d:
        why = attributes_problem(d)
    if why:
        print("SKIP  program with an ACL and a user attribute (%s)" % why)
    else:
        fixtures.append(Fixture("program with an ACL and a user attribute", program,
                                program_out, attributes=True))

    # Every run of every call; they are independent, so several run at once,
    # in processes of their own.
    runs = []
    caught = 0
    for fixture in fixtures:
        calls = list_calls(tool, fixture)
        print("%s: %d calls from the opening of the input on" % (fixture.name, len(calls)))
        for name, when, call in calls:
            faults = ["error=EIO"] + (["error=ENOSPC"] if name in WRITING_CALLS else [])
            faults.append("signal=SIGKILL")
            # Each run also gets one of the signals that make the tool remove
            # its temporary file, in turn. Those that make a core dump make
            # none here (RLIMIT_CORE 0), so only the tool's own files are seen.
            faults.append("signal=" + ENDING_SIGNALS[caught % len(ENDING_SIGNALS)])
            caught += 1
            for fault in faults:
                label = "%s: %s #%d %s" % (fixture.name, name, when, fault)
                runs.append((fixture, name, when, fault, label, call))
    RUNS.update(tool=tool, runs=runs)
    failed = 0
    with multiprocessing.get_context("fork").Pool(opts.jobs) as pool:
        for (*_, label, call), problems in zip(runs, pool.imap(run_numbered, range(len(runs)))):
            if problems:
                failed += 1
                print("FAIL  " + label)
                print("      " + call[:160])
                for problem in problems:
                    print("      " + problem)
            elif opts.verbose:
                print("PASS  " + label)
    print("%d runs, %d failed" % (len(runs), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
