#!/usr/bin/env bash
# Configures BUILD_DIR with the CMake arguments given when it has no build files yet, and again
# when CMake files changed since, and then makes its unity batches and header stubs include the
# tree's files by relative paths (relative-includes.sh). Done here rather than by ninja in the
# middle of a build: a configure there writes absolute paths again, and the batches compiled
# next would meet precompiled headers made from the relative ones.
#
#   configure.sh BUILD_DIR CMAKE_ARGS...
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: configure.sh BUILD_DIR CMAKE_ARGS...}
shift
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@"
elif ninja -C "$dir" -n build.ninja 2>/dev/null | grep -q 'Re-running CMake'; then
  # The cache keeps the arguments of the first configure.
  cmake -S . -B "$dir"
else
  exit 0
fi
bash scripts/relative-includes.sh . "$dir"
