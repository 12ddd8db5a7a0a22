#!/usr/bin/env bash
# The worker's origin transfers against a one-stream read and libnfs's nfs-cp, on one ganesha
# started here the way the tests start it (scripts/nfs-peer.sh), one run each:
#   stripe: striped_nfs_read of one file of [FILE_MiB] (2048 by default) against NfsReadQueue in
#           one stream (bench_nfs read) and against nfs-cp;
#   repo:   fetch_nfs_repo of a hub repository of [REPO_MiB] (3072 by default: two large files
#           and 50 small ones) against nfs-cp of the same files one after the other.
# The worker's copies end with an fdatasync of every file they wrote, so the other contenders'
# timed spans end with `sync -d` of theirs: each figure is the rate of a copy that is on disk.
# Each line gives MB/s and the ratio; the striped lines add the final fan-out and the most NFS
# connections seen open at once (sampled with ss every 20 ms). Every file moved is compared with
# cmp against the origin; a difference, a failure or a missing program exits non-zero (77 when
# the NFS peer cannot run here).
#
# Usage: bench/nfs_transfer_compare.sh [FILE_MiB] [REPO_MiB]
#        (VLMR_BUILD_DIR: the build directory, default build/; VLMR_BENCH_SMOKE=1: 24 and 40 MiB)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_nfs_transfer
one_stream=$build/bench/bench_nfs
file_mib=${1:-2048}
repo_mib=${2:-3072}
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  file_mib=${1:-24}
  repo_mib=${2:-40}
fi

die() {
  echo "nfs_transfer_compare: $*" >&2
  exit 1
}

[[ $file_mib =~ ^[0-9]+$ && $file_mib -ge 1 ]] || die "FILE_MiB is a whole number, at least 1"
[[ $repo_mib =~ ^[0-9]+$ && $repo_mib -ge 32 ]] || die "REPO_MiB is a whole number, at least 32"
for program in "$driver" "$one_stream"; do
  [[ -x $program ]] || die "$program is missing (cmake --build $build --target $(basename "$program"))"
done
for tool in nfs-cp cmp head awk date ss python3 readlink; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

# shellcheck source=bench/nfs_peer.sh
source "$root/bench/nfs_peer.sh"
nfs_bench_workdir nfs-transfer

status=0
start_nfs_peer "$work" || status=$?
[[ $status == 77 ]] && exit 77
[[ $status == 0 ]] || die "no NFS peer"
url() { echo "nfs://127.0.0.1/export/$1?nfsport=$nfs_port&mountport=$mount_port"; }

now() { date +%s.%N; }
seconds_since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.6f", e - s }'; }

# The most established connections to the NFS port seen while the sampler ran.
sampler_pid=
start_sampler() {
  : >"$work/connections"
  (
    while :; do
      ss -Htn state established "( dport = :$nfs_port )" | wc -l >>"$work/connections"
      sleep 0.02
    done
  ) &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
  sort -n "$work/connections" | tail -1
}

# A failure ends the script on the spot: the sampler must not outlive it.
# (The sampler's pid is cleared only in the subshell that stops it: a kill may find it gone.)
trap 'if [[ -n $sampler_pid ]]; then kill "$sampler_pid" 2>/dev/null || true; fi; nfs_bench_cleanup' EXIT

rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

# ---- one large file ---------------------------------------------------------------------------
bytes=$((file_mib * 1048576))
mkdir -p "$export_dir/stripe"
head -c "$bytes" /dev/urandom >"$export_dir/stripe/model.bin"
sync

start_sampler
start=$(now)
stats=$("$driver" stripe "$nfs_port" "$mount_port" /export stripe/model.bin "$work/striped.bin") ||
  die "striped_nfs_read failed"
striped_s=$(seconds_since "$start")
peak=$(stop_sampler)
cmp "$work/striped.bin" "$export_dir/stripe/model.bin" || die "striped_nfs_read returned other bytes"
rm -f "$work/striped.bin"
fan_out=$(sed -n 's/^fan_out=\([0-9]*\) .*/\1/p' <<<"$stats")

start=$(now)
"$one_stream" read "$nfs_port" "$mount_port" /export stripe/model.bin "$work/one.bin" ||
  die "NfsReadQueue failed"
sync -d "$work/one.bin"
one_s=$(seconds_since "$start")
cmp "$work/one.bin" "$export_dir/stripe/model.bin" || die "NfsReadQueue returned other bytes"
rm -f "$work/one.bin"

start=$(now)
nfs-cp "$(url stripe/model.bin)" "$work/theirs.bin" >/dev/null || die "nfs-cp failed"
sync -d "$work/theirs.bin"
theirs_s=$(seconds_since "$start")
cmp "$work/theirs.bin" "$export_dir/stripe/model.bin" || die "nfs-cp returned other bytes"
rm -f "$work/theirs.bin" "$export_dir/stripe/model.bin"

echo "stripe ($file_mib MiB): striped_nfs_read $(rate "$bytes" "$striped_s") MB/s" \
  "(final fan-out $fan_out, peak connections $peak), NfsReadQueue $(rate "$bytes" "$one_s") MB/s," \
  "nfs-cp $(rate "$bytes" "$theirs_s") MB/s; ratio $(ratio "$striped_s" "$one_s") over one stream," \
  "$(ratio "$striped_s" "$theirs_s") over nfs-cp"

# ---- one repository ---------------------------------------------------------------------------
revision=0123456789abcdef0123456789abcdef01234567
repo_dir=$export_dir/origin/hub/models--bench--model
mkdir -p "$repo_dir/blobs" "$repo_dir/refs" "$repo_dir/snapshots/$revision"
printf '%s' "$revision" >"$repo_dir/refs/main"
small_total=0
for i in $(seq 1 50); do
  size=$((262144 + i * 1021))
  head -c "$size" /dev/urandom >"$repo_dir/blobs/small-$i"
  ln -s "../../blobs/small-$i" "$repo_dir/snapshots/$revision/config-$i.json"
  small_total=$((small_total + size))
done
large=$(((repo_mib * 1048576 - small_total) / 2))
for i in 1 2; do
  head -c "$large" /dev/urandom >"$repo_dir/blobs/large-$i"
  ln -s "../../blobs/large-$i" "$repo_dir/snapshots/$revision/model-$i.safetensors"
done
repo_bytes=$((small_total + 2 * large))
sync

start_sampler
start=$(now)
"$driver" repo "$nfs_port" "$mount_port" /export origin bench/model "$work/models--bench--model" ||
  die "fetch_nfs_repo failed"
fetch_s=$(seconds_since "$start")
peak=$(stop_sampler)
for blob in "$repo_dir"/blobs/*; do
  cmp "$blob" "$work/models--bench--model/blobs/$(basename "$blob")" ||
    die "fetch_nfs_repo returned other bytes for $(basename "$blob")"
done
for link in "$repo_dir/snapshots/$revision"/*; do
  [[ $(readlink "$link") == $(readlink "$work/models--bench--model/snapshots/$revision/$(basename "$link")") ]] ||
    die "fetch_nfs_repo re-created $(basename "$link") with another target"
done
rm -rf "$work/models--bench--model"

mkdir -p "$work/theirs"
start=$(now)
for blob in "$repo_dir"/blobs/*; do
  name=$(basename "$blob")
  nfs-cp "$(url "origin/hub/models--bench--model/blobs/$name")" "$work/theirs/$name" >/dev/null ||
    die "nfs-cp failed on $name"
done
sync -d "$work/theirs"/*
theirs_s=$(seconds_since "$start")
for blob in "$repo_dir"/blobs/*; do
  cmp "$blob" "$work/theirs/$(basename "$blob")" || die "nfs-cp returned other bytes"
done
rm -rf "$work/theirs"

echo "repo ($((repo_bytes / 1048576)) MiB, 52 files): fetch_nfs_repo $(rate "$repo_bytes" "$fetch_s") MB/s" \
  "(peak connections $peak), nfs-cp one file after the other $(rate "$repo_bytes" "$theirs_s") MB/s;" \
  "ratio $(ratio "$fetch_s" "$theirs_s")"
