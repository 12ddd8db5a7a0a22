#!/usr/bin/env bash
# Runs two nfs-ganesha servers (FSAL VFS) on 127.0.0.1 in the foreground as NFS peers for the
# tests, with every file they use under DIR, until it is killed:
#
#   scripts/nfs-peer.sh DIR NFS_PORT MOUNT_PORT V4_PORT
#
# The main server speaks NFSv3 and MOUNT3 over TCP with AUTH_UNIX on NFS_PORT and MOUNT_PORT:
#   /export    the folder DIR/export, read-write, root not squashed, reads and writes of up to
#              1 MiB
#   /reserved  the folder DIR/reserved, the same but only for clients on a port below 1024
# The second server speaks NFSv4 only, on V4_PORT; it serves no MOUNT program, so a MNT call to
# V4_PORT is answered with PROG_UNAVAIL and an NFSv3 call with PROG_MISMATCH.
# DIR/ready appears once both answer. DIR/main/server.pid holds the main server's process ID (to
# stop and continue it); logs are DIR/main/ganesha.log and DIR/v4/ganesha.log.
#
# Each server runs with a portmapper of its own, which it needs to start: in a private network
# namespace (port 111 of the host stays free and clients cannot find the servers through it, so
# they must be told the ports) and with a private /run (where the portmapper's socket lives).
# Nothing is left on the host: every process dies with this script, even when it is killed.
#
# Exit status 77: nfs-ganesha, rpcbind or the tools around them are not installed, or this
# cannot run here (not root).
set -euo pipefail

self=$(realpath "$0")

# Inside a server's namespaces (see serve below): a private /run with the portmapper's socket,
# the portmapper in a network namespace of its own, then the server; either one ending ends the
# namespace.
if [[ ${1:-} == --serve ]]; then
  server=$2
  mount -t tmpfs tmpfs /run
  unshare --net sh -c "ip link set lo up && exec rpcbind -f" &
  for _ in $(seq 250); do
    [[ -S /run/rpcbind.sock ]] && break
    sleep 0.02
  done
  bash "$self" --server-pid "$server/server.pid" ganesha.nfsd -F -L "$server/ganesha.log" \
    -f "$server/ganesha.conf" -p /run/ganesha.pid &
  wait -n
  exit 1
fi
# Writes this process's ID as the host sees it (/proc is still the host's in the new PID
# namespace) to FILE, then becomes the program.
if [[ ${1:-} == --server-pid ]]; then
  read -r pid _ </proc/self/stat
  echo "$pid" >"$2"
  shift 2
  exec "$@"
fi

usage="usage: nfs-peer.sh DIR NFS_PORT MOUNT_PORT V4_PORT"
dir=${1:?$usage}
nfs_port=${2:?$usage}
mount_port=${3:?$usage}
v4_port=${4:?$usage}

export PATH=$PATH:/usr/sbin:/sbin
missing=""
for tool in ganesha.nfsd rpcbind nfs-ls ip unshare setpriv timeout; do
  command -v "$tool" >/dev/null || missing+=" $tool"
done
if [[ -n $missing ]]; then
  echo "not installed:$missing (scripts/install-deps.sh)" >&2
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "nfs-ganesha needs root here" >&2
  exit 77
fi

dir=$(cd "$dir" && pwd)
mkdir -p "$dir/export" "$dir/reserved" "$dir/main/state" "$dir/v4/state" "$dir/v4/export"
rm -f "$dir/ready"

# One export block: ID PSEUDO PATH EXTRA-OPTIONS.
export_block() {
  cat <<CONF
EXPORT {
  Export_Id = $1; Pseudo = $2; Path = $3; $4
  Access_Type = RW; Squash = No_Root_Squash; Transports = TCP; SecType = sys;
  Attr_Expiration_Time = 0;
  MaxRead = 1048576; MaxWrite = 1048576; PrefRead = 1048576; PrefWrite = 1048576;
  FSAL { Name = VFS; }
}
CONF
}

# The settings both servers share: SERVER-DIR CORE-OPTIONS.
common_config() {
  cat <<CONF
NFS_CORE_PARAM {
  Bind_Addr = 127.0.0.1; Enable_NLM = false; Enable_RQUOTA = false; Enable_UDP = false;
  Mount_Path_Pseudo = true; $2
}
NFS_KRB5 { Active_krb5 = false; }
NFSV4 { RecoveryRoot = $1/state; Graceless = true; }
LOG { Default_Log_Level = EVENT; }
CONF
}

{
  common_config "$dir/main" "Protocols = 3; NFS_Port = $nfs_port; MNT_Port = $mount_port;"
  export_block 1 /export "$dir/export" "Protocols = 3;"
  export_block 2 /reserved "$dir/reserved" "Protocols = 3; PrivilegedPort = true;"
} >"$dir/main/ganesha.conf"
{
  common_config "$dir/v4" "Protocols = 4; NFS_Port = $v4_port;"
  export_block 1 /export "$dir/v4/export" "Protocols = 4;"
} >"$dir/v4/ganesha.conf"

# Starts one server (SERVER-DIR) in the background, in a PID namespace of its own: when the
# namespace's first process dies (and it does when this script dies) the kernel kills the rest,
# the portmapper too, which changes its user and so would lose any parent-death signal.
serve() {
  setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount --propagation private \
    bash "$self" --serve "$1" &
}

children=()
stop() {
  trap - TERM INT
  for pid in "${children[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait
  exit "${1:-0}"
}
trap stop TERM INT

serve "$dir/main"
children+=($!)
serve "$dir/v4"
children+=($!)

# Ready once the main server lists its export through both ports and the second one accepts.
url="nfs://127.0.0.1/export?nfsport=$nfs_port&mountport=$mount_port"
ready=""
for _ in $(seq 300); do
  if timeout 5 nfs-ls "$url" >/dev/null 2>&1 &&
    (exec 3<>"/dev/tcp/127.0.0.1/$v4_port") 2>/dev/null; then
    ready=1
    break
  fi
  for pid in "${children[@]}"; do
    kill -0 "$pid" 2>/dev/null || break 2
  done
  sleep 0.05
done
if [[ -z $ready ]]; then
  echo "nfs-ganesha did not come up; its logs:" >&2
  tail -n 20 "$dir/main/ganesha.log" "$dir/v4/ganesha.log" >&2 || true
  stop 1
fi
touch "$dir/ready"

# Either server ending ends the peer.
wait -n "${children[@]}" || true
echo "a server exited; its logs:" >&2
tail -n 20 "$dir/main/ganesha.log" "$dir/v4/ganesha.log" >&2 || true
stop 1
