#!/usr/bin/env bash
# Image layers pulled from the worker's registry endpoint (the TLS data gateway of
# build/bench/bench_tls_gateway, serving a containerd's "moby" namespace) against nginx serving the
# same bytes as a file over TLS itself, both on 127.0.0.1 with the same EC P-256 leaf and without
# pacing, one run:
#   whole layer: a random 1 GiB layer imported into containerd (scripts/containerd-peer.sh) and
#     fetched as a blob through the gateway (client certificate, Basic credentials with a registry
#     grant), and the same file from nginx TLS, with curl -o /dev/null in turn, three times each;
#     MB/s of every run, the medians, the server's CPU seconds per GB (utime + stime of its
#     process; containerd's beside the gateway's) and the ratio of the medians, gateway/nginx-TLS
#     (goal 0.9 or more; printed, never enforced)
#   8 concurrent: eight curl fetches of the whole layer at once from each; MB/s of all bytes over
#     the wall time, and the server's CPU seconds per GB
#   1 MiB ranges on the model-transfer listener (build/bench/bench_peer_serve, plain HTTP) serving
#     the same file: h2load (HTTP/2, 8 connections, and 1 connection with 8 streams) against wrk
#     (HTTP/1.1, 8 connections) on the listener and against wrk on nginx (scripts/nginx-peer.sh);
#     requests/s, MB/s and the server's CPU seconds, 5 s each
# Every fetch must bring the layer's length and the right bytes (the gateway's copy is hashed
# once), every h2load and wrk request must succeed; a failure or a missing program exits non-zero.
# Exit status 77: nginx or containerd is not installed or cannot run here.
#
# Usage: bench/registry_blob_compare.sh   (VLMR_BUILD_DIR: the build directory, default build/;
#                                          VLMR_BENCH_SMOKE=1: a 64 MiB layer, one run each, no
#                                          concurrent fetches and no ranges)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_tls_gateway
listener=$build/bench/bench_peer_serve
mib=1024
runs=3
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  mib=64
  runs=1
fi

bench=registry_blob
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

need "$driver" bench_tls_gateway curl openssl sha256sum head awk sort mkfifo tar od
need "$listener" bench_peer_serve
command -v containerd >/dev/null && command -v ctr >/dev/null || {
  echo "$bench: containerd is not installed (scripts/install-deps.sh)" >&2
  exit 77
}
start_nginx
extra=""
if [[ -z ${VLMR_BENCH_SMOKE:-} ]]; then
  command -v wrk >/dev/null || apt-get install -y wrk >/dev/null || die "cannot install wrk"
  command -v h2load >/dev/null || apt-get install -y nghttp2-client >/dev/null ||
    die "cannot install nghttp2-client"
  extra=yes
fi

# shellcheck source=bench/tls_bench.sh
source "$root/bench/tls_bench.sh"
# shellcheck source=bench/peer_ranges.sh
source "$root/bench/peer_ranges.sh"

# containerd, its state under $work; a peer that cannot run here skips the benchmark.
containerd_dir=$work/containerd
mkdir -p "$containerd_dir"
bash "$root/scripts/containerd-peer.sh" "$containerd_dir" >"$work/containerd.out" 2>&1 &
containerd_pid=$!
extra_pids+=("$containerd_pid")
socket=$containerd_dir/containerd.sock
for _ in $(seq 200); do
  ctr --address "$socket" version >/dev/null 2>&1 && break
  if ! kill -0 "$containerd_pid" 2>/dev/null; then
    status=0
    wait "$containerd_pid" || status=$?
    extra_pids=()
    ((status == 77)) && exit 77
    die "containerd did not start: $(cat "$work/containerd.out")"
  fi
  sleep 0.05
done
ctr --address "$socket" version >/dev/null 2>&1 || die "containerd did not answer within 10 s"

# The layer as a file under nginx TLS, and as the one layer of an OCI image in the "moby"
# namespace. The tarball is streamed into ctr, so the layer is not kept on disk a third time.
file=$peer/www/layer.bin
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$file"
digest=$(sha256sum "$file" | cut -d' ' -f1)
image=docker.io/library/bench-layer
oci=$work/oci
mkdir -p "$oci/blobs/sha256"
ln "$file" "$oci/blobs/sha256/$digest"
blob() {  # TEXT: stores it as a blob; prints "<digest> <size>"
  local d
  d=$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)
  printf '%s' "$1" >"$oci/blobs/sha256/$d"
  echo "$d ${#1}"
}
read -r config_digest config_size < <(blob "{\"architecture\":\"amd64\",\"os\":\"linux\",\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:$digest\"]}}")
read -r manifest_digest manifest_size < <(blob "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{\"mediaType\":\"application/vnd.oci.image.config.v1+json\",\"digest\":\"sha256:$config_digest\",\"size\":$config_size},\"layers\":[{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar\",\"digest\":\"sha256:$digest\",\"size\":$bytes}]}")
printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$oci/oci-layout"
printf '%s' "{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"sha256:$manifest_digest\",\"size\":$manifest_size,\"annotations\":{\"io.containerd.image.name\":\"$image:1\",\"org.opencontainers.image.ref.name\":\"1\"}}]}" >"$oci/index.json"
tar -C "$oci" -cf - oci-layout index.json blobs |
  ctr --address "$socket" -n moby images import --no-unpack - >"$work/import.out" 2>&1 ||
  die "ctr images import failed: $(cat "$work/import.out")"
rm -rf "$oci"

# A registry grant from this worker ("bench-worker", the driver's identity) to the peer the
# client certificate names, signed with the data token.
payload=$(printf '{"sourceNodeId":"bench-worker","destNodeId":"bench-peer","kind":"registry","expiresAt":%s}' \
  "$(($(date +%s) * 1000 + 3600000))" | basenc --base64url | tr -d '=\n')
mac=$(printf '%s' "$payload" | openssl dgst -sha256 -mac HMAC -macopt "key:$token" -binary |
  basenc --base64url | tr -d '=\n')
grant=$payload.$mac
repository=vlmr/$(printf '%s' "$image" | od -An -tx1 | tr -d ' \n')

start_tls_nginx
VLMR_CONTAINERD_SOCKET=$socket start_gateway --lan-registry
echo "registry_blob: the gateway's registry on 127.0.0.1:$gport (containerd $socket)," \
  "nginx TLS on 127.0.0.1:$tport, nginx on 127.0.0.1:$port, one run"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"

# Sets pid, url and auth (curl arguments) for server $1 ("gateway" or "nginx-tls").
server() {
  if [[ $1 == nginx-tls ]]; then
    pid=$tls_pid url=https://127.0.0.1:$tport/files/layer.bin auth=()
  else
    pid=$gateway_pid url=https://127.0.0.1:$gport/v2/$repository/blobs/sha256:$digest
    auth=(--cert "$pki/client.pem" --key "$pki/client.key" -u "registry:$grant")
  fi
}

# The gateway's copy of the layer must be the layer itself.
server gateway
got=$(curl -s --fail --cacert "$pki/ca.pem" "${auth[@]}" "$url" | sha256sum | cut -d' ' -f1) ||
  die "the blob could not be fetched from the gateway"
[[ $got == "$digest" ]] || die "the gateway's blob hashes to $got instead of $digest"
settle "$file"

# One fetch from server $1; prints "<MB/s> <server CPU s> <containerd CPU s>".
fetch() {
  local pid url before after store_before store_after got
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  store_before=$(cpu_of "$containerd_pid")
  got=$(curl -s --fail --cacert "$pki/ca.pem" "${auth[@]}" -o /dev/null \
    -w '%{speed_download} %{size_download}' "$url") || die "curl from $1 failed"
  after=$(cpu_of "$pid")
  store_after=$(cpu_of "$containerd_pid")
  [[ ${got#* } == "$bytes" ]] || die "$1 sent ${got#* } bytes instead of $bytes"
  awk -v s="${got% *}" -v b="$before" -v a="$after" -v sb="$store_before" -v sa="$store_after" \
    'BEGIN { printf "%.1f %.3f %.3f", s / 1e6, a - b, sa - sb }'
}

# Eight fetches at once from server $1; prints "<MB/s> <server CPU s> <containerd CPU s>".
concurrent() {
  local pid url before after store_before store_after start end i
  local -a auth pids=()
  server "$1"
  before=$(cpu_of "$pid")
  store_before=$(cpu_of "$containerd_pid")
  start=$(date +%s.%N)
  for i in $(seq 8); do
    curl -s --fail --cacert "$pki/ca.pem" "${auth[@]}" -o /dev/null -w '%{size_download}' \
      "$url" >"$work/concurrent.$i" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || die "a concurrent curl from $1 failed"
  done
  end=$(date +%s.%N)
  after=$(cpu_of "$pid")
  store_after=$(cpu_of "$containerd_pid")
  for i in $(seq 8); do
    [[ $(cat "$work/concurrent.$i") == "$bytes" ]] || die "a concurrent fetch from $1 was short"
  done
  awk -v n="$((8 * bytes))" -v s="$start" -v e="$end" -v b="$before" -v a="$after" \
    -v sb="$store_before" -v sa="$store_after" \
    'BEGIN { printf "%.1f %.3f %.3f", n / (e - s) / 1e6, a - b, sa - sb }'
}

per_gb() {  # CPU_SECONDS BYTES
  awk -v c="$1" -v b="$2" 'BEGIN { printf "%.3f", c / (b / 1e9) }'
}

declare -A rate_of cpu_all
store_all=0
echo "$mib MiB layer, $runs run(s) each (curl -o /dev/null):"
for run in $(seq "$runs"); do
  for server in gateway nginx-tls; do
    figures=$(fetch "$server")
    read -r rate cpu store <<<"$figures"
    rate_of[$server]+="$rate"$'\n'
    cpu_all[$server]=$(awk -v a="${cpu_all[$server]:-0}" -v b="$cpu" 'BEGIN { print a + b }')
    if [[ $server == gateway ]]; then
      store_all=$(awk -v a="$store_all" -v b="$store" 'BEGIN { print a + b }')
      printf '  %-9s run %d %9.1f MB/s  server CPU %.3f s  containerd CPU %.3f s\n' \
        "$server" "$run" "$rate" "$cpu" "$store"
    else
      printf '  %-9s run %d %9.1f MB/s  server CPU %.3f s\n' "$server" "$run" "$rate" "$cpu"
    fi
  done
done
gateway_median=$(printf '%s' "${rate_of[gateway]}" | median)
nginx_median=$(printf '%s' "${rate_of[nginx-tls]}" | median)
all=$((runs * bytes))
printf '  median: gateway %.1f MB/s (server CPU %s s/GB, containerd CPU %s s/GB),' \
  "$gateway_median" "$(per_gb "${cpu_all[gateway]}" "$all")" "$(per_gb "$store_all" "$all")"
printf ' nginx-tls %.1f MB/s (server CPU %s s/GB)\n' "$nginx_median" \
  "$(per_gb "${cpu_all[nginx-tls]}" "$all")"
awk -v r="$gateway_median" -v n="$nginx_median" 'BEGIN {
  q = r / n; printf "    gateway/nginx-tls %.2f (rates; goal 0.90 or more: %s)\n", q, (q >= 0.9 ? "met" : "missed") }'

if [[ -n $extra ]]; then
  echo "8 concurrent fetches of the $mib MiB layer:"
  for server in gateway nginx-tls; do
    figures=$(concurrent "$server")
    read -r rate cpu store <<<"$figures"
    if [[ $server == gateway ]]; then
      printf '  %-9s %9.1f MB/s in all  server CPU %s s/GB  containerd CPU %s s/GB\n' "$server" \
        "$rate" "$(per_gb "$cpu" "$((8 * bytes))")" "$(per_gb "$store" "$((8 * bytes))")"
    else
      printf '  %-9s %9.1f MB/s in all  server CPU %s s/GB\n' "$server" "$rate" \
        "$(per_gb "$cpu" "$((8 * bytes))")"
    fi
  done

  # The model-transfer listener serves the same file from a node of its own, unpaced.
  start_range_listener "$file" "$digest"
  extra_pids+=("$listener_pid")
  peer_ranges "http://127.0.0.1:$port/files/layer.bin"
  exec 4>&-
fi

stop_gateway
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
exit 0
