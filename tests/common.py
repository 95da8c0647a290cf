"""What the Python test scripts share: the skip status, the environment for
runs under ptrace, the compiler probe, the sub-builds and the small program
most checks run the tool on.

A script next to this file's directory imports it after
sys.path.insert(0, <the tests directory>).
"""
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "e2e"))
from hexgen import (EOF_RECORD, PATCHED, SEQUENCE, data_records, hex_file,  # noqa: E402
                    image_of, normal_form)

# The exit status ctest is told to report as "skipped" (SKIP_RETURN_CODE).
SKIP = 77

# The signals whose default action ends a process and that a process can
# catch, as this system has them; of the real-time signals the first and
# the last. The tool removes its temporary file on each of them.
ENDING_SIGNALS = [name for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU",
    "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS", "SIGRTMIN", "SIGRTMAX")
    if hasattr(signal, name)]


class Failure(Exception):
    """A check found the tool or a recipe wrong."""


class Skip(Exception):
    """A check does not apply here: a program it needs is missing."""


def require(condition, message):
    if not condition:
        raise Failure(message)


def run_check(check, args):
    """Runs one check and gives ctest its exit status: 0 when it holds,
    the skip status when it does not apply here, 1 when it fails."""
    try:
        check(args)
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIP
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    print("ok")
    return 0


def skip(reason):
    """Prints why a test does not apply here and returns the skip status."""
    print("SKIP: " + reason, flush=True)
    return SKIP


def ptrace_environment():
    """The environment for a run under strace. A tool built with
    AddressSanitizer cannot look for leaks while it is traced (the leak
    checker itself needs ptrace), so leak checking is left to the untraced
    runs; every other check of the sanitizers stays on."""
    env = dict(os.environ)
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


def complaint(stderr, program):
    """The line of a failed step's error output that says what went wrong."""
    lines = stderr.strip().splitlines()
    errors = [line for line in lines if "error" in line]
    if errors:
        return errors[0]
    return lines[-1] if lines else "%s failed" % os.path.basename(program)


PROBE_SOURCE = "int main() { return 0; }\n"


def compiler_problem(command, source=PROBE_SOURCE, run=None):
    """None when command (a compiler and its options) links source into a
    program, and when run (a wrapper such as an emulator, or [] for none) is
    given, that the program also runs; otherwise the compiler's first error
    or the program's last line of complaint."""
    with tempfile.TemporaryDirectory(prefix="sp-reorder-probe-") as d:
        path = os.path.join(d, "probe.cpp")
        with open(path, "w") as f:
            f.write(source)
        program = os.path.join(d, "probe")
        try:
            steps = [command + [path, "-o", program]]
            if run is not None:
                steps.append(run + [program])
            for step in steps:
                result = subprocess.run(step, capture_output=True, text=True,
                                        errors="replace", timeout=300)
                if result.returncode != 0:
                    return complaint(result.stderr, step[0])
        except OSError as error:
            return str(error)
    return None


def run_steps(steps, env=None):
    """Runs each command in turn, echoing it; returns the first failing
    command, or None when all succeed."""
    for step in steps:
        print(" ".join(step), flush=True)
        if subprocess.run(step, env=env, stdin=subprocess.DEVNULL).returncode != 0:
            return step
    return None


# A small program with two sequences, one of them at an odd address, in
# records that are not in normal form (in reverse order, 32 bytes long),
# with LF line ends; what the tool makes of it and what it prints.
PROGRAM = (bytes.fromhex("CF93DF93CDB7DEB7A0970FB6") + SEQUENCE + bytes.fromhex("8AE2898300")
           + SEQUENCE + bytes.fromhex("DF91CF910895"))
PROGRAM_PATCHED = (bytes.fromhex("CF93DF93CDB7DEB7A0970FB6") + PATCHED
                   + bytes.fromhex("8AE2898300") + PATCHED + bytes.fromhex("DF91CF910895"))
PROGRAM_LINES = data_records(0x0100, PROGRAM, 32)
PROGRAM_FILE = hex_file(list(reversed(PROGRAM_LINES)) + [EOF_RECORD])
PROGRAM_OUT = normal_form(image_of((0x0100, PROGRAM_PATCHED)))
PROGRAM_MESSAGES = "Folge ersetzt ab Adresse 0x010C\nFolge ersetzt ab Adresse 0x0119\n"
