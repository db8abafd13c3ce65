"""Runtime events from real PHP: errors (handled, unhandled, @-suppressed,
user deprecations), exceptions (caught, uncaught, rethrown), compiled files
(a new file, a parse error, a fatal compile error, also under OPcache) and
magic methods, in the payload's "e" section read by the independent reader.
Each program also runs without callvane: its output and exit status must be
the same."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

import brotli  # Debian python3-brotli

from tests.python import harness

import reader  # tests/payload/reader.py (harness puts it on the path)

# The span is opened (when callvane is loaded) before the program and the
# payload written after it, also after a fatal error or an uncaught exception.
PRELUDE = """<?php
if (function_exists('callvane_enable')) {
    register_shutdown_function(function () {
        file_put_contents(getenv('CV_OUT'), callvane_get_data());
    });
    callvane_enable('events', (int) getenv('CV_FLAGS'));
}
"""

ERRORS = r"""
$a = [];
echo $a['unhandled'];
echo @$a['suppressed'];
set_error_handler(function ($no, $str) { echo "handler: $str\n"; return true; });
echo $a['handled'];
trigger_error('old api', E_USER_DEPRECATED);
trigger_error('a note', E_USER_NOTICE);
restore_error_handler();
trigger_error('unhandled deprecation', E_USER_DEPRECATED);
echo "done\n";
"""

EXCEPTIONS = r"""
class CvOddException extends Exception {
    function __construct() { parent::__construct('odd'); $this->message = 5; $this->line = -1; }
}
try { throw new RuntimeException('caught', 1); } catch (RuntimeException $e) { echo "caught\n"; }
function rethrow() { try { throw new LogicException('again'); } catch (LogicException $e) { throw $e; } }
try { rethrow(); } catch (LogicException $e) { echo "rethrown and caught\n"; }
try { throw new CvOddException; } catch (CvOddException $e) {}
try { intdiv(1, 0); } catch (DivisionByZeroError $e) { echo $e->getMessage(), "\n"; }
echo "before uncaught\n";
throw new DomainException('uncaught');
"""

COMPILES = r"""
$d = getenv('CV_DIR');
echo include "$d/new.php", "\n";
try { include "$d/parse.php"; } catch (ParseError $e) { echo "parse error caught\n"; }
include "$d/fatal.php";
echo "not reached\n";
"""

MAGIC = r"""
class M {
    function __construct() {}
    function __get($n) { return 1; }
    function __set($n, $v) {}
    function __isset($n) { return true; }
    function __unset($n) {}
    function __call($n, $a) { return 1; }
    static function __callStatic($n, $a) { return 1; }
    function __toString(): string { return 'm'; }
    function __invoke() { return 1; }
    function __clone() {}
}
class L { function __tostring() { return 'l'; } }
$m = new M;
for ($i = 0; $i < 3; $i++) { $m->a; }
$m->b = 1; isset($m->c); unset($m->d); $m->f(); M::g(); $m(); $c = clone $m;
echo "$m", (string) new L, "\n";
"""


def write_files(d):
    files = {
        "new.php": "<?php return 'included';",
        "parse.php": "<?php echo 'x' 'y';",
        "fatal.php": "<?php echo 'x'; break;",
    }
    for name, text in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)


def run_both(code, flags=0, extra_ini=()):
    """Runs PRELUDE + code with callvane (span with `flags`) and without any
    extension. Returns (with, without, runtime events of the payload)."""
    d = tempfile.mkdtemp()
    try:
        write_files(d)
        script = os.path.join(d, "main.php")
        with open(script, "w") as f:
            f.write(PRELUDE + code)
        out = os.path.join(d, "payload.bin")
        env = dict(os.environ, CV_OUT=out, CV_DIR=d, CV_FLAGS=str(flags))
        base = [harness.PHP, "-n"] + [a for ini in extra_ini for a in ("-d", ini)]
        with ThreadPoolExecutor(2) as pool:
            with_cv = pool.submit(subprocess.run, harness.php_args(*extra_ini) + [script], capture_output=True,
                                  env=env, timeout=60)
            without = pool.submit(subprocess.run, base + [script], capture_output=True, env=env, timeout=60)
            with_cv, without = with_cv.result(), without.result()
        with open(out, "rb") as f:
            events = reader.runtime_events(reader.decode_payload(f.read()))
        return with_cv, without, events, d
    finally:
        shutil.rmtree(d, ignore_errors=True)


class RuntimeEventsFromPhp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with ThreadPoolExecutor(5) as pool:
            cls.errors = pool.submit(run_both, ERRORS)
            cls.exceptions = pool.submit(run_both, EXCEPTIONS)
            cls.compiles = pool.submit(run_both, COMPILES)
            cls.compiles_opcache = pool.submit(run_both, COMPILES, 0,
                                               ("zend_extension=opcache", "opcache.enable_cli=1"))
            cls.magic = pool.submit(run_both, MAGIC)
            for name in ("errors", "exceptions", "compiles", "compiles_opcache", "magic"):
                setattr(cls, name, getattr(cls, name).result())

    def assert_unchanged(self, result, returncode):
        with_cv, without, _, _ = result
        self.assertEqual(with_cv.returncode, returncode, with_cv.stderr.decode(errors="replace"))
        self.assertEqual(without.returncode, returncode)
        self.assertEqual(with_cv.stdout, without.stdout)
        self.assertEqual(with_cv.stderr, without.stderr)

    def test_errors_handled_unhandled_and_suppressed(self):
        self.assert_unchanged(self.errors, 0)
        _, _, e, d = self.errors
        main = os.path.join(d, "main.php")
        self.assertEqual(e["errors"], {"warning": 3, "deprecated": 2, "notice": 1})
        self.assertEqual([(s["severity"], s["file"], s["line"], s["message"]) for s in e["error_samples"]], [
            ("warning", main, 10, 'Undefined array key "unhandled"'),
            ("warning", main, 11, 'Undefined array key "suppressed"'),
            ("warning", main, 13, 'Undefined array key "handled"'),
            ("deprecated", main, 14, "old api"),
            ("notice", main, 15, "a note"),
            ("deprecated", main, 17, "unhandled deprecation"),
        ])
        self.assertEqual((e["exception_count"], e["compile_count"]), (0, 0))

    def test_exceptions_caught_rethrown_and_uncaught(self):
        self.assert_unchanged(self.exceptions, 255)
        _, _, e, d = self.exceptions
        main = os.path.join(d, "main.php")
        # The rethrow is a second throw of the same object.
        self.assertEqual(e["exception_count"], 6)
        self.assertEqual([(s["class"], s["message"], s["file"], s["line"]) for s in e["exception_samples"]], [
            ("RuntimeException", "caught", main, 12),
            ("LogicException", "again", main, 13),
            ("LogicException", "again", main, 13),
            ("CvOddException", "", main, 0),  # a non-text message and a negative line
            ("DivisionByZeroError", "Division by zero", main, 16),
            ("DomainException", "uncaught", main, 18),
        ])
        # The uncaught one ends the program with a fatal error.
        self.assertEqual(e["errors"], {"error": 1})
        self.assertTrue(e["error_samples"][0]["message"].startswith("Uncaught DomainException: uncaught"))

    def check_compiles(self, result):
        self.assert_unchanged(result, 255)
        _, _, e, d = result
        names = [os.path.join(d, n) for n in ("new.php", "parse.php", "fatal.php")]
        # Failed compilations count too: the parse error and the fatal one.
        self.assertEqual(e["compile_count"], 3)
        self.assertEqual(e["compiled_files"], names)
        self.assertGreater(e["compile_time_us"], 0)
        self.assertEqual(e["exception_count"], 1)
        self.assertEqual(e["exception_samples"][0]["class"], "ParseError")
        self.assertEqual(e["errors"], {"error": 1})
        self.assertEqual(e["error_samples"][0]["message"], "'break' not in the 'loop' or 'switch' context")
        self.assertEqual(e["error_samples"][0]["file"], names[2])

    def test_compiled_files_with_failures(self):
        self.check_compiles(self.compiles)

    def test_compiled_files_under_opcache(self):
        # OPcache wraps the compile function after callvane: both run.
        self.check_compiles(self.compiles_opcache)

    def test_magic_methods(self):
        self.assert_unchanged(self.magic, 0)
        _, _, e, _ = self.magic
        expected = {name: 1 for name in ("__construct", "__call", "__callStatic", "__set", "__isset", "__unset",
                                         "__toString", "__invoke", "__clone")}
        expected["__get"] = 3
        # L::__tostring is declared in lower case: not a magic-method name.
        self.assertEqual(e["magic_methods"], expected)


class WhichTracesRecord(unittest.TestCase):
    def test_combined_flags_decide_and_reset_empties(self):
        code = r"""
$d = sys_get_temp_dir() . '/cv_events_' . getmypid();
@mkdir($d);
file_put_contents("$d/inc.php", '<?php return 1;');
function events($d) {
    set_error_handler(function () { return true; });
    trigger_error('w', E_USER_WARNING);
    restore_error_handler();
    try { throw new Exception('x'); } catch (Exception $e) {}
    include "$d/inc.php";
}
events($d); emit();                                         // no span
callvane_enable('wall', CALLVANE_FLAG_WALL_TIME); events($d); emit();
callvane_disable('wall');
callvane_enable('x', CALLVANE_FLAG_EXCEPTIONS); events($d); emit();
callvane_enable('c', CALLVANE_FLAG_FILE_COMPILATION | CALLVANE_FLAG_ERRORS); events($d); emit();
callvane_disable('x'); callvane_disable('c'); events($d); emit();   // trace ended: nothing more
callvane_enable('again', CALLVANE_FLAG_EXCEPTIONS); events($d); emit();  // a new trace adds to it
callvane_reset(); emit();
unlink("$d/inc.php"); rmdir($d);
"""
        got = [reader.runtime_events(p) for p in harness.decoded(code)]
        self.assertEqual(len(got), 7)
        for i in (0, 1, 6):
            self.assertFalse(got[i]["present"], i)
        summary = [(g["exception_count"], g["errors"], g["compile_count"]) for g in got[2:6]]
        self.assertEqual(summary, [(1, {}, 0), (2, {"warning": 1}, 1), (2, {"warning": 1}, 1),
                                   (3, {"warning": 1}, 1)])

    def test_sample_limit(self):
        code = "callvane_enable('s');\n$a = [];\nfor ($i = 0; $i < 101; $i++) { echo @$a[$i]; }\nemit();\n"
        e = reader.runtime_events(harness.decoded(code)[0])
        self.assertEqual(e["errors"], {"warning": 101})
        self.assertEqual(len(e["error_samples"]), 100)
        self.assertEqual(e["error_samples"][-1]["message"], 'Undefined array key 99')


# PHP hides a URL password in its stream warnings only up to the first "@"
# ("http://..@er:pw@h/x"), and programs put whole URLs into exception
# messages: the samples keep every message but the user information and the
# fragment of its URLs. The port is bound and not listening: refused.
URL_MESSAGES = r"""
callvane_enable('s');
$port = (int) getenv('CV_PORT');
var_dump(@fopen("http://us@er:pwSECRET42@127.0.0.1:$port/x#fragSECRET", 'r'));
try { new SplFileObject("http://us@er:pwSECRET42@127.0.0.1:$port/y"); } catch (RuntimeException $e) {}
@trigger_error("bad http://a@b:pwSECRET42@h/?q=1#fragSECRET for x@y", E_USER_WARNING);
try {
    throw new Exception("failed at http://u:pwSECRET42@h/#fragSECRET, then compress.zlib://ftp://us@er:pwSECRET42@h2/z");
} catch (Exception $e) {}
emit();
"""


class UrlsInMessages(unittest.TestCase):
    def test_no_user_information_or_fragment_in_samples(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        try:
            port = closed.getsockname()[1]
            [blob] = harness.payloads(URL_MESSAGES, env={"CV_PORT": str(port)})
        finally:
            closed.close()
        raw = brotli.decompress(blob)
        for secret in (b"er:pw", b"pwSECRET42", b"fragSECRET", b"a@b:"):
            self.assertNotIn(secret, raw)
        e = reader.runtime_events(reader.decode_payload(blob))
        # SplFileObject's warning is counted and also becomes the message of
        # the exception it throws.
        spl = "SplFileObject::__construct(http://127.0.0.1:%d/y): Failed to open stream: Connection refused" % port
        self.assertEqual(e["errors"], {"warning": 3})
        self.assertEqual([s["message"] for s in e["error_samples"]], [
            "fopen(http://127.0.0.1:%d/x): Failed to open stream: Connection refused" % port,
            spl,
            "bad http://h/?q=1 for x@y",
        ])
        self.assertEqual([(s["class"], s["message"]) for s in e["exception_samples"]], [
            ("RuntimeException", spl),
            ("Exception", "failed at http://h/, then compress.zlib://ftp://h2/z"),
        ])


# The engine's own unwinding (exit(), a memory-limit error, a fiber destroyed
# while suspended, also at the program's end) passes internal objects to the
# exception hook: they are no thrown exceptions and the hook of the extension
# loaded before callvane still gets them. Each program runs with that other
# extension alone and with callvane after it: same output, same exit status.
EXCEPTIONS_FLAG = 0x20
UNWINDING = {
    "exit in a fiber": (EXCEPTIONS_FLAG, (), r"""
try { throw new Exception('real'); } catch (Exception $e) {}
$f = new Fiber(function () { exit(3); });
$f->start();
"""),
    "fiber destroyed while suspended": (EXCEPTIONS_FLAG, (), r"""
try { throw new Exception('real'); } catch (Exception $e) {}
$f = new Fiber(function () { try { Fiber::suspend(); } finally { echo "fiber finally\n"; } });
$f->start();
unset($f);
echo "survived\n";
"""),
    "suspended fiber at the end": (0, (), r"""
$f = new Fiber(function () { Fiber::suspend(); });
$f->start();
echo "end\n";
"""),
    "memory limit in a fiber": (EXCEPTIONS_FLAG, ("memory_limit=16M",), r"""
$f = new Fiber(function () { $a = []; Fiber::suspend(); while (true) { $a[] = str_repeat('h', 50000); } });
$f->start();
try { (new Fiber(function () { throw new Exception('in fiber'); }))->start(); } catch (Exception $e) {}
$f->resume();
"""),
}

UNWINDING_PRELUDE = """<?php
register_shutdown_function(function () {
    echo "hook calls: ", otherext_hook_calls(), "\n";
    if (function_exists('callvane_get_data')) file_put_contents(getenv('CV_OUT'), callvane_get_data());
});
if (function_exists('callvane_enable')) callvane_enable('events', (int) getenv('CV_FLAGS'));
"""


class EngineUnwinding(unittest.TestCase):
    def run_case(self, flags, ini, code):
        other = harness.other_extension()
        d = tempfile.mkdtemp()
        try:
            script = os.path.join(d, "main.php")
            with open(script, "w") as f:
                f.write(UNWINDING_PRELUDE + code)
            out = os.path.join(d, "payload.bin")
            env = dict(os.environ, CV_OUT=out, CV_FLAGS=str(flags))
            base = [harness.PHP, "-n"] + [a for i in ini for a in ("-d", i)] + ["-d", "extension=" + other]
            runs = [subprocess.run(args + [script], capture_output=True, env=env, timeout=60)
                    for args in (base, base + ["-d", "extension=" + harness.MODULE])]
            events = None
            if os.path.exists(out):
                with open(out, "rb") as f:
                    events = reader.runtime_events(reader.decode_payload(f.read()))
            return runs, events
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_unwind_objects_are_passed_on_and_not_counted(self):
        with ThreadPoolExecutor(len(UNWINDING)) as pool:
            results = {name: pool.submit(self.run_case, *case) for name, case in UNWINDING.items()}
            results = {name: r.result() for name, r in results.items()}
        counted = {}
        for name, ((without, with_cv), events) in results.items():
            with self.subTest(name):
                self.assertEqual((with_cv.returncode, with_cv.stdout, with_cv.stderr),
                                 (without.returncode, without.stdout, without.stderr))
                self.assertIn(b"hook calls: ", with_cv.stdout)
                self.assertIsNotNone(events)
                counted[name] = (events["exception_count"],
                                 [(s["class"], s["message"]) for s in events["exception_samples"]])
        self.assertEqual(counted, {
            "exit in a fiber": (1, [("Exception", "real")]),
            "fiber destroyed while suspended": (1, [("Exception", "real")]),
            "suspended fiber at the end": (0, []),
            # Thrown in the fiber, and again by start() into the caller.
            "memory limit in a fiber": (2, [("Exception", "in fiber"), ("Exception", "in fiber")]),
        })


if __name__ == "__main__":
    unittest.main()
