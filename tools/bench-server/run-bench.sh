#!/bin/bash
# wrk against the node server and against nginx serving the same folder on
# 127.0.0.1, in one run, with "Connection: close" (the node server serves
# one request per connection). Writes a Markdown table.
#
# usage: tools/bench-server/run-bench.sh NODESERVER_BINARY [OUTPUT.md]
#   NODESERVER_BINARY  e.g. build-server/tools/nodeserver/nodeserver
#   OUTPUT.md          default docs/performance.md
# Settings: DURATION (default 5s), CONNECTIONS (default 16, the server's cap),
# THREADS (default 2).
set -u
REPO=$(cd "$(dirname "$0")/../.." && pwd)
case ${1:-} in
  -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) { echo "run-bench: unknown option $1"; sed -n '2,10s/^# \{0,1\}//p' "$0"; } >&2; exit 2 ;;
esac
NODESERVER=${1:?usage: run-bench.sh NODESERVER_BINARY [OUTPUT.md]}
OUT=${2:-$REPO/docs/performance.md}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-16}
THREADS=${THREADS:-2}
for p in wrk nginx curl; do command -v $p >/dev/null || { echo "run-bench: $p is not installed" >&2; exit 2; }; done

freeport() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
D=$(mktemp -d /tmp/bench-server.XXXXXX)
chmod 755 "$D"     # nginx workers run as nobody and must read the folder
NODE_PID= ; NGX_PID=
cleanup() {
  [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null && wait "$NODE_PID" 2>/dev/null
  [ -n "$NGX_PID" ] && kill -QUIT "$NGX_PID" 2>/dev/null && wait "$NGX_PID" 2>/dev/null
  rm -rf "$D"
}
trap cleanup EXIT

# One folder, served by both: the node's public folder.
WWW="$D/device/My Documents/public_html"
mkdir -p "$WWW" "$D/device/My Documents/MyStorage" "$D/tmp"
chmod -R 755 "$D/device"
head -c 1024 /dev/urandom > "$WWW/1k.bin"
head -c 1048576 /dev/urandom > "$WWW/1m.bin"
cp "$WWW/1k.bin" "$WWW/1m.bin" "$D/device/My Documents/MyStorage/"

# The node server: port-80 rules (public website, no authorisation) on one
# port, and the private folder with Basic authorisation on the other.
cat > "$D/node.conf" <<CONF
deviceRoot = $D/device
user = bench@example.com
password = bench
folder.MyStorage = \\My Documents\\MyStorage\\
folder.public_html = \\My Documents\\public_html\\
bind = 127.0.0.1
port = 0
port80 = -1
readTimeoutMs = 10000
CONF
"$NODESERVER" "$D/node.conf" > "$D/node.out" 2>&1 &
NODE_PID=$!
for i in $(seq 1 100); do grep -q '^port80' "$D/node.out" && break; sleep 0.05; done
NODE_PORT=$(awk '/^listening/{split($2,a,":");print a[2]}' "$D/node.out")
NODE80=$(awk '/^port80/{split($2,a,":");print a[2]}' "$D/node.out")
[ -n "$NODE80" ] || { echo "run-bench: nodeserver did not start" >&2; cat "$D/node.out" >&2; exit 1; }
AUTH="Authorization: Basic $(printf '%s' 'bench@example.com:bench' | base64)"

NGX_PORT=$(freeport)
cat > "$D/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $D/nginx.pid;
error_log $D/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $D/tmp/body;
    proxy_temp_path       $D/tmp/proxy;
    fastcgi_temp_path     $D/tmp/fastcgi;
    uwsgi_temp_path       $D/tmp/uwsgi;
    scgi_temp_path        $D/tmp/scgi;
    types { application/octet-stream bin; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:$NGX_PORT;
        root "$WWW";
    }
}
CONF
nginx -t -q -p "$D" -c "$D/nginx.conf" || exit 1
nginx -p "$D" -c "$D/nginx.conf" &
NGX_PID=$!
for i in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$NGX_PORT/1k.bin" && break; sleep 0.05; done

# Same bytes from all three?
for url in "http://127.0.0.1:$NGX_PORT/1m.bin" "http://127.0.0.1:$NODE80/1m.bin"; do
  cmp -s <(curl -s "$url") "$WWW/1m.bin" || { echo "run-bench: $url serves other bytes" >&2; exit 1; }
done
cmp -s <(curl -s -H "$AUTH" "http://127.0.0.1:$NODE_PORT/MyStorage/1m.bin") "$WWW/1m.bin" ||
  { echo "run-bench: the private folder serves other bytes" >&2; exit 1; }

run() {  # label file url [header]
  local label=$1 file=$2 url=$3; shift 3
  local extra=()
  [ $# -gt 0 ] && extra=(-H "$1")
  local out
  out=$(wrk -c "$CONNECTIONS" -t "$THREADS" -d "$DURATION" -H 'Connection: close' "${extra[@]}" "$url" 2>&1)
  echo "$out" | awk -v label="$label" -v file="$file" '
    /Requests\/sec/ {r=$2} /Transfer\/sec/ {t=$2} /^    Latency/ {l=$2}
    /Socket errors/ {e=$0; sub(/^ +/, "", e)} /Non-2xx/ {n=$0; sub(/^ +/, "", n)}
    END {
      err = (e != "" ? e : "") (n != "" ? (e != "" ? "; " : "") n : "")
      if (err == "") err = "none"
      printf "| %s | %s | %s | %s | %s | %s |\n", label, file, r, t, l, err
    }'
}

ROWS=$(
  for f in 1k.bin 1m.bin; do
    run "nginx 1.22 (sendfile, 2 workers)" "$f" "http://127.0.0.1:$NGX_PORT/$f"
    run "node server, public website rules" "$f" "http://127.0.0.1:$NODE80/$f"
    run "node server, MyStorage with Basic auth" "$f" "http://127.0.0.1:$NODE_PORT/MyStorage/$f" "$AUTH"
  done
)

mkdir -p "$(dirname "$OUT")"
{
  echo "# Performance: node server and nginx on loopback"
  echo
  echo "Measured by \`tools/bench-server/run-bench.sh\` in one run on $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc) cores ($(uname -m)), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d: -f2 | tr -d ' ')."
  echo "Both servers serve the same folder on 127.0.0.1; every request carries \`Connection: close\`"
  echo "(the node server answers one request per connection). wrk: $CONNECTIONS connections,"
  echo "$THREADS threads, $DURATION per row. The node server starts a thread per connection, writes"
  echo "an access-log line per download (opening and closing the log file each time) and caps live"
  echo "connections at 16; nginx uses sendfile and keeps no log."
  echo
  echo "| server | file | requests/s | transfer/s | avg latency | errors |"
  echo "|---|---|---|---|---|---|"
  echo "$ROWS"
  echo
  echo "Reproduce: build the driver (\`ninja -C build nodeserver\`), then"
  echo "\`tools/bench-server/run-bench.sh build/tools/nodeserver/nodeserver\`."
} > "$OUT"
cat "$OUT"
