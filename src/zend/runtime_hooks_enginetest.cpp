// The runtime-event hooks against the real engine: they record into the
// thread's store only while the flags ask for it, chain to hooks another
// extension put in place before and after callvane, survive a fatal compile
// error in the chain, and uninstall puts back only what is still callvane's.
#include "php.h"
#include "zend_compile.h"
#include "zend_exceptions.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread_cells.h"
#include "flags.h"
#include "structs/runtime_events.h"
#include "zend/enginetest_support.h"
#include "zend/runtime_hooks.h"

namespace callvane {

// The hooks' store; in the extension it is the thread profiler's.
RuntimeEvents& thread_runtime_events() {
    static RuntimeEvents events;
    return events;
}

namespace {

using enginetest::run_php;
using CompileFn = zend_op_array* (*)(zend_file_handle*, int);
using ExceptionFn = void (*)(zend_object*);

// Two other extensions' hooks: "below" is installed before callvane, "above"
// after it; each counts its calls and chains to what it found.
CompileFn BELOW_NEXT_COMPILE = nullptr;
CompileFn ABOVE_NEXT_COMPILE = nullptr;
ExceptionFn BELOW_NEXT_THROW = nullptr;
ExceptionFn ABOVE_NEXT_THROW = nullptr;
int BELOW_COMPILES = 0, ABOVE_COMPILES = 0, BELOW_THROWS = 0, ABOVE_THROWS = 0;

zend_op_array* below_compile(zend_file_handle* h, int type) {
    ++BELOW_COMPILES;
    return BELOW_NEXT_COMPILE(h, type);
}
zend_op_array* above_compile(zend_file_handle* h, int type) {
    ++ABOVE_COMPILES;
    return ABOVE_NEXT_COMPILE(h, type);
}
void below_throw(zend_object* ex) {
    ++BELOW_THROWS;
    if (BELOW_NEXT_THROW) BELOW_NEXT_THROW(ex);
}
void above_throw(zend_object* ex) {
    ++ABOVE_THROWS;
    if (ABOVE_NEXT_THROW) ABOVE_NEXT_THROW(ex);
}

constexpr uint64_t EVENT_FLAGS =
    CallvaneFeatureFlags::ERRORS | CallvaneFeatureFlags::EXCEPTIONS | CallvaneFeatureFlags::FILE_COMPILATION;

class EngineRuntimeHooks : public ::testing::Test {
protected:
    void SetUp() override {
        engine_compile_ = zend_compile_file;
        engine_throw_ = zend_throw_exception_hook;
        thread_runtime_events() = RuntimeEvents();
        BELOW_COMPILES = ABOVE_COMPILES = BELOW_THROWS = ABOVE_THROWS = 0;
        char dir_template[] = "/tmp/cv_hooks_XXXXXX";
        ASSERT_TRUE(mkdtemp(dir_template));
        dir_ = dir_template;
        write_file("ok.php", "<?php return 41 + 1;");
        write_file("broken.php", "<?php echo 'x'; break;");  // a fatal compile error
    }
    void TearDown() override {
        thread_cells().active_feature_flags = 0;
        runtime_hooks::uninstall();
        zend_compile_file = engine_compile_;
        zend_throw_exception_hook = engine_throw_;
        for (const char* f : {"ok.php", "broken.php"}) std::remove((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    void write_file(const char* name, const char* text) {
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Includes the file, throws and catches one exception and raises a
    // warning that a user error handler takes.
    bool run_events(const char* file) {
        std::string code = "if ((include '" + path(file) + "') !== 42) throw new Exception('bad include');\n"
                           "try { throw new LogicException('caught', 3); } catch (LogicException $e) {}\n"
                           "set_error_handler(function () { return true; });\n"
                           "trigger_error('handled', E_USER_WARNING);\n"
                           "restore_error_handler();\n";
        return run_php(code);
    }

    CompileFn engine_compile_ = nullptr;
    ExceptionFn engine_throw_ = nullptr;
    std::string dir_;
};

TEST_F(EngineRuntimeHooks, PassThroughWhileNoSpanAsksAndRestoreOnUninstall) {
    runtime_hooks::install();
    EXPECT_NE(zend_compile_file, engine_compile_);
    EXPECT_NE(zend_throw_exception_hook, engine_throw_);
    thread_cells().active_feature_flags = CallvaneFeatureFlags::WALL_TIME | CallvaneFeatureFlags::MAGIC_METHODS;
    ASSERT_TRUE(run_events("ok.php")) << enginetest::last_php_error();
    EXPECT_TRUE(thread_runtime_events().is_empty());

    // Each flag asks for its own kind only.
    thread_cells().active_feature_flags = CallvaneFeatureFlags::EXCEPTIONS;
    ASSERT_TRUE(run_events("ok.php"));
    const RuntimeEvents& ev = thread_runtime_events();
    EXPECT_EQ(ev.exception_count, 1u);
    EXPECT_EQ(ev.compile_count, 0u);
    EXPECT_EQ(ev.error_bucket_count(), 0u);

    runtime_hooks::uninstall();
    EXPECT_EQ(zend_compile_file, engine_compile_);
    EXPECT_EQ(zend_throw_exception_hook, engine_throw_);
}

TEST_F(EngineRuntimeHooks, ChainsToHooksBeforeAndAfterIt) {
    BELOW_NEXT_COMPILE = zend_compile_file;
    zend_compile_file = below_compile;
    BELOW_NEXT_THROW = zend_throw_exception_hook;
    zend_throw_exception_hook = below_throw;
    runtime_hooks::install();
    ABOVE_NEXT_COMPILE = zend_compile_file;
    zend_compile_file = above_compile;
    ABOVE_NEXT_THROW = zend_throw_exception_hook;
    zend_throw_exception_hook = above_throw;

    thread_cells().active_feature_flags = EVENT_FLAGS;
    ASSERT_TRUE(run_events("ok.php")) << enginetest::last_php_error();
    EXPECT_EQ(BELOW_COMPILES, 1);
    EXPECT_EQ(ABOVE_COMPILES, 1);
    EXPECT_EQ(BELOW_THROWS, 1);
    EXPECT_EQ(ABOVE_THROWS, 1);
    const RuntimeEvents& ev = thread_runtime_events();
    EXPECT_EQ(ev.compile_count, 1u);
    ASSERT_EQ(ev.compiled_files.size(), 1u);
    EXPECT_EQ(std::string_view(ev.compiled_files[0]), path("ok.php"));
    EXPECT_EQ(ev.exception_count, 1u);
    ASSERT_EQ(ev.exception_samples.size(), 1u);
    EXPECT_EQ(ev.exception_samples[0].class_name, "LogicException");
    EXPECT_EQ(ev.exception_samples[0].message, "caught");
    EXPECT_EQ(ev.exception_samples[0].file, "engine test");
    EXPECT_EQ(ev.exception_samples[0].line, 2u);
    EXPECT_EQ(ev.error_count(ErrorBucket::Warning), 1u);  // taken by the user handler, counted all the same
    ASSERT_EQ(ev.error_samples.size(), 1u);
    EXPECT_EQ(ev.error_samples[0].message, "handled");

    // A fatal compile error bails out through all three compile hooks: it is
    // still recorded (the compilation and the error), and the engine's own
    // handler gets the bailout.
    EXPECT_FALSE(run_php("include '" + path("broken.php") + "';"));
    EXPECT_EQ(BELOW_COMPILES, 2);
    EXPECT_EQ(ABOVE_COMPILES, 2);
    EXPECT_EQ(ev.compile_count, 2u);
    ASSERT_EQ(ev.compiled_files.size(), 2u);
    EXPECT_EQ(std::string_view(ev.compiled_files[1]), path("broken.php"));
    EXPECT_EQ(ev.error_count(ErrorBucket::Error), 1u);
    ASSERT_TRUE(run_php("$cv_after_bailout = 1;")) << enginetest::last_php_error();

    // Uninstall while the later extension's hooks sit on top: they stay, and
    // callvane's keep chaining below them.
    runtime_hooks::uninstall();
    EXPECT_EQ(zend_compile_file, above_compile);
    EXPECT_EQ(zend_throw_exception_hook, above_throw);
    ASSERT_TRUE(run_events("ok.php"));
    EXPECT_EQ(BELOW_COMPILES, 3);
    EXPECT_EQ(BELOW_THROWS, 2);

    // The later extension goes; callvane's hooks are on top again and the
    // next uninstall puts back the earlier extension's.
    zend_compile_file = ABOVE_NEXT_COMPILE;
    zend_throw_exception_hook = ABOVE_NEXT_THROW;
    runtime_hooks::uninstall();
    EXPECT_EQ(zend_compile_file, below_compile);
    EXPECT_EQ(zend_throw_exception_hook, below_throw);
    ASSERT_TRUE(run_events("ok.php"));
    EXPECT_EQ(BELOW_COMPILES, 4);
    EXPECT_EQ(ABOVE_COMPILES, 3);
    EXPECT_EQ(ev.compile_count, 3u);  // the last include no longer passed through callvane
}

}  // namespace
}  // namespace callvane
