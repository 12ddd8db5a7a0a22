#!/usr/bin/env bash
# The bench harness obtained the worker's way against curl and minisign. nginx on 127.0.0.1
# (scripts/nginx-peer.sh) serves a harness of random data (512 MiB by default, the harness's
# download cap) and its signature, made with a key of this run and binding
# "gpu-velmora-bench@<build id>", prehashed ("ED"; the legacy "Ed" with VLMR_BENCH_SIGN_LEGACY=1):
#   ours           build/bench/bench_release_files harness: download, verification and the staged
#                  copy (written and fsynced) in one process, with no local harness to find
#   curl           curl of the harness and of its signature, then minisign -V
#   curl, fsync    the same, then sync of the harness file (ours flushes its staged copy)
# Each contender runs once untimed, then N times from the same start (sources in the page cache,
# nothing dirty); medians. Before that every mode of the program is checked once: verify against
# the signed binding, download against sha256sum, corpus against the served file. A wrong answer,
# a failure or a missing program exits non-zero; exit status 77: nginx is not installed.
#
# Usage: bench/release_files_compare.sh [MiB]   (512 by default; VLMR_BUILD_DIR: the build
#        directory, default build/; VLMR_BENCH_RELEASE_RUNS: timed runs, default 5;
#        VLMR_BENCH_SMOKE=1: one timed run)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_release_files
mib=${1:-512}
runs=${VLMR_BENCH_RELEASE_RUNS:-5}
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && runs=1

bench=release_files_compare
# shellcheck source=bench/nginx_bench.sh
source "$root/bench/nginx_bench.sh"

[[ $mib =~ ^[0-9]+$ && $mib -ge 1 && $mib -le 512 ]] ||
  die "the size is a whole number of MiB from 1 to 512 (the harness's download cap)"
[[ $runs =~ ^[0-9]+$ && $runs -ge 1 ]] || die "VLMR_BENCH_RELEASE_RUNS must be a whole number above 0"
need "$driver" bench_release_files curl minisign sha256sum head od tr sed awk sort date sync
start_nginx

name=gpu-velmora-bench
www=$peer/www
harness=$www/$name
base=http://127.0.0.1:$port/files
bytes=$((mib * 1048576))
build_id=$(date -u +%Y%m%d%H%M%S)-$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
algorithm=ED
sign_flags=()
if [[ -n ${VLMR_BENCH_SIGN_LEGACY:-} ]]; then
  algorithm=Ed
  sign_flags=(-l)
fi

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null || die "minisign -G failed"
key=$(sed -n 2p "$work/key.pub")
head -c "$bytes" /dev/urandom >"$harness"
minisign -S "${sign_flags[@]}" -s "$work/key.sec" -m "$harness" -t "$name@$build_id" >/dev/null ||
  die "minisign -S failed"
mkdir -p "$work/no-harness" "$work/exec" "$work/state"

# The variables a caller may have set would point the worker somewhere else.
run_driver() {
  env -u VLMR_BENCH_BIN -u VLMR_BENCH_SIG -u VLMR_BENCH_CORPUS_DIR -u VLMR_CONTROLLER_RELEASE_URL \
    VLMR_BENCH_DIR="$work/no-harness" VLMR_BENCH_EXEC_DIR="$work/exec" "$driver" "$@"
}

expect() {  # LINE WHO COMMAND...: the program's one line must be LINE
  local want=$1 who=$2 said
  shift 2
  said=$(run_driver "$@" 2>/dev/null) || [[ $want == error:* ]] || die "$who failed: $said"
  [[ $said == "$want" ]] || die "$who said \"$said\", not \"$want\""
}

digest=$(sha256sum "$harness" | awk '{ print $1 }')
expect "ok $name@$build_id" verify \
  verify --key "$key" --floor "$build_id" --artifact "$name" "$harness" "$harness.minisig"
expect "error: signature is for $name, not other" "verify of another artifact" \
  verify --key "$key" --floor "" --artifact other "$harness" "$harness.minisig"
expect "ok $bytes $digest" download download "$base/$name" "$bytes"
mkdir -p "$www/corpus"
head -c 4096 <(yes '{"prompt": "the quick brown fox"}') >"$www/corpus/bench.jsonl"
corpus_digest=$(sha256sum "$www/corpus/bench.jsonl" | awk '{ print $1 }')
expect "ok $work/state/prompt-corpus" corpus corpus --profile bench --sha256 "$corpus_digest" \
  --state-dir "$work/state" --release-base "$base"
check "$work/state/prompt-corpus/bench.jsonl" "$corpus_digest" corpus

ours() {
  local said
  said=$(run_driver harness --key "$key" --floor "$build_id" --state-dir "$work/state" \
    --release-base "$base" 2>/dev/null) || true
  if [[ $said != "ok $work/exec/$name.verified."* ]]; then
    echo "the harness was not staged: $said" >&2
    return 1
  fi
  if [[ -n $(ls -A "$work/exec") ]]; then
    echo "the staged copy was left behind" >&2
    return 1
  fi
}
fetch() {
  curl -sf -o "$work/out/$name" "$base/$name" &&
    curl -sf -o "$work/out/$name.minisig" "$base/$name.minisig" &&
    minisign -Vq -p "$work/key.pub" -m "$work/out/$name" -x "$work/out/$name.minisig"
}
fetch_fsync() { fetch && sync "$work/out/$name"; }

declare -A wall cpu
contender() {  # NAME FUNCTION
  local walls="" cpus="" figures
  settle "$harness" "$harness.minisig"
  "$2" || die "$1 failed"
  for _ in $(seq "$runs"); do
    settle "$harness" "$harness.minisig"
    figures=$(timed "$2")
    walls+="${figures% *}"$'\n'
    cpus+="${figures#* }"$'\n'
  done
  wall[$1]=$(median <<<"$walls")
  cpu[$1]=$(median <<<"$cpus")
}

line() {  # NAME
  awk -v n="$1" -v s="${wall[$1]}" -v c="${cpu[$1]}" -v b="$bytes" \
    'BEGIN { printf "  %-14s %8.3f s %9.1f MB/s  CPU %7.3f s\n", n, s, b / 1e6 / s, c }'
}

echo "release_files_compare: $mib MiB harness (\"$algorithm\"), nginx on 127.0.0.1:$port," \
  "$runs timed run(s), medians"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min), $(nproc) CPUs"
contender ours ours
contender curl fetch
contender "curl, fsync" fetch_fsync
line ours
line curl
line "curl, fsync"
awk -v o="${wall[ours]}" -v c="${wall[curl]}" -v f="${wall["curl, fsync"]}" \
  'BEGIN { printf "  ours/curl %.2f, ours/(curl, fsync) %.2f (rates)\n", c / o, f / o }'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) at the end"
