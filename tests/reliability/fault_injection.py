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
- a run sent a signal ends with that signal;
- nothing is left beside the file, except a temporary file after SIGKILL.

Each call also has the outcome it must have (see ROLES): a failure where the
new text could be lost, success where the call cannot affect the file.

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
# Calls that write or sync, which can also report a full disk.
WRITING_CALLS = {"write", "pwrite64", "writev", "copy_file_range", "fsync", "fdatasync", "close",
                 "fsetxattr"}


@dataclass
class Outcome:
    status: int              # 0 or 1; None when either is right
    message: str = ""        # the start of the one error line when status is 1
    keeps_owner: bool = True  # the file's owner and group stay as they were
    replaced: bool = False   # with status 1: the file is replaced all the same


OK = Outcome(0)
ANY = Outcome(None)
# Success, but the new file may belong to the user who ran the tool.
OK_OWN_OWNER = Outcome(0, keeps_owner=False)


# The look at the file's first bytes, which tells an ELF file: where it
# fails, the file is read as Intel HEX, which an ELF file is not.
EITHER = Outcome(None)
# A failure in writing the new file, which the messages of an Intel HEX
# file count in lines.
WRITING = "writing"


def fails(message):
    return Outcome(1, "Error: " + message)


# The replacement messages lost: the file is replaced, the loss reported.
OUTPUT_LOST = Outcome(1, "Error: can not write to standard output", replaced=True)


# What each call is for, told apart by the strace -y line and by whether the
# temporary file exists yet ({file}, {temp} and {dir} stand for the file, its
# temporary file and its directory, each as the tool names it: the path as
# given, or the resolved one that strace shows for a descriptor), and the
# outcome its failure must have. The first match counts; a role bound to
# BEFORE or AFTER the creation of the temporary file matches only there.
BEFORE, AFTER = "before", "after"
# A third stage for a call on the input after it has been read, and one for
# the look at the file's first bytes, from its opening to its close.
READ, PROBE = "read", "probe"
ROLES = [
    (r'.', EITHER, "the look at the file's first bytes, which tells an ELF file", PROBE),
    (r'(newfstatat|fstat)\(\d+<{input}>', fails("input file"),
     "telling, after copying an ELF file, that the file copied is the one read, unchanged",
     AFTER),
    (r'(newfstatat|fstat)\(\d+<{input}>', fails("input file"),
     "telling, after the last read, that the file read is the one opened, unchanged", READ),
    (r'open(at)?\(.*"{name}", O_RDONLY', fails("can not open input file"),
     "opening the file to read it"),
    (r'(newfstatat|fstat)\(\d+<{input}>', fails("can not open input file"),
     "telling which file was opened to read it"),
    (r'fcntl\(\d+<{input}>', fails("can not open input file"),
     "making the reads of the file block again, and the stream's look at its mode"),
    (r'read\(\d+<{input}>, "", \d+\) = 0$', OK,
     "the read that meets the end of the file, after the end-of-file record has been "
     "read: text after that record is never used"),
    (r'read\(\d+<{input}>', fails("can not read line"), "reading the file"),
    (r'pread64\(\d+<{input}>', fails("can not read input file"), "reading the ELF file"),
    (r'close\(\d+<({input}|{file})>\)', OK,
     "closing the file after reading it, or after checking it can be written: "
     "nothing was written through that descriptor"),
    (r'(getcwd|readlink)\(', fails("can not open output file"),
     "resolving the path of a symbolic link to the file"),
    (r'newfstatat\(AT_FDCWD<[^>]*>, "{file}", .*AT_SYMLINK_NOFOLLOW', Outcome(1, WRITING),
     "checking, just before the rename, that the file is still the one that was read", AFTER),
    (r'(flistxattr|fgetxattr)\(\d+<{file}>', fails("can not open output file"),
     "reading the file's access control list and extended attributes"),
    (r'(fsetxattr|fremovexattr)\(\d+<{temp}>', fails("can not open output file"),
     "giving them to the temporary file"),
    (r'newfstatat\(AT_FDCWD<[^>]*>, "({target}|{name})", [^)]*, 0\)', OK,
     "telling whether --output names the input itself: another file is written as such", BEFORE),
    (r'newfstatat\(AT_FDCWD<[^>]*>, "({file}|{target})"', fails("can not open output file"),
     "finding the file (lstat, and stat through a link) and reading its permission bits "
     "and owner", BEFORE),
    (r'open(at)?\(.*"{file}", O_WRONLY', fails("can not open output file"),
     "checking the file can be written"),
    (r'open(at)?\(.*"{temp}", .*O_EXCL', fails("can not open output file"),
     "creating the temporary file"),
    (r'write\(\d+<{temp}>', Outcome(1, WRITING), "writing the new text"),
    (r'copy_file_range\(\d+<{input}>', Outcome(1, WRITING), "copying the ELF file"),
    (r'pwrite64\(\d+<{temp}>', Outcome(1, WRITING),
     "writing the exchanged instructions over the copy"),
    (r'(newfstatat|fstat)\(\d+<{temp}>', OK_OWN_OWNER,
     "reading the temporary file's owner: the owner is kept where that is possible"),
    (r'fchown\(', OK_OWN_OWNER, "keeping the owner, where that is possible"),
    (r'(fchmod|fsync|fdatasync|close)\(\d+<{temp}>', Outcome(1, WRITING),
     "giving the new text the permission bits, syncing and closing it"),
    (r'rename(at2?)?\(', Outcome(1, WRITING), "renaming over the file"),
    (r'ioctl\(\d+<{dir}>', fails("can not open output file"),
     "looking whether the directory is append-only"),
    (r'(open(at)?\(.*"{dir}/?"|(fsync|close)\(\d+<{dir}>)', OK,
     "opening the directory, and syncing it after the rename: the file is already replaced"),
    (r'write\(1<', OUTPUT_LOST,
     "writing the replacement messages to standard output: the file is replaced all the "
     "same"),
    (r'(newfstatat|fstat|ioctl)\(1<', OK,
     "looking at standard output, which carries only the replacement messages"),
    (r'(newfstatat|fstat)\(2<', OK,
     "telling whether the file is where standard error goes: it is not"),
]


def classify(call, paths, stage):
    """stage: BEFORE or AFTER the creation of the temporary file, or READ
    for a call on the input after it has been read."""
    directory, name = re.escape(paths["dir"]), re.escape(paths["name"])
    for pattern, outcome, purpose, *bound in ROLES:
        if bound and bound[0] != stage:
            continue
        regex = pattern.format(name=re.escape(FILE), target=re.escape(paths["target"]),
                               input="(%s/)?%s" % (directory, re.escape(paths["input"])),
                               file="(%s/)?%s" % (directory, name),
                               temp=r"(%s/)?%s\.sp-reorder-\w{6}" % (directory, name),
                               dir="(%s|\\.)" % directory)
        if re.match(regex, call):
            return outcome, purpose
    return ANY, "not one of the tool's own steps"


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

    def writing_message(self):
        """The start of the message for a failure in writing the new file:
        Intel HEX counts its lines."""
        text = not self.elf or (self.output is not None and self.out == OUT)
        return "Error: can not write line" if text else "Error: can not write output file"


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
        linked = LINKED if fixture.link else FILE
        target = fixture.target()[0]
        paths = {"dir": os.path.realpath(d), "input": linked, "target": target,
                 "name": target if fixture.output is not None else linked}
    seen = {}
    calls = []
    started = False
    stage = BEFORE
    read_from = set()  # the descriptors read from since they were opened
    for line in text.splitlines():
        call = re.sub(r"^\d+ +", "", line)
        match = re.match(r"([a-z0-9_]+)\(", call)
        if not match:
            continue
        name = match.group(1)
        seen[name] = seen.get(name, 0) + 1
        # The first opening of the file is the look at its first bytes,
        # which its close ends.
        if not started and re.match(r'open(at)?\(.*"%s", O_RDONLY' % re.escape(FILE), call):
            started = True
            stage = PROBE
        fd = re.match(r"[a-z0-9_]+\((\d+)<", call)
        after_read = fd is not None and fd.group(1) in read_from
        if name in ("read", "pread64") and fd:
            read_from.add(fd.group(1))
        opened = re.search(r"= (\d+)<", call)
        if name.startswith("open") and opened:
            read_from.discard(opened.group(1))
        if started and name in FILE_CALLS:
            call_stage = READ if after_read and name in ("fstat", "newfstatat") else stage
            calls.append((name, seen[name], call, paths, call_stage))
        if stage == PROBE and name == "close":
            stage = BEFORE
        if re.match(r'open(at)?\(.*\.sp-reorder-\w{6}", .*O_EXCL', call):
            stage = AFTER
    return calls


def listing_problems(d, signal_name):
    extra = sorted(set(os.listdir(d)) - {FILE, LINKED, *OUTPUTS})
    if signal_name == "SIGKILL":
        extra = [n for n in extra if not TEMP_NAME.match(n)]
    return ["left beside the file: %s" % extra] if extra else []


def check_run(result, d, fixture, before, expected, signal_name):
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
        if (owner is not None and expected.keeps_owner
                and (st.st_uid, st.st_gid) != (owner, owner)):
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
        if expected.replaced and now != new:
            problems.append("status 1, but the file was not rewritten")
        elif not expected.replaced and now != old:
            problems.append("status 1, but the file changed")
        lines = errors.splitlines(keepends=True)
        if len(lines) != 1 or not lines[0].startswith("Error: ") or not errors.endswith("\n"):
            problems.append("expected one \"Error: \" line, got %r" % errors)
    else:
        problems.append("status %d" % result.returncode)
    if expected.status is not None and result.returncode != expected.status:
        problems.append("status %d, expected %d" % (result.returncode, expected.status))
    message = fixture.writing_message() if expected.message == WRITING else expected.message
    if message and not errors.startswith(message):
        problems.append("error %r, expected %r" % (errors, message + "..."))
    return problems


def signal_number(name):
    return getattr(signal, name)


def no_core_dump():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def inject(tool, fixture, name, when, fault, expected):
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
        return check_run(result, d, fixture, before, expected, signal_name)


# What the worker processes share, set before they are started.
RUNS = {}


def run_numbered(number):
    fixture, name, when, fault, outcome, _, _ = RUNS["runs"][number]
    return inject(RUNS["tool"], fixture, name, when, fault, outcome)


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

    # Every run of every call, each with the outcome it must have; they are
    # independent, so several run at once, in processes of their own.
    runs = []
    caught = 0
    for fixture in fixtures:
        calls = list_calls(tool, fixture)
        print("%s: %d calls from the opening of the input on" % (fixture.name, len(calls)))
        for name, when, call, paths, stage in calls:
            expected, purpose = classify(call, paths, stage)
            if expected is ANY:
                print("NOTE  %s: %s #%d is no step of the tool's own; only the general "
                      "checks apply: %s" % (fixture.name, name, when, call[:120]))
            faults = ["error=EIO"] + (["error=ENOSPC"] if name in WRITING_CALLS else [])
            faults.append("signal=SIGKILL")
            # Each run also gets one of the signals that make the tool remove
            # its temporary file, in turn. Those that make a core dump make
            # none here (RLIMIT_CORE 0), so only the tool's own files are seen.
            faults.append("signal=" + ENDING_SIGNALS[caught % len(ENDING_SIGNALS)])
            caught += 1
            for fault in faults:
                outcome = expected if not fault.startswith("signal=") else ANY
                label = "%s: %s #%d %s (%s)" % (fixture.name, name, when, fault, purpose)
                runs.append((fixture, name, when, fault, outcome, label, call))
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
