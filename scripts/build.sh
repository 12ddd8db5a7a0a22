#!/usr/bin/env bash
# Configures (once) and builds into build/ (or $VLMR_BUILD_DIR): the targets named as arguments,
# or everything when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VLMR_BUILD_JOBS:-$(nproc)}
dir=${VLMR_BUILD_DIR:-build}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${VLMR_BUILD_TYPE:-Release}"
fi
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$dir" -j "$jobs" "${targets[@]}"
