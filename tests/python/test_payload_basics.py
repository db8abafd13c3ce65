"""The payload map as a whole: the empty profile byte for byte, the order of
the root keys, the smallest MessagePack form, and stable repeated payloads."""
import unittest

import msgpack

from tests.python import harness

ROOT_ORDER = ["gp", "tb", "f", "s", "h", "a", "p", "d", "e", "op", "tn"]
DEBUG_FIELDS = ["stats_iters", "process_iters", "worker_starts", "buffer_size", "uptime_ms",
                "recursion_guard_fires"]


def unpack(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=True)


class PayloadMap(unittest.TestCase):
    def assert_canonical(self, raw):
        # Every number and length in its smallest form, one key order: packing
        # the decoded map again gives the very same bytes (there are no floats).
        self.assertEqual(msgpack.packb(unpack(raw), use_bin_type=True), raw)

    def test_empty_profile(self):
        # Twice: before any span, and after a reset that followed a profile.
        raws = harness.raw_payloads(
            "emit();\n"
            "function f() { return 1; }\n"
            "callvane_enable('s'); f(); callvane_set_attribute('k', 'v'); callvane_disable('s');\n"
            "callvane_reset();\n"
            "emit();\n")
        self.assertEqual(len(raws), 2)
        for raw in raws:
            m = unpack(raw)
            keys = list(m)
            self.assertIn(keys, (["gp", "tb", "d"], ["gp", "tb", "s", "d"]))
            prefix = bytes([0x80 | len(keys)]) + b"\xa2gp\xc4\x01\x00" + b"\xa2tb\x80"
            self.assertEqual(raw[:len(prefix)], prefix)
            self.assertEqual(list(m["d"]), DEBUG_FIELDS)
            for name, value in m["d"].items():
                self.assertIsInstance(value, int, name)
                self.assertGreaterEqual(value, 0, name)
            # What follows "s" (when present) is "d" and nothing else.
            d_part = b"\xa1d" + msgpack.packb(m["d"])
            self.assertTrue(raw.endswith(d_part))
            self.assert_canonical(raw)

    def test_root_key_order_and_smallest_form(self):
        # Flags 0 ask for every feature (the process list included); the
        # default threshold leaves the quick calls out ("tn").
        raws = harness.raw_payloads(
            "function slow() { usleep(20000); }\n"
            "function quick() { return 1; }\n"
            "usleep(100000);\n"
            "callvane_enable('web');\n"
            "slow(); quick(); quick();\n"
            "callvane_set_attribute('route', '/home');\n"
            "callvane_set_attribute('user', 'u' . str_repeat('x', 300));\n"
            "$t = microtime(true); while (microtime(true) - $t < 0.7) { usleep(50000); }\n"
            "callvane_disable('web');\n"
            "emit();\n",
            "zend_extension=opcache", "opcache.enable_cli=1")
        (raw,) = raws
        m = unpack(raw)
        keys = list(m)
        self.assertEqual(keys, [k for k in ROOT_ORDER if k in m], "root keys out of order")
        missing = {"gp", "tb", "f", "h", "a", "p", "d", "tn"} - set(keys)
        self.assertEqual(missing, set(), keys)
        self.assertEqual(raw[0], 0x80 | len(keys))
        self.assertEqual(m["a"], {"route": "/home", "user": "u" + "x" * 300})
        self.assertGreaterEqual(m["tn"], 2)  # quick and microtime at least
        self.assert_canonical(raw)

    def test_payloads_after_the_trace_ended_repeat(self):
        raws = harness.raw_payloads(
            "function f() { usleep(500); }\n"
            "usleep(100000);\n"  # the sample ring has samples: the trace gets its own histogram
            "callvane_enable('s'); f(); f(); callvane_set_attribute('a', 'b'); callvane_disable('s');\n"
            "emit(); emit();\n",
            env=harness.ALL_PATHS)
        first, second = (unpack(r) for r in raws)
        self.assertIn("h", first)
        # Only the monitor counters move (and the host information may arrive).
        if "s" in second and "s" not in first:
            del second["s"]
        second_d = second["d"]
        first["d"] = second_d
        self.assertEqual(msgpack.packb(first, use_bin_type=True), msgpack.packb(second, use_bin_type=True))
        if "s" in first:
            self.assertEqual(msgpack.packb(first, use_bin_type=True), raws[1])


if __name__ == "__main__":
    unittest.main()
