#!/usr/bin/env bash
# Runs a container engine for the tests in the foreground: dockerd, or podman's Engine API
# service, with all its state under DIR and its API socket at DIR/engine.sock.
#
#   scripts/engine-peer.sh docker|podman DIR
#
# The engine runs in private mount, network and PID namespaces. Its only network is loopback, and
# tmpfs over /run, /etc/docker and the CNI and containers state folders keeps the host's runtime
# state and configuration out of its reach. SIGTERM or SIGINT stops it: its containers and the
# engine stop, the namespaces go, its cgroups are removed and net.ipv4.ip_forward gets its old
# value back. Every process of the engine lives in the PID namespace, which the kernel empties when
# its first process dies, so nothing outlives this script even when it is killed outright.
#
# Exit status 77: the engine cannot run on this machine (not root, no namespaces); the reason is on
# standard error.
set -euo pipefail

usage="usage: engine-peer.sh docker|podman DIR"
engine=${1:?$usage}
dir=${2:?$usage}

inside() {
  local cgroup=$1 pid="" stopping=0
  trap 'stopping=1; remove_containers; [[ -n $pid ]] && kill -TERM $pid' TERM INT
  mount -t tmpfs -o mode=755 tmpfs /run
  ip link set lo up
  case $engine in
    docker)
      mount -t tmpfs -o mode=755 tmpfs /etc/docker
      dockerd --data-root "$dir/data" --exec-root "$dir/exec" -H "unix://$dir/engine.sock" \
        --pidfile "$dir/engine.pid" --iptables=false --ip-masq=false --bridge=none \
        --cgroup-parent "$cgroup" --shutdown-timeout 1 &
      pid=$!
      ;;
    podman)
      # Only empty mount points are left on the host.
      mkdir -p /var/lib/containers /var/lib/cni
      mount -t tmpfs -o mode=755 tmpfs /var/lib/containers
      mount -t tmpfs -o mode=755 tmpfs /var/lib/cni
      # podman keeps its container locks in one shared memory segment in /dev/shm, and a service
      # starting on a fresh state folder frees every lock in it: beside another engine of this
      # script, each would hand out locks the other's containers hold.
      mount -t tmpfs -o mode=1777 tmpfs /dev/shm
      podman_cmd system service --time=0 "unix://$dir/engine.sock" &
      pid=$!
      ;;
  esac
  ((stopping)) && kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do wait "$pid" || true; done
}

# Containers go before their engine, killed: a busybox sleep as a container's first process
# ignores SIGTERM, and dockerd would give each running one ten seconds. podman's service would
# leave them running; removing them lets their runtime delete their cgroups, which the host would
# otherwise keep.
remove_containers() {
  case $engine in
    docker)
      local id
      for id in $(curl -sf --unix-socket "$dir/engine.sock" http://engine/v1.41/containers/json |
        grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4); do
        curl -sf -X POST --unix-socket "$dir/engine.sock" \
          "http://engine/v1.41/containers/$id/kill" >/dev/null || true
      done
      ;;
    podman) podman_cmd rm -af -t 0 >/dev/null 2>&1 || true ;;
  esac
}

podman_cmd() {
  CONTAINERS_CONF=$dir/containers.conf podman --root "$dir/storage" --runroot "$dir/run" \
    --tmpdir "$dir/tmp" "$@"
}

case $engine in
  docker) program=dockerd ;;
  podman) program=podman ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

if [[ ${3:-} == --inside ]]; then
  inside "$4"
  exit
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "engine-peer: $engine needs root here (namespaces, mounts)" >&2
  exit 77
fi
if ! unshare --mount --net --pid --fork true 2>/dev/null; then
  echo "engine-peer: this machine cannot create mount, network and PID namespaces" >&2
  exit 77
fi
command -v "$program" >/dev/null || {
  echo "engine-peer: $program is not installed (scripts/install-deps.sh)" >&2
  exit 1
}

mkdir -p "$dir"
dir=$(realpath "$dir")
rm -f "$dir/engine.sock"
if [[ $engine == podman ]]; then
  # Containers get the limits this sandbox allows: podman's own defaults lie above the hard
  # limits here, and a container cannot raise them.
  cat >"$dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=$(ulimit -Hu):$(ulimit -Hu)"]
default_sysctls = []
cgroups = "no-conmon"
[network]
network_config_dir = "$dir/cni"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$dir/events.log"
EOF
fi

forward=/proc/sys/net/ipv4/ip_forward
old_forward=$(cat "$forward")
cgroup=vlmr-engine-$$

# unshare dies with this script, and takes the namespace's first process with it.
setpriv --pdeathsig KILL unshare --mount --net --pid --fork --kill-child --mount-proc \
  --propagation private "$0" "$engine" "$dir" --inside "$cgroup" &
ns=$!
stop() {
  local first
  first=$(cat "/proc/$ns/task/$ns/children" 2>/dev/null || true)
  [[ -n $first ]] && kill -TERM $first 2>/dev/null || true
}
trap stop TERM INT
status=0
while kill -0 "$ns" 2>/dev/null; do
  wait "$ns" && status=0 || status=$?
done

for _ in 1 2 3 4 5 6 7 8 9 10; do
  leftover=$(find /sys/fs/cgroup -depth -type d -path "*/$cgroup*" 2>/dev/null || true)
  [[ -z $leftover ]] && break
  # shellcheck disable=SC2086
  rmdir $leftover 2>/dev/null || sleep 0.1
done
[[ $(cat "$forward") == "$old_forward" ]] || echo "$old_forward" >"$forward"
exit "$status"
