#!/usr/bin/env bash
# The compiler launcher: runs a compiler call through ccache so that a clone of the tree at any
# path shares the cache entries of another.
#
#   ccache-compile.sh SOURCE_DIR COMPILER ARGS...
#
# ccache makes the tree's absolute paths relative to the build directory (CCACHE_BASEDIR) in the
# arguments it knows, but not in those handed to clang's front end behind -Xclang, where CMake
# names the precompiled header: those are made relative here. Ninja runs every call from the top
# of the build directory.
#
# A precompiled header holds the absolute paths of the files it was made from, and the compiler
# reads them again whenever it uses the header: one made in another clone names that clone's
# files (which may be gone, or differ). So the header itself is always made here, never taken
# from the cache. Its bytes then differ from clone to clone, and every call that includes it
# would miss: ccache hashes a "<header>.sum" beside it instead when there is one
# (pch_external_checksum), made here after the header is written, from what the header is made
# of (its preprocessed text, without line markers, and the arguments that made it), which is the
# same in every clone.
set -uo pipefail
base=${1:?usage: ccache-compile.sh SOURCE_DIR COMPILER ARGS...}
shift
up=""
if [[ $PWD == "$base"/* ]]; then
  rest=${PWD#"$base"/}
  up=../
  while [[ $rest == */* ]]; do
    up+=../
    rest=${rest#*/}
  done
fi
args=()
after_xclang=0
emits_pch=0
for arg in "$@"; do
  if ((after_xclang)) && [[ -n $up && $arg == "$base"/* ]]; then
    arg=$up${arg#"$base"/}
  fi
  [[ $arg == -emit-pch ]] && emits_pch=1
  [[ $arg == -Xclang ]] && after_xclang=1 || after_xclang=0
  args+=("$arg")
done
export CCACHE_BASEDIR=$base CCACHE_NOHASHDIR=1 CCACHE_PCH_EXTSUM=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
((emits_pch)) || exec ccache "${args[@]}"

"${args[@]}" || exit
# The same call, preprocessing only: no header written, no dependency file, text to stdout.
pre=()
out=""
skip=0
n=${#args[@]}
for ((i = 0; i < n; i++)); do
  arg=${args[i]}
  if ((skip)); then
    skip=0
    continue
  fi
  case $arg in
    -o) out=${args[i + 1]}; skip=1; continue ;;
    -MT | -MF) skip=1; continue ;;
    -MD | -MMD | -c) continue ;;
    -Xclang)
      if [[ ${args[i + 1]:-} == -emit-pch ]]; then
        skip=1
        continue
      fi
      ;;
  esac
  pre+=("$arg")
done
[[ -n $out ]] || exit 0
{
  printf '%s\n' "${args[@]//"$base"/@}"
  "${pre[@]}" -E -P -o - 2>/dev/null || echo "preprocessing failed: $$"
} | sha256sum >"$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum"
