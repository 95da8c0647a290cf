#!/usr/bin/env python3
"""A test that does not apply to this build: prints its reason and exits
with the status ctest reports as skipped."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from common import skip  # noqa: E402

sys.exit(skip(" ".join(sys.argv[1:])))
