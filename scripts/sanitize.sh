#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $VLMR_SANITIZE_BUILD_DIR) and runs every test there; any sanitizer report
# fails its test. Arguments go to ctest (e.g. -R test_util).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-clang.sh
jobs=${VLMR_BUILD_JOBS:-$(nproc)}
dir=${VLMR_SANITIZE_BUILD_DIR:-build-sanitize}
if [[ ! -f "$dir/build.ninja" ]]; then
  # -O1 with line tables: readable reports at a fraction of the cost of full debug builds.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DVLMR_SANITIZE=ON
fi
cmake --build "$dir" -j "$jobs"
# Reports name files and lines; test programs and the worker they start inherit these.
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
