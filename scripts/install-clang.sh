#!/usr/bin/env bash
# Installs clang 19 with its sanitizer and libFuzzer runtimes and its linker (lld) from Debian 12's
# own archive, for every build (scripts/build.sh, scripts/sanitize.sh, scripts/fuzz.sh). Debian's
# default clang (14) cannot compile GCC 12's <expected>. Idempotent (install-packages.sh).
set -euo pipefail

packages=(clang-19 libclang-rt-19-dev llvm-19 lld-19)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
