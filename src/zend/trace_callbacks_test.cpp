#include "zend/trace_callbacks.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "argument_capture.h"
#include "common/thread_cells.h"
#include "flags.h"
#include "structs/profiler.h"
#include "interning/func_name_pool.h"
#include "structs/symbol.h"
#include "testing/fake_engine.h"
#include "calldetail/trace_recorders.h"

namespace callvane {
namespace {

using F = CallvaneFeatureFlags;

TEST(TracedTable, HoldsTheNamesOfEachGroupExactly) {
    std::map<uint64_t, int> per_flag;
    std::set<std::string_view> names;
    for (size_t i = 0; i < trace_callbacks::traced_count(); ++i) {
        auto row = trace_callbacks::traced_row(i);
        ++per_flag[row.group_flag];
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_EQ(trace_callbacks::find_traced(row.name), i);
    }
    EXPECT_EQ(per_flag, (std::map<uint64_t, int>{{F::FILE_OPERATIONS, 19}, {F::HTTP, 5}, {0, 4}, {F::PDO, 14},
                                                  {F::MONGODB, 17}, {F::ELASTICSEARCH, 10}, {F::CACHES, 35},
                                                  {F::MAIL, 1}, {F::PROC, 5}}));
    // Exact bytes: letter case and backslashes count.
    EXPECT_TRUE(trace_callbacks::find_traced("Redis::lPush"));
    EXPECT_TRUE(trace_callbacks::find_traced("Redis::lpush"));
    EXPECT_NE(trace_callbacks::find_traced("Redis::lPush"), trace_callbacks::find_traced("Redis::lpush"));
    for (std::string_view miss : {"pdo::query", "PDO::Query", "redis::get", "Redis::LPUSH", "GuzzleHttp\\\\Client::request",
                                  "\\GuzzleHttp\\Client::request", "Sleep", "PDO::query ", "PDO:query", ""}) {
        EXPECT_FALSE(trace_callbacks::find_traced(miss)) << miss;
    }
    for (std::string_view hit : {"GuzzleHttp\\Client::requestAsync", "Aws\\AwsClient::execute", "mysqli::__construct",
                                 "MongoDB\\Driver\\Manager::executeReadWriteCommand", "time_nanosleep", "fputs"}) {
        EXPECT_TRUE(trace_callbacks::find_traced(hit)) << hit;
    }
}

TEST(TracedTable, SleepAndAwsTestNoFlag) {
    for (std::string_view name : {"usleep", "sleep", "time_nanosleep", "Aws\\AwsClient::execute"}) {
        EXPECT_EQ(trace_callbacks::traced_row(*trace_callbacks::find_traced(name)).group_flag, 0u) << name;
    }
}

TEST(ShortenLocation, CutsQueryAndKeepsTheEndOnACharacterBoundary) {
    auto cut = [](std::string_view s) { return std::string(trace_callbacks::shorten_location(to_string(s))); };
    EXPECT_EQ(cut("https://h/p?a=1?b"), "https://h/p");
    EXPECT_EQ(cut("/a/b#frag"), "/a/b#frag");  // only "?" is special
    EXPECT_EQ(cut("?x"), "");
    EXPECT_EQ(cut(""), "");

    std::string s200(200, 'a');
    EXPECT_EQ(cut(s200), s200);
    std::string s201 = "b" + std::string(200, 'a');
    EXPECT_EQ(cut(s201), "..." + std::string(197, 'a'));
    // The query part does not count towards the length.
    EXPECT_EQ(cut(s200 + "?" + std::string(100, 'q')), s200);

    // 300 bytes whose byte 103 is the second byte of a two-byte character:
    // the kept end starts at the next character, 196 bytes.
    std::string s = std::string(102, 'x') + "\xc3\xa9" + std::string(196, 'y');
    ASSERT_EQ(s.size(), 300u);
    EXPECT_EQ(cut(s), "..." + std::string(196, 'y'));
    // A three-byte character cut in its middle.
    std::string t = std::string(102, 'x') + "\xe2\x80\xa6" + std::string(195, 'z');
    ASSERT_EQ(t.size(), 300u);
    EXPECT_EQ(cut(t), "..." + std::string(195, 'z'));
    // A character starting right at the cut stays whole.
    std::string u = std::string(103, 'x') + "\xc3\xa9" + std::string(195, 'w');
    EXPECT_EQ(cut(u), "...\xc3\xa9" + std::string(195, 'w'));
    EXPECT_LE(cut(std::string(5000, 'k')).size(), 200u);
}

TEST(TraceKindCache, ClassifiesEachFunctionOncePerReset) {
    trace_callbacks::reset_caches();
    func_name_pool().clear();
    testing::FakeEngine engine;
    const uint32_t plain = func_name_pool().get_or_insert("str_repeat");
    const uint32_t traced = func_name_pool().get_or_insert("Redis::get");
    testing::FakeFrame* frame = engine.frame(engine.fn("str_repeat"));
    zend::CallRef call = testing::call_of(*frame);
    Symbol sym;
    for (int i = 0; i < 3; ++i) {
        trace_callbacks::process_begin(sym, call, plain);
        trace_callbacks::process_begin(sym, call, traced);
        trace_callbacks::process_end(sym, frame, nullptr);
    }
    EXPECT_EQ(trace_callbacks::classified_count(), 2u);
    // An id the pool has no name for is neither recorded nor cached.
    trace_callbacks::process_begin(sym, call, 999999);
    EXPECT_EQ(trace_callbacks::classified_count(), 2u);
    EXPECT_TRUE(sym.meta.empty());  // no recorder in either row

    trace_callbacks::reset_caches();
    EXPECT_EQ(trace_callbacks::classified_count(), 0u);
    trace_callbacks::process_begin(sym, call, plain);
    EXPECT_EQ(trace_callbacks::classified_count(), 1u);
    trace_callbacks::reset_caches();
    func_name_pool().clear();
}

// Program code run by a recorder's PHP call (a jsonSerialize) may reset the
// profiler, which frees the frame: nothing more is written to it, argument
// capture included.
TEST(ProcessBegin, StopsWhenARecorderResetTheProfiler) {
    trace_callbacks::reset_caches();
    func_name_pool().clear();
    argument_capture::add_function("MongoDB\\Collection::find");
    thread_cells().active_feature_flags = F::MONGODB;
    testing::FakeEngine engine;
    testing::FakeFrame* frame = engine.frame(engine.fn("find", engine.cls("MongoDB\\Collection")));
    frame->args.push_back(ZvalValue::integer(7));
    const uint32_t id = func_name_pool().get_or_insert("MongoDB\\Collection::find");

    Symbol kept;
    trace_callbacks::process_begin(kept, testing::call_of(*frame), id);
    ASSERT_NE(kept.meta.find("arg1"), nullptr);
    EXPECT_NE(kept.meta.find("query_type"), nullptr);

    testing::FAKE_JSON_HOOK = [] { thread_profiler().reset(); };
    Symbol freed;  // stands for the frame the reset would free
    trace_callbacks::process_begin(freed, testing::call_of(*frame), id);
    testing::FAKE_JSON_HOOK = nullptr;
    EXPECT_EQ(freed.meta.find("arg1"), nullptr);

    argument_capture::clear_functions();
    thread_cells().active_feature_flags = 0;
    trace_callbacks::reset_caches();
    func_name_pool().clear();
}

TEST(RecordZvalMeta, TextOfEveryKind) {
    struct Case {
        ZvalValue value;
        const char* text;
    };
    Case cases[] = {
        {ZvalValue::string(String("abc")), "abc"}, {ZvalValue::null(), "null"},
        {ZvalValue::boolean(false), "false"},     {ZvalValue::boolean(true), "true"},
        {ZvalValue::integer(-9223372036854775807LL - 1), "-9223372036854775808"},
        {ZvalValue::dbl(1.5), "1.5"},             {ZvalValue::dbl(3.0), "3"},
        {ZvalValue::dbl(0.25), "0.25"},           {ZvalValue::dbl(-0.0), "-0"},
        {ZvalValue::dbl(1e21), "1000000000000000000000"},
        {ZvalValue::dbl(0.1 + 0.2), "0.30000000000000004"},
        {ZvalValue::dbl(5e-324), nullptr},  // checked below
        {ZvalValue::dbl(__builtin_nan("")), "NaN"}, {ZvalValue::dbl(__builtin_inf()), "inf"},
        {ZvalValue::dbl(-__builtin_inf()), "-inf"}, {ZvalValue::array(), "Array"},
        {ZvalValue::object(), "Object"},          {ZvalValue::resource(), "Resource"},
        {ZvalValue::reference("0123456789abcdef"), "Reference"}, {ZvalValue::undef(), "undefined"},
    };
    for (Case& c : cases) {
        Symbol sym;
        trace_callbacks::record_zval_meta(sym, "k", &c.value);
        const MetaValue* v = sym.meta.find("k");
        ASSERT_NE(v, nullptr);
        if (c.text) {
            EXPECT_EQ(v->view(), c.text);
        } else {
            EXPECT_EQ(v->view(), "0." + std::string(323, '0') + "5");  // smallest subnormal, no exponent
        }
    }
    Symbol sym;
    trace_callbacks::record_zval_meta(sym, "k", nullptr);
    EXPECT_TRUE(sym.meta.empty());
}

}  // namespace
}  // namespace callvane
