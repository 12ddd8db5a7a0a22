# The TLS side shared by the benchmarks that compare the worker's data gateway
# (build/bench/bench_tls_gateway serve) with nginx serving the same files over TLS itself, on
# 127.0.0.1 with the same EC P-256 leaf. Sourced after bench/nginx_bench.sh, with `driver` set to
# the gateway driver. It gives:
#   $pki                  ca.pem, server.key, server-chain.pem, client.pem and client.key (the
#                         client certificate names the peer worker "bench-peer")
#   $token                the data token; $node/identity holds the gateway's credentials
#   start_tls_nginx       nginx with TLS on a free port serving $peer/www under /files/: sets
#                         $tport and $tls_pid
#   start_gateway ARG...  the driver's "serve $node ARG..." until stop_gateway: sets $gport and
#                         $gateway_pid
#   stop_gateway          closes its input and fails unless it ends cleanly within 10 s
#   cpu_of PID            the process's CPU seconds so far
#   $extra_pids           processes the script started itself, killed on exit with the rest

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
gateway_pid=""
tls_pid=""
extra_pids=()
finish() {
  local pid
  if [[ -n $gateway_pid ]]; then
    exec 3>&-
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [[ -n $tls_pid ]]; then
    kill "$tls_pid" 2>/dev/null || true
    wait "$tls_pid" 2>/dev/null || true
  fi
  for pid in "${extra_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cleanup
}
trap finish EXIT

# The test PKI: a CA that signs the server leaf (IP 127.0.0.1) and a peer's client certificate.
pki=$work/pki
mkdir -p "$pki"
make_pki() {
  cat >"$pki/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = bench
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = URI:vlmr://worker/bench-peer?o=1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  local name
  for name in ca server client; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/$name.key"
  done
  openssl req -new -x509 -config "$pki/openssl.cnf" -extensions ca -key "$pki/ca.key" \
    -subj /CN=bench-worker-ca -days 2 -out "$pki/ca.pem"
  for name in server client; do
    openssl req -new -config "$pki/openssl.cnf" -key "$pki/$name.key" -subj "/CN=bench-$name" \
      -out "$pki/$name.csr"
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
      -CAcreateserial -days 2 -extfile "$pki/openssl.cnf" -extensions "$name" -out "$pki/$name.pem"
  done
  cat "$pki/server.pem" "$pki/ca.pem" >"$pki/server-chain.pem"
}
make_pki >"$work/pki.log" 2>&1 || die "cannot make the test PKI: $(cat "$work/pki.log")"
grep -q 'BEGIN PRIVATE KEY' "$pki/server.key" || die "the server key is not PKCS#8"
token=$(openssl rand -hex 32)

# The gateway's identity directory; the driver adds the identity record.
node=$work/node
identity=$node/identity
(
  umask 077
  mkdir -p "$identity"
  cp "$pki/server.key" "$identity/data_gateway_key.pem"
  cp "$pki/server-chain.pem" "$identity/data_gateway_cert.pem"
  printf '%s\n' "$token" >"$identity/data_token"
  cp "$pki/server.key" "$identity/key.pem"
  cp "$pki/server.pem" "$identity/cert.pem"
)
cp "$pki/ca.pem" "$identity/ca.pem"


# nginx serving the engine's files over TLS: its own configuration and folders under $work/tls,
# one process. A taken port makes it exit at once, and another is tried.
start_tls_nginx() {
  local dir=$work/tls candidate user=""
  mkdir -p "$dir/tmp"
  [[ $(id -u) -eq 0 ]] && user="user root;"
  tport=""
  for _ in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + RANDOM % 40000))
    ((candidate == port)) && continue
    cat >"$dir/nginx.conf" <<CONF
$user
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$candidate ssl;
    ssl_certificate $pki/server-chain.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_verify_client optional;
    ssl_client_certificate $pki/ca.pem;
    location = /ok { return 200 "ok\n"; }
    location /files/ { alias $peer/www/; }
  }
}
CONF
    "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" >"$work/tls-nginx.out" 2>&1 &
    tls_pid=$!
    for _ in $(seq 100); do
      curl -sf --cacert "$pki/ca.pem" "https://127.0.0.1:$candidate/ok" >/dev/null 2>&1 &&
        tport=$candidate && break
      kill -0 "$tls_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -n $tport ]] && return 0
    kill "$tls_pid" 2>/dev/null || true
    wait "$tls_pid" 2>/dev/null || true
    tls_pid=""
  done
  die "nginx with TLS did not start: $(cat "$work/tls-nginx.out" "$dir/error.log" 2>/dev/null)"
}

# The gateway serves until its standard input (descriptor 3 here) closes; sets $gport.
start_gateway() {
  local line=""
  mkfifo "$node/in"
  "$driver" serve "$node" "$@" <"$node/in" >"$work/serve.out" 2>"$work/serve.err" &
  gateway_pid=$!
  exec 3>"$node/in"
  for _ in $(seq 600); do
    line=$(head -n 1 "$work/serve.out")
    [[ -n $line ]] && break
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ $line =~ ^[0-9]+$ ]] || die "the gateway did not start: $(cat "$work/serve.err")"
  gport=$line
}

# A gateway that has not ended 10 s after its input closed is killed and counts as a failure.
stop_gateway() {
  local pid=$gateway_pid
  exec 3>&-
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && die "the gateway did not end once its input closed"
  gateway_pid=""
  wait "$pid" || die "the gateway ended with a failure: $(cat "$work/serve.err")"
}

clk_tck=$(getconf CLK_TCK)
cpu_of() {  # PID: its CPU seconds so far
  awk -v t="$clk_tck" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"
}
