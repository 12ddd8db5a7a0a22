#!/usr/bin/env bash
# The model-folder analysis against find -L on the same hub cache, one run each:
#   tree:   build/bench/bench_probe writes a cache folder whose hub/ holds 50 repositories, each
#           with refs/main, 400 small blobs and a snapshot of 400 relative links into them (40 at
#           the top, the rest in folders of 40);
#   probe:  one analyse_import_source of that folder (bench_probe, after one untimed probe),
#           against find -L SRC -printf '%s\n' (after one untimed find); prints both times, both
#           rates in snapshot files per second and the ratio.
# A failed or wrong analysis (not a hub cache of every repository written), a failed find or a
# missing program exits non-zero. Arguments go to the benchmark program (--benchmark_format=...).
#
# Usage: bench/probe_compare.sh [benchmark flags]   (VLMR_BUILD_DIR: the build directory, default
#                                                    build/; VLMR_BENCH_SMOKE=1: 3 repositories of
#                                                    20 files)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_probe

die() {
  echo "probe_compare: $*" >&2
  exit 1
}

[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_probe)"
for tool in find python3 awk date; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
now() { date +%s.%N; }

start=$(now)
tree=$(VLMR_BENCH_PROBE_TREE_ONLY=1 "$driver") || die "bench_probe could not write the tree"
[[ -n $tree && -d $tree/hub ]] || die "bench_probe printed no tree folder"
trap 'rm -rf "$tree"' EXIT
end=$(now)
repos=$(find "$tree/hub" -mindepth 1 -maxdepth 1 -name 'models--*' | wc -l)
links=$(find "$tree/hub" -type l | wc -l)
blobs=$(find "$tree/hub" -path '*/blobs/*' -type f | wc -l)
awk -v r="$repos" -v l="$links" -v b="$blobs" -v s="$start" -v e="$end" \
  'BEGIN { printf "tree: %d repositories, %d snapshot links, %d blobs, written in %.2f s\n",
                  r, l, b, e - s }'

report=$(VLMR_BENCH_PROBE_SOURCE=$tree VLMR_BENCH_PROBE_RUNS=1 "$driver" \
  --benchmark_format=json "$@") || die "the probe failed"
read -r probe_ms probe_rate < <(python3 -c '
import json, sys
run = json.load(sys.stdin)["benchmarks"][0]
if run.get("error_occurred"):
    sys.exit("bench_probe: " + run.get("error_message", "error"))
print(run["ms_per_probe"], run["files_per_s"])
' <<<"$report") || die "no probe figures in the benchmark's report"

find -L "$tree" -printf '%s\n' >/dev/null || die "find -L failed"
start=$(now)
find -L "$tree" -printf '%s\n' >/dev/null || die "find -L failed"
end=$(now)
# What starting find costs here, shown beside its figure (which includes it).
bare_start=$(now)
find "$tree" -maxdepth 0 -printf '' || die "find failed"
bare_end=$(now)
awk -v pm="$probe_ms" -v pr="$probe_rate" -v s="$start" -v e="$end" -v f="$links" \
  -v bs="$bare_start" -v be="$bare_end" \
  'BEGIN { fm = (e - s) * 1e3
           printf "probe: analyse_import_source %.3f ms (%.0f files/s), find -L %.3f ms " \
                  "(%.0f files/s; a find of the bare folder takes %.3f ms), ratio %.2f " \
                  "(probe time / find time)\n", pm, pr, fm, f / (fm / 1e3), (be - bs) * 1e3, pm / fm }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
