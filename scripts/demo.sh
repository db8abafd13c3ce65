#!/usr/bin/env bash
# Builds callvane, profiles examples/sample.php and shows the decoded profile.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# -n keeps the default ini (and its other profilers) out; PDO SQLite is loaded by hand.
CALLVANE_CALLTREE_THRESHOLD_US=0 php -n -d extension="$PWD/modules/callvane.so" \
  -d extension=pdo -d extension=pdo_sqlite examples/sample.php "$out"
echo "payload: $(stat -c %s "$out") bytes (Brotli-compressed MessagePack)"
/usr/bin/python3 tests/payload/reader.py "$out"
