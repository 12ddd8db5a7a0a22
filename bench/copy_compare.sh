#!/usr/bin/env bash
# The worker's copies against coreutils on the same trees, one run each:
#   copy:      copy_repo_into_cache (no limit) against cp -r, on a repository of [MiB] (2048 by
#              default): three quarters in one file, the rest in 200 small files;
#   link:      copy_tree_linking against cp -al, on a 10,000-file tree;
#   cross-fs:  copy_tree_linking from /dev/shm onto the disk (its byte-copy fallback) against cp -r;
#   limiter:   build/bench/bench_limiter's own line (skipped with a note when it is not built).
# Every copy is checked with diff -r against its source; a difference, a failed copy or a missing
# program exits non-zero. Before each pair one untimed copy is made and removed, and before each
# contender the destination is gone, everything is synced and the source is read once, so both
# start from the same page-cache state.
#
# Usage: bench/copy_compare.sh [MiB]   (VLMR_BUILD_DIR: the build directory, default build/;
#                                       VLMR_BENCH_SMOKE=1: a 200-file link tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_copy
limiter=$build/bench/bench_limiter
mib=${1:-2048}
link_files=10000
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && link_files=200

die() {
  echo "copy_compare: $*" >&2
  exit 1
}

[[ $mib =~ ^[0-9]+$ && $mib -ge 4 ]] || die "the size is a whole number of MiB, at least 4"
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_copy)"
for tool in cp diff head split sync awk date; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[[ -d /dev/shm ]] || die "/dev/shm is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-copy-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/vlmr-copy-bench.XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
[[ $(stat -c %d "$work") != $(stat -c %d "$shm") ]] || die "/dev/shm and $work share a file system"

now() { date +%s.%N; }

# Seconds taken by the command.
timed() {
  local start end
  start=$(now)
  "$@" || die "failed: $*"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

# Same starting point for every contender: no destination, nothing dirty, the source read.
settle() {
  local source=$1 dest=$2
  rm -rf "$dest"
  sync
  find "$source" -type f -exec cat {} + >/dev/null
}

# An untimed copy onto the destination's file system, removed again: the first writer after the
# source was made pays for reclaiming memory, and neither contender should.
prime() {
  local source=$1 scratch=$2
  cp -r "$source" "$scratch"
  rm -rf "$scratch"
  sync
}

same_tree() {
  diff -r --no-dereference "$1" "$2" >/dev/null || die "$2 differs from $1"
}

bytes_of() { find "$1" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'; }

# "<label>: <ours> <MB/s>, <theirs> <MB/s>, ratio <ours over theirs>"
report() {
  local label=$1 ours=$2 ours_s=$3 theirs=$4 theirs_s=$5 bytes=$6
  awk -v l="$label" -v o="$ours" -v os="$ours_s" -v t="$theirs" -v ts="$theirs_s" -v b="$bytes" \
    'BEGIN { om = b / 1e6 / os; tm = b / 1e6 / ts;
             printf "%s: %s %.1f MB/s, %s %.1f MB/s, ratio %.2f\n", l, o, om, t, tm, om / tm }'
}

# A repository of $mib MiB in the hub layout.
repo=$work/source/hub/models--bench--model
revision=0123456789abcdef0123456789abcdef01234567
snapshot=$repo/snapshots/$revision
mkdir -p "$repo/refs" "$snapshot/small"
printf '%s' "$revision" >"$repo/refs/main"
big=$((mib * 1048576 * 3 / 4))
small=$(((mib * 1048576 - big) / 200))
head -c "$big" /dev/urandom >"$snapshot/model.safetensors"
head -c $((small * 200)) /dev/urandom | (cd "$snapshot/small" && split -b "$small" -a 3 -d - part-)
repo_bytes=$(bytes_of "$repo")

dest=$work/ours/hub/models--bench--model
prime "$repo" "$work/prime"
settle "$repo" "$work/ours"
ours_s=$(timed "$driver" repo "$repo" "$dest")
same_tree "$repo" "$dest"
rm -rf "$work/ours"
mkdir -p "$work/theirs"
settle "$repo" "$work/theirs/models--bench--model"
theirs_s=$(timed cp -r "$repo" "$work/theirs/models--bench--model")
same_tree "$repo" "$work/theirs/models--bench--model"
rm -rf "$work/theirs"
report "copy" "copy_repo_into_cache" "$ours_s" "cp -r" "$theirs_s" "$repo_bytes"

# A tree of $link_files files of 16 KiB in 100 directories.
tree=$work/tree
per_dir=$((link_files / 100))
for d in $(seq -w 0 99); do
  mkdir -p "$tree/d$d"
  head -c $((per_dir * 16384)) /dev/urandom | (cd "$tree/d$d" && split -b 16384 -a 4 -d - f-)
done
tree_bytes=$(bytes_of "$tree")

prime "$tree" "$work/prime"
settle "$tree" "$work/linked"
ours_s=$(timed "$driver" link "$tree" "$work/linked")
same_tree "$tree" "$work/linked"
rm -rf "$work/linked"
settle "$tree" "$work/linked"
theirs_s=$(timed cp -al "$tree" "$work/linked")
same_tree "$tree" "$work/linked"
rm -rf "$work/linked"
report "link" "copy_tree_linking" "$ours_s" "cp -al" "$theirs_s" "$tree_bytes"

# The repository again, from /dev/shm: no hard link can cross, so both copy bytes.
cp -r "$repo" "$shm/models--bench--model"
shm_repo=$shm/models--bench--model
prime "$shm_repo" "$work/prime"
settle "$shm_repo" "$work/cross"
ours_s=$(timed "$driver" link "$shm_repo" "$work/cross")
same_tree "$shm_repo" "$work/cross"
settle "$shm_repo" "$work/cross"
theirs_s=$(timed cp -r "$shm_repo" "$work/cross")
same_tree "$shm_repo" "$work/cross"
rm -rf "$work/cross"
report "cross-fs" "copy_tree_linking" "$ours_s" "cp -r" "$theirs_s" "$repo_bytes"

if [[ -x $limiter ]]; then
  "$limiter" || die "$limiter failed"
else
  echo "limiter: skipped ($limiter is not built: cmake --build $build --target bench_limiter)"
fi
