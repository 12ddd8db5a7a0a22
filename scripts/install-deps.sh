#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent (install-packages.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libre2-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl
  docker.io podman busybox-static curl nginx
  docker-registry python3
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler containerd
  libnfs-dev libnfs-utils nfs-ganesha nfs-ganesha-vfs rpcbind iproute2 util-linux
  libnghttp2-dev nghttp2-client
  minisign
)

exec bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
