// CALLVANE_ASSERT(cond): checks an invariant that the code around it states in
// a comment. It checks only in builds that define CALLVANE_DEBUG_ASSERTS (the
// unit and engine tests do, see CMakeLists.txt); everywhere else it compiles to
// nothing and `cond` is not evaluated.
//
// Not keyed on NDEBUG like assert(): the extension's phpize build passes no
// NDEBUG, so a plain assert() would stay in the extension, where a check must
// never end the PHP program or cost a call anything. A debug build of the
// extension can ask for them with `make CXXFLAGS='-g -O2 -DCALLVANE_DEBUG_ASSERTS'`.
//
// A failed check writes the condition and its place to stderr and aborts.
// Checks go only where valid input cannot make them fail.
#pragma once

#ifdef CALLVANE_DEBUG_ASSERTS

#include <cstdio>
#include <cstdlib>

namespace callvane {
[[noreturn]] inline void debug_assert_failed(const char* cond, const char* file, int line) noexcept {
    std::fprintf(stderr, "%s:%d: callvane invariant does not hold: %s\n", file, line, cond);
    std::abort();
}
}  // namespace callvane

#define CALLVANE_ASSERT(cond) \
    (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0 : ::callvane::debug_assert_failed(#cond, __FILE__, __LINE__))

#else

// sizeof keeps `cond` compiled (names in it count as used) but never evaluated.
#define CALLVANE_ASSERT(cond) ((void)sizeof(!(cond)))

#endif
