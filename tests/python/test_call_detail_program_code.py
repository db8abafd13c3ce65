"""Program code that call detail runs (jsonSerialize for document-store
queries, __get for the AWS command's name) behaves as it would where the
program runs it itself: exit() ends the program, a destroyed fiber unwinds,
and its errors stay the library's. Real php, the built extension."""
import os
import tempfile
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

STAND_INS = harness.fixture("stand_ins.php")


def run(code):
    r = harness.run_php("require %r;\n%s" % (STAND_INS, code), check=False)
    return r.stdout, r.returncode


class ProgramCodeInsideCallDetail(unittest.TestCase):
    def same_as_where_the_program_runs_it(self, code, traced, direct, want):
        """Runs `code` with `traced` (the detail runs the program's code) and
        with `direct` (the program runs it at that place itself); both give
        `want` (stdout, exit status)."""
        got = run(code.replace("@CALL@", traced))
        ref = run(code.replace("@CALL@", direct))
        self.assertEqual(ref, want)
        self.assertEqual(got, want)

    def test_exit_in_json_serialize(self):
        code = (
            "class Q implements JsonSerializable { public function jsonSerialize(): mixed"
            " { echo 'exit;'; exit(3); } }\n"
            "register_shutdown_function(function () { echo 'shutdown;'; });\n"
            "function traced() { try { @CALL@; echo 'returned;'; } finally { echo 'finally;'; } }\n"
            "callvane_enable('s', 0);\n"
            "traced(); echo 'after;';\n")
        self.same_as_where_the_program_runs_it(
            code, "(new MongoDB\\Collection())->find(new Q())",
            "(new MongoDB\\Collection())->find(json_encode(new Q()))", (b"exit;shutdown;", 3))

    def test_exit_in_get(self):
        code = (
            "class G implements Aws\\CommandInterface { public function getName() { return 'g'; }"
            " public function __get($n) { echo 'get;'; exit(4); } }\n"
            "callvane_enable('s', 0);\n"
            "$c = new G(); @CALL@; echo 'after;';\n")
        self.same_as_where_the_program_runs_it(
            code, "(new Aws\\AwsClient())->execute($c)", "$c->name; (new Aws\\AwsClient())->execute($c)",
            (b"get;", 4))

    def test_fiber_destroyed_while_suspended_in_json_serialize(self):
        code = (
            "class S implements JsonSerializable { public function jsonSerialize(): mixed"
            " { echo 'suspend;'; Fiber::suspend(1); echo 'resumed;'; return ['a' => 1]; } }\n"
            "$f = new Fiber(function () { try { @CALL@; echo 'body;'; } finally { echo 'fiber finally;'; } });\n"
            "callvane_enable('s', 0);\n"
            "$f->start(); echo 'destroying;'; unset($f); echo 'end;';\n")
        self.same_as_where_the_program_runs_it(
            code, "(new MongoDB\\Collection())->find(new S())",
            "(new MongoDB\\Collection())->find(json_encode(new S()))",
            (b"suspend;destroying;fiber finally;end;", 0))

    def test_user_error_in_json_serialize_does_not_end_the_request(self):
        # The program's handler would take an E_USER_ERROR and go on; with the
        # handler masked for the library's call, the error must not turn into
        # the fatal error it is without a handler.
        code = (
            "class Q implements JsonSerializable { public function jsonSerialize(): mixed"
            " { trigger_error('field gone', E_USER_ERROR); echo 'serialized;'; return ['q' => 1]; } }\n"
            "set_error_handler(function ($no, $str) { echo 'handler saw ', $str, ';'; return true; });\n"
            "callvane_enable('s', 0);\n"
            "(new MongoDB\\Collection())->find(new Q()); echo 'after;';\n"
            "echo json_encode(new Q()), ';';\n"
            "callvane_disable('s');\n"
            "restore_error_handler();\n"
            "echo json_encode(error_get_last()), ';';\n")
        self.assertEqual(run(code), (b'serialized;after;handler saw field gone;serialized;{"q":1};null;', 0))

    def test_error_handler_set_while_a_fiber_is_suspended_in_json_serialize_stays(self):
        # Main sets an error handler while a fiber is suspended inside the
        # detail's json_encode; when that call ends, the program keeps it.
        code = (
            "class S implements JsonSerializable { public function jsonSerialize(): mixed"
            " { Fiber::suspend(1); return ['a' => 1]; } }\n"
            "callvane_enable('s', 0);\n"
            "$f = new Fiber(function () { (new MongoDB\\Collection())->find(new S()); });\n"
            "$f->start();\n"
            "set_error_handler(function ($no, $str) { echo 'handler saw ', $str, ';'; return true; }, E_USER_WARNING);\n"
            "$f->resume();\n"
            "trigger_error('w', E_USER_WARNING); echo 'end;';\n")
        self.assertEqual(run(code), (b"handler saw w;end;", 0))

    def test_errors_raised_in_get_stay_unseen(self):
        code = (
            "class G implements Aws\\CommandInterface { public function getName() { return 'g'; }"
            " public function __get($n) { trigger_error('from __get', E_USER_WARNING); echo $undefined;"
            " return 'Op'; } }\n"
            "set_error_handler(function ($no, $str) { echo 'handler saw ', $str, ';'; return true; });\n"
            "callvane_enable('s', 0);\n"
            "echo (new Aws\\AwsClient())->execute(new G()), ';';\n"
            "restore_error_handler();\n"
            "echo json_encode(error_get_last()), ';';\n")
        self.assertEqual(run(code), (b"g;null;", 0))

    def test_span_closed_and_opened_again_by_json_serialize_gets_the_call_once(self):
        # Program code run by the detail of span a's frame closes and reopens
        # a (every time it runs): a goes to the end of the open spans, and the
        # begin of the call that is running must neither give it a second
        # frame nor keep walking into it.
        code = (
            "require %r;\n"
            "class Q implements JsonSerializable { public function jsonSerialize(): mixed"
            " { callvane_disable('a'); callvane_enable('a', 0); return ['q' => 1]; } }\n"
            "function traced() { (new MongoDB\\Collection())->find(new Q()); }\n"
            "function later() { return 1; }\n"
            "callvane_enable('a', 0); callvane_enable('b', 0);\n"
            "traced(); later();\n"
            "callvane_disable('b'); callvane_disable('a'); emit();\n" % STAND_INS)
        payload, = harness.decoded(code, env=harness.ALL_PATHS)
        for span in ("a", "b"):
            paths = reader.paths(payload, span)
            counts = {p: v["count"] for p, v in paths.items()}
            self.assertEqual(counts.get("traced"), 1, (span, counts))
            self.assertEqual(counts.get("traced~MongoDB\\Collection::find"), 1, (span, counts))
            self.assertEqual(counts.get("later"), 1, (span, counts))
            self.assertFalse([p for p in counts if p.count("find") > 1], (span, counts))

    def test_main_is_profiled_while_a_fiber_is_suspended_in_json_serialize(self):
        # The fiber holds call begin's re-entrancy guard while suspended
        # inside the detail's json_encode; main's calls meanwhile count.
        code = (
            "require %r;\n"
            "class S implements JsonSerializable { public function jsonSerialize(): mixed"
            " { in_fiber_serialize(); Fiber::suspend(1); in_fiber_serialize(); return ['a' => 1]; } }\n"
            "function in_fiber_serialize() { return 1; }\n"
            "function in_main() { return strlen('abc'); }\n"
            "function in_fiber() { (new MongoDB\\Collection())->find(new S()); in_fiber_after(); }\n"
            "function in_fiber_after() { return 2; }\n"
            "callvane_enable('s', 0);\n"
            "$f = new Fiber(function () { in_fiber(); });\n"
            "$f->start(); in_main(); in_main(); $f->resume(); in_main();\n"
            "callvane_disable('s'); emit();\n" % STAND_INS)
        payload, = harness.decoded(code, env=harness.ALL_PATHS)
        paths = reader.paths(payload, "s")
        self.assertEqual(paths["in_main"]["count"], 3)
        # the program code run for the detail stays unprofiled, before and
        # after the suspension; the fiber's own calls after it count
        self.assertFalse([p for p in paths if "in_fiber_serialize" in p])
        self.assertEqual(paths["{closure}~in_fiber~in_fiber_after"]["count"], 1)
        self.assertEqual(paths["{closure}~in_fiber~MongoDB\\Collection::find"]["meta"],
                         {"source": "mongodb", "query_type": "find", "query": "{\"a\":1}"})

    def test_main_keeps_its_error_handler_while_a_fiber_is_suspended_in_json_serialize(self):
        code = (
            "class S implements JsonSerializable { public function jsonSerialize(): mixed"
            " { Fiber::suspend(1); trigger_error('in fiber', E_USER_NOTICE); return ['a' => 1]; } }\n"
            "set_error_handler(function ($no, $str) { echo 'handler saw ', $str, ';'; return true; });\n"
            "$f = new Fiber(function () { (new MongoDB\\Collection())->find(new S()); });\n"
            "callvane_enable('s', 0);\n"
            "$f->start(); trigger_error('in main', E_USER_NOTICE); echo $undefined_in_main;\n"
            "$f->resume(); trigger_error('after', E_USER_NOTICE);\n")
        self.assertEqual(run(code), (b"handler saw in main;handler saw Undefined variable $undefined_in_main;"
                                     b"handler saw after;", 0))

    def test_spans_closed_by_json_serialize_leave_no_open_span_out(self):
        # Five spans; the detail taken for the fourth closes the first three
        # (they drain): the fifth still gets the call, with its detail.
        code = (
            "require %r;\n"
            "class Q implements JsonSerializable { static $n = 0; public function jsonSerialize(): mixed {\n"
            "  if (++self::$n == 4) { callvane_disable('A'); callvane_disable('B'); callvane_disable('C'); }\n"
            "  return ['n' => self::$n]; } }\n"
            "foreach (['A', 'B', 'C', 'D', 'E'] as $s) callvane_enable($s, 0);\n"
            "function traced() { (new MongoDB\\Collection())->find(new Q()); }\n"
            "traced();\n"
            "callvane_disable('D'); callvane_disable('E'); emit(); echo Q::$n;\n" % STAND_INS)
        with tempfile.TemporaryDirectory() as d:
            where = os.path.join(d, "payload")
            r = harness.run_php("function emit() { file_put_contents(%r, callvane_get_data()); }\n" % where + code,
                                env=harness.ALL_PATHS)
            with open(where, "rb") as f:
                payload = reader.decode_payload(f.read())
        self.assertEqual(r.stdout, b"5")
        for i, span in enumerate("ABCDE"):
            with self.subTest(span=span):
                node = reader.paths(payload, span).get("traced~MongoDB\\Collection::find")
                self.assertIsNotNone(node)
                self.assertEqual(node["count"], 1)
                self.assertEqual(node["meta"]["query"], '{"n":%d}' % (i + 1))


if __name__ == "__main__":
    unittest.main()
