"""Process-level behaviour: loading after PHP's start-up, forking while the
samplers run, and what a process that loads callvane but opens no span pays."""
import os
import signal
import subprocess
import tempfile
import unittest

from tests.python import harness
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
