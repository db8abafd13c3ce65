"""The payload reader's own tests (tests/payload/reader_selftest.py), run
with the other Python suites."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "payload"))

import reader_selftest  # noqa: E402


def load_tests(loader, tests, pattern):
    return loader.loadTestsFromModule(reader_selftest)
