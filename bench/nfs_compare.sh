#!/usr/bin/env bash
# The worker's NFS client against libnfs's own tools, on one ganesha started here the way the
# tests start it (scripts/nfs-peer.sh), one run each:
#   read:    one file of [MiB] (1024 by default) through NfsReadQueue, in order, against nfs-cp;
#   upload:  nfs_upload_tree of a folder holding that file against nfs-cp to the server;
#   list:    nfs_read_dir of a folder of 10,000 files against nfs-ls (entries per second).
# Every file moved is compared with cmp against its source; a difference, a failure or a missing
# program exits non-zero (77 when the NFS peer cannot run here).
#
# Usage: bench/nfs_compare.sh [MiB]   (VLMR_BUILD_DIR: the build directory, default build/;
#                                      VLMR_BENCH_SMOKE=1: a 200-file listing)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_nfs
mib=${1:-1024}
list_files=10000
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && list_files=200

die() {
  echo "nfs_compare: $*" >&2
  exit 1
}

[[ $mib =~ ^[0-9]+$ && $mib -ge 1 ]] || die "the size is a whole number of MiB, at least 1"
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_nfs)"
for tool in nfs-cp nfs-ls cmp head awk date python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

# shellcheck source=bench/nfs_peer.sh
source "$root/bench/nfs_peer.sh"
nfs_bench_workdir nfs

status=0
start_nfs_peer "$work" || status=$?
# The peer cannot run here (not installed, not root): nothing to compare against.
[[ $status == 77 ]] && exit 77
[[ $status == 0 ]] || die "no NFS peer"
url() { echo "nfs://127.0.0.1/export/$1?nfsport=$nfs_port&mountport=$mount_port"; }

now() { date +%s.%N; }
timed() {
  local start end
  start=$(now)
  "$@" >/dev/null || die "failed: $*"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# "<label>: <ours> <rate> <unit>, <theirs> <rate> <unit>, ratio <ours over theirs>"
report() {
  local label=$1 ours=$2 ours_s=$3 theirs=$4 theirs_s=$5 amount=$6 unit=$7 scale=$8
  awk -v l="$label" -v o="$ours" -v os="$ours_s" -v t="$theirs" -v ts="$theirs_s" \
    -v a="$amount" -v u="$unit" -v k="$scale" \
    'BEGIN { or = a / k / os; tr = a / k / ts;
             printf "%s: %s %.1f %s, %s %.1f %s, ratio %.2f\n", l, o, or, u, t, tr, u, or / tr }'
}

bytes=$((mib * 1048576))
mkdir -p "$export_dir/read" "$work/source"
head -c "$bytes" /dev/urandom >"$export_dir/read/model.bin"
cp "$export_dir/read/model.bin" "$work/source/model.bin"
sync

ours_s=$(timed "$driver" read "$nfs_port" "$mount_port" /export read/model.bin "$work/ours.bin")
cmp "$work/ours.bin" "$work/source/model.bin" || die "NfsReadQueue returned other bytes"
rm -f "$work/ours.bin"
theirs_s=$(timed nfs-cp "$(url read/model.bin)" "$work/theirs.bin")
cmp "$work/theirs.bin" "$work/source/model.bin" || die "nfs-cp returned other bytes"
rm -f "$work/theirs.bin"
report "read" "NfsReadQueue" "$ours_s" "nfs-cp" "$theirs_s" "$bytes" "MB/s" 1e6

mkdir -p "$export_dir/up-ours" "$export_dir/up-theirs"
ours_s=$(timed "$driver" upload "$nfs_port" "$mount_port" /export "$work/source" up-ours)
cmp "$export_dir/up-ours/model.bin" "$work/source/model.bin" || die "nfs_upload_tree wrote other bytes"
theirs_s=$(timed nfs-cp "$work/source/model.bin" "$(url up-theirs/model.bin)")
cmp "$export_dir/up-theirs/model.bin" "$work/source/model.bin" || die "nfs-cp wrote other bytes"
rm -rf "$export_dir/up-ours" "$export_dir/up-theirs" "$export_dir/read"
report "upload" "nfs_upload_tree" "$ours_s" "nfs-cp" "$theirs_s" "$bytes" "MB/s" 1e6

mkdir -p "$export_dir/list"
(cd "$export_dir/list" && seq -f 'entry-%05g' "$list_files" | xargs touch)
listed=$("$driver" list "$nfs_port" "$mount_port" /export list) || die "listing failed"
[[ $listed == "$list_files" ]] || die "nfs_read_dir listed $listed entries, not $list_files"
ours_s=$(timed "$driver" list "$nfs_port" "$mount_port" /export list)
theirs_listed=$(nfs-ls "$(url list)" | grep -c 'entry-' || true)
[[ $theirs_listed == "$list_files" ]] || die "nfs-ls listed $theirs_listed entries"
theirs_s=$(timed nfs-ls "$(url list)")
report "list" "nfs_read_dir" "$ours_s" "nfs-ls" "$theirs_s" "$list_files" "entries/s" 1
