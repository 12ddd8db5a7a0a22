#!/usr/bin/env bash
# The 1 MiB range part of bench/registry_blob_compare.sh without containerd or TLS: the worker's
# model-transfer listener (build/bench/bench_peer_serve serve, plain HTTP, unpaced) and nginx
# (scripts/nginx-peer.sh, sendfile on) serve the same random file from the page cache; h2load with
# 8 connections and with one connection of 8 streams (HTTP/2 by prior knowledge) and wrk -t2 -c8
# (HTTP/1.1) on the listener, wrk -t2 -c8 on nginx, 5 s each (bench/peer_ranges.sh). Every h2load
# and wrk request must succeed; a failure or a missing program exits non-zero. Exit status 77:
# nginx is not installed.
#
# Usage: bench/peer_ranges_compare.sh [MiB]   (the file's size, 1024 by default; VLMR_BUILD_DIR:
#                                              the build directory, default build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
listener=$build/bench/bench_peer_serve
mib=${1:-1024}

bench=peer_ranges
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

need "$listener" bench_peer_serve head awk sha256sum mkfifo
start_nginx
command -v wrk >/dev/null || apt-get install -y wrk >/dev/null || die "cannot install wrk"
command -v h2load >/dev/null || apt-get install -y nghttp2-client >/dev/null ||
  die "cannot install nghttp2-client"

listener_pid=""
finish() {
  if [[ -n $listener_pid ]]; then
    exec 4>&-
    kill "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
  fi
  cleanup
}
trap finish EXIT

clk_tck=$(getconf CLK_TCK)
cpu_of() {  # PID: its CPU seconds so far
  awk -v t="$clk_tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}

# shellcheck source=bench/peer_ranges.sh
source "$root/bench/peer_ranges.sh"

file=$peer/www/model.bin
head -c "$((mib * 1048576))" /dev/urandom >"$file"
digest=$(sha256sum "$file" | awk '{ print $1 }')
settle "$file"
start_range_listener "$file" "$digest"
echo "peer_ranges: nginx on 127.0.0.1:$port, the listener on 127.0.0.1:$lport, $mib MiB file"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"
peer_ranges "http://127.0.0.1:$port/files/model.bin"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
exit 0
