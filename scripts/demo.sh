#!/usr/bin/env bash
# Builds the worker and shows what it is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
./build/gpu-velmora-worker --build-info
./build/gpu-velmora-worker --version
