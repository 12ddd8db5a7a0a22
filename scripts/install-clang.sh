#!/usr/bin/env bash
# Installs clang 19 with its sanitizer and libFuzzer runtimes from Debian 12's own archive, for the
# sanitizer and libFuzzer builds (scripts/sanitize.sh, scripts/fuzz.sh). Debian's default clang
# (14) cannot compile GCC 12's <expected>. Idempotent (install-packages.sh).
set -euo pipefail

packages=(clang-19 libclang-rt-19-dev llvm-19)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
