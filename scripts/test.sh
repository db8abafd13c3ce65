#!/usr/bin/env bash
# Installs what is missing, builds callvane, runs every test suite and ends
# with one line "N passed, N failed".
set -u
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || { echo "dependency installation failed"; echo "0 passed, 1 failed"; exit 1; }
CALLVANE_RECONFIGURE=1 bash scripts/build.sh || { echo "extension build failed"; echo "0 passed, 1 failed"; exit 1; }
exec /usr/bin/python3 tests/run_all.py "$@"
