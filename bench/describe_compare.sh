#!/usr/bin/env bash
# The description of a cached model snapshot ("cmd:describe_model_files") against coreutils'
# sha256sum on the same files, one run each:
#   hash:    a snapshot of [MiB] (4096 by default) in four files, linked into blobs as the hub
#            lays them out, described without a verification marker, against sha256sum over the
#            same links; prints both times and the ratio (sha256sum's time over ours);
#   marker:  a snapshot of 10,000 small files described twice: the first call hashes them and
#            writes the marker, the second is answered from it (checked: the marker is not
#            rewritten).
# The digests of both contenders are compared; a difference, a failed run or a missing program
# exits non-zero. Before each contender the files are read once, so both hash from the page
# cache.
#
# Usage: bench/describe_compare.sh [MiB]   (VLMR_BUILD_DIR: the build directory, default build/;
#                                           VLMR_BENCH_SMOKE=1: 200 small files)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_describe
mib=${1:-4096}
small_files=10000
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && small_files=200

die() {
  echo "describe_compare: $*" >&2
  exit 1
}

[[ $mib =~ ^[0-9]+$ && $mib -ge 4 ]] || die "the size is a whole number of MiB, at least 4"
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_describe)"
for tool in sha256sum head split sort diff cmp awk date df stat; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-describe-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
((free_mib > mib + 512)) || die "$work has $free_mib MiB free, $((mib + 512)) needed"

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.6f", e - s }'; }

revision=0123456789abcdef0123456789abcdef01234567
cache=$work/cache

# A repository of the hub layout whose snapshot links every file to a blob of its own.
new_repo() {
  local repo=$cache/hub/models--bench--$1
  mkdir -p "$repo/refs" "$repo/blobs" "$repo/snapshots/$revision"
  printf '%s' "$revision" >"$repo/refs/main"
  echo "$repo"
}

# Links snapshots/<revision>/<path> to blobs/<blob> (relative, as the hub does).
link_blob() {
  local repo=$1 blob=$2 path=$3 up=../..
  if [[ $path == */* ]]; then
    [[ -d $repo/snapshots/$revision/${path%/*} ]] || mkdir -p "$repo/snapshots/$revision/${path%/*}"
    up=$up/..
  fi
  ln -s "$up/blobs/$blob" "$repo/snapshots/$revision/$path"
}

# Describes models--bench--$1 into $work/$1.<call>: "<digest>  <path>" lines sorted by path, and
# the time the command itself took in $work/$1.<call>.time.
describe() {
  local out
  out=$("$driver" "$cache" "bench/$1" "$revision") || die "bench_describe failed on $1"
  awk 'NR == 1 { print $2 > "'"$work/$1.$2.time"'"; next } { print }' <<<"$out" |
    sort -k2 >"$work/$1.$2"
}

big=$(new_repo big)
part=$((mib * 1048576 / 4))
for i in 1 2 3 4; do
  head -c "$part" /dev/urandom >"$big/blobs/blob-$i"
  link_blob "$big" "blob-$i" "model-0000$i-of-00004.safetensors"
done
bytes=$((part * 4))
snapshot=$big/snapshots/$revision
warm() { cat "$snapshot"/* >/dev/null; }

warm
start=$(now)
describe big ours
end=$(now)
ours_s=$(elapsed "$start" "$end")
warm
start=$(now)
theirs=$(cd "$snapshot" && sha256sum -- * | sort -k2) || die "sha256sum failed"
end=$(now)
theirs_s=$(elapsed "$start" "$end")
diff "$work/big.ours" <(echo "$theirs") >/dev/null || die "the digests differ from sha256sum's"
awk -v o="$ours_s" -v c="$(cat "$work/big.ours.time")" -v t="$theirs_s" -v b="$bytes" \
  'BEGIN { printf "hash: describe_model_files %.3f s %.1f MB/s (%.3f s with the program start), " \
                  "sha256sum %.3f s %.1f MB/s, ratio %.2f (sha256sum time / ours)\n",
                  c, b / 1e6 / c, o, t, b / 1e6 / t, t / c }'

many=$(new_repo many)
blobs=$work/blob-source
mkdir -p "$blobs"
head -c $((small_files * 4096)) /dev/urandom | (cd "$blobs" && split -b 4096 -a 5 -d - b-)
mv "$blobs"/* "$many/blobs/"
# One ln per directory of 100 links: a process per link takes minutes on a busy machine.
blob_names=($(cd "$many/blobs" && ls))
for ((i = 0; i < small_files; i += 100)); do
  dir=$many/snapshots/$revision/$(printf 'shard-%03d' $((i / 100)))
  mkdir -p "$dir"
  shard=("${blob_names[@]:i:100}")
  (cd "$dir" && ln -s "${shard[@]/#/../../../blobs/}" .) || die "cannot link $dir"
done
marker=$cache/hub/models--bench--many.vlmr.manifest.ok

start=$(now)
describe many first
end=$(now)
first_s=$(elapsed "$start" "$end")
[[ -f $marker ]] || die "the first description wrote no verification marker"
written=$(stat -c %y "$marker")
start=$(now)
describe many second
end=$(now)
second_s=$(elapsed "$start" "$end")
[[ $(stat -c %y "$marker") == "$written" ]] || die "the second description rewrote the marker"
cmp -s "$work/many.first" "$work/many.second" || die "the marker's answer differs from the hashed one"
[[ $(wc -l <"$work/many.second") -eq $small_files ]] || die "the snapshot was not described whole"
awk -v n="$small_files" -v f="$first_s" -v fc="$(cat "$work/many.first.time")" -v s="$second_s" \
  -v sc="$(cat "$work/many.second.time")" \
  'BEGIN { printf "marker: %d files, first call (hashing) %.3f s (%.3f s in the command), " \
                  "second call (marker) %.3f s (%.3f s in the command)\n", n, f, fc, s, sc }'
