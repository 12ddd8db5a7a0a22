#!/usr/bin/env bash
# A model staged by the worker against curl and aria2c, from nginx on 127.0.0.1
# (scripts/nginx-peer.sh), everything written to the same file system from the same page-cache
# state, one run:
#   one random file of 2 GiB: curl -o, aria2c -x8 -s8 -k1M --file-allocation=none, and
#     stage_model through build/bench/bench_stage_download with a one-file plan of one upstream
#     source and no byte-rate cap, done once the file is verified and published in the cache;
#     its line also gives the time from the file's last byte to that end
#   1,000 random files of 64 KiB: aria2c -x8 -i <list>, and one staged plan of the 1,000 files
# Every result is checked against its source's SHA-256; a difference, a failure or a missing
# program exits non-zero. Exit status 77: nginx is not installed.
#
# Usage: bench/stage_download.sh   (VLMR_BUILD_DIR: the build directory, default build/;
#                                   VLMR_BENCH_SMOKE=1: 64 MiB and 50 files, aria2c only when
#                                   installed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_stage_download
mib=2048
count=1000
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  mib=64
  count=50
fi
small=65536

bench=stage_download
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

need "$driver" bench_stage_download curl sha256sum head split awk sort sync
want_aria2c
start_nginx
files=http://127.0.0.1:$port/files

declare -A wall cpu
record() {  # NAME "<wall> <cpu>"
  wall[$1]=${2% *}
  cpu[$1]=${2#* }
}

line() {  # NAME AMOUNT UNIT: AMOUNT of UNIT per second
  awk -v n="$1" -v s="${wall[$1]}" -v c="${cpu[$1]}" -v a="$2" -v u="$3" \
    'BEGIN { printf "  %-24s %8.3f s %9.1f %s  CPU %7.3f s\n", n, s, a / s, u, c }'
}

ratio() {  # OURS THEIRS: the rate of ours over the rate of theirs
  awk -v o="${wall[$1]}" -v t="${wall[$2]}" 'BEGIN { printf "%.2f", t / o }'
}

cpu_ratio() {  # OURS THEIRS: the CPU time of ours over that of theirs
  awk -v o="${cpu[$1]}" -v t="${cpu[$2]}" 'BEGIN { printf "%.2f", (t > 0 ? o / t : 0) }'
}

# Stages the plan in $1 under $work/out/stage; prints the snapshot directory, and records the
# figures under NAME ($2) and the last-byte-to-verified time in $tail.
staged() {
  local figures
  figures=$("$driver" "$work/out/stage" "$1") || die "the staging of $2 failed"
  read -r seconds seconds_cpu tail snapshot <<<"$figures"
  record "$2" "$seconds $seconds_cpu"
}

echo "stage_download: nginx on 127.0.0.1:$port, one run"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"

big=$peer/www/big
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$big"
digest=$(sha256sum "$big" | awk '{ print $1 }')
printf 'big %s %s %s\n' "$bytes" "$digest" "$files/big" >"$work/big.plan"

settle "$big"
record curl "$(timed curl -sS --fail -o "$work/out/big" "$files/big")"
check "$work/out/big" "$digest" curl
if [[ -n $aria ]]; then
  settle "$big"
  record aria2c "$(timed aria2c -q -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true \
    --auto-file-renaming=false -d "$work/out" -o big "$files/big")"
  check "$work/out/big" "$digest" aria2c
fi
settle "$big"
staged "$work/big.plan" "worker, staged"
check "$snapshot/big" "$digest" "the staged copy"

echo "$mib MiB:"
mb=$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')
line curl "$mb" MB/s
[[ -n $aria ]] && line aria2c "$mb" MB/s
line "worker, staged" "$mb" MB/s
printf '    worker/curl %s' "$(ratio "worker, staged" curl)"
[[ -n $aria ]] && printf ', worker/aria2c %s' "$(ratio "worker, staged" aria2c)"
printf ' (rates); last byte to verified %s s\n' "$tail"

rm -f "$big"
mkdir -p "$peer/www/small"
head -c $((count * small)) /dev/urandom | split -b "$small" -a 4 -d - "$peer/www/small/f"
(cd "$peer/www/small" && sha256sum f*) >"$work/small.sha256"
awk -v s="$small" -v u="$files/small" '{ printf "%s %d %s %s/%s\n", $2, s, $1, u, $2 }' \
  "$work/small.sha256" >"$work/small.plan"
awk -v u="$files/small" '{ printf "%s/%s\n", u, $2 }' "$work/small.sha256" >"$work/small.list"

checked_tree() {  # DIR WHO
  (cd "$1" && sha256sum --quiet --strict -c "$work/small.sha256") >/dev/null 2>&1 ||
    die "the files of $2 do not match their sources"
}

if [[ -n $aria ]]; then
  settle "$peer/www/small/"*
  record "aria2c -i" "$(timed aria2c -q -x8 --allow-overwrite=true --auto-file-renaming=false \
    -d "$work/out" -i "$work/small.list")"
  checked_tree "$work/out" "aria2c -i"
fi
settle "$peer/www/small/"*
staged "$work/small.plan" "worker, staged plan"
checked_tree "$snapshot" "the staged plan"

echo "$count files of $((small / 1024)) KiB:"
[[ -n $aria ]] && line "aria2c -i" "$count" files/s
line "worker, staged plan" "$count" files/s
[[ -n $aria ]] && printf '    worker/aria2c %s (rates), worker/aria2c %s (CPU)\n' \
  "$(ratio "worker, staged plan" "aria2c -i")" "$(cpu_ratio "worker, staged plan" "aria2c -i")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
exit 0
