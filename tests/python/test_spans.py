"""Spans as PHP drives them: opened inside a running function, draining,
several traces without a reset, flags, reset, names and attributes."""
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness


def counts(payload, span):
    return {path: d["count"] for path, d in reader.paths(payload, span).items()}


def decoded(code):
    return harness.decoded(code, env=harness.ALL_PATHS)


class Spans(unittest.TestCase):
    def test_span_opened_inside_a_running_function(self):
        (p,) = decoded(
            "function leaf() { return str_repeat('a', 2); }\n"
            "function inner() { leaf(); }\n"
            "function outer() { callvane_enable('s'); inner(); }\n"
            "function caller() { outer(); leaf(); }\n"
            "caller();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        # outer and caller began before the span: absent, and their ends leave
        # the span's stack alone, so leaf's later call is a root.
        self.assertEqual(counts(p, "s"), {
            "inner": 1, "inner~leaf": 1, "inner~leaf~str_repeat": 1,
            "leaf": 1, "leaf~str_repeat": 1,
        })

    def test_draining_span(self):
        (p,) = decoded(
            "function b() { return 1; }\n"
            "function c() { return 2; }\n"
            "function a() { callvane_disable('s'); b(); usleep(5000); }\n"
            "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK);\n"
            "a(); c();\n"
            "callvane_enable('t'); callvane_enable('s'); a(); callvane_disable('t');\n"
            "c();\n"
            "emit();\n")
        s = reader.paths(p, "s")
        self.assertEqual(set(s), {"a"})
        self.assertEqual(s["a"]["count"], 2)
        self.assertGreaterEqual(s["a"]["wall_min_us"], 5000)
        # the other span, open all along, saw what the draining one did not
        self.assertEqual(counts(p, "t"), {"a": 1, "a~b": 1, "a~usleep": 1})

    def test_draining_span_enabled_again_keeps_its_frames(self):
        (p,) = decoded(
            "function b() { return 1; }\n"
            "function a() { callvane_disable('s'); b(); callvane_enable('s'); b(); }\n"
            "callvane_enable('s');\n"
            "a();\n"
            "callvane_disable('s');\n"
            "b();\n"
            "emit();\n")
        self.assertEqual(counts(p, "s"), {"a": 1, "a~b": 1})

    def test_traces_without_reset_keep_their_containers(self):
        p1, p2 = decoded(
            "function f() { return 1; }\n"
            "callvane_enable('s'); f(); callvane_disable('s');\n"
            "emit();\n"
            "callvane_enable('s'); f(); f(); callvane_disable('s');\n"
            "callvane_enable('t'); f(); callvane_disable('t');\n"
            "callvane_enable('s'); callvane_enable('s'); callvane_disable('s');\n"
            "f();\n"  # enabled twice, disabled once: closed
            "emit();\n")
        self.assertEqual(counts(p1, "s"), {"f": 1})
        self.assertEqual(counts(p2, "s"), {"f": 3})
        self.assertEqual(counts(p2, "t"), {"f": 1})

    def test_flags_decide_what_a_span_measures(self):
        (p,) = decoded(
            "function busy() { $x = 0; for ($i = 0; $i < 300000; $i++) { $x += $i; } return $x; }\n"
            "foreach (['foreign' => 8388608, 'all_bits' => -1, 'wall' => CALLVANE_FLAG_WALL_TIME] as $n => $f) {\n"
            "  callvane_enable($n, $f); busy(); callvane_disable($n);\n"
            "}\n"
            "callvane_enable('cpu', CALLVANE_FLAG_CPU_TIME); callvane_disable('cpu');\n"
            "callvane_enable('cpu', 0); busy(); callvane_disable('cpu');\n"  # keeps CPU_TIME alone
            "usleep(600000);\n"  # the process-list sampler has run by now
            "emit();\n")
        cpu = {span: reader.paths(p, span)["busy"]["cpu_total_us"] for span in p["tb"]}
        self.assertEqual(cpu["foreign"], 0)  # a foreign bit alone: flags 0, wall and count only
        self.assertEqual(cpu["wall"], 0)
        self.assertGreater(cpu["all_bits"], 0)
        self.assertGreater(cpu["cpu"], 0)
        for span in p["tb"]:
            self.assertEqual(reader.paths(p, span)["busy"]["count"], 1)
        # -1 holds PROCESS_LIST, and the flags of closed spans count for the payload
        self.assertIn("p", p)

    def test_reset_empties_the_thread_but_not_the_monitor(self):
        answer = harness.answer_until_host_info()
        rc, err, got = harness.converse(
            harness.WAIT_HOST_INFO +
            "function f() { usleep(200); }\n"
            "function g() { return 1; }\n"
            "callvane_enable('s'); f(); callvane_set_attribute('k', 'v'); callvane_disable('s');\n"
            "sync();\n"
            "callvane_reset();\n"
            "sync();\n"
            "callvane_reset();\n"
            "callvane_enable('t'); g(); callvane_disable('t');\n"
            "sync();\n",
            answer, env=harness.ALL_PATHS)
        self.assertEqual(rc, 0, err)
        before, after, again = got[-3:]
        self.assertIn("s", before, "no host information within 6 s")
        self.assertEqual(set(before["tb"]), {"s"})
        self.assertEqual(before["a"], {"k": "v"})
        self.assertEqual(after["tb"], {})
        self.assertEqual(after["gp"], [])
        for key in ("a", "h", "f", "e", "tn"):
            self.assertNotIn(key, after)
        self.assertEqual(after["s"], before["s"])
        self.assertGreaterEqual(after["d"]["stats_iters"], before["d"]["stats_iters"])
        self.assertEqual(after["d"]["worker_starts"], before["d"]["worker_starts"])
        # after a second reset the next span starts from nothing
        self.assertEqual(list(again["tb"]), ["t"])
        self.assertEqual(counts(again, "t"), {"g": 1})
        self.assertNotIn("f", again["gp"])


class Texts(unittest.TestCase):
    def test_span_names(self):
        (p,) = decoded(
            "function f() { return 1; }\n"
            "callvane_enable(\"ab\\0cd\"); f(); callvane_disable(\"ab\\0zz\"); f();\n"
            "callvane_enable(\"x\\xffy\"); f(); callvane_disable(\"x\\xfey\"); f();\n"
            "callvane_enable(\"t\\xe2\\x82z\\xc3\\x28\"); f(); callvane_disable(\"t\\xe2\\x82z\\xc3\\x28\");\n"
            "callvane_enable(\"\\0\"); f(); callvane_disable('');\n"
            "emit();\n")
        # cut at the NUL; one U+FFFD per maximal invalid sequence, so names
        # differing only in invalid bytes are the same span
        self.assertEqual(set(p["tb"]), {"ab", "x\ufffdy", "t\ufffdz\ufffd(", ""})
        for span in p["tb"]:
            self.assertEqual(counts(p, span), {"f": 1}, span)

    def test_attributes(self):
        (p,) = decoded(
            "callvane_set_attribute('early', 'lost');\n"
            "callvane_enable('s'); callvane_disable('s');\n"
            "callvane_set_attribute('k', 'one');\n"
            "callvane_set_attribute('k', 'two');\n"
            "callvane_set_attribute(\"bad\\xff\", \"v\\xc3\\x28\\xe2\\x82\");\n"
            "callvane_set_attribute(\"nul\\0key\", \"nul\\0value\");\n"
            "callvane_set_attribute('', '');\n"
            "emit();\n")
        self.assertEqual(p["a"], {"k": "two", "bad\ufffd": "v\ufffd(\ufffd", "nul": "nul", "": ""})

    def test_attributes_before_any_span_are_dropped(self):
        payloads = decoded(
            "callvane_set_attribute('early', 'lost');\n"
            "emit();\n"
            "callvane_enable('s'); callvane_reset();\n"
            "callvane_set_attribute('after_reset', 'lost');\n"
            "emit();\n")
        for p in payloads:
            self.assertNotIn("a", p)


if __name__ == "__main__":
    unittest.main()
