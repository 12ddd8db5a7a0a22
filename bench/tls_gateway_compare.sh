#!/usr/bin/env bash
# The worker's TLS data gateway (build/bench/bench_tls_gateway serve) relaying to an engine, against
# nginx serving the same files over TLS itself, both on 127.0.0.1 with the same EC P-256 leaf
# (TLS 1.2 and 1.3, client certificates optional and verified against the same CA), one run. The
# engine is nginx (scripts/nginx-peer.sh, plain HTTP, sendfile on) registered with the gateway
# under its port; the gateway is asked for /engine/<port>/files/NAME with the data token.
#   whole file: curl -o /dev/null of a random 1 GiB file from the page cache, through the relay
#     and from nginx TLS in turn, three times each; MB/s of every run, the median per server, the
#     server's CPU seconds over its runs (utime + stime of the gateway's process, with the engine
#     nginx's beside it, and of the TLS nginx) and the ratio of the medians, relay/nginx-TLS
#     (goal 0.9 or more; printed, never enforced)
#   1 KiB file: wrk -t2 -c8 -d5s --latency against each; requests/s, p50 and p99 latency, the
#     server's CPU seconds
#   handshakes: openssl s_time -new with a client certificate for 5 s against each; connections/s
# Every curl fetch must bring the file's length and wrk must see only 2xx answers; a failure or a
# missing program exits non-zero. Exit status 77: nginx is not installed.
#
# Usage: bench/tls_gateway_compare.sh   (VLMR_BUILD_DIR: the build directory, default build/;
#                                        VLMR_BENCH_SMOKE=1: a 64 MiB file, one run each, no wrk
#                                        and no handshakes)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_tls_gateway
mib=1024
runs=3
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  mib=64
  runs=1
fi

bench=tls_gateway
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

need "$driver" bench_tls_gateway curl openssl head awk sort mkfifo
start_nginx
extra=""
if [[ -z ${VLMR_BENCH_SMOKE:-} ]]; then
  command -v wrk >/dev/null || apt-get install -y wrk >/dev/null || die "cannot install wrk"
  extra=yes
fi

# shellcheck source=bench/tls_bench.sh
source "$root/bench/tls_bench.sh"

file=$peer/www/model.bin
small=$peer/www/small.bin
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$file"
head -c 1024 /dev/urandom >"$small"

# Sets pid, base (the URL the files are under), hostport and auth (curl/wrk header arguments) for
# server $1 ("relay" or "nginx-tls").
server() {
  auth=()
  if [[ $1 == nginx-tls ]]; then
    pid=$tls_pid hostport=127.0.0.1:$tport base=https://127.0.0.1:$tport/files
  else
    pid=$gateway_pid hostport=127.0.0.1:$gport base=https://127.0.0.1:$gport/engine/$port/files
    auth=(-H "Authorization: Bearer $token")
  fi
}

# One fetch of NAME from server $1 that must bring SIZE bytes; prints "<MB/s> <server CPU s>
# <engine CPU s>".
fetch() {
  local pid base hostport before after engine_before engine_after got
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  engine_before=$(cpu_of "$nginx_pid")
  got=$(curl -s --fail --cacert "$pki/ca.pem" "${auth[@]}" -o /dev/null \
    -w '%{speed_download} %{size_download}' "$base/$2") || die "curl of $2 from $1 failed"
  after=$(cpu_of "$pid")
  engine_after=$(cpu_of "$nginx_pid")
  [[ ${got#* } == "$3" ]] || die "$1 sent ${got#* } bytes of $2 instead of $3"
  awk -v s="${got% *}" -v b="$before" -v a="$after" -v eb="$engine_before" -v ea="$engine_after" \
    'BEGIN { printf "%.1f %.3f %.3f", s / 1e6, a - b, ea - eb }'
}

# wrk of the 1 KiB file against server $1; prints "<requests/s> <p50 ms> <p99 ms> <server CPU s>".
small_requests() {
  local pid base hostport before after out
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  out=$(wrk -t2 -c8 -d5s --latency "${auth[@]}" "$base/small.bin" 2>&1) ||
    die "wrk against $1 failed: $out"
  after=$(cpu_of "$pid")
  grep -q 'Non-2xx' <<<"$out" && die "wrk against $1 got failures: $out"
  awk -v b="$before" -v a="$after" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      return v * 1000
    }
    /^Requests\/sec:/ { r = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END {
      if (r == "" || p50 == "" || p99 == "") exit 1
      printf "%.0f %.3f %.3f %.3f", r, p50, p99, a - b
    }' <<<"$out" || die "no figures from wrk against $1: $out"
}

# openssl s_time -new with the client certificate against server $1; prints "<connections/s>
# <server CPU s>".
handshakes() {
  local pid base hostport before after out
  local -a auth
  server "$1"
  before=$(cpu_of "$pid")
  out=$(openssl s_time -connect "$hostport" -new -cert "$pki/client.pem" -key "$pki/client.key" \
    -time 5 2>&1) || die "openssl s_time against $1 failed: $out"
  after=$(cpu_of "$pid")
  awk -v b="$before" -v a="$after" '
    / connections in .* real seconds/ { n = $1; s = $4 }
    END {
      if (n == "" || n == 0 || s == 0) exit 1
      printf "%.0f %.3f", n / s, a - b
    }' <<<"$out" || die "no handshakes with $1: $out"
}

start_tls_nginx
start_gateway "$port"
echo "tls_gateway: engine nginx on 127.0.0.1:$port, the gateway relay on 127.0.0.1:$gport," \
  "nginx TLS on 127.0.0.1:$tport, one run"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"

for server in relay nginx-tls; do
  fetch "$server" small.bin 1024 >/dev/null
done
settle "$file"

declare -A rate_of cpu_of_server
engine_cpu=0
echo "$mib MiB whole file, $runs run(s) each (curl -o /dev/null):"
for run in $(seq "$runs"); do
  for server in relay nginx-tls; do
    figures=$(fetch "$server" model.bin "$bytes")
    read -r rate cpu engine <<<"$figures"
    rate_of[$server]+="$rate"$'\n'
    cpu_of_server[$server]=$(awk -v a="${cpu_of_server[$server]:-0}" -v b="$cpu" 'BEGIN { print a + b }')
    if [[ $server == relay ]]; then
      engine_cpu=$(awk -v a="$engine_cpu" -v b="$engine" 'BEGIN { print a + b }')
      printf '  %-9s run %d %9.1f MB/s  server CPU %.3f s  engine CPU %.3f s\n' \
        "$server" "$run" "$rate" "$cpu" "$engine"
    else
      printf '  %-9s run %d %9.1f MB/s  server CPU %.3f s\n' "$server" "$run" "$rate" "$cpu"
    fi
  done
done
relay_median=$(printf '%s' "${rate_of[relay]}" | median)
nginx_median=$(printf '%s' "${rate_of[nginx-tls]}" | median)
printf '  median: relay %.1f MB/s (server CPU %.3f s in all, engine CPU %.3f s),' \
  "$relay_median" "${cpu_of_server[relay]}" "$engine_cpu"
printf ' nginx-tls %.1f MB/s (server CPU %.3f s in all)\n' "$nginx_median" "${cpu_of_server[nginx-tls]}"
awk -v r="$relay_median" -v n="$nginx_median" 'BEGIN {
  q = r / n; printf "    relay/nginx-tls %.2f (rates; goal 0.90 or more: %s)\n", q, (q >= 0.9 ? "met" : "missed") }'

if [[ -n $extra ]]; then
  echo "1 KiB file, wrk -t2 -c8 -d5s --latency:"
  for server in relay nginx-tls; do
    figures=$(small_requests "$server")
    read -r requests p50 p99 cpu <<<"$figures"
    printf '  %-9s %7d req/s  p50 %.3f ms  p99 %.3f ms  server CPU %.3f s\n' \
      "$server" "$requests" "$p50" "$p99" "$cpu"
  done
  echo "handshakes with a client certificate, openssl s_time -new -time 5:"
  for server in relay nginx-tls; do
    figures=$(handshakes "$server")
    read -r per_second cpu <<<"$figures"
    printf '  %-9s %7d connections/s  server CPU %.3f s\n' "$server" "$per_second" "$cpu"
  done
fi

stop_gateway
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
exit 0
