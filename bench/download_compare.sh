#!/usr/bin/env bash
# The worker's model-file download against curl and aria2c, from nginx on 127.0.0.1
# (scripts/nginx-peer.sh) serving random files of the given sizes, all written to the same file
# system, three rounds each (medians):
#   curl -o
#   aria2c -x8 -s8 -k1M --file-allocation=none
#   download_file_chunked through build/bench/bench_download, with verification included (its
#   time ends once the SHA-256 is known and matches the file's), at a connection budget of 8
#   permits (the default: a large file then runs as one stream) and of 32 (it is split)
# then, per size and budget, the time a download takes to resume after it was killed at 30 %,
# and the rate of one bare stream into a reader that drops what it gets. Every download is
# checked against the file's SHA-256; a difference, a failure or a missing program exits
# non-zero. Exit status 77: nginx is not installed.
#
# Usage: bench/download_compare.sh [MiB ...]   (1024 2048 by default; VLMR_BUILD_DIR: the build
#                                               directory, default build/; VLMR_BENCH_SMOKE=1:
#                                               one round, aria2c only when installed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_download
sizes=("$@")
((${#sizes[@]})) || sizes=(1024 2048)
rounds=3
smoke=${VLMR_BENCH_SMOKE:-}
[[ -n $smoke ]] && rounds=1
limits=(8 32)

bench=download_compare
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

for mib in "${sizes[@]}"; do
  [[ $mib =~ ^[0-9]+$ && $mib -ge 1 ]] || die "sizes are whole numbers of MiB"
done
need "$driver" bench_download curl sha256sum head awk sort date sync
want_aria2c
start_nginx

now() { date +%s.%N; }

# Median wall and CPU seconds over the rounds of one contender: NAME FILE DIGEST COMMAND...
declare -A wall cpu
contender() {
  local name=$1 source=$2 digest=$3 out=$work/out/file
  shift 3
  local walls="" cpus="" figures
  for _ in $(seq "$rounds"); do
    settle "$source"
    if [[ $1 == driver ]]; then
      figures=$("$driver" download "$2" "$out" "$3" "$digest" "$4") || die "$name failed"
    else
      figures=$(timed "$@")
    fi
    check "$out" "$digest" "$name"
    walls+="${figures% *}"$'\n'
    cpus+="${figures#* }"$'\n'
  done
  wall[$name]=$(median <<<"$walls")
  cpu[$name]=$(median <<<"$cpus")
}

line() {  # NAME BYTES
  awk -v n="$1" -v s="${wall[$1]}" -v c="${cpu[$1]}" -v b="$2" \
    'BEGIN { printf "  %-28s %8.3f s %9.1f MB/s  CPU %7.3f s\n", n, s, b / 1e6 / s, c }'
}

ratio() {  # OURS THEIRS: rate of ours over rate of theirs
  awk -v o="${wall[$1]}" -v t="${wall[$2]}" 'BEGIN { printf "%.2f", t / o }'
}

echo "download_compare: nginx on 127.0.0.1:$port, $rounds round(s), medians"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"
for mib in "${sizes[@]}"; do
  name=bench-$mib
  source=$peer/www/$name
  bytes=$((mib * 1048576))
  head -c "$bytes" /dev/urandom >"$source"
  digest=$(sha256sum "$source" | awk '{ print $1 }')
  url=http://127.0.0.1:$port/files/$name
  out=$work/out/file

  contender curl "$source" "$digest" curl -sS --fail -o "$out" "$url"
  if [[ -n $aria ]]; then
    contender aria2c "$source" "$digest" aria2c -q -x8 -s8 -k1M --file-allocation=none \
      --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o file "$url"
  fi
  echo "$mib MiB:"
  line curl "$bytes"
  [[ -n $aria ]] && line aria2c "$bytes"
  for limit in "${limits[@]}"; do
    contender "worker, $limit permits" "$source" "$digest" driver "$url" "$bytes" "$limit"
    line "worker, $limit permits" "$bytes"
    printf '    worker/curl %s' "$(ratio "worker, $limit permits" curl)"
    [[ -n $aria ]] && printf ', worker/aria2c %s' "$(ratio "worker, $limit permits" aria2c)"
    printf ' (rates)\n'
  done
  for limit in "${limits[@]}"; do
    settle "$source"
    status=0
    "$driver" kill-at 30 "$url" "$out" "$bytes" "$digest" "$limit" >/dev/null || status=$?
    ((status == 75)) || die "the download to be killed at 30 % ended with status $status"
    sync
    figures=$("$driver" resume "$url" "$out" "$bytes" "$digest" "$limit") ||
      die "the resumed download failed"
    check "$out" "$digest" "resume"
    read -r seconds seconds_cpu fetched <<<"$figures"
    awk -v l="$limit" -v s="$seconds" -v c="$seconds_cpu" -v f="$fetched" -v b="$bytes" \
      'BEGIN { printf "  resume after a kill at 30 %%, %d permits: %.3f s, CPU %.3f s, fetched %.1f %% of the file\n", l, s, c, 100 * f / b }'
  done
  rm -f "$out"*
done

last=bench-${sizes[-1]}
settle "$peer/www/$last"
"$driver" stream "http://127.0.0.1:$port/files/$last" || die "the bare stream failed"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
