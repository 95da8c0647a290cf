#!/usr/bin/env python3
"""Cross-builds sp-reorder.exe and its unit tests with MinGW-w64 and runs
them under Wine: the unit tests (GoogleTest built from its source, where
Debian's googletest has put it), then the end-to-end cases against the
executable, with console lines ending in CR LF.

usage: run_under_wine.py --source DIR --build DIR --toolchain FILE
                         [--cmake CMAKE] [--generator NAME] [--jobs N]

Exits with 77 (skipped) when the cross compiler or Wine is missing. The
cross build and the Wine prefix live in the --build directory, which the
zip check shares (see windows_build.py); one wineserver is kept running for
all the cases and stopped at the end.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from common import skip  # noqa: E402
from hexgen import EOF_RECORD, PATCHED, SEQUENCE, data_records, hex_file  # noqa: E402
import windows_build  # noqa: E402

OBJDUMP = "x86_64-w64-mingw32-objdump"
# DLLs of the MinGW runtime: the executable must carry these inside itself.
RUNTIME_DLLS = ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll")


def runtime_dlls_imported(exe):
    """The MinGW runtime DLLs the executable would need beside it."""
    if shutil.which(OBJDUMP) is None:
        return []
    dump = subprocess.run([OBJDUMP, "-p", exe], check=True, stdout=subprocess.PIPE).stdout
    imported = [line.split(b":", 1)[1].strip().decode().lower()
                for line in dump.splitlines() if line.strip().startswith(b"DLL Name:")]
    return [dll for dll in imported if dll in RUNTIME_DLLS]


def interrupt_during_write(exe, env, attempts=20):
    """Ctrl+C (Wine turns SIGINT into it) while the temporary file exists:
    the file must keep its old bytes, or hold the whole new text, and no
    temporary file may stay. The moment is found by watching the directory,
    so a run may end before it is caught; those runs prove nothing and are
    only counted. Returns the problems.

    Windows, and Wine alike, hands a console event to the handler on a
    thread of its own, started when the event comes: a run whose main
    thread finishes its work meanwhile ends with its own status, 0, before
    the handler runs. The file, whose sequence the run reorders, then holds
    the new text: a status 0 with the old bytes would be a run that claims
    a result it did not write."""
    data = bytearray(random.Random(9).randrange(256) for _ in range(0xFF00))
    data[-len(SEQUENCE):] = SEQUENCE
    content = hex_file(data_records(0, bytes(data)) + [EOF_RECORD], eol="\r\n")
    data[-len(SEQUENCE):] = PATCHED
    patched = hex_file(data_records(0, bytes(data)) + [EOF_RECORD], eol="\r\n")
    problems = []
    outcomes = {"kept the old bytes": 0, "ended 0 before the event was handled": 0,
                "interrupted after the replacement": 0}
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
            with open(path, "rb") as f:
                now = f.read()
            left = sorted(set(os.listdir(d)) - {"fw.hex"})
            if not left and now == content and status != 0:
                outcomes["kept the old bytes"] += 1
            elif not left and now == patched and status == 0:
                outcomes["ended 0 before the event was handled"] += 1
            elif not left and now == patched:
                outcomes["interrupted after the replacement"] += 1
            else:
                problems.append("interrupted: status %d, left %s, %s" % (
                    status, left, {content: "old bytes", patched: "new bytes"}.get(now,
                                                                                "other bytes")))
    print("Ctrl+C while the temporary file existed, of %d runs: %s" % (
        attempts, ", ".join("%s %d" % item for item in outcomes.items())))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the project's source directory")
    parser.add_argument("--build", required=True, help="the shared Windows build directory")
    parser.add_argument("--toolchain", required=True, help="the MinGW-w64 toolchain file")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--generator", default="")
    parser.add_argument("--jobs", default="", help="parallel jobs of the cross build")
    opts = parser.parse_args()

    missing = windows_build.missing_tools(opts.cmake, opts.toolchain)
    if missing:
        return skip("not installed: " + ", ".join(missing))

    unit_tests = windows_build.unit_tests_buildable()
    if not unit_tests:
        print("SKIP  the unit tests: no GoogleTest source in %s (Debian: googletest)"
              % windows_build.GTEST_SOURCE)
    targets = ["sp-reorder"] + (["unit_tests"] if unit_tests else [])
    try:
        tree = windows_build.build(opts.cmake, opts.source, opts.build, opts.toolchain,
                                   opts.generator, opts.jobs, targets)
    except subprocess.CalledProcessError as error:
        print("FAIL: %s\n%s%s" % (" ".join(error.cmd), error.stdout.decode(errors="replace"),
                                  error.stderr.decode(errors="replace")))
        return 1
    exe = os.path.join(tree, "sp-reorder.exe")
    needed = runtime_dlls_imported(exe)
    if needed:
        print("FAIL: %s needs %s beside it" % (exe, ", ".join(needed)))
        return 1

    env = windows_build.wine_environment(opts.build)
    runner = os.path.join(HERE, "..", "e2e", "run_cases.py")
    try:
        windows_build.start_wine(env)
        failed = 0
        if unit_tests:
            failed = subprocess.run(["wine", "unit_tests.exe", "--gtest_brief=1"], env=env,
                                    cwd=os.path.join(tree, "tests"),
                                    stdin=subprocess.DEVNULL).returncode
        result = subprocess.run([sys.executable, runner, "--tool", exe, "--windows",
                                 "--console-eol", "crlf", "--wrapper", "wine"], env=env)
        problems = interrupt_during_write(exe, env)
    finally:
        windows_build.stop_wine(env)
    for problem in problems:
        print("FAIL  " + problem)
    if failed:
        print("FAIL  the unit tests under Wine")
    return result.returncode or (1 if problems or failed else 0)


if __name__ == "__main__":
    sys.exit(main())
