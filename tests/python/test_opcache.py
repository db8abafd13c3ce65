"""OPcache figures in the payload ("op" with "cfg"), from real PHP with OPcache
on the CLI: hits and misses since the trace's baseline, cached scripts, the
configuration's directives, the JIT figures, and the cases without "op"."""
import os
import shutil
import tempfile
import unittest

from tests.python import harness
import reader

OPCACHE = ("zend_extension=opcache", "opcache.enable_cli=1", "opcache.file_update_protection=0")
NO_JIT = OPCACHE + ("opcache.jit=off",)
JIT = OPCACHE + ("opcache.jit=tracing", "opcache.jit_buffer_size=16M")


class OpcacheFigures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cv_opcache_")
        for name, body in (("a.php", "<?php function cv_a() { return 1; }\n"), ("b.php", "<?php return 2;\n"),
                           ("c.php", "<?php return 3;\n")):
            with open(os.path.join(cls.dir, name), "w") as f:
                f.write(body)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def code(self, body):
        return "$d = %r;\n%s" % (self.dir, body)

    def op_of(self, body, *ini):
        payloads = harness.decoded(self.code(body), *ini)
        return [reader.opcache(p) for p in payloads]

    def test_hits_and_misses_since_the_baseline_and_cached_scripts(self):
        ini = NO_JIT + ("opcache.memory_consumption=64", "opcache.max_accelerated_files=4000",
                        "opcache.validate_timestamps=0", "opcache.save_comments=0")
        (op, again) = self.op_of(r"""
include "$d/a.php";                       // a miss before the trace: not counted
callvane_enable('s', CALLVANE_FLAG_OPCACHE);
include "$d/b.php"; include "$d/b.php"; include "$d/b.php";   // a miss, then two hits
callvane_disable('s');
emit();
include "$d/b.php";                       // one more hit, same baseline
emit();
""", *ini)
        self.assertTrue(op["opcache_enabled"])
        self.assertEqual(op["hits_since_baseline"], 2)
        self.assertEqual(op["misses_since_baseline"], 1)
        self.assertEqual(op["num_cached_scripts"], 3)  # the program, a.php, b.php
        self.assertGreaterEqual(op["num_cached_keys"], 3)
        self.assertGreater(op["used_memory"], 0)
        self.assertGreater(op["free_memory"], 0)
        self.assertGreater(op["max_cached_keys"], 0)
        self.assertGreater(op["interned_buffer_size"], 0)
        self.assertGreater(op["number_of_strings"], 0)
        self.assertAlmostEqual(op["opcache_hit_rate"], 40.0, places=4)  # 2 hits of 5 lookups
        self.assertFalse(op["jit_enabled"])
        self.assertFalse(op["jit_on"])
        self.assertEqual(again["hits_since_baseline"], 3)
        self.assertEqual(again["misses_since_baseline"], 1)

        cfg = op["config"]
        self.assertEqual(cfg["opcache.memory_consumption"], 64 << 20)
        self.assertEqual(cfg["opcache.max_accelerated_files"], 4000)
        self.assertFalse(cfg["opcache.validate_timestamps"])
        self.assertFalse(cfg["opcache.save_comments"])
        self.assertEqual(cfg["opcache.revalidate_freq"], 2)
        self.assertEqual(cfg["opcache.preload"], "")

    def test_jit_figures_with_the_jit_on(self):
        (op,) = self.op_of("callvane_enable('s'); callvane_disable('s'); emit();", *JIT)
        self.assertTrue(op["jit_enabled"])
        self.assertTrue(op["jit_on"])
        self.assertEqual(op["jit_kind"], 5)  # tracing
        self.assertGreater(op["jit_opt_level"], 0)
        self.assertGreaterEqual(op["jit_buffer_size"], 15 << 20)
        self.assertLessEqual(op["jit_buffer_size"], 16 << 20)
        self.assertGreater(op["jit_buffer_free"], 0)
        self.assertLessEqual(op["jit_buffer_free"], op["jit_buffer_size"])
        self.assertEqual(op["config"]["opcache.jit"], "tracing")
        self.assertTrue(op["config"]["opcache.validate_timestamps"])
        self.assertEqual(op["config"]["opcache.memory_consumption"], 128 << 20)

    def test_baseline_belongs_to_the_first_span_of_a_trace_until_reset(self):
        results = self.op_of(r"""
// A first span without OPCACHE takes no baseline; a later span with it does
// not take one either.
callvane_enable('plain', CALLVANE_FLAG_WALL_TIME);
callvane_enable('op', CALLVANE_FLAG_OPCACHE);
include "$d/b.php"; include "$d/b.php";
callvane_disable('op'); callvane_disable('plain');
emit();
// After a reset the next trace takes one.
callvane_reset();
callvane_enable('s', 0);
include "$d/b.php";
callvane_disable('s');
emit();
// A second trace without a reset keeps the first trace's baseline.
include "$d/b.php";
callvane_enable('s', 0);
include "$d/c.php";
callvane_disable('s');
emit();
""", *NO_JIT)
        no_baseline, after_reset, second_trace = results
        self.assertTrue(no_baseline["opcache_enabled"])
        self.assertEqual(no_baseline["hits_since_baseline"], 0)
        self.assertEqual(no_baseline["misses_since_baseline"], 0)
        self.assertEqual(after_reset["hits_since_baseline"], 1)
        self.assertEqual(after_reset["misses_since_baseline"], 0)
        self.assertEqual(second_trace["hits_since_baseline"], 2)
        self.assertEqual(second_trace["misses_since_baseline"], 1)

    def test_no_op_without_opcache_or_without_the_flag(self):
        body = "callvane_enable('s', %s); callvane_disable('s'); emit();"
        cases = [
            ("opcache not loaded", "0", ()),
            ("opcache loaded but disabled", "0", ("zend_extension=opcache", "opcache.enable_cli=0")),
            ("no OPCACHE in the flags", "CALLVANE_FLAG_WALL_TIME", NO_JIT),
        ]
        for label, flags, ini in cases:
            with self.subTest(label):
                (payload,) = harness.decoded(self.code(body % flags), *ini)
                self.assertNotIn("op", payload)
        (op,) = self.op_of(body % "CALLVANE_FLAG_OPCACHE", *NO_JIT)
        self.assertTrue(op["opcache_enabled"])

    def test_restrict_api_leaves_the_program_untouched(self):
        # OPcache's API refuses the library's calls and warns; the program sees
        # none of it: not in its output, not in error_get_last(), not in its
        # error handler. Its own call afterwards still warns.
        code = r"""
ini_set('display_errors', '1'); error_reporting(E_ALL);
$handled = [];
@trigger_error('mine', E_USER_NOTICE);
callvane_enable('s');
callvane_disable('s');
$data = callvane_get_data();
echo "last:", error_get_last()['message'], "\n";
set_error_handler(function ($no, $msg) use (&$handled) { $handled[] = $msg; return true; });
$data2 = callvane_get_data();
echo "handled:", count($handled), "\n";
restore_error_handler();
file_put_contents(%r, $data2);
$own = opcache_get_status(false);
""" % os.path.join(self.dir, "payload.bin")
        r = harness.run_php(code, *NO_JIT, "opcache.restrict_api=/nonexistent-dir")
        out = r.stdout.decode()
        lines = out.splitlines()
        self.assertEqual(lines[:2], ["last:mine", "handled:0"], out)
        self.assertIn("restrict_api", out.split("handled:0", 1)[1])  # the program's own call
        self.assertEqual(r.stderr, b"")
        with open(os.path.join(self.dir, "payload.bin"), "rb") as f:
            self.assertNotIn("op", reader.decode_payload(f.read()))


if __name__ == "__main__":
    unittest.main()
