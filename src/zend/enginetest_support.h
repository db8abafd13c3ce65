// Helpers of the engine tests (engine_tests binary only): PHP code run in the
// embedded engine, callbacks run from inside PHP calls, and lookups of
// function records.
#pragma once

#include <functional>
#include <string_view>

#include "php.h"

#include "common/alloc.h"

namespace callvane::enginetest {

// An engine value owned by the test; released when it goes out of scope.
class PhpValue {
public:
    PhpValue() { ZVAL_UNDEF(&v_); }
    ~PhpValue() { zval_ptr_dtor(&v_); }
    PhpValue(const PhpValue&) = delete;
    PhpValue& operator=(const PhpValue&) = delete;
    zval* get() { return &v_; }
    const zval* get() const { return &v_; }

private:
    zval v_;
};

// Runs PHP statements at the top level (globals persist between runs). False
// when the code does not compile, leaves an uncaught exception or bails out;
// the reason is printed and stored for last_php_error().
bool run_php(std::string_view statements);

// Runs PHP declarations (classes, functions) once per process, as a class
// cannot be declared twice: the first call with `declared` unset sets it and
// gives run_php's result, later calls give true.
inline bool declare_php_once(bool& declared, std::string_view statements) {
    if (declared) return true;
    declared = true;
    return run_php(statements);
}

// Evaluates one PHP expression into `out` (which must be undefined).
bool eval_php(std::string_view expression, PhpValue& out);

// Why the last run_php/eval_php failed.
const String& last_php_error();

// Runs `body` inside a call of the internal PHP function cv_test_hook() made
// by the PHP statements `code`, so that the engine has a current call frame
// while `body` runs (as it has while the profiler runs). Returns how many
// times `body` ran, or -1 when the code failed.
int run_in_hook(const std::function<void()>& body, std::string_view code = "cv_test_hook();");

// Runs `body` from the function-call observer's begin handler of every
// user function whose name starts with "cv_observed" that `code` calls
// (the profiler's own calls happen there). Returns how many times `body`
// ran, or -1 when the code failed.
int run_in_observed_begin(const std::function<void(zend_execute_data*)>& body, std::string_view code);

// Calls of the internal PHP function cv_side_effect() (which returns 42).
int side_effect_calls();

// Value of the profiler's re-entrancy guard seen by the last call of the
// internal PHP function cv_guard_probe(): 0 or 1, -1 before any call.
int guard_seen_by_probe();
void reset_guard_probe();

// Function records by lower-case name; null when absent.
const zend_function* find_function(std::string_view lc_name);
const zend_function* find_method(std::string_view lc_class, std::string_view lc_method);
const zend_class_entry* find_class(std::string_view lc_class);

}  // namespace callvane::enginetest
