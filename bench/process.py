#!/usr/bin/python3
"""What a PHP process pays for callvane besides its calls:

  fpm   requests/s and latency under php-fpm (4 static workers) behind nginx,
        driven by ab, for a request of 3,000 PHP calls inside one span, with no
        profiler, callvane (flags 0 and PRECISE_CLOCK|WALL_TIME) and
        tideways_xhprof (CPU+memory and wall), each loaded by the php-fpm
        master; variants interleaved round by round.
  idle  CPU of the threads of a process that loads callvane and opens no
        span, over 10 s (per thread), also with extra sleeping processes on
        the host, which the process-list sampler reads.
  exit  start-to-exit time of `php -r ''` with and without callvane.

    /usr/bin/python3 bench/process.py [fpm] [idle] [exit] [--rounds N]

Servers run on loopback with their own configuration in a temporary
directory; nothing of the system's services is used.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from tests.python.servers import free_port  # noqa: E402
PHP = "/usr/bin/php8.2"
FPM = "/usr/sbin/php-fpm8.2"
NGINX = "/usr/sbin/nginx"
AB = "/usr/bin/ab"
CALLVANE = os.path.join(ROOT, "modules", "callvane.so")
REQUEST = os.path.join(ROOT, "bench", "fpm_request.php")

# name, extension loaded by the master, BENCH_MODE of the request script,
# extra php.ini settings of the pool.
# The "max_execution_time=0" rows show what the CPU clocks cost without the
# ITIMER_PROF timer that PHP arms for max_execution_time: while such a
# process-wide CPU timer runs, Linux serves CLOCK_PROCESS_CPUTIME_ID from a
# counter that moves only at scheduler ticks (no runqueue lock), whereas
# CLOCK_THREAD_CPUTIME_ID always adds the running slice under that lock.
FPM_VARIANTS = [
    ("php-fpm, no extension", None, "plain", {}),
    ("callvane loaded, no span", CALLVANE, "plain", {}),
    ("tideways loaded, not enabled", "tideways_xhprof.so", "plain", {}),
    ("callvane flags 0", CALLVANE, "callvane-0", {}),
    ("callvane PRECISE_CLOCK|WALL_TIME", CALLVANE, "callvane-wall", {}),
    ("tideways CPU+memory", "tideways_xhprof.so", "tideways-cpumem", {}),
    ("tideways wall", "tideways_xhprof.so", "tideways-wall", {}),
    ("callvane flags 0, max_execution_time=0", CALLVANE, "callvane-0", {"max_execution_time": "0"}),
    ("tideways CPU+memory, max_execution_time=0", "tideways_xhprof.so", "tideways-cpumem", {"max_execution_time": "0"}),
]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGQUIT if proc.args[0] == NGINX else signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def nginx_conf(tmp, server):
    """An nginx configuration for a server in the foreground whose files all
    live in `tmp`; `server` is the body of its one server block."""
    return f"""
daemon off;
worker_processes 2;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    fastcgi_temp_path {tmp}/fastcgi;
    proxy_temp_path {tmp}/proxy;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
{server}
    }}
}}
"""


class Nginx:
    def __init__(self, tmp, fpm_port):
        self.port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(nginx_conf(tmp, f"""        listen 127.0.0.1:{self.port};
        location / {{
            fastcgi_pass 127.0.0.1:{fpm_port};
            fastcgi_param SCRIPT_FILENAME {REQUEST};
            fastcgi_param SCRIPT_NAME /fpm_request.php;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
            fastcgi_param REMOTE_ADDR $remote_addr;
        }}"""))
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", tmp, "-e", os.path.join(tmp, "nginx-error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            stop(self.proc)
            raise RuntimeError("nginx did not start")


class Fpm:
    """A php-fpm master in the foreground with a pool of 4 static workers on
    127.0.0.1:port. `extensions` are loaded before `extension`; `env` adds to
    the workers' environment, `ini` to their php.ini settings."""

    def __init__(self, tmp, port, extension, mode, ini=None, extensions=(), env=None):
        conf = os.path.join(tmp, "php-fpm.conf")
        with open(conf, "w") as f:
            f.write(f"""
[global]
error_log = {tmp}/fpm-error.log
pid = {tmp}/fpm.pid
daemonize = no
[bench]
listen = 127.0.0.1:{port}
pm = static
pm.max_children = 4
clear_env = yes
env[BENCH_MODE] = {mode}
""")
            for k, v in (env or {}).items():
                f.write(f"env[{k}] = {v}\n")
            for k, v in (ini or {}).items():
                f.write(f"php_admin_value[{k}] = {v}\n")
        args = [FPM, "-n", "-F", "-R", "-y", conf, "-d", "zend_extension=opcache.so", "-d", "opcache.enable=1"]
        for e in extensions:
            args += ["-d", "extension=" + e]
        if extension:
            args += ["-d", "extension=" + extension]
        log = os.path.join(tmp, "fpm-error.log")
        if os.path.exists(log):
            os.unlink(log)
        for _ in range(3):  # the previous master's port may still be held for a moment
            self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_port(port):
                return
            stop(self.proc)
            time.sleep(1)
        text = open(log).read() if os.path.exists(log) else ""
        raise RuntimeError("php-fpm did not start:\n" + text[-2000:])


def ab(port, n, c, path="/", timeout=900):
    out = subprocess.run([AB, "-q", "-n", str(n), "-c", str(c), f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, check=True, timeout=timeout).stdout
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    pct = {int(m.group(1)): int(m.group(2)) for m in re.finditer(r"^\s+(\d+)%\s+(\d+)", out, re.M)}
    return rps, pct, failed + (int(non2xx.group(1)) if non2xx else 0)


def fpm_bench(rounds, requests, concurrency, only=None):
    variants = [v for v in FPM_VARIANTS if not only or any(o in v[2] for o in only.split(","))]
    tmp = tempfile.mkdtemp(prefix="callvane-fpm-")
    fpm_port = free_port()
    nginx = Nginx(tmp, fpm_port)
    results = {name: {"rps": [], "p50": [], "p90": [], "p99": []} for name, _, _, _ in variants}
    try:
        for _ in range(rounds):
            for name, ext, mode, ini in variants:
                fpm = Fpm(tmp, fpm_port, ext, mode, ini)
                try:
                    ab(nginx.port, 400, concurrency)  # warm-up: opcache, worker caches
                    rps, pct, bad = ab(nginx.port, requests, concurrency)
                    if bad:
                        raise RuntimeError(f"{name}: {bad} failed requests")
                finally:
                    stop(fpm.proc)
                r = results[name]
                r["rps"].append(rps)
                r["p50"].append(pct.get(50, 0))
                r["p90"].append(pct.get(90, 0))
                r["p99"].append(pct.get(99, 0))
    finally:
        stop(nginx.proc)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"\nphp-fpm (4 static workers) behind nginx, ab -c {concurrency} -n {requests}, "
          f"3,000 calls per request, median of {rounds} interleaved rounds")
    print(f"  {'variant':44s} {'req/s':>8s} {'p50 ms':>7s} {'p90 ms':>7s} {'p99 ms':>7s}")
    med = {}
    for name, _, _, _ in variants:
        r = results[name]
        med[name] = statistics.median(r["rps"])
        print(f"  {name:44s} {med[name]:8.0f} {statistics.median(r['p50']):7.0f} "
              f"{statistics.median(r['p90']):7.0f} {statistics.median(r['p99']):7.0f}")
    for a, b in (("callvane PRECISE_CLOCK|WALL_TIME", "tideways wall"), ("callvane flags 0", "tideways CPU+memory"),
                 ("callvane flags 0, max_execution_time=0", "tideways CPU+memory, max_execution_time=0")):
        if a in med and b in med:
            print(f"  {a} / {b}: {med[a] / med[b]:.2f}")


IDLE_SCRIPT = r"""
$d = (float) $argv[1];
function threads() {
    $o = [];
    foreach (glob('/proc/self/task/*') as $t) {
        $s = explode(' ', file_get_contents("$t/schedstat"));
        $o[basename($t)] = [trim(file_get_contents("$t/comm")), (int) $s[0], (int) $s[2]];
    }
    return $o;
}
usleep(1000000);  // past the start-up
$a = threads(); $t0 = hrtime(true);
usleep((int) ($d * 1e6));
$b = threads(); $t1 = hrtime(true);
foreach ($b as $tid => [$name, $run, $wakeups]) {
    printf("%s %.6f %d\n", str_replace(' ', '_', $name), ($run - ($a[$tid][1] ?? 0)) / ($t1 - $t0) * 100,
           $wakeups - ($a[$tid][2] ?? 0));
}
"""


def idle_once(seconds):
    out = subprocess.run([PHP, "-n", "-d", "extension=" + CALLVANE, "-r", IDLE_SCRIPT, str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    per = {}
    for line in out.split("\n"):
        if line.strip():
            name, pct, wakeups = line.split()
            per[name] = (float(pct), int(wakeups))
    return per


def count_processes():
    return sum(1 for d in os.listdir("/proc") if d.isdigit())


def floor_once(binary, seconds):
    out = subprocess.run([binary, str(seconds)], capture_output=True, text=True, check=True).stdout
    per = {}
    for line in out.split("\n"):
        if line.strip():
            f = line.split()
            per[f[0]] = (float(f[1]), float(f[2]))
    return per


def build_floor(tmp):
    binary = os.path.join(tmp, "procfs_floor")
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, os.path.join(ROOT, "bench", "procfs_floor.c")], check=True)
    return binary


def idle_bench(seconds, runs, extra):
    print(f"\nidle process with {CALLVANE} loaded, no span: CPU per thread over {seconds:g} s "
          f"(median of {runs}; schedstat run time)")
    tmp = tempfile.mkdtemp(prefix="callvane-floor-")
    floor_bin = build_floor(tmp)
    for n_extra in (0, extra):
        sleepers = [subprocess.Popen(["sleep", "600"]) for _ in range(n_extra)]
        try:
            procs = count_processes()
            samples = []
            floors = []
            for _ in range(runs):
                samples.append(idle_once(seconds))
                floors.append(floor_once(floor_bin, seconds))
        finally:
            for p in sleepers:
                p.kill()
                p.wait()
        names = sorted({n for s in samples for n in s})
        total = statistics.median(sum(v[0] for v in s.values()) for s in samples)
        print(f"  {procs} processes on the host: total {total:.3f} % of a core")
        for n in names:
            pct = statistics.median(s.get(n, (0, 0))[0] for s in samples)
            wk = statistics.median(s.get(n, (0, 0))[1] for s in samples)
            print(f"    {n:18s} {pct:7.3f} %  {wk / seconds:6.1f} wake-ups/s")
        fh = statistics.median(f["host"][0] for f in floors)
        fp = statistics.median(f["procs"][0] for f in floors)
        print(f"    the same reads at the same cadence by bare C threads (bench/procfs_floor.c): "
              f"host {fh:.3f} %, process list {fp:.3f} %, total {fh + fp:.3f} %")
    shutil.rmtree(tmp, ignore_errors=True)


def exit_bench(runs):
    variants = [("php -r ''", [PHP, "-n", "-r", ""]),
                ("php -r '' with callvane", [PHP, "-n", "-d", "extension=" + CALLVANE, "-r", ""])]
    times = {n: [] for n, _ in variants}
    cpu = {n: [] for n, _ in variants}
    for _ in range(runs):
        for n, args in variants:
            t = time.perf_counter()
            proc = subprocess.Popen(args)
            _, status, usage = os.wait4(proc.pid, 0)
            times[n].append(time.perf_counter() - t)
            proc.returncode = os.waitstatus_to_exitcode(status)
            if proc.returncode != 0:
                raise RuntimeError(f"{n} failed")
            cpu[n].append(usage.ru_utime + usage.ru_stime)
    print(f"\nstart to exit, median of {runs} interleaved runs (wall time; CPU time of all threads)")
    base = statistics.median(times[variants[0][0]])
    base_cpu = statistics.median(cpu[variants[0][0]])
    for n, _ in variants:
        m = statistics.median(times[n])
        c = statistics.median(cpu[n])
        print(f"  {n:28s} {m * 1e3:7.2f} ms (+{(m - base) * 1e3:.2f})   CPU {c * 1e3:6.2f} ms (+{(c - base_cpu) * 1e3:.2f})")


def main():
    global CALLVANE, FPM_VARIANTS
    ap = argparse.ArgumentParser()
    ap.add_argument("parts", nargs="*", default=["fpm", "idle", "exit"])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--requests", type=int, default=4000)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--only", help="comma-separated request modes, e.g. callvane-0,tideways-cpumem")
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--idle-runs", type=int, default=3)
    ap.add_argument("--extra-processes", type=int, default=400)
    ap.add_argument("--exit-runs", type=int, default=60)
    ap.add_argument("--module", default=CALLVANE, help="callvane.so to measure (another build to compare)")
    a = ap.parse_args()
    CALLVANE = os.path.abspath(a.module)
    FPM_VARIANTS = [(n, CALLVANE if e and e.endswith("callvane.so") else e, m, i) for n, e, m, i in FPM_VARIANTS]
    if "fpm" in a.parts:
        fpm_bench(a.rounds, a.requests, a.concurrency, a.only)
    if "idle" in a.parts:
        idle_bench(a.idle_seconds, a.idle_runs, a.extra_processes)
    if "exit" in a.parts:
        exit_bench(a.exit_runs)


if __name__ == "__main__":
    main()
