#!/usr/bin/env python3
"""Builds the fuzz targets with clang's libFuzzer and runs them side by
side for a bounded time, each from its seed corpus: fuzz_hex_file on Intel
HEX, fuzz_elf_file on ELF files. Fails on any finding: a crash, a sanitizer
report, a broken invariant, a leak or a timeout. Each finding is kept in
BUILD_DIR/findings/TARGET and replayed, so its report shows in the test's
output.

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


# Each target with its seed corpus and dictionary beside this script.
TARGETS = [("fuzz_hex_file", "corpus", "hex.dict"), ("fuzz_elf_file", "elf_corpus", "elf.dict")]


def build(cmake, cxx, build_dir):
    for command in ([cmake, "-S", HERE, "-B", build_dir, "-DCMAKE_CXX_COMPILER=" + cxx],
                    [cmake, "--build", build_dir]):
        if subprocess.run(command).returncode != 0:
            sys.exit("fuzz target: %s failed" % " ".join(command))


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
    build(opts.cmake, cxx, build_dir)

    runs = []
    with tempfile.TemporaryDirectory(prefix="sp-reorder-fuzz-corpus-") as scratch:
        for name, seeds, dictionary in TARGETS:
            findings = os.path.join(build_dir, "findings", name)
            shutil.rmtree(findings, ignore_errors=True)
            os.makedirs(findings)
            # New inputs go to a scratch corpus, so the seeds in the
            # repository stay as they are.
            corpus = os.path.join(scratch, name)
            os.makedirs(corpus)
            command = [os.path.join(build_dir, name), "-max_total_time=%d" % opts.seconds,
                       "-timeout=10", "-close_fd_mask=2", "-print_final_stats=1",
                       "-dict=" + os.path.join(HERE, dictionary),
                       "-artifact_prefix=" + findings + os.sep, corpus, os.path.join(HERE, seeds)]
            print(" ".join(command), flush=True)
            runs.append((name, findings, subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                errors="replace")))
        outcomes = [(name, findings, process) + process.communicate()
                    for name, findings, process in runs]
    failed = 0
    for name, findings, process, _, log in outcomes:
        target = os.path.join(build_dir, name)
        done = re.search(r"^Done (\d+) runs in (\d+) second", log, re.M)
        coverage = re.findall(r"cov: (\d+) ft: (\d+)", log)
        if done:
            print("%s: %s runs in %s s" % (name, done.group(1), done.group(2)))
        if coverage:
            print("%s: coverage %s edges, %s features" % ((name,) + coverage[-1]))
        found = sorted(os.listdir(findings))
        if process.returncode != 0 or found:
            failed += 1
            print(log[-6000:])
            for finding in found:
                replay(target, os.path.join(findings, finding))
            print("FAIL: %s found %d problem(s), status %d. Once fixed, add each finding to "
                  "the end-to-end cases (tests/e2e/run_cases.py) and to the seed corpus."
                  % (name, len(found), process.returncode))
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
