#!/usr/bin/env bash
# Installs clang 19 with its sanitizer and libFuzzer runtimes from Debian 12's own archive, for the
# sanitizer and libFuzzer builds (scripts/sanitize.sh, scripts/fuzz.sh). Debian's default clang
# (14) cannot compile GCC 12's <expected>. Idempotent: the package index is refreshed only when
# something is missing.
set -euo pipefail

packages=(clang-19 libclang-rt-19-dev llvm-19)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
