"""Call detail of file functions, HTTP clients, document stores, search,
caches, mail, process execution and sleep, from real php runs against real
servers on loopback, read back with the independent payload reader."""
import os
import socket
import tempfile
import unittest

import brotli

from tests.python import harness
from tests.python import servers
import reader  # tests/payload, on the path through harness

STAND_INS = harness.fixture("stand_ins.php")
EXTENSIONS = ("extension=curl", "extension=igbinary", "extension=msgpack", "extension=redis",
              "extension=memcached", "extension=mongodb")
ANY = object()  # a key that must be there, whatever its value

REDIS = MEMCACHED = HTTP = None


def setUpModule():
    global REDIS, MEMCACHED, HTTP
    REDIS = servers.RedisServer().start()
    MEMCACHED = servers.MemcachedServer().start()
    HTTP = servers.PhpHttpServer().start()


def tearDownModule():
    for s in (REDIS, MEMCACHED, HTTP):
        if s is not None:
            s.stop()


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def payload_and_stdout(code, *ini):
    """Runs `code`, whose emit() writes the payload; gives (payload, stdout)."""
    with tempfile.TemporaryDirectory() as d:
        where = os.path.join(d, "payload")
        prelude = "function emit() { file_put_contents(%r, callvane_get_data()); }\n" % where
        r = harness.run_php(prelude + code, *ini, env=harness.ALL_PATHS)
        with open(where, "rb") as f:
            return f.read(), r.stdout


def run_cases_blob(cases, flags, prelude="", ini=(), after=""):
    """Runs every case (traced name, PHP statements, expected meta) in its own
    function case_N inside one span "s" opened with `flags`; gives the
    payload's bytes and what the script printed."""
    funcs = "".join("function case_%d() { %s; }\n" % (i, c[1]) for i, c in enumerate(cases))
    calls = "".join("case_%d();\n" % i for i in range(len(cases)))
    with tempfile.TemporaryDirectory() as d:
        code = ("$T = %r;\nrequire %r;\n%s\n%s" % (d, STAND_INS, prelude, funcs) +
                "callvane_enable('s', %s);\n%scallvane_disable('s');\nemit();\n%s" % (flags, calls, after))
        return payload_and_stdout(code, *(EXTENSIONS + tuple(ini)))


def case_metas(payload, cases):
    """Per case of run_cases_blob, the meta of the node case_N~<traced name>
    (None when missing)."""
    paths = reader.paths(payload, "s")
    metas = []
    for i, (name, _stmt, _want) in enumerate(cases):
        node = paths.get("case_%d~%s" % (i, name))
        metas.append(None if node is None else node["meta"])
    return metas


def run_cases(cases, flags, prelude="", ini=(), after=""):
    """run_cases_blob, giving per case the meta of its node (None when
    missing) and what the script printed."""
    blob, stdout = run_cases_blob(cases, flags, prelude, ini, after)
    return case_metas(reader.decode_payload(blob), cases), stdout


class CaseTable:
    """Checks a table of cases under its flags and with the group off."""
    flags = "0"
    off_flags = None  # flags under which no case records anything
    prelude = ""
    ini = ()

    def check_table(self, cases, flags=None):
        metas, _ = run_cases(cases, flags or self.flags, self.prelude, self.ini)
        for (name, stmt, want), got in zip(cases, metas):
            with self.subTest(call=stmt):
                self.assertIsNotNone(got, "no node for " + name)
                self.assertEqual(set(got), set(want))
                for k, v in want.items():
                    if v is not ANY:
                        self.assertEqual(got[k], v, k)
        return metas

    def check_off(self, cases):
        metas, _ = run_cases(cases, self.off_flags, self.prelude, self.ini)
        for (name, stmt, _want), got in zip(cases, metas):
            with self.subTest(call=stmt):
                self.assertEqual(got, {})


FILE_CASES = [
    ("fopen", "fclose(fopen($GLOBALS['T'] . '/a.txt', 'w'))", {"path": ANY, "mode": "w"}),
    ("fopen", "@fopen(42, 'r')", {"mode": "r"}),
    ("fwrite", "fwrite($GLOBALS['h'], 'abc')", {"bytes": "3"}),
    # bytes that are not UTF-8 are counted as they are
    ("fwrite", "fwrite($GLOBALS['h'], \"\\xff\\xfe\\x00\\x01\\x80\")", {"bytes": "5"}),
    ("fwrite", "try { fwrite($GLOBALS['h']); } catch (ArgumentCountError $e) {}", {}),
    ("fwrite", "fwrite($GLOBALS['h'], 12)", {}),
    ("fputs", "fputs($GLOBALS['h'], 'hello')", {"bytes": "5"}),
    ("fread", "fread($GLOBALS['r'], 8192)", {"size": "8192"}),
    ("file_get_contents", "file_get_contents($GLOBALS['T'] . '/a.txt')", {"path": ANY, "type": "file"}),
    ("file_put_contents", "file_put_contents($GLOBALS['T'] . '/b.txt', \"\\xc3\\x28xy\")",
     {"path": ANY, "bytes": "4"}),
    ("file", "file($GLOBALS['T'] . '/b.txt')", {"path": ANY}),
    ("readfile", "ob_start(); readfile($GLOBALS['T'] . '/b.txt'); ob_end_clean()", {"path": ANY}),
    ("is_file", "is_file('/etc/hostname?x=1')", {"path": "/etc/hostname"}),
    ("is_dir", "is_dir($GLOBALS['T'])", {"path": ANY}),
    ("file_exists", "file_exists('/nope#frag@x')", {"path": "/nope#frag@x"}),
    ("filesize", "filesize($GLOBALS['T'] . '/b.txt')", {"path": ANY}),
    ("filemtime", "filemtime($GLOBALS['T'] . '/b.txt')", {"path": ANY}),
    ("mkdir", "mkdir($GLOBALS['T'] . '/d')", {"path": ANY}),
    ("touch", "touch($GLOBALS['T'] . '/d/t')", {"path": ANY}),
    ("copy", "copy($GLOBALS['T'] . '/b.txt', $GLOBALS['T'] . '/c.txt')", {"source": ANY, "dest": ANY}),
    ("copy", "try { copy($GLOBALS['T'] . '/b.txt', new ArrayObject()); } catch (TypeError $e) {}", {"source": ANY}),
    ("rename", "rename($GLOBALS['T'] . '/c.txt', $GLOBALS['T'] . '/e.txt')", {"source": ANY, "dest": ANY}),
    ("unlink", "unlink($GLOBALS['T'] . '/e.txt')", {"path": ANY}),
    ("unlink", "unlink($GLOBALS['T'] . '/d/t')", {"path": ANY}),
    ("rmdir", "rmdir($GLOBALS['T'] . '/d')", {"path": ANY}),
    # 250 ASCII bytes: "..." and the last 197
    ("file_exists", "file_exists('/' . str_repeat('p', 240) . 'END456789')",
     {"path": "..." + ("p" * 240 + "END456789")[-197:]}),
    # the cut falls inside a two-byte character: it moves to the next one
    ("is_file", "is_file(str_repeat('a', 102) . \"\\xc3\\xa9\" . str_repeat('b', 196))",
     {"path": "..." + "b" * 196}),
    # a path that is not UTF-8 is recorded empty
    ("is_file", "is_file(\"/tmp/\\xff\")", {"path": ""}),
]
FILE_PRELUDE = ("$h = fopen($T . '/w.bin', 'w'); $r = fopen('/etc/hostname', 'r');\n")


class FileDetail(CaseTable, unittest.TestCase):
    flags = "CALLVANE_FLAG_FILE_OPERATIONS"
    # the call-detail switch is on through PDO, FILE_OPERATIONS is off
    off_flags = "CALLVANE_FLAG_PDO"
    prelude = FILE_PRELUDE

    def test_every_file_recorder(self):
        metas = self.check_table(FILE_CASES)
        self.assertTrue(metas[0]["path"].endswith("/a.txt"))
        self.assertEqual(metas[19]["dest"][-6:], "/c.txt")

    def test_nothing_with_the_group_off(self):
        self.check_off(FILE_CASES)

    def test_nothing_with_call_detail_off(self):
        # FILE_OPERATIONS alone turns call detail on; CACHES alone does not.
        metas, _ = run_cases(FILE_CASES[:3], "CALLVANE_FLAG_CACHES", self.prelude)
        self.assertEqual(metas, [{}, {}, {}])


MULTI = ("$m = curl_multi_init(); $h = curl_init(%r); curl_setopt($h, CURLOPT_RETURNTRANSFER, true);"
         " curl_multi_add_handle($m, $h); $run = 1; curl_multi_select($m, 0.5);"
         " do { curl_multi_exec($m, $run); if ($run) curl_multi_select($m, 0.5); } while ($run);"
         " echo curl_multi_getcontent($h), ';'")


class HttpDetail(CaseTable, unittest.TestCase):
    flags = "CALLVANE_FLAG_HTTP|CALLVANE_FLAG_FILE_OPERATIONS"
    off_flags = "CALLVANE_FLAG_PDO"

    def cases(self):
        base = HTTP.url("")
        host = base[len("http://"):]
        return [
            ("file_get_contents", "file_get_contents(%r)" % (base + "/a?api_key=k1#frag"),
             {"url": base + "/a", "type": "http"}),
            # credentials never reach the payload
            ("file_get_contents", "file_get_contents(%r)" % ("http://user:pw@%s/b?x#y" % host),
             {"url": base + "/b", "type": "http"}),
            ("file_get_contents", "@file_get_contents(%r)" % ("HTTP://%s/c?q" % host),
             {"path": "HTTP://%s/c" % host, "type": "file"}),
            ("curl_exec", "$c = curl_init(%r); curl_setopt($c, CURLOPT_RETURNTRANSFER, true); curl_exec($c)"
             % ("http://u:secret@%s/curl?token=t#f" % host),
             {"url": "http://%s/curl" % host, "http_status": "0", "http_method": "GET",
              "curl_time": "0", "bytes_down": "0"}),
            ("curl_exec", "$c = curl_init('file:///etc/hostname'); curl_setopt($c, CURLOPT_RETURNTRANSFER, true);"
             " curl_exec($c)",
             {"url": "file:///etc/hostname", "http_status": "0", "http_method": "GET",
              "curl_time": "0", "bytes_down": "0"}),
            # not a curl handle: curl_getinfo is not asked, nothing recorded
            ("curl_exec", "try { curl_exec(new stdClass()); } catch (TypeError $e) {}", {}),
            # a multi transfer from the local server, driven to its end
            ("curl_multi_exec", MULTI % HTTP.url("/multi"), {"source": "curl_multi", "operation": "exec"}),
            ("curl_multi_select", MULTI % HTTP.url("/multi"),
             {"source": "curl_multi", "operation": "select", "timeout": "0.5"}),
            # a URL without a scheme (curl takes it as http) and a
            # protocol-relative one lose their user information too; an "@"
            # after the authority is no user information
            ("curl_exec", "$c = curl_init('u:secret@127.0.0.1:1/a?b'); curl_setopt($c, CURLOPT_CONNECTTIMEOUT_MS, 200);"
             " @curl_exec($c)", {"url": "127.0.0.1:1/a", "http_status": ANY, "http_method": ANY,
                                 "curl_time": ANY, "bytes_down": ANY}),
            ("GuzzleHttp\\Client::requestAsync", "(new GuzzleHttp\\Client())->requestAsync('GET', 'u:secret@api.test/x')",
             {"source": "http", "http_method": "GET", "url": "api.test/x"}),
            ("GuzzleHttp\\Client::requestAsync", "(new GuzzleHttp\\Client())->requestAsync('GET', '//u:pw@api.test/x')",
             {"source": "http", "http_method": "GET", "url": "//api.test/x"}),
            ("GuzzleHttp\\Client::requestAsync",
             "(new GuzzleHttp\\Client())->requestAsync('GET', 'https://api.test#x@evil.test/z')",
             {"source": "http", "http_method": "GET", "url": "https://api.test"}),
            # a nested stream URL: every authority loses its user information
            ("file_get_contents", "@file_get_contents('compress.zlib://http://u:secret@127.0.0.1:1/x')",
             {"path": "compress.zlib://http://127.0.0.1:1/x", "type": "file"}),
            ("GuzzleHttp\\Client::request",
             "(new GuzzleHttp\\Client())->request('GET', 'https://u:p@api.test/' . str_repeat('x', 250) . '?key=1')",
             {"source": "http", "http_method": "GET", "url": "..." + "x" * 197}),
            ("GuzzleHttp\\Client::requestAsync", "(new GuzzleHttp\\Client())->requestAsync('POST', 'https://api.test/p#f')",
             {"source": "http", "http_method": "POST", "url": "https://api.test/p"}),
            ("GuzzleHttp\\Client::request", "(new GuzzleHttp\\Client())->request('GET', new ArrayObject())",
             {"source": "http", "http_method": "GET"}),
            ("Aws\\AwsClient::execute", "(new Aws\\AwsClient())->execute(new Aws\\Command('PutObject'))",
             {"source": "aws", "operation": "PutObject"}),
            ("Aws\\AwsClient::execute", "(new Aws\\AwsClient())->execute(new Aws\\Command(42))", {"source": "aws"}),
            # a throwing __get behind the property read stays unseen by the program
            ("Aws\\AwsClient::execute",
             "echo (new Aws\\AwsClient())->execute(new class implements Aws\\CommandInterface {"
             " public function getName() { return 'seen'; }"
             " public function __get($n) { throw new RuntimeException('no'); } })",
             {"source": "aws"}),
        ]

    def test_every_http_recorder(self):
        self.check_table(self.cases())
        _, out = run_cases([c for c in self.cases() if "curl_multi" in c[0] or "__get" in c[1]], self.flags)
        self.assertEqual(out, b"GET /multi;GET /multi;seen")

    def test_nothing_with_the_group_off_but_aws(self):
        cases = self.cases()
        metas, _ = run_cases(cases, self.off_flags)
        for (name, stmt, want), got in zip(cases, metas):
            with self.subTest(call=stmt):
                self.assertEqual(got, want if name.startswith("Aws") else {})

    def test_curl_figures_are_those_at_begin(self):
        url = HTTP.url("/twice")
        cases = [
            ("curl_exec", "$GLOBALS['c'] = curl_init(%r); curl_setopt($GLOBALS['c'], CURLOPT_RETURNTRANSFER, true);"
             " curl_exec($GLOBALS['c'])" % url, {}),
            ("curl_exec", "curl_setopt($GLOBALS['c'], CURLOPT_CUSTOMREQUEST, 'PUT'); curl_exec($GLOBALS['c'])", {}),
            ("curl_exec", "echo curl_exec($GLOBALS['c'])", {}),
        ]
        metas, out = run_cases(cases, "CALLVANE_FLAG_HTTP")
        first, second, third = metas
        self.assertEqual((first["http_status"], first["bytes_down"]), ("0", "0"))
        # the second begins with the first transfer's figures ...
        self.assertEqual(second["http_status"], "200")
        self.assertEqual(second["bytes_down"], str(len("GET /twice")))
        self.assertNotEqual(second["curl_time"], "0")
        # ... and the third with the second's (curl reports the method set
        # on the handle)
        self.assertEqual(third["http_status"], "200")
        self.assertEqual(third["http_method"], "PUT")
        self.assertEqual(out, b"PUT /twice")


# URL forms in which libcurl reads a user name and password ({u}, {p}) and
# sends them to the local server ({h}: its host and port), each with the
# "url" recorded for it as curl or the Guzzle client is given it.
CREDENTIAL_URLS = [
    ("http://{u}:{p}@{h}/a?k=v", "http://{h}/a"),
    ("http:/{u}:{p}@{h}/a", "http:/{h}/a"),
    ("http:///{u}:{p}@{h}/a", "http:///{h}/a"),
    ("HtTp:/{u}:{p}@{h}/a", "HtTp:/{h}/a"),
    ("http:/\\{u}:{p}@{h}/a", "http:/{h}/a"),  # the user name starts with the "\"
    ("http:\\\\{u}:{p}@{h}/a", "{h}/a"),      # no scheme to libcurl: the user is "http"
    ("{u}:{p}@{h}/a@b?c=d@e#f@g", "{h}/a@b"),
    ("http:/{u}:{p}@{h}/" + "x" * 300, "..." + "x" * 197),
]


class HttpUrlCredentials(unittest.TestCase):
    """No user name or password that curl sends from a URL reaches the
    payload: URLs from curl_init and CURLOPT_URL, on a handle's first and
    later transfers, and the Guzzle client's."""

    @classmethod
    def setUpClass(cls):
        cls.server = servers.LoginEchoHttpServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_no_credentials_in_the_payload(self):
        h = "127.0.0.1:%d" % self.server.port
        cases, secrets = [], []
        for i, (form, recorded) in enumerate(CREDENTIAL_URLS):
            u, p = "usrQ%d" % i, "pwZ%d" % i
            url, want = form.format(u=u, p=p, h=h), recorded.format(h=h)
            secrets.append((url, u, p))
            c, d = "$GLOBALS['c%d']" % i, "$GLOBALS['d%d']" % i
            cases += [
                # the URL from curl_init, and the handle's second transfer,
                # which begins with the first one's URL as curl wrote it out
                ("curl_exec", "%s = curl_init(%r); curl_setopt(%s, CURLOPT_RETURNTRANSFER, true); echo curl_exec(%s)"
                 % (c, url, c, c), want),
                ("curl_exec", "echo curl_exec(%s)" % c, None),
                # CURLOPT_URL before a handle's first transfer and before a later one
                ("curl_exec", "%s = curl_init(); curl_setopt(%s, CURLOPT_URL, %r); curl_setopt(%s, CURLOPT_RETURNTRANSFER,"
                 " true); echo curl_exec(%s)" % (d, d, url, d, d), want),
                ("curl_exec", "curl_setopt(%s, CURLOPT_URL, %r); echo curl_exec(%s)" % (c, url, c), want),
                ("GuzzleHttp\\Client::request", "(new GuzzleHttp\\Client())->request('GET', %r)" % url, want),
                ("GuzzleHttp\\Client::requestAsync", "(new GuzzleHttp\\Client())->requestAsync('GET', %r)" % url, want),
            ]
        blob, out = run_cases_blob([(n, stmt, {}) for n, stmt, _ in cases], "CALLVANE_FLAG_HTTP")
        # curl did send them: four transfers of each URL, the server's
        # answer ends with the password each time
        for url, _u, p in secrets:
            self.assertEqual(out.count((p + ";").encode()), 4, url)
        raw = brotli.decompress(blob)
        for url, u, p in secrets:
            self.assertEqual((raw.count(u.encode()), raw.count(p.encode())), (0, 0), url)
        # ... and the recorders did run, recording the rest of each URL
        metas = case_metas(reader.decode_payload(blob), [(n, stmt, {}) for n, stmt, _ in cases])
        for (name, stmt, want), got in zip(cases, metas):
            with self.subTest(call=stmt):
                self.assertIn("url", got or {}, name)
                if want is not None:
                    self.assertEqual(got["url"], want)


def failing_mongo(call):
    """A MongoDB driver call against a closed port, its failure caught."""
    return "try { %s; } catch (MongoDB\\Driver\\Exception\\Exception $e) { echo 'failed;'; }" % call


class StoreDetail(CaseTable, unittest.TestCase):
    flags = ("CALLVANE_FLAG_PDO|CALLVANE_FLAG_MONGODB|CALLVANE_FLAG_ELASTICSEARCH|CALLVANE_FLAG_CACHES"
             "|CALLVANE_FLAG_MAIL|CALLVANE_FLAG_PROC")
    off_flags = "CALLVANE_FLAG_PDO"
    ini = ("sendmail_path=cat >/dev/null",)

    @property
    def prelude(self):
        return ("$redis = new Redis(); $redis->connect('127.0.0.1', %d);\n"
                "$mc = new Memcached(); $mc->addServer('127.0.0.1', %d);\n"
                "$coll = new MongoDB\\Collection(); $es = new Elastic\\Elasticsearch\\Client();\n"
                "$mongo = new MongoDB\\Driver\\Manager('mongodb://127.0.0.1:%d/?serverSelectionTimeoutMS=100"
                "&connectTimeoutMS=100');\n" % (REDIS.port, MEMCACHED.port, closed_port()))

    REDIS_CASES = [
        ("Redis::set", "$GLOBALS['redis']->set('k1', 'v')", {"source": "redis", "query_type": "set", "key": "k1"}),
        ("Redis::get", "$GLOBALS['redis']->get('k1')", {"source": "redis", "query_type": "get", "key": "k1"}),
        ("Redis::hSet", "$GLOBALS['redis']->hSet('h', 'f', 'value')",
         {"source": "redis", "query_type": "hSet", "key": "h", "field": "f"}),
        ("Redis::hGet", "$GLOBALS['redis']->hGet('h', 'f')",
         {"source": "redis", "query_type": "hGet", "key": "h", "field": "f"}),
        ("Redis::hDel", "$GLOBALS['redis']->hDel('h', 'f')",
         {"source": "redis", "query_type": "hDel", "key": "h", "field": "f"}),
        ("Redis::hGetAll", "$GLOBALS['redis']->hGetAll('h')", {"source": "redis", "query_type": "hGetAll", "key": "h"}),
        ("Redis::lPush", "$GLOBALS['redis']->lPush('l', 'a')", {"source": "redis", "query_type": "lPush", "key": "l"}),
        ("Redis::rPush", "$GLOBALS['redis']->rPush('l', 'b')", {"source": "redis", "query_type": "rPush", "key": "l"}),
        ("Redis::lPop", "$GLOBALS['redis']->lPop('l')", {"source": "redis", "query_type": "lPop", "key": "l"}),
        ("Redis::rPop", "$GLOBALS['redis']->rPop('l')", {"source": "redis", "query_type": "rPop", "key": "l"}),
        ("Redis::sAdd", "$GLOBALS['redis']->sAdd('s', 'm')", {"source": "redis", "query_type": "sAdd", "key": "s"}),
        ("Redis::sMembers", "$GLOBALS['redis']->sMembers('s')",
         {"source": "redis", "query_type": "sMembers", "key": "s"}),
        ("Redis::zAdd", "$GLOBALS['redis']->zAdd('z', 1, 'm')", {"source": "redis", "query_type": "zAdd", "key": "z"}),
        ("Redis::zRange", "$GLOBALS['redis']->zRange('z', 0, -1)",
         {"source": "redis", "query_type": "zRange", "key": "z"}),
        ("Redis::zRangeByScore", "$GLOBALS['redis']->zRangeByScore('z', '0', '9')",
         {"source": "redis", "query_type": "zRangeByScore", "key": "z"}),
        ("Redis::expire", "$GLOBALS['redis']->expire('k1', 60)", {"source": "redis", "query_type": "expire", "key": "k1"}),
        ("Redis::exists", "$GLOBALS['redis']->exists('k1')", {"source": "redis", "query_type": "exists", "key": "k1"}),
        ("Redis::incr", "$GLOBALS['redis']->incr('n')", {"source": "redis", "query_type": "incr", "key": "n"}),
        ("Redis::decr", "$GLOBALS['redis']->decr('n')", {"source": "redis", "query_type": "decr", "key": "n"}),
        ("Redis::setex", "$GLOBALS['redis']->setex('k2', 60, 'v')", {"source": "redis", "query_type": "setex", "key": "k2"}),
        ("Redis::setnx", "$GLOBALS['redis']->setnx('k3', 'v')", {"source": "redis", "query_type": "setnx", "key": "k3"}),
        ("Redis::del", "$GLOBALS['redis']->del('k2')", {"source": "redis", "query_type": "del", "key": "k2"}),
        ("Redis::del", "$GLOBALS['redis']->del(['k3'])", {"source": "redis", "query_type": "del", "key": "Array"}),
    ]
    MEMCACHED_CASES = [
        ("Memcached::set", "$GLOBALS['mc']->set('m1', 1)", {"source": "memcached", "query_type": "set", "key": "m1"}),
        ("Memcached::get", "$GLOBALS['mc']->get('m1')", {"source": "memcached", "query_type": "get", "key": "m1"}),
        ("Memcached::add", "$GLOBALS['mc']->add('m2', 1)", {"source": "memcached", "query_type": "add", "key": "m2"}),
        ("Memcached::replace", "$GLOBALS['mc']->replace('m2', 5)",
         {"source": "memcached", "query_type": "replace", "key": "m2"}),
        ("Memcached::increment", "$GLOBALS['mc']->increment('m2')",
         {"source": "memcached", "query_type": "increment", "key": "m2"}),
        ("Memcached::decrement", "$GLOBALS['mc']->decrement('m2')",
         {"source": "memcached", "query_type": "decrement", "key": "m2"}),
        ("Memcached::delete", "$GLOBALS['mc']->delete('m2')",
         {"source": "memcached", "query_type": "delete", "key": "m2"}),
        ("Memcached::setMulti", "$GLOBALS['mc']->setMulti(['a' => 1, 'b' => 2])",
         {"source": "memcached", "query_type": "setMulti"}),
        ("Memcached::getMulti", "$GLOBALS['mc']->getMulti(['a', 'b'])",
         {"source": "memcached", "query_type": "getMulti"}),
        ("Memcached::flush", "$GLOBALS['mc']->flush()", {"source": "memcached", "query_type": "flush"}),
    ]
    LONG = "[1,2,3, \"\u2026+4 more\"]"
    DOCUMENT_CASES = [
        ("MongoDB\\Collection::find", "$GLOBALS['coll']->find(['a' => [1, 2, 3, 4, 5, 6, 7]])",
         {"source": "mongodb", "query_type": "find", "query": "{\"a\":" + LONG + "}"}),
        ("MongoDB\\Collection::find", "$GLOBALS['coll']->find()", {"source": "mongodb", "query_type": "find"}),
        ("MongoDB\\Collection::findOne", "$GLOBALS['coll']->findOne(['b' => 'x'])",
         {"source": "mongodb", "query_type": "find", "query": "{\"b\":\"x\"}"}),
        ("MongoDB\\Collection::distinct", "$GLOBALS['coll']->distinct('f')",
         {"source": "mongodb", "query_type": "distinct", "query": "\"f\""}),
        ("MongoDB\\Collection::aggregate", "$GLOBALS['coll']->aggregate([['$match' => ['a' => 1]]])",
         {"source": "mongodb", "query_type": "aggregate", "query": "[{\"$match\":{\"a\":1}}]"}),
        ("MongoDB\\Collection::countDocuments", "$GLOBALS['coll']->countDocuments([])",
         {"source": "mongodb", "query_type": "countDocuments", "query": "[]"}),
        ("MongoDB\\Collection::updateOne", "$GLOBALS['coll']->updateOne(['a' => 1], ['$set' => ['b' => 2]])",
         {"source": "mongodb", "query_type": "update", "query": "{\"a\":1}"}),
        ("MongoDB\\Collection::updateMany", "$GLOBALS['coll']->updateMany(['a' => 2], [])",
         {"source": "mongodb", "query_type": "update", "query": "{\"a\":2}"}),
        ("MongoDB\\Collection::deleteOne", "$GLOBALS['coll']->deleteOne(['a' => 3])",
         {"source": "mongodb", "query_type": "delete", "query": "{\"a\":3}"}),
        ("MongoDB\\Collection::deleteMany", "$GLOBALS['coll']->deleteMany(['a' => 4])",
         {"source": "mongodb", "query_type": "delete", "query": "{\"a\":4}"}),
        ("MongoDB\\Collection::insertOne", "$GLOBALS['coll']->insertOne(['a' => 1])",
         {"source": "mongodb", "query_type": "insert"}),
        ("MongoDB\\Collection::insertMany", "$GLOBALS['coll']->insertMany([['a' => 1]])",
         {"source": "mongodb", "query_type": "insert"}),
        # a value json_encode cannot take: no "query"
        ("MongoDB\\Collection::find", "$GLOBALS['coll']->find([\"\\xff\"])", {"source": "mongodb", "query_type": "find"}),
        ("Elastic\\Elasticsearch\\Client::search",
         "$GLOBALS['es']->search(['index' => 'i', 'body' => ['ids' => range(1, 9)]])",
         {"source": "elasticsearch", "query_type": "search",
          "query": "{\"index\":\"i\",\"body\":{\"ids\":[1,2,3, \"\u2026+6 more\"]}}"}),
        ("Elastic\\Elasticsearch\\Client::index", "$GLOBALS['es']->index(['index' => 'i'])",
         {"source": "elasticsearch", "query_type": "index", "query": "{\"index\":\"i\"}"}),
        ("Elastic\\Elasticsearch\\Client::get", "$GLOBALS['es']->get(['id' => 1])",
         {"source": "elasticsearch", "query_type": "get", "query": "{\"id\":1}"}),
        ("Elastic\\Elasticsearch\\Client::bulk", "$GLOBALS['es']->bulk([])",
         {"source": "elasticsearch", "query_type": "bulk", "query": "[]"}),
        ("Elastic\\Elasticsearch\\Client::count", "$GLOBALS['es']->count(['q' => 1])",
         {"source": "elasticsearch", "query_type": "count", "query": "{\"q\":1}"}),
        ("Elastic\\Elasticsearch\\Client::scroll", "$GLOBALS['es']->scroll(['s' => 1])",
         {"source": "elasticsearch", "query_type": "scroll", "query": "{\"s\":1}"}),
        ("Elastic\\Elasticsearch\\Client::delete", "$GLOBALS['es']->delete(['id' => 2])",
         {"source": "elasticsearch", "query_type": "delete", "query": "{\"id\":2}"}),
        ("Elastic\\Elasticsearch\\Client::deleteByQuery", "$GLOBALS['es']->deleteByQuery(['id' => 3])",
         {"source": "elasticsearch", "query_type": "delete", "query": "{\"id\":3}"}),
        ("Elastic\\Elasticsearch\\Client::update", "$GLOBALS['es']->update(['id' => 4])",
         {"source": "elasticsearch", "query_type": "update", "query": "{\"id\":4}"}),
        ("Elastic\\Elasticsearch\\Client::updateByQuery", "$GLOBALS['es']->updateByQuery(['id' => 5])",
         {"source": "elasticsearch", "query_type": "update", "query": "{\"id\":5}"}),
        ("Elastic\\Elasticsearch\\Client::search", "$GLOBALS['es']->search()",
         {"source": "elasticsearch", "query_type": "search"}),
    ]
    # The driver against a closed port: the detail is taken when the call
    # begins, so the failing call carries it.
    MONGO_DRIVER_CASES = [
        ("MongoDB\\Driver\\Manager::executeQuery",
         failing_mongo("$GLOBALS['mongo']->executeQuery('db.c', new MongoDB\\Driver\\Query(['a' => 1]))"),
         {"source": "mongodb", "query_type": "find", "collection": "db.c", "query": "{}"}),
    ] + [
        ("MongoDB\\Driver\\Manager::" + method,
         failing_mongo("$GLOBALS['mongo']->%s('%s', new MongoDB\\Driver\\Command(['ping' => 1]))" % (method, db)),
         {"source": "mongodb", "query_type": "command", "database": db, "query": "{}"})
        for method, db in [("executeCommand", "admin"), ("executeReadCommand", "db1"),
                           ("executeWriteCommand", "db2"), ("executeReadWriteCommand", "db3")]
    ] + [
        ("MongoDB\\Driver\\Manager::executeBulkWrite",
         failing_mongo("$b = new MongoDB\\Driver\\BulkWrite(); $b->insert(['a' => 1]);"
                       " $GLOBALS['mongo']->executeBulkWrite('db.c', $b)"),
         {"source": "mongodb", "query_type": "bulkWrite", "collection": "db.c"}),
    ]
    OTHER_CASES = [
        ("mail", "mail('someone@example.test', 'Hello', 'body')",
         {"source": "mail", "to": "someone@example.test", "subject": "Hello"}),
        ("exec", "exec('true')", {"command": "true"}),
        ("system", "ob_start(); system('echo hi'); ob_end_clean()", {"command": "echo hi"}),
        ("shell_exec", "shell_exec('true')", {"command": "true"}),
        ("passthru", "ob_start(); passthru('true'); ob_end_clean()", {"command": "true"}),
        ("proc_open", "$p = proc_open(['true'], [], $pipes); proc_close($p)", {"command": "Array"}),
        ("sleep", "sleep(0)", {"seconds": "0"}),
        ("usleep", "usleep(500)", {"microseconds": "500"}),
        ("time_nanosleep", "time_nanosleep(0, 1000)", {"seconds": "0", "nanoseconds": "1000"}),
        ("time_nanosleep", "try { time_nanosleep(0); } catch (ArgumentCountError $e) {}", {"seconds": "0"}),
    ]

    def test_redis_and_memcached(self):
        self.check_table(self.REDIS_CASES + self.MEMCACHED_CASES)

    def test_document_stores_and_search(self):
        self.check_table(self.DOCUMENT_CASES)

    def test_mongodb_driver_against_a_closed_port(self):
        cases = self.MONGO_DRIVER_CASES
        metas, out = run_cases(cases, self.flags, self.prelude, self.ini)
        self.assertEqual(out, b"failed;" * len(cases))
        for (name, stmt, want), got in zip(cases, metas):
            with self.subTest(call=name):
                self.assertEqual(got, want)

    def test_mail_processes_and_sleep(self):
        self.check_table(self.OTHER_CASES)

    def test_nothing_with_the_groups_off_but_sleep(self):
        cases = self.REDIS_CASES[:3] + self.DOCUMENT_CASES[:3] + self.MONGO_DRIVER_CASES[:1] + self.OTHER_CASES
        metas, _ = run_cases(cases, self.off_flags, self.prelude, self.ini)
        for (name, stmt, want), got in zip(cases, metas):
            with self.subTest(call=stmt):
                self.assertEqual(got, want if "sleep" in name else {})

    def test_nothing_with_call_detail_off(self):
        # the groups' own flags alone do not turn call detail on
        cases = self.REDIS_CASES[:2] + self.DOCUMENT_CASES[:1] + self.OTHER_CASES[:2]
        metas, _ = run_cases(cases, "CALLVANE_FLAG_CACHES|CALLVANE_FLAG_MONGODB|CALLVANE_FLAG_MAIL|CALLVANE_FLAG_PROC",
                             self.prelude, self.ini)
        self.assertEqual(metas, [{}] * len(cases))

    def test_names_phpredis_spells_otherwise_match_nothing(self):
        # phpredis declares mget, mset and lPush: the traced Redis::mGet,
        # Redis::mSet and Redis::lpush never match there.
        cases = [
            ("Redis::mget", "$GLOBALS['redis']->mGet(['k1'])", {}),
            ("Redis::mset", "$GLOBALS['redis']->mSet(['k1' => 'v'])", {}),
            ("Redis::lPush", "$GLOBALS['redis']->lpush('l2', 'v')",
             {"source": "redis", "query_type": "lPush", "key": "l2"}),
        ]
        self.check_table(cases)

    def test_the_three_names_record_where_a_class_spells_them(self):
        # Without phpredis, a class of the program named Redis with those
        # spellings gets the detail of their rows.
        code = ("class Redis { function mGet(array $k) {} function mSet(array $kv) {} function lpush($k, $v) {} }\n"
                "function a() { (new Redis())->mGet(['k']); } function b() { (new Redis())->mSet(['k' => 1]); }\n"
                "function c() { (new Redis())->lpush('l', 1); }\n"
                "callvane_enable('s', CALLVANE_FLAG_CACHES|CALLVANE_FLAG_PDO); a(); b(); c(); callvane_disable('s');\n"
                "emit();\n")
        blob, _ = payload_and_stdout(code)
        paths = reader.paths(reader.decode_payload(blob), "s")
        self.assertEqual(paths["a~Redis::mGet"]["meta"], {"source": "redis", "query_type": "mGet"})
        self.assertEqual(paths["b~Redis::mSet"]["meta"], {"source": "redis", "query_type": "mSet"})
        self.assertEqual(paths["c~Redis::lpush"]["meta"], {"source": "redis", "query_type": "lpush", "key": "l"})

    def test_a_throwing_json_serialize_changes_nothing_for_the_program(self):
        prelude = self.prelude + (
            "class Boom implements JsonSerializable {\n"
            "  public function jsonSerialize(): mixed { throw new RuntimeException('boom'); } }\n"
            "json_decode('{');\n")
        cases = [
            ("MongoDB\\Collection::find",
             "$r = $GLOBALS['coll']->find(new Boom()); echo json_last_error(), ';', var_export($r, true), ';'",
             {"source": "mongodb", "query_type": "find"}),
            ("Elastic\\Elasticsearch\\Client::search",
             "try { $r = $GLOBALS['es']->search(['b' => new Boom()]); echo count($r), ';'; }"
             " catch (Throwable $e) { echo 'caught;'; }",
             {"source": "elasticsearch", "query_type": "search"}),
        ]
        metas, out = run_cases(cases, self.flags, prelude, self.ini,
                               after="echo json_last_error_msg(), ';', error_get_last() === null ? 'clean' : 'error';")
        self.assertEqual(metas, [c[2] for c in cases])
        # JSON_ERROR_SYNTAX (4) from the program's own json_decode stays
        self.assertEqual(out, b"4;array (\n);1;Syntax error;clean")

    def test_program_code_that_resets_inside_a_traced_call(self):
        # jsonSerialize and __get run inside call begin and may reset
        # callvane, which frees the frame being filled: nothing is written
        # to it afterwards, and profiling carries on.
        code = (
            "require %r;\n"
            "class R implements JsonSerializable { public function jsonSerialize(): mixed"
            " { callvane_reset(); return 'r'; } }\n"
            "class G implements Aws\\CommandInterface { public function getName() { return 'g'; }"
            " public function __get($n) { callvane_reset(); return 'x'; } }\n"
            "function once() { (new MongoDB\\Collection())->find(new R()); (new Aws\\AwsClient())->execute(new G());"
            " echo 'ok;'; }\n"
            "callvane_enable('s'); once(); callvane_enable('s'); once();\n"
            "callvane_enable('t'); (new MongoDB\\Collection())->find(['after' => 1]); callvane_disable('t');\n"
            "emit();\n" % STAND_INS)
        blob, out = payload_and_stdout(code)
        self.assertEqual(out, b"ok;ok;")
        payload = reader.decode_payload(blob)
        self.assertEqual(list(payload["tb"]), ["t"])
        self.assertEqual(reader.paths(payload, "t")["MongoDB\\Collection::find"]["meta"],
                         {"source": "mongodb", "query_type": "find", "query": "{\"after\":1}"})


if __name__ == "__main__":
    unittest.main()
