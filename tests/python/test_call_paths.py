"""Call paths, counts, locations and times of known PHP scripts, read back
from the payload with the independent reader."""
import os
import resource
import subprocess
import tempfile
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

APP = harness.fixture("app.php")
SHOP = harness.fixture("shop.php")


def counts(payload, span):
    return {path: d["count"] for path, d in reader.paths(payload, span).items()}


def span_paths(code, span="s"):
    """The one payload `code` emits, with every path kept, and the paths of `span`."""
    (p,) = harness.decoded(code, env=harness.ALL_PATHS)
    return p, reader.paths(p, span)


class KnownScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.payload, cls.paths = span_paths(
            "require %r; require %r;\n"
            "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK);\n"
            "App\\top();\n"
            "callvane_disable('s');\n"
            "emit();\n" % (APP, SHOP))

    def test_paths_and_counts(self):
        self.assertEqual(counts(self.payload, "s"), {
            "App\\top": 1,
            # methods are Class::method with the namespaced class name
            "App\\top~App\\Repo::find": 2,
            "App\\top~App\\Repo::find~str_repeat": 2,
            "App\\top~Closure::fromCallable": 2,
            # a closure made from a callable is named by the function alone,
            # so the call through it and the direct call share one path
            "App\\top~App\\helper": 2,
            "App\\top~find": 1,
            "App\\top~find~str_repeat": 1,
            "App\\top~Shop::run": 1,
            # a closure written in a class: the class, "::", the closure name
            "App\\top~Shop::run~Shop::{closure}": 2,
            "App\\top~Shop::run~Shop::{closure}~str_pad": 2,
        })
        self.assertEqual(list(self.payload["tb"]), ["s"])

    def test_file_list_and_locations(self):
        self.assertEqual(sorted(self.payload["f"]), sorted([APP, SHOP]))
        where = {path: (d.get("file"), d["line"]) for path, d in self.paths.items()}
        self.assertEqual(where["App\\top"], (APP, 17))
        self.assertEqual(where["App\\top~App\\Repo::find"], (APP, 6))
        self.assertEqual(where["App\\top~find"], (APP, 6))
        self.assertEqual(where["App\\top~App\\helper"], (APP, 12))
        self.assertEqual(where["App\\top~Shop::run"], (SHOP, 5))
        self.assertEqual(where["App\\top~Shop::run~Shop::{closure}"], (SHOP, 7))
        for internal in ("App\\top~App\\Repo::find~str_repeat", "App\\top~Closure::fromCallable",
                         "App\\top~Shop::run~Shop::{closure}~str_pad"):
            self.assertEqual(where[internal], (None, None), internal)
            self.assertIsNone(self.paths[internal]["file_index"])

    def test_glossary_holds_each_part_once_in_byte_order(self):
        gp = self.payload["gp"]
        self.assertEqual(gp, sorted(set(gp), key=lambda t: t.encode()))
        for part in ("App\\Repo", "find", "App\\top", "Shop", "{closure}", "Closure", "fromCallable"):
            self.assertIn(part, gp)
        self.assertFalse(any("::" in t for t in gp))


class Times(unittest.TestCase):
    def test_wall_times_of_usleep_on_the_precise_clock(self):
        p, paths = span_paths(
            "function nap($us) { usleep($us); }\n"
            "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK);\n"
            "$t = hrtime(true); nap(2000); nap(4000); nap(6000); $elapsed = hrtime(true) - $t;\n"
            "callvane_disable('s');\n"
            "callvane_set_attribute('elapsed_ns', (string) $elapsed);\n"
            "emit();\n")
        nap, sleep = paths["nap"], paths["nap~usleep"]
        for d in (nap, sleep):
            self.assertEqual(d["count"], 3)
            self.assertGreaterEqual(d["wall_total_us"], 12000)
            self.assertGreaterEqual(d["wall_min_us"], 2000)
            self.assertGreaterEqual(d["wall_max_us"], 6000)
            self.assertLessEqual(d["wall_max_us"], d["wall_total_us"])
            self.assertGreaterEqual(d["wall_total_us"], d["wall_min_us"] + d["wall_max_us"] + 4000)
            self.assertEqual(d["cpu_total_us"], 0)  # no CPU_TIME
        self.assertGreaterEqual(nap["wall_total_us"], sleep["wall_total_us"])
        # not more than PHP's own measurement around the calls
        self.assertLessEqual(nap["wall_total_us"], int(p["a"]["elapsed_ns"]) // 1000 + 1)

    def test_cpu_time_of_a_busy_loop(self):
        _, paths = span_paths(
            "function busy() { $x = 0; for ($i = 0; $i < 3000000; $i++) { $x += $i; } return $x; }\n"
            "function nap() { usleep(30000); }\n"
            "callvane_enable('s', CALLVANE_FLAG_CPU_TIME | CALLVANE_FLAG_PRECISE_CLOCK);\n"
            "busy(); nap();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        busy, nap = paths["busy"], paths["nap"]
        self.assertGreater(busy["cpu_total_us"], 1000)
        self.assertLessEqual(busy["cpu_total_us"], busy["wall_total_us"] + 1000)
        self.assertGreaterEqual(busy["cpu_total_us"], busy["wall_total_us"] * 0.3)
        self.assertEqual(busy["cpu_min_us"], busy["cpu_total_us"])
        self.assertGreaterEqual(nap["wall_total_us"], 30000)
        self.assertLess(nap["cpu_total_us"], nap["wall_total_us"] / 2)

    def test_coarse_clock_totals_over_many_calls(self):
        # Flags 0: every feature but the precise clock. A 1 ms call is shorter
        # than a coarse tick, but the sum over many calls follows real time.
        p, paths = span_paths(
            "function tick() { usleep(1000); }\n"
            "callvane_enable('s');\n"
            "$t = hrtime(true); for ($i = 0; $i < 40; $i++) { tick(); } $elapsed = hrtime(true) - $t;\n"
            "callvane_disable('s');\n"
            "callvane_set_attribute('elapsed_ns', (string) $elapsed);\n"
            "emit();\n")
        tick = paths["tick"]
        elapsed_us = int(p["a"]["elapsed_ns"]) // 1000
        self.assertEqual(tick["count"], 40)
        self.assertGreaterEqual(elapsed_us, 40000)
        self.assertGreaterEqual(tick["wall_total_us"], elapsed_us * 0.75 - 10000)
        self.assertLessEqual(tick["wall_total_us"], elapsed_us + 10000)
        self.assertLessEqual(tick["wall_min_us"], tick["wall_max_us"])


class Closures(unittest.TestCase):
    def test_closures_of_two_classes_under_array_map(self):
        # Closure objects are made and freed on every call, so the engine keeps
        # handing out the same addresses to closures of different classes.
        _, paths = span_paths(
            "class A { function m() { return array_map(function ($x) { return $x + 1; }, [1, 2]); } }\n"
            "class B { function m() { return array_map(function ($x) { return $x * 2; }, [1, 2]); } }\n"
            "callvane_enable('s');\n"
            "for ($i = 0; $i < 3; $i++) { (new A)->m(); (new B)->m(); }\n"
            "array_map(function ($x) { return $x; }, [1]);\n"
            "callvane_disable('s');\n"
            "emit();\n")
        self.assertEqual({path: d["count"] for path, d in paths.items()}, {
            "A::m": 3, "A::m~array_map": 3, "A::m~array_map~A::{closure}": 6,
            "B::m": 3, "B::m~array_map": 3, "B::m~array_map~B::{closure}": 6,
            "array_map": 1, "array_map~{closure}": 1,
        })


class Fibers(unittest.TestCase):
    def test_calls_inside_a_fiber_form_their_own_stack(self):
        _, paths = span_paths(
            "function inner() { usleep(100); }\n"
            "function inner2() { return 1; }\n"
            "function mainwork() { return 2; }\n"
            "function body() { inner(); Fiber::suspend(1); inner2(); }\n"
            "function main_f() {\n"
            "  $a = new Fiber('body'); $b = new Fiber('body');\n"
            "  $a->start(); $b->start(); mainwork(); $a->resume(); mainwork(); $b->resume();\n"
            "}\n"
            "callvane_enable('s');\n"
            "main_f();\n"
            "mainwork();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        self.assertEqual({path: d["count"] for path, d in paths.items()}, {
            "main_f": 1,
            "main_f~Fiber::__construct": 2,
            "main_f~Fiber::start": 2,
            "main_f~Fiber::resume": 2,
            "main_f~mainwork": 2,
            "mainwork": 1,
            # the first call inside a fiber is a root of the span's tree
            "body": 2,
            "body~inner": 2,
            "body~inner~usleep": 2,
            "body~Fiber::suspend": 2,
            "body~inner2": 2,
        })


    def test_reset_inside_a_fiber_keeps_the_fiber_apart_from_main(self):
        # callvane_reset() forgets the fiber ids; the fiber that runs it goes
        # on with a new id of its own, so main's calls made while it is
        # suspended are not taken for its callees.
        _, paths = span_paths(
            "function leaf() { return 1; }\n"
            "function in_fiber() { Fiber::suspend(); leaf(); }\n"
            "function body() { callvane_reset(); callvane_enable('s'); in_fiber(); }\n"
            "$f = new Fiber('body'); $f->start(); leaf(); $f->resume();\n"
            "callvane_disable('s');\n"
            "emit();\n")
        self.assertEqual({path: d["count"] for path, d in paths.items()}, {
            "in_fiber": 1,
            "in_fiber~Fiber::suspend": 1,
            "in_fiber~leaf": 1,
            "leaf": 1,
            "Fiber::resume": 1,
        })

    def test_span_opened_in_a_fiber_and_span_draining_through_one(self):
        p, _ = span_paths(
            "function leaf() { return 1; }\n"
            "function body() { callvane_enable('in_fiber'); leaf(); Fiber::suspend(); leaf(); }\n"
            "$f = new Fiber('body'); $f->start(); leaf(); $f->resume(); leaf();\n"
            "callvane_disable('in_fiber');\n"
            "function body2() { leaf(); Fiber::suspend(); leaf(); }\n"
            "callvane_enable('drain');\n"
            "$g = new Fiber('body2'); $g->start();\n"
            "callvane_disable('drain');\n"  # drains: body2 is still open inside the fiber
            "leaf(); $g->resume(); leaf();\n"
            "emit();\n")
        # opened inside the fiber: every call is a root, on whichever stack
        self.assertEqual(counts(p, "in_fiber"), {"leaf": 4, "Fiber::suspend": 1, "Fiber::resume": 1})
        # draining: only the frames open at the disable still end in it
        self.assertEqual(counts(p, "drain"), {
            "Fiber::__construct": 1, "Fiber::start": 1, "body2": 1, "body2~leaf": 1, "body2~Fiber::suspend": 1})

class TreeShape(unittest.TestCase):
    def test_running_caller_is_a_node_without_data(self):
        # Default threshold: the running caller (total 0 so far) and the
        # running emit() are left out, the finished callee is kept below it.
        (p,) = harness.decoded(
            "function callee() { usleep(1000); }\n"
            "function outer() { callee(); emit(); }\n"
            "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK);\n"
            "outer();\n"
            "callvane_disable('s');\n")
        roots = p["tb"]["s"]
        self.assertEqual([r["name"] for r in roots], ["outer"])
        self.assertIsNone(roots[0]["data"])
        self.assertEqual([c["name"] for c in roots[0]["children"]], ["callee"])
        callee = roots[0]["children"][0]["data"]
        self.assertEqual(callee["count"], 1)
        self.assertGreaterEqual(callee["wall_total_us"], 1000)
        self.assertEqual(set(reader.paths(p, "s")), {"outer~callee", "outer~callee~usleep"})
        self.assertEqual(p["tn"], 2)

    def test_children_in_frequency_order(self):
        # Parts used by more nodes get the lower positions, and every list of
        # children is ordered by them: mmm (4 nodes), zzz (3), aaa (1), while
        # r() calls them in the order aaa, mmm, zzz.
        (p,) = harness.decoded(
            "function aaa() { return 1; } function mmm() { return 2; } function zzz() { return 3; }\n"
            "function r() { aaa(); mmm(); zzz(); }\n"
            "function x1() { zzz(); mmm(); } function x2() { mmm(); zzz(); } function x3() { mmm(); }\n"
            "callvane_enable('s');\n"
            "r(); x1(); x2(); x3();\n"
            "callvane_disable('s');\n"
            "emit();\n", env=harness.ALL_PATHS)
        roots = p["tb"]["s"]
        children = {r["name"]: [c["name"] for c in r["children"]] for r in roots}
        self.assertEqual(children["r"], ["mmm", "zzz", "aaa"])
        self.assertEqual(children["x1"], ["mmm", "zzz"])
        self.assertEqual(children["x2"], ["mmm", "zzz"])

    def test_threshold_leaves_every_path_out(self):
        (p,) = harness.decoded(
            "function g() { return 1; } function h() { return 2; }\n"
            "function f() { g(); g(); h(); }\n"
            "callvane_enable('s');\n"
            "f(); f();\n"
            "callvane_disable('s');\n"
            "emit();\n", env={"CALLVANE_CALLTREE_THRESHOLD_US": "1000000"})
        self.assertEqual(p["tb"], {})
        self.assertEqual(p["tn"], 3)  # f, f~g, f~h
        self.assertNotIn("f", p)
        self.assertEqual(p["gp"], [])

    def test_wide_tree_and_large_glossary(self):
        # 200 children of one node and more than 128 glossary texts: counts
        # and positions beyond one LEB128 byte and the child-count extension.
        (p,) = harness.decoded(
            "$src = '';\n"
            "for ($i = 0; $i < 200; $i++) { $src .= \"function fn_$i() { return $i; }\\n\"; }\n"
            "eval($src);\n"
            "function wide() { for ($i = 0; $i < 200; $i++) { ('fn_' . $i)(); } ('fn_7')(); }\n"
            "callvane_enable('s');\n"
            "wide();\n"
            "callvane_disable('s');\n"
            "emit();\n", env=harness.ALL_PATHS)
        (root,) = p["tb"]["s"]
        self.assertEqual(root["name"], "wide")
        self.assertEqual(sorted(c["name"] for c in root["children"]), sorted("fn_%d" % i for i in range(200)))
        got = {c["name"]: c["data"]["count"] for c in root["children"]}
        self.assertEqual(got["fn_7"], 2)
        self.assertEqual(sum(got.values()), 201)
        self.assertEqual(len(p["gp"]), 201)

    def test_threshold_from_the_environment(self):
        # slow() takes about 150 ms, quick() next to nothing.
        code = ("function slow() { usleep(150000); }\n"
                "function quick() { return 1; }\n"
                "callvane_enable('s', CALLVANE_FLAG_PRECISE_CLOCK);\n"
                "slow(); quick();\n"
                "callvane_disable('s');\n"
                "emit();\n")
        both, slow_only, none = {"quick", "slow", "slow~usleep"}, {"slow", "slow~usleep"}, set()
        cases = [
            ("0", both),
            ("+250", slow_only),
            ("100000", slow_only),
            ("149000", slow_only),
            ("10000000", none),
            ("18446744073709551615", none),
            # not a plain unsigned decimal: the default of 100 us
            ("-5", slow_only), (" 0", slow_only), ("0 ", slow_only), ("+", slow_only), ("", slow_only),
            ("1e9", slow_only), ("18446744073709551616", slow_only), ("0x10", slow_only),
        ]
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(
                lambda c: harness.decoded(code, env={"CALLVANE_CALLTREE_THRESHOLD_US": c[0]})[0], cases))
        for (value, expected), p in zip(cases, results):
            with self.subTest(threshold=value):
                self.assertEqual(set(reader.paths(p, "s")), expected)
                self.assertEqual(p.get("tn", 0), 3 - len(expected))

    def test_deep_recursion(self):
        # 50,000 nested PHP calls: the engine needs no C stack for them, and
        # neither may the profiler. The address-space limit only keeps a
        # runaway payload build from taking the machine down; a tree of this
        # depth is small.
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "deep.php")
            out = os.path.join(d, "payload")
            with open(script, "w") as f:
                f.write("<?php\n"
                        "function rec($n) { if ($n > 1) { rec($n - 1); } }\n"
                        "callvane_enable('s');\n"
                        "rec(50000);\n"
                        "callvane_disable('s');\n"
                        "file_put_contents(%r, callvane_get_data());\n" % out)

            def limit():
                resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
            r = subprocess.run(harness.php_args() + [script], capture_output=True, timeout=60,
                               env=dict(os.environ, **harness.ALL_PATHS), preexec_fn=limit)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
            with open(out, "rb") as f:
                blob = f.read()
        self.assertNotEqual(blob, b"", "empty payload")
        p = reader.decode_payload(blob)
        chain = harness.node_chain(p["tb"]["s"])
        self.assertEqual(len(chain), 50000)
        self.assertTrue(all(n["name"] == "rec" and n["data"]["count"] == 1 for n in chain))
        self.assertEqual(chain[-1]["children"], [])


if __name__ == "__main__":
    unittest.main()
