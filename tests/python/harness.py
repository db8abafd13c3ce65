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
