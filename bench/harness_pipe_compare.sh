#!/usr/bin/env bash
# What following a chatty bench harness costs the worker. The fake harness
# (build/tests/fake_bench_harness) prints a progress line 10000 times a second for S seconds, one
# write per line, then its result:
#   ours   build/bench/bench_harness_pipe: job file, harness started through its descriptor, its
#          standard output followed line by line and its standard error collected, as a
#          benchmark run does; the worker's own CPU time
#   cat    the same harness piped into cat >/dev/null; cat's CPU time
# Before that the program's answers are checked: a successful run, a failed harness quoting its
# standard error, an unreachable Docker Engine that watches nothing and fails nothing, bad usage,
# and no job file or harness copy left behind. A wrong answer exits non-zero.
#
# Usage: bench/harness_pipe_compare.sh [S]   (10 by default; VLMR_BUILD_DIR: the build directory,
#        default build/; VLMR_BENCH_SMOKE=1: 1 s)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLMR_BUILD_DIR:-$root/build}
driver=$build/bench/bench_harness_pipe
fake=$build/tests/fake_bench_harness
seconds=${1:-10}
[[ -n ${VLMR_BENCH_SMOKE:-} ]] && seconds=1
rate=10000

die() {
  echo "harness_pipe_compare: $*" >&2
  exit 1
}
[[ -x $driver ]] || die "$driver is missing (cmake --build $build --target bench_harness_pipe)"
[[ -x $fake ]] || die "$fake is missing (cmake --build $build --target fake_bench_harness)"
[[ $seconds =~ ^[0-9]+$ && $seconds -ge 1 ]] || die "the duration is a whole number of seconds"

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-harness-pipe.XXXXXX")
trap 'rm -rf "$work"' EXIT
state=$work/state

job='{"baseUrl":"http://127.0.0.1:8000","model":"org/model","profile":"chat","objective":null,'
job+='"pruning":null,"maxParallel":4,"gpuIds":[0],"cpuPhysicalCores":8}'
# A point line about as long as a real harness's: the phase, the concurrency and a few figures.
point='{"event":"point","phase":"sweep","concurrency":16,"ttft_ms":41.7,"itl_ms":12.3,'
point+='"tokens_per_s":1873.4,"requests":128,"errors":0}'
result='{"event":"result","status":"ok","columns":{"tokens_per_s":1873.4},"metrics":{}}'

# SCRIPT-JSON ARGS...: runs the driver on the fake harness; its line goes to $work/line.
drive() {
  local script=$1
  shift
  printf '%s' "$script" >"$work/script.json"
  FAKE_BENCH_HARNESS_SCRIPT=$work/script.json "$driver" --state-dir "$state" --result-id 7 \
    --job "$job" "$@" -- "$fake" >"$work/line" || die "the driver failed: $(cat "$work/line")"
  [[ -z $(ls -A "$state") ]] || die "left in the state directory: $(ls -A "$state")"
}

escaped() { printf '%s' "$1" | sed 's/"/\\"/g'; }

member() { grep -o "\"$1\":[^,}]*" "$work/line" | head -1 | cut -d: -f2-; }

expect() {  # MEMBER VALUE
  local said
  said=$(member "$1")
  [[ $said == "$2" ]] || die "\"$1\" is $said, not $2, in $(cat "$work/line")"
}

drive '{"stdout":["'"$(escaped "$result")"'"]}'
expect outcome '"success"'
expect exitCode 0
expect engineEnded null
grep -q '"jobFile":"'"$state"'/bench-job-7-[0-9]*\.json"' "$work/line" ||
  die "unexpected job file in $(cat "$work/line")"

drive '{"stderr":"boom\r\n","exitCode":1}'
expect outcome '"failed"'
expect exitCode 1
expect error '"bench harness failed\n--- bench stderr ---\nboom\n"'

drive '{}' --container engine-1 --docker-host "unix://$work/no-engine.sock" --docker-api 1.41
expect outcome '"failed"'
expect error '"bench exited 0 but emitted no result event"'
expect engineEnded false
expect oomKilled null
expect logTail null

status=0
"$driver" --state-dir "$state" --result-id x --job "$job" -- "$fake" >/dev/null 2>&1 || status=$?
[[ $status == 2 ]] || die "a bad result id exited $status, not 2"

stream='{"stdout":["{\"event\":\"phase\",\"phase\":\"sweep\"}"],'
stream+='"stream":{"line":"'"$(escaped "$point")"'","perSecond":'$rate',"seconds":'$seconds'},'
stream+='"stdoutAfterStream":["'"$(escaped "$result")"'"]}'

echo "harness_pipe: $rate lines a second for $seconds s; load $(cut -d' ' -f1-3 /proc/loadavg)"
drive "$stream"
expect outcome '"success"'
ours=$(member cpuSeconds)

cat_cpu=$(FAKE_BENCH_HARNESS_SCRIPT=$work/script.json "$fake" --job "$work/job.json" |
  bash -c "TIMEFORMAT='%3U %3S'; { time cat >/dev/null; } 2>&1" | awk '{ printf "%.3f", $1 + $2 }')

awk -v ours="$ours" -v cat="$cat_cpu" -v s="$seconds" 'BEGIN {
  printf "  ours  %.3f s CPU (%.2f%% of one CPU)\n", ours, 100 * ours / s
  printf "  cat   %.3f s CPU (%.2f%% of one CPU)\n", cat, 100 * cat / s
}'
