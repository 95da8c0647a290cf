#!/usr/bin/env python3
"""Builds the fuzz target with clang's libFuzzer and runs it for a bounded
time from the seed corpus. Fails on any finding: a crash, a sanitizer
report, a broken invariant, a leak or a timeout. Each finding is kept in
BUILD_DIR/findings and replayed, so its report shows in the test's output.

usage: run_fuzz.py --cmake cmake --build-dir build/fuzz [--cxx clang++-14]
                   [--seconds 60]
Exits 77 when clang or its fuzzer runtime is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from common import compiler_problem, skip  # noqa: E402

PROBE = ('#include <cstddef>\n#include <cstdint>\n'
         'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *, std::size_t) '
         '{ return 0; }\n')


def find_compiler(wanted):
    for name in ([wanted] if wanted else ["clang++-14", "clang++"]):
        path = shutil.which(name)
        if path:
            return path
    return None


def build(cmake, cxx, build_dir):
    for command in ([cmake, "-S", HERE, "-B", build_dir, "-DCMAKE_CXX_COMPILER=" + cxx],
                    [cmake, "--build", build_dir]):
        if subprocess.run(command).returncode != 0:
            sys.exit("fuzz target: %s failed" % " ".join(command))
    return os.path.join(build_dir, "fuzz_hex_file")


def replay(target, finding):
    """Runs the target on one finding, with its error output, for the log."""
    with open(finding, "rb") as f:
        content = f.read()
    print("finding %s (%d bytes): %r" % (os.path.basename(finding), len(content), content[:400]))
    result = subprocess.run([target, finding], capture_output=True, text=True,
                            errors="replace")
    report = [line for line in result.stderr.splitlines()
              if not line.startswith("Error: ")]  # the tool's own messages are expected
    print("\n".join(report[-40:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cxx")
    parser.add_argument("--seconds", type=int, default=60)
    opts = parser.parse_args()

    cxx = find_compiler(opts.cxx)
    if cxx is None:
        return skip("clang++ is not installed (Debian: clang-14)")
    problem = compiler_problem([cxx, "-fsanitize=fuzzer,address,undefined"], PROBE)
    if problem:
        return skip("%s cannot link a libFuzzer target (Debian: libclang-rt-14-dev): %s"
                    % (cxx, problem))
    build_dir = os.path.abspath(opts.build_dir)
    target = build(opts.cmake, cxx, build_dir)

    findings = os.path.join(build_dir, "findings")
    shutil.rmtree(findings, ignore_errors=True)
    os.makedirs(findings)
    # New inputs go to a scratch corpus, so the seeds in the repository stay
    # as they are.
    with tempfile.TemporaryDirectory(prefix="sp-reorder-fuzz-corpus-") as corpus:
        command = [target, "-max_total_time=%d" % opts.seconds, "-timeout=10",
                   "-close_fd_mask=2", "-print_final_stats=1",
                   "-dict=" + os.path.join(HERE, "hex.dict"),
                   "-artifact_prefix=" + findings + os.sep,
                   corpus, os.path.join(HERE, "corpus")]
        print(" ".join(command), flush=True)
        result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    log = result.stderr
    done = re.search(r"^Done (\d+) runs in (\d+) second", log, re.M)
    coverage = re.findall(r"cov: (\d+) ft: (\d+)", log)
    if done:
        print("%s runs in %s s" % (done.group(1), done.group(2)))
    if coverage:
        print("coverage: %s edges, %s features" % coverage[-1])
    found = sorted(os.listdir(findings))
    if result.returncode != 0 or found:
        print(log[-6000:])
        for name in found:
            replay(target, os.path.join(findings, name))
        print("FAIL: the fuzzer found %d problem(s), status %d. Once fixed, add each "
              "finding to the end-to-end cases (tests/e2e/run_cases.py) and to the seed "
              "corpus." % (len(found), result.returncode))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
