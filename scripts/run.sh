#!/bin/bash
# The main job: installs what is needed, builds, starts the local stand-in
# for the node service (broker and tunnel server over TLS, with a certificate
# made for this run, and libslirp as the internet side) and the node server
# with a demo set of folders. The node server connects its tunnel through
# the stand-in and serves both on the local network and inside the tunnel;
# the script prints both addresses and the log-in. Runs until Ctrl-C.
#
# Settings (environment):
#   DOVEMARK_HOME         folder for the demo device and the run's files (default: .run)
#   DOVEMARK_PORT         local listener's port (default 8080; 0 takes any free port)
#   DOVEMARK_TUNNEL_PORT  host port that reaches the node's 8080 through the tunnel (default 18080)
#   DOVEMARK_USER         the account's mail address (default owner@example.com)
#   DOVEMARK_PASSWORD     the account's password (default: a random one, printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
echo "building (log: build/run-build.log)"
mkdir -p build
if ! bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/run-build.log 2>&1; then
  tail -40 build/run-build.log
  echo "build failed" >&2
  exit 1
fi

home=${DOVEMARK_HOME:-$root/.run}
device=$home/device
port=${DOVEMARK_PORT:-8080}
user=${DOVEMARK_USER:-owner@example.com}
tunnelPort=${DOVEMARK_TUNNEL_PORT:-18080}
password=${DOVEMARK_PASSWORD:-$(openssl rand -hex 8)}
mkdir -p "$device/My Documents/public_html" "$device/My Documents/MyStorage"
index="$device/My Documents/public_html/index.html"
[[ -f $index ]] || cat >"$index" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Dovemark</title></head>
<body><h1>Dovemark</h1><p>This page is served from the node's public folder.</p></body></html>
HTML

umask 077
# The stand-in's certificate, made for this run, and the tunnel account.
pki=$home/pki
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$pki/standin.key" -out "$pki/standin.crt" 2>/dev/null
tunnelSecret=$(openssl rand -hex 12)
printf '%s\n' "$tunnelSecret" >"$home/tunnel-password"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -f "$home/standin.ports"
# The account goes in a file (not on the command line, where ps shows it).
printf '[account node]\npassword = %s\nipaddr = 10.0.2.15/24\n' "$tunnelSecret" >"$home/standin.conf"
build/tools/standin/qx-standin --config "$home/standin.conf" --cert "$pki/standin.crt" --key "$pki/standin.key" \
  --slirp-forward "$tunnelPort:8080" --ports-file "$home/standin.ports" >"$home/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^ready' "$home/standin.ports" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$home/standin.ports" 2>/dev/null || { cat "$home/standin.log"; echo "the stand-in did not start" >&2; exit 1; }
brokerPort=$(sed -n 's/^broker_https=//p' "$home/standin.ports")

conf=$home/nodeserver.conf
cat >"$conf" <<CONF
deviceRoot = $device
programFolder = \\Program Files\\Dovemark\\
assetsFrom = $root/app/res/auth
createFolders = 1
user = $user
password = $password
nodeHost = mynode
localUrl = http://127.0.0.1:$port/
globalUrl = http://127.0.0.1:$port/
privateMode = 0
folder.MyStorage = \\My Documents\\MyStorage\\
folder.public_html = \\My Documents\\public_html\\
folder.StorageCard =
folder.auth = \\Program Files\\Dovemark\\.auth
nodeDomain = quexway.example.net
productSiteUrl = http://www.dovemark.example.com/
assetBaseUrl =
bind = 127.0.0.1
port = $port
port80 = 0
readTimeoutMs = 30000
acceptWaitMs = 2000
tunnel = 1
tunnelBroker = https://127.0.0.1:$brokerPort/broker
tunnelCaFile = $pki/standin.crt
tunnelAccount = node
tunnelPasswordFile = $home/tunnel-password
tunnelSessionSsl = 1
tunnelRetryMs = 2000
CONF

echo "starting the node server (Ctrl-C stops it)"
announce() {
  while IFS= read -r line; do
    echo "$line"
    if [[ $line == listening\ * ]]; then
      echo
      echo "  local network:   http://${line#listening }/"
      echo "  log in as $user with password $password"
    elif [[ $line == "tunnel listening "* ]]; then
      echo
      echo "  through the tunnel: http://127.0.0.1:$tunnelPort/   (node ${line#tunnel listening })"
      echo "  public folder: /public_html/   private folder: /MyStorage/"
      echo
    fi
  done
}
# In the background, so that a signal to this script reaches the trap at once.
build/tools/nodeserver/nodeserver "$conf" > >(announce) &
pids+=($!)
wait "$!"
