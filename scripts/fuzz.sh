#!/usr/bin/env bash
# Builds the fuzz targets against libFuzzer (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ (or $VLMR_FUZZ_BUILD_DIR) and fuzzes each for a
# bounded time, starting from its seed corpus.
#
#   bash scripts/fuzz.sh [SECONDS [NAME...]]    # 60 s per target by default; NAME as in
#                                               # fuzz/NAME_fuzz.cpp, all targets by default
#
# The seed corpus fuzz/corpus/NAME/ is only read: new inputs go to build-fuzz/corpus/NAME/, and an
# input that fails goes to build-fuzz/artifacts/NAME/ (add it to the seed corpus once mended).
# Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
(($#)) && shift
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS [NAME...]]" >&2; exit 2; }
names=("$@")
if ((${#names[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do
    base=$(basename "$src" .cpp)
    names+=("${base%_fuzz}")
  done
fi

bash scripts/install-deps.sh
bash scripts/install-clang.sh
jobs=${VLMR_BUILD_JOBS:-$(nproc)}
dir=${VLMR_FUZZ_BUILD_DIR:-build-fuzz}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DVLMR_LIBFUZZER=ON
fi
cmake --build "$dir" -j "$jobs" --target "${names[@]/#/fuzz_}"

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for name in "${names[@]}"; do
  corpus=("$dir/corpus/$name")
  [[ -d "fuzz/corpus/$name" ]] && corpus+=("fuzz/corpus/$name")
  mkdir -p "$dir/corpus/$name" "$dir/artifacts/$name"
  echo "[fuzz] $name: ${seconds}s" >&2
  if ! "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name/" "${corpus[@]}"; then
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "[fuzz] failed: ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
echo "[fuzz] ${#names[@]} targets ran ${seconds}s each without a failure" >&2
