// Engine strings, function display names, source locations and the class-name
// cache, against records made by the real engine.
#include "php.h"
#include "zend_closures.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "zend/engine.h"
#include "zend/enginetest_support.h"
#include "zend/zend_string.h"

namespace callvane {
namespace {

using enginetest::eval_php;
using enginetest::PhpValue;

// Declared once per process (a class cannot be declared twice).
void declare_test_code() {
    static bool declared = false;
    ASSERT_TRUE(enginetest::declare_php_once(declared, R"PHP(
namespace App {
    class Repo {
        function find() {}
        static function all() {}
    }
}
namespace {
    function cv_plain() {}
    function cv_bad_)PHP" "\xff\xfe" R"PHP(() {}
    class CvBad { function m)PHP" "\xff" R"PHP(() {} }
    class A {
        function m() {}
        function mk() { return function () {}; }
        static function smk() { return static function () {}; }
    }
    class B {
        function mk() { return function () {}; }
    }
}
)PHP")) << enginetest::last_php_error();
}

class EngineFunctionNames : public ::testing::Test {
protected:
    void SetUp() override {
        declare_test_code();
        zend::reset_string_cache();
    }
    void TearDown() override { zend::reset_string_cache(); }
};

String name_of(const zend_function* f) { return zend::function_display_name(f); }

TEST_F(EngineFunctionNames, FunctionsAndMethodsFromTheEngineTables) {
    struct Case {
        const char* lc_class;  // null for a plain function
        const char* lc_name;
        const char* display;
        const char* own;
    } cases[] = {
        {nullptr, "cv_plain", "cv_plain", "cv_plain"},
        {nullptr, "strlen", "strlen", "strlen"},
        {"app\\repo", "find", "App\\Repo::find", "find"},
        {"app\\repo", "all", "App\\Repo::all", "all"},
        {"closure", "fromcallable", "Closure::fromCallable", "fromCallable"},
        {"arrayobject", "count", "ArrayObject::count", "count"},
        // Names that are not valid UTF-8 become the empty text.
        {nullptr, "cv_bad_\xff\xfe", "", ""},
        {"cvbad", "m\xff", "CvBad::", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lc_name);
        const zend_function* f = c.lc_class ? enginetest::find_method(c.lc_class, c.lc_name)
                                            : enginetest::find_function(c.lc_name);
        ASSERT_TRUE(f);
        EXPECT_EQ(name_of(f), c.display);
        auto own = zend::function_own_name(f);
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(*own, c.own);
    }
    EXPECT_EQ(name_of(nullptr), "");
    EXPECT_FALSE(zend::function_own_name(nullptr).has_value());
}

TEST_F(EngineFunctionNames, ClosuresAndCallablesFromTheirFunctionRecords) {
    struct Case {
        const char* php;
        const char* display;
        uint32_t flags;  // closure flags the engine is expected to set
    } cases[] = {
        {"(new A)->mk()", "A::{closure}", ZEND_ACC_CLOSURE},
        {"(new B)->mk()", "B::{closure}", ZEND_ACC_CLOSURE},
        {"A::smk()", "A::{closure}", ZEND_ACC_CLOSURE},
        {"function () {}", "{closure}", ZEND_ACC_CLOSURE},
        {"Closure::fromCallable('strlen')", "strlen", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
        {"Closure::fromCallable('cv_plain')", "cv_plain", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
        {"Closure::fromCallable([new A, 'm'])", "m", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
        {"strlen(...)", "strlen", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
        {"(new A)->m(...)", "m", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
        {"App\\Repo::all(...)", "all", ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.php);
        PhpValue v;
        ASSERT_TRUE(eval_php(c.php, v)) << enginetest::last_php_error();
        ASSERT_EQ(Z_TYPE_P(v.get()), IS_OBJECT);
        const zend_function* f = zend_get_closure_method_def(Z_OBJ_P(v.get()));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->common.fn_flags & (ZEND_ACC_CLOSURE | ZEND_ACC_FAKE_CLOSURE), c.flags) << "engine flags";
        EXPECT_EQ(name_of(f), c.display);
    }
}

// A zend_string made by the test: `interned` marks it as the engine marks its
// interned strings, so that the class-name cache takes it.
struct TestString {
    zend_string* s;
    TestString(std::string_view bytes, bool interned) {
        s = zend_string_init(bytes.data(), bytes.size(), 1);
        if (interned) GC_ADD_FLAGS(s, IS_STR_INTERNED);
    }
    ~TestString() {
        GC_DEL_FLAGS(s, IS_STR_INTERNED);
        zend_string_release(s);
    }
    TestString(const TestString&) = delete;
    TestString& operator=(const TestString&) = delete;
    // Overwrites the bytes in place (same length).
    void overwrite(std::string_view bytes) {
        ASSERT_EQ(bytes.size(), ZSTR_LEN(s));
        std::memcpy(ZSTR_VAL(s), bytes.data(), bytes.size());
    }
};

// A function record built by hand for shapes the engine rarely makes.
struct TestFunction {
    zend_function f;
    zend_class_entry ce;
    TestFunction(zend_string* name, zend_string* scope_name, bool has_scope, uint32_t flags) {
        std::memset(&f, 0, sizeof f);
        std::memset(&ce, 0, sizeof ce);
        f.type = ZEND_INTERNAL_FUNCTION;
        f.common.function_name = name;
        f.common.fn_flags = flags;
        ce.name = scope_name;
        f.common.scope = has_scope ? &ce : nullptr;
    }
};

TEST_F(EngineFunctionNames, DisplayNameRules) {
    TestString fn("fn", false), m("m", false), closure("{closure}", false), bad("\xff", false);
    TestString klass("K", true), bad_class("\xe2\x82", true);
    constexpr uint32_t C = ZEND_ACC_CLOSURE, F = ZEND_ACC_FAKE_CLOSURE;
    struct Case {
        zend_string* name;
        zend_string* scope_name;
        bool has_scope;
        uint32_t flags;
        const char* display;
    } cases[] = {
        {fn.s, nullptr, false, 0, "fn"},
        {m.s, klass.s, true, 0, "K::m"},
        {m.s, nullptr, true, 0, "::m"},  // a scope record without a name
        {closure.s, klass.s, true, C, "K::{closure}"},
        {m.s, klass.s, true, F, "K::m"},
        {m.s, klass.s, true, C | F, "m"},
        {fn.s, nullptr, false, C | F, "fn"},
        {nullptr, klass.s, true, 0, "K::"},
        {nullptr, nullptr, false, 0, ""},
        {bad.s, klass.s, true, 0, "K::"},
        {bad.s, nullptr, false, 0, ""},
        {m.s, bad_class.s, true, 0, "::m"},
    };
    for (const auto& c : cases) {
        TestFunction t(c.name, c.scope_name, c.has_scope, c.flags);
        EXPECT_EQ(name_of(&t.f), c.display) << c.display;
    }
    TestFunction nameless(nullptr, klass.s, true, 0);
    EXPECT_FALSE(zend::function_own_name(&nameless.f).has_value());
    TestFunction invalid(bad.s, nullptr, false, 0);
    ASSERT_TRUE(zend::function_own_name(&invalid.f).has_value());
    EXPECT_EQ(*zend::function_own_name(&invalid.f), "");
}

TEST_F(EngineFunctionNames, EngineClassNamesAreInterned) {
    // The cache only helps when the engine's class names are interned.
    const zend_function* f = enginetest::find_method("app\\repo", "find");
    ASSERT_TRUE(f && f->common.scope);
    EXPECT_TRUE(ZSTR_IS_INTERNED(f->common.scope->name));
    const zend_function* g = enginetest::find_method("app\\repo", "all");
    ASSERT_TRUE(g);
    EXPECT_EQ(f->common.scope->name, g->common.scope->name);
}

TEST_F(EngineFunctionNames, InternedStringsAreDecodedOnceUntilReset) {
    TestString s("Alpha", true);
    EXPECT_EQ(zend::get_string_interned(s.s), "Alpha");
    s.overwrite("Bravo");
    EXPECT_EQ(zend::get_string_interned(s.s), "Alpha") << "served from the cache";
    EXPECT_EQ(zend::get_string_owned(s.s), "Bravo") << "the plain reader never caches";
    zend::reset_string_cache();
    EXPECT_EQ(zend::get_string_interned(s.s), "Bravo");

    // An invalid text is cached as the empty text, too.
    TestString bad("\xff\xff", true);
    EXPECT_EQ(zend::get_string_interned(bad.s), "");
    bad.overwrite("ok");
    EXPECT_EQ(zend::get_string_interned(bad.s), "");
    zend::reset_string_cache();
    EXPECT_EQ(zend::get_string_interned(bad.s), "ok");

    // A string that is not interned can be freed and its address reused
    // within the request: it is decoded every time.
    TestString plain("Alpha", false);
    EXPECT_EQ(zend::get_string_interned(plain.s), "Alpha");
    plain.overwrite("Bravo");
    EXPECT_EQ(zend::get_string_interned(plain.s), "Bravo");

    EXPECT_EQ(zend::get_string_interned(nullptr), "");
}

TEST_F(EngineFunctionNames, ClassPartComesFromTheCacheAndFunctionPartIsFresh) {
    TestString klass("Alpha", true);
    TestString method("run", true);
    TestFunction t(method.s, klass.s, true, 0);
    EXPECT_EQ(name_of(&t.f), "Alpha::run");
    klass.overwrite("Bravo");
    method.overwrite("hop");
    EXPECT_EQ(name_of(&t.f), "Alpha::hop");
    zend::reset_string_cache();
    EXPECT_EQ(name_of(&t.f), "Bravo::hop");
}

namespace {
// A frame's location as an aggregate keeps it: the file only when its name
// is valid UTF-8 (the string pool's rule), the line only when it is not 0.
struct Located {
    std::optional<String> file;
    std::optional<uint32_t> line;
};
Located located(const void* execute_data) {
    const zend::SourceView v = zend::source_location_view(execute_data);
    Located l;
    if (v.file_source && utf8::is_valid(v.file)) l.file = to_string(v.file);
    if (v.line != 0) l.line = v.line;
    return l;
}
}  // namespace

TEST(EngineStrings, OwnedCopiesUnderTheStrictTextRule) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        {"ok\xff", ""},
        {"\xc3", ""},                 // cut sequence
        {"\xc0\xaf", ""},             // overlong
        {"\xed\xbf\xbf", ""},         // surrogate
        {"\xf4\x90\x80\x80", ""},     // above U+10FFFF
    };
    for (const auto& c : cases) {
        TestString s(c.bytes, false);
        String out = zend::get_string_owned(s.s);
        EXPECT_EQ(std::string_view(out), c.text);
    }
    EXPECT_EQ(zend::get_string_owned(nullptr), "");
}

// --- source locations ---------------------------------------------------------

TEST(EngineSourceLocation, UserFramesHaveFileAndLineInternalAndEvalFramesNone) {
    char path[] = "/tmp/cv_engine_location_XXXXXX.php";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    // Fresh names on every run: a function cannot be declared twice.
    static int run = 0;
    const String n = to_string(std::to_string(++run));
    String source("<?php\n\nfunction cv_located_fn" + n + "() {\n    cv_test_hook();\n}\nclass CvLocated" + n +
                  " {\n    public function run() { cv_test_hook(); }\n}\n");
    ASSERT_EQ(write(fd, source.data(), source.size()), static_cast<ssize_t>(source.size()));
    close(fd);

    struct Seen {
        Located hook, caller, outer;
    };
    std::vector<Seen> seen;
    String code("require '");
    code.append(path);
    code.append("'; cv_located_fn" + n + "(); (new CvLocated" + n + ")->run();");
    int runs = enginetest::run_in_hook(
        [&] {
            const zend_execute_data* hook = EG(current_execute_data);
            const zend_execute_data* caller = hook ? hook->prev_execute_data : nullptr;
            const zend_execute_data* outer = caller ? caller->prev_execute_data : nullptr;
            seen.push_back({located(hook), located(caller),
                            located(outer)});
        },
        code);
    unlink(path);
    ASSERT_EQ(runs, 2);
    const uint32_t lines[] = {3, 7};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(seen[i].hook.file.has_value()) << "internal function";
        EXPECT_FALSE(seen[i].hook.line.has_value());
        ASSERT_TRUE(seen[i].caller.file.has_value());
        EXPECT_EQ(*seen[i].caller.file, path);
        EXPECT_EQ(seen[i].caller.line, std::optional<uint32_t>(lines[i]));
        EXPECT_FALSE(seen[i].outer.file.has_value()) << "eval'd code";
        EXPECT_FALSE(seen[i].outer.line.has_value());
    }
}

TEST(EngineSourceLocation, HandMadeFrames) {
    TestString file("/srv/app/x.php", false), empty("", false), bad("/srv/\xff.php", false);
    struct Case {
        zend_uchar type;
        zend_string* filename;
        uint32_t line_start;
        const char* file;  // null: no file
        std::optional<uint32_t> line;
    } cases[] = {
        {ZEND_USER_FUNCTION, file.s, 12, "/srv/app/x.php", 12u},
        {ZEND_USER_FUNCTION, file.s, 0, "/srv/app/x.php", std::nullopt},
        {ZEND_USER_FUNCTION, empty.s, 4, nullptr, 4u},
        {ZEND_USER_FUNCTION, bad.s, 4, nullptr, 4u},
        {ZEND_USER_FUNCTION, nullptr, 4, nullptr, 4u},
        {ZEND_EVAL_CODE, file.s, 1, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line_start " << c.line_start);
        zend_function f;
        std::memset(&f, 0, sizeof f);
        f.op_array.type = c.type;
        f.op_array.filename = c.filename;
        f.op_array.line_start = c.line_start;
        zend_execute_data ex;
        std::memset(&ex, 0, sizeof ex);
        ex.func = &f;
        Located loc = located(&ex);
        EXPECT_EQ(loc.file.has_value(), c.file != nullptr);
        if (c.file && loc.file) { EXPECT_EQ(*loc.file, c.file); }
        EXPECT_EQ(loc.line, c.line);
    }
    zend_execute_data no_func;
    std::memset(&no_func, 0, sizeof no_func);
    EXPECT_FALSE(located(&no_func).file.has_value());
    EXPECT_FALSE(located(nullptr).line.has_value());
}

}  // namespace
}  // namespace callvane
