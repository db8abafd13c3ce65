"""The same program profiled with OPcache and its JIT gives the same call
paths and counts as without them."""
import unittest

from tests.python import harness
import reader

CODE = r"""
function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }
class A { function m($x) { return array_map(fn($v) => $v + 1, [$x]); } }
callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME);
for ($i = 0; $i < 2000; $i++) { fib(8); (new A)->m($i); }
callvane_disable('s');
emit();
"""

MODES = {
    "no opcache": (),
    "opcache": ("zend_extension=opcache.so", "opcache.enable_cli=1", "opcache.jit=off"),
    "jit tracing": ("zend_extension=opcache.so", "opcache.enable_cli=1", "opcache.jit=tracing",
                    "opcache.jit_buffer_size=32M"),
    "jit function": ("zend_extension=opcache.so", "opcache.enable_cli=1", "opcache.jit=function",
                     "opcache.jit_buffer_size=32M"),
}


def counts(payload):
    return {path: d["count"] for path, d in reader.paths(payload, "s").items()}


class OpcacheAndJit(unittest.TestCase):
    def test_call_paths_do_not_depend_on_opcache_or_jit(self):
        results = {}
        for name, ini in MODES.items():
            (payload,) = harness.decoded(CODE, *ini, env=harness.ALL_PATHS)
            results[name] = counts(payload)
        expected = results["no opcache"]
        self.assertEqual(expected["A::m~array_map~A::{closure}"], 2000)
        self.assertEqual(expected["fib"], 2000)
        for name, got in results.items():
            self.assertEqual(got, expected, name)


if __name__ == "__main__":
    unittest.main()
