#include "structs/runtime_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace callvane;

TEST(MagicMethodKind, NamesRoundTripAndMatchCaseSensitively) {
    const char* names[] = {"__construct", "__destruct", "__call",      "__callStatic", "__get",     "__set",
                           "__isset",     "__unset",    "__invoke",    "__toString",   "__clone",   "__sleep",
                           "__wakeup",    "__set_state", "__debugInfo", "__serialize", "__unserialize"};
    for (size_t i = 0; i < MagicMethodKind::COUNT; ++i) {
        auto k = MagicMethodKind::from_name(names[i]);
        ASSERT_TRUE(k) << names[i];
        EXPECT_EQ(static_cast<size_t>(k->kind), i);
        EXPECT_EQ(MagicMethodKind::bucket(*k), names[i]);
    }
    for (const char* other : {"__tostring", "__GET", "get", "", "__", "__construct ", "construct"}) {
        EXPECT_FALSE(MagicMethodKind::from_name(other)) << other;
    }
}

TEST(RuntimeEvents, CountsMagicMethodsPerBucket) {
    RuntimeEvents e;
    EXPECT_TRUE(e.is_empty());
    e.record_magic_method(MagicMethodKind::Get);
    e.record_magic_method(MagicMethodKind::Get);
    e.record_magic_method(MagicMethodKind::ToString);
    EXPECT_FALSE(e.is_empty());
    EXPECT_EQ(e.magic_method_count(MagicMethodKind::Get), 2u);
    EXPECT_FALSE(e.magic_method_count(MagicMethodKind::Set));
    std::vector<std::pair<std::string, uint32_t>> all;
    e.for_each_magic_method_count([&](std::string_view b, uint32_t n) { all.emplace_back(std::string(b), n); });
    EXPECT_EQ(all, (std::vector<std::pair<std::string, uint32_t>>{{"__get", 2}, {"__toString", 1}}));

    e.magic_method_counts[MagicMethodKind::Get] = 0xffffffffu;
    e.record_magic_method(MagicMethodKind::Get);  // plain increment: wraps, stays present
    EXPECT_EQ(e.magic_method_count(MagicMethodKind::Get), 0u);
}

TEST(ErrorBucket, ByExactTypeValue) {
    const std::pair<int32_t, const char*> cases[] = {
        {2, "warning"},   {32, "warning"},     {128, "warning"},  {512, "warning"}, {4, "parse"},
        {8, "notice"},    {1024, "notice"},    {2048, "notice"},  {8192, "deprecated"},
        {16384, "deprecated"}, {1, "error"},   {16, "error"},     {64, "error"},    {256, "error"},
        {4096, "error"},  {2 | 32768, "error"}, {0, "error"},     {-1, "error"},
    };
    for (const auto& [type, bucket] : cases) EXPECT_EQ(severity_bucket(type), bucket) << type;
}

TEST(RuntimeEvents, CountsEverythingButKeepsAtMostAHundredSamples) {
    RuntimeEvents e;
    for (uint32_t i = 0; i < 101; ++i) {
        ErrorSample s{String("warning"), String("f.php"), i, String("w")};
        e.record_error(ErrorBucket::Warning, &s);
        ExceptionSample x{String("E"), String("m"), String("f.php"), i};
        e.record_exception(&x);
        String file("f" + std::to_string(i));
        e.record_compile(&file, 10);
    }
    EXPECT_EQ(e.error_count(ErrorBucket::Warning), 101u);
    EXPECT_FALSE(e.error_count(ErrorBucket::Notice));
    EXPECT_EQ(e.exception_count, 101u);
    EXPECT_EQ(e.compile_count, 101u);
    EXPECT_EQ(e.compile_time_us, 1010u);
    ASSERT_EQ(e.error_samples.size(), MAX_EVENT_SAMPLES);
    ASSERT_EQ(e.exception_samples.size(), MAX_EVENT_SAMPLES);
    ASSERT_EQ(e.compiled_files.size(), MAX_EVENT_SAMPLES);
    EXPECT_EQ(e.error_samples.back().line, 99u);  // the first hundred, in order
    EXPECT_EQ(e.compiled_files.back(), "f99");
    EXPECT_FALSE(e.wants_error_sample());

    // Counts of exceptions, compilations and compile time saturate.
    e.exception_count = 0xffffffffu;
    e.record_exception(nullptr);
    e.compile_count = 0xffffffffu;
    e.compile_time_us = ~0ull - 5;
    e.record_compile(nullptr, 10);
    EXPECT_EQ(e.exception_count, 0xffffffffu);
    EXPECT_EQ(e.compile_count, 0xffffffffu);
    EXPECT_EQ(e.compile_time_us, ~0ull);
}

TEST(RuntimeEvents, AnyRecordMakesItNonEmpty) {
    const std::function<void(RuntimeEvents&)> records[] = {
        [](RuntimeEvents& e) { e.record_error(ErrorBucket::Parse, nullptr); },
        [](RuntimeEvents& e) { e.record_exception(nullptr); },
        [](RuntimeEvents& e) { e.record_compile(nullptr, 0); },  // counted and timed, no name
        [](RuntimeEvents& e) { e.record_magic_method(MagicMethodKind::Clone); },
    };
    for (const auto& record : records) {
        RuntimeEvents e;
        record(e);
        EXPECT_FALSE(e.is_empty());
        EXPECT_TRUE(e.compiled_files.empty());
        e = RuntimeEvents();
        EXPECT_TRUE(e.is_empty());
    }
}
