// The engine test binary's main: starts the PHP engine once through the embed
// SAPI (no php.ini, no extensions loaded from disk), with a small test module
// whose PHP functions and observer let the tests run code inside PHP calls.
#include "php.h"
#include "sapi/embed/php_embed.h"
#include "zend_exceptions.h"
#include "zend_observer.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "common/thread_cells.h"
#include "zend/enginetest_support.h"

namespace callvane {

// The profiler is not linked into this binary; its per-thread cells own none.
void destroy_thread_profiler(ThreadCells&) noexcept {}

}  // namespace callvane

namespace callvane::enginetest {

namespace {

// Borrowed from the caller of run_in_hook and set only while its code runs; when null,
// cv_test_hook just counts the call.
const std::function<void()>* HOOK_BODY = nullptr;
int HOOK_RUNS = 0;
const std::function<void(zend_execute_data*)>* OBSERVED_BODY = nullptr;
int OBSERVED_RUNS = 0;
int SIDE_EFFECT_CALLS = 0;
// Stays -1 until cv_guard_probe runs, so a test can tell "never called" from "called with the flag
// off" (0).
int GUARD_SEEN = -1;
// Holds the latest failure only; a later successful evaluation does not clear it.
String LAST_ERROR;

void record_error(const char* what, std::string_view code) {
    LAST_ERROR = String(what);
    LAST_ERROR.append(" in: ");
    LAST_ERROR.append(code.data(), code.size());
    std::fprintf(stderr, "engine test: %s\n", LAST_ERROR.c_str());
}

// Takes an uncaught exception left by top-level code; true when there was one.
bool take_exception(std::string_view code) {
    if (!EG(exception)) return false;
    zend_object* ex = EG(exception);
    String what("uncaught ");
    what.append(ZSTR_VAL(ex->ce->name), ZSTR_LEN(ex->ce->name));
    zval rv;
    zval* msg = zend_read_property(ex->ce, ex, "message", sizeof("message") - 1, 1, &rv);
    if (msg && Z_TYPE_P(msg) == IS_STRING) {
        what.append(": ");
        what.append(Z_STRVAL_P(msg), Z_STRLEN_P(msg));
    }
    // Clearing releases the exception object, so its class name and message are copied into `what`
    // first.
    zend_clear_exception();
    record_error(what.c_str(), code);
    return true;
}

// zend_eval_stringl behind the engine's bailout guard. No C++ object with a
// destructor lives in this frame, since a bailout jumps over it.
bool eval_guarded(const char* code, size_t len, zval* out) {
    bool ok = false;
    zend_try {
        ok = zend_eval_stringl(code, len, out, "engine test") == SUCCESS;
    } zend_catch {
        ok = false;
    } zend_end_try();
    return ok;
}

// Both checks are needed: evaluation can report success while an exception is still pending, and a
// bailout fails without one. Taking the exception here also keeps it from leaking into the next
// evaluation.
bool eval_checked(std::string_view code, zval* out) {
    const bool ok = eval_guarded(code.data(), code.size(), out);
    const bool threw = take_exception(code);
    // Recorded only when no exception explains the failure, so the more exact "uncaught ..." text
    // is not overwritten.
    if (!ok && !threw) record_error("failed to compile or bailed out", code);
    return ok && !threw;
}

// --- the test module ---------------------------------------------------------

PHP_FUNCTION(cv_test_hook) {
    ZEND_PARSE_PARAMETERS_NONE();
    ++HOOK_RUNS;
    if (HOOK_BODY) (*HOOK_BODY)();
}

// The counter is not reset anywhere here, so a test has to compare its value before and after.
PHP_FUNCTION(cv_side_effect) {
    ZEND_PARSE_PARAMETERS_NONE();
    ++SIDE_EFFECT_CALLS;
    RETURN_LONG(42);
}

PHP_FUNCTION(cv_guard_probe) {
    ZEND_PARSE_PARAMETERS_NONE();
    GUARD_SEEN = thread_cells().in_profiler_hook ? 1 : 0;
    RETURN_TRUE;
}

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_none, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry TEST_FUNCTIONS[] = {
    ZEND_FE(cv_test_hook, arginfo_cv_none)
    ZEND_FE(cv_side_effect, arginfo_cv_none)
    ZEND_FE(cv_guard_probe, arginfo_cv_none)
    ZEND_FE_END
};

// Unlike cv_test_hook, a call made while no body is set is not counted.
void observed_begin(zend_execute_data* execute_data) {
    if (!OBSERVED_BODY) return;
    ++OBSERVED_RUNS;
    (*OBSERVED_BODY)(execute_data);
}

// The engine asks once per function and keeps the answer, so the choice rests on the function
// alone and not on whether OBSERVED_BODY is set at that moment.
zend_observer_fcall_handlers observer_init(zend_execute_data* execute_data) {
    const zend_function* f = execute_data->func;
    static constexpr std::string_view prefix = "cv_observed";
    // substr stops at the end of a shorter name, so "cv_obs" compares unequal, while
    // "cv_observed_add" matches. Only user functions qualify, and methods match by their bare
    // name.
    if (f && f->type == ZEND_USER_FUNCTION && f->common.function_name &&
        std::string_view(ZSTR_VAL(f->common.function_name), ZSTR_LEN(f->common.function_name))
                .substr(0, prefix.size()) == prefix) {
        return {observed_begin, nullptr};
    }
    return {nullptr, nullptr};
}

PHP_MINIT_FUNCTION(cv_engine_test) {
    // Observers must be registered during module startup, before the engine sets up its observer
    // support.
    zend_observer_fcall_register(observer_init);
    return SUCCESS;
}

zend_module_entry TEST_MODULE = {
    STANDARD_MODULE_HEADER,
    "cv_engine_test",
    TEST_FUNCTIONS,
    PHP_MINIT(cv_engine_test),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "1",
    STANDARD_MODULE_PROPERTIES,
};

int startup_with_test_module(sapi_module_struct* sapi) { return php_module_startup(sapi, &TEST_MODULE); }

class EmbeddedEngine : public ::testing::Environment {
public:
    void SetUp() override {
        // No php.ini and no scan directory: only the engine's built-in
        // extensions and the test module are loaded.
        php_embed_module.php_ini_ignore = 1;
        // Must be set before php_embed_init, which calls this startup function.
        php_embed_module.startup = startup_with_test_module;
        // Static because the SAPI keeps the argv pointer after php_embed_init returns.
        static char arg0[] = "engine_tests";
        static char* argv[] = {arg0, nullptr};
        ASSERT_EQ(php_embed_init(1, argv), SUCCESS);
        // A failed ASSERT_EQ returns from SetUp before this line, so TearDown does not shut down
        // an engine that never started.
        started_ = true;
    }
    void TearDown() override {
        if (started_) php_embed_shutdown();
        started_ = false;
    }

private:
    bool started_ = false;
};

}  // namespace

bool run_php(std::string_view statements) { return eval_checked(statements, nullptr); }

// With a result to fill, the engine wraps the code as "return ...;", so it must be an expression;
// run_php passes null and takes whole statements.
bool eval_php(std::string_view expression, PhpValue& out) { return eval_checked(expression, out.get()); }

const String& last_php_error() { return LAST_ERROR; }

// Code that calls cv_test_hook twice gives 2, but -1 if it then throws. Runs must not be nested,
// as the inner one resets the shared body and count.
int run_in_hook(const std::function<void()>& body, std::string_view code) {
    HOOK_BODY = &body;
    HOOK_RUNS = 0;
    const bool ok = run_php(code);
    // Reached after a bailout too, since eval_guarded catches it, so no pointer to the caller's
    // body is left behind.
    HOOK_BODY = nullptr;
    return ok ? HOOK_RUNS : -1;
}

int run_in_observed_begin(const std::function<void(zend_execute_data*)>& body, std::string_view code) {
    OBSERVED_BODY = &body;
    OBSERVED_RUNS = 0;
    const bool ok = run_php(code);
    OBSERVED_BODY = nullptr;
    return ok ? OBSERVED_RUNS : -1;
}

int side_effect_calls() { return SIDE_EFFECT_CALLS; }
int guard_seen_by_probe() { return GUARD_SEEN; }
void reset_guard_probe() { GUARD_SEEN = -1; }

// The engine keys its tables by lowercase name and this is an exact lookup: a mixed-case name
// gives null.
const zend_function* find_function(std::string_view lc_name) {
    return static_cast<const zend_function*>(zend_hash_str_find_ptr(EG(function_table), lc_name.data(), lc_name.size()));
}

const zend_class_entry* find_class(std::string_view lc_class) {
    return static_cast<const zend_class_entry*>(zend_hash_str_find_ptr(EG(class_table), lc_class.data(), lc_class.size()));
}

// Null when either the class or the method is absent; inherited methods are found too, since
// linking copies them into the class's table.
const zend_function* find_method(std::string_view lc_class, std::string_view lc_method) {
    const zend_class_entry* ce = find_class(lc_class);
    if (!ce) return nullptr;
    return static_cast<const zend_function*>(
        zend_hash_str_find_ptr(&ce->function_table, lc_method.data(), lc_method.size()));
}

}  // namespace callvane::enginetest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new callvane::enginetest::EmbeddedEngine);
    return RUN_ALL_TESTS();
}
