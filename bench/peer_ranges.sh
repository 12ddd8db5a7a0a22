# 1 MiB ranges from the model-transfer listener (build/bench/bench_peer_serve serve, plain HTTP,
# unpaced) against nginx serving the same file, shared by bench/registry_blob_compare.sh and
# bench/peer_ranges_compare.sh. Sourced after bench/nginx_bench.sh, once nginx runs, with
# `listener` set to the driver, `cpu_of PID` defined and h2load and wrk installed. It gives:
#   start_range_listener FILE SHA256   the listener on a node of its own serving FILE until its
#                         input (descriptor 4) closes: sets $listener_pid, $lurl and $lgrant
#   peer_ranges NGINX_URL  h2load with 8 connections, h2load with one connection of 8 streams
#                         (HTTP/2 by prior knowledge), wrk -t2 -c8 on the listener (HTTP/1.1) and
#                         on NGINX_URL, 5 s each: one line each with requests/s, MB/s and the
#                         server's CPU seconds; then the ratios the listener is judged by

start_range_listener() {
  local line=""
  mkfifo "$work/listener.in"
  "$listener" serve "$work/listener" "$1" "$2" 0 <"$work/listener.in" \
    >"$work/listener.out" 2>"$work/listener.err" &
  listener_pid=$!
  exec 4>"$work/listener.in"
  for _ in $(seq 600); do
    line=$(head -n 1 "$work/listener.out")
    [[ -n $line ]] && break
    kill -0 "$listener_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $line ]] || die "the model-transfer listener did not start: $(cat "$work/listener.err")"
  read -r lport lgrant <<<"$line"
  lurl=http://127.0.0.1:$lport/files/models/models--org--name/$(basename "$1")
}

range="bytes=0-1048575"

# Prints "<requests/s> <MB/s> <server CPU s>" of h2load with CONNECTIONS and STREAMS.
ranged_h2() {
  local before after out
  before=$(cpu_of "$listener_pid")
  out=$(h2load -c "$1" -m "$2" -D 5 -H "authorization: Bearer $lgrant" -H "range: $range" \
    "$lurl" 2>&1) || die "h2load against the listener failed: $out"
  after=$(cpu_of "$listener_pid")
  awk -v b="$before" -v a="$after" '
    /^finished in/ { gsub(",", ""); r = $4 }
    /^requests:/ { gsub(",", ""); ok = $8; bad = $10; err = $12 }
    END {
      if (r == "" || ok == 0 || bad + err > 0) exit 1
      printf "%.0f %.1f %.3f", r, r * 1048576 / 1e6, a - b
    }' <<<"$out" || die "h2load against the listener saw failures: $out"
}

# Prints "<requests/s> <MB/s> <server CPU s>" of wrk against $1 ("listener" or nginx's URL).
ranged_wrk() {
  local pid url before after out
  local -a auth=()
  if [[ $1 == listener ]]; then
    pid=$listener_pid url=$lurl auth=(-H "Authorization: Bearer $lgrant")
  else
    pid=$nginx_pid url=$1
  fi
  before=$(cpu_of "$pid")
  out=$(wrk -t2 -c8 -d5s "${auth[@]}" -H "Range: $range" "$url" 2>&1) ||
    die "wrk against $1 failed: $out"
  after=$(cpu_of "$pid")
  grep -q 'Non-2xx' <<<"$out" && die "wrk against $1 got failures: $out"
  awk -v b="$before" -v a="$after" '/^Requests\/sec:/ { r = $2 }
    END { printf "%.0f %.1f %.3f", r, r * 1048576 / 1e6, a - b }' <<<"$out"
}

peer_ranges() {
  local what figures label requests rate cpu
  local -A req_of cpu_of_run
  echo "1 MiB ranges for 5 s each:"
  for what in h2-c8 h2-c1 wrk-listener wrk-nginx; do
    case $what in
      h2-c8) figures=$(ranged_h2 8 1) label="listener HTTP/2, h2load -c8 -m1" ;;
      h2-c1) figures=$(ranged_h2 1 8) label="listener HTTP/2, h2load -c1 -m8" ;;
      wrk-listener) figures=$(ranged_wrk listener) label="listener HTTP/1.1, wrk -t2 -c8" ;;
      wrk-nginx) figures=$(ranged_wrk "$1") label="nginx HTTP/1.1, wrk -t2 -c8" ;;
    esac
    read -r requests rate cpu <<<"$figures"
    req_of[$what]=$requests
    cpu_of_run[$what]=$cpu
    printf '  %-32s %7d req/s %9.1f MB/s  server CPU %.3f s\n' "$label" "$requests" "$rate" "$cpu"
  done
  # CPU per request, so a server that answers more requests is not charged for them.
  awk -v lr="${req_of[wrk-listener]}" -v nr="${req_of[wrk-nginx]}" -v h1="${req_of[h2-c1]}" \
    -v lc="${cpu_of_run[wrk-listener]}" -v nc="${cpu_of_run[wrk-nginx]}" 'BEGIN {
      printf "    listener/nginx (HTTP/1.1): req/s %.2f, server CPU %.2f (per request %.2f)\n",
        lr / nr, lc / nc, (lc / lr) / (nc / nr)
      printf "    listener HTTP/2 one connection / HTTP/1.1 eight: req/s %.2f\n", h1 / lr }'
}
