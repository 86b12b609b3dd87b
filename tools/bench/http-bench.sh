#!/bin/bash
# The node server's local listener against nginx on 127.0.0.1, serving the
# same folder to wrk, interleaved round by round (medians reported):
#   nginx        one worker, sendfile, no access log
#   node public  the node server under the public website's rules (no log-in)
#   node auth    the node server's MyStorage with Basic authorisation
# and, with --before, another build's node server both ways, in the same
# rounds (an A/B comparison that the machine's load shifts alike),
# for a 1 KB and a 1 MB file, every request with "Connection: close" (the
# node server answers one request per connection). The table goes to
# stdout (Markdown), with the load.
#
# usage: tools/bench/http-bench.sh [--build DIR] [--node PROGRAM] [--before PROGRAM] [--rounds N]
#                                  [--seconds S] [--connections N]
#   --build DIR        build tree with nodeserver (default: build)
#   --node PROGRAM     another nodeserver program to measure (another build's)
#   --before PROGRAM   a second nodeserver measured beside the first, its
#                      rows marked "before"
#   --rounds N       rounds (default 3)
#   --seconds S      length of one wrk run (default 5)
#   --connections N  wrk connections (default 16, the node server's cap)
# Environment: BENCH_KEEP=1 keeps the work folder. Needs wrk, nginx and curl
# (scripts/install-deps.sh installs them).
set -uo pipefail
BENCH_NAME=http-bench
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build rounds=3 seconds=5 connections=16 node_program='' before_program=''
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build) build=${2:?}; shift ;;
    --node) node_program=${2:?}; shift ;;
    --before) before_program=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --seconds) seconds=${2:?}; shift ;;
    --connections) connections=${2:?}; shift ;;
    *) { echo "$BENCH_NAME: unknown option $1"; usage; } >&2; exit 2 ;;
  esac
  shift
done
[[ $rounds =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ && $connections =~ ^[1-9][0-9]*$ ]] ||
  { echo "$BENCH_NAME: --rounds, --seconds and --connections take whole numbers" >&2; exit 2; }
# shellcheck source=tools/bench/bench-common.sh
source "$root/tools/bench/bench-common.sh"
for p in wrk nginx curl; do command -v "$p" >/dev/null || bench_fail "$p is not installed (scripts/install-deps.sh)"; done
BENCH_NODESERVER=${node_program:-$build/tools/nodeserver/nodeserver}
[[ -x $BENCH_NODESERVER ]] || bench_fail "no nodeserver in $build: build it first (cmake --build $build --target nodeserver)"
bench_init

device=$BENCH_DIR/device
bench_device "$device"
www="$device/My Documents/public_html"
head -c 1024 /dev/urandom >"$www/1k.bin"
head -c 1048576 /dev/urandom >"$www/1m.bin"
cp "$www/1k.bin" "$www/1m.bin" "$device/My Documents/MyStorage/"

bench_start_node node "$device"
servers=(nginx public auth)
if [[ -n $before_program ]]; then
  [[ -x $before_program ]] || bench_fail "$before_program is not a program"
  node_port=$BENCH_NODE_PORT node_port80=$BENCH_NODE_PORT80
  # A device of its own (one node server a program folder), the same files.
  cp -a "$device" "$device-before"
  BENCH_NODESERVER=$before_program
  bench_start_node before "$device-before"
  before_port=$BENCH_NODE_PORT before_port80=$BENCH_NODE_PORT80
  BENCH_NODE_PORT=$node_port BENCH_NODE_PORT80=$node_port80
  servers+=(before-public before-auth)
fi
auth="Authorization: Basic $(printf '%s' 'bench@example.com:bench' | base64)"

nginx_port=$(bench_freeport)
mkdir -p "$BENCH_DIR/nginx/tmp"
cat >"$BENCH_DIR/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $BENCH_DIR/nginx/nginx.pid;
error_log $BENCH_DIR/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $BENCH_DIR/nginx/tmp/body;
    proxy_temp_path       $BENCH_DIR/nginx/tmp/proxy;
    fastcgi_temp_path     $BENCH_DIR/nginx/tmp/fastcgi;
    uwsgi_temp_path       $BENCH_DIR/nginx/tmp/uwsgi;
    scgi_temp_path        $BENCH_DIR/nginx/tmp/scgi;
    types { application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$nginx_port;
        root "$www";
    }
}
CONF
nginx -t -q -p "$BENCH_DIR/nginx" -c "$BENCH_DIR/nginx/nginx.conf" || bench_fail "nginx refuses its configuration"
nginx -p "$BENCH_DIR/nginx" -c "$BENCH_DIR/nginx/nginx.conf" &
bench_started $!
bench_wait_port "$nginx_port" nginx

url_of() {  # server file
  case $1 in
    nginx) echo "http://127.0.0.1:$nginx_port/$2" ;;
    public) echo "http://127.0.0.1:$BENCH_NODE_PORT80/$2" ;;
    auth) echo "http://127.0.0.1:$BENCH_NODE_PORT/MyStorage/$2" ;;
    before-public) echo "http://127.0.0.1:$before_port80/$2" ;;
    before-auth) echo "http://127.0.0.1:$before_port/MyStorage/$2" ;;
  esac
}
headers_of() { [[ $1 == *auth ]] && printf '%s\n' "-H" "$auth"; }

# Every server serves the same bytes.
for s in "${servers[@]}"; do
  mapfile -t h < <(headers_of "$s")
  cmp -s <(curl -s "${h[@]}" "$(url_of "$s" 1m.bin)") "$www/1m.bin" || bench_fail "$s serves other bytes"
done

declare -A rates errors
load_before=$(bench_load)
round_loads=()
for ((r = 1; r <= rounds; r++)); do
  round_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for f in 1k.bin 1m.bin; do
    order=("${servers[@]}")
    # The two builds take turns to go first.
    ((${#servers[@]} > 3 && r % 2 == 0)) && order=(nginx before-public before-auth public auth)
    for s in "${order[@]}"; do
      mapfile -t h < <(headers_of "$s")
      out=$(wrk -c "$connections" -t 2 -d "${seconds}s" -H 'Connection: close' "${h[@]}" "$(url_of "$s" "$f")" 2>&1)
      rate=$(awk '/Requests\/sec/{print $2}' <<<"$out")
      [[ -n $rate ]] || bench_fail "wrk gave no rate for $s $f: $out"
      rates[$s.$f]+=" ${rate%.*}"
      err=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | sed 's/^ *//' | paste -sd';')
      [[ -n $err ]] && errors[$s.$f]+="round $r: $err; "
    done
  done
done
load_after=$(bench_load)

label() {
  case $1 in
    nginx) echo "nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), one worker, sendfile, no log" ;;
    public) echo "node server, public website rules" ;;
    auth) echo "node server, MyStorage with Basic authorisation" ;;
    before-*) echo "before: $(label "${1#before-}")" ;;
  esac
}
echo "Measured by \`tools/bench/http-bench.sh --rounds $rounds --seconds $seconds --connections $connections\`"
echo "on $(bench_when), $(bench_machine), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)."
echo "Load average (1, 5, 15 min) before: $load_before; after: $load_after. Every request with"
echo "\`Connection: close\`; wrk with $connections connections and 2 threads, ${seconds} s a run, the servers"
echo "interleaved in each round; requests/s are medians of the rounds. Load (1 min) at the start of"
echo "each round: ${round_loads[*]}."
echo
echo "| server | file | requests/s (median) | each round | of nginx | errors |"
echo "|---|---|---|---|---|---|"
for f in 1k.bin 1m.bin; do
  # shellcheck disable=SC2086
  nginx_median=$(bench_median ${rates[nginx.$f]})
  for s in "${servers[@]}"; do
    # shellcheck disable=SC2086
    m=$(bench_median ${rates[$s.$f]})
    echo "| $(label "$s") | $f | $m |${rates[$s.$f]} | $(bench_ratio "$m" "$nginx_median") | ${errors[$s.$f]:-none} |"
  done
done
