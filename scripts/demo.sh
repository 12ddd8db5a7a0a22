#!/usr/bin/env bash
# Builds the worker and the test controller (nothing else), starts the test controller on
# 127.0.0.1 with a fresh test PKI, enrolls a worker against it with a token, runs the worker, has
# the controller send "cmd:host_status" over the mutually authenticated WebSocket and prints the
# answer. Then it stages a two-file model: nginx on 127.0.0.1 (scripts/nginx-peer.sh) serves the
# files, the controller sends "cmd:stage_resources" with a per-file plan naming them as upstream
# sources, and the reply, the staged files and the model's ownership marker are printed.
# Finally it stops everything (SIGTERM) and removes what it made. All state lives in a temporary
# directory (the worker's model cache included), except the node lock that `run` always takes at
# /run/lock/gpu-velmora-worker.lock (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VLMR_BUILD_DIR:-build}
bash scripts/build.sh gpu-velmora-worker fake_test_controller
worker="$build/gpu-velmora-worker"
controller_exe="$build/tests/fake_test_controller"

tmp=$(mktemp -d)
controller_pid=""
worker_pid=""
nginx_pid=""
stop() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$worker_pid"
  stop "$nginx_pid"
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

# The node manifest: the primary model cache is a folder of the temporary directory.
mkdir -p "$tmp/models"
printf '{"image": "", "dataRoot": "%s", "cacheDisks": [{"hostPath": "%s"}]}\n' \
  "$tmp/data" "$tmp/models" >"$VLMR_MANIFEST_PATH"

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

# The controller sends a command; its answer is the worker's "worker:command_response".
send_command() {  # TYPE PAYLOAD REQUEST-ID
  printf '{"op":"command","type":"%s","payload":%s,"requestId":"%s"}\n' "$1" "$2" "$3" \
    >>"$tmp/controller/control.jsonl"
}
reply() { grep -s '"worker:command_response"' "$tmp/controller/ws.jsonl" | grep "\"$1\""; }
# Waits up to $2 seconds for the answer to request $1 and prints it.
show_reply() {
  wait_for "$2" reply "$1" >/dev/null || return 1
  frame=$(reply "$1" | head -n 1 | sed -e 's/^{"event":"frame","connection":[0-9]*,"frame"://' \
    -e 's/,"at_ms":[0-9]*}$//')
  if command -v python3 >/dev/null; then
    printf '%s\n' "$frame" | python3 -m json.tool --no-ensure-ascii
  else
    printf '%s\n' "$frame"
  fi
}

# 5. The controller asks for the host status.
send_command cmd:host_status '{}' demo-1
echo "[demo] answer:"
show_reply demo-1 10 || fail "no answer to cmd:host_status"

# 6. A two-file model served by nginx as its upstream source; the worker is told each file's size
# and SHA-256, and where to fetch it.
web="$tmp/nginx"
mkdir -p "$web/www/tiny-model"
printf '{"architectures": ["DemoForCausalLM"], "model_type": "demo"}\n' \
  >"$web/www/tiny-model/config.json"
head -c 262144 /dev/urandom >"$web/www/tiny-model/model.safetensors"
for _ in 1 2 3 4 5; do
  web_port=$((20000 + RANDOM % 40000))
  bash scripts/nginx-peer.sh "$web" "$web_port" >"$tmp/nginx.log" 2>&1 &
  nginx_pid=$!
  wait_for 5 curl -sf "http://127.0.0.1:$web_port/ok" -o /dev/null && break
  # A taken port ends nginx at once; status 77: nginx is not installed.
  if kill -0 "$nginx_pid" 2>/dev/null; then
    stop "$nginx_pid"
    status=1
  else
    wait "$nginx_pid" 2>/dev/null && status=0 || status=$?
  fi
  nginx_pid=""
  ((status == 77)) && fail "nginx is not installed (bash scripts/install-deps.sh)"
done
[[ -n "$nginx_pid" ]] || fail "nginx did not start"
echo "[demo] nginx serving the model on 127.0.0.1:$web_port"

files=""
for name in config.json model.safetensors; do
  path="$web/www/tiny-model/$name"
  size=$(stat -c %s "$path")
  digest=$(sha256sum "$path" | cut -d ' ' -f 1)
  files+="${files:+,}{\"relPath\":\"$name\",\"sizeBytes\":$size,"
  files+="\"integrity\":{\"algorithm\":\"sha256\",\"digest\":\"$digest\"},"
  files+="\"sources\":[{\"kind\":\"upstream\",\"url\":\"http://127.0.0.1:$web_port/files/tiny-model/$name\"}]}"
done
revision=$(printf 'demo/tiny-model' | sha1sum | cut -d ' ' -f 1)
model="{\"hfRepo\":\"demo/tiny-model\",\"source\":\"hf\",\"downloadable\":true,\"revision\":\"$revision\"}"
echo "[demo] sending cmd:stage_resources for demo/tiny-model (2 files, revision $revision)"
send_command cmd:stage_resources "{\"operationId\":\"demo-stage-1\",\"targetStorage\":\"primary\",\"model\":$model,\"sourcePlan\":{\"files\":[$files]}}" demo-2
echo "[demo] answer:"
show_reply demo-2 60 || fail "no answer to cmd:stage_resources within 60 s"
reply demo-2 | grep -q '"staged":true' || fail "the worker did not stage the model"
snapshot="$tmp/models/hub/models--demo--tiny-model/snapshots/$revision"
echo "[demo] staged into $snapshot:"
(cd "$snapshot" && stat -L -c '  %n  %s bytes' -- *) || fail "the staged snapshot is missing"

# 7. What the worker now holds of the model: its ownership marker beside the repository names
# the revision, this node and where the bytes came from.
marker="$tmp/models/hub/models--demo--tiny-model.vlmr.lock"
echo "[demo] ownership marker $marker:"
if command -v python3 >/dev/null; then
  python3 -m json.tool --no-ensure-ascii "$marker" || fail "no ownership marker"
else
  cat "$marker" || fail "no ownership marker"
fi

# 8. SIGTERM: the worker stops in order.
kill -TERM "$worker_pid"
wait "$worker_pid" && echo "[demo] worker stopped (exit status 0)" || fail "the worker did not stop cleanly"
worker_pid=""
