"""Runs the real php with the built extension and reads what it produced."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULE = os.path.join(ROOT, "modules", "callvane.so")
PHP = "/usr/bin/php8.2" if os.path.exists("/usr/bin/php8.2") else "php"

sys.path.insert(0, os.path.join(ROOT, "tests", "payload"))


def php_args(*extra_ini):
    args = [PHP, "-n", "-d", "extension=" + MODULE]
    for ini in extra_ini:
        args += ["-d", ini]
    return args


def run_php(code, *extra_ini, env=None, timeout=60, check=True):
    """Runs `code` (without the leading <?php) and returns the CompletedProcess."""
    with tempfile.NamedTemporaryFile("w", suffix=".php", delete=False) as f:
        f.write("<?php\n" + code)
        path = f.name
    try:
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        r = subprocess.run(php_args(*extra_ini) + [path], capture_output=True, timeout=timeout, env=full_env)
    finally:
        os.unlink(path)
    if check and r.returncode != 0:
        raise AssertionError("php failed (%d):\n%s\n%s" % (r.returncode, r.stdout.decode(errors="replace"),
                                                          r.stderr.decode(errors="replace")))
    return r


def payloads(code, *extra_ini, env=None):
    """Runs `code`; every call of emit() in it writes one callvane_get_data()
    payload. Returns the list of raw payload byte strings."""
    with tempfile.TemporaryDirectory() as d:
        prelude = (
            "function emit() { static $n = 0; file_put_contents(%r . '/' . ($n++), callvane_get_data()); }\n"
            % d
        )
        run_php(prelude + code, *extra_ini, env=env)
        out = []
        i = 0
        while os.path.exists(os.path.join(d, str(i))):
            with open(os.path.join(d, str(i)), "rb") as f:
                out.append(f.read())
            i += 1
        return out


def decoded(code, *extra_ini, env=None):
    import reader  # tests/payload/reader.py
    return [reader.decode_payload(p) for p in payloads(code, *extra_ini, env=env)]


# ---------------------------------------------------------------------------
# Helpers for the php-level tests.

FIXTURES = os.path.join(ROOT, "tests", "python", "fixtures")
# Keeps every call path in the call trees.
ALL_PATHS = {"CALLVANE_CALLTREE_THRESHOLD_US": "0"}


def fixture(name):
    return os.path.join(FIXTURES, name)


def raw_payloads(code, *extra_ini, env=None):
    """Like payloads(), but each payload decompressed (the MessagePack bytes)."""
    import brotli
    return [brotli.decompress(p) for p in payloads(code, *extra_ini, env=env)]


def run_many(codes, *extra_ini, env=None, workers=None, timeout=60):
    """Runs every code of `codes` in its own php, in parallel; returns the
    CompletedProcess list in the order of `codes` (exit status not checked)."""
    from concurrent.futures import ThreadPoolExecutor
    workers = workers or min(16, (os.cpu_count() or 4) + 1)
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(run_php, c, *extra_ini, env=env, timeout=timeout, check=False) for c in codes]
        return [f.result() for f in futures]


def node_chain(roots):
    """Follows the first node of each level down; returns the list of nodes
    (for trees that are a single chain, however deep)."""
    out = []
    level = roots
    while level:
        out.append(level[0])
        level = level[0]["children"]
    return out


def converse(code, answer, *extra_ini, env=None, timeout=30):
    """Runs `code` with a function sync() defined: sync() sends the current
    callvane_get_data() payload to this side, where answer(decoded payload)
    gives the text that sync() returns. The code must not write to stdout.
    Returns (exit status, stderr bytes, list of decoded payloads)."""
    import struct
    import reader
    prelude = (
        "function sync() { $d = callvane_get_data(); fwrite(STDOUT, pack('N', strlen($d)) . $d); fflush(STDOUT);"
        " return trim((string) fgets(STDIN)); }\n"
    )
    with tempfile.NamedTemporaryFile("w", suffix=".php", delete=False) as f:
        f.write("<?php\n" + prelude + code)
        path = f.name
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    got = []
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(php_args(*extra_ini) + [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err, env=full_env)
        import threading
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            while True:
                head = proc.stdout.read(4)
                if len(head) < 4:
                    break
                (n,) = struct.unpack(">I", head)
                payload = reader.decode_payload(proc.stdout.read(n))
                got.append(payload)
                proc.stdin.write((answer(payload) + "\n").encode())
                proc.stdin.flush()
            rc = proc.wait(timeout=timeout)
        finally:
            watchdog.cancel()
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdin.close()
            proc.stdout.close()
            os.unlink(path)
        err.seek(0)
        return rc, err.read(), got


# PHP that waits (through sync(), see converse) until the payload carries the
# host information, at most about 6 s; pair it with answer_until_host_info().
WAIT_HOST_INFO = "while (sync() === 'wait') { usleep(50000); }\n"


def answer_until_host_info(limit_s=6.0):
    import time
    deadline = time.monotonic() + limit_s

    def answer(payload):
        return "go" if "s" in payload or time.monotonic() > deadline else "wait"
    return answer


_OTHER_EXTENSION = []


def other_extension():
    """Path of the test extension in tests/python/fixtures/otherext (another
    extension on the exception hook and the memory manager), built with
    phpize once per test process."""
    if not _OTHER_EXTENSION:
        import atexit
        import shutil
        d = tempfile.mkdtemp(prefix="cv_otherext_")
        atexit.register(shutil.rmtree, d, True)
        src = os.path.join(FIXTURES, "otherext")
        for name in ("config.m4", "otherext.c"):
            shutil.copy(os.path.join(src, name), d)
        phpize = "phpize8.2" if shutil.which("phpize8.2") else "phpize"
        config = "php-config8.2" if shutil.which("php-config8.2") else "php-config"
        for cmd in ([phpize], ["./configure", "--with-php-config=" + shutil.which(config)],
                    ["make", "-j%d" % (os.cpu_count() or 2)]):
            r = subprocess.run(cmd, cwd=d, capture_output=True, timeout=300)
            if r.returncode != 0:
                raise AssertionError("building the test extension failed: %s\n%s" % (
                    " ".join(cmd), (r.stdout + r.stderr).decode(errors="replace")[-4000:]))
        _OTHER_EXTENSION.append(os.path.join(d, "modules", "otherext.so"))
    return _OTHER_EXTENSION[0]
