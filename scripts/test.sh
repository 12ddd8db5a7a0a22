#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${VLMR_BUILD_DIR:-build}"
# Most tests wait on peers, timers and child programs, so two run per core. At four per core the
# tests that drive dockerd took eight times as long as alone (every docker call and container
# start shares the cores with seven other tests and their peers): the longest came within reach
# of its 300 s limit, and tests waiting ten seconds for a child's first line ran out of time.
ctest --output-on-failure -j "${VLMR_TEST_JOBS:-$((2 * $(nproc)))}" --timeout 300 "$@"
