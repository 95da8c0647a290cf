#!/usr/bin/env python3
"""Makes another build of the tool and its tests in a build tree of its own
and runs tests there:

  sanitized  AddressSanitizer and UBSan (-DSP_REORDER_SANITIZE=ON); the
             whole quick suite: unit tests, end-to-end cases, firmware,
             fault injection and the man page
  simd-off   the plain code without SIMD (-DSP_REORDER_SIMD=OFF), which is
             what runs on ARM machines; unit tests and end-to-end cases
  aarch64    the 64-bit ARM cross build (cmake/aarch64-linux-gnu.cmake),
             with GoogleTest built from its source; unit tests and
             end-to-end cases under qemu-aarch64
  libcxx     clang++-14 with libc++, GoogleTest built from its source with
             it; unit tests and end-to-end cases, and neither program may
             link libstdc++

usage: build_suite.py CONFIG --source DIR --build-dir DIR [--cxx CXX]
                      [--cmake cmake] [--ctest ctest] [--generator G] [--jobs N]
                      [--gtest-source DIR]
Exits 77, with the reason, when the toolchain the build needs is missing.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Optional

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import compiler_problem, run_steps, skip  # noqa: E402

AARCH64_CXX = "aarch64-linux-gnu-g++"
AARCH64_SYSROOT = "/usr/aarch64-linux-gnu"
CLANG = "clang++-14"
LIBCXX = "-stdlib=libc++"
# The core cases, which every build must pass.
CORE_TESTS = ["-L", "^(unit|end_to_end)$"]
# Tests that do not exercise the sanitized tool: the packages are about
# their layout, and the benchmarks measure with valgrind, which cannot run a
# program built with AddressSanitizer. The slow tests are left out too: the
# Windows build is cross-built without sanitizers, valgrind and the fuzzer
# skip themselves in a sanitized build, and the other builds make their own.
NOT_SANITIZED = ["-LE", "slow", "-E",
                 "^(package_deb|install_prefix|benchmark_script_smoke|stage_benchmarks_smoke)$"]
LIBCXX_PROBE = ("#include <span>\n#include <string>\n"
                "int main(int argc, char **) {\n"
                "  std::string text(static_cast<std::size_t>(argc), 'x');\n"
                "  return static_cast<int>(std::span(text).size()) - argc;\n}\n")


@dataclass
class Suite:
    problem: Callable       # problem(opts): why this build cannot be made here, or None
    cmake: Callable         # cmake(opts): the configure options
    ctest: list             # which tests to run
    env: dict = field(default_factory=dict)
    check: Optional[Callable] = None  # check(opts): a failure of the built programs, or None
    targets: list = field(default_factory=list)  # what to build; none: everything


def missing(program, package):
    if shutil.which(program) is None:
        return "%s is not installed (Debian: %s)" % (program, package)
    return None


def gtest_source_problem(opts):
    if not os.path.isfile(os.path.join(opts.gtest_source, "CMakeLists.txt")):
        return "no GoogleTest source in %s (Debian: googletest)" % opts.gtest_source
    return None


def sanitizer_problem(opts):
    problem = compiler_problem([opts.cxx, "-fsanitize=address,undefined"])
    if problem:
        return "%s cannot link with -fsanitize=address,undefined: %s" % (opts.cxx, problem)
    return None


def aarch64_problem(opts):
    problem = (missing(AARCH64_CXX, "g++-aarch64-linux-gnu")
               or missing("qemu-aarch64", "qemu-user") or gtest_source_problem(opts))
    if problem:
        return problem
    problem = compiler_problem([AARCH64_CXX], run=["qemu-aarch64", "-L", AARCH64_SYSROOT])
    if problem:
        return "%s cannot build a program that qemu-aarch64 runs: %s" % (AARCH64_CXX, problem)
    return None


def libcxx_problem(opts):
    problem = missing(CLANG, "clang-14") or gtest_source_problem(opts)
    if problem:
        return problem
    problem = compiler_problem([CLANG, "-std=c++20", LIBCXX], LIBCXX_PROBE, run=[])
    if problem:
        return ("%s cannot build with libc++ (Debian: libc++-14-dev libc++abi-14-dev): %s"
                % (CLANG, problem))
    return None


def libstdcxx_linked(opts):
    """Fails when the tool or the unit tests load libstdc++."""
    linking = []
    for program in ("sp-reorder", os.path.join("tests", "unit_tests")):
        path = os.path.join(opts.build_dir, program)
        needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                                check=True).stdout
        if "libstdc++" in needed:
            linking.append(program)
    return "linked with libstdc++: " + ", ".join(linking) if linking else None


def simd_option_problem(opts):
    """Fails when the project does not declare SP_REORDER_SIMD: the build
    would then be the default one, with the SIMD code."""
    with open(os.path.join(opts.build_dir, "CMakeCache.txt")) as f:
        if "SP_REORDER_SIMD:UNINITIALIZED=" in f.read():
            return "the project has no option SP_REORDER_SIMD, so this build keeps the SIMD code"
    return None


SUITES = {
    "sanitized": Suite(
        problem=sanitizer_problem,
        cmake=lambda o: ["-DSP_REORDER_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                         "-DCMAKE_CXX_COMPILER=" + o.cxx],
        ctest=NOT_SANITIZED,
        # A sanitizer report ends the run with a status of its own, so it can
        # never pass for the tool's failure status 1.
        env={"ASAN_OPTIONS": "exitcode=86:detect_leaks=1:check_initialization_order=1",
             "UBSAN_OPTIONS": "exitcode=87:print_stacktrace=1"}),
    "simd-off": Suite(
        problem=lambda o: None,
        cmake=lambda o: ["-DSP_REORDER_SIMD=OFF", "-DCMAKE_CXX_COMPILER=" + o.cxx],
        ctest=CORE_TESTS,
        check=simd_option_problem),
    "aarch64": Suite(
        problem=aarch64_problem,
        cmake=lambda o: ["-DCMAKE_TOOLCHAIN_FILE="
                         + os.path.join(o.source, "cmake", "aarch64-linux-gnu.cmake"),
                         "-DSP_REORDER_GTEST_SOURCE=" + o.gtest_source],
        ctest=CORE_TESTS),
    "libcxx": Suite(
        problem=libcxx_problem,
        cmake=lambda o: ["-DCMAKE_CXX_COMPILER=" + CLANG, "-DCMAKE_CXX_FLAGS=" + LIBCXX,
                         "-DSP_REORDER_GTEST_SOURCE=" + o.gtest_source],
        ctest=CORE_TESTS,
        check=libstdcxx_linked,
        # Not the stage benchmarks: Debian's Google Benchmark is built
        # against libstdc++.
        targets=["sp-reorder", "unit_tests"]),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("config", choices=sorted(SUITES))
    parser.add_argument("--source", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cxx", default="c++", help="the compiler of the native builds")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--ctest", default="ctest")
    parser.add_argument("--generator", default="")
    parser.add_argument("--jobs", default="4")
    parser.add_argument("--gtest-source", default="/usr/src/googletest")
    opts = parser.parse_args()
    opts.source = os.path.abspath(opts.source)
    opts.build_dir = os.path.abspath(opts.build_dir)
    suite = SUITES[opts.config]

    problem = suite.problem(opts)
    if problem:
        return skip(problem)

    configure = [opts.cmake, "-S", opts.source, "-B", opts.build_dir] + suite.cmake(opts)
    if opts.generator:
        configure += ["-G", opts.generator]
    compile_step = [opts.cmake, "--build", opts.build_dir, "-j", opts.jobs]
    if suite.targets:
        compile_step += ["--target"] + suite.targets
    test_step = [opts.ctest, "--test-dir", opts.build_dir, "--output-on-failure",
                 "--no-tests=error", "-j", opts.jobs] + suite.ctest
    # The tests' temporary files go to a directory of this run's own, so
    # they never meet those of the same tests run by another build at the
    # same time. It is world-readable, as the unprivileged cases need.
    with tempfile.TemporaryDirectory(prefix="sp-reorder-%s-" % opts.config) as temp:
        os.chmod(temp, 0o755)
        env = dict(os.environ, TMPDIR=temp, **suite.env)
        failed = run_steps([configure, compile_step], env)
        if not failed and suite.check:
            why = suite.check(opts)
            if why:
                print("FAIL: " + why)
                return 1
        if not failed:
            failed = run_steps([test_step], env)
    if failed:
        print("FAIL: the %s build failed at: %s" % (opts.config, " ".join(failed)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
