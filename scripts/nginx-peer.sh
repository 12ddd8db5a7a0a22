#!/usr/bin/env bash
# Runs nginx in the foreground as an HTTP peer for the tests and benchmarks: on 127.0.0.1:PORT,
# and with TLS on 127.0.0.1:TLS-PORT when that is given, with its configuration, files, logs and
# temporary folders under DIR, as one process (no master/worker split), so that stopping or
# killing it leaves nothing behind.
#
#   scripts/nginx-peer.sh DIR PORT [TLS-PORT]
#
# The TLS listener serves the same locations as the plain one. Its certificate is made once per
# DIR under DIR/tls: a test CA (ca.pem, ca.key) and a leaf for IP 127.0.0.1 and DNS localhost
# (leaf.pem, leaf.key) that it signed; a client trusts the peer through ca.pem.
#
# What it serves:
#   /ok                  200 "ok\n"
#   /peer                200 DIR and a newline: tells this peer from another server on the port
#   /unavailable         503
#   /headers             200 with a repeated header (x-multi), and a value that is not ASCII
#   /r1 ... /r6          a chain of relative 302 redirects: /rN takes N hops to reach /ok
#   /away                302 to http://engine-host.invalid:8000/x
#   /metadata            307 to http://169.254.169.254/latest
#   /to-file             302 to file:///etc/hostname
#   /to-tls/NAME         302 to https://127.0.0.1:TLS-PORT/files/NAME (only with TLS-PORT)
#   /files/NAME          the files below, with their Content-Length
#   /chunked/NAME        the same files without a length (chunked)
#   /ranges-off/NAME     the files, but a ranged request gets the whole file with 200 (max_ranges 0)
#   /grant-rejected/...  401
#   /granted/NAME        the files, but 401 unless "Authorization: Bearer current-grant"
#   /throttled/...       429 with "Retry-After: 0"
# Files: 8m (8388608 bytes), 8m1 (8388609 bytes), of plain ASCII text. Tests may add their own
# files to DIR/www.
# Engines' /metrics pages, one loopback address each, on the same PORT:
#   127.0.0.2  an engine's exposition (vllm:kv_cache_usage_perc 0.25, running 3, waiting 0)
#   127.0.0.3  503
#   127.0.0.4  1048576 bytes, 127.0.0.5 1048577 bytes (both with their Content-Length)
#   127.0.0.6  a page that is not UTF-8
#   127.0.0.7  1048576 bytes, 127.0.0.8 1048577 bytes (both chunked)
#   127.0.0.9  a page without any engine metric
# The big pages start with "vllm:num_requests_running 7" and are padded with comment lines.
# The access log DIR/access.log holds one line per request: "METHOD URI STATUS"; DIR/ranges.log
# holds "CONNECTION REQUEST-NUMBER URI STATUS RANGE" ("-" without a Range header), which shows
# connection reuse and the ranges asked for.
#
# Exit status 77: nginx is not installed.
set -euo pipefail

usage="usage: nginx-peer.sh DIR PORT [TLS-PORT]"
dir=${1:?$usage}
port=${2:?$usage}
tls_port=${3:-}
nginx=$(command -v nginx || true)
[[ -x $nginx ]] || nginx=/usr/sbin/nginx
if [[ ! -x $nginx ]]; then
  echo "nginx is not installed (scripts/install-deps.sh)" >&2
  exit 77
fi

mkdir -p "$dir/www" "$dir/tmp"
if [[ ! -f $dir/www/8m1 ]]; then
  head -c 8388608 <(yes 'the quick brown fox jumps over the lazy dog 0123456789') >"$dir/www/8m"
  { cat "$dir/www/8m"; printf 'x'; } >"$dir/www/8m1"
fi

if [[ ! -f $dir/www/metrics-1m1 ]]; then
  cat >"$dir/www/metrics-vllm" <<'PAGE'
# HELP vllm:kv_cache_usage_perc KV-cache usage. 1 means 100 percent usage.
# TYPE vllm:kv_cache_usage_perc gauge
vllm:kv_cache_usage_perc{engine="0",model_name="m{1}"} 0.25
# HELP vllm:num_requests_running Number of requests in model execution batches.
# TYPE vllm:num_requests_running gauge
vllm:num_requests_running{engine="0",model_name="m{1}"} 3
vllm:num_requests_waiting{engine="0",model_name="m{1}"} 0
PAGE
  { printf 'vllm:num_requests_running 7\n'; yes '# padding of a large metrics page'; } |
    head -c 1048576 >"$dir/www/metrics-1m" || true
  { cat "$dir/www/metrics-1m"; printf '\n'; } >"$dir/www/metrics-1m1"
  printf 'vllm:num_requests_running{model="caf\xe9"} 2\n' >"$dir/www/metrics-latin1"
  printf '# no engine here\nprocess_cpu_seconds_total 12.5\n' >"$dir/www/metrics-none"
fi
metrics_servers=""
metrics_server() {  # ADDRESS LOCATION-BODY
  metrics_servers+="  server { listen $1:$port; root $dir/www; location = /metrics { $2 } }"$'\n'
}
chunked="sub_filter_types *; sub_filter 'no-such-text-in-these-files' '';"
metrics_server 127.0.0.2 "try_files /metrics-vllm =404;"
metrics_server 127.0.0.3 "return 503;"
metrics_server 127.0.0.4 "try_files /metrics-1m =404;"
metrics_server 127.0.0.5 "try_files /metrics-1m1 =404;"
metrics_server 127.0.0.6 "try_files /metrics-latin1 =404;"
metrics_server 127.0.0.7 "try_files /metrics-1m =404; $chunked"
metrics_server 127.0.0.8 "try_files /metrics-1m1 =404; $chunked"
metrics_server 127.0.0.9 "try_files /metrics-none =404;"

tls=""
if [[ -n $tls_port ]]; then
  pki=$dir/tls
  if [[ ! -f $pki/leaf.pem ]]; then
    mkdir -p "$pki"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    openssl req -x509 "${ec[@]}" -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 30 \
      -subj "/CN=nginx peer test CA" -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign
    openssl req -new "${ec[@]}" -keyout "$pki/leaf.key" -subj /CN=127.0.0.1 |
      openssl x509 -req -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial 2 -days 30 \
        -extfile <(echo subjectAltName=IP:127.0.0.1,DNS:localhost) -out "$pki/leaf.pem.new"
    # Last, so that a run cut short makes the next one start over.
    mv "$pki/leaf.pem.new" "$pki/leaf.pem"
  fi
  tls="listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $pki/leaf.pem;
    ssl_certificate_key $pki/leaf.key;
    location ~ ^/to-tls/(.*)\$ { return 302 https://127.0.0.1:$tls_port/files/\$1; }"
fi

user=""
[[ $(id -u) -eq 0 ]] && user="user root;"
redirects=""
for n in 1 2 3 4 5 6; do
  if ((n == 1)); then next=/ok; else next=/r$((n - 1)); fi
  redirects+="    location = /r$n { return 302 $next; }"$'\n'
done

cat >"$dir/nginx.conf" <<CONF
$user
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  log_format peer '\$request_method \$request_uri \$status';
  access_log $dir/access.log peer;
  log_format ranges '\$connection \$connection_requests \$request_uri \$status \$http_range';
  access_log $dir/ranges.log ranges;
  keepalive_requests 100000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type text/plain;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    $tls
    absolute_redirect off;
    location = /ok { return 200 "ok\n"; }
    location = /peer { return 200 "$dir\n"; }
    location = /unavailable { return 503; }
    location = /headers {
      add_header X-Multi one;
      add_header X-Multi two;
      add_header X-Text "caf$(printf '\xc3\xa9')";
      return 200 "headers\n";
    }
$redirects
    location = /away { return 302 http://engine-host.invalid:8000/x; }
    location = /metadata { return 307 http://169.254.169.254/latest; }
    location = /to-file { return 302 file:///etc/hostname; }
    location /files/ { alias $dir/www/; }
    location /ranges-off/ { alias $dir/www/; max_ranges 0; }
    location /grant-rejected/ { return 401; }
    location /granted/ {
      if (\$http_authorization != "Bearer current-grant") { return 401; }
      alias $dir/www/;
    }
    location /throttled/ { add_header Retry-After 0 always; return 429; }
    location /chunked/ {
      alias $dir/www/;
      # Any body filter drops the length; this one never matches.
      sub_filter_types *;
      sub_filter 'no-such-text-in-these-files' '';
    }
  }
$metrics_servers}
CONF

exec "$nginx" -p "$dir" -c "$dir/nginx.conf"
