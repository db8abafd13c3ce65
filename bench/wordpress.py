#!/usr/bin/python3
"""WordPress as a real application: requests/s of its front page and of a
post page under php-fpm (4 static workers) behind nginx, driven by ab, with
no profiler and with callvane loaded by the php-fpm master and one span over
each whole request (bench/wordpress_prepend.php, an auto_prepend_file that
closes the span and takes the profile at the end of the request), with
flags 0 and with PRECISE_CLOCK|WALL_TIME. Variants are interleaved round by
round; each round starts a fresh php-fpm master per variant. A variant's
request count per measurement is sized from its requests/s in the check
that opens the run, so that every measurement takes about --seconds.

    /usr/bin/python3 bench/wordpress.py [--rounds 5] [--seconds 8]
        [--requests N] [--concurrency 8] [--posts 200] [--module PATH]

Needs Debian's wordpress package (`apt-get install wordpress`), which the
project's install script leaves out: this benchmark is not part of CI.
The site is a private copy of /usr/share/wordpress in a temporary directory
with its own wp-config.php, on a MariaDB that the benchmark starts there on
a free loopback port and fills from a fixed seed (bench/wordpress_setup.php).
Nothing of the system's services or of /etc/wordpress is used, all traffic
stays on 127.0.0.1, and every process started here is stopped at the end,
also on an error or a SIGTERM.
"""
import argparse
import contextlib
import glob
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "payload"))
from process import AB, FPM, NGINX, PHP, Fpm, ab, nginx_conf, stop, wait_port  # noqa: E402
from tests.python.servers import MariaDBServer, free_port  # noqa: E402
import reader  # noqa: E402  tests/payload/reader.py

WORDPRESS = "/usr/share/wordpress"
SETUP = os.path.join(ROOT, "bench", "wordpress_setup.php")
PREPEND = os.path.join(ROOT, "bench", "wordpress_prepend.php")
# What WordPress uses of PHP beyond the core, loaded explicitly because the
# pools run with -n (no system php.ini, so no other profiler either).
PHP_EXTENSIONS = ["mysqlnd", "mysqli", "ctype", "iconv", "fileinfo", "exif", "gd", "curl", "tokenizer"]

# name, BENCH_MODE of the pool (read by the prepend file); "plain" loads
# neither callvane nor the prepend file.
VARIANTS = [
    ("none", "plain"),
    ("callvane flags 0", "callvane-0"),
    ("callvane PRECISE_CLOCK|WALL_TIME", "callvane-wall"),
]
SETUP_TIMEOUT_S = 600
HTTP_TIMEOUT_S = 30


class BenchMariaDB(MariaDBServer):
    """The tests' loopback MariaDB with a buffer pool that holds the whole
    site, so that reads never wait for the disk."""

    def command(self, port, folder):
        return super().command(port, folder) + ["--innodb-buffer-pool-size=128M", "--max-connections=100"]


def missing_prerequisites(module):
    missing = []
    if not os.path.isfile(os.path.join(WORDPRESS, "wp-settings.php")):
        missing.append(f"{WORDPRESS} (Debian's WordPress): apt-get install wordpress")
    elif not glob.glob(os.path.join(WORDPRESS, "wp-content", "themes", "*", "style.css")):
        missing.append("a WordPress theme: apt-get install wordpress-theme-twentytwentythree")
    for path, package in ((PHP, "php8.2-cli"), (FPM, "php8.2-fpm"), (NGINX, "nginx"), (AB, "apache2-utils"),
                          (shutil.which("mariadbd") or "/usr/sbin/mariadbd", "mariadb-server")):
        if not os.path.exists(path):
            missing.append(f"{path}: apt-get install {package}")
    if not os.path.exists(module):
        missing.append(f"{module}: bash scripts/build.sh")
    return missing


def make_site(tmp, db_port, home):
    """A private copy of Debian's WordPress with a wp-config.php of its own
    (Debian's looks in /etc/wordpress for the host's settings)."""
    site = os.path.join(tmp, "wordpress")
    shutil.copytree(WORDPRESS, site, symlinks=True)
    keys = "\n".join(f"define('{k}', 'callvane-benchmark-{k.lower()}');" for k in
                     ("AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY",
                      "AUTH_SALT", "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"))
    with open(os.path.join(site, "wp-config.php"), "w") as f:
        f.write(f"""<?php
// Written by bench/wordpress.py for a site in a temporary directory.
define('DB_NAME', 'wordpress');
define('DB_USER', 'wordpress');
define('DB_PASSWORD', '');
define('DB_HOST', '127.0.0.1:{db_port}');
define('DB_CHARSET', 'utf8mb4');
define('DB_COLLATE', '');
{keys}
define('WP_HOME', '{home}');
define('WP_SITEURL', '{home}');
define('WP_CONTENT_DIR', __DIR__ . '/wp-content');
// No request of the benchmark spawns cron or reaches beyond this machine.
define('DISABLE_WP_CRON', true);
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_AUTO_UPDATE_CORE', false);
define('WP_DEBUG', false);
$table_prefix = 'wp_';
if (!defined('ABSPATH')) {{
    define('ABSPATH', __DIR__ . '/');
}}
require_once ABSPATH . 'wp-settings.php';
""")
    return site


def php_args():
    args = [PHP, "-n", "-d", "sendmail_path=/bin/true", "-d", "memory_limit=512M"]
    for e in PHP_EXTENSIONS:
        args += ["-d", "extension=" + e]
    return args


def run_setup(site, db_port, posts):
    r = subprocess.run(php_args() + [SETUP, site, str(db_port), str(posts)], capture_output=True, text=True,
                       timeout=SETUP_TIMEOUT_S, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"WordPress set-up failed ({r.returncode}):\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def start_nginx(tmp, site, port, fpm_port):
    conf = os.path.join(tmp, "nginx.conf")
    log = os.path.join(tmp, "nginx-error.log")
    with open(conf, "w") as f:
        f.write(nginx_conf(tmp, f"""        listen 127.0.0.1:{port};
        server_name 127.0.0.1;
        root {site};
        index index.php;
        location / {{
            try_files $uri $uri/ /index.php?$args;
        }}
        location ~ \\.php$ {{
            try_files $uri =404;
            fastcgi_pass 127.0.0.1:{fpm_port};
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param REQUEST_URI $request_uri;
            fastcgi_param DOCUMENT_URI $document_uri;
            fastcgi_param DOCUMENT_ROOT $document_root;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
            fastcgi_param SERVER_NAME $server_name;
            fastcgi_param SERVER_ADDR $server_addr;
            fastcgi_param SERVER_PORT $server_port;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param REMOTE_PORT $remote_port;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_SOFTWARE nginx;
        }}"""))
    proc = subprocess.Popen([NGINX, "-c", conf, "-p", tmp, "-e", log], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if not wait_port(port):
        stop(proc)
        raise RuntimeError("nginx did not start: " + (open(log).read()[-2000:] if os.path.exists(log) else ""))
    return proc


class Pool:
    """php-fpm with the site's extensions and, for a callvane variant,
    callvane loaded by the master and the prepend file; a context manager
    that stops the master (and its workers) on leaving."""

    def __init__(self, tmp, port, module, mode):
        self.dump = os.path.join(tmp, "payload.bin")
        self.php_log = os.path.join(tmp, "php-errors.log")
        ini = {"log_errors": "On", "display_errors": "Off", "error_log": self.php_log,
               "sendmail_path": "/bin/true"}
        if mode != "plain":
            ini["auto_prepend_file"] = PREPEND
        self.args = (tmp, port, module if mode != "plain" else None, mode, ini, PHP_EXTENSIONS,
                     {"CALLVANE_BENCH_DUMP": self.dump})

    def __enter__(self):
        self.fpm = Fpm(*self.args)
        return self

    def __exit__(self, *exc):
        stop(self.fpm.proc)
        return False


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=HTTP_TIMEOUT_S)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", errors="replace")
    finally:
        conn.close()


def tail(path, n=2000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-n:]
    except OSError:
        return ""


def php_fatals(path):
    try:
        with open(path, errors="replace") as f:
            return [line for line in f if "Fatal" in line or "Parse error" in line]
    except OSError:
        return []


def sanity_check(tmp, fpm_port, nginx_port, module, name, mode, site_info, concurrency):
    """One variant serves both pages with their titles and, with callvane,
    a request's own profile decodes with the independent reader and holds
    WordPress's calls. Returns a line for the report and the variant's
    requests/s on the front page over a short run."""
    pages = {"/": site_info["front_title"], f"/?p={site_info['post_id']}": site_info["post_title"]}
    with Pool(tmp, fpm_port, module, mode) as pool:
        for path, title in pages.items():
            status, body = get(nginx_port, path)
            if status != 200 or title not in body:
                raise RuntimeError(f"{name}: GET {path} gave {status} and {'a' if title in body else 'no'} "
                                   f"'{title}' in {len(body)} bytes:\n{body[:1000]}\n"
                                   f"PHP's log:\n{tail(pool.php_log)}")
        fatals = php_fatals(pool.php_log)
        if fatals:
            raise RuntimeError(f"{name}: PHP fatal errors:\n" + "".join(fatals[:10]))
        rps, _, bad = ab(nginx_port, 6 * concurrency, concurrency, "/")
        if bad:
            raise RuntimeError(f"{name}: {bad} of {6 * concurrency} requests failed or were not 2xx")
        if mode == "plain":
            return f"{name}: both pages 200 with their titles", rps
        if os.path.exists(pool.dump):
            os.unlink(pool.dump)
        status, body = get(nginx_port, f"/?p={site_info['post_id']}&callvane_dump=1")
        deadline = time.monotonic() + 5
        while not os.path.exists(pool.dump) and time.monotonic() < deadline:
            time.sleep(0.05)
        if status != 200 or not os.path.exists(pool.dump):
            raise RuntimeError(f"{name}: the request with callvane_dump gave {status} and no payload")
        time.sleep(0.2)  # the worker may still be writing
        with open(pool.dump, "rb") as f:
            blob = f.read()
    payload = reader.decode_payload(blob)
    tree = reader.paths(payload, "request")
    calls = sum(d["count"] for d in tree.values())
    if calls < 1000 or not any(p.endswith("WP_Query::get_posts") for p in tree):
        raise RuntimeError(f"{name}: the payload's span 'request' has {len(tree)} call paths and {calls} calls, "
                           f"WP_Query::get_posts {'among' if any('WP_Query' in p for p in tree) else 'not among'} them")
    return (f"{name}: both pages 200 with their titles; a post page's payload ({len(blob)} bytes) "
            f"decodes with {len(tree)} call paths, {calls} calls"), rps


def requests_for(rps, seconds, concurrency):
    """Requests for a measurement of about `seconds` at `rps`: a multiple of
    the concurrency, at least 5 times it. With twice as many clients as
    workers, every worker is busy from the first request to the last, so a
    fixed count measures requests/s without a start or end share; a time
    limit (ab -t) would drop what is in flight when it ends, up to one
    request's time of every worker, a tenth of a slow variant's run."""
    n = int(rps * seconds / concurrency + 0.5) * concurrency
    return max(5 * concurrency, min(n, 50000))


def run_rounds(tmp, fpm_port, nginx_port, module, pages, rounds, counts, concurrency, warmup):
    results = {(name, page): {"rps": [], "p50": [], "p90": [], "p99": []} for name, _ in VARIANTS for page in pages}
    for r in range(rounds):
        # Each round starts with another variant and takes the pages in
        # another order, so that no variant always runs first or last.
        order = VARIANTS[r % len(VARIANTS):] + VARIANTS[:r % len(VARIANTS)]
        page_order = list(pages.items())[::1 if r % 2 == 0 else -1]
        for name, mode in order:
            with Pool(tmp, fpm_port, module, mode):
                for _, path in page_order:
                    ab(nginx_port, warmup, concurrency, path)  # opcache, the workers' caches
                for page, path in page_order:
                    rps, pct, bad = ab(nginx_port, counts[name], concurrency, path)
                    if bad:
                        raise RuntimeError(f"{name}, GET {path}: {bad} failed or non-2xx requests")
                    res = results[(name, page)]
                    res["rps"].append(rps)
                    for p in (50, 90, 99):
                        res[f"p{p}"].append(pct.get(p, 0))
            print(f"  round {r + 1}/{rounds}: {name}: " +
                  ", ".join(f"{page} {results[(name, page)]['rps'][-1]:.1f} req/s" for page in pages), flush=True)
    return results


def report(results, pages, site_info, rounds, counts, concurrency):
    print(f"\nWordPress {site_info['wp_version']} ({site_info['theme']}, {site_info['posts']} posts) under php-fpm "
          f"(4 static workers) behind nginx, ab -c {concurrency}, median of {rounds} interleaved rounds")
    print(f"  {'page':10s} {'variant':34s} {'requests':>8s} {'req/s':>7s} {'min-max':>11s} {'p50 ms':>7s} "
          f"{'p90 ms':>7s} {'p99 ms':>7s} {'/ none':>7s}")
    for page in pages:
        base = statistics.median(results[(VARIANTS[0][0], page)]["rps"])
        for name, _ in VARIANTS:
            r = results[(name, page)]
            med = statistics.median(r["rps"])
            spread = f"{min(r['rps']):.1f}-{max(r['rps']):.1f}"
            print(f"  {page:10s} {name:34s} {counts[name]:8d} {med:7.1f} {spread:>11s} "
                  f"{statistics.median(r['p50']):7.0f} {statistics.median(r['p90']):7.0f} "
                  f"{statistics.median(r['p99']):7.0f} {med / base:7.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=8,
                    help="about how long one measurement lasts: each variant's request count comes from its "
                         "requests/s in the check")
    ap.add_argument("--requests", type=int, help="the same request count for every variant instead")
    ap.add_argument("--warmup", type=int, default=32, help="requests per page before measuring")
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--posts", type=int, default=200)
    ap.add_argument("--module", default=os.path.join(ROOT, "modules", "callvane.so"),
                    help="callvane.so to measure (another build to compare)")
    a = ap.parse_args()
    module = os.path.abspath(a.module)
    missing = missing_prerequisites(module)
    if missing:
        print("bench/wordpress.py needs:\n  " + "\n  ".join(missing), file=sys.stderr)
        return 2

    # A SIGTERM unwinds like an error, so that the servers are stopped.
    def terminate(signum, _frame):
        print(f"stopped by signal {signum}; stopping the servers", file=sys.stderr)
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    with contextlib.ExitStack() as cleanup:
        tmp = tempfile.mkdtemp(prefix="callvane-wordpress-")
        cleanup.callback(shutil.rmtree, tmp, ignore_errors=True)
        os.chmod(tmp, 0o755)  # nginx's workers run as another user and read the site's files
        t0 = time.monotonic()
        db = BenchMariaDB()
        cleanup.callback(db.stop)
        db.start()
        nginx_port, fpm_port = free_port(), free_port()
        site = make_site(tmp, db.port, f"http://127.0.0.1:{nginx_port}")
        site_info = run_setup(site, db.port, a.posts)
        site_info["posts"] = a.posts
        nginx = start_nginx(tmp, site, nginx_port, fpm_port)
        cleanup.callback(stop, nginx)
        print(f"site set up in {time.monotonic() - t0:.1f} s: WordPress {site_info['wp_version']}, "
              f"theme {site_info['theme']}, post page /?p={site_info['post_id']}", flush=True)
        counts = {}
        for name, mode in VARIANTS:
            line, rps = sanity_check(tmp, fpm_port, nginx_port, module, name, mode, site_info, a.concurrency)
            counts[name] = a.requests or requests_for(rps, a.seconds, a.concurrency)
            print(f"  check: {line}; {counts[name]} requests per measurement", flush=True)
        pages = {"front": "/", "post": f"/?p={site_info['post_id']}"}
        results = run_rounds(tmp, fpm_port, nginx_port, module, pages, a.rounds, counts, a.concurrency, a.warmup)
        report(results, pages, site_info, a.rounds, counts, a.concurrency)
        print(f"total {time.monotonic() - t0:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
