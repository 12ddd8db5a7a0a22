#!/usr/bin/env bash
# A raw-weights folder imported as a private model against coreutils on the same files, one run
# each, under $TMPDIR (/var/tmp by default): build/bench/bench_private_import writes a folder of
# 4 shards of 1 GiB (data that does not compress), a config.json and a tokenizer file, then
#   hash: hash_private_model of the folder beside sha256sum of its files; the content root the
#         shell builds from sha256sum and stat per file (path order) must be the worker's;
#   copy: the whole import by copy through the import engine (hash, then a copy checked file by
#         file against it, then publication) beside cat src > dst of every file, and beside
#         sha256sum then cat (the same two passes over the data), each also with the sync after it
#         (the import writes back while it copies).
# Each contender runs once untimed first, so every run starts with the source read and nothing
# dirty. A failed or wrong import, a root that differs, a failed or differing cat or a missing
# program exits non-zero. Arguments go to the benchmark program.
#
# Usage: bench/private_import_compare.sh [benchmark flags]   (VLMR_BUILD_DIR: the build
#        directory, default build/; VLMR_BENCH_SMOKE=1: 4 shards of 2 MiB)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_private_import
disk=${TMPDIR:-/var/tmp}

die() {
  echo "private_import_compare: $*" >&2
  exit 1
}

[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_private_import)"
for tool in cat cmp find sort sha256sum stat python3 awk date sync mktemp; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[[ -d $disk ]] || die "$disk is missing"

cleanup=()
trap 'rm -rf "${cleanup[@]}"' EXIT

now() { date +%s.%N; }

timed() {
  local start end
  start=$(now)
  "$@" >/dev/null || die "failed: $*"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

figures() {
  python3 -c '
import json, sys
run = json.load(sys.stdin)["benchmarks"][0]
if run.get("error_occurred"):
    sys.exit("bench_private_import: " + run.get("error_message", "error"))
print(run["ms_per_run"], run["MB_per_s"], int(run["bytes"]))
'
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
tree=$(TMPDIR=$disk VLMR_BENCH_PRIVATE_TREE_ONLY=1 "$driver") || die "the folder was not written"
[[ -n $tree && -d $tree ]] || die "bench_private_import printed no folder"
cleanup+=("$(dirname "$tree")")
cd "$tree"
mapfile -t files < <(LC_ALL=C find . -type f -printf '%P\n' | LC_ALL=C sort)

sums() { sha256sum -- "${files[@]}"; }
cat_all() {
  local f
  for f in "${files[@]}"; do
    mkdir -p "$out/$(dirname "$f")"
    cat "$f" >"$out/$f" || return 1
  done
}
hash_then_cat() { sums && cat_all; }

# The root the shell builds: path, digest and size per file, in byte order of path.
sums >/dev/null
expected_root=$(sums | awk '{ print $1 }' | paste - <(printf '%s\n' "${files[@]}") |
  while IFS=$'\t' read -r digest path; do
    printf '%s\n%s\n%s\n' "$path" "$digest" "$(stat -c %s -- "$path")"
  done | sha256sum | cut -d' ' -f1)
sha_s=$(timed sums)

report=$(VLMR_BENCH_PRIVATE_SOURCE=$tree VLMR_BENCH_PRIVATE_EXPECT_ROOT=$expected_root \
  VLMR_BENCH_PRIVATE_RUNS=1 TMPDIR=$disk "$driver" --benchmark_filter='^BM_PrivateHash/' \
  --benchmark_format=json "$@") || die "the hash failed or gave another root"
read -r hash_ms hash_mbs bytes < <(figures <<<"$report") || die "no hash figures"

report=$(VLMR_BENCH_PRIVATE_SOURCE=$tree VLMR_BENCH_PRIVATE_EXPECT_ROOT=$expected_root \
  VLMR_BENCH_PRIVATE_RUNS=1 TMPDIR=$disk "$driver" --benchmark_filter='^BM_PrivateImportCopy/' \
  --benchmark_format=json "$@") || die "the copy import failed"
read -r copy_ms copy_mbs _bytes < <(figures <<<"$report") || die "no copy figures"

out=$(mktemp -d "$disk/vlmr-private-bench-cat.XXXXXX")
cleanup+=("$out")
cat_all || die "cat failed"
rm -rf "${out:?}"/*
sync
cat_s=$(timed cat_all)
cat_sync_s=$(timed sync)
for f in "${files[@]}"; do
  cmp -s "$f" "$out/$f" || die "the cat copy of $f differs"
done
rm -rf "${out:?}"/*
sync
both_s=$(timed hash_then_cat)
both_sync_s=$(timed sync)

awk -v b="$bytes" -v hm="$hash_mbs" -v hms="$hash_ms" -v ss="$sha_s" -v cm="$copy_mbs" \
  -v cms="$copy_ms" -v cs="$cat_s" -v css="$cat_sync_s" -v bs="$both_s" -v bss="$both_sync_s" \
  -v f="${#files[@]}" -v r="$expected_root" \
  'BEGIN { mb = b / 1e6; sm = mb / ss; c = mb / cs; cy = mb / (cs + css); h = mb / bs
           hy = mb / (bs + bss)
           printf "hash: %d files, %.0f MB, root %s; ours %.1f MB/s (%.3f s), sha256sum " \
                  "%.1f MB/s (%.3f s), ratio %.2f\n", f, mb, r, hm, hms / 1e3, sm, ss, hm / sm
           printf "copy import: ours %.1f MB/s (%.3f s); cat %.1f MB/s (%.3f s), ratio %.2f; " \
                  "cat then sync %.1f MB/s, ratio %.2f; sha256sum then cat %.1f MB/s (%.3f s), " \
                  "ratio %.2f; with sync %.1f MB/s, ratio %.2f\n",
                  cm, cms / 1e3, c, cs, cm / c, cy, cm / cy, h, bs, cm / h, hy, cm / hy }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
