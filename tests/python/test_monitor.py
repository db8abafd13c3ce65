"""The host monitor as the payload shows it: host information, the trace
histogram, the monitor counters, forked children and many short processes."""
import os
import platform
import socket
import tempfile
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

S_FIELDS = ["total_memory", "total_swap", "system_name", "kernel_version", "os_version", "host_name", "cpu_arch"]
H_COLUMNS = ["t", "sm", "pm", "sc", "pc", "dr", "dw", "nr", "nt"]


def mem_total_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) >> 10
    raise AssertionError("no MemTotal")


class HostMonitor(unittest.TestCase):
    def test_host_information_arrives(self):
        rc, err, got = harness.converse(harness.WAIT_HOST_INFO, harness.answer_until_host_info())
        self.assertEqual(rc, 0, err)
        s = got[-1].get("s")
        self.assertIsNotNone(s, "no host information within 6 s")
        self.assertEqual(list(s)[:7], S_FIELDS)
        self.assertTrue(set(s) - set(S_FIELDS) <= {"disks", "cpus"})
        self.assertLessEqual(abs(s["total_memory"] - mem_total_mib()), 1)
        self.assertEqual(s["host_name"], socket.gethostname())
        self.assertEqual(s["cpu_arch"], platform.machine())
        self.assertEqual(s["kernel_version"].split("-")[0], platform.release().split("-")[0])
        self.assertTrue(s["system_name"])
        self.assertEqual(sum(c["count"] for c in s["cpus"].values()), os.cpu_count())
        for mount, disk in s.get("disks", {}).items():
            self.assertGreater(disk["total_space"], 0, mount)
            self.assertLessEqual(disk["available_space"], disk["total_space"], mount)

    def test_histogram_of_a_trace(self):
        running, ended = harness.decoded(
            "function f() { usleep(10000); }\n"
            "usleep(100000);\n"  # the sample ring fills before the trace
            "callvane_enable('s');\n"
            "for ($i = 0; $i < 10; $i++) { f(); }\n"
            "emit();\n"
            "for ($i = 0; $i < 10; $i++) { f(); }\n"
            "callvane_disable('s');\n"
            "emit();\n")
        for p in (running, ended):
            h = p.get("h")
            self.assertIsNotNone(h)
            self.assertEqual([k for k in H_COLUMNS if k in h], list(h))
            t = h["t"]
            for column in h.values():
                self.assertEqual(len(column), len(t))
            self.assertLessEqual(t[0], 0)
            self.assertGreaterEqual(t[0], -500)
            self.assertEqual(t, sorted(set(t)), "times not increasing")
            self.assertIn("sm", h)
        # the running trace's window ends at its payload, the ended one's at
        # its end (about 200 ms in, plus the samples up to 500 ms after it)
        self.assertGreaterEqual(running["h"]["t"][-1], 90)
        self.assertGreaterEqual(ended["h"]["t"][-1], 190)
        self.assertLess(ended["h"]["t"][-1], 2000)
        self.assertGreater(len(ended["h"]["t"]), len(running["h"]["t"]))

    def test_counters(self):
        first, last = harness.decoded(
            "emit();\n"
            "for ($i = 0; $i < 50; $i++) { callvane_enable('s' . ($i % 3)); usleep(5000); callvane_disable('s' . ($i % 3)); }\n"
            "emit();\n")
        self.assertEqual(first["d"]["worker_starts"], 1)
        self.assertEqual(last["d"]["worker_starts"], 1)
        self.assertGreater(last["d"]["stats_iters"], first["d"]["stats_iters"])
        self.assertGreaterEqual(last["d"]["uptime_ms"], first["d"]["uptime_ms"] + 250)
        self.assertGreater(last["d"]["buffer_size"], 0)
        self.assertEqual(last["d"]["recursion_guard_fires"], 0)

    def test_forked_children_profile_on_their_own(self):
        with tempfile.TemporaryDirectory() as d:
            child_out = os.path.join(d, "child")
            parent_out = os.path.join(d, "parent")
            r = harness.run_php(
                "function f() { return 1; }\n"
                "function g() { usleep(1000); }\n"
                "callvane_enable('s');\n"
                "f();\n"
                "$pid = pcntl_fork();\n"
                "if ($pid === 0) {\n"
                "  callvane_enable('c'); g(); callvane_disable('c');\n"
                "  callvane_disable('s');\n"  # the span inherited from the parent
                "  file_put_contents(%r, callvane_get_data());\n"
                "  exit(0);\n"
                "}\n"
                "$quiet = pcntl_fork();\n"
                "if ($quiet === 0) { g(); exit(0); }\n"  # ends with the inherited span open
                "pcntl_waitpid($pid, $st1); pcntl_waitpid($quiet, $st2);\n"
                "echo pcntl_wifexited($st1) ? pcntl_wexitstatus($st1) : 'signal', ' ',\n"
                "     pcntl_wifexited($st2) ? pcntl_wexitstatus($st2) : 'signal';\n"
                "g();\n"
                "callvane_disable('s');\n"
                "file_put_contents(%r, callvane_get_data());\n" % (child_out, parent_out),
                env=harness.ALL_PATHS, timeout=30)
            self.assertEqual(r.stdout, b"0 0")
            with open(child_out, "rb") as f:
                child = reader.decode_payload(f.read())
            with open(parent_out, "rb") as f:
                parent = reader.decode_payload(f.read())
        self.assertEqual(set(reader.paths(child, "c")), {"g", "g~usleep"})
        self.assertNotIn("c", parent["tb"])
        self.assertIn("pcntl_waitpid", reader.paths(parent, "s"))
        self.assertNotIn("pcntl_waitpid", reader.paths(child, "s"))
        # the child started its own samplers; the counters went on from the parent's
        self.assertEqual(parent["d"]["worker_starts"], 1)
        self.assertEqual(child["d"]["worker_starts"], 2)

    def test_many_short_processes(self):
        variants = [
            "echo 1;",
            "callvane_enable('s'); echo strlen(callvane_get_data()) > 0 ? 1 : 0;",  # ends with the span open
            "callvane_enable('s', -1); usleep(20000); callvane_disable('s'); echo strlen(callvane_get_data()) > 0 ? 1 : 0;",
            "callvane_enable('s'); function f() { exit(1 - 1); } f();",  # exit inside a profiled call
            "callvane_enable('s', CALLVANE_FLAG_MEMORY); str_repeat('x', 100000); callvane_reset(); echo 1;",
        ]
        expected = [b"1", b"1", b"1", b"", b"1"]
        codes = [variants[i % len(variants)] for i in range(100)]
        for i, r in enumerate(harness.run_many(codes, timeout=30)):
            with self.subTest(run=i, code=codes[i]):
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected[i % len(variants)])
                self.assertEqual(r.stderr, b"")


if __name__ == "__main__":
    unittest.main()
