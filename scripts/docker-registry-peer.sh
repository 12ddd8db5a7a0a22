#!/usr/bin/env bash
# Runs docker-registry (the Debian package's image registry, HTTP API v2) in the foreground as an
# upstream image registry for the tests: plain HTTP on 127.0.0.1:PORT, no authentication, its
# storage under DIR/storage (the registry's filesystem layout, so tests may change blobs there).
#
#   scripts/docker-registry-peer.sh [OPTIONS] DIR PORT [ENGINE_PID]
#
# With ENGINE_PID (the pid of a running scripts/engine-peer.sh) the registry listens inside that
# engine's private network namespace, where its 127.0.0.1 is the engine's loopback: the only
# place an engine in its own namespace can pull from. dockerd treats 127.0.0.0/8 as an insecure
# (plain-HTTP) registry without being told.
#
# Options, before DIR, for a registry as a LAN peer serves one:
#   --addr ADDRESS    listen on this IPv4 address instead of 127.0.0.1; inside the engine's
#                     namespace it is added to the loopback interface. dockerd only presents a
#                     client certificate to a registry outside 127.0.0.0/8.
#   --tls TLS_DIR     HTTPS with TLS_DIR/server.crt and TLS_DIR/server.key, and client
#                     certificates required, issued by TLS_DIR/client-ca.crt
#   --password TEXT   basic authentication of the single user "registry" (needs --tls)
#   --storage PATH    the storage root (default DIR/storage), e.g. another registry's, to serve
#                     what was pushed there
#
# The log DIR/registry.log shows "listening on" once it serves.
#
# Exit status 77: docker-registry is not installed.
set -euo pipefail

usage="usage: docker-registry-peer.sh [--addr A] [--tls DIR] [--password P] [--storage S] DIR PORT [ENGINE_PID]"
addr=127.0.0.1
tls_dir=""
password=""
storage=""
while [[ ${1:-} == --* ]]; do
  case $1 in
    --addr) addr=${2:?$usage} ;;
    --tls) tls_dir=${2:?$usage} ;;
    --password) password=${2:?$usage} ;;
    --storage) storage=${2:?$usage} ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
dir=${1:?$usage}
port=${2:?$usage}
engine_pid=${3:-}
storage=${storage:-$dir/storage}
registry=$(command -v docker-registry || true)
[[ -x $registry ]] || registry=/usr/bin/docker-registry
if [[ ! -x $registry ]]; then
  echo "docker-registry is not installed (scripts/install-deps.sh)" >&2
  exit 77
fi

mkdir -p "$storage"
# No blob descriptor cache: a blob deleted from the storage is gone at once.
cat >"$dir/config.yml" <<CONF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $storage
  delete:
    enabled: true
http:
  addr: $addr:$port
CONF
if [[ -n $tls_dir ]]; then
  cat >>"$dir/config.yml" <<CONF
  tls:
    certificate: $tls_dir/server.crt
    key: $tls_dir/server.key
    clientcas:
      - $tls_dir/client-ca.crt
CONF
fi
if [[ -n $password ]]; then
  # The registry reads bcrypt hashes only.
  /usr/bin/python3 -W ignore -c \
    'import crypt, sys; print("registry:" + crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH)))' \
    "$password" >"$dir/htpasswd"
  cat >>"$dir/config.yml" <<CONF
auth:
  htpasswd:
    realm: registry
    path: $dir/htpasswd
CONF
fi

enter=()
if [[ -n $engine_pid ]]; then
  own=$(readlink /proc/self/ns/net)
  target=""
  # The engine's namespace holds its script's nearest descendant whose network differs (its
  # containers, further down, have their own). One snapshot of the process table: a walk up from
  # every process with a fork per step took longer than the start-up wait on a busy machine.
  descendants=$(ps -e -o pid=,ppid= | awk -v root="$engine_pid" '
    { parent[$1] = $2; order[NR] = $1 }
    END {
      depth[root] = 0
      grew = 1
      for (d = 1; grew; d++) {
        grew = 0
        for (i = 1; i <= NR; i++) {
          p = order[i]
          if (!(p in depth) && (parent[p] in depth) && depth[parent[p]] == d - 1) {
            depth[p] = d; grew = 1; print p
          }
        }
      }
    }')
  for pid in $descendants; do
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
    if [[ $ns != "$own" ]]; then
      target=$pid
      break
    fi
  done
  if [[ -z $target ]]; then
    echo "no network namespace below engine process $engine_pid" >&2
    exit 1
  fi
  enter=(nsenter "--net=/proc/$target/ns/net")
  if [[ $addr != 127.* ]]; then
    "${enter[@]}" ip addr replace "$addr/32" dev lo
  fi
fi

exec "${enter[@]}" "$registry" serve "$dir/config.yml" >>"$dir/registry.log" 2>&1
