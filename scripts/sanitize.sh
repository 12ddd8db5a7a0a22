#!/usr/bin/env bash
# Builds everything with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ (or $VLMR_SANITIZE_BUILD_DIR) and runs every test there; any sanitizer report
# fails its test. Arguments go to ctest (e.g. -R test_util). With VLMR_SANITIZE_BUILD_ONLY set it
# only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-clang.sh
jobs=${VLMR_BUILD_JOBS:-$(nproc)}
dir=${VLMR_SANITIZE_BUILD_DIR:-build-sanitize}
# -O0 with line tables: readable reports, and half the compile time of -O1, which optimises the
# sanitizers' checks at great cost (the tests spend most of their time waiting, not computing).
# A tree configured with other flags starts over.
flags="-O0 -gline-tables-only"
if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -qxF "CMAKE_CXX_FLAGS_DEBUG:STRING=$flags" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
bash scripts/configure.sh "$dir" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
  -DVLMR_SANITIZE=ON
cmake --build "$dir" -j "$jobs"
# Only the build (.ci/run builds this tree while the other one's tests run).
[[ -n "${VLMR_SANITIZE_BUILD_ONLY:-}" ]] && exit 0
# Reports name files and lines, and go to files (test programs and the worker they start inherit
# these settings), so that no report goes unseen whatever the test it came from made of it.
reports="$(cd "$dir" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
export ASAN_OPTIONS="log_path=$reports/asan${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$dir"
status=0
# One test per core: under the sanitizers the suite keeps every core busy, and at two per core
# tests that give a reply ten seconds ran out of time.
ctest --output-on-failure -j "${VLMR_TEST_JOBS:-$(nproc)}" --timeout 600 "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "--- $report" >&2
    cat "$report" >&2
  done
  echo "sanitizer reports: $(ls "$reports" | wc -l) (above)" >&2
  status=1
fi
exit "$status"
