"""Memory attribution from real PHP runs: figures of known engine-heap
allocations across calls and fibers, PHP's own memory accounting and
memory_limit as without callvane, USE_ZEND_ALLOC=0, and the handlers taken off
by reset. Payloads are read with the independent reader."""
import os
import subprocess
import tempfile
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

FIGURES = ("allocated_bytes", "freed_bytes", "current_bytes", "peak_bytes", "allocation_count")

# str_repeat($c, $n) asks the engine heap for one string of $n bytes plus the
# string header rounded up to 8 (zend_string_safe_alloc: 24 + 1 -> 32 bytes).
def str_repeat_bytes(n):
    return n + 32


KNOWN = r"""
function keep_one() { return str_repeat('k', 100); }
function drop_one() { $s = str_repeat('d', 100); return strlen($s); }
function twice() { $a = str_repeat('a', 1000); $b = str_repeat('b', 1000); return strlen($a . $b); }
function outer() { drop_one(); return keep_one(); }
function in_fiber() {
    $x = str_repeat('f', 200);
    Fiber::suspend(1);
    return strlen($x . str_repeat('g', 300));
}
function run_fiber() {
    $f = new Fiber('in_fiber');
    $f->start();
    $main = str_repeat('m', 400);   // while the fiber is suspended
    $f->resume();
    return strlen($main);
}
callvane_enable('s', CALLVANE_FLAG_MEMORY | CALLVANE_FLAG_PRECISE_CLOCK);
callvane_enable('t', CALLVANE_FLAG_WALL_TIME);
$kept = outer();
twice();
run_fiber();
callvane_disable('t');
callvane_disable('s');
emit();
"""


def figures(d):
    return {k: d[k] for k in FIGURES}


def fig(allocated, freed, current, peak, count):
    return dict(zip(FIGURES, (allocated, freed, current, peak, count)))


class KnownAllocations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        (cls.payload,) = harness.decoded(KNOWN, env=harness.ALL_PATHS)
        cls.paths = reader.paths(cls.payload, "s")

    def test_figures_of_known_allocations_across_calls(self):
        b100, b1000 = str_repeat_bytes(100), str_repeat_bytes(1000)
        p = self.paths
        # Released inside drop_one: charged where it was made.
        self.assertEqual(figures(p["outer~drop_one~str_repeat"]), fig(b100, b100, 0, b100, 1))
        # Still held by $kept when the payload is built.
        self.assertEqual(figures(p["outer~keep_one~str_repeat"]), fig(b100, 0, b100, b100, 1))
        # Two calls on one path; their blocks released after twice() returned.
        self.assertEqual(figures(p["twice~str_repeat"]), fig(2 * b1000, 2 * b1000, 0, 2 * b1000, 2))
        # User functions themselves made nothing on the engine heap here...
        self.assertEqual(figures(p["outer~keep_one"]), fig(0, 0, 0, 0, 0))
        # ...but twice() built "$a . $b" (2000 bytes) and released it.
        self.assertEqual(figures(p["twice"]), fig(str_repeat_bytes(2000), str_repeat_bytes(2000), 0,
                                                   str_repeat_bytes(2000), 1))

    def test_figures_inside_a_fiber(self):
        p = self.paths
        b200, b300, b400 = str_repeat_bytes(200), str_repeat_bytes(300), str_repeat_bytes(400)
        # The fiber's calls start their own paths; the main side's allocation
        # while the fiber is suspended is charged to the main side's frame.
        self.assertEqual(figures(p["in_fiber~str_repeat"]), fig(b200 + b300, b200 + b300, 0, b200 + b300, 2))
        self.assertEqual(figures(p["run_fiber~str_repeat"]), fig(b400, b400, 0, b400, 1))
        self.assertNotIn("run_fiber~in_fiber", p)

    def test_a_span_without_memory_gets_no_figures(self):
        for path, d in reader.paths(self.payload, "t").items():
            self.assertEqual(figures(d), fig(0, 0, 0, 0, 0), path)


def php_script(code):
    f = tempfile.NamedTemporaryFile("w", suffix=".php", delete=False)
    f.write("<?php\n" + code)
    f.close()
    return f.name


def run(path, with_callvane, *ini, env=None):
    args = [harness.PHP, "-n"] + (["-d", "extension=" + harness.MODULE] if with_callvane else [])
    for i in ini:
        args += ["-d", i]
    full_env = dict(os.environ)
    full_env.update(env or {})
    r = subprocess.run(args + [path], capture_output=True, timeout=60, env=full_env)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


# The same script runs without callvane (its calls guarded), with callvane but
# no span, and with a MEMORY span: PHP must see the same.
TRACKED = "if (function_exists('callvane_enable') && getenv('CV_SPAN')) callvane_enable('s', CALLVANE_FLAG_MEMORY);\n"


class SameAsWithoutCallvane(unittest.TestCase):
    def variants(self, code, *ini):
        path = php_script(TRACKED + code)
        try:
            return [run(path, False, *ini), run(path, True, *ini), run(path, True, *ini, env={"CV_SPAN": "1"})]
        finally:
            os.unlink(path)

    def test_memory_get_usage_and_the_limit_with_cached_pages(self):
        # Many small strings, released: their pages stay cached in the heap,
        # which gives them back only when an allocation reaches memory_limit.
        # The large strings after them fit only because it does.
        code = r"""
function fill() { $a = []; for ($i = 0; $i < 60000; $i++) { $a[] = str_repeat('x', 150); } return $a; }
function big() { $k = []; for ($i = 0; $i < 10; $i++) { $k[] = str_repeat('y', 1000000); } return count($k); }
$base = memory_get_usage();
$a = fill();
echo memory_get_usage() - $base, " ", memory_get_peak_usage() - $base, "\n";
unset($a);
echo memory_get_usage() - $base, " ", memory_get_usage(true), "\n";
echo big(), " ", memory_get_usage() - $base, " ", memory_get_usage(true), "\n";
"""
        plain, loaded, tracked = self.variants(code, "memory_limit=16M")
        self.assertEqual(plain[0], 0, plain)
        self.assertEqual(loaded, plain)
        self.assertEqual(tracked, plain)

    def test_fatal_error_at_the_memory_limit_inside_a_memory_span(self):
        for kind in ("grow", "huge"):
            code = r"""
register_shutdown_function(function () {
    $ok = function_exists('callvane_get_data') ? strlen(callvane_get_data()) > 0 : true;
    echo "shutdown ", $ok ? "ok" : "no payload", "\n";
});
function grow() { $a = []; while (true) { $a[] = str_repeat('x', 1000); } }
function huge() { return str_repeat('y', 40 * 1024 * 1024); }
echo "start\n";
%s();
echo "not reached\n";
""" % kind
            plain, loaded, tracked = self.variants(code, "memory_limit=16M")
            with self.subTest(kind=kind):
                self.assertEqual(plain[0], 255, plain)
                self.assertIn("Allowed memory size of 16777216 bytes exhausted", plain[1])
                self.assertIn("shutdown ok", plain[1])
                self.assertEqual(loaded, plain)
                self.assertEqual(tracked, plain)

    def test_room_near_the_limit_is_measured_again_after_the_handlers_were_off(self):
        # A first memory span ends; without handlers the program fills and
        # frees most of the limit (its pages stay cached); a second span then
        # asks for a large block that fits only once the heap gives the cached
        # pages back, as it does without callvane.
        code = r"""
function small() { return str_repeat('s', 10); }
function big() { $s = str_repeat('b', 30 << 20); return strlen($s); }
if (getenv('CV_SPAN')) { callvane_enable('a', CALLVANE_FLAG_MEMORY); small(); callvane_disable('a'); }
$a = []; for ($i = 0; $i < 40000; $i++) { $a[] = str_repeat('x', 2000); } $a = null;
echo memory_get_usage(true) >> 20, "\n";
if (getenv('CV_SPAN')) callvane_enable('b', CALLVANE_FLAG_MEMORY);
echo big(), "\n";
"""
        path = php_script(code)
        try:
            plain, loaded, tracked = [run(path, cv, "memory_limit=96M", env=env)
                                      for cv, env in ((False, None), (True, None), (True, {"CV_SPAN": "1"}))]
        finally:
            os.unlink(path)
        self.assertEqual(plain[0], 0, plain)
        self.assertEqual(loaded, plain)
        self.assertEqual(tracked, plain)


class AnotherExtensionsHandlers(unittest.TestCase):
    # The test extension puts header-marked handlers on top of callvane's
    # while a memory span is open; near memory_limit callvane's step aside
    # for single calls and must put back exactly what was on the heap.
    CODE = r"""
function f($n) {
    otherext_heap_on();
    echo "on: ", otherext_heap_state(), "\n";
    $keep = str_repeat('k', 100);
    $a = [];
    for ($i = 0; $i < $n; $i++) { $a[] = str_repeat('x', 200000); }
    echo "near the limit: ", otherext_heap_state(), "\n";
    unset($keep);
    return count($a);
}
echo f(130), "\n";
echo "end: ", otherext_heap_state(), "\n";
"""

    def test_their_handlers_stay_on_through_calls_near_the_limit(self):
        other = harness.other_extension()
        path = php_script(TRACKED + self.CODE)
        try:
            ini = ("memory_limit=32M", "extension=" + other)
            plain = run(path, False, *ini)
            loaded = run(path, True, *ini)
            tracked = run(path, True, *ini, env={"CV_SPAN": "1"})
        finally:
            os.unlink(path)
        self.assertEqual(plain, (0, "on: 1\nnear the limit: 1\n130\nend: 1\n", ""))
        self.assertEqual(loaded, plain)
        self.assertEqual(tracked, plain)


PHP_CGI = "/usr/bin/php-cgi8.2"


class RequestAfterRequest(unittest.TestCase):
    # php-cgi -T runs the script as that many requests of one process: a heap
    # left with custom handlers at a request's end would not be shut down,
    # and the next request would start on everything the last one left.
    CODE = r"""<?php
$base = memory_get_usage();
if (getenv('CV_SPAN')) callvane_enable('s', CALLVANE_FLAG_MEMORY);
function work() { $a = []; for ($i = 0; $i < 1000; $i++) { $a[] = str_repeat('x', 100); } return count($a); }
work();
echo "base=$base payload=", strlen(callvane_get_data()) > 0 ? "yes" : "no", "\n";
if (getenv('CV_FATAL')) { $x = []; while (true) { $x[] = str_repeat('y', 10000); } }
"""

    def requests(self, **env):
        with tempfile.NamedTemporaryFile("w", suffix=".php", delete=False) as f:
            f.write(self.CODE)
        try:
            r = subprocess.run([PHP_CGI, "-n", "-q", "-d", "extension=" + harness.MODULE, "-d", "memory_limit=8M",
                                "-T", "4", f.name], capture_output=True, timeout=60,
                               env=dict(os.environ, **env))
        finally:
            os.unlink(f.name)
        out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
        return r.returncode, [line for line in out.splitlines() if line.startswith("base=")], out

    def test_every_request_starts_on_a_clean_heap(self):
        plain = self.requests()
        tracked = self.requests(CV_SPAN="1")
        fatal_plain = self.requests(CV_FATAL="1")
        fatal = self.requests(CV_SPAN="1", CV_FATAL="1")
        self.assertEqual(len(plain[1]), 4, plain)
        self.assertEqual(tracked[:2], plain[:2], tracked)
        self.assertEqual(fatal[:2], fatal_plain[:2], fatal)
        self.assertEqual(fatal[1], plain[1])
        self.assertEqual(fatal[2].count("Allowed memory size of 8388608 bytes exhausted"), 4)


class HandlersOnTheHeap(unittest.TestCase):
    # phpinfo() tells whether the engine heap runs without custom handlers.
    STATE = "ob_start(); phpinfo(INFO_GENERAL); $i = ob_get_clean();" \
            " preg_match('/Zend Memory Manager => (\\w+)/', $i, $m); echo $m[1], \"\\n\";\n"

    def test_handlers_are_on_only_while_a_memory_span_holds_them(self):
        code = (
            "function f() { return strlen(str_repeat('x', 100)); }\n"
            + self.STATE +
            "callvane_enable('s', CALLVANE_FLAG_MEMORY);\n" + self.STATE +
            "callvane_disable('s');\n" + self.STATE +
            "callvane_enable('s');\n" + self.STATE +   # flags stay those of the first enable
            "callvane_reset();\n" + self.STATE +
            "callvane_enable('s', CALLVANE_FLAG_WALL_TIME); f(); callvane_disable('s');\n" + self.STATE +
            "emit();\n"
        )
        with tempfile.TemporaryDirectory() as d:
            out = harness.run_php("function emit() { file_put_contents(%r, callvane_get_data()); }\n" % (d + "/p")
                                  + code, env=harness.ALL_PATHS).stdout.decode().split()
            with open(d + "/p", "rb") as f:
                payload = reader.decode_payload(f.read())
        self.assertEqual(out, ["enabled", "disabled", "enabled", "disabled", "enabled", "enabled"])
        # After the reset the span has no memory figures.
        self.assertEqual(figures(reader.paths(payload, "s")["f~str_repeat"]), fig(0, 0, 0, 0, 0))

    def test_heaps_with_handlers_of_their_own_are_chained_to(self):
        # USE_ZEND_ALLOC=0: the heap's handlers are the system allocator's
        # (with USE_TRACKED_ALLOC=1 the engine's own tracking ones).
        # callvane's run on top of them and leave them in place afterwards.
        code = (
            "function f() { $s = str_repeat('x', 100); return 1; }\n"
            "callvane_enable('s', CALLVANE_FLAG_MEMORY); f(); callvane_disable('s');\n"
            "file_put_contents(getenv('CV_OUT'), callvane_get_data());\n"
            "callvane_reset();\n"
            "$keep = []; for ($i = 0; $i < 1000; $i++) { $keep[] = str_repeat('z', $i); }\n"
            "callvane_enable('s', CALLVANE_FLAG_MEMORY); f(); callvane_reset(); f();\n"
            "echo count($keep), \"\\n\";\n"
        )
        b100 = str_repeat_bytes(100)
        for tracked in ("0", "1"):
            with self.subTest(USE_TRACKED_ALLOC=tracked), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "p")
                r = harness.run_php(code, env=dict(harness.ALL_PATHS, USE_ZEND_ALLOC="0", USE_TRACKED_ALLOC=tracked,
                                                   CV_OUT=out))
                self.assertEqual(r.stdout.decode().strip(), "1000")
                with open(out, "rb") as f:
                    payload = reader.decode_payload(f.read())
                self.assertEqual(figures(reader.paths(payload, "s")["f~str_repeat"]), fig(b100, b100, 0, b100, 1))


if __name__ == "__main__":
    unittest.main()
