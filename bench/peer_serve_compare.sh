#!/usr/bin/env bash
# The worker's model-transfer listener (build/bench/bench_peer_serve serve) against nginx
# (scripts/nginx-peer.sh, sendfile on), both on 127.0.0.1 without pacing, serving the same random
# 1 GiB file from the page cache, one run:
#   whole file: curl -o /dev/null from each server in turn, three times each; MB/s of every
#     run, the median per server, the server's CPU seconds over its runs (utime + stime of its
#     process) and the ratio of the medians, listener/nginx
#   1 MiB ranges: wrk -t2 -c8 for 5 s with one fixed "Range" header against each server;
#     requests/s, MB/s and the server's CPU seconds
#   download_file_chunked (bench_download fetch) from the listener with 1 and 8 permits, one
#     part per permit, into a file whose SHA-256 is checked
#   pacing: the listener started with an aggregate rate of 10, 100 and 1000 MiB/s, fetched for
#     about 2.5 s of bytes at that rate; the achieved MiB/s over curl's own transfer times
#     (connection set-up included, starting the curl process not) and its ratio to the target
# Every transfer must bring the file's length; a file written to disk must match the source's
# SHA-256; a failure or a missing program exits non-zero. Exit status 77: nginx is not installed.
#
# Usage: bench/peer_serve_compare.sh   (VLMR_BUILD_DIR: the build directory, default build/;
#                                       VLMR_BENCH_SMOKE=1: a 64 MiB file, one run each, no wrk
#                                       and no 1000 MiB/s pacing)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_peer_serve
fetcher=$build/bench/bench_download
mib=1024
runs=3
rates=(10 100 1000)
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  mib=64
  runs=1
  rates=(10 100)
fi
pace_seconds=2.5

bench=peer_serve
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

need "$fetcher" bench_download
need "$driver" bench_peer_serve curl sha256sum head awk sort sync mkfifo
start_nginx
wrk=""
if [[ -z ${VLMR_BENCH_SMOKE:-} ]]; then
  command -v wrk >/dev/null || apt-get install -y wrk >/dev/null || die "cannot install wrk"
  wrk=yes
fi

listener_pid=""
starts=0
# A listener that has not ended 10 s after its input closed is killed and counts as a failure.
stop_listener() {
  local pid=$listener_pid
  [[ -n $pid ]] || return 0
  exec 3>&-
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && die "the listener did not end once its input closed"
  listener_pid=""
  wait "$pid" || die "the listener ended with a failure: $(cat "$work/serve.err")"
}
finish() {
  if [[ -n $listener_pid ]]; then
    exec 3>&-
    kill "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
  fi
  cleanup
}
trap finish EXIT

# Starts the listener on a node of its own with an aggregate rate of $1 MiB/s (0: none); sets
# $lport, $grant and $lurl. It serves until its standard input (descriptor 3 here) closes.
start_listener() {
  local node=$work/node.$starts line=""
  starts=$((starts + 1))
  mkfifo "$node.in"
  "$driver" serve "$node" "$file" "$digest" "$1" <"$node.in" >"$work/serve.out" 2>"$work/serve.err" &
  listener_pid=$!
  exec 3>"$node.in"
  for _ in $(seq 600); do
    line=$(head -n 1 "$work/serve.out")
    [[ -n $line ]] && break
    kill -0 "$listener_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $line ]] || die "the listener did not start: $(cat "$work/serve.err")"
  read -r lport grant <<<"$line"
  lurl=http://127.0.0.1:$lport/files/models/models--org--name/model.bin
}

clk_tck=$(getconf CLK_TCK)
cpu_of() {  # PID: its CPU seconds so far
  awk -v t="$clk_tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}

# Sets pid, url and auth (curl/wrk header arguments) for server $1 ("nginx" or "listener").
server() {
  auth=()
  if [[ $1 == nginx ]]; then
    pid=$nginx_pid url=$files/model.bin
  else
    pid=$listener_pid url=$lurl auth=(-H "Authorization: Bearer $grant")
  fi
}

# One whole-file fetch from server $1 ("nginx" or "listener"); prints "<MB/s> <server CPU s>".
whole() {
  local pid url before after got
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  got=$(curl -s --fail "${auth[@]}" -o /dev/null -w '%{speed_download} %{size_download}' "$url") ||
    die "curl from $1 failed"
  after=$(cpu_of "$pid")
  [[ ${got#* } == "$bytes" ]] || die "$1 sent ${got#* } bytes instead of $bytes"
  awk -v s="${got% *}" -v b="$before" -v a="$after" 'BEGIN { printf "%.1f %.3f", s / 1e6, a - b }'
}

# wrk of one fixed 1 MiB range against server $1; prints "<requests/s> <MB/s> <server CPU s>".
ranged() {
  local pid url before after out
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  out=$(wrk -t2 -c8 -d5s "${auth[@]}" -H "Range: bytes=$range_start-$((range_start + 1048575))" \
    "$url" 2>&1) || die "wrk against $1 failed: $out"
  after=$(cpu_of "$pid")
  grep -q 'Non-2xx' <<<"$out" && die "wrk against $1 got failures: $out"
  awk -v b="$before" -v a="$after" '/^Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.1f %.3f", r, r * 1048576 / 1e6, a - b }' <<<"$out"
}

# One download_file_chunked with $1 permits; prints its line and checks the file it wrote.
chunked() {
  local before after figures
  settle "$file"
  before=$(cpu_of "$listener_pid")
  figures=$("$fetcher" fetch "$lurl" "$grant" "$work/out/chunked" "$bytes" "$digest" "$1") ||
    die "the chunked download with $1 permits failed"
  after=$(cpu_of "$listener_pid")
  check "$work/out/chunked" "$digest" "download_file_chunked, $1 permits"
  read -r seconds client_cpu parts _ <<<"$figures"
  awk -v p="$1" -v n="$parts" -v s="$seconds" -v c="$client_cpu" -v b="$bytes" -v x="$before" \
    -v y="$after" 'BEGIN { printf "  %d permit(s), %d part(s): %7.3f s %9.1f MB/s  client CPU %.3f s  listener CPU %.3f s\n",
      p, n, s, b / s / 1e6, c, y - x }'
}

# The listener paced at $1 MiB/s, fetched for about $pace_seconds s of bytes: the same range
# (the whole file when it is shorter) as often as it takes, one connection.
paced() {
  local target=$1 want per count start end got
  local -a args=()
  want=$(awk -v r="$target" -v s="$pace_seconds" 'BEGIN { printf "%.0f", r * 1048576 * s }')
  per=$((want < bytes ? want : bytes))
  count=$(((want + per - 1) / per))
  stop_listener
  start_listener "$target"
  for _ in $(seq "$count"); do args+=(-o /dev/null "$lurl"); done
  start=$(date +%s.%N)
  got=$(curl -s --fail -H "Authorization: Bearer $grant" -H "Range: bytes=0-$((per - 1))" \
    -w '%{size_download} %{time_total}\n' "${args[@]}") || die "the paced fetch at $target MiB/s failed"
  end=$(date +%s.%N)
  read -r got took <<<"$(awk '{ n += $1; t += $2 } END { printf "%.0f %.6f", n, t }' <<<"$got")"
  ((got == per * count)) || die "the paced fetch at $target MiB/s brought $got of $((per * count)) bytes"
  awk -v t="$target" -v n="$got" -v d="$took" -v s="$start" -v e="$end" 'BEGIN { r = n / 1048576 / d;
    printf "  %5d MiB/s: %8.1f MiB in %6.3f s, %8.1f MiB/s, ratio %.3f (%.3f s with curl'"'"'s start)\n",
      t, n / 1048576, d, r, r / t, e - s }'
}

echo "peer_serve: nginx on 127.0.0.1:$port, the listener on 127.0.0.1, one run"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"

file=$peer/www/model.bin
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$file"
digest=$(sha256sum "$file" | awk '{ print $1 }')
files=http://127.0.0.1:$port/files
range_start=$((bytes / 2))
settle "$file"
start_listener 0

declare -A rate_of cpu_of_server
echo "$mib MiB whole file, $runs run(s) each (curl -o /dev/null):"
for run in $(seq "$runs"); do
  for server in nginx listener; do
    read -r rate cpu <<<"$(whole "$server")"
    rate_of[$server]+="$rate"$'\n'
    cpu_of_server[$server]=$(awk -v a="${cpu_of_server[$server]:-0}" -v b="$cpu" 'BEGIN { print a + b }')
    printf '  %-8s run %d %9.1f MB/s  server CPU %.3f s\n' "$server" "$run" "$rate" "$cpu"
  done
done
nginx_median=$(printf '%s' "${rate_of[nginx]}" | median)
listener_median=$(printf '%s' "${rate_of[listener]}" | median)
printf '  median: nginx %.1f MB/s (server CPU %.3f s in all), listener %.1f MB/s (server CPU %.3f s in all)\n' \
  "$nginx_median" "${cpu_of_server[nginx]}" "$listener_median" "${cpu_of_server[listener]}"
awk -v l="$listener_median" -v n="$nginx_median" 'BEGIN { printf "    listener/nginx %.2f (rates)\n", l / n }'

if [[ -n $wrk ]]; then
  echo "1 MiB range at $range_start, wrk -t2 -c8 -d5s:"
  for server in nginx listener; do
    read -r requests rate cpu <<<"$(ranged "$server")"
    printf '  %-8s %7d req/s %9.1f MB/s  server CPU %.3f s\n' "$server" "$requests" "$rate" "$cpu"
  done
fi

echo "download_file_chunked from the listener, $mib MiB:"
chunked 1
chunked 8

echo "pacing (aggregate rate of the listener, about $pace_seconds s of bytes each):"
for target in "${rates[@]}"; do
  paced "$target"
done
stop_listener
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
exit 0
