#include "argument_capture.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "common/thread_cells.h"
#include "interning/func_name_pool.h"
#include "structs/symbol.h"
#include "testing/fake_engine.h"
#include "zend/trace_callbacks.h"
#include "zend/zval_value.h"

namespace callvane::argument_capture {
namespace {

ZvalValue str(std::string_view s) { return ZvalValue::string(String(s)); }
std::string render(const ZvalValue& v, size_t limit = 100) {
    String t = render_captured_value(v, limit);
    return std::string(t.data(), t.size());
}
std::string meta(const Symbol& f, std::string_view key) {
    const MetaValue* v = f.meta.find(key);
    return v ? std::string(v->view()) : std::string("<none>");
}

TEST(ArgumentCapture, DefaultsAndResetKeepsLimits) {
    ArgumentCaptureConfig d = ArgumentCaptureConfig::defaults();
    EXPECT_TRUE(d.capture_functions.empty());
    EXPECT_EQ(d.max_string_len, 100u);
    EXPECT_EQ(d.max_args, 5u);

    config().max_args = 7;  // a thread's limits survive emptying its set
    add_function("App\\Repo::find");
    EXPECT_TRUE(thread_cells().arg_capture_active);
    EXPECT_TRUE(is_captured("App\\Repo::find"));
    EXPECT_FALSE(is_captured("app\\repo::find"));
    clear_functions();
    EXPECT_FALSE(thread_cells().arg_capture_active);
    EXPECT_FALSE(is_captured("App\\Repo::find"));
    EXPECT_EQ(config().max_args, 7u);
    config().max_args = 5;
}

TEST(ArgumentCapture, RendersEveryKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ZvalValue v;
        const char* text;
    };
    Case cases[] = {
        {ZvalValue::undef(), "undefined"},
        {ZvalValue::null(), "null"},
        {ZvalValue::boolean(true), "true"},
        {ZvalValue::boolean(false), "false"},
        {ZvalValue::integer(-5), "-5"},
        {ZvalValue::integer(INT64_MIN), "-9223372036854775808"},
        {ZvalValue::dbl(1.5), "1.500000"},
        {ZvalValue::dbl(2.0), "2.000000"},
        {ZvalValue::dbl(0.1), "0.100000"},
        {ZvalValue::dbl(-0.25), "-0.250000"},
        {ZvalValue::dbl(1e20), "100000000000000000000.000000"},
        {ZvalValue::dbl(nan), "NaN"},
        {ZvalValue::dbl(inf), "inf"},
        {ZvalValue::dbl(-inf), "-inf"},
        {ZvalValue::array(), "[array]"},
        {ZvalValue::object(), "[object]"},
        {ZvalValue::resource(), "[resource]"},
        {ZvalValue::reference("0123456789abcdef"), "[reference]"},
        {str("plain"), "plain"},
        {str(""), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(render(c.v), c.text) << c.text;
}

TEST(ArgumentCapture, RedactsEveryWordInAnyCase) {
    for (std::string_view w : REDACTION_WORDS) {
        std::string upper(w);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(render(str("x" + std::string(w) + "y")), "[REDACTED]") << w;
        EXPECT_EQ(render(str(upper)), "[REDACTED]") << upper;
    }
    EXPECT_EQ(render(str("Author")), "[REDACTED]");
    EXPECT_EQ(render(str("my Token here")), "[REDACTED]");
    EXPECT_EQ(render(str("Secretary")), "[REDACTED]");
    // KELVIN SIGN lower-cases to an ASCII k.
    EXPECT_EQ(render(str("TO\xE2\x84\xAA" "EN")), "[REDACTED]");
    // A secret longer than the cut is still masked, not cut.
    EXPECT_EQ(render(str(std::string(150, 'a') + "password")), "[REDACTED]");
    // Near misses stay.
    EXPECT_EQ(render(str("pass word")), "pass word");
    EXPECT_EQ(render(str("tok-en")), "tok-en");
    EXPECT_EQ(render(str("\xC3\xA4uth")), "\xC3\xA4uth");  // "äuth": no "auth" in it
}

TEST(ArgumentCapture, CutsLongStringsAtCharacterBoundaries) {
    const std::string a100(100, 'a');
    EXPECT_EQ(render(str(a100)), a100);
    EXPECT_EQ(render(str(a100 + "b")), a100 + "...");
    EXPECT_EQ(render(str(a100 + "b")).size(), 103u);
    // Bytes 100 and 101 form one two-byte character: cut before it.
    const std::string s = std::string(99, 'a') + "\xC3\xA9" + "zz";
    EXPECT_EQ(render(str(s)), std::string(99, 'a') + "...");
    // A three-byte character straddling the limit.
    const std::string t = std::string(98, 'a') + "\xE2\x82\xAC" + "z";
    EXPECT_EQ(render(str(t)), std::string(98, 'a') + "...");
    // Another limit.
    EXPECT_EQ(render(str("abcdef"), 3), "abc...");
    EXPECT_EQ(render(str("abc"), 3), "abc");
}

TEST(ArgumentCapture, AttachesAtMostMaxArgsAndTen) {
    ZvalValue vals[12];
    for (int i = 0; i < 12; ++i) vals[i] = ZvalValue::integer(i + 1);

    Symbol seven;
    capture_values(seven, vals, 7, ArgumentCaptureConfig::defaults());
    EXPECT_EQ(seven.meta.size(), 5u);
    EXPECT_EQ(meta(seven, "arg1"), "1");
    EXPECT_EQ(meta(seven, "arg5"), "5");
    EXPECT_EQ(meta(seven, "arg6"), "<none>");
    EXPECT_TRUE(seven.meta_changed);

    Symbol none;
    capture_values(none, vals, 0, ArgumentCaptureConfig::defaults());
    EXPECT_TRUE(none.meta.empty());
    EXPECT_FALSE(none.meta_changed);

    ArgumentCaptureConfig wide;
    wide.max_args = 20;
    Symbol twelve;
    capture_values(twelve, vals, 12, wide);
    EXPECT_EQ(twelve.meta.size(), 10u);
    EXPECT_EQ(meta(twelve, "arg10"), "10");
    EXPECT_EQ(meta(twelve, "arg11"), "<none>");

    EXPECT_EQ(arg_key(0), "");
    EXPECT_EQ(arg_key(10), "arg10");
    EXPECT_EQ(arg_key(11), "");
}

// Through the call-detail dispatch: a function in the set gets its
// arguments; the reset of the set turns it off again.
TEST(ArgumentCapture, DispatchCapturesNamedFunctionsUntilReset) {
    trace_callbacks::reset_caches();
    func_name_pool().clear();
    testing::FakeEngine engine;
    testing::FakeFrame* frame = engine.frame(engine.fn("login"));
    frame->args.push_back(str("alice"));
    frame->args.push_back(str("hunter2-Password"));
    frame->args.push_back(ZvalValue::dbl(0.5));
    frame->args.push_back(ZvalValue::array());
    const uint32_t id = func_name_pool().get_or_insert("login");
    const uint32_t other = func_name_pool().get_or_insert("logout");
    const zend::CallRef call = testing::call_of(*frame);

    add_function("login");
    Symbol a;
    trace_callbacks::process_begin(a, call, id);
    EXPECT_EQ(a.meta.size(), 4u);
    EXPECT_EQ(meta(a, "arg1"), "alice");
    EXPECT_EQ(meta(a, "arg2"), "[REDACTED]");
    EXPECT_EQ(meta(a, "arg3"), "0.500000");
    EXPECT_EQ(meta(a, "arg4"), "[array]");
    Symbol b;
    trace_callbacks::process_begin(b, call, other);
    EXPECT_TRUE(b.meta.empty());

    trace_callbacks::reset_arg_capture_names();
    trace_callbacks::reset_caches();
    EXPECT_FALSE(trace_callbacks::arg_capture_has_names());
    Symbol c;
    trace_callbacks::process_begin(c, call, id);
    EXPECT_TRUE(c.meta.empty());
    EXPECT_EQ(config().max_string_len, 100u);
    func_name_pool().clear();
}

}  // namespace
}  // namespace callvane::argument_capture
