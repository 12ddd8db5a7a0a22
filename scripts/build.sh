#!/usr/bin/env bash
# Configures (when new, or when its CMake files changed) and builds into build/ (or
# $VLMR_BUILD_DIR): the targets named as arguments, or everything when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-clang.sh
jobs=${VLMR_BUILD_JOBS:-$(nproc)}
dir=${VLMR_BUILD_DIR:-build}
# clang 19 builds every tree: GCC 12 has miscompiled coroutines here (temporaries in co_await
# expressions destroyed twice). A build directory configured with another compiler starts over.
if [[ -f "$dir/CMakeCache.txt" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
bash scripts/configure.sh "$dir" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE="${VLMR_BUILD_TYPE:-Release}"
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$dir" -j "$jobs" "${targets[@]}"
