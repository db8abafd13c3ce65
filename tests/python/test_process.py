"""Process-level behaviour: loading after PHP's start-up (dl(), a php-fpm
pool), forking while the samplers run (pcntl_fork, a php-fpm master in the
foreground)."""
import os
import signal
import subprocess
import tempfile
import unittest

from tests.python import harness
from tests.python.servers import free_port
import reader  # tests/payload, on the path through harness

LATE_LOAD_LINE = "callvane: loaded after PHP's start-up"


def run_group(args, timeout, env=None):
    """Runs `args` in its own process group; on a timeout the whole group
    (forked children too) is killed and the test fails."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                            env=dict(os.environ, **(env or {})))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("php did not finish within %d s: %s" % (timeout, err.decode(errors="replace")))
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


class LateLoad(unittest.TestCase):
    CODE = (
        "function leaf($i) { return $i + 1; }\n"
        "function work() { $s = 0; for ($i = 0; $i < 100; $i++) { $s += leaf($i); } return $s; }\n"
        "%s"
        "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);\n"
        "callvane_set_attribute('k', 'v');\n"
        "work();\n"
        "callvane_disable('s');\n"
        "echo callvane_version(), ' ', callvane_wire_version(), ' ', callvane_get_flags(), \"\\n\";\n"
        "file_put_contents($argv[1], callvane_get_data());\n"
        "callvane_reset();\n"
        "echo 'done';\n")

    def run_with_log(self, load_args, prelude):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "php.log")
            out = os.path.join(d, "payload")
            with tempfile.NamedTemporaryFile("w", suffix=".php", delete=False, dir=d) as f:
                f.write("<?php\n" + self.CODE % prelude)
                path = f.name
            r = subprocess.run([harness.PHP, "-n", "-d", "error_log=" + log, "-d", "log_errors=1"] + load_args +
                               [path, out], capture_output=True, timeout=60, env=dict(os.environ, **harness.ALL_PATHS))
            self.assertEqual(r.returncode, 0, r.stderr)
            text = ""
            if os.path.exists(log):
                with open(log) as f:
                    text = f.read()
            with open(out, "rb") as f:
                payload = reader.decode_payload(f.read())
            return r.stdout.decode(), r.stderr.decode(), text, payload

    def test_dl_says_so_once_and_the_functions_work_without_call_data(self):
        modules = os.path.dirname(harness.MODULE)
        name = os.path.basename(harness.MODULE)
        stdout, stderr, log, payload = self.run_with_log(
            ["-d", "enable_dl=1", "-d", "extension_dir=" + modules],
            "dl(%r);\n" % name)
        self.assertEqual(stdout, "1.0.114 1 3\ndone")  # nothing shown to the program
        self.assertEqual(stderr, "")
        lines = [l for l in log.splitlines() if LATE_LOAD_LINE in l]
        self.assertEqual(len(lines), 1, log)
        self.assertIn("extension=", lines[0])
        self.assertIn("php-fpm master", lines[0])
        self.assertEqual(payload["a"], {"k": "v"})
        self.assertFalse(any(payload.get("tb", {}).values()), payload.get("tb"))
        self.assertIn("d", payload)

    def test_loaded_at_start_up_logs_nothing_and_observes(self):
        _, _, log, payload = self.run_with_log(["-d", "extension=" + harness.MODULE], "")
        self.assertNotIn(LATE_LOAD_LINE, log)
        self.assertTrue(payload["tb"]["s"], "no call tree")


class ForkWhileSampling(unittest.TestCase):
    def test_hundreds_of_children_profile_and_build_payloads(self):
        # A php-fpm master in the foreground forks its workers while its own
        # samplers run; here the forks come at random moments of the samplers'
        # cycles, half of them while the parent has a span open.
        children = 300
        with tempfile.TemporaryDirectory() as d:
            code = (
                "function leaf($i) { return $i * 2; }\n"
                "function work($n) { $s = 0; for ($i = 0; $i < $n; $i++) { $s += leaf($i); } return $s; }\n"
                "$dir = $argv[1]; $n = (int) $argv[2];\n"
                "$running = []; $deadline = microtime(true) + 40;\n"
                "for ($i = 0; $i < $n; $i++) {\n"
                "  if ($i % 2) { callvane_enable('parent', 0); work(10); }\n"
                "  usleep(mt_rand(0, 3000));\n"
                "  $pid = pcntl_fork();\n"
                "  if ($pid === 0) {\n"
                "    callvane_enable('child', $i % 3 ? 0 : CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);\n"
                "    work(50);\n"
                "    callvane_disable('child');\n"
                "    file_put_contents(\"$dir/$i\", callvane_get_data());\n"
                "    exit(0);\n"
                "  }\n"
                "  if ($i % 2) { callvane_disable('parent'); }\n"
                "  if ($pid < 0) { fwrite(STDERR, \"fork failed\\n\"); exit(3); }\n"
                "  $running[$pid] = $i;\n"
                "  while (count($running) >= 12 || ($i == $n - 1 && $running)) {\n"
                "    $done = pcntl_waitpid(-1, $status, WNOHANG);\n"
                "    if ($done > 0) {\n"
                "      if (!pcntl_wifexited($status) || pcntl_wexitstatus($status) !== 0) {\n"
                "        fwrite(STDERR, \"child {$running[$done]} ended badly: $status\\n\"); exit(4); }\n"
                "      unset($running[$done]);\n"
                "    } elseif (microtime(true) > $deadline) { fwrite(STDERR, 'hung: ' . implode(',', $running) . \"\\n\"); exit(5); }\n"
                "    else { usleep(1000); }\n"
                "  }\n"
                "}\n"
                "echo 'ok';\n")
            script = os.path.join(d, "fork.php")
            with open(script, "w") as f:
                f.write("<?php\n" + code)
            out = os.path.join(d, "out")
            os.mkdir(out)
            r = run_group(harness.php_args() + [script, out, str(children)], 55, harness.ALL_PATHS)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            self.assertEqual(r.stdout, b"ok")
            names = sorted(os.listdir(out), key=int)
            self.assertEqual(len(names), children)
            for name in names:
                with open(os.path.join(out, name), "rb") as f:
                    p = reader.decode_payload(f.read())
                self.assertIn("child", p["tb"], name)
                self.assertTrue(p["tb"]["child"], name)


# ---------------------------------------------------------------------------
# php-fpm in the foreground, reached over FastCGI on loopback.

FPM = "/usr/sbin/php-fpm8.2"


def port_open(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def fastcgi_get(port, script, timeout=10):
    """One FastCGI request for `script`; returns the body of its answer."""
    import socket
    import struct

    def record(kind, content, request_id=1):
        return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content

    def pair(k, v):
        k, v = k.encode(), v.encode()
        return bytes([len(k)]) + (bytes([len(v)]) if len(v) < 128 else struct.pack(">I", len(v) | 0x80000000)) + k + v

    params = b"".join(pair(k, v) for k, v in (("SCRIPT_FILENAME", script), ("REQUEST_METHOD", "GET"),
                                               ("SCRIPT_NAME", "/t.php"), ("SERVER_PROTOCOL", "HTTP/1.1")))
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(record(1, struct.pack(">HB5x", 1, 0)) + record(4, params) + record(4, b"") + record(5, b""))
        out = b""
        while True:
            head = b""
            while len(head) < 8:
                chunk = s.recv(8 - len(head))
                if not chunk:
                    raise AssertionError("php-fpm closed the connection")
                head += chunk
            _, kind, _, length, padding = struct.unpack(">BBHHBx", head)
            body = b""
            while len(body) < length + padding:
                chunk = s.recv(length + padding - len(body))
                if not chunk:
                    raise AssertionError("php-fpm closed the connection")
                body += chunk
            if kind == 6:
                out += body[:length]
            elif kind == 3:
                break
    return out.split(b"\r\n\r\n", 1)[-1]


@unittest.skipUnless(os.path.exists(FPM), "php-fpm8.2 not installed")
class FpmForeground(unittest.TestCase):
    SCRIPT = (
        "<?php\n"
        "function leaf($i) { return $i + 1; }\n"
        "callvane_enable('r', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);\n"
        "for ($i = 0; $i < 50; $i++) { leaf($i); }\n"
        "callvane_disable('r');\n"
        "echo bin2hex(callvane_get_data());\n")

    def start(self, d, master_args, pool_lines, workers):
        port = free_port()
        conf = os.path.join(d, "fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\nerror_log = %s/fpm.log\ndaemonize = no\n[t]\nlisten = 127.0.0.1:%d\n"
                    "pm = static\npm.max_children = %d\ncatch_workers_output = yes\n"
                    "env[CALLVANE_CALLTREE_THRESHOLD_US] = 0\n%s\n"
                    % (d, port, workers, pool_lines))
        proc = subprocess.Popen([FPM, "-n", "-F", "-R", "-y", conf] + master_args,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (proc.poll() is None) and os.killpg(proc.pid, signal.SIGKILL))
        return proc, port

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise AssertionError("php-fpm did not stop within 15 s")

    def wait_for(self, cond, timeout=10):
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.05)
        return cond()

    def test_master_with_samplers_forks_workers_that_profile(self):
        # The master runs its samplers while it forks its workers, at start
        # and again at every reload.
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "t.php")
            with open(script, "w") as f:
                f.write(self.SCRIPT)
            proc, port = self.start(d, ["-d", "extension=" + harness.MODULE], "", 8)
            self.assertTrue(self.wait_for(lambda: port_open(port)))
            for reload in range(4):
                for _ in range(16):
                    p = reader.decode_payload(bytes.fromhex(fastcgi_get(port, script).decode()))
                    self.assertTrue(p["tb"]["r"], "no call tree")
                proc.send_signal(signal.SIGUSR2)  # graceful reload: new workers forked
                self.wait_for(lambda: False, 0.3)
            self.assertEqual(self.stop(proc), 0)
            with open(os.path.join(d, "fpm.log")) as f:
                log = f.read()
            self.assertNotIn(LATE_LOAD_LINE, log)
            self.assertNotIn("exited on signal", log)
            self.assertNotIn("exited with code", log)

    def test_pool_extension_says_so_once_per_worker(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "t.php")
            with open(script, "w") as f:
                f.write(self.SCRIPT)
            proc, port = self.start(d, [], "php_admin_value[extension] = " + harness.MODULE, 2)
            log_path = os.path.join(d, "fpm.log")

            def lines():
                if not os.path.exists(log_path):
                    return []
                with open(log_path) as f:
                    return [l for l in f if LATE_LOAD_LINE in l]
            self.assertTrue(self.wait_for(lambda: len(lines()) >= 2), "no late-load line in the log")
            for _ in range(6):
                p = reader.decode_payload(bytes.fromhex(fastcgi_get(port, script).decode()))
                self.assertFalse(any(p.get("tb", {}).values()))
            self.assertEqual(self.stop(proc), 0)
            found = lines()
            self.assertEqual(len(found), 2, found)  # one per worker process, not per request
            self.assertIn("php-fpm master", found[0])
