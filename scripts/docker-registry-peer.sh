#!/usr/bin/env bash
# Runs docker-registry (the Debian package's image registry, HTTP API v2) in the foreground as an
# upstream image registry for the tests: plain HTTP on 127.0.0.1:PORT, no authentication, its
# storage under DIR/storage (the registry's filesystem layout, so tests may change blobs there).
#
#   scripts/docker-registry-peer.sh DIR PORT [ENGINE_PID]
#
# With ENGINE_PID (the pid of a running scripts/engine-peer.sh) the registry listens inside that
# engine's private network namespace, where its 127.0.0.1 is the engine's loopback: the only
# place an engine in its own namespace can pull from. dockerd treats 127.0.0.0/8 as an insecure
# (plain-HTTP) registry without being told.
#
# The log DIR/registry.log shows "listening on" once it serves.
#
# Exit status 77: docker-registry is not installed.
set -euo pipefail

usage="usage: docker-registry-peer.sh DIR PORT [ENGINE_PID]"
dir=${1:?$usage}
port=${2:?$usage}
engine_pid=${3:-}
registry=$(command -v docker-registry || true)
[[ -x $registry ]] || registry=/usr/bin/docker-registry
if [[ ! -x $registry ]]; then
  echo "docker-registry is not installed (scripts/install-deps.sh)" >&2
  exit 77
fi

mkdir -p "$dir/storage"
# No blob descriptor cache: a blob deleted from the storage is gone at once.
cat >"$dir/config.yml" <<CONF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $dir/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
CONF

enter=()
if [[ -n $engine_pid ]]; then
  own=$(readlink /proc/self/ns/net)
  target=""
  # The engine's namespace holds the first descendant of its script whose network differs.
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    ns=$(readlink "$proc/ns/net" 2>/dev/null) || continue
    [[ $ns == "$own" ]] && continue
    up=$pid
    while [[ $up -gt 1 ]]; do
      up=$(sed -E 's/^.*\) [A-Za-z] ([0-9]+) .*$/\1/' "/proc/$up/stat" 2>/dev/null) || break
      if [[ $up == "$engine_pid" ]]; then
        target=$pid
        break 2
      fi
    done
  done
  if [[ -z $target ]]; then
    echo "no network namespace below engine process $engine_pid" >&2
    exit 1
  fi
  enter=(nsenter "--net=/proc/$target/ns/net")
fi

exec "${enter[@]}" "$registry" serve "$dir/config.yml" >>"$dir/registry.log" 2>&1
