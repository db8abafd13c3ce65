#!/usr/bin/env bash
# Builds modules/callvane.so the way PHP users build extensions.
set -eu
cd "$(dirname "$0")/.."
PHPIZE=$(command -v phpize8.2 || command -v phpize)
PHPCONFIG=$(command -v php-config8.2 || command -v php-config)
# configure takes the list of sources (config.m4): a source added, renamed or
# removed since the last configure calls for another one.
SOURCES=$(find glue src -name '*.cpp' ! -name '*_test.cpp' ! -name '*_enginetest.cpp' ! -path 'src/testing/*' | LC_ALL=C sort)
if [ ! -f Makefile ] || [ config.m4 -nt Makefile ] || [ -n "${CALLVANE_RECONFIGURE:-}" ] ||
   [ "$SOURCES" != "$(cat .callvane-sources 2>/dev/null)" ]; then
  "$PHPIZE" >/dev/null
  ./configure --with-php-config="$PHPCONFIG" >/dev/null
  printf '%s' "$SOURCES" > .callvane-sources
fi
# A build tree from before a source file was renamed or removed still has
# dependency files naming it: start that tree afresh once.
make -j"$(nproc)" >/dev/null || { make clean >/dev/null 2>&1; find src glue -name '*.dep' -delete; make -j"$(nproc)" >/dev/null; }
echo "built $(pwd)/modules/callvane.so"
