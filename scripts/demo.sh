#!/usr/bin/env bash
# Builds callvane, profiles examples/sample.php and shows the decoded profile.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
out=$(mktemp)
trap 'rm -f "$out"' EXIT
CALLVANE_CALLTREE_THRESHOLD_US=0 php -n -d extension="$PWD/modules/callvane.so" examples/sample.php "$out"
echo "payload: $(stat -c %s "$out") bytes (Brotli-compressed MessagePack)"
/usr/bin/python3 tests/payload/reader.py "$out"
