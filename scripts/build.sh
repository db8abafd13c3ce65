#!/usr/bin/env bash
# Builds modules/callvane.so the way PHP users build extensions.
set -eu
cd "$(dirname "$0")/.."
PHPIZE=$(command -v phpize8.2 || command -v phpize)
PHPCONFIG=$(command -v php-config8.2 || command -v php-config)
if [ ! -f Makefile ] || [ config.m4 -nt Makefile ] || [ -n "${CALLVANE_RECONFIGURE:-}" ]; then
  "$PHPIZE" >/dev/null
  ./configure --with-php-config="$PHPCONFIG" >/dev/null
fi
make -j"$(nproc)" >/dev/null
echo "built $(pwd)/modules/callvane.so"
