#!/usr/bin/python3
"""Per-call overhead of callvane against PHP without extensions and against
tideways_xhprof, on call-heavy workloads; variants run interleaved and each
figure is the median of several runs.

    /usr/bin/python3 bench/bench.py [--runs N]
    /usr/bin/python3 bench/bench.py --alloc-only     # cost per allocation under memory tracking
    /usr/bin/python3 bench/bench.py --request-only   # what a request pays besides its calls
    /usr/bin/python3 bench/bench.py --normalizer   # SQL normaliser throughput only
    /usr/bin/python3 bench/bench.py --events-only   # runtime-event hooks alone
    /usr/bin/python3 bench/bench.py --growth        # cost per call as a trace sees more call paths
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHP = "/usr/bin/php8.2"
CALLVANE = os.path.join(ROOT, "modules", "callvane.so")
WORKLOAD = os.path.join(ROOT, "bench", "workload.php")

VARIANTS = [
    ("php", [], "plain"),
    ("callvane loaded, no span", ["-d", "extension=" + CALLVANE], "plain"),
    ("callvane PRECISE_CLOCK|WALL_TIME", ["-d", "extension=" + CALLVANE], "callvane-wall"),
    ("callvane PRECISE_CLOCK|WALL_TIME|MEMORY", ["-d", "extension=" + CALLVANE], "callvane-wallmem"),
    ("callvane PRECISE_CLOCK|WALL_TIME|PDO", ["-d", "extension=" + CALLVANE], "callvane-wall-pdo"),
    ("callvane CPU_TIME|MEMORY", ["-d", "extension=" + CALLVANE], "callvane-cpumem"),
    ("tideways loaded, not enabled", ["-d", "extension=tideways_xhprof.so"], "plain"),
    ("tideways wall", ["-d", "extension=tideways_xhprof.so"], "tideways-wall"),
    ("tideways memory", ["-d", "extension=tideways_xhprof.so"], "tideways-mem"),
    ("tideways CPU+memory", ["-d", "extension=tideways_xhprof.so"], "tideways-cpumem"),
]


def one(args, workload, mode):
    out = subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0"] + args + [WORKLOAD, workload, mode],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1])


def one_rss(args, workload, mode):
    out = subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0"] + args + [WORKLOAD, workload, mode],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), float(out[1]), int(out[2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--workloads", default="recursion,methods,framework")
    ap.add_argument("--payload-only", action="store_true")
    ap.add_argument("--normalizer", action="store_true", help="only the SQL normaliser's throughput")
    ap.add_argument("--detail-only", action="store_true")
    ap.add_argument("--detail-counts", action="store_true",
                    help="instructions and library allocations per traced call, under callgrind")
    ap.add_argument("--events-only", action="store_true")
    ap.add_argument("--alloc-only", action="store_true")
    ap.add_argument("--pdo-only", action="store_true")
    ap.add_argument("--growth", action="store_true",
                    help="cost per call over many distinct call paths and query texts (first against last fifth)")
    ap.add_argument("--request-only", action="store_true",
                    help="per-trace fixed cost, span scaling, memory per span and across resets")
    a = ap.parse_args()
    if a.request_only:
        request_bench(a.runs)
        return
    if a.growth:
        growth_bench(min(a.runs, 5))
        return
    if a.normalizer:
        normalizer_bench()
        return
    if a.payload_only:
        payload_bench()
        return
    if a.detail_only:
        detail_bench(a.runs)
        return
    if a.detail_counts:
        detail_counts()
        return
    if a.events_only:
        events_bench(a.runs)
        return
    if a.alloc_only:
        alloc_bench(a.runs)
        return
    if a.pdo_only:
        pdo_bench(a.runs)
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
        tm = (med["tideways memory"] - base)
        tc = (med["tideways CPU+memory"] - base)
        cw = (med["callvane PRECISE_CLOCK|WALL_TIME"] - base)
        cm = (med["callvane PRECISE_CLOCK|WALL_TIME|MEMORY"] - base)
        cc = (med["callvane CPU_TIME|MEMORY"] - base)
        if tw > 0 and tc > 0 and tm > 0:
            print(f"  ratio wall   callvane/tideways: {cw / tw:.2f} (goal <= 0.8)")
            print(f"  ratio wall+memory callvane/tideways memory: {cm / tm:.2f} (goal <= 1.0)")
            print(f"  ratio cpumem callvane/tideways: {cc / tc:.2f} (goal <= 1.0)")
        cd = (med["callvane PRECISE_CLOCK|WALL_TIME|PDO"] - base)
        if tw > 0:
            print(f"  ratio wall with call detail on (PDO) callvane/tideways: {cd / tw:.2f}")
    detail_bench(a.runs)
    alloc_bench(a.runs)
    pdo_bench(a.runs)
    payload_bench()
    normalizer_bench()
    events_bench(a.runs)
    request_bench(a.runs)


def _php(ext, script, *args, env=None):
    return subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0", "-d", "extension=" + ext,
                           os.path.join(ROOT, "bench", script)] + [str(x) for x in args],
                          capture_output=True, text=True, check=True, env=env).stdout.split()


def request_bench(runs=9, traces=3000):
    """What a request pays besides its calls: the fixed cost of one trace
    (enable, disable, payload of a small profile), the cost of many spans
    open at once, memory per span and across resets, and the first call of a
    span with a very long name."""
    print(f"\nper-trace fixed cost: enable -> 21 calls -> disable -> payload -> reset, "
          f"{traces} traces per run, median of {runs} interleaved runs (us per trace)")
    res = {"callvane": [], "tideways": []}
    for _ in range(runs):
        res["callvane"].append([float(x) for x in _php(CALLVANE, "trace_cost.php", "callvane", traces)])
        res["tideways"].append([float(x) for x in _php("tideways_xhprof.so", "trace_cost.php", "tideways", traces)])
    print(f"  {'':36s} {'enable':>8s} {'disable':>8s} {'payload':>8s} {'total':>8s} {'bytes':>6s}")
    for name, label in (("callvane", "callvane PRECISE_CLOCK|WALL_TIME"),
                        ("tideways", "tideways wall (payload: serialize)")):
        cols = [statistics.median(r[i] for r in res[name]) for i in range(4)]
        total = statistics.median(r[0] + r[1] + r[2] for r in res[name])
        print(f"  {label:36s} {cols[0]:8.2f} {cols[1]:8.2f} {cols[2]:8.2f} {total:8.2f} {cols[3]:6.0f}")

    print("\nspans open at once: N enables, one call, N disables (ms; median of 3)")
    print(f"  {'spans':>8s} {'flags':>22s} {'order':>7s} {'open ms':>9s} {'close ms':>9s}")
    for n in (1000, 10000, 100000):
        for flags, fname in ((3, "PRECISE_CLOCK|WALL_TIME"), (0, "0 (all but precise)")):
            for order in ("nested", "same"):
                got = [[float(x) for x in _php(CALLVANE, "spans.php", "open", n, flags, order)] for _ in range(3)]
                print(f"  {n:8d} {fname:>22s} {order:>7s} {statistics.median(g[0] for g in got):9.1f} "
                      f"{statistics.median(g[1] for g in got):9.1f}")

    print("\nmemory: 5 rounds of 10,000 spans holding one call each, callvane_reset() after each round")
    for flags, fname in ((3, "PRECISE_CLOCK|WALL_TIME"), (0, "0")):
        out = _php(CALLVANE, "spans.php", "rounds", 10000, flags, 5)
        rss = [float(x) for x in out[1:]]
        print(f"  flags {fname:24s} {float(out[0]):7.0f} bytes per span; RSS after each reset (MiB): "
              f"{' '.join(f'{x:.1f}' for x in rss)}; fifth/first {rss[-1] / rss[0]:.3f}")

    print("\nfirst call after enabling a span whose name is 10 bytes / 100 MB (us, median of 3)")
    for size in (10, 100_000_000):
        got = [float(_php(CALLVANE, "spans.php", "first", size)[0]) for _ in range(3)]
        print(f"  {size:>11,d} bytes: {statistics.median(got):8.1f}")


DETAIL_MODES = [
    ("no span", "nospan"),
    ("span, no call detail", "plain"),
    ("call detail, group off", "off"),
    ("call detail", "detail"),
]
DETAIL_OPS = [
    ("fwrite, FILE_OPERATIONS", "fwrite"),
    ("Redis::get, CACHES|PDO", "redis_get"),
    ("curl_exec file://, HTTP", "curl_file"),
]


def detail_bench(runs):
    """Cost of one traced call's detail: the same call with no span open, in
    a span without call detail, with call detail but the call's group off,
    and with its detail recorded (a local redis-server for Redis::get)."""
    import sys
    sys.path.insert(0, ROOT)
    from tests.python import servers
    redis = servers.RedisServer().start()
    try:
        args = [PHP, "-n", "-d", "opcache.enable_cli=0", "-d", "extension=curl", "-d", "extension=igbinary",
                "-d", "extension=redis", "-d", "extension=" + CALLVANE, os.path.join(ROOT, "bench", "detail.php")]
        print("\ncall detail: ns per call, median of %d interleaved runs" % runs)
        head = "".join(f" {name:>24s}" for name, _ in DETAIL_MODES)
        print(f"  {'call':28s}{head} {'detail - no detail':>20s}")
        for label, op in DETAIL_OPS:
            times = {mode: [] for _, mode in DETAIL_MODES}
            for _ in range(runs):
                for _, mode in DETAIL_MODES:
                    out = subprocess.run(args + [op, mode, str(redis.port)], capture_output=True, text=True,
                                         check=True).stdout.split()
                    times[mode].append(float(out[1]) / int(out[0]) * 1e9)
            med = {k: statistics.median(v) for k, v in times.items()}
            cells = "".join(f" {med[mode]:24.1f}" for _, mode in DETAIL_MODES)
            print(f"  {label:28s}{cells} {med['detail'] - med['plain']:20.1f}")
    finally:
        redis.stop()


def _callgrind(args):
    """Instructions and calls of the library's allocator (mimalloc's mi_*
    allocation functions, which only callvane uses) of one run."""
    import re
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".cg") as out:
        r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name] + args,
                           capture_output=True, text=True, check=True)
        ir = int(re.search(r"Collected : (\d+)", r.stderr).group(1))
        # Calls made from callvane.so itself into mi_* allocation functions
        # (the allocator's own inner calls are not counted again).
        fn_names, ob_names, allocs, callee, caller_ob = {}, {}, 0, None, ""
        alloc_fn = re.compile(r"^mi_(heap_)?(malloc|zalloc|calloc|realloc|new|mallocn|strdup|strndup)")
        ref = re.compile(r"^(c?fn|c?ob|c?fl|c?fi|c?fe)=\((\d+)\)(?: (.*))?")
        with open(out.name) as f:
            for line in f:
                m = ref.match(line)
                if m:
                    kind, ident, name = m.group(1), m.group(2), m.group(3)
                    table = ob_names if kind.endswith("ob") else fn_names
                    if name:
                        table[(kind.lstrip("c"), ident)] = name
                    name = table.get((kind.lstrip("c"), ident), "")
                    if kind == "ob":
                        caller_ob = name
                    elif kind == "cfn":
                        callee = name
                    continue
                if line.startswith("calls=") and callee is not None:
                    if "callvane.so" in caller_ob and alloc_fn.match(callee):
                        allocs += int(line.split("=")[1].split()[0])
                    callee = None
        return ir, allocs


def detail_counts(n1=2000, n2=6000):
    """Per traced call, under callgrind: instructions over the same call with
    no span open, and allocations of the library (exact counts; the
    difference of two runs of n1 and n2 calls)."""
    import sys
    sys.path.insert(0, ROOT)
    from tests.python import servers
    redis = servers.RedisServer().start()
    try:
        args = [PHP, "-n", "-d", "opcache.enable_cli=0", "-d", "extension=curl", "-d", "extension=igbinary",
                "-d", "extension=redis", "-d", "extension=" + CALLVANE, os.path.join(ROOT, "bench", "detail.php")]
        print("\ncall detail under callgrind: per call, instructions over no span / library allocations")
        head = "".join(f" {name:>24s}" for name, _ in DETAIL_MODES)
        print(f"  {'call':28s}{head}")
        for label, op in DETAIL_OPS:
            per = {}
            for _, mode in DETAIL_MODES:
                ir1, al1 = _callgrind(args + [op, mode, str(redis.port), str(n1)])
                ir2, al2 = _callgrind(args + [op, mode, str(redis.port), str(n2)])
                per[mode] = ((ir2 - ir1) / (n2 - n1), (al2 - al1) / (n2 - n1))
            base = per["nospan"][0]
            cells = "".join(f" {per[m][0] - base:15.0f} / {per[m][1]:6.2f}" for _, m in DETAIL_MODES)
            print(f"  {label:28s}{cells}")
    finally:
        redis.stop()


def pdo_bench(runs, queries=100000):
    """Cost of one PDO::query on SQLite in memory (the query, its statement
    freed at once) with no span, with a span without call detail, and with a
    PDO span (normalised SQL, statement tracking); interleaved runs."""
    modes = ("none", "wall", "pdo")
    times = {m: [] for m in modes}
    for _ in range(runs):
        for m in modes:
            out = subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0", "-d", "extension=" + CALLVANE,
                                  "-d", "extension=pdo", "-d", "extension=pdo_sqlite",
                                  os.path.join(ROOT, "bench", "pdo.php"), str(queries), m],
                                 capture_output=True, text=True, check=True).stdout.split()
            times[m].append(float(out[1]) / int(out[0]))
    med = {m: statistics.median(v) * 1e9 for m, v in times.items()}
    print(f"\nPDO::query on SQLite, ns per query (median of {runs} runs of {queries})")
    print(f"  no span                         {med['none']:9.0f}")
    print(f"  span PRECISE_CLOCK|WALL_TIME    {med['wall']:9.0f}  (+{med['wall'] - med['none']:.0f})")
    print(f"  span ...|PDO (call detail)      {med['pdo']:9.0f}  (+{med['pdo'] - med['none']:.0f})")


ALLOC_VARIANTS = [
    ("php", [], "plain"),
    ("callvane PRECISE_CLOCK|WALL_TIME", ["-d", "extension=" + CALLVANE], "callvane-wall"),
    ("callvane PRECISE_CLOCK|WALL_TIME|MEMORY", ["-d", "extension=" + CALLVANE], "callvane-wallmem"),
    ("tideways memory", ["-d", "extension=tideways_xhprof.so"], "tideways-mem"),
]


def allocations_in_span(workload):
    """Engine-heap allocations charged in one run of the workload (from the
    payload of a MEMORY span, read with the test suite's reader)."""
    import sys
    import tempfile
    sys.path.insert(0, os.path.join(ROOT, "tests", "payload"))
    import reader
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "payload")
        subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0", "-d", "extension=" + CALLVANE, WORKLOAD, workload,
                        "callvane-count", out], check=True, capture_output=True,
                       env=dict(os.environ, CALLVANE_CALLTREE_THRESHOLD_US="0"))
        with open(out, "rb") as f:
            payload = reader.decode_payload(f.read())
    return sum(d["allocation_count"] for d in reader.paths(payload, "bench").values())


def alloc_bench(runs, workload="alloc"):
    """Cost per engine-heap allocation under memory tracking, on a workload
    that builds many small arrays and strings, and the process's peak
    resident memory (VmHWM) of each variant."""
    allocs = allocations_in_span(workload)
    times = {name: [] for name, _, _ in ALLOC_VARIANTS}
    rss = {name: [] for name, _, _ in ALLOC_VARIANTS}
    for _ in range(runs):
        for name, args, mode in ALLOC_VARIANTS:
            _, t, kib = one_rss(args, workload, mode)
            times[name].append(t)
            rss[name].append(kib)
    med = {k: statistics.median(v) for k, v in times.items()}
    print(f"\n{workload}: {allocs} engine-heap allocations per run, median of {runs} runs")
    print(f"  {'variant':40s} {'seconds':>9s} {'ns/alloc over php':>18s} {'peak RSS KiB':>13s}")
    for name, _, _ in ALLOC_VARIANTS:
        print(f"  {name:40s} {med[name]:9.4f} {(med[name] - med['php']) / allocs * 1e9:18.1f}"
              f" {statistics.median(rss[name]):13.0f}")
    extra = med["callvane PRECISE_CLOCK|WALL_TIME|MEMORY"] - med["callvane PRECISE_CLOCK|WALL_TIME"]
    print(f"  memory tracking alone: {extra / allocs * 1e9:.1f} ns per allocation")


GROWTH = os.path.join(ROOT, "bench", "growth.php")
GROWTH_LOOPS = [
    # (loop, N, modes, what one step is)
    ("paths", 100000, ["none", "wall", "mem", "all"], "a call of a new function"),
    ("depth", 30000, ["none", "wall", "all"], "a call of a new function at depth 42"),
    ("known", 40000, ["none", "wall", "mem", "all"], "a pair of known functions on a new path"),
    ("revisit", 40000, ["none", "wall", "all"], "the same pair again (a large profile, every path known)"),
    ("sql", 200000, ["none", "pdo", "pdomem", "all"], "PDO::query with a new SQL text on one path"),
]


def growth_one(loop, mode, n):
    out = subprocess.run([PHP, "-n", "-d", "extension=" + CALLVANE, "-d", "extension=pdo", "-d", "extension=pdo_sqlite",
                          GROWTH, loop, mode, str(n)], capture_output=True, text=True, check=True).stdout.split()
    return [float(x) for x in out]


def growth_bench(runs=5):
    """Per step of each loop: the mean of the first and of the last fifth (the
    fastest run of each), their ratio, and the payload build per aggregate.
    Modes: wall = PRECISE_CLOCK|WALL_TIME, mem = wall with MEMORY, all = flags 0,
    pdo / pdomem = wall with PDO (and MEMORY)."""
    print("\ngrowth: ns per step over a loop that keeps meeting new call paths or texts")
    print(f"  {'loop':8s} {'N':>7s} {'mode':8s} {'first':>8s} {'last':>8s} {'last/first':>10s} {'mean':>8s} "
          f"{'payload ms':>10s} {'ns/aggregate':>12s}")
    for loop, n, modes, what in GROWTH_LOOPS:
        print(f"  ({loop}: {what})")
        for mode in modes:
            rows = [growth_one(loop, mode, n) for _ in range(runs)]
            first = min(r[0] for r in rows)
            last = min(r[4] for r in rows)
            mean = min(sum(r[:5]) / 5 for r in rows)
            build = min(r[5] for r in rows)
            per_agg = build * 1000 / n if build else 0
            print(f"  {loop:8s} {n:7d} {mode:8s} {first:8.0f} {last:8.0f} {last / first:10.2f} {mean:8.0f} "
                  f"{build / 1000:10.2f} {per_agg:12.0f}")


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


EVENTS = os.path.join(ROOT, "bench", "events.php")
# kind -> events per run
EVENT_KINDS = {"exceptions": 200000, "errors": 200000, "compiles": 20000}
EVENT_VARIANTS = [
    ("php", [], "plain"),
    ("callvane loaded, no span", ["-d", "extension=" + CALLVANE], "plain"),
    ("span without event flags", ["-d", "extension=" + CALLVANE], "wall"),
    ("span with the event flag", ["-d", "extension=" + CALLVANE], "events"),
]


def events_bench(runs=9):
    """What the runtime-event hooks (exception hook, error observer,
    compile-file function) cost per event: time over PHP without extensions
    (interleaved runs, medians) and, with valgrind, the exact instructions
    callvane's hooks run per event while no span asks for events."""
    print("\nruntime events: ns per event over php without extensions, median of %d runs" % runs)
    print(f"  {'kind':11s} {'events':>7s}" + "".join(f" {name:>26s}" for name, _, _ in EVENT_VARIANTS[1:]))
    for kind, n in EVENT_KINDS.items():
        times = {name: [] for name, _, _ in EVENT_VARIANTS}
        for _ in range(runs):
            for name, args, mode in EVENT_VARIANTS:
                out = subprocess.run([PHP, "-n", "-d", "opcache.enable_cli=0"] + args + [EVENTS, kind, str(n), mode],
                                     capture_output=True, text=True, check=True).stdout.split()
                times[name].append(float(out[1]))
        med = {k: statistics.median(v) for k, v in times.items()}
        base = med["php"]
        print(f"  {kind:11s} {n:7d}" + "".join(f" {(med[name] - base) / n * 1e9:26.1f}"
                                               for name, _, _ in EVENT_VARIANTS[1:]))
        print(f"  {'':11s} {'':7s}   (php alone: {base / n * 1e9:.0f} ns per event)")
    if shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        hook_instructions()


def _events_callgrind(args, kind, n, out_dir):
    """Instructions of the main thread of one run, and the self instructions
    of callvane's runtime-event hooks in it."""
    prefix = os.path.join(out_dir, "cg.%s.%d.%d" % (kind, n, len(args)))
    subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes", "--callgrind-out-file=" + prefix + ".%p",
                    PHP, "-n", "-d", "opcache.enable_cli=0"] + args + [EVENTS, kind, str(n), "plain"],
                   capture_output=True, check=True)
    main = sorted(glob.glob(prefix + ".*-01"))[0]
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", main],
                          capture_output=True, text=True, check=True).stdout
    total = hooks = 0
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        if m.group(2).startswith("PROGRAM TOTALS"):
            total = count
        elif re.search(r"runtime_hooks::\(anonymous namespace\)::(exception_hook|error_observer|compile_file_hook)",
                       m.group(2)):
            hooks += count
    return total, hooks


def hook_instructions(n1=1000, n2=3000):
    print("\nruntime events while no span asks: instructions per event (callgrind, main thread, exact)")
    print(f"  {'kind':11s} {'php':>9s} {'callvane loaded':>16s} {'of which callvane hooks':>24s}")
    out_dir = tempfile.mkdtemp()
    try:
        for kind in EVENT_KINDS:
            per_event = []
            hooks = 0
            for args in ([], ["-d", "extension=" + CALLVANE]):
                t1, _ = _events_callgrind(args, kind, n1, out_dir)
                t2, hooks = _events_callgrind(args, kind, n2, out_dir)
                per_event.append((t2 - t1) / (n2 - n1))
            print(f"  {kind:11s} {per_event[0]:9.0f} {per_event[1]:16.0f} {hooks / n2:24.1f}")
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
