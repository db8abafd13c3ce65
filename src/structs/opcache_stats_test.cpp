/*
 * Pins down what the OPcache reader accepts and refuses, which values it stores, and how a status
 * becomes payload figures. Realistic PHP output is checked field by field, while tables of small
 * texts check only whether the read succeeds; separate tests cover the values of the array form
 * and float rounding. The last test runs a parsed status through make_stats with different
 * baselines, with and without a configuration or JIT record. None of the tests touches the
 * per-thread baseline, so they do not depend on their order.
 */
#include "structs/opcache_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace callvane {
namespace {

using opcache::read_configuration;
using opcache::read_status;

// What PHP 8.2 gives for json_encode(opcache_get_status(false)) with the JIT on.
const char* const PHP_STATUS =
    R"({"opcache_enabled":true,"cache_full":false,"restart_pending":false,"restart_in_progress":false,)"
    R"("memory_usage":{"used_memory":9128600,"free_memory":125089128,"wasted_memory":0,"current_wasted_percentage":0},)"
    R"("interned_strings_usage":{"buffer_size":8388608,"used_memory":2265344,"free_memory":6123264,"number_of_strings":3630},)"
    R"("opcache_statistics":{"num_cached_scripts":2,"num_cached_keys":3,"max_cached_keys":16229,"hits":7,)"
    R"("start_time":1798824609,"last_restart_time":0,"oom_restarts":0,"hash_restarts":0,"manual_restarts":1,)"
    R"("misses":2,"blacklist_misses":0,"blacklist_miss_ratio":0,"opcache_hit_rate":77.77777777777777},)"
    R"("jit":{"enabled":true,"on":true,"kind":5,"opt_level":4,"opt_flags":6,"buffer_size":8388592,"buffer_free":8386128}})";

// The sample also holds keys without a field, such as start_time, blacklist_misses and opt_flags,
// and puts misses after manual_restarts. It therefore shows that unknown keys are skipped inside
// nested records and that key order does not matter in object form.
TEST(OpcacheRead, StatusAsPhpWritesIt) {
    auto s = read_status(PHP_STATUS);
    // Ends the test here if the read failed, since the lines below dereference the optional.
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->opcache_enabled);
    EXPECT_FALSE(s->cache_full);
    EXPECT_EQ(s->memory_usage.used_memory, 9128600u);
    EXPECT_EQ(s->memory_usage.free_memory, 125089128u);
    // json_encode wrote this percentage as a bare 0, so it arrives as an unsigned integer and must
    // still be accepted for a float field.
    EXPECT_EQ(s->memory_usage.current_wasted_percentage, 0.0f);
    EXPECT_EQ(s->interned_strings_usage.buffer_size, 8388608u);
    EXPECT_EQ(s->interned_strings_usage.number_of_strings, 3630u);
    EXPECT_EQ(s->opcache_statistics.num_cached_scripts, 2u);
    EXPECT_EQ(s->opcache_statistics.num_cached_keys, 3u);
    EXPECT_EQ(s->opcache_statistics.max_cached_keys, 16229u);
    EXPECT_EQ(s->opcache_statistics.hits, 7u);
    EXPECT_EQ(s->opcache_statistics.misses, 2u);
    EXPECT_EQ(s->opcache_statistics.manual_restarts, 1u);
    EXPECT_EQ(s->opcache_statistics.opcache_hit_rate, 77.77777777777777f);
    ASSERT_TRUE(s->jit);
    EXPECT_TRUE(s->jit->enabled);
    EXPECT_TRUE(s->jit->on);
    EXPECT_EQ(s->jit->kind, 5u);
    EXPECT_EQ(s->jit->opt_level, 4u);
    EXPECT_EQ(s->jit->buffer_size, 8388592u);
    EXPECT_EQ(s->jit->buffer_free, 8386128u);
}

// Covers skipping at two depths: directives without a field inside "directives", and the whole
// "version" object and "blacklist" array beside it.
TEST(OpcacheRead, ConfigurationAsPhpWritesIt) {
    auto c = read_configuration(
        R"({"directives":{"opcache.enable":true,"opcache.validate_timestamps":true,"opcache.memory_consumption":134217728,)"
        R"("opcache.max_accelerated_files":10000,"opcache.max_wasted_percentage":0.05,"opcache.revalidate_freq":2,)"
        R"("opcache.lockfile_path":"\/tmp","opcache.save_comments":true,"opcache.huge_code_pages":false,)"
        R"("opcache.preload":"\/srv\/pre\u00e9.php","opcache.jit":"tracing","opcache.jit_buffer_size":8388608},)"
        R"("version":{"version":"8.2.37","opcache_product_name":"Zend OPcache"},"blacklist":[]})");
    ASSERT_TRUE(c);
    const OpcacheConfig& d = c->directives;
    EXPECT_TRUE(d.validate_timestamps);
    EXPECT_EQ(d.revalidate_freq, 2u);
    EXPECT_TRUE(d.save_comments);
    EXPECT_FALSE(d.huge_code_pages);
    EXPECT_EQ(d.jit, "tracing");
    EXPECT_EQ(d.preload, "/srv/pre\xc3\xa9.php");
    EXPECT_EQ(d.memory_consumption, 134217728u);
    EXPECT_EQ(d.max_accelerated_files, 10000u);

    // Without "directives" every directive keeps its default.
    auto empty = read_configuration(R"({"version":{"version":"8.2"}})");
    // An absent record is not a failure: the optional is engaged and its directives are untouched
    // defaults.
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->directives.validate_timestamps);
    EXPECT_EQ(empty->directives.jit, "");
    EXPECT_EQ(empty->directives.memory_consumption, 0u);
}

// Texts that must be read (true) or refused as a whole (false).
struct Case {
    // Printed together with the text when a case fails, since one loop runs the whole table.
    const char* label;
    const char* json;
    bool ok;
};

// The refused numbers fail by different routes. 4294967296 arrives as an unsigned integer and
// fails the 32-bit range check. 18446744073709551616 exceeds 64 bits, so the parser delivers it as
// a float, which an unsigned field does not take; 1.0 and 1e2 fail the same way although their
// values are whole. -1 and -0 arrive as signed integers. Duplicates are refused even when both
// values are equal or the key is unknown.
const Case STATUS_CASES[] = {
    {"empty object: all defaults", "{}", true},
    {"whitespace around the value", " \t\r\n{} \t\r\n", true},
    {"unknown keys skipped with any value", R"({"x":{"a":[1,{"b":null}],"c":-1.5e9},"y":"s","z":[[]],"w":true})", true},
    {"jit null", R"({"jit":null})", true},
    {"u32 at its top", R"({"opcache_statistics":{"num_cached_keys":4294967295}})", true},
    {"u64 at its top", R"({"opcache_statistics":{"hits":18446744073709551615}})", true},
    {"float from a negative integer", R"({"memory_usage":{"current_wasted_percentage":-3}})", true},
    {"float with exponent", R"({"opcache_statistics":{"opcache_hit_rate":9.85e1}})", true},

    {"u32 overflow", R"({"opcache_statistics":{"num_cached_keys":4294967296}})", false},
    {"u64 overflow", R"({"opcache_statistics":{"hits":18446744073709551616}})", false},
    {"negative integer", R"({"opcache_statistics":{"hits":-1}})", false},
    {"negative zero", R"({"opcache_statistics":{"hits":-0}})", false},
    {"fractional integer", R"({"opcache_statistics":{"hits":1.5}})", false},
    {"integer with fraction zero", R"({"opcache_statistics":{"hits":1.0}})", false},
    {"integer with exponent", R"({"opcache_statistics":{"hits":1e2}})", false},
    {"integer as a string", R"({"opcache_statistics":{"num_cached_keys":"5"}})", false},
    {"float for a bool", R"({"cache_full":0.0})", false},
    {"integer for a bool", R"({"cache_full":1})", false},
    {"null for a bool", R"({"cache_full":null})", false},
    {"string for a float", R"({"opcache_statistics":{"opcache_hit_rate":"1"}})", false},
    {"bool for a record", R"({"memory_usage":true})", false},
    {"string for jit", R"({"jit":"on"})", false},
    {"duplicate field", R"({"cache_full":false,"cache_full":false})", false},
    {"duplicate unknown key", R"({"x":1,"x":1})", false},
    {"duplicate inside a skipped value", R"({"x":{"a":1,"a":2}})", false},
    {"duplicate in a nested record", R"({"jit":{"on":true,"kind":1,"on":true}})", false},
    {"trailing text", R"({} x)", false},
    {"second top-level value", R"({}{})", false},
    {"trailing comma", R"({"cache_full":true,})", false},
    {"truncated", R"({"cache_full":true)", false},
    {"top-level scalar", "true", false},
    {"top-level null", "null", false},
    {"empty text", "", false},
    {"comment", R"({/* c */})", false},
    {"invalid UTF-8 in a skipped string", "{\"x\":\"\xff\"}", false},

    // The array form: field values in field order.
    {"array form, every field", "[true,false,true,false,[1,2,3,0.5],[4,5,6,7],[1,2,3,4,5,6,7,8,9.5],null]", true},
    {"array form, missing trailing values", "[true]", true},
    {"array form, empty", "[]", true},
    {"array form, nested record as an array", R"({"jit":[true,true,1]})", true},
    {"array form, surplus value", "[true,false,true,false,{},{},{},null,1]", false},
    {"array form, surplus value in a nested record", R"({"jit":[true,true,1,2,3,4,5]})", false},
    {"array form, wrong kind at its place", "[1]", false},
};

// Checks only acceptance, not the stored values. EXPECT lets the loop go on, so one run reports
// all failing cases.
TEST(OpcacheRead, StrictReadingRules) {
    for (const Case& c : STATUS_CASES) {
        EXPECT_EQ(read_status(c.json).has_value(), c.ok) << c.label << ": " << c.json;
    }
}

// The numbers count upwards within each nested array, so a swapped row in a field table shows up
// as a wrong value: hits is the fourth statistic and must be 4, misses the fifth and must be 5.
TEST(OpcacheRead, ValuesOfTheArrayFormAndDefaults) {
    auto s = read_status("[true,false,true,false,[1,2,3,0.5],[4,5,6,7],[1,2,3,4,5,6,7,8,9.5],[true,false,9]]");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->opcache_enabled);
    EXPECT_TRUE(s->restart_pending);
    EXPECT_EQ(s->memory_usage.wasted_memory, 3u);
    EXPECT_EQ(s->memory_usage.current_wasted_percentage, 0.5f);
    EXPECT_EQ(s->interned_strings_usage.number_of_strings, 7u);
    EXPECT_EQ(s->opcache_statistics.hits, 4u);
    EXPECT_EQ(s->opcache_statistics.misses, 5u);
    EXPECT_EQ(s->opcache_statistics.opcache_hit_rate, 9.5f);
    ASSERT_TRUE(s->jit);
    // The jit array stops after its third value, so `kind` is the last field filled and the buffer
    // sizes keep their defaults.
    EXPECT_EQ(s->jit->kind, 9u);
    EXPECT_EQ(s->jit->buffer_size, 0u);  // missing: default

    auto d = read_status("{}");
    ASSERT_TRUE(d);
    // An absent key leaves the optional empty, the same result as the explicit null below.
    EXPECT_FALSE(d->jit);
    EXPECT_EQ(d->opcache_statistics.hits, 0u);

    // jit null: none.
    auto n = read_status(R"({"jit":null})");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->jit);
}

// The neighbouring floats are 16777216 and 16777218. Doubles of this size are about 3.7e-9 apart,
// so the extra 0.000000001 is lost in a double, and the tie that remains would round to the even
// 16777216.
TEST(OpcacheRead, FloatsRoundOnceToTheNearestFloat) {
    // 16777217 lies halfway between two floats; as a decimal with a fraction
    // just above it the nearest float is the upper one (a detour through a
    // double that rounds to 16777217.0 would give the lower one).
    auto s = read_status(R"({"opcache_statistics":{"opcache_hit_rate":16777217.000000001}})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->opcache_statistics.opcache_hit_rate, 16777218.0f);
    auto big = read_status(R"({"opcache_statistics":{"opcache_hit_rate":1e39}})");
    ASSERT_TRUE(big);
    // 1e39 is above the largest float, about 3.4e38, yet it does not refuse the text: the read
    // succeeds and the field holds infinity.
    EXPECT_TRUE(std::isinf(big->opcache_statistics.opcache_hit_rate));
}

// The same strict rules through the second entry point, whose top record has a single field. A JIT
// directive written as the number 1205 is refused because that field takes only strings.
TEST(OpcacheRead, ConfigurationRules) {
    const Case cases[] = {
        {"repeated directives", R"({"directives":{},"directives":{}})", false},
        {"directives not an object", R"({"directives":5})", false},
        {"text directive given a number", R"({"directives":{"opcache.jit":1205}})", false},
        {"u32 directive given a bool", R"({"directives":{"opcache.revalidate_freq":true}})", false},
        {"repeated directive", R"({"directives":{"opcache.jit":"","opcache.jit":""}})", false},
        {"trailing text", R"({"directives":{}}])", false},
        {"directives as an array", R"({"directives":[true,2]})", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_configuration(c.json).has_value(), c.ok) << c.label << ": " << c.json;
    }
    // With no keys in the array, true and 2 land in the first two rows of the directives table, so
    // reordering that table would break this check.
    auto c = read_configuration(R"({"directives":[true,2]})");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->directives.validate_timestamps);
    EXPECT_EQ(c->directives.revalidate_freq, 2u);
}

// The sample status has 7 hits and 2 misses. A baseline of 5 and 1 leaves 2 and 1. With 9 and 2
// the hits have fallen below the baseline and give 0, while the misses give 2 - 2 = 0. The largest
// 64-bit value checks that the subtraction does not wrap around to a small positive count.
TEST(OpcacheStatsFromStatus, SinceTheBaselineFlooredAtZero) {
    auto s = read_status(PHP_STATUS);
    ASSERT_TRUE(s);
    const struct {
        std::optional<OpcacheBaseline> baseline;
        uint64_t hits, misses;
    } cases[] = {
        {std::nullopt, 0, 0},
        {OpcacheBaseline{0, 0}, 7, 2},
        {OpcacheBaseline{5, 1}, 2, 1},
        {OpcacheBaseline{9, 2}, 0, 0},    // the cache restarted: counters went back
        {OpcacheBaseline{~0ull, 3}, 0, 0},
    };
    for (const auto& c : cases) {
        OpcacheStats o = opcache::make_stats(*s, c.baseline, std::nullopt);
        EXPECT_EQ(o.hits_since_baseline, c.hits);
        EXPECT_EQ(o.misses_since_baseline, c.misses);
    }
    // Only one directive is set, which is enough to show that the configuration is carried into
    // the result.
    OpcacheConfig cfg;
    cfg.jit = "tracing";
    OpcacheStats o = opcache::make_stats(*s, std::nullopt, cfg);
    EXPECT_TRUE(o.opcache_enabled);
    EXPECT_EQ(o.num_cached_scripts, 2u);
    EXPECT_EQ(o.interned_used_memory, 2265344u);
    EXPECT_EQ(o.interned_free_memory, 6123264u);
    EXPECT_EQ(o.interned_buffer_size, 8388608u);
    EXPECT_EQ(o.max_cached_keys, 16229u);
    EXPECT_TRUE(o.jit_on);
    EXPECT_EQ(o.jit_kind, 5u);
    EXPECT_EQ(o.jit_buffer_free, 8386128u);
    ASSERT_TRUE(o.config);
    EXPECT_EQ(o.config->jit, "tracing");

    // Dropping the JIT record from the same status must clear every jit figure. The assignment
    // replaces `o` as a whole, so neither the earlier JIT values nor the earlier configuration may
    // remain.
    s->jit.reset();
    o = opcache::make_stats(*s, std::nullopt, std::nullopt);
    EXPECT_FALSE(o.jit_enabled);
    EXPECT_FALSE(o.jit_on);
    EXPECT_EQ(o.jit_kind, 0u);
    EXPECT_EQ(o.jit_buffer_size, 0u);
    EXPECT_FALSE(o.config);
}

}  // namespace
}  // namespace callvane
