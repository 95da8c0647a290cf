#!/usr/bin/env python3
"""Builds the tool and all its tests with AddressSanitizer and UBSan
(-DSP_REORDER_SANITIZE=ON) in a build tree of its own and runs the whole
suite there: unit tests, end-to-end cases and fault injection.

usage: sanitized_suite.py --source . --build-dir build/sanitize --cxx g++
                          [--cmake cmake] [--ctest ctest]
Exits 77 when the compiler cannot build sanitized programs.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SKIP = 77


def sanitizer_problem(cxx):
    with tempfile.TemporaryDirectory(prefix="sp-reorder-asan-probe-") as d:
        source = os.path.join(d, "probe.cpp")
        with open(source, "w") as f:
            f.write("int main() { return 0; }\n")
        result = subprocess.run([cxx, "-fsanitize=address,undefined", source, "-o",
                                 os.path.join(d, "probe")], capture_output=True, text=True)
        if result.returncode != 0:
            return result.stderr.strip().splitlines()[-1] if result.stderr else "link failed"
    return None


# Tests that do not exercise the sanitized tool: the Windows build and its
# zip are cross-built without sanitizers, the packages are about their
# layout, the benchmarks measure with valgrind, which cannot run a program
# built with AddressSanitizer, and the file of 2^31 lines differs from the
# short ones only in its count.
NOT_SANITIZED = ("^(windows_end_to_end|package_zip|package_deb|install_prefix"
                 "|benchmark_script_smoke|stage_benchmarks_smoke|line_numbers_past_2_31)$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--ctest", default="ctest")
    opts = parser.parse_args()

    problem = sanitizer_problem(opts.cxx)
    if problem:
        print("SKIP: %s cannot link with -fsanitize=address,undefined: %s"
              % (opts.cxx, problem))
        return SKIP

    env = dict(os.environ)
    # A sanitizer report ends the run with a status of its own, so it can
    # never pass for the tool's failure status 1.
    env["ASAN_OPTIONS"] = "exitcode=86:detect_leaks=1:check_initialization_order=1"
    env["UBSAN_OPTIONS"] = "exitcode=87:print_stacktrace=1"
    jobs = str(os.cpu_count() or 1)
    steps = [
        [opts.cmake, "-S", opts.source, "-B", opts.build_dir, "-DSP_REORDER_SANITIZE=ON",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_COMPILER=" + opts.cxx],
        [opts.cmake, "--build", opts.build_dir, "-j", jobs],
        [opts.ctest, "--test-dir", opts.build_dir, "--output-on-failure", "-j", jobs,
         "-E", NOT_SANITIZED],
    ]
    for step in steps:
        print(" ".join(step), flush=True)
        if subprocess.run(step, env=env).returncode != 0:
            print("FAIL: the sanitized build failed at: " + " ".join(step))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
