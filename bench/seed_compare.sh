#!/usr/bin/env bash
# Seeding a repository to the shared origin against plain copies of the same files, one run each:
#   nfs:   "cmd:seed_model_to_origin" to an export of the ganesha of scripts/nfs-peer.sh against
#          nfs-cp uploading each file of the repository to the same server;
#   path:  the same command to a mounted-path origin against cp -r of the repository directory,
#          and against cp -r followed by a flush of every copied file and directory (sync FILE...).
# The repository holds [MiB] (2048 by default): three quarters in one file, the rest in 8 files.
# The seed's pacing is lifted (its manifest lends peers 1,000,000 MiB/s). Every copy is compared
# with its source; a difference, a failure or a missing program exits non-zero (77 when the NFS
# peer cannot run here). Before each contender everything is synced and the source read once.
#
# Usage: bench/seed_compare.sh [MiB]   (VLMR_BUILD_DIR: the build directory, default build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_seed
mib=${1:-2048}
revision=0123456789abcdef0123456789abcdef01234567

die() {
  echo "seed_compare: $*" >&2
  exit 1
}

[[ $mib =~ ^[0-9]+$ && $mib -ge 8 ]] || die "the size is a whole number of MiB, at least 8"
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_seed)"
for tool in nfs-cp cp cmp diff head sync awk date python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

# shellcheck source=bench/nfs_peer.sh
source "$root/bench/nfs_peer.sh"
nfs_bench_workdir seed

now() { date +%s.%N; }
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null || die "failed: $*"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# "<label>: <ours> <rate> MB/s, <theirs> <rate> MB/s, ratio <ours over theirs>"
report() {
  local label=$1 ours=$2 ours_s=$3 theirs=$4 theirs_s=$5 bytes=$6
  awk -v l="$label" -v o="$ours" -v os="$ours_s" -v t="$theirs" -v ts="$theirs_s" -v b="$bytes" \
    'BEGIN { or = b / 1e6 / os; tr = b / 1e6 / ts;
             printf "%s: %s %.1f MB/s, %s %.1f MB/s, ratio %.2f\n", l, o, or, t, tr, or / tr }'
}

repo=$work/primary/hub/models--bench--seed
snapshot=$repo/snapshots/$revision
mkdir -p "$snapshot" "$repo/refs"
printf '%s' "$revision" >"$repo/refs/main"
big=$((mib * 1048576 * 3 / 4))
small=$(((mib * 1048576 - big) / 8))
head -c "$big" /dev/urandom >"$snapshot/model.safetensors"
for i in 1 2 3 4 5 6 7 8; do head -c "$small" /dev/urandom >"$snapshot/part-$i.bin"; done
bytes=$((big + 8 * small))

settle() {
  sync
  find "$repo" -type f -exec cat {} + >/dev/null
}

status=0
start_nfs_peer "$work" || status=$?
[[ $status == 77 ]] && exit 77
[[ $status == 0 ]] || die "no NFS peer"

mkdir -p "$export_dir/ours" "$export_dir/theirs"
settle
ours_s=$(timed "$driver" "$work" nfs "$nfs_port" "$mount_port" /export ours)
diff -r "$repo" "$export_dir/ours/hub/models--bench--seed" || die "the seed published other files"
settle
start=$(now)
for file in "$snapshot"/*; do
  nfs-cp "$file" \
    "nfs://127.0.0.1/export/theirs/$(basename "$file")?nfsport=$nfs_port&mountport=$mount_port" \
    >/dev/null || die "nfs-cp failed"
done
end=$(now)
theirs_s=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }')
for file in "$snapshot"/*; do
  cmp "$file" "$export_dir/theirs/$(basename "$file")" || die "nfs-cp wrote other bytes"
done
rm -rf "$export_dir/ours" "$export_dir/theirs"
report "nfs" "seed_model_to_origin" "$ours_s" "nfs-cp" "$theirs_s" "$bytes"

mkdir -p "$work/origin" "$work/cp"
settle
ours_s=$(timed "$driver" "$work" path "$work/origin")
diff -r "$repo" "$work/origin/hub/models--bench--seed" || die "the seed published other files"
rm -rf "$work/origin"
settle
theirs_s=$(timed cp -r "$repo" "$work/cp/models--bench--seed")
diff -r "$repo" "$work/cp/models--bench--seed" || die "cp -r copied other files"
report "path" "seed_model_to_origin" "$ours_s" "cp -r" "$theirs_s" "$bytes"
# The seed's copy is on stable storage before its rename; cp -r's is still in the page cache
# when it ends. The same copy made durable the way the seed makes it: every file and directory
# of the copy and the folder holding it flushed.
rm -rf "$work/cp"
mkdir -p "$work/cp"
settle
copy_durably() {
  cp -r "$repo" "$work/cp/models--bench--seed" &&
    find "$work/cp/models--bench--seed" -exec sync {} + && sync "$work/cp"
}
durable_s=$(timed copy_durably)
diff -r "$repo" "$work/cp/models--bench--seed" || die "cp -r copied other files"
report "path" "seed_model_to_origin" "$ours_s" "cp -r + sync" "$durable_s" "$bytes"
