#!/usr/bin/env python3
"""Cross-builds sp-reorder.exe with MinGW-w64 and runs the end-to-end cases
against it under Wine, with console lines ending in CR LF.

usage: run_under_wine.py --source DIR --build DIR [--cmake CMAKE] [--generator NAME]

Exits with 77 (skipped) when the cross compiler or Wine is missing. The Wine
prefix lives in the build directory, so it is created once (which takes a
while) and reused by later runs; one wineserver is kept running for all the
cases and stopped at the end.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from hexgen import EOF_RECORD, data_records, hex_file  # noqa: E402

SKIPPED = 77
CROSS_COMPILER = "x86_64-w64-mingw32-g++-posix"
OBJDUMP = "x86_64-w64-mingw32-objdump"
# DLLs of the MinGW runtime: the executable must carry these inside itself.
RUNTIME_DLLS = ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll")


def missing_tools():
    return [tool for tool in (CROSS_COMPILER, "wine", "wineserver")
            if shutil.which(tool) is None]


def build_executable(opts):
    """Configures and builds the Windows executable; returns its path."""
    build = os.path.join(opts.build, "build")
    toolchain = os.path.join(opts.source, "cmake", "mingw-w64-x86_64.cmake")
    configure = [opts.cmake, "-S", opts.source, "-B", build,
                 "-DCMAKE_TOOLCHAIN_FILE=" + toolchain, "-DSP_REORDER_TESTS=OFF",
                 "-DCMAKE_BUILD_TYPE=Release"]
    if opts.generator:
        configure += ["-G", opts.generator]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([opts.cmake, "--build", build, "--target", "sp-reorder"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "sp-reorder.exe")


def runtime_dlls_imported(exe):
    """The MinGW runtime DLLs the executable would need beside it."""
    if shutil.which(OBJDUMP) is None:
        return []
    dump = subprocess.run([OBJDUMP, "-p", exe], check=True, stdout=subprocess.PIPE).stdout
    imported = [line.split(b":", 1)[1].strip().decode().lower()
                for line in dump.splitlines() if line.strip().startswith(b"DLL Name:")]
    return [dll for dll in imported if dll in RUNTIME_DLLS]


def wine_environment(build):
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.join(build, "wine-prefix")
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer when the prefix is created, and no window.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # Wine turns the Unix arguments into Windows ones with the locale's
    # character set; in the C locale non-ASCII file names would be garbled
    # before they reach the tool.
    env["LC_ALL"] = "C.UTF-8"
    return env


def start_wine(env):
    """Starts a persistent wineserver and creates the prefix if needed. Both
    get /dev/null for their streams: the services Wine starts live as long
    as the server and would otherwise hold the test's output pipes open."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, env=env)
    # The server wants the prefix directory to exist; Wine fills it in.
    os.makedirs(env["WINEPREFIX"], exist_ok=True)
    # Its status is not looked at: it fails when a server left over from an
    # interrupted run already serves the prefix, which does just as well.
    subprocess.run(["wineserver", "-p"], **quiet)
    # The first run in a new prefix sets it up, which can take a minute.
    subprocess.run(["wine", "cmd", "/c", "exit"], check=True, timeout=900, **quiet)


def stop_wine(env):
    subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def interrupt_during_write(exe, env, attempts=20):
    """Ctrl+C (Wine turns SIGINT into it) while the temporary file exists:
    the file must keep its old bytes and no temporary file may stay. The
    moment is found by watching the directory, so a run may end before it
    is caught; those runs prove nothing and are only counted. Returns the
    problems."""
    data = bytes(random.Random(9).randrange(256) for _ in range(0xFF00))
    content = hex_file(data_records(0, data) + [EOF_RECORD], eol="\r\n")
    problems = []
    caught = 0
    for _ in range(attempts):
        with tempfile.TemporaryDirectory(prefix="sp-reorder-wine-int-") as d:
            path = os.path.join(d, "fw.hex")
            with open(path, "wb") as f:
                f.write(content)
            process = subprocess.Popen(["wine", exe, "fw.hex", "-quiet"], cwd=d, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            sent = False
            while process.poll() is None and not sent:
                if len(os.listdir(d)) > 1:
                    os.kill(process.pid, signal.SIGINT)
                    sent = True
            status = process.wait()
            if not sent:
                continue
            caught += 1
            with open(path, "rb") as f:
                now = f.read()
            left = sorted(set(os.listdir(d)) - {"fw.hex"})
            if left or status == 0 or now != content:
                problems.append("interrupted: status %d, left %s, %s" % (
                    status, left, "old bytes" if now == content else "other bytes"))
    print("Ctrl+C while the temporary file existed: %d of %d runs" % (caught, attempts))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the project's source directory")
    parser.add_argument("--build", required=True, help="a directory for the cross build")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="")
    opts = parser.parse_args()

    missing = missing_tools()
    if missing:
        print("SKIP: not installed: %s" % ", ".join(missing))
        return SKIPPED

    os.makedirs(opts.build, exist_ok=True)
    exe = build_executable(opts)
    needed = runtime_dlls_imported(exe)
    if needed:
        print("FAIL: %s needs %s beside it" % (exe, ", ".join(needed)))
        return 1

    env = wine_environment(opts.build)
    runner = os.path.join(opts.source, "tests", "e2e", "run_cases.py")
    try:
        start_wine(env)
        result = subprocess.run([sys.executable, runner, "--tool", exe, "--windows",
                                 "--console-eol", "crlf", "--wrapper", "wine"], env=env)
        problems = interrupt_during_write(exe, env)
    finally:
        stop_wine(env)
    for problem in problems:
        print("FAIL  " + problem)
    return result.returncode or (1 if problems else 0)


if __name__ == "__main__":
    sys.exit(main())
