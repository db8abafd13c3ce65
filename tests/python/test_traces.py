"""Traces one after another in one process: the retention thread that feeds
their histograms is started once, parked between traces and serves each of
them; a forked child gets its own."""
import unittest

from tests.python import harness

THREADS = (
    "function threads() { $n = 0; foreach (glob('/proc/self/task/*/comm') as $f) {"
    " if (trim(file_get_contents($f)) === 'callvane-trace-') $n++; } return $n; }\n"
)


def samples_inside(h):
    """Histogram times strictly inside the trace (after its start boundary at 0)."""
    return [t for t in h["t"] if t > 0]


class Traces(unittest.TestCase):
    def test_one_parked_thread_feeds_every_trace(self):
        got = harness.run_php(
            THREADS
            + "function f() { usleep(20000); }\n"
            "usleep(100000);\n"
            "$seen = [];\n"
            "for ($k = 0; $k < 3; $k++) {\n"
            "  callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);\n"
            "  for ($i = 0; $i < 8; $i++) f();\n"
            "  $seen[] = threads();\n"
            "  callvane_disable('s');\n"
            "  $seen[] = threads();\n"
            "  $p = callvane_get_data();\n"
            "  $seen[] = strlen($p) > 0 ? 1 : 0;\n"
            "  callvane_reset();\n"
            "}\n"
            "echo implode(',', $seen);\n"
        ).stdout.decode()
        # During and after each trace: one thread, the same one parked.
        self.assertEqual(got, ",".join(["1,1,1"] * 3))

        for p in harness.decoded(
            "function f() { usleep(20000); }\n"
            "usleep(100000);\n"
            "for ($k = 0; $k < 3; $k++) {\n"
            "  callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);\n"
            "  for ($i = 0; $i < 8; $i++) f();\n"
            "  callvane_disable('s');\n"
            "  emit();\n"
            "  callvane_reset();\n"
            "}\n"
        ):
            # 160 ms of trace with host samples every ~30 ms: the worker
            # copied several of them, in every one of the three traces.
            self.assertGreaterEqual(len(samples_inside(p["h"])), 3, p["h"]["t"])

    def test_forked_child_traces_with_its_own_thread(self):
        got = harness.run_php(
            THREADS
            + "function f() { usleep(20000); }\n"
            "usleep(100000);\n"
            "callvane_enable('s', 3); f(); callvane_disable('s');\n"
            "callvane_enable('t', 3);\n"  # a trace runs at the fork
            "$pid = pcntl_fork();\n"
            "if ($pid === 0) {\n"
            "  callvane_disable('t');\n"
            "  callvane_enable('c', 3); for ($i = 0; $i < 6; $i++) f();\n"
            "  $n = threads(); callvane_disable('c');\n"
            "  $p = callvane_get_data();\n"
            "  exit($n === 1 && strlen($p) > 0 ? 0 : 3);\n"
            "}\n"
            "pcntl_waitpid($pid, $st);\n"
            "f(); callvane_disable('t');\n"
            "echo pcntl_wexitstatus($st), ' ', threads();\n",
            timeout=30,
        ).stdout.decode()
        self.assertEqual(got, "0 1")


if __name__ == "__main__":
    unittest.main()
