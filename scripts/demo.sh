#!/usr/bin/env bash
# Builds the worker and the test controller (nothing else), starts the test controller on
# 127.0.0.1 with a fresh test PKI, enrolls a worker against it with a token, runs the worker, has
# the controller send "cmd:host_status" over the mutually authenticated WebSocket and prints the
# answer; then stops both (SIGTERM) and removes everything it made. All state lives in a temporary directory, except the node lock that `run`
# always takes at /run/lock/gpu-velmora-worker.lock (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VLMR_BUILD_DIR:-build}
bash scripts/build.sh gpu-velmora-worker fake_test_controller
worker="$build/gpu-velmora-worker"
controller_exe="$build/tests/fake_test_controller"

tmp=$(mktemp -d)
controller_pid=""
worker_pid=""
stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$worker_pid"
  stop "$controller_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "demo: $1" >&2
  for log in "$tmp"/*.log; do
    [[ -s "$log" ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# 1. The test controller: HTTPS enrollment and the "/ws/worker" endpoint on an ephemeral port.
mkdir -p "$tmp/controller"
echo '{}' >"$tmp/controller/script.json"
"$controller_exe" --dir "$tmp/controller" >"$tmp/controller.port" 2>"$tmp/controller.log" &
controller_pid=$!
wait_for 20 test -s "$tmp/controller/controller.json" || fail "the test controller did not start"
wait_for 5 grep -q . "$tmp/controller.port" || fail "the test controller did not report its port"
port=$(head -n 1 "$tmp/controller.port")
pin=$(sed -n 's/^ *"ca_pin": "\([^"]*\)".*/\1/p' "$tmp/controller/controller.json")
[[ -n "$pin" ]] || fail "no CA pin in controller.json"
echo "[demo] test controller listening on 127.0.0.1:$port (CA pin $pin)"

# 2. The worker's environment: everything in the temporary directory, no Docker Engine.
export VLMR_IDENTITY_DIR="$tmp/identity"
export VLMR_MACHINE_ID_FILE="$tmp/machine-id"
export VLMR_MANIFEST_PATH="$tmp/manifest.json"
export VLMR_RUNTIME_DIR="$tmp/run"
export VLMR_WORKER_HEALTH_PORT=0
export DOCKER_HOST="unix://$tmp/no-engine.sock"
export NODE_DISPLAY_NAME="demo worker"
unset VLMR_CONTROLLER_URLS VLMR_SELF_ENROLL_FILE NOTIFY_SOCKET

# 3. Enrollment with a token that names the controller CA's pin.
token="vl_enroll_$(printf 'S%.0s' {1..43})_$pin"
echo "$token" | "$worker" enroll --controller "wss://127.0.0.1:$port" --token-stdin \
  2>"$tmp/enroll.log" || fail "enrollment failed"

# 4. The worker, until it has registered.
"$worker" run 2>"$tmp/worker.log" &
worker_pid=$!
wait_for 20 grep -qs '"type":"worker:register"' "$tmp/controller/ws.jsonl" ||
  fail "the worker did not register"
echo "[demo] worker registered; sending cmd:host_status"

# 5. The controller asks; the answer is the worker's "worker:command_response".
echo '{"op":"command","type":"cmd:host_status","payload":{},"requestId":"demo-1"}' \
  >>"$tmp/controller/control.jsonl"
reply() { grep -s '"worker:command_response"' "$tmp/controller/ws.jsonl" | grep '"demo-1"'; }
wait_for 10 reply >/dev/null || fail "no answer to cmd:host_status"
frame=$(reply | head -n 1 | sed -e 's/^{"event":"frame","connection":[0-9]*,"frame"://' \
  -e 's/,"at_ms":[0-9]*}$//')
echo "[demo] answer:"
if command -v python3 >/dev/null; then
  printf '%s\n' "$frame" | python3 -m json.tool --no-ensure-ascii
else
  printf '%s\n' "$frame"
fi

# 6. SIGTERM: the worker stops in order.
kill -TERM "$worker_pid"
wait "$worker_pid" && echo "[demo] worker stopped (exit status 0)" || fail "the worker did not stop cleanly"
worker_pid=""
