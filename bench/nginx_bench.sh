# The setup shared by the benchmarks that download from nginx on 127.0.0.1
# (scripts/nginx-peer.sh). Sourced after `set -euo pipefail` with `bench` (the name messages start
# with), `root` (the repository) and `build` (the build directory) set. It gives:
#   die MESSAGE           the message on standard error, exit status 1
#   need DRIVER TARGET TOOL...  fails unless the driver was built and every tool is installed
#   $work                 a scratch directory, removed on exit together with nginx
#   start_nginx           nginx on a free port: sets $port; $peer/www is served under /files/;
#                         exits 77 when nginx is not installed
#   want_aria2c           sets $aria to "yes" when aria2c can run (installed with apt-get when
#                         missing, except in a smoke run, which then leaves it out)
#   timed COMMAND...      "<wall> <cpu>" seconds of the command (CPU of its children)
#   median                the median of the numbers on standard input, one a line
#   settle SOURCE...      empties $work/out, syncs and reads the sources into the page cache
#   check FILE SHA256 WHO fails unless FILE has the digest

die() {
  echo "$bench: $*" >&2
  exit 1
}

need() {
  local driver=$1 target=$2 tool
  shift 2
  [[ -x $driver ]] || die "$driver is missing (cmake --build $build --target $target)"
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-$bench.XXXXXX")
peer=$work/peer
mkdir -p "$peer/www" "$work/out"
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A taken port makes nginx exit at once, and another is tried.
start_nginx() {
  local candidate status
  port=""
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || {
    echo "$bench: nginx is not installed (scripts/install-deps.sh)" >&2
    exit 77
  }
  for _ in 1 2 3 4 5 6 7 8; do
    candidate=$((20000 + RANDOM % 40000))
    bash "$root/scripts/nginx-peer.sh" "$peer" "$candidate" >"$work/nginx.out" 2>&1 &
    nginx_pid=$!
    for _ in $(seq 100); do
      curl -sf "http://127.0.0.1:$candidate/ok" >/dev/null 2>&1 && port=$candidate && break
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    [[ -n $port ]] && return 0
    wait "$nginx_pid" 2>/dev/null && status=0 || status=$?
    nginx_pid=""
    ((status == 77)) && exit 77
  done
  die "nginx did not start: $(cat "$work/nginx.out")"
}

want_aria2c() {
  aria=yes
  command -v aria2c >/dev/null && return 0
  if [[ -n ${VLMR_BENCH_SMOKE:-} ]]; then
    aria=""
  else
    apt-get install -y aria2 >/dev/null || die "cannot install aria2"
  fi
}

timed() {
  local TIMEFORMAT='%R %U %S' out
  out=$({ time "$@" >/dev/null 2>"$work/err"; } 2>&1) || die "failed: $* ($(cat "$work/err"))"
  awk '{ printf "%.6f %.6f", $1, $2 + $3 }' <<<"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Same start for every contender: no output, nothing dirty, the sources in the page cache.
settle() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  cat "$@" >/dev/null
}

check() {
  local got
  got=$(sha256sum "$1" | awk '{ print $1 }')
  [[ $got == "$2" ]] || die "$1 does not match its source ($3)"
}
