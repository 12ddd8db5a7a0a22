#!/usr/bin/env bash
# Makes the files CMake writes for the unity build's batches (BUILD_DIR/**/Unity/unity_*.cxx) and
# for the precompiled headers (BUILD_DIR/**/cmake_pch.hxx) include the tree's files by paths
# relative to themselves instead of absolute ones, so that ccache finds a clone at another path in
# its direct mode too, without running the preprocessor. Meant for a build directory just
# configured (scripts/configure.sh calls it): every configure writes absolute paths again.
#
#   relative-includes.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "${1:?usage: relative-includes.sh SOURCE_DIR BUILD_DIR}" && pwd)
build=$(cd "${2:?usage: relative-includes.sh SOURCE_DIR BUILD_DIR}" && pwd)
while IFS= read -r -d '' file; do
  grep -qF "#include \"$src/" "$file" || continue
  rel=$(realpath --relative-to="$(dirname "$file")" "$src")
  sed -i "s|#include \"$src/|#include \"$rel/|" "$file"
done < <(find "$build" \( -path '*/Unity/unity_*.cxx' -o -name 'cmake_pch.hxx' \) -type f -print0)
