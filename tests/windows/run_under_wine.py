#!/usr/bin/env python3
"""Cross-builds sp-reorder.exe with MinGW-w64 and runs the end-to-end cases
against it under Wine, with console lines ending in CR LF.

usage: run_under_wine.py --source DIR --build DIR --toolchain FILE
                         [--cmake CMAKE] [--generator NAME] [--jobs N]

Exits with 77 (skipped) when the cross compiler or Wine is missing. The
cross build and the Wine prefix live in the --build directory, which the
zip check shares (see windows_build.py); one wineserver is kept running for
all the cases and stopped at the end.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from common import skip  # noqa: E402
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

    try:
        tree = windows_build.build(opts.cmake, opts.source, opts.build, opts.toolchain,
                                   opts.generator, opts.jobs)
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
        result = subprocess.run([sys.executable, runner, "--tool", exe, "--windows",
                                 "--console-eol", "crlf", "--wrapper", "wine"], env=env)
    finally:
        windows_build.stop_wine(env)
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
