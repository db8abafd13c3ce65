"""Database call detail from real PHP: PDO on SQLite in memory, and mysqli and
PDO MySQL against a MariaDB server started on loopback for this module; the
DSNs that PDO::connect records, through a program's own PDO class. Every
checked call runs in a function of its own, so that it has its own call path;
the payload is decoded by the independent reader."""
import socket
import unittest

from tests.python import harness
from tests.python import servers
import reader  # tests/payload, on the path through harness

SQLITE = ("extension=pdo", "extension=pdo_sqlite")
MYSQL = ("extension=mysqlnd", "extension=mysqli", "extension=pdo", "extension=pdo_mysql")

SERVER = None


def setUpModule():
    global SERVER
    SERVER = servers.MariaDBServer().start()


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


def program(setup, steps, flags="CALLVANE_FLAG_PDO"):
    """PHP code that runs `setup`, then each (name, statement) of `steps` as
    the body of a function of that name inside span "s". Globals are shared."""
    funcs = "".join("function %s() { global $db, $A, $B, $C, $m, $port; %s; }\n" % (name, body) for name, body in steps)
    calls = "".join("%s();\n" % name for name, _ in steps)
    return ("mysqli_report(MYSQLI_REPORT_OFF);\n" if "mysqli" in setup + funcs else "") + (
        "%s\n%scallvane_enable('s', %s);\n%scallvane_disable('s');\nemit();\n" % (setup, funcs, flags, calls))


def detail(code, ini):
    (p,) = harness.decoded(code, *ini, env=harness.ALL_PATHS)
    return {path: d["meta"] for path, d in reader.paths(p, "s").items()}, p


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(q, qt="SELECT"):
    return {"source": "pdo", "prepared": "true", "query": q, "query_type": qt, "query_phase": "fetch"}


def executed(q, qt="SELECT"):
    return dict(fetch(q, qt), query_phase="execute")


SQLITE_SETUP = ("$db = new PDO('sqlite::memory:'); $db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_SILENT);"
                "$db->exec('CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)');"
                "$db->exec(\"INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')\");")


class PdoSqlite(unittest.TestCase):
    def test_statement_phases_across_several_statements(self):
        qa = "SELECT id FROM t WHERE id > ?"
        qb = "SELECT name FROM t"
        qc = "INSERT INTO t VALUES (?, ?)"
        meta, _ = detail(program(SQLITE_SETUP, [
            ("prep_a", "$A = $db->prepare('%s')" % qa),
            ("prep_c", "$C = $db->prepare('%s')" % qc),
            ("fetch_before_execute", "$A->fetch()"),
            ("exec_a", "$A->execute([1])"),
            ("query_b", "$B = $db->query('%s')" % qb),
            ("fetch_a1", "$A->fetch()"),
            ("fetch_b1", "$B->fetchColumn()"),
            ("fetch_a2", "$A->fetchObject()"),
            ("fetch_a3_false", "$A->fetch()"),
            ("fetch_a4", "$A->fetch()"),
            ("fetch_all_b", "$B->fetchAll()"),
            ("fetch_b_after_all", "$B->fetch()"),
            ("exec_c_fails", "$C->execute([1, 'dup'])"),  # primary key taken: false
            ("fetch_c", "$C->fetch()"),
            ("exec_c", "$C->execute([9, 'ok'])"),
        ]), SQLITE)
        self.assertEqual(meta["prep_a~PDO::prepare"],
                         {"source": "pdo", "query": qa, "query_type": "SELECT", "query_phase": "prepare"})
        self.assertEqual(meta["query_b~PDO::query"],
                         {"source": "pdo", "query": qb, "query_type": "SELECT", "query_phase": "execute"})
        self.assertEqual(meta["fetch_before_execute~PDOStatement::fetch"], {})
        self.assertEqual(meta["exec_a~PDOStatement::execute"], executed(qa))
        self.assertEqual(meta["fetch_a1~PDOStatement::fetch"], fetch(qa))
        self.assertEqual(meta["fetch_b1~PDOStatement::fetchColumn"], fetch(qb))
        self.assertEqual(meta["fetch_a2~PDOStatement::fetchObject"], fetch(qa))
        self.assertEqual(meta["fetch_a3_false~PDOStatement::fetch"], fetch(qa))
        self.assertEqual(meta["fetch_a4~PDOStatement::fetch"], {})
        self.assertEqual(meta["fetch_all_b~PDOStatement::fetchAll"], fetch(qb))
        self.assertEqual(meta["fetch_b_after_all~PDOStatement::fetch"], {})
        self.assertEqual(meta["exec_c_fails~PDOStatement::execute"], executed(qc, "INSERT"))
        self.assertEqual(meta["fetch_c~PDOStatement::fetch"], {})
        self.assertEqual(meta["exec_c~PDOStatement::execute"], executed(qc, "INSERT"))

    def test_exec_and_failed_query(self):
        meta, _ = detail(program(SQLITE_SETUP, [
            ("ex", "$db->exec('DELETE FROM t WHERE id = 3')"),
            ("bad", "$db->query('SELEKT nothing')"),  # false: remembers nothing
            ("num", "$db->query(42)"),
        ]), SQLITE)
        self.assertEqual(meta["ex~PDO::exec"],
                         {"source": "pdo", "query": "DELETE FROM t WHERE id = ?", "query_type": "DELETE",
                          "query_phase": "execute"})
        self.assertEqual(meta["bad~PDO::query"]["query_phase"], "execute")
        self.assertEqual(meta["bad~PDO::query"]["source"], "pdo")
        self.assertEqual(meta["num~PDO::query"], {"source": "pdo", "query_phase": "execute"})

    def test_a_freed_statement_leaves_nothing_to_its_successor(self):
        # $B is made while no span is open, so nothing remembers it; it takes
        # the handle (and memory) of the freed $A.
        code = (SQLITE_SETUP + "callvane_enable('s', CALLVANE_FLAG_PDO);\n"
                "function prep() { global $db, $A; $A = $db->prepare('SELECT 1'); $A->execute(); }\n"
                "function reuse() { global $B; $B->execute(); }\n"
                "function more() { global $B; $B->fetch(); }\n"
                "prep(); $id = spl_object_id($A); unset($A);\n"
                "callvane_disable('s');\n"
                "$B = $db->prepare('SELECT 2'); $B->execute();\n"
                "if (spl_object_id($B) !== $id) { echo 'no reuse'; exit(3); }\n"
                "callvane_enable('s', CALLVANE_FLAG_PDO); reuse(); more(); callvane_disable('s'); emit();\n")
        meta, _ = detail(code, SQLITE)
        self.assertEqual(meta["prep~PDOStatement::execute"], executed("SELECT ?"))
        self.assertEqual(meta["reuse~PDOStatement::execute"], {})
        self.assertEqual(meta["more~PDOStatement::fetch"], {})

    def test_spans_without_the_database_flag_record_nothing(self):
        steps = [("q", "$B = $db->query('SELECT name FROM t')"), ("f", "$B->fetch()"),
                 ("p", "$A = $db->prepare('SELECT 1')"), ("e", "$A->execute()")]
        for flags in ("CALLVANE_FLAG_HTTP", "CALLVANE_FLAG_MONGODB", "CALLVANE_FLAG_WALL_TIME"):
            meta, _ = detail(program(SQLITE_SETUP, steps, flags), SQLITE)
            self.assertEqual(set(meta), {"q", "q~PDO::query", "f", "f~PDOStatement::fetch", "p",
                                         "p~PDO::prepare", "e", "e~PDOStatement::execute"}, flags)
            self.assertTrue(all(m == {} for m in meta.values()), (flags, meta))

    def test_one_path_with_different_sql_keeps_one_node(self):
        code = (SQLITE_SETUP + "function q($sql) { global $db; return $db->query($sql); }\n"
                "callvane_enable('s', CALLVANE_FLAG_PDO);\n"
                "q('SELECT 1'); q('SELECT 1'); q('SELECT name FROM t');\n"
                "callvane_disable('s'); emit();\n")
        meta, payload = detail(code, SQLITE)
        nodes = [path for path in reader.paths(payload, "s") if path.startswith("q~PDO::query")]
        self.assertEqual(nodes, ["q~PDO::query"])
        node = reader.paths(payload, "s")["q~PDO::query"]
        # the figures of one aggregate: both SELECT 1 calls (normalised to
        # "SELECT ?"), or the single other one
        self.assertIn((node["meta"]["query"], node["count"]), [("SELECT ?", 2), ("SELECT name FROM t", 1)])
        self.assertEqual(reader.paths(payload, "s")["q"]["count"], 3)


class Mysql(unittest.TestCase):
    def setup(self):
        return "$port = %d;" % SERVER.port

    def test_mysqli_procedural_and_object_forms(self):
        meta, _ = detail(program(self.setup(), [
            ("connect", "$m = mysqli_connect('127.0.0.1', 'root', 'pw-secret-1', 'mysql', $port)"),
            ("query_fn", "mysqli_query($m, 'SELECT 1 FROM DUAL WHERE 2 > 1')"),
            ("construct", "$m = new mysqli('127.0.0.1', 'root', 'pw-secret-2', 'mysql', $port)"),
            ("query_method", "$m->query(\"SELECT 'x' AS a\")"),
        ]), MYSQL)
        self.assertEqual(meta["connect~mysqli_connect"], {
            "source": "mysqli", "hostname": "127.0.0.1", "username": "root", "database": "mysql",
            "port": str(SERVER.port)})
        self.assertEqual(meta["construct~mysqli::__construct"], meta["connect~mysqli_connect"])
        self.assertEqual(meta["query_fn~mysqli_query"]["source"], "mysqli")
        self.assertEqual(meta["query_fn~mysqli_query"]["query_type"], "SELECT")
        self.assertIn("query", meta["query_fn~mysqli_query"])
        self.assertEqual(meta["query_method~mysqli::query"]["query_type"], "SELECT")
        self.assertEqual(meta["query_method~mysqli::query"]["source"], "mysqli")

    def test_pdo_mysql(self):
        q = "SELECT user FROM user WHERE user = ?"
        meta, _ = detail(program(self.setup() + "$db = new PDO(\"mysql:host=127.0.0.1;port=$port;dbname=mysql\","
                                 " 'root', 'pw-secret-3');", [
            ("prep", "$A = $db->prepare('%s')" % q),
            ("exe", "$A->execute(['root'])"),
            ("all", "$A->fetchAll()"),
            ("query", "$B = $db->query('SELECT 1')"),
            ("col", "$B->fetchColumn()"),
            ("bad", "try { $db->query('SELEKT 1'); } catch (PDOException $e) {}"),
            ("bad_mysqli", "$m = new mysqli('127.0.0.1', 'root', 'pw', 'mysql', $port); mysqli_query($m, 'SELEKT 2')"),
        ]), MYSQL)
        # Calls that fail on the server keep what their begin recorded.
        self.assertEqual(meta["bad~PDO::query"],
                         {"source": "pdo", "query": "SELEKT ?", "query_type": "OTHER", "query_phase": "execute"})
        self.assertEqual(meta["bad_mysqli~mysqli_query"], {"source": "mysqli", "query": "SELEKT ?", "query_type": "OTHER"})
        self.assertEqual(meta["prep~PDO::prepare"],
                         {"source": "pdo", "query": q, "query_type": "SELECT", "query_phase": "prepare"})
        self.assertEqual(meta["exe~PDOStatement::execute"], executed(q))
        self.assertEqual(meta["all~PDOStatement::fetchAll"], fetch(q))
        self.assertEqual(meta["col~PDOStatement::fetchColumn"], fetch("SELECT ?"))

    def test_calls_that_fail_for_real_keep_their_begin_detail(self):
        port = closed_port()
        code = program("$port = %d;" % port, [
            ("connect", "try { mysqli_connect('127.0.0.1', 'app', 'pw-secret-4', 'shop', $port); } catch (Throwable $e) {}"),
            ("construct", "try { new mysqli('127.0.0.1', 'app', 'pw-secret-5', 'shop', $port); } catch (Throwable $e) {}"),
        ])
        meta, _ = detail(code, MYSQL)
        expected = {"source": "mysqli", "hostname": "127.0.0.1", "username": "app", "database": "shop",
                    "port": str(port)}
        self.assertEqual(meta["connect~mysqli_connect"], expected)
        self.assertEqual(meta["construct~mysqli::__construct"], expected)

    def test_no_password_reaches_the_payload(self):
        code = program(self.setup(), [
            ("a", "$m = mysqli_connect('127.0.0.1', 'root', 'pw-secret-6', 'mysql', $port)"),
            ("b", "$m = new mysqli('127.0.0.1', 'root', 'pw-secret-7', 'mysql', $port)"),
        ])
        (raw,) = harness.raw_payloads(code, *MYSQL, env=harness.ALL_PATHS)
        self.assertNotIn(b"pw-secret", raw)


# DSNs whose password libpq reads once PDO's pgsql driver has turned ";" into
# blanks, and a key of another driver ending in a password word; each with
# the text that is recorded.
SECRET = "S3KR1T"
DSNS = [
    ("pgsql:host='h'password=S3KR1T", "pgsql:host='h'password="),
    ("pgsql:host=h sslpassword=S3KR1T", "pgsql:host=h sslpassword="),
    ("pgsql:host=h;password=;S3KR1T", "pgsql:host=h;password="),
    ("pgsql:host=h;password;=S3KR1T", "pgsql:host=h;password;="),
    ("pgsql:postgresql://h/db?%70assword=S3KR1T", "pgsql:postgresql://h/db?%70assword="),
    ("pgsql:postgresql://u:a?x=S3KR1T@h/db", "pgsql:postgresql://u@h/db"),
    ("mysql:host=h;priv_key_file_pwd=S3KR1T;dbname=d", "mysql:host=h;priv_key_file_pwd=;dbname=d"),
    ("pgsql:host='h'sslpassword='S3 KR1T\\'x';dbname=shop", "pgsql:host='h'sslpassword=;dbname=shop"),
    ("odbc:Driver={x};PWD={S3;KR1T};UID=u", "odbc:Driver={x};PWD=;UID=u"),
    ("pgsql:host=db;port=5432;dbname=shop;user=app", "pgsql:host=db;port=5432;dbname=shop;user=app"),
]


def php_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def strings_in(value):
    """Every text and byte string anywhere in a decoded payload."""
    if isinstance(value, (str, bytes)):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield from strings_in(k)
            yield from strings_in(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            yield from strings_in(v)


class PdoDsnPasswords(unittest.TestCase):
    """php runs without the PDO extension: PDO::connect is the program's own,
    and nothing connects anywhere."""

    CODE = ("class PDO { static function connect($dsn, $user = null, $password = null) { return null; } }\n"
            + "".join("function c%d() { PDO::connect(%s, 'app', 'arg-%s'); }\n" % (i, php_string(dsn), SECRET)
                      for i, (dsn, _) in enumerate(DSNS))
            + "callvane_enable('s', CALLVANE_FLAG_PDO);\n"
            + "".join("c%d();\n" % i for i in range(len(DSNS)))
            + "callvane_disable('s');\nemit();\n")

    def test_recorded_dsns_keep_all_but_the_passwords(self):
        meta, payload = detail(self.CODE, ())
        for i, (dsn, stored) in enumerate(DSNS):
            self.assertEqual(meta["c%d~PDO::connect" % i], {"source": "pdo", "dsn": stored, "username": "app"}, dsn)
        # every secret above holds "KR1T"
        texts = [t if isinstance(t, str) else t.decode("latin-1") for t in strings_in(payload)]
        self.assertIn("pgsql:host='h'password=", texts)
        self.assertEqual([t for t in texts if "KR1T" in t], [])

    def test_no_secret_byte_reaches_the_raw_payload(self):
        (raw,) = harness.raw_payloads(self.CODE, env=harness.ALL_PATHS)
        self.assertIn(b"pgsql:host='h'password=", raw)
        self.assertNotIn(b"KR1T", raw)


if __name__ == "__main__":
    unittest.main()
