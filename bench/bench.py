#!/usr/bin/python3
"""Per-call overhead of callvane against PHP without extensions and against
tideways_xhprof, on call-heavy workloads; variants run interleaved and each
figure is the median of several runs.

    /usr/bin/python3 bench/bench.py [--runs N]
    /usr/bin/python3 bench/bench.py --normalizer   # SQL normaliser throughput only
"""
import argparse
import os
import statistics
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHP = "/usr/bin/php8.2"
CALLVANE = os.path.join(ROOT, "modules", "callvane.so")
WORKLOAD = os.path.join(ROOT, "bench", "workload.php")

VARIANTS = [
    ("php", [], "plain"),
    ("callvane loaded, no span", ["-d", "extension=" + CALLVANE], "plain"),
    ("callvane PRECISE_CLOCK|WALL_TIME", ["-d", "extension=" + CALLVANE], "callvane-wall"),
    ("callvane CPU_TIME|MEMORY", ["-d", "extension=" + CALLVANE], "callvane-cpumem"),
    ("tideways loaded, not enabled", ["-d", "extension=tideways_xhprof.so"], "plain"),
    ("tideways wall", ["-d", "extension=tideways_xhprof.so"], "tideways-wall"),
    ("tideways CPU+memory", ["-d", "extension=tideways_xhprof.so"], "tideways-cpumem"),
]


def one(args, workload, mode):
    out = subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0"] + args + [WORKLOAD, workload, mode],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--workloads", default="recursion,methods,framework")
    ap.add_argument("--payload-only", action="store_true")
    ap.add_argument("--normalizer", action="store_true", help="only the SQL normaliser's throughput")
    a = ap.parse_args()
    if a.normalizer:
        normalizer_bench()
        return
    if a.payload_only:
        payload_bench()
        return
    for w in a.workloads.split(","):
        times = {name: [] for name, _, _ in VARIANTS}
        calls = 0
        for _ in range(a.runs):
            for name, args, mode in VARIANTS:
                calls, t = one(args, w, mode)
                times[name].append(t)
        med = {k: statistics.median(v) for k, v in times.items()}
        base = med["php"]
        print(f"\n{w}: {calls} calls per run, median of {a.runs} runs")
        print(f"  {'variant':36s} {'seconds':>9s} {'ns/call over php':>17s}")
        for name, _, _ in VARIANTS:
            print(f"  {name:36s} {med[name]:9.4f} {(med[name] - base) / calls * 1e9:17.1f}")
        tw = (med["tideways wall"] - base)
        tc = (med["tideways CPU+memory"] - base)
        cw = (med["callvane PRECISE_CLOCK|WALL_TIME"] - base)
        cc = (med["callvane CPU_TIME|MEMORY"] - base)
        if tw > 0 and tc > 0:
            print(f"  ratio wall   callvane/tideways: {cw / tw:.2f} (goal <= 0.8)")
            print(f"  ratio cpumem callvane/tideways: {cc / tc:.2f} (goal <= 1.0)")
    payload_bench()
    normalizer_bench()


def payload_bench(runs=5):
    """Time and size of callvane_get_data() for profiles of about 1,000,
    10,000 and 100,000 distinct call paths (every path kept)."""
    env = dict(os.environ, CALLVANE_CALLTREE_THRESHOLD_US="0")
    print("\npayload: callvane_get_data() for N distinct call paths")
    print(f"  {'paths':>8s} {'ms':>9s} {'us/path':>8s} {'bytes':>10s} {'bytes/path':>10s}")
    for a, b in ((10, 99), (100, 99), (100, 999)):
        times, size, paths = [], 0, 0
        for _ in range(runs):
            out = subprocess.run([PHP, "-n", "-d", "extension=" + CALLVANE, os.path.join(ROOT, "bench", "payload.php"),
                                  str(a), str(b)], capture_output=True, text=True, check=True, env=env).stdout.split()
            paths, t, size = int(out[0]), float(out[1]), int(out[2])
            times.append(t)
        t = statistics.median(times)
        print(f"  {paths:8d} {t * 1e3:9.2f} {t / paths * 1e6:8.3f} {size:10d} {size / paths:10.2f}")


def normalizer_bench(rounds=9):
    """MB/s of the SQL normaliser over a mixed set of texts (bench/normalizer_bench.cpp,
    built with the unit tests' CMake tree)."""
    build = os.path.join(ROOT, "_build", "unit")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "normalizer_bench", "-j", str(os.cpu_count() or 4)],
                   check=True, stdout=subprocess.DEVNULL)
    print()
    subprocess.run([os.path.join(build, "normalizer_bench"), "--rounds", str(rounds)], check=True)


if __name__ == "__main__":
    main()
