"""Call detail reads each argument where the engine keeps it, also when a user
function with a traced name gets more arguments than it declares (the extra
ones do not lie in the declared slots). php runs without the database
extensions here, so the traced names are the program's own functions."""
import unittest

from tests.python import harness
import reader  # tests/payload, on the path through harness

PROGRAM = r"""
function mysqli_connect($host, $user = null) { $a = 1; $b = $a + 2; return $b; }
class mysqli { function __construct($h) { $x = [1, 2]; $y = $x; } }
class PDO { static function connect($dsn) { $t = 0; return $t; } }
function extra() { mysqli_connect('h1', 'u1', 'pw-1', 'db1', 3307); }
function method_extra() { new mysqli('h2', 'u2', 'pw-2', 'db2', 1.5); }
function too_few() { mysqli_connect('h3'); }
function typed() { PDO::connect('mysql:host=x;password=pw-3', 7, 'pw-3'); }
function mysql_query($sql, $link = null) { return true; }
function old_api() { mysql_query("SELECT * FROM t WHERE a = 'x' AND b = 2"); }
function refs() { $r = 'x'; $arr = [1]; mysqli_connect(null, true, 'pw-4', $arr, -0.0); }
callvane_enable('s', %s);
extra(); method_extra(); too_few(); typed(); refs(); old_api();
callvane_disable('s');
emit();
"""


def detail(flags):
    (p,) = harness.decoded(PROGRAM % flags, env=harness.ALL_PATHS)
    return {path: d["meta"] for path, d in reader.paths(p, "s").items()}


class ArgumentsWhereTheEngineKeepsThem(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.meta = detail("CALLVANE_FLAG_PDO")

    def test_extra_arguments_of_user_functions(self):
        self.assertEqual(self.meta["extra~mysqli_connect"], {
            "source": "mysqli", "hostname": "h1", "username": "u1", "database": "db1", "port": "3307"})
        self.assertEqual(self.meta["method_extra~mysqli::__construct"], {
            "source": "mysqli", "hostname": "h2", "username": "u2", "database": "db2", "port": "1.5"})

    def test_missing_arguments_leave_out_their_keys(self):
        self.assertEqual(self.meta["too_few~mysqli_connect"], {"source": "mysqli", "hostname": "h3"})

    def test_texts_by_type(self):
        self.assertEqual(self.meta["typed~PDO::connect"], {
            "source": "pdo", "dsn": "mysql:host=x;password=", "username": "7"})
        self.assertEqual(self.meta["refs~mysqli_connect"], {
            "source": "mysqli", "hostname": "null", "username": "true", "database": "Array", "port": "-0"})

    def test_mysql_query(self):
        # Removed from PHP long ago; a program's own function of that name is traced.
        self.assertEqual(self.meta["old_api~mysql_query"], {
            "source": "mysql", "query": "SELECT * FROM t WHERE a = ? AND b = ?", "query_type": "SELECT"})

    def test_no_password_reaches_the_payload(self):
        (raw,) = harness.raw_payloads(PROGRAM % "CALLVANE_FLAG_PDO", env=harness.ALL_PATHS)
        self.assertNotIn(b"pw-", raw)

    def test_without_the_group_flag_nothing_is_recorded(self):
        # HTTP turns call detail on, but the database group's flag is off.
        meta = detail("CALLVANE_FLAG_HTTP")
        self.assertEqual(meta["extra~mysqli_connect"], {})
        self.assertEqual(meta["typed~PDO::connect"], {})


if __name__ == "__main__":
    unittest.main()
