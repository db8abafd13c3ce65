dnl callvane: profiling extension for PHP (C++20).
PHP_ARG_ENABLE([callvane],
  [whether to enable callvane support],
  [AS_HELP_STRING([--enable-callvane], [Enable callvane support])],
  [yes])

if test "$PHP_CALLVANE" != "no"; then
  PHP_REQUIRE_CXX()

  AC_CHECK_HEADER([brotli/encode.h], [], [AC_MSG_ERROR([brotli headers not found (install libbrotli-dev)])])
  AC_CHECK_HEADER([mimalloc.h], [], [AC_MSG_ERROR([mimalloc headers not found (install libmimalloc-dev)])])
  AC_LANG_PUSH([C++])
  AC_CHECK_HEADER([nlohmann/json.hpp], [], [AC_MSG_ERROR([nlohmann JSON headers not found (install nlohmann-json3-dev)])])
  AC_LANG_POP([C++])

  dnl Every C++ source of the module glue and the library; unit and engine tests and
  dnl test doubles are not part of the extension.
  callvane_sources=`cd "$abs_srcdir" && find glue src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_enginetest.cpp' ! -path 'src/testing/*' | LC_ALL=C sort | tr '\n' ' '`

  callvane_cxxflags="-std=c++20 -O2 -g -fvisibility=hidden -fvisibility-inlines-hidden -fno-omit-frame-pointer -Wall -Wno-unused-parameter -Wno-missing-field-initializers -I@ext_srcdir@/src -I@ext_srcdir@"

  dnl Exports: get_module and the callvane_* entry points only (version script).
  dnl -z nodelete: never unloaded while background threads may still run.
  dnl libc and libstdc++ come before libmimalloc among the needed libraries, so
  dnl that under RTLD_DEEPBIND the module's malloc/free/new/delete bind to the
  dnl system's and mimalloc is reached only through its mi_* functions.
  dnl libtool puts -lstdc++ and -lc behind the libraries it is given, but
  dnl linker options (-Wl,...) behind those: libmimalloc is named there.
  CALLVANE_SHARED_LIBADD="-lbrotlienc -Wl,--version-script=$abs_srcdir/glue/exports.map -Wl,-z,nodelete -Wl,-Bsymbolic -Wl,--push-state,--no-as-needed,-lmimalloc,--pop-state"
  PHP_SUBST(CALLVANE_SHARED_LIBADD)

  PHP_NEW_EXTENSION(callvane, $callvane_sources, $ext_shared, , $callvane_cxxflags, cxx)
fi
