"""Which PHP calls the profiler observes: its own eight functions never, a
user method of the same name always, trampolines and generator bodies as the
engine runs them."""
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

OWN = ["callvane_enable", "callvane_disable", "callvane_set_attribute", "callvane_get_data", "callvane_version",
       "callvane_wire_version", "callvane_get_flags", "callvane_reset"]


def only_payload(code):
    (p,) = harness.decoded(code, env=harness.ALL_PATHS)
    return p


class ObserverFilter(unittest.TestCase):
    def test_own_functions_never_appear_but_user_methods_of_their_names_do(self):
        p = only_payload(
            "class Tool {\n"
            "  function callvane_enable() { return 1; }\n"
            "  static function callvane_get_data() { return 2; }\n"
            "}\n"
            "function work() {\n"
            "  callvane_set_attribute('k', 'v'); callvane_get_flags(); callvane_version();\n"
            "  callvane_wire_version(); callvane_get_data();\n"
            "  callvane_enable('other'); callvane_disable('other');\n"
            "  (new Tool)->callvane_enable(); Tool::callvane_get_data();\n"
            "  array_map('callvane_version', [1]);\n"
            "}\n"
            "callvane_enable('s');\n"
            "work();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        self.assertEqual(set(reader.paths(p, "s")), {
            "work", "work~Tool::callvane_enable", "work~Tool::callvane_get_data", "work~array_map"})
        frames = {frame for path in reader.paths(p, "s") for frame in path.split("~")}
        self.assertFalse(frames & set(OWN))
        # the two method names are parts of Tool's methods, the others nowhere
        self.assertEqual(set(p["gp"]) & set(OWN), {"callvane_enable", "callvane_get_data"})
        self.assertNotIn("other", p["tb"])  # opened and closed without a call in between

    def test_reset_inside_a_running_function(self):
        # The reset is not observed; the span opened after it starts with an
        # empty stack, and the end of f (begun before) changes nothing.
        p = only_payload(
            "function g() { return 1; }\n"
            "function f() { g(); callvane_reset(); callvane_enable('v'); g(); }\n"
            "callvane_enable('s'); f(); g(); callvane_disable('v');\n"
            "emit();\n")
        self.assertEqual(list(p["tb"]), ["v"])
        self.assertEqual({k: d["count"] for k, d in reader.paths(p, "v").items()}, {"g": 2})
        self.assertNotIn("callvane_reset", p["gp"])

    def test_call_trampoline(self):
        p = only_payload(
            "class X {\n"
            "  function __call($n, $a) { return strtoupper($n); }\n"
            "  static function __callStatic($n, $a) { return strtolower($n); }\n"
            "}\n"
            "callvane_enable('s');\n"
            "$o = new X; $o->missing(); $o->missing(); X::gone();\n"
            "array_map([$o, 'viaCallable'], [1]);\n"
            "callvane_disable('s');\n"
            "emit();\n")
        self.assertEqual({k: d["count"] for k, d in reader.paths(p, "s").items()}, {
            "X::__call": 2, "X::__call~strtoupper": 2,
            "X::__callStatic": 1, "X::__callStatic~strtolower": 1,
            "array_map": 1, "array_map~X::__call": 1, "array_map~X::__call~strtoupper": 1,
        })
        for text in ("missing", "gone", "viaCallable"):
            self.assertNotIn(text, p["gp"])

    def test_generators(self):
        # A generator body first resumed by foreach is observed at every
        # resume; one first resumed through a Generator method never is.
        p = only_payload(
            "function gen() { yield 1; yield 2; }\n"
            "function manual() { yield 1; yield 2; }\n"
            "callvane_enable('s');\n"
            "foreach (gen() as $v) {}\n"
            "foreach (gen() as $v) {}\n"
            "$g = manual(); $g->current(); $g->next(); $g->next();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        paths = {k: d["count"] for k, d in reader.paths(p, "s").items()}
        self.assertEqual(paths, {"gen": 6, "Generator::current": 1, "Generator::next": 2})
        self.assertNotIn("manual", p["gp"])


if __name__ == "__main__":
    unittest.main()
