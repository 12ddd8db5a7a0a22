#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${VLMR_BUILD_DIR:-build}"
# Most tests wait on peers, timers and child programs, so several run per core.
ctest --output-on-failure -j "${VLMR_TEST_JOBS:-$((4 * $(nproc)))}" --timeout 300 "$@"
