"""Wrong arguments to the three functions that take some: the fixed E_ERROR
text, exit status 255, and nothing of the script after the call runs."""
import unittest

from tests.python import harness

ENABLE = "callvane_enable: Invalid parameters, expected a string <span_name> and an optional long <flags>"
DISABLE = "callvane_disable: Invalid parameters, expected a string <span_name>"
ATTRIBUTE = "callvane_set_attribute: Invalid parameters, expected a string <key> and a string <value>"

CASES = [
    ("callvane_enable([])", ENABLE),
    ("callvane_enable()", ENABLE),
    ("callvane_enable('s', 'many')", ENABLE),
    ("callvane_enable('s', 1, 2)", ENABLE),
    ("callvane_disable(new stdClass)", DISABLE),
    ("callvane_disable()", DISABLE),
    ("callvane_set_attribute('k')", ATTRIBUTE),
    ("callvane_set_attribute('k', [])", ATTRIBUTE),
    ("callvane_set_attribute([], 'v')", ATTRIBUTE),
]


class WrongArguments(unittest.TestCase):
    def test_fatal_error_ends_the_script(self):
        codes = [
            "register_shutdown_function(function () { echo 'shutdown flags=', callvane_get_flags(), \"\\n\"; });\n"
            "echo \"before\\n\";\n"
            "try { %s; } catch (Throwable $e) { echo \"CATCH RAN\\n\"; } finally { echo \"FINALLY RAN\\n\"; }\n"
            "echo \"AFTER RAN\\n\";\n" % call
            for call, _ in CASES
        ]
        for (call, text), r in zip(CASES, harness.run_many(codes)):
            with self.subTest(call=call):
                out = r.stdout.decode(errors="replace")
                self.assertEqual(r.returncode, 255, out)
                self.assertTrue(out.startswith("before\n"), out)
                self.assertRegex(out, r"Fatal error: .*%s in " % text.replace("<", ".").replace(">", "."))
                for word in ("CATCH RAN", "FINALLY RAN", "AFTER RAN"):
                    self.assertNotIn(word, out)
                # the library was not called: no span was opened
                self.assertTrue(out.rstrip().endswith("shutdown flags=0"), out)


if __name__ == "__main__":
    unittest.main()
