#!/usr/bin/python3
"""Reader for callvane payloads (the bytes callvane_get_data() returns).

A payload is one Brotli stream holding one MessagePack map. Two of its values
are compact binary strings that this module decodes:

  "gp"  the glossary: every distinct part of a function name, in byte order,
        front-coded (bytes shared with the previous text, then the rest);
  "tb"  span name -> call tree; each tree is a list of nodes written
        pre-order, every node keyed by glossary positions.

The OPcache figures "op" (with the directives "cfg") use short keys and leave
out every value that is false or 0; opcache() expands them.

Usage as a library:

    payload = decode_payload(open(path, "rb").read())
    payload["gp"]            # list of glossary texts
    payload["tb"]["web"]     # list of root node dicts
    paths(payload, "web")    # {"main~App::run": {...figures...}, ...}
    opcache(payload)         # OPcache figures by full name, or None
    runtime_events(payload)  # the "e" section, checked against its format

Usage from the command line:

    python3 tests/payload/reader.py FILE          # readable call trees
    python3 tests/payload/reader.py --paths FILE  # one line per call path
    python3 tests/payload/reader.py --json FILE   # the decoded map as JSON

Everything here is iterative: a tree as deep as any PHP call stack decodes.
"""

import json
import sys

import brotli
import msgpack

__all__ = [
    "DecodeError",
    "decode_payload",
    "decode_glossary",
    "decode_tree",
    "paths",
    "opcache",
    "format_tree",
    "FormatError",
    "runtime_events",
]

# Flag bits of a node's data block.
FLAG_CPU = 0x01
FLAG_MEMORY = 0x02
FLAG_LOCATION = 0x04
FLAG_META = 0x08
FLAG_FN_FLAGS = 0x10
FLAG_COMPACT = 0x20

MASK64 = (1 << 64) - 1
MASK32 = (1 << 32) - 1


class DecodeError(ValueError):
    """A malformed glossary or call tree.

    `kind` is one of "UnexpectedEnd", "VarintOverflow", "PrefixTooLong",
    "InvalidUtf8", "KeyOutOfRange"; `data` holds the offending bytes for
    InvalidUtf8.
    """

    def __init__(self, kind, offset, data=b""):
        super().__init__("%s at byte %d" % (kind, offset))
        self.kind = kind
        self.offset = offset
        self.data = bytes(data)


class _Cursor:
    """Reading position over a byte string."""

    __slots__ = ("buf", "pos")

    def __init__(self, buf):
        self.buf = bytes(buf)
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.buf):
            raise DecodeError("UnexpectedEnd", self.pos)
        b = self.buf[self.pos]
        self.pos += 1
        return b

    def varint(self):
        """Unsigned LEB128: 7 bits a byte, low group first, at most 10 bytes.

        Of a tenth byte only bit 0 counts (it is bit 63); a tenth byte that
        announces more is an overflow.
        """
        value = 0
        for i in range(10):
            b = self.byte()
            if i == 9:
                if b & 0x80:
                    raise DecodeError("VarintOverflow", self.pos - 1)
                return value | ((b & 1) << 63)
            value |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return value
        raise AssertionError("unreachable")

    def take(self, n):
        if n > len(self.buf) - self.pos:
            raise DecodeError("UnexpectedEnd", self.pos)
        out = self.buf[self.pos:self.pos + n]
        self.pos += n
        return out

    def text(self):
        """A length-prefixed UTF-8 text."""
        start = self.pos
        raw = self.take(self.varint())
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise DecodeError("InvalidUtf8", start, raw) from None


def decode_glossary(data):
    """The glossary string -> list of texts in written (byte) order.

    Layout: count, then per text: shared-prefix length, suffix length, suffix
    bytes (all numbers LEB128). The shared prefix is counted in bytes.
    """
    cur = _Cursor(data)
    count = cur.varint()
    texts = []
    previous = b""
    # The count is not trusted for sizing: the list grows as entries are read,
    # and a count beyond the input ends at UnexpectedEnd.
    while len(texts) < count:
        shared = cur.varint()
        suffix_len = cur.varint()
        if shared > len(previous):
            raise DecodeError("PrefixTooLong", cur.pos)
        raw = previous[:shared] + cur.take(suffix_len)
        try:
            texts.append(raw.decode("utf-8"))
        except UnicodeDecodeError:
            raise DecodeError("InvalidUtf8", cur.pos, raw) from None
        previous = raw
    return texts


def _read_data(cur):
    """One data block: a flag byte and the fields its bits announce."""
    flags = cur.byte()
    d = {
        "count": 0,
        "wall_total_us": 0,
        "wall_min_us": 0,
        "wall_max_us": 0,
        "cpu_total_us": 0,
        "cpu_min_us": 0,
        "cpu_max_us": 0,
        "allocated_bytes": 0,
        "current_bytes": 0,
        "allocation_count": 0,
        "peak_bytes": 0,
        "freed_bytes": 0,
        "file_index": None,
        "line": None,
        "meta": {},
        "fn_flags": 0,
        "flags": flags,
    }
    if flags & FLAG_COMPACT:
        # One call: minimum and maximum equal the total.
        wall = cur.varint()
        d["count"] = 1
        d["wall_total_us"] = d["wall_min_us"] = d["wall_max_us"] = wall
        if flags & FLAG_CPU:
            cpu = cur.varint()
            d["cpu_total_us"] = d["cpu_min_us"] = d["cpu_max_us"] = cpu
    else:
        d["count"] = cur.varint() & MASK32
        d["wall_total_us"] = cur.varint()
        d["wall_min_us"] = cur.varint()
        d["wall_max_us"] = cur.varint()
        if flags & FLAG_CPU:
            d["cpu_total_us"] = cur.varint()
            d["cpu_min_us"] = cur.varint()
            d["cpu_max_us"] = cur.varint()
    if flags & FLAG_MEMORY:
        for name in ("allocated_bytes", "current_bytes", "allocation_count", "peak_bytes", "freed_bytes"):
            d[name] = cur.varint()
    if flags & FLAG_LOCATION:
        d["file_index"] = cur.varint() & MASK32
        d["line"] = cur.varint() & MASK32
    if flags & FLAG_META:
        pairs = cur.varint()
        n = 0
        while n < pairs:
            key = cur.text()
            d["meta"][key] = cur.text()
            n += 1
    if flags & FLAG_FN_FLAGS:
        d["fn_flags"] = cur.varint() & MASK32
    return d


def decode_tree(data, glossary=None, files=None):
    """One call-tree string -> list of root node dicts.

    Node: {"key": [...], "name": "A::b", "data": {...} or None, "children": [...]}.
    With a glossary, "key" holds its texts and "name" joins them with "::";
    without one, "key" holds the positions and "name" is None. With a file
    list, data that has a location also gets "file" (None when the index is
    outside the list).
    """
    cur = _Cursor(data)
    roots = []
    # Work list of [list being filled, nodes still to read into it].
    stack = [[roots, cur.varint()]]
    while stack:
        top = stack[-1]
        if top[1] == 0:
            stack.pop()
            continue
        top[1] -= 1
        header = cur.byte()
        key_len = (header & 0x03) + 1
        if key_len == 4:
            key_len = 4 + cur.varint()
        key = []
        while len(key) < key_len:
            key.append(cur.varint())
        n_children = (header >> 2) & 0x1F
        if n_children == 31:
            n_children = 31 + cur.varint()
        node_data = _read_data(cur) if header & 0x80 else None
        if glossary is not None:
            try:
                key = [glossary[i] for i in key]
            except IndexError:
                raise DecodeError("KeyOutOfRange", cur.pos) from None
        if node_data is not None and files is not None and node_data["file_index"] is not None:
            i = node_data["file_index"]
            node_data["file"] = files[i] if i < len(files) else None
        node = {
            "key": key,
            "name": "::".join(key) if glossary is not None else None,
            "data": node_data,
            "children": [],
        }
        top[0].append(node)
        if n_children:
            stack.append([node["children"], n_children])
    return roots


def decode_payload(blob):
    """Compressed payload bytes -> the payload map, with "gp" and "tb" decoded."""
    raw = brotli.decompress(bytes(blob))
    payload = msgpack.unpackb(raw, raw=False, strict_map_key=True)
    if not isinstance(payload, dict):
        raise ValueError("payload is not a map")
    glossary = decode_glossary(payload["gp"])
    payload["gp"] = glossary
    files = payload.get("f", [])
    trees = {}
    for span, tree in payload["tb"].items():
        trees[span] = decode_tree(tree, glossary, files)
    payload["tb"] = trees
    return payload


# "op": (key, figure, kind) in written order; kind "bool", "u32", "u64" or
# "f32". Every figure but "e" is written only when it is not false, 0 or 0.0.
OPCACHE_FIGURES = [
    ("e", "opcache_enabled", "bool"),
    ("cf", "cache_full", "bool"),
    ("hd", "hits_since_baseline", "u64"),
    ("md", "misses_since_baseline", "u64"),
    ("cs", "num_cached_scripts", "u32"),
    ("mu", "used_memory", "u64"),
    ("mf", "free_memory", "u64"),
    ("mw", "wasted_memory", "u64"),
    ("isu", "interned_used_memory", "u64"),
    ("isc", "number_of_strings", "u32"),
    ("hr", "opcache_hit_rate", "f32"),
    ("rp", "restart_pending", "bool"),
    ("rip", "restart_in_progress", "bool"),
    ("cwp", "current_wasted_percentage", "f32"),
    ("isbs", "interned_buffer_size", "u64"),
    ("isfb", "interned_free_memory", "u64"),
    ("nck", "num_cached_keys", "u32"),
    ("mck", "max_cached_keys", "u32"),
    ("oor", "oom_restarts", "u32"),
    ("har", "hash_restarts", "u32"),
    ("mar", "manual_restarts", "u32"),
    ("je", "jit_enabled", "bool"),
    ("jon", "jit_on", "bool"),
    ("jk", "jit_kind", "u32"),
    ("jol", "jit_opt_level", "u32"),
    ("jbs", "jit_buffer_size", "u64"),
    ("jbf", "jit_buffer_free", "u64"),
]
# "cfg" inside "op": the OPcache directives, each written only when it is not
# false, 0 or the empty text.
OPCACHE_DIRECTIVES = [
    ("vt", "opcache.validate_timestamps", "bool"),
    ("vf", "opcache.revalidate_freq", "u32"),
    ("sc", "opcache.save_comments", "bool"),
    ("hcp", "opcache.huge_code_pages", "bool"),
    ("jm", "opcache.jit", "str"),
    ("pl", "opcache.preload", "str"),
    ("mc", "opcache.memory_consumption", "u64"),
    ("maf", "opcache.max_accelerated_files", "u32"),
]
_DEFAULTS = {"bool": False, "u32": 0, "u64": 0, "f32": 0.0, "str": ""}


def _check_value(key, kind, value):
    if kind == "bool":
        ok = isinstance(value, bool)
    elif kind in ("u32", "u64"):
        top = MASK32 if kind == "u32" else MASK64
        ok = isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= top
    elif kind == "f32":
        ok = isinstance(value, float)
    else:
        ok = isinstance(value, str)
    if not ok:
        raise ValueError("%r: %r is not a %s" % (key, value, kind))


def _read_skipping_record(raw, table, always=(), extra=()):
    """A map written in `table` order with default values left out -> a dict
    of every figure by its full name (defaults filled in)."""
    if not isinstance(raw, dict):
        raise ValueError("not a map: %r" % (raw,))
    order = [k for k, _n, _t in table] + list(extra)
    position = -1
    for key in raw:
        if key not in order:
            raise ValueError("unknown key %r" % key)
        if order.index(key) <= position:
            raise ValueError("key %r out of order" % key)
        position = order.index(key)
    out = {}
    for key, name, kind in table:
        if key not in raw:
            if key in always:
                raise ValueError("missing key %r" % key)
            out[name] = _DEFAULTS[kind]
            continue
        value = raw[key]
        _check_value(key, kind, value)
        if key not in always and value == _DEFAULTS[kind] and not (kind == "f32" and value != value):
            raise ValueError("%r written with its default value" % key)
        out[name] = value
    return out


def opcache(payload):
    """The payload's OPcache figures ("op") by full name, or None without
    "op". "config" holds the directives by their ini names, or None when the
    payload carries no configuration. Raises ValueError when "op" breaks its
    format (order, widths, a default value that should have been left out)."""
    raw = payload.get("op")
    if raw is None:
        return None
    out = _read_skipping_record(raw, OPCACHE_FIGURES, always=("e",), extra=("cfg",))
    out["config"] = _read_skipping_record(raw["cfg"], OPCACHE_DIRECTIVES) if "cfg" in raw else None
    return out


class FormatError(ValueError):
    """A section that breaks its wire format (key order, a field that should
    have been left out, a sample with the wrong fields)."""


# The runtime-events section "e": short keys in this order, each present only
# when its value is non-zero or non-empty.
_EVENT_KEYS = ("es", "esa", "xc", "xs", "cc", "ct", "cf", "mm")
_ERROR_SAMPLE_KEYS = ["severity", "file", "line", "message"]
_EXCEPTION_SAMPLE_KEYS = ["class", "message", "file", "line"]
_SEVERITY_BUCKETS = {"warning", "parse", "notice", "deprecated", "error"}
_MAGIC_METHODS = {
    "__construct", "__destruct", "__call", "__callStatic", "__get", "__set", "__isset", "__unset",
    "__invoke", "__toString", "__clone", "__sleep", "__wakeup", "__set_state", "__debugInfo",
    "__serialize", "__unserialize",
}
_MAX_SAMPLES = 100


def _check(cond, what):
    if not cond:
        raise FormatError(what)


def _uint(value, bits, what):
    _check(isinstance(value, int) and not isinstance(value, bool) and 0 <= value < (1 << bits),
           "%s is not an unsigned %d-bit number: %r" % (what, bits, value))
    return value


def _samples(value, keys, key, what):
    _check(isinstance(value, list) and 0 < len(value) <= _MAX_SAMPLES, "%s: 1 to 100 samples expected" % key)
    for sample in value:
        _check(isinstance(sample, dict) and list(sample) == keys,
               "%s sample fields %r, expected %r" % (what, list(sample) if isinstance(sample, dict) else sample,
                                                     keys))
        for k in keys:
            if k == "line":
                _uint(sample[k], 32, what + " line")
            else:
                _check(isinstance(sample[k], str), "%s %s is not a text" % (what, k))
    return value


def _count_map(value, names, key):
    _check(isinstance(value, dict) and value, "%s: a non-empty map expected" % key)
    for name, count in value.items():
        _check(name in names, "%s: unknown name %r" % (key, name))
        _uint(count, 32, key + " count")
    return dict(value)


def runtime_events(payload):
    """The payload's runtime events "e", checked against the format.

    Returns {"present", "errors" (bucket -> count), "error_samples",
    "exception_count", "exception_samples", "compile_count",
    "compile_time_us", "compiled_files", "magic_methods" (name -> count)};
    absent fields (and a payload without "e") give 0 and empty values.
    """
    out = {
        "present": "e" in payload,
        "errors": {},
        "error_samples": [],
        "exception_count": 0,
        "exception_samples": [],
        "compile_count": 0,
        "compile_time_us": 0,
        "compiled_files": [],
        "magic_methods": {},
    }
    if "e" not in payload:
        return out
    e = payload["e"]
    _check(isinstance(e, dict) and e, '"e" must be a non-empty map')
    keys = list(e)
    _check(all(k in _EVENT_KEYS for k in keys), '"e" has unknown keys: %r' % keys)
    _check(keys == [k for k in _EVENT_KEYS if k in e], '"e" keys out of order: %r' % keys)
    if "es" in e:
        out["errors"] = _count_map(e["es"], _SEVERITY_BUCKETS, "es")
    if "esa" in e:
        out["error_samples"] = _samples(e["esa"], _ERROR_SAMPLE_KEYS, "esa", "error")
        for sample in out["error_samples"]:
            _check(sample["severity"] in _SEVERITY_BUCKETS, "unknown severity %r" % sample["severity"])
    if "xc" in e:
        out["exception_count"] = _uint(e["xc"], 32, "xc")
        _check(out["exception_count"] > 0, '"xc" 0 must be left out')
    if "xs" in e:
        out["exception_samples"] = _samples(e["xs"], _EXCEPTION_SAMPLE_KEYS, "xs", "exception")
    if "cc" in e:
        out["compile_count"] = _uint(e["cc"], 32, "cc")
        _check(out["compile_count"] > 0, '"cc" 0 must be left out')
    if "ct" in e:
        out["compile_time_us"] = _uint(e["ct"], 64, "ct")
        _check(out["compile_time_us"] > 0, '"ct" 0 must be left out')
    if "cf" in e:
        cf = e["cf"]
        _check(isinstance(cf, list) and 0 < len(cf) <= _MAX_SAMPLES and all(isinstance(f, str) and f for f in cf),
               '"cf": 1 to 100 non-empty file names expected')
        out["compiled_files"] = cf
    if "mm" in e:
        out["magic_methods"] = _count_map(e["mm"], _MAGIC_METHODS, "mm")
    return out


def _walk(roots):
    """Pre-order (node, depth, path of names) over a root list."""
    stack = [(node, 0) for node in reversed(roots)]
    names = []
    while stack:
        node, depth = stack.pop()
        del names[depth:]
        names.append(node["name"] if node["name"] is not None else ",".join(map(str, node["key"])))
        yield node, depth, names
        for child in reversed(node["children"]):
            stack.append((child, depth + 1))


def paths(payload, span):
    """{"f1~f2~f3": data} for every node of the span's tree that has data."""
    out = {}
    for node, _depth, names in _walk(payload["tb"].get(span, [])):
        if node["data"] is not None:
            out["~".join(names)] = node["data"]
    return out


def format_tree(roots, max_indent=40):
    """The call tree as text lines: name, calls and wall times."""
    lines = []
    for node, depth, _names in _walk(roots):
        indent = "  " * min(depth, max_indent)
        if depth > max_indent:
            indent += "[%d] " % depth
        d = node["data"]
        if d is None:
            lines.append("%s%s" % (indent, node["name"]))
            continue
        text = "%s%s  calls=%d wall=%dus (min %d, max %d)" % (
            indent, node["name"], d["count"], d["wall_total_us"], d["wall_min_us"], d["wall_max_us"])
        if d["cpu_total_us"]:
            text += " cpu=%dus" % d["cpu_total_us"]
        if d["allocated_bytes"] or d["peak_bytes"]:
            text += " alloc=%dB peak=%dB" % (d["allocated_bytes"], d["peak_bytes"])
        if d.get("file") is not None:
            text += " %s:%s" % (d["file"], d["line"])
        for k in sorted(d["meta"]):
            text += " %s=%r" % (k, d["meta"][k])
        lines.append(text)
    return lines


def _json_default(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    raise TypeError(type(value).__name__)


def main(argv):
    args = list(argv[1:])
    mode = "tree"
    if args and args[0] in ("--paths", "--json"):
        mode = args.pop(0)[2:]
    if len(args) != 1:
        sys.stderr.write("usage: reader.py [--paths|--json] FILE\n")
        return 2
    with open(args[0], "rb") as f:
        payload = decode_payload(f.read())

    if mode == "json":
        json.dump(payload, sys.stdout, indent=1, sort_keys=True, default=_json_default)
        sys.stdout.write("\n")
        return 0
    if mode == "paths":
        rows = []
        for span in payload["tb"]:
            for path, d in paths(payload, span).items():
                rows.append("%s\t%s\t%d\t%d" % (span, path, d["count"], d["wall_total_us"]))
        for row in sorted(rows):
            print(row)
        return 0

    others = [k for k in payload if k not in ("gp", "tb")]
    print("keys: %s; glossary: %d texts; call paths left out: %d"
          % (", ".join(others), len(payload["gp"]), payload.get("tn", 0)))
    for span in sorted(payload["tb"]):
        print("span %s" % span)
        for line in format_tree(payload["tb"][span]):
            print("  " + line)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except BrokenPipeError:  # output cut short by a pager or head
        sys.exit(0)
