// PHP functions called by name from the library, against the real engine:
// results, failures, pending and raised exceptions, the program's JSON error
// state, the re-entrancy guard and the OPcache probe.
#include "php.h"
#include "zend_exceptions.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "common/thread_cells.h"
#include "glue/php_calls.h"
#include "glue/zval_cells.h"
#include "zend/enginetest_support.h"
#include "zend/utils.h"
#include "zend/zval.h"

namespace callvane {
namespace {

using enginetest::eval_php;
using enginetest::PhpValue;
using enginetest::run_in_hook;
using enginetest::run_php;
using Kind = ZvalValue::Kind;

void declare_test_code() {
    static bool declared = false;
    ASSERT_TRUE(enginetest::declare_php_once(declared, R"PHP(
function cv_user_pair($x = 'none') { return [$x, 'ok']; }
function cv_user_thrower() { throw new RuntimeException('boom'); }
function cv_observed_target() { return 'ran'; }
function cv_observed_args($a, $b) { return $a . '-' . $b; }
class CvThrowingJson implements JsonSerializable {
    public function jsonSerialize(): mixed { throw new LogicException('not serialisable'); }
}
class CvNestedThrowingJson implements JsonSerializable {
    public function jsonSerialize(): mixed { return ['inner' => new CvThrowingJson]; }
}
class CvCounter { public function get() { return 7; } }
)PHP")) << enginetest::last_php_error();
}

class EnginePhpCalls : public ::testing::Test {
protected:
    void SetUp() override { declare_test_code(); }
};

// An argument cell holding a copy of a PHP value (released with callvane_zval_free).
zval* cell_of(const char* php) {
    PhpValue v;
    if (!eval_php(php, v)) {
        ADD_FAILURE() << enginetest::last_php_error();
        return nullptr;
    }
    zval* cell = static_cast<zval*>(std::malloc(sizeof(zval)));
    ZVAL_COPY(cell, v.get());
    return cell;
}

// Calls `name` with the argument made by `arg_php` (none when null) and
// converts the result; the argument and the result are released.
ZvalValue call(std::string_view name, const char* arg_php = nullptr) {
    zval* arg = arg_php ? cell_of(arg_php) : nullptr;
    zend::utils::PhpResult r = zend::utils::call_php_function(name, arg);
    ZvalValue v = ZvalExt::to_value(r.cell);
    zend::utils::destroy(r);
    callvane_zval_free(arg);
    return v;
}

TEST_F(EnginePhpCalls, ExistingFunctionsReturnTheirValue) {
    int runs = run_in_hook([] {
        ZvalValue len = call("strlen", "'hello'");
        ASSERT_EQ(len.kind(), Kind::Long);
        EXPECT_EQ(len.as_long(), 5);

        // A cell made by the glue, with a NUL inside, reaches PHP whole.
        zval* arg = callvane_zval_new_stringl("a\0b", 3);
        zend::utils::PhpResult r = zend::utils::call_php_function("strlen", arg);
        EXPECT_EQ(ZvalExt::to_value(r.cell).as_long(), 3);
        zend::utils::destroy(r);
        callvane_zval_free(arg);

        EXPECT_EQ(call("strtoupper", "'abc'").as_string(), "ABC");
        ZvalValue version = call("phpversion");
        ASSERT_EQ(version.kind(), Kind::String);
        EXPECT_EQ(version.as_string().substr(0, 2), "8.");
        EXPECT_EQ(call("json_encode", "['a' => 1, 'b' => [true, null]]").as_string(), R"({"a":1,"b":[true,null]})");

        ZvalValue pair = call("cv_user_pair", "'hi'");
        ASSERT_EQ(pair.kind(), Kind::Array);
        EXPECT_EQ(pair.as_array()->at(String("0")).as_string(), "hi");
        EXPECT_EQ(pair.as_array()->at(String("1")).as_string(), "ok");
        // Called with no argument, the default applies.
        EXPECT_EQ(call("cv_user_pair").as_array()->at(String("0")).as_string(), "none");
        // Function names are case-insensitive in PHP.
        EXPECT_EQ(call("STRLEN", "'abcd'").as_long(), 4);

        const int before = enginetest::side_effect_calls();
        EXPECT_EQ(call("cv_side_effect").as_long(), 42);
        EXPECT_EQ(enginetest::side_effect_calls(), before + 1);
        EXPECT_EQ(EG(exception), nullptr);
    });
    EXPECT_EQ(runs, 1);
}

// Each of these fails inside the engine; the result must be undefined and the
// program must find no exception of ours afterwards.
struct FailingCall {
    const char* label;
    std::string_view name;
    const char* arg_php;
};
const FailingCall FAILING_CALLS[] = {
    {"unknown function", "cv_no_such_function", nullptr},
    {"missing argument", "str_repeat", "'x'"},
    {"wrong argument type", "strlen", "[1]"},
    {"user function throws", "cv_user_thrower", nullptr},
    {"jsonSerialize throws", "json_encode", "new CvThrowingJson"},
    {"nested jsonSerialize throws", "json_encode", "[1, new CvNestedThrowingJson]"},
    {"method name without object", "CvCounter::get", nullptr},
};

TEST_F(EnginePhpCalls, FailedCallsGiveUndefinedAndLeaveNoException) {
    for (const auto& c : FAILING_CALLS) {
        SCOPED_TRACE(c.label);
        int runs = run_in_hook([&] {
            ZvalValue v = call(c.name, c.arg_php);
            EXPECT_EQ(v.kind(), Kind::Undef);
            EXPECT_EQ(EG(exception), nullptr);
            // The engine still calls functions normally afterwards.
            EXPECT_EQ(call("strlen", "'abc'").as_long(), 3);
        }, "cv_test_hook(); $cv_after_failure = 'continued';");
        EXPECT_EQ(runs, 1);
        PhpValue after;
        ASSERT_TRUE(eval_php("$cv_after_failure", after));
        EXPECT_STREQ(Z_STRVAL_P(after.get()), "continued");
        ASSERT_TRUE(run_php("unset($cv_after_failure);"));
    }
}

TEST_F(EnginePhpCalls, NamesThatCannotBePassedCallNothing) {
    int runs = run_in_hook([] {
        const int before = enginetest::side_effect_calls();
        const std::string_view names[] = {
            std::string_view("cv_side_effect\0x", 16),  // would reach cv_side_effect when cut at the NUL
            std::string_view("\0cv_side_effect", 15),
            "",
        };
        for (std::string_view name : names) {
            zend::utils::PhpResult r = zend::utils::call_php_function(name);
            EXPECT_EQ(Z_TYPE_P(reinterpret_cast<zval*>(r.cell)), IS_UNDEF);
            zend::utils::destroy(r);
        }
        EXPECT_EQ(enginetest::side_effect_calls(), before);
        EXPECT_EQ(EG(exception), nullptr);
    });
    EXPECT_EQ(runs, 1);
}

TEST_F(EnginePhpCalls, NothingIsCalledWhileAnExceptionIsPending) {
    int runs = run_in_hook([] {
        zend_throw_exception(zend_ce_exception, "the program's own", 0);
        zend_object* pending = EG(exception);
        ASSERT_NE(pending, nullptr);
        const int before = enginetest::side_effect_calls();
        for (const char* name : {"cv_side_effect", "cv_no_such_function", "json_encode"}) {
            ZvalValue v = call(name);
            EXPECT_EQ(v.kind(), Kind::Undef) << name;
            EXPECT_EQ(EG(exception), pending) << name;
        }
        EXPECT_EQ(enginetest::side_effect_calls(), before);
        zend_clear_exception();
    });
    EXPECT_EQ(runs, 1);

    // The pending exception reaches the program unchanged.
    int runs2 = run_in_hook([] {
        zend_throw_exception(zend_ce_exception, "the program's own", 0);
        call("cv_side_effect");
    }, "$cv_caught = null; try { cv_test_hook(); } catch (Exception $e) { $cv_caught = $e->getMessage(); }");
    EXPECT_EQ(runs2, 1);
    PhpValue caught;
    ASSERT_TRUE(eval_php("$cv_caught", caught));
    ASSERT_EQ(Z_TYPE_P(caught.get()), IS_STRING);
    EXPECT_STREQ(Z_STRVAL_P(caught.get()), "the program's own");
}

TEST_F(EnginePhpCalls, ProgramsJsonErrorStateIsUntouched) {
    struct Case {
        const char* program;  // sets the program's json_last_error()
        long expected;
    } cases[] = {
        {"json_decode('{');", 4},             // JSON_ERROR_SYNTAX
        {"json_decode('1');", 0},             // JSON_ERROR_NONE
        {"json_encode(\"\\xff\");", 5},       // JSON_ERROR_UTF8
        {"json_decode('[[1]]', true, 1);", 1},  // JSON_ERROR_DEPTH
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        String code(c.program);
        code.append(" cv_test_hook(); $cv_json_error = json_last_error();");
        int runs = run_in_hook([] {
            EXPECT_EQ(call("json_encode", "['valid' => 1]").as_string(), R"({"valid":1})");
            ZvalValue bad = call("json_encode", "\"\\xff\"");  // fails with JSON_ERROR_UTF8
            EXPECT_EQ(bad.kind(), Kind::Bool);
            EXPECT_FALSE(bad.as_bool());
            EXPECT_EQ(call("json_encode", "NAN").kind(), Kind::Bool);  // JSON_ERROR_INF_OR_NAN
            EXPECT_EQ(call("json_encode", "new CvThrowingJson").kind(), Kind::Undef);
            EXPECT_EQ(call("json_decode", "'{'").kind(), Kind::Null);
        }, code);
        EXPECT_EQ(runs, 1);
        PhpValue err;
        ASSERT_TRUE(eval_php("$cv_json_error", err));
        ASSERT_EQ(Z_TYPE_P(err.get()), IS_LONG);
        EXPECT_EQ(Z_LVAL_P(err.get()), c.expected);
        // The program's own encoder still works (its depth was not disturbed).
        PhpValue again;
        ASSERT_TRUE(eval_php("json_encode([[1, [2]]], 0, 3)", again));
        ASSERT_EQ(Z_TYPE_P(again.get()), IS_STRING);
        EXPECT_STREQ(Z_STRVAL_P(again.get()), "[[1,[2]]]");
    }
}

TEST_F(EnginePhpCalls, ReentrancyGuardIsSetDuringTheCallAndRestoredAfter) {
    struct Case {
        bool initially;
        const char* name;
        bool reaches_probe;
    } cases[] = {
        {false, "cv_guard_probe", true},
        {true, "cv_guard_probe", true},
        {false, "cv_no_such_function", false},
        {true, "cv_no_such_function", false},
        {false, "cv_user_thrower", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " guard " << c.initially);
        int runs = run_in_hook([&] {
            ThreadCells& cells = thread_cells();
            cells.in_profiler_hook = c.initially;
            enginetest::reset_guard_probe();
            call(c.name);
            EXPECT_EQ(cells.in_profiler_hook, c.initially);
            EXPECT_EQ(enginetest::guard_seen_by_probe(), c.reaches_probe ? 1 : -1);
            cells.in_profiler_hook = false;
        });
        EXPECT_EQ(runs, 1);
    }
}

TEST_F(EnginePhpCalls, CallsFromAnObserverBeginLeaveTheObservedCallIntact) {
    // The profiler calls PHP functions from the begin handler of the call it
    // observes; failures there must not disturb that call.
    int runs = enginetest::run_in_observed_begin(
        [](zend_execute_data* observed) {
            ASSERT_EQ(EG(current_execute_data), observed);
            const zend_op* opline = observed->opline;
            for (const auto& c : FAILING_CALLS) {
                EXPECT_EQ(call(c.name, c.arg_php).kind(), Kind::Undef) << c.label;
                EXPECT_EQ(EG(exception), nullptr) << c.label;
                // The observed frame goes on where it was, not at the engine's
                // exception handler.
                EXPECT_EQ(observed->opline, opline) << c.label;
            }
            EXPECT_EQ(call("strlen", "'abcdef'").as_long(), 6);
        },
        R"PHP(
$cv_obs = [];
try {
    $cv_obs[] = cv_observed_target();
    $cv_obs[] = cv_observed_args('x', 'y');
} catch (Throwable $e) {
    $cv_obs[] = 'caught ' . get_class($e);
}
)PHP");
    EXPECT_EQ(runs, 2);
    PhpValue obs;
    ASSERT_TRUE(eval_php("implode(',', $cv_obs)", obs));
    EXPECT_STREQ(Z_STRVAL_P(obs.get()), "ran,x-y");
}

TEST_F(EnginePhpCalls, GlueCallsAMethodOfTheObjectCell) {
    int runs = run_in_hook([] {
        zval* object = cell_of("new CvCounter");
        zval result = callvane_zval_call_function("get", object, nullptr);
        EXPECT_EQ(Z_TYPE(result), IS_LONG);
        EXPECT_EQ(Z_LVAL(result), 7);
        callvane_zval_ptr_dtor(&result);
        callvane_zval_free(object);

        // A cell that holds no object is no object.
        zval* not_object = callvane_zval_new_string("CvCounter");
        zval* arg = callvane_zval_new_string("four");
        zval len = callvane_zval_call_function("strlen", not_object, arg);
        EXPECT_EQ(Z_TYPE(len), IS_LONG);
        EXPECT_EQ(Z_LVAL(len), 4);
        callvane_zval_free(arg);
        callvane_zval_free(not_object);

        zval none = callvane_zval_call_function(nullptr, nullptr, nullptr);
        EXPECT_EQ(Z_TYPE(none), IS_UNDEF);
    });
    EXPECT_EQ(runs, 1);
}

TEST_F(EnginePhpCalls, ResultsAndArgumentsAreReleased) {
    int runs = run_in_hook([] {
        auto round = [] {
            call("strtoupper", "'some text to upper-case'");
            call("json_encode", "['k' => str_repeat('v', 100)]");
            call("cv_no_such_function");
            call("json_encode", "new CvThrowingJson");
            call("cv_user_pair", "[1, 2, 3]");
        };
        round();  // warm-up: first calls fill the engine's caches
        round();
        const size_t before = zend_memory_usage(0);
        for (int i = 0; i < 50; ++i) round();
        EXPECT_EQ(zend_memory_usage(0), before);

        zend::utils::PhpResult r = zend::utils::call_php_function("str_repeat", nullptr);
        zend::utils::destroy(r);
        zend::utils::destroy(r);  // a destroyed result is undefined; destroying it again is harmless
        EXPECT_EQ(Z_TYPE_P(reinterpret_cast<zval*>(r.cell)), IS_UNDEF);
    });
    EXPECT_EQ(runs, 1);
}

// The library's own calls raise warnings and notices of their own; none of
// them may reach the program: not its output, not error_get_last(), not its
// error handler. Its own errors afterwards are reported as before.
TEST_F(EnginePhpCalls, OwnErrorsNeverReachTheProgram) {
    ASSERT_TRUE(run_php(R"PHP(
function cv_noisy() { trigger_error('notice of ours', E_USER_NOTICE); echo ''; return hex2bin('abc'); }
)PHP")) << enginetest::last_php_error();
    const auto program_cb = zend_error_cb;
    auto noisy_calls = [] {
        EXPECT_EQ(call("hex2bin", "'abc'").kind(), Kind::Bool);  // a warning, and false
        EXPECT_EQ(call("trigger_error", "'deprecated of ours'").kind(), Kind::Bool);
        EXPECT_EQ(call("cv_noisy").kind(), Kind::Bool);
    };
    const char* setups[] = {
        // shown and recorded
        "ini_set('display_errors', '1'); ini_set('log_errors', '0'); error_reporting(E_ALL);",
        // a handler of the program's own
        "$cv_handled = []; set_error_handler(function ($no, $msg) { $GLOBALS['cv_handled'][] = $msg; return true; });",
    };
    for (const char* setup : setups) {
        SCOPED_TRACE(setup);
        String code("$cv_handled = []; ");
        code.append(setup);
        code.append(R"PHP(
@trigger_error('the program\'s own', E_USER_WARNING);
$cv_before = error_get_last()['message'] ?? 'none';
$cv_handled_before = count($cv_handled);
ob_start();
cv_test_hook();
$cv_output = ob_get_clean();
$cv_same_last = (error_get_last()['message'] ?? 'none') === $cv_before;
$cv_handled_by_program = count($cv_handled) - $cv_handled_before;
restore_error_handler();
@hex2bin('abc');
$cv_later = error_get_last()['message'] ?? 'none';
)PHP");
        int runs = run_in_hook(noisy_calls, code);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(zend_error_cb, program_cb);
        PhpValue output, same_last, handled, later;
        ASSERT_TRUE(eval_php("$cv_output", output));
        ASSERT_TRUE(eval_php("$cv_same_last", same_last));
        ASSERT_TRUE(eval_php("$cv_handled_by_program", handled));
        ASSERT_TRUE(eval_php("$cv_later", later));
        EXPECT_STREQ(Z_STRVAL_P(output.get()), "");
        EXPECT_EQ(Z_TYPE_P(same_last.get()), IS_TRUE);
        EXPECT_EQ(Z_LVAL_P(handled.get()), 0);
        EXPECT_NE(std::string_view(Z_STRVAL_P(later.get())).find("Hexadecimal input string must have an even length"),
                  std::string_view::npos);
    }
    ASSERT_TRUE(run_php("error_clear_last();"));
}

// A fatal error inside the library's call ends the request as PHP ends it:
// reported through the program's error callback, which is back in place.
TEST_F(EnginePhpCalls, FatalErrorInsideACallIsReportedAsPhpWould) {
    // An error the engine cannot go on after (here a compile error).
    ASSERT_TRUE(run_php("function cv_fatal() { eval('function cv_fatal_twice() {} function cv_fatal_twice() {}'); }"))
        << enginetest::last_php_error();
    const auto program_cb = zend_error_cb;
    const int saved_mask = EG(user_error_handler_error_reporting);
    // The request ends inside the hook (the harness reports a bailout).
    int runs = run_in_hook([] { call("cv_fatal"); }, "ini_set('display_errors', '0'); cv_test_hook();");
    EXPECT_EQ(runs, -1);
    EXPECT_EQ(zend_error_cb, program_cb);
    EXPECT_EQ(EG(user_error_handler_error_reporting), saved_mask);
    PhpValue last;
    ASSERT_TRUE(eval_php("error_get_last()['message'] ?? 'none'", last));
    EXPECT_EQ(std::string_view(Z_STRVAL_P(last.get())).substr(0, 30), "Cannot redeclare cv_fatal_twic");
    ASSERT_TRUE(run_php("error_clear_last();"));
}

TEST(EngineOpcacheProbe, FalseWithoutOpcacheTrueMechanismForLoadedExtensions) {
    int runs = run_in_hook([] {
        EXPECT_FALSE(zend::utils::is_opcache_loaded());
        // The same probe answers true for an extension that is loaded.
        EXPECT_TRUE(call("extension_loaded", "'json'").as_bool());
        EXPECT_EQ(call("extension_loaded", "'Zend OPcache'").kind(), Kind::Bool);
        EXPECT_FALSE(call("extension_loaded", "'Zend OPcache'").as_bool());
        EXPECT_EQ(EG(exception), nullptr);

        // No answer from extension_loaded (here: nothing is called while an
        // exception is pending) is no OPcache.
        zend_throw_exception(zend_ce_exception, "pending", 0);
        EXPECT_FALSE(zend::utils::is_opcache_loaded());
        zend_clear_exception();

        // Nothing was loaded as a Zend extension from an ini file.
        ZvalValue zend_extensions = call("get_loaded_extensions", "true");
        ASSERT_EQ(zend_extensions.kind(), Kind::Array);
        EXPECT_TRUE(zend_extensions.as_array()->empty());
    });
    EXPECT_EQ(runs, 1);
    // At the top level of the program too (no PHP frame below the probe).
    EXPECT_FALSE(zend::utils::is_opcache_loaded());
}

}  // namespace
}  // namespace callvane
