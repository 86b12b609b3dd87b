#!/bin/bash
# The main job: installs what is needed, builds, and starts the node server
# on this machine with a demo set of folders, then prints the address a
# browser opens and the log-in. Runs until Ctrl-C.
#
# Settings (environment):
#   DOVEMARK_HOME      folder for the demo device and the run's files (default: .run)
#   DOVEMARK_PORT      local port (default 8080; 0 takes any free port)
#   DOVEMARK_USER      the account's mail address (default owner@example.com)
#   DOVEMARK_PASSWORD  the account's password (default: a random one, printed)
#
# Browsers reach the server through the tunnel once the SDK carries the
# node server's tunnel listener; until then this serves the local network
# only, which is what the phone offers on its LAN.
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
password=${DOVEMARK_PASSWORD:-$(openssl rand -hex 8)}
mkdir -p "$device/My Documents/public_html" "$device/My Documents/MyStorage"
index="$device/My Documents/public_html/index.html"
[[ -f $index ]] || cat >"$index" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Dovemark</title></head>
<body><h1>Dovemark</h1><p>This page is served from the node's public folder.</p></body></html>
HTML

conf=$home/nodeserver.conf
umask 077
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
CONF

echo "starting the node server (Ctrl-C stops it)"
build/tools/nodeserver/nodeserver "$conf" | while IFS= read -r line; do
  echo "$line"
  if [[ $line == listening\ * ]]; then
    addr=${line#listening }
    echo
    echo "  Open http://$addr/ in a browser"
    echo "  log in as $user with password $password"
    echo "  public folder: http://$addr/public_html/   private folder: http://$addr/MyStorage/"
    echo
  fi
done
