#!/usr/bin/python3
"""Checks the payload reader against hand-written bytes.

Run: /usr/bin/python3 -m unittest tests/payload/reader_selftest.py
  or /usr/bin/python3 tests/payload/reader_selftest.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

import brotli
import msgpack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reader  # noqa: E402


def h(text):
    return bytes.fromhex(text)


class GlossaryTest(unittest.TestCase):
    def test_worked_example(self):
        self.assertEqual(reader.decode_glossary(h("03 00 03 41 70 70 00 03 67 65 74 03 04 55 73 65 72")),
                         ["App", "get", "getUser"])

    def test_front_coding_cases(self):
        cases = [
            ("00", []),
            ("00 ff ff", []),                                   # what follows a count of 0 is ignored
            ("02 00 00 00 01 61", ["", "a"]),                   # the empty text first
            ("02 00 02 c3 a9 01 01 aa", ["\u00e9", "\u00ea"]),  # shared byte inside a character
            ("01 00 01 41 ee", ["A"]),                          # trailing bytes ignored
        ]
        for data, texts in cases:
            with self.subTest(data=data):
                self.assertEqual(reader.decode_glossary(h(data)), texts)

    def test_count_of_128(self):
        entries = []
        prev = b""
        texts = sorted("t%03d" % i for i in range(128))
        for t in texts:
            raw = t.encode()
            shared = 0
            while shared < min(len(prev), len(raw)) and prev[shared] == raw[shared]:
                shared += 1
            entries.append(bytes([shared, len(raw) - shared]) + raw[shared:])
            prev = raw
        data = h("80 01") + b"".join(entries)
        self.assertEqual(reader.decode_glossary(data), texts)

    def test_errors(self):
        cases = [
            ("", "UnexpectedEnd"),
            ("01 02 00", "PrefixTooLong"),
            ("01 00 05 41", "UnexpectedEnd"),
            ("02 00 01 41", "UnexpectedEnd"),
            ("01 00 01 ff", "InvalidUtf8"),
            ("02 00 02 c3 a9 01 00", "InvalidUtf8"),
            ("ff ff ff ff ff ff ff ff ff 80", "VarintOverflow"),
            ("ff ff ff ff ff ff ff ff ff 01 00 01 41", "UnexpectedEnd"),
        ]
        for data, kind in cases:
            with self.subTest(data=data):
                with self.assertRaises(reader.DecodeError) as ctx:
                    reader.decode_glossary(h(data))
                self.assertEqual(ctx.exception.kind, kind)
        with self.assertRaises(reader.DecodeError) as ctx:
            reader.decode_glossary(h("01 00 01 ff"))
        self.assertEqual(ctx.exception.data, b"\xff")


class TreeTest(unittest.TestCase):
    def test_worked_example(self):
        roots = reader.decode_tree(h("01 80 00 20 88 27"), ["main"])
        self.assertEqual(len(roots), 1)
        node = roots[0]
        self.assertEqual(node["key"], ["main"])
        self.assertEqual(node["name"], "main")
        self.assertEqual(node["children"], [])
        d = node["data"]
        self.assertEqual((d["count"], d["wall_total_us"], d["wall_min_us"], d["wall_max_us"]), (1, 5000, 5000, 5000))
        self.assertEqual(d["cpu_total_us"], 0)
        self.assertIsNone(d["file_index"])

    def test_header_extensions(self):
        # 4 key elements: bits 0-1 = 3, extension 0, then the elements.
        node = reader.decode_tree(h("01 03 00 00 01 02 03"), ["A", "b", "c", "d"])[0]
        self.assertEqual(node["name"], "A::b::c::d")
        self.assertIsNone(node["data"])
        # 31 children: bits 2-6 = 31, extension 0 after the key.
        data = h("01 7c 00 00") + h("00 01") * 31
        self.assertEqual(len(reader.decode_tree(data, ["r", "c"])[0]["children"]), 31)
        # 200 children: extension 169 = a9 01.
        data = h("01 7c 00 a9 01") + h("00 01") * 200
        self.assertEqual(len(reader.decode_tree(data, ["r", "c"])[0]["children"]), 200)
        # 3 elements, 30 children: no extension at all.
        data = h("01 7a 00 01 00") + h("00 01") * 30
        root = reader.decode_tree(data, ["r", "c"])[0]
        self.assertEqual((root["name"], len(root["children"])), ("r::c::r", 30))

    def test_node_without_data_then_children(self):
        roots = reader.decode_tree(h("01 04 00 80 01 20 01"), ["main", "work"])
        self.assertIsNone(roots[0]["data"])
        self.assertEqual(roots[0]["children"][0]["name"], "work")
        self.assertEqual(roots[0]["children"][0]["data"]["wall_total_us"], 1)

    def test_data_blocks(self):
        def data(block):
            return reader.decode_tree(h("01 80 00") + h(block), ["f"])[0]["data"]

        d = data("00 00 00 00 00")  # running call kept at threshold 0
        self.assertEqual((d["count"], d["wall_total_us"]), (0, 0))
        d = data("21 07 03")  # one call with CPU time
        self.assertEqual((d["count"], d["wall_max_us"], d["cpu_total_us"], d["cpu_min_us"]), (1, 7, 3, 3))
        d = data("01 02 09 03 05 08 01 06")  # two calls, CPU
        self.assertEqual((d["count"], d["wall_total_us"], d["wall_min_us"], d["wall_max_us"]), (2, 9, 3, 5))
        self.assertEqual((d["cpu_total_us"], d["cpu_min_us"], d["cpu_max_us"]), (8, 1, 6))
        d = data("22 01 01 02 03 04 05")
        self.assertEqual([d[k] for k in ("allocated_bytes", "current_bytes", "allocation_count", "peak_bytes",
                                         "freed_bytes")], [1, 2, 3, 4, 5])
        d = data("24 01 00 0c")  # no file, line 12: both come back
        self.assertEqual((d["file_index"], d["line"]), (0, 12))
        d = data("28 01 02 01 71 01 7a 05 71 75 65 72 79 01 71")
        self.assertEqual(d["meta"], {"q": "z", "query": "q"})
        d = data("28 01 02 01 61 01 78 01 61 01 79")  # a repeated key keeps the later value
        self.assertEqual(d["meta"], {"a": "y"})
        d = data("30 01 80 80 01")
        self.assertEqual(d["fn_flags"], 0x4000)
        d = data("e0 05")  # bits 0x40 and 0x80 are ignored
        self.assertEqual(d["wall_total_us"], 5)
        d = data("10 81 80 80 80 10 00 00 00 ff ff ff ff 1f")  # 32-bit fields keep their low bits
        self.assertEqual((d["count"], d["fn_flags"]), (1, 0xFFFFFFFF))

    def test_empty_root_list(self):
        self.assertEqual(reader.decode_tree(h("00"), []), [])
        self.assertEqual(reader.decode_tree(h("00 ee ee"), []), [])

    def test_positions_without_glossary(self):
        roots = reader.decode_tree(h("01 01 05 09"))
        self.assertEqual(roots[0]["key"], [5, 9])
        self.assertIsNone(roots[0]["name"])

    def test_errors(self):
        cases = [
            ("", "UnexpectedEnd"),
            ("01", "UnexpectedEnd"),
            ("01 80", "UnexpectedEnd"),
            ("01 80 00", "UnexpectedEnd"),
            ("01 04 00", "UnexpectedEnd"),
            ("01 80 00 28 05 01 01 61 03 62", "UnexpectedEnd"),
            ("01 80 ff ff ff ff ff ff ff ff ff ff 01", "VarintOverflow"),
            ("01 80 00 28 05 01 01 ff 01 61", "InvalidUtf8"),
            ("ff ff ff ff ff ff ff ff ff 01 80 00 20 01", "UnexpectedEnd"),
            ("01 7c 00 ff ff ff ff ff ff ff ff ff 01", "UnexpectedEnd"),
            ("01 80 07 20 01", "KeyOutOfRange"),
        ]
        for data, kind in cases:
            with self.subTest(data=data):
                with self.assertRaises(reader.DecodeError) as ctx:
                    reader.decode_tree(h(data), ["f"])
                self.assertEqual(ctx.exception.kind, kind)

    def test_fifty_thousand_deep_path(self):
        depth = 50000
        data = h("01") + h("04 00") * (depth - 1) + h("80 00 20 05")
        payload = {"tb": {"deep": reader.decode_tree(data, ["f"])}}
        found = reader.paths(payload, "deep")
        self.assertEqual(len(found), 1)
        (path, d), = found.items()
        self.assertEqual(path.count("~"), depth - 1)
        self.assertEqual(d["wall_total_us"], 5)
        self.assertEqual(len(reader.format_tree(payload["tb"]["deep"])), depth)


def _sample_payload():
    glossary = h("03 00 03 41 70 70 00 04 6d 61 69 6e 00 03 72 75 6e")  # App, main, run
    # main (no data) -> App::run (2 calls, located at file 0 line 7)
    tree = h("01 04 01 81 00 02 04 02 0a 03 07 00 07")
    return {"gp": glossary, "tb": {"web": tree}, "f": ["/srv/app.php"],
            "d": {"stats_iters": 1, "process_iters": 0, "worker_starts": 1, "buffer_size": 3,
                  "uptime_ms": 900, "recursion_guard_fires": 0},
            "tn": 2}


class PayloadTest(unittest.TestCase):
    def test_decode_payload_and_paths(self):
        blob = brotli.compress(msgpack.packb(_sample_payload(), use_bin_type=True))
        p = reader.decode_payload(blob)
        self.assertEqual(p["gp"], ["App", "main", "run"])
        self.assertEqual(p["tn"], 2)
        web = p["tb"]["web"]
        self.assertEqual(web[0]["name"], "main")
        self.assertIsNone(web[0]["data"])
        run = web[0]["children"][0]
        self.assertEqual(run["key"], ["App", "run"])
        self.assertEqual(run["data"]["file"], "/srv/app.php")
        self.assertEqual(run["data"]["line"], 7)
        self.assertEqual(list(reader.paths(p, "web")), ["main~App::run"])
        self.assertEqual(reader.paths(p, "web")["main~App::run"]["count"], 2)
        self.assertEqual(reader.paths(p, "other"), {})

    def test_cli(self):
        blob = brotli.compress(msgpack.packb(_sample_payload(), use_bin_type=True))
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(blob)
            f.flush()
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reader.py")
            out = subprocess.run([sys.executable, script, "--paths", f.name], check=True,
                                 capture_output=True, text=True).stdout
            self.assertEqual(out, "web\tmain~App::run\t2\t10\n")
            tree = subprocess.run([sys.executable, script, f.name], check=True,
                                  capture_output=True, text=True).stdout
            self.assertIn("App::run  calls=2 wall=10us", tree)


class OpcacheTest(unittest.TestCase):
    def test_short_keys_expand_with_defaults(self):
        self.assertIsNone(reader.opcache({}))
        # {"e": false}: every other figure at its default.
        op = reader.opcache({"op": msgpack.unpackb(h("81 a1 65 c2"))})
        self.assertFalse(op["opcache_enabled"])
        self.assertEqual(op["hits_since_baseline"], 0)
        self.assertEqual(op["opcache_hit_rate"], 0.0)
        self.assertIsNone(op["config"])
        raw = msgpack.unpackb(h("83 a1 65 c3 a2 68 72 ca 42 c5 00 00 a3 63 66 67 82 a2 76 74 c3 a2 76 66 02"))
        op = reader.opcache({"op": raw})
        self.assertTrue(op["opcache_enabled"])
        self.assertEqual(op["opcache_hit_rate"], 98.5)
        self.assertEqual(op["config"]["opcache.validate_timestamps"], True)
        self.assertEqual(op["config"]["opcache.revalidate_freq"], 2)
        self.assertEqual(op["config"]["opcache.jit"], "")

    def test_format_breaks(self):
        cases = [
            {"cf": True},                      # "e" missing
            {"e": True, "cf": False},          # a default that should be left out
            {"e": True, "hd": 0},
            {"e": True, "md": 1, "hd": 1},     # out of order
            {"e": True, "zz": 1},              # unknown key
            {"e": True, "cs": 1 << 32},        # beyond 32 bits
            {"e": True, "hd": -1},
            {"e": True, "hr": 1},              # not a float
            {"e": True, "cfg": {"vt": False}},
            {"e": True, "cfg": {"jm": ""}},
            {"e": True, "cfg": {"vf": 1, "vt": True}},
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                with self.assertRaises(ValueError):
                    reader.opcache({"op": raw})


class RuntimeEventsTest(unittest.TestCase):
    def test_compilations_only_section(self):
        # {"e": {"cc": 3, "ct": 1500, "cf": ["a.php"]}} written by hand
        raw = h("81 a1 65 83 a2 63 63 03 a2 63 74 cd 05 dc a2 63 66 91 a5 61 2e 70 68 70")
        e = reader.runtime_events(msgpack.unpackb(raw, raw=False))
        self.assertTrue(e["present"])
        self.assertEqual((e["compile_count"], e["compile_time_us"], e["compiled_files"]), (3, 1500, ["a.php"]))
        self.assertEqual((e["errors"], e["exception_count"], e["magic_methods"]), ({}, 0, {}))
        self.assertFalse(reader.runtime_events({})["present"])

    def test_format_faults(self):
        sample = {"severity": "warning", "file": "", "line": 0, "message": ""}
        bad = [
            {"ct": 1, "cc": 1},                              # out of order
            {"cc": 0},                                       # a zero that must be left out
            {"es": {}},                                      # an empty map that must be left out
            {"es": {"fatal": 1}},                            # not a bucket
            {"esa": [dict(sample, extra=1)]},                # a fifth field
            {"esa": [{"file": "", "severity": "warning", "line": 0, "message": ""}]},  # fields out of order
            {"xs": [{"class": "E", "message": "", "file": "", "line": -1}]},           # line not unsigned
            {"esa": [sample] * 101},                         # more than 100 samples
            {"mm": {"__tostring": 1}},                       # case matters
            {"zz": 1},
            {},
        ]
        for e in bad:
            with self.subTest(e=e):
                with self.assertRaises(reader.FormatError):
                    reader.runtime_events({"e": e})
        ok = reader.runtime_events({"e": {"esa": [sample], "mm": {"__toString": 2}}})
        self.assertEqual(ok["error_samples"], [sample])
        self.assertEqual(ok["magic_methods"], {"__toString": 2})


if __name__ == "__main__":
    unittest.main()
