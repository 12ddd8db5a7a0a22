#!/usr/bin/env bash
# Runs nginx in the foreground as an HTTP peer for the tests and benchmarks: on 127.0.0.1:PORT,
# with its configuration, files, logs and temporary folders under DIR, as one process (no
# master/worker split), so that stopping or killing it leaves nothing behind.
#
#   scripts/nginx-peer.sh DIR PORT
#
# What it serves:
#   /ok                  200 "ok\n"
#   /unavailable         503
#   /headers             200 with a repeated header (x-multi), and a value that is not ASCII
#   /r1 ... /r6          a chain of relative 302 redirects: /rN takes N hops to reach /ok
#   /away                302 to http://engine-host.invalid:8000/x
#   /metadata            307 to http://169.254.169.254/latest
#   /files/NAME          the files below, with their Content-Length
#   /chunked/NAME        the same files without a length (chunked)
# Files: 8m (8388608 bytes), 8m1 (8388609 bytes), of plain ASCII text.
# The access log DIR/access.log holds one line per request: "METHOD URI STATUS".
#
# Exit status 77: nginx is not installed.
set -euo pipefail

usage="usage: nginx-peer.sh DIR PORT"
dir=${1:?$usage}
port=${2:?$usage}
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
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type text/plain;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    absolute_redirect off;
    location = /ok { return 200 "ok\n"; }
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
    location /files/ { alias $dir/www/; }
    location /chunked/ {
      alias $dir/www/;
      # Any body filter drops the length; this one never matches.
      sub_filter_types *;
      sub_filter 'no-such-text-in-these-files' '';
    }
  }
}
CONF

exec "$nginx" -p "$dir" -c "$dir/nginx.conf"
