#!/usr/bin/env bash
# The model inventory against du -sb on one hub, in one run of bench_inventory:
#   build:   collect_model_inventory of a cache root whose hub holds REPOS repositories of FILES
#            files each (512 and 1,000 by default: every 50th file a sparse GGUF shard of 1 MiB,
#            the others empty, 100 to a folder), cold (page cache dropped, root only) and warm;
#   du:      du -sb of the same hub, cold and warm;
#   listing: list_origin_models of an NFS origin holding ORIGIN_REPOS repositories (100 by
#            default, 10 files each) on a ganesha started as the tests start it
#            (scripts/nfs-peer.sh); left out when the peer cannot run here.
# Arguments after the three numbers go to the benchmark program (--benchmark_format=json, ...).
#
# Usage: bench/inventory_compare.sh [REPOS [FILES [ORIGIN_REPOS [benchmark flags]]]]
#        (VLMR_BUILD_DIR: the build directory, default build/; VLMR_BENCH_SMOKE=1: 8 repositories
#        of 20 files, 5 origin repositories, no cold passes)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_inventory
repos=${1:-512}
files=${2:-1000}
origin_repos=${3:-100}
shift $(($# < 3 ? $# : 3))
if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
  repos=8 files=20 origin_repos=5
fi

die() {
  echo "inventory_compare: $*" >&2
  exit 1
}

for n in "$repos" "$files" "$origin_repos"; do
  [[ $n =~ ^[0-9]+$ && $n -ge 1 ]] || die "counts are whole numbers, at least 1"
done
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_inventory)"
for tool in du python3; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

# shellcheck source=bench/nfs_peer.sh
source "$root/bench/nfs_peer.sh"
nfs_bench_workdir inventory

# make_hub ROOT REPOS FILES: a hub of REPOS repositories with FILES files in their main snapshot.
make_hub() {
  python3 - "$@" <<'PY'
import os, sys
root, repos, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rev = "a" * 40
for r in range(repos):
    repo = f"{root}/hub/models--bench--model-{r:04d}"
    os.makedirs(f"{repo}/refs")
    with open(f"{repo}/refs/main", "w") as fh:
        fh.write(rev)
    snapshot = f"{repo}/snapshots/{rev}"
    for i in range(files):
        folder = f"{snapshot}/part-{i // 100:03d}"
        if i % 100 == 0:
            os.makedirs(folder)
        if i % 50 == 0:
            path = f"{folder}/model-Q4_K_M-{i + 1:05d}-of-{files:05d}.gguf"
            with open(path, "wb") as fh:
                fh.truncate(1 << 20)
        else:
            open(f"{folder}/tensor-{i:05d}.bin", "wb").close()
PY
}

start=$(date +%s)
make_hub "$work/cache" "$repos" "$files"
sync
echo "hub: $repos repositories of $files files made in $(($(date +%s) - start)) s"

export VLMR_BENCH_CACHE_ROOT=$work/cache
unset VLMR_BENCH_NFS_PORTS
status=0
start_nfs_peer "$work" 2>"$work/peer.err" || status=$?
if [[ $status == 0 ]]; then
  make_hub "$export_dir" "$origin_repos" 10
  export VLMR_BENCH_NFS_PORTS="$nfs_port $mount_port"
elif [[ $status == 77 ]]; then
  echo "listing: left out, the NFS peer cannot run here" >&2
else
  die "$(cat "$work/peer.err")"
fi

"$driver" "$@"
