# Sourced by the comparison scripts.
# nfs_bench_workdir NAME makes the scratch folder $work and an EXIT trap that stops the peer (if
# one was started) and removes the folder.
# start_nfs_peer WORK starts the ganesha of scripts/nfs-peer.sh with its files under WORK/peer and
# sets nfs_port, mount_port, export_dir and peer_pid. Returns 77 when the peer cannot run here (its
# log goes to standard error), 1 when it did not start.
start_nfs_peer() {
  local work=$1 v4_port status
  read -r nfs_port mount_port v4_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
  mkdir -p "$work/peer"
  bash "$root/scripts/nfs-peer.sh" "$work/peer" "$nfs_port" "$mount_port" "$v4_port" \
    >"$work/peer.log" 2>&1 &
  peer_pid=$!
  for _ in $(seq 300); do
    [[ -e $work/peer/ready ]] && break
    if ! kill -0 "$peer_pid" 2>/dev/null; then
      status=0
      wait "$peer_pid" || status=$?
      peer_pid=
      if [[ $status == 77 ]]; then
        cat "$work/peer.log" >&2
        return 77
      fi
      echo "the NFS peer did not start: $(tail -5 "$work/peer.log")" >&2
      return 1
    fi
    sleep 0.1
  done
  [[ -e $work/peer/ready ]] || { echo "the NFS peer did not get ready" >&2; return 1; }
  export_dir=$work/peer/export
}

nfs_bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-$1-bench.XXXXXX")
  peer_pid=
  trap nfs_bench_cleanup EXIT
}

nfs_bench_cleanup() {
  if [[ -n $peer_pid ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
