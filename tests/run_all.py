#!/usr/bin/python3
"""Runs every test suite of callvane and prints one closing line
"N passed, N failed".

Suites: the C++ unit tests (GoogleTest, no PHP), the engine tests (GoogleTest
against the real engine through PHP's embed SAPI), the phpt tests (PHP's own
run-tests.php through `make test`, with -n and the built extension), and the
Python tests that run the real php with the built extension and read its
payloads with an independent decoder.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "_build", "unit")


def run(cmd, **kw):
    print("$ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd, cwd=kw.pop("cwd", ROOT), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def run_gtest(binary):
    r = run([binary, "--gtest_brief=1"])
    print(r.stdout[-20000:])
    passed = re.search(r"\[  PASSED  \] (\d+) test", r.stdout)
    failed = re.search(r"\[  FAILED  \] (\d+) test", r.stdout)
    p = int(passed.group(1)) if passed else 0
    f = int(failed.group(1)) if failed else 0
    if r.returncode != 0 and f == 0:
        f = 1
    return p, f


def unit_tests():
    r = run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
    if r.returncode != 0:
        print(r.stdout)
        return 0, 1
    r = run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 4)])
    if r.returncode != 0:
        print(r.stdout[-20000:])
        return 0, 1
    return run_gtest(os.path.join(BUILD, "unit_tests"))


def engine_tests():
    # Built by the unit suite's cmake run when PHP's embed library is present.
    binary = os.path.join(BUILD, "engine_tests")
    if not os.path.exists(binary):
        print("engine_tests not built (no PHP embed library): skipped")
        return 0, 0
    return run_gtest(binary)


def phpt_tests():
    env = dict(os.environ, NO_INTERACTION="1", REPORT_EXIT_STATUS="1",
               TEST_PHP_ARGS="-q --show-diff")
    r = run(["make", "test"], env=env)
    out = r.stdout
    print(out[-20000:])
    p = re.search(r"Tests passed\s*:\s*(\d+)", out)
    f = re.search(r"Tests failed\s*:\s*(\d+)", out)
    p = int(p.group(1)) if p else 0
    f = int(f.group(1)) if f else 0
    if p == 0 and f == 0:
        f = 1
    return p, f


def python_tests():
    r = run(["/usr/bin/python3", "-m", "unittest", "discover", "-s", "tests/python",
             "-t", ".", "-p", "test_*.py"])
    out = r.stdout
    print(out[-20000:])
    ran = re.search(r"Ran (\d+) test", out)
    total = int(ran.group(1)) if ran else 0
    m = re.search(r"FAILED \(([^)]*)\)", out)
    bad = 0
    if m:
        for part in m.group(1).split(","):
            k, _, v = part.strip().partition("=")
            if k in ("failures", "errors"):
                bad += int(v)
    if r.returncode != 0 and bad == 0:
        bad = 1
    return max(total - bad, 0), bad


def main():
    suites = [("unit", unit_tests), ("engine", engine_tests), ("phpt", phpt_tests),
              ("python", python_tests)]
    only = sys.argv[1:]
    tp = tf = 0
    for name, fn in suites:
        if only and name not in only:
            continue
        print(f"=== {name} tests ===", flush=True)
        p, f = fn()
        print(f"--- {name}: {p} passed, {f} failed", flush=True)
        tp += p
        tf += f
    print(f"{tp} passed, {tf} failed")
    return 0 if tf == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
