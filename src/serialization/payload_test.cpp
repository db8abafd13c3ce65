/*
 * Checks the payload builder in two ways: short outputs are compared byte by byte as hex, larger
 * ones are parsed back by a small recursive reader and examined by key. The reader is written
 * independently of the Serializer, so a header with a wrong count shows up as trailing bytes, a
 * read past the end or a key of the wrong kind. A shared fixture fills most sections, and its
 * tests then remove or add inputs to see keys leave and enter the map. The OPcache tests cover the
 * skip rules and the order of the figures.
 */
#include "serialization/payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <variant>

#include "serialization/binary_trie.h"
#include "serialization/glossary_prefix.h"
#include "serialization/test_support.h"

namespace callvane {
namespace {

using test::to_hex;

// A small MessagePack reader for checking what the builder wrote.
struct Value {
    // The kind tells which of the other fields holds the value; the rest keep their defaults. A
    // default Value is Nil.
    enum Kind { Nil, Bool, UInt, SInt, Float, Str, Bin, Array, Map } kind = Nil;
    // Also carries a Bool as 0 or 1 and a Float as its raw 32 bits.
    uint64_t u = 0;
    int64_t i = 0;
    std::string s;  // Str and Bin
    Vector<Value> items;
    // A list of pairs and not a std::map, because the tests check the order in which keys were
    // written and duplicates must stay visible.
    Vector<std::pair<std::string, Value>> entries;  // string keys only

    // A missing key is recorded as a failure, but a static Nil is returned, so a chained lookup
    // such as at("a").at("route") goes on without a crash. The reference otherwise points into
    // this Value, which must outlive it.
    const Value& at(std::string_view key) const {
        for (const auto& [k, v] : entries)
            if (k == key) return v;
        ADD_FAILURE() << "no key " << key;
        static Value none;
        return none;
    }
    bool has(std::string_view key) const {
        for (const auto& [k, v] : entries)
            if (k == key) return true;
        return false;
    }
    Vector<std::string> keys() const {
        Vector<std::string> out;
        for (const auto& [k, v] : entries) out.push_back(k);
        return out;
    }
};

// Reads one value at a time from a span it does not copy, so the bytes must outlive the reader.
// The position only moves forward, and successive read() calls return successive values, which is
// how the tests take a key and then its value.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    size_t pos = 0;
    bool done() const { return pos == b_.size(); }

    // Markers that carry their value or length in their own bits are tested by range and mask
    // first; the switch then handles those followed by separate bytes. Arrays and maps call read()
    // again for their elements.
    Value read() {
        Value v;
        uint8_t m = next();
        if (m <= 0x7f) return uint(m);
        // The marker is itself the number in two's complement: 0xfd gives -3.
        if (m >= 0xe0) return sint(static_cast<int8_t>(m));
        if ((m & 0xf0) == 0x80) return map(m & 0x0f);
        if ((m & 0xf0) == 0x90) return array(m & 0x0f);
        // Text has five length bits where maps and arrays have four, hence the wider mask: 0xa2 &
        // 0x1f gives 2.
        if ((m & 0xe0) == 0xa0) return str(m & 0x1f, Value::Str);
        switch (m) {
            // Nil needs no work, since a new Value already has that kind.
            case 0xc0: return v;
            case 0xc2: case 0xc3: v.kind = Value::Bool; v.u = m == 0xc3; return v;
            case 0xc4: return str(be(1), Value::Bin);
            case 0xc5: return str(be(2), Value::Bin);
            case 0xc6: return str(be(4), Value::Bin);
            // The bits are kept as they are, so tests can compare exactly: 0.5f is 0x3f000000.
            case 0xca: v.kind = Value::Float; v.u = be(4); return v;
            case 0xcc: return uint(be(1));
            case 0xcd: return uint(be(2));
            case 0xce: return uint(be(4));
            case 0xcf: return uint(be(8));
            // The cast to the encoded width comes first so that the sign is extended: 0xdf becomes
            // -33 and not 223.
            case 0xd0: return sint(static_cast<int8_t>(be(1)));
            case 0xd1: return sint(static_cast<int16_t>(be(2)));
            case 0xd2: return sint(static_cast<int32_t>(be(4)));
            case 0xd9: return str(be(1), Value::Str);
            case 0xda: return str(be(2), Value::Str);
            case 0xdb: return str(be(4), Value::Str);
            case 0xdc: return array(be(2));
            case 0xdd: return array(be(4));
            case 0xde: return map(be(2));
            case 0xdf: return map(be(4));
        }
        // Reached for markers without a case, such as 0xcb or 0xd3. Only the marker is consumed,
        // so what follows may be misread and cause further failures.
        ADD_FAILURE() << "unexpected marker " << int(m);
        return v;
    }

private:
    uint8_t next() {
        // Returns the nil marker after reporting, so a truncated input ends the current read as
        // Nil without touching memory beyond the span.
        if (pos >= b_.size()) {
            ADD_FAILURE() << "read past the end";
            return 0xc0;
        }
        return b_[pos++];
    }
    // Reads n bytes with the highest first: 01 2c gives (1 << 8) | 0x2c = 300.
    uint64_t be(int n) {
        uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = (v << 8) | next();
        return v;
    }
    // Fills both number fields, so a non-negative value can be read through either one.
    static Value uint(uint64_t x) {
        Value v;
        v.kind = Value::UInt;
        v.u = x;
        v.i = static_cast<int64_t>(x);
        return v;
    }
    // Leaves u at 0, so a test that reads u fails if a positive number was written with a signed
    // marker.
    static Value sint(int64_t x) {
        Value v;
        v.kind = Value::SInt;
        v.i = x;
        return v;
    }
    // Serves text and binary alike. Bytes are appended one by one, so zero bytes inside a glossary
    // or a tree are kept.
    Value str(uint64_t n, Value::Kind k) {
        Value v;
        v.kind = k;
        for (uint64_t j = 0; j < n; ++j) v.s.push_back(static_cast<char>(next()));
        return v;
    }
    Value array(uint64_t n) {
        Value v;
        v.kind = Value::Array;
        for (uint64_t j = 0; j < n; ++j) v.items.push_back(read());
        return v;
    }
    Value map(uint64_t n) {
        Value v;
        v.kind = Value::Map;
        for (uint64_t j = 0; j < n; ++j) {
            // Key and value are read in separate statements because the order of the reads is the
            // order in the bytes.
            Value k = read();
            EXPECT_EQ(k.kind, Value::Str);
            Value val = read();
            v.entries.push_back({k.s, std::move(val)});
        }
        return v;
    }
    std::span<const uint8_t> b_;
};

// Expects exactly one value in the input. A map header with too small a count leaves entries
// unread, which the check on done() reports.
Value parse(const Vector<uint8_t>& bytes) {
    Reader r(bytes);
    Value v = r.read();
    EXPECT_TRUE(r.done()) << "trailing bytes";
    return v;
}

// Builds the expected hex of a short text, for example "a2 67 70" for "gp". The length is joined
// into the marker with an or, so it is correct only up to 31 characters; the longest key used here
// has 21.
std::string str_bytes(std::string_view s) {
    std::string out;
    char b[8];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(0xa0 | s.size()));
    out += b;
    for (unsigned char c : s) {
        snprintf(b, sizeof b, " %02x", c);
        out += b;
    }
    return out;
}

// Describes a single call: with a count of 1 the total, the minimum and the maximum are the same
// time. The first frame is the outermost, as the decoded trees show.
AggregateInput agg(std::initializer_list<std::string_view> frames, uint64_t wall_ns) {
    AggregateInput a;
    a.frames.assign(frames.begin(), frames.end());
    a.count = 1;
    a.wall_total_ns = a.wall_min_ns = a.wall_max_ns = wall_ns;
    return a;
}

TEST(SerialPayload, EmptyProfileExactBytes) {
    TrieCompressor c(100);
    c.optimize_glossary_by_frequency();
    PayloadInput in;
    // Both flags are set without any data behind them, which shows that a flag alone adds no key.
    in.flags = PAYLOAD_FLAG_PROCESS_LIST | PAYLOAD_FLAG_OPCACHE;  // but no processes
    // Six different values, so two counters written in the wrong order would change the bytes.
    in.debug = MonitorDebug{1, 2, 3, 4, 5, 6};
    auto bytes = build_payload(c, in);
    // The header counts the three keys that are always present. The empty glossary is a one-byte
    // binary, and the tree map is present with 0 entries.
    std::string expected = "83 " + str_bytes("gp") + " c4 01 00 " + str_bytes("tb") + " 80 " + str_bytes("d") +
                           " 86 " + str_bytes("stats_iters") + " 01 " + str_bytes("process_iters") + " 02 " +
                           str_bytes("worker_starts") + " 03 " + str_bytes("buffer_size") + " 04 " +
                           str_bytes("uptime_ms") + " 05 " + str_bytes("recursion_guard_fires") + " 06";
    EXPECT_EQ(to_hex(bytes), expected);
}

class SerialPayloadFull : public ::testing::Test {
protected:
    void SetUp() override {
        // Two paths share the frame "main", so they end up in one tree. The "tiny" path, with only
        // 10 ns, stays under the compressor's threshold and supplies the single skipped path
        // behind "tn".
        compressor.add_to_trie("web", {agg({"main", "App::run"}, 2'000'000), agg({"main"}, 5'000'000),
                                       agg({"tiny"}, 10)});
        AggregateInput q = agg({"main", "PDO::query"}, 1'000'000);
        // The only file in the fixture, so the file list has one entry and the tree refers to it
        // by index 0.
        q.file = "/srv/app.php";
        q.line = 12;
        q.meta.push_back({"query", "SELECT ?"});
        compressor.add_to_trie("cli", {q});
        // Runs after both spans have been added, so it works on the frames of both.
        compressor.optimize_glossary_by_frequency();

        stats.total_memory = 16000;
        // Zero on purpose: unlike the OPcache figures, host values of 0 are still written. The
        // texts not set here likewise appear as empty.
        stats.total_swap = 0;
        stats.system_name = "Debian";
        stats.host_name = "h";
        in.trace_start = 1000;
        in.trace_end = 1100;
        in.samples.push_back(sample(1000));
        in.flags = PAYLOAD_FLAG_PROCESS_LIST;
        // The input holds a plain pointer. The target is a member of the same fixture, so it lives
        // as long as the input does.
        in.system_stats = &stats;
        ProcessSnapshot p;
        p.pid = 42;
        p.name = "php-fpm";
        in.processes.push_back(p);
        in.attributes.push_back({String("route"), String("/home")});
    }
    // Sets one figure besides the time, which limits the histogram to two columns.
    static SystemStatSnapshot sample(int32_t t) {
        SystemStatSnapshot s;
        s.t_ms = static_cast<uint32_t>(t);
        s.system_cpu = 250;
        return s;
    }
    TrieCompressor compressor{100};
    SystemStats stats;
    PayloadInput in;
};

TEST_F(SerialPayloadFull, KeysInOrderAndHeaderCountsThem) {
    auto bytes = build_payload(compressor, in);
    ASSERT_FALSE(bytes.empty());
    // 0x80 | 9: the three fixed keys and six optional ones. The flag for OPcache is not set and
    // there are no runtime events, so those two keys are absent.
    EXPECT_EQ(bytes[0], 0x89);
    Value root = parse(bytes);
    EXPECT_EQ(root.keys(), (Vector<std::string>{"gp", "tb", "f", "s", "h", "a", "p", "d", "tn"}));
    EXPECT_EQ(root.at("tn").u, 1u);
    EXPECT_EQ(root.at("f").items.size(), 1u);
    EXPECT_EQ(root.at("f").items[0].s, "/srv/app.php");
    EXPECT_EQ(root.at("a").at("route").s, "/home");
    // The single sample produces only these two columns; figures it leaves unset have none.
    EXPECT_EQ(root.at("h").keys(), (Vector<std::string>{"t", "sc"}));
    EXPECT_EQ(root.at("p").items[0].keys(),
              (Vector<std::string>{"pid", "name", "user", "cpu_usage", "memory_rss_bytes", "memory_percent",
                                   "run_time_s"}));
    // The process has no user, and the key stays with a nil value, which keeps the seven keys in
    // place.
    EXPECT_EQ(root.at("p").items[0].at("user").kind, Value::Nil);
    EXPECT_EQ(root.at("s").keys(), (Vector<std::string>{"total_memory", "total_swap", "system_name",
                                                        "kernel_version", "os_version", "host_name", "cpu_arch"}));

    // Without PROCESS_LIST, no "p" even with a list; without a list, no "p" either.
    in.flags = 0;
    EXPECT_FALSE(parse(build_payload(compressor, in)).has("p"));
    in.flags = PAYLOAD_FLAG_PROCESS_LIST;
    in.processes.clear();
    in.system_stats = nullptr;
    in.attributes.clear();
    // Without a start time there is no histogram row, although the sample is still in the input,
    // so "h" disappears.
    in.trace_start.reset();
    auto fewer = build_payload(compressor, in);
    // 0x80 | 5: files and skipped paths come from the compressor, which has not changed, so "f"
    // and "tn" remain beside the fixed keys.
    EXPECT_EQ(fewer[0], 0x85);
    EXPECT_EQ(parse(fewer).keys(), (Vector<std::string>{"gp", "tb", "f", "d", "tn"}));
}

TEST_F(SerialPayloadFull, TreesDecodeAgainstTheGlossary) {
    Value root = parse(build_payload(compressor, in));
    const std::string& gp = root.at("gp").s;
    auto glossary = glossary_prefix::decode_glossary(test::as_bytes(gp));
    ASSERT_TRUE(glossary.ok());
    // A node's key is a list of glossary ids. Their texts are joined with "::", so a name compares
    // the same whether the glossary holds it whole or in parts.
    auto name = [&](const TrieNode& n) {
        std::string s;
        for (size_t i = 0; i < n.key.size(); ++i) s += (i ? "::" : "") + std::string(glossary.value().at(n.key[i]));
        return s;
    };
    ASSERT_EQ(root.at("tb").entries.size(), 2u);
    auto web = binary_trie::decode_trie(test::as_bytes(root.at("tb").at("web").s));
    ASSERT_TRUE(web.ok());
    // A single root: the two paths starting at "main" were merged, and the skipped path left no
    // node.
    ASSERT_EQ(web->size(), 1u);
    const TrieNode& main = web.value()[0];
    EXPECT_EQ(name(main), "main");
    // 5'000'000 ns become 5000 µs. The 2000 µs of the child are not added to the parent.
    EXPECT_EQ(main.data->wall_total_us, 5000u);
    ASSERT_EQ(main.children.size(), 1u);
    EXPECT_EQ(name(main.children[0]), "App::run");

    auto cli = binary_trie::decode_trie(test::as_bytes(root.at("tb").at("cli").s));
    ASSERT_TRUE(cli.ok());
    const TrieNode& q = cli.value()[0].children.at(0);
    EXPECT_EQ(name(q), "PDO::query");
    // An index into the "f" list, where entry 0 is the path set in the fixture.
    EXPECT_EQ(q.data->file_index, 0u);
    EXPECT_EQ(q.data->line, 12u);
    EXPECT_EQ(q.data->meta.at("query"), "SELECT ?");
}

TEST(SerialPayload, SectionWriters) {
    SystemStats st;
    st.total_memory = 2048;
    st.disks.emplace(String("/"), Disk{100, 40});
    st.cpus.emplace(String("Xeon"), Cpu{String("GenuineIntel"), 8});
    msgpack::Serializer s;
    ASSERT_TRUE(write_system_stats_field(s, st));
    // A section writer emits a key and then a value with no map around them, so the test reads two
    // values in a row instead of calling parse().
    Reader r(s.bytes());
    EXPECT_EQ(r.read().s, "s");
    Value v = r.read();
    // Seven fixed entries plus "disks" and "cpus".
    EXPECT_EQ(v.entries.size(), 9u);
    EXPECT_EQ(v.at("total_memory").u, 2048u);
    EXPECT_EQ(v.at("disks").at("/").keys(), (Vector<std::string>{"total_space", "available_space"}));
    EXPECT_EQ(v.at("disks").at("/").at("available_space").u, 40u);
    EXPECT_EQ(v.at("cpus").at("Xeon").at("vendor_id").s, "GenuineIntel");
    // Written by the signed writer but read through u, which works because non-negative numbers
    // use the unsigned forms.
    EXPECT_EQ(v.at("cpus").at("Xeon").at("count").u, 8u);

    ProcessSnapshot p;
    p.pid = 7;
    p.name = "x";
    p.user = String("www");
    p.cpu_usage = 150;
    // Needs more than 32 bits, so it must take the eight-byte form: 2^33 is 00 00 00 02 00 00 00
    // 00.
    p.memory_rss_bytes = 1ull << 33;
    p.memory_percent = 25;
    p.run_time_s = 9;
    msgpack::Serializer ps;
    ASSERT_TRUE(serialize_process_snapshot(ps, p));
    // The values cover several widths: 7 and 25 fit in one byte, while 150 is above 127 and needs
    // cc 96.
    EXPECT_EQ(to_hex(ps.bytes()), "87 " + str_bytes("pid") + " 07 " + str_bytes("name") + " " + str_bytes("x") + " " +
                                      str_bytes("user") + " " + str_bytes("www") + " " + str_bytes("cpu_usage") +
                                      " cc 96 " + str_bytes("memory_rss_bytes") + " cf 00 00 00 02 00 00 00 00 " +
                                      str_bytes("memory_percent") + " 19 " + str_bytes("run_time_s") + " 09");
}

std::string opcache_bytes(const OpcacheStats& stats) {
    msgpack::Serializer s;
    EXPECT_TRUE(write_opcache_field(s, stats));
    return to_hex(s.bytes());
}

TEST(SerialOpcache, ByteExamples) {
    const std::string op = str_bytes("op") + " ";
    // Every figure 0 or false, no configuration: only "e".
    OpcacheStats zero;
    EXPECT_EQ(opcache_bytes(zero), op + "81 a1 65 c2");

    OpcacheStats rate;
    rate.opcache_hit_rate = 98.5f;
    EXPECT_EQ(opcache_bytes(rate), op + "82 a1 65 c2 " + str_bytes("hr") + " ca 42 c5 00 00");
    rate.opcache_hit_rate = std::numeric_limits<float>::quiet_NaN();  // not equal to 0.0: written
    // Only the key and the map header are compared, since the bit pattern of a NaN is not fixed.
    // The header 82 is enough to show that the rate was counted.
    EXPECT_EQ(opcache_bytes(rate).substr(0, op.size() + 2), op + "82");
    rate.opcache_hit_rate = -0.0f;  // equal to 0.0: left out
    EXPECT_EQ(opcache_bytes(rate), op + "81 a1 65 c2");

    OpcacheConfig cfg;
    cfg.validate_timestamps = true;
    cfg.revalidate_freq = 2;
    msgpack::Serializer cs;
    ASSERT_TRUE(write_opcache_config_field(cs, cfg));
    // Two of the eight settings differ from their defaults, so the header is 82 and the other six
    // leave no trace.
    EXPECT_EQ(to_hex(cs.bytes()), str_bytes("cfg") + " 82 a2 76 74 c3 a2 76 66 02");

    // A configuration at every default is the empty map, and still written.
    OpcacheStats with_cfg;
    with_cfg.opcache_enabled = true;
    with_cfg.config = OpcacheConfig{};
    EXPECT_EQ(opcache_bytes(with_cfg), op + "82 a1 65 c3 " + str_bytes("cfg") + " 80");
}

// Gives every figure a value that is not skipped, so the whole table appears. Most numbers differ
// from each other, so that a row pointing to the wrong member can be noticed where the value is
// checked.
TEST(SerialOpcache, EveryFigureInOrderWithItsWidth) {
    OpcacheStats o;
    o.opcache_enabled = true;
    o.cache_full = true;
    o.hits_since_baseline = 1ull << 40;
    o.misses_since_baseline = 3;
    o.num_cached_scripts = 4;
    o.used_memory = 5;
    o.free_memory = 6;
    o.wasted_memory = 7;
    o.interned_used_memory = 8;
    o.number_of_strings = 9;
    o.opcache_hit_rate = 0.5f;
    o.restart_pending = true;
    o.restart_in_progress = true;
    o.current_wasted_percentage = 0.25f;
    o.interned_buffer_size = 10;
    o.interned_free_memory = 11;
    o.num_cached_keys = 12;
    o.max_cached_keys = 70000;
    o.oom_restarts = 13;
    o.hash_restarts = 14;
    o.manual_restarts = 15;
    o.jit_enabled = true;
    o.jit_on = true;
    o.jit_kind = 16;
    o.jit_opt_level = 17;
    o.jit_buffer_size = 18;
    o.jit_buffer_free = 19;
    // Initialized by position, so it depends on the order of the members in OpcacheConfig. All
    // eight values are non-default, so that all eight keys are expected.
    o.config = OpcacheConfig{true, 2, true, true, String("tracing"), String("/p.php"), 128ull << 20, 10000};

    msgpack::Serializer s;
    ASSERT_TRUE(write_opcache_field(s, o));
    Reader r(s.bytes());
    EXPECT_EQ(r.read().s, "op");
    Value v = r.read();
    EXPECT_TRUE(r.done());
    // 27 figures and "cfg" make 28 entries, too many for a one-byte header, so this also exercises
    // the two-byte map count.
    EXPECT_EQ(v.keys(), (Vector<std::string>{"e", "cf", "hd", "md", "cs", "mu", "mf", "mw", "isu", "isc", "hr", "rp",
                                             "rip", "cwp", "isbs", "isfb", "nck", "mck", "oor", "har", "mar", "je",
                                             "jon", "jk", "jol", "jbs", "jbf", "cfg"}));
    EXPECT_EQ(v.at("hd").u, 1ull << 40);
    EXPECT_EQ(v.at("mck").u, 70000u);
    EXPECT_EQ(v.at("hr").kind, Value::Float);
    // Compared as bits: 0x3f000000 is 0.5f, and 0x3e800000 on the next line is 0.25f.
    EXPECT_EQ(v.at("hr").u, 0x3f000000u);
    EXPECT_EQ(v.at("cwp").u, 0x3e800000u);
    EXPECT_EQ(v.at("jbf").u, 19u);
    const Value& c = v.at("cfg");
    EXPECT_EQ(c.keys(), (Vector<std::string>{"vt", "vf", "sc", "hcp", "jm", "pl", "mc", "maf"}));
    EXPECT_EQ(c.at("jm").s, "tracing");
    EXPECT_EQ(c.at("pl").s, "/p.php");
    EXPECT_EQ(c.at("mc").u, 128ull << 20);
    EXPECT_EQ(c.at("maf").u, 10000u);

    // Only the figures that are set, still in order.
    OpcacheStats some;
    some.num_cached_scripts = 2;
    some.jit_buffer_size = 5;
    some.config = OpcacheConfig{};
    some.config->preload = "/x";
    msgpack::Serializer s2;
    ASSERT_TRUE(write_opcache_field(s2, some));
    // The header 84 counts "e", which is written although false, the two figures and the
    // configuration. Inside "cfg" only the preload path is left.
    EXPECT_EQ(to_hex(s2.bytes()), str_bytes("op") + " 84 a1 65 c2 " + str_bytes("cs") + " 02 " + str_bytes("jbs") +
                                      " 05 " + str_bytes("cfg") + " 81 " + str_bytes("pl") + " " + str_bytes("/x"));
}

TEST_F(SerialPayloadFull, OpcacheFiguresWithTheFlagOnly) {
    in.opcache = OpcacheStats{};
    in.opcache->num_cached_scripts = 3;
    // Figures without the flag: no "op".
    EXPECT_FALSE(parse(build_payload(compressor, in)).has("op"));
    in.flags |= PAYLOAD_FLAG_OPCACHE;
    auto bytes = build_payload(compressor, in);
    // One key more than the 0x89 of the full fixture. "op" goes between "d" and "tn", not at the
    // end.
    EXPECT_EQ(bytes[0], 0x8a);
    Value root = parse(bytes);
    EXPECT_EQ(root.keys(), (Vector<std::string>{"gp", "tb", "f", "s", "h", "a", "p", "d", "op", "tn"}));
    EXPECT_EQ(root.at("op").at("cs").u, 3u);
    // The flag without figures (no status could be read): no "op".
    in.opcache.reset();
    EXPECT_FALSE(parse(build_payload(compressor, in)).has("op"));
}

}  // namespace
}  // namespace callvane
