#!/usr/bin/env bash
# Runs containerd in the foreground as a gRPC peer for the tests: root, state, plugins and every
# socket under DIR, the CRI plugin off, so it touches nothing of the host's own containerd.
#
#   scripts/containerd-peer.sh DIR
#
# It listens on DIR/containerd.sock. Load images with
#   ctr --address DIR/containerd.sock -n moby images import --no-unpack FILE.tar
#
# Exit status 77: containerd is not installed, or cannot run here (not root).
set -euo pipefail

usage="usage: containerd-peer.sh DIR"
dir=${1:?$usage}
containerd=$(command -v containerd || true)
if [[ ! -x $containerd ]]; then
  echo "containerd is not installed (scripts/install-deps.sh)" >&2
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "containerd needs root here" >&2
  exit 77
fi

mkdir -p "$dir/root" "$dir/state" "$dir/opt"
cat >"$dir/config.toml" <<CONF
version = 2
root = "$dir/root"
state = "$dir/state"
disabled_plugins = [
  "io.containerd.grpc.v1.cri",
  "io.containerd.snapshotter.v1.aufs",
  "io.containerd.snapshotter.v1.btrfs",
  "io.containerd.snapshotter.v1.devmapper",
  "io.containerd.snapshotter.v1.zfs",
  "io.containerd.tracing.processor.v1.otlp",
]

[grpc]
  address = "$dir/containerd.sock"

[ttrpc]
  address = "$dir/containerd.sock.ttrpc"

[debug]
  address = ""

[metrics]
  address = ""

[plugins."io.containerd.internal.v1.opt"]
  path = "$dir/opt"
CONF

exec "$containerd" --config "$dir/config.toml"
