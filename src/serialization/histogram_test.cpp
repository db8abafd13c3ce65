#include "serialization/histogram.h"

#include <gtest/gtest.h>

#include "serialization/test_support.h"

namespace callvane {
namespace {

SystemStatSnapshot at(int32_t t, uint32_t cpu = 0) {
    SystemStatSnapshot s;
    s.t_ms = static_cast<uint32_t>(t);
    s.system_cpu = cpu;
    return s;
}

Vector<SystemStatSnapshot> times(std::initializer_list<int32_t> ts) {
    Vector<SystemStatSnapshot> v;
    for (int32_t t : ts) v.push_back(at(t));
    return v;
}

int RING_CALLS = 0;
Vector<SystemStatSnapshot> ring_with_samples() {
    ++RING_CALLS;
    return times({100, 400, 700, 1000, 1500, 2000, 9000});
}

TEST(SerialHistogram, WorkedExample) {
    auto samples = times({480, 520, 990, 1000, 1010, 1010, 1020, 1030, 1060, 1100, 1150, 1190, 1210, 1300, 1700, 1716});
    auto c = histogram::build_columns(1000, 1215, samples, nullptr);
    EXPECT_EQ(c.t, (Vector<int32_t>{-480, -10, 0, 30, 60, 100, 150, 190, 210, 300, 700}));
    EXPECT_EQ(c.sm.size(), c.t.size());
    EXPECT_EQ(c.nt.size(), c.t.size());
}

TEST(SerialHistogram, ThinningCases) {
    struct Case {
        const char* name;
        std::optional<int32_t> start, end;
        Vector<SystemStatSnapshot> samples;
        Vector<int32_t> t;
    } cases[] = {
        {"no end", 1000, std::nullopt, times({1000, 1005, 1010, 1015}), {0, 15}},
        {"sample at the end is kept", 0, 10, times({0, 5, 10}), {0, 10}},
        {"no trace start", std::nullopt, 10, times({0, 5}), {}},
        {"all outside the window", 1000, 1100, times({100, 1601, 5000}), {}},
        {"pre-start sample", 1000, 1001, times({999}), {-1}},
        {"end before start keeps the window edges", 1000, 900, times({400, 500, 950, 1000, 1400, 1401}), {-500, -50, 0, 400}},
        {"saturated window", INT32_MIN + 100, INT32_MAX - 100, times({INT32_MIN, INT32_MAX}), {-100, INT32_MAX}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(histogram::build_columns(c.start, c.end, c.samples, nullptr).t, c.t) << c.name;
    }
}

TEST(SerialHistogram, SortIsStableAndRepeatedTimesKeepTheFirst) {
    Vector<SystemStatSnapshot> samples{at(1000, 1), at(990, 2), at(1000, 3), at(990, 4)};
    auto c = histogram::build_columns(1000, 2000, samples, nullptr);
    EXPECT_EQ(c.t, (Vector<int32_t>{-10, 0}));
    EXPECT_EQ(c.sc, (Vector<uint32_t>{2, 1}));

    // Times compare as signed: a wrapped (negative) time sorts first.
    Vector<SystemStatSnapshot> s{at(5), at(-5), at(0)};
    trie_compressor::sort_samples_by_time(s);
    EXPECT_EQ(static_cast<int32_t>(s[0].t_ms), -5);
    EXPECT_EQ(static_cast<int32_t>(s[2].t_ms), 5);
}

TEST(SerialHistogram, RingIsTheFallbackOnlyForAnEmptyCopy) {
    RING_CALLS = 0;
    auto outside = histogram::build_columns(1000, 1100, times({5000}), ring_with_samples);
    EXPECT_TRUE(outside.is_empty());
    EXPECT_EQ(RING_CALLS, 0);

    auto from_ring = histogram::build_columns(1000, 1100, {}, ring_with_samples);
    EXPECT_EQ(RING_CALLS, 1);
    EXPECT_EQ(from_ring.t, (Vector<int32_t>{-300, 0, 500}));

    EXPECT_TRUE(histogram::build_columns(1000, 1100, {}, nullptr).is_empty());
}

TEST(SerialHistogram, ColumnsWrittenOnlyWhenNotAllZero) {
    SystemStatSnapshot first = at(1000);
    first.system_memory_mb = 100;  // the sampler's first sample: CPU and I/O figures 0
    auto c = histogram::build_columns(1000, 1000, {first}, nullptr);
    msgpack::Serializer s;
    ASSERT_TRUE(histogram::write_field(s, c));
    EXPECT_EQ(test::to_hex(s.bytes()), "a1 68 82 a1 74 91 00 a2 73 6d 91 64");

    SystemStatSnapshot full = at(999);
    full.system_memory_mb = 1;
    full.process_memory_mb = 2;
    full.system_cpu = 3;
    full.process_cpu = 4;
    full.disk_read_bytes = 5;
    full.disk_written_bytes = 6;
    full.net_received_bytes = 7;
    full.net_transmitted_bytes = 8;
    auto all = histogram::build_columns(1000, 1000, {full}, nullptr);
    msgpack::Serializer s2;
    ASSERT_TRUE(histogram::write_field(s2, all));
    EXPECT_EQ(test::to_hex(s2.bytes()),
              "a1 68 89 a1 74 91 ff a2 73 6d 91 01 a2 70 6d 91 02 a2 73 63 91 03 a2 70 63 91 04 "
              "a2 64 72 91 05 a2 64 77 91 06 a2 6e 72 91 07 a2 6e 74 91 08");
}

}  // namespace
}  // namespace callvane
