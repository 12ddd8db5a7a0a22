#!/usr/bin/env bash
# Imports through the import engine against coreutils on the same files, one run each:
#   copy (tmpfs): build/bench/bench_import writes a hub repository of 4 blobs of 1 GiB behind
#                 snapshot links on a tmpfs and imports it by copy into a primary cache there
#                 (after one untimed import), beside cat of the same four blobs into files on that
#                 tmpfs (after one untimed round); skipped with a note unless MemAvailable exceeds
#                 2.5 times the repository (10 GiB). The tmpfs, of 2.25 copies and 256 MiB, is
#                 mounted by this script in a private mount namespace under /tmp (/dev/shm will
#                 not do: the import refuses sources under /dev).
#   copy (disk):  the same under $TMPDIR (/var/tmp by default);
#   link:         a repository of 10,000 small files under $TMPDIR imported by link beside
#                 cp -al of the repository folder (each after one untimed round).
# Both contenders start with nothing dirty and their source read; the figures are MB/s (files
# per second for link) and the ratio of ours over theirs (the copy's target is 0.90; the copy
# lines also show cat with the sync after it, as the import writes back while it copies). A
# failed or wrong import (not complete, a file missing, differing or not linked), a failed or
# differing cat or cp, or a missing program exits non-zero. Arguments go to the benchmark program.
#
# Usage: bench/import_compare.sh [benchmark flags]   (VLMR_BUILD_DIR: the build directory,
#                                                     default build/; VLMR_BENCH_SMOKE=1: 4 blobs
#                                                     of 2 MiB and 100 files)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_import
disk=${TMPDIR:-/var/tmp}
copy_bytes=$((4 << 30))
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && copy_bytes=$((8 << 20))

die() {
  echo "import_compare: $*" >&2
  exit 1
}

[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_import)"
for tool in cat cmp cp diff find python3 awk date sync stat; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

now() { date +%s.%N; }

# Seconds taken by the command.
timed() {
  local start end
  start=$(now)
  "$@" || die "failed: $*"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# Figures of the one benchmark run in the JSON report on standard input.
figures() {
  python3 -c '
import json, sys
run = json.load(sys.stdin)["benchmarks"][0]
if run.get("error_occurred"):
    sys.exit("bench_import: " + run.get("error_message", "error"))
print(run["ms_per_import"], run["MB_per_s"], run["files_per_s"], int(run["files"]), int(run["bytes"]))
'
}

# Writes the repository the benchmark names ("copy" or "link") into a new folder under $1 and
# prints the folder.
write_tree() {
  local dir=$1 kind=$2 tree
  tree=$(TMPDIR=$dir VLMR_BENCH_IMPORT_TREE_ONLY=$kind "$driver") ||
    die "bench_import could not write the $kind tree under $dir"
  [[ -n $tree && -d $tree/hub ]] || die "bench_import printed no $kind tree folder"
  echo "$tree"
}

cat_blobs() {
  local blobs=$1 out=$2 blob
  for blob in "$blobs"/*; do
    cat "$blob" >"$out/${blob##*/}" || return 1
  done
}

# "copy (<where>): ..." for the copy repository written to, imported into and cat onto $2.
copy_case() {
  local label=$1 dir=$2 shift_args=("${@:3}") tree blobs report out cat_s sync_s
  local ms mbs _files_s files bytes
  tree=$(write_tree "$dir" copy)
  cleanup+=("$tree")
  report=$(TMPDIR=$dir VLMR_BENCH_IMPORT_COPY_SOURCE=$tree VLMR_BENCH_IMPORT_RUNS=1 "$driver" \
    --benchmark_filter='^BM_ImportCopy/' --benchmark_format=json "${shift_args[@]}") ||
    die "the copy import on $dir failed"
  read -r ms mbs _files_s files bytes < <(figures <<<"$report") ||
    die "no copy figures in the benchmark's report"

  blobs=$tree/hub/models--bench--weights/blobs
  out=$(mktemp -d "$dir/vlmr-import-bench-cat.XXXXXX")
  cleanup+=("$out")
  cat "$blobs"/* >/dev/null
  cat_blobs "$blobs" "$out" || die "cat failed on $dir"
  rm -f "$out"/*
  sync
  cat_s=$(timed cat_blobs "$blobs" "$out")
  # The import starts writing back as it copies; cat leaves that to the kernel, so its time with
  # the sync that follows is shown too.
  sync_s=$(timed sync)
  for blob in "$blobs"/*; do
    cmp -s "$blob" "$out/${blob##*/}" || die "the cat copy of $blob differs"
  done
  rm -rf "$tree" "$out"
  awk -v l="$label" -v ms="$ms" -v mbs="$mbs" -v cs="$cat_s" -v ss="$sync_s" -v b="$bytes" \
    -v f="$files" \
    'BEGIN { cm = b / 1e6 / cs; sm = b / 1e6 / (cs + ss)
             printf "copy (%s): %d files, %.0f MB; import %.1f MB/s (%.3f s), cat %.1f MB/s " \
                    "(%.3f s), ratio %.2f (target 0.90); cat then sync %.1f MB/s, ratio %.2f\n",
                    l, f, b / 1e6, mbs, ms / 1e3, cm, cs, mbs / cm, sm, mbs / sm }'
}

# Inside the private mount namespace: a tmpfs of $VLMR_BENCH_IMPORT_TMPFS_SIZE bytes for the
# copy case, gone with the namespace whatever happens.
if [[ -n ${VLMR_BENCH_IMPORT_TMPFS_SIZE:-} ]]; then
  mnt=$(mktemp -d /tmp/vlmr-import-bench-tmpfs.XXXXXX)
  mount -t tmpfs -o "size=$VLMR_BENCH_IMPORT_TMPFS_SIZE" tmpfs "$mnt" ||
    { rmdir "$mnt"; die "cannot mount a tmpfs on $mnt"; }
  trap 'umount "$mnt"; rmdir "$mnt"' EXIT
  copy_case "tmpfs of $((VLMR_BENCH_IMPORT_TMPFS_SIZE >> 20)) MiB" "$mnt" "$@"
  exit 0
fi

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

need=$((copy_bytes * 5 / 2))
# Two and a quarter copies, and more than the 100 MiB an import always leaves free.
room=$((copy_bytes * 9 / 4 + (256 << 20)))
avail=$(($(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) * 1024))
if ((avail <= need)); then
  echo "copy (tmpfs): skipped (MemAvailable is $((avail >> 20)) MiB, the case needs more than" \
    "$((need >> 20)) MiB)"
elif command -v unshare >/dev/null && unshare -m --propagation private true 2>/dev/null; then
  VLMR_BENCH_IMPORT_TMPFS_SIZE=$room unshare -m --propagation private bash "$0" "$@" ||
    die "the tmpfs copy case failed"
else
  echo "copy (tmpfs): skipped (no private mount namespace for a tmpfs: unshare -m needs root)"
fi

[[ -d $disk ]] || die "$disk is missing"
copy_case "$(stat -f -c %T "$disk") $disk" "$disk" "$@"

tree=$(write_tree "$disk" link)
cleanup+=("$tree")
report=$(TMPDIR=$disk VLMR_BENCH_IMPORT_LINK_SOURCE=$tree VLMR_BENCH_IMPORT_RUNS=1 "$driver" \
  --benchmark_filter='^BM_ImportLink/' --benchmark_format=json "$@") ||
  die "the link import failed"
read -r ms _mbs files_s files _bytes < <(figures <<<"$report") ||
  die "no link figures in the benchmark's report"
repo=$tree/hub/models--bench--shards
out=$(mktemp -d "$disk/vlmr-import-bench-cp.XXXXXX")
cleanup+=("$out")
find "$repo" >/dev/null
cp -al "$repo" "$out/linked" || die "cp -al failed"
rm -rf "$out/linked"
sync
cp_s=$(timed cp -al "$repo" "$out/linked")
diff -r --no-dereference "$repo" "$out/linked" >/dev/null || die "the cp -al tree differs"
rm -rf "$tree" "$out"
awk -v ms="$ms" -v fs="$files_s" -v cs="$cp_s" -v f="$files" \
  'BEGIN { cf = f / cs
           printf "link: %d files; import %.3f ms (%.0f files/s), cp -al %.3f ms (%.0f files/s), " \
                  "ratio %.2f (import rate / cp -al rate)\n", f, ms, fs, cs * 1e3, cf, fs / cf }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
