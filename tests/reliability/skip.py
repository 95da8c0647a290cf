#!/usr/bin/env python3
"""A test that does not apply to this build: prints its reason and exits 77,
which ctest reports as skipped."""
import sys

print("SKIP: " + " ".join(sys.argv[1:]))
sys.exit(77)
