#!/bin/bash
# Builds the node server's targets from a snapshot: the committed tree plus
# the server's own folders as they are now, so that half-finished work in
# other folders of the shared tree cannot break this build.
# Usage: tools/nodeserver/sync-build.sh BUILD_DIR [cmake args...]
set -eu
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$1; shift
SRC=$BUILD-src
mkdir -p "$SRC"
git -C "$REPO" archive HEAD | tar -x -C "$SRC"
for p in app/server app/res platform/fs platform/sock tools/nodeserver tools/bench-server tests/server; do
  rm -rf "$SRC/$p"; if [ -d "$REPO/$p" ]; then mkdir -p "$SRC/$p"; cp -a "$REPO/$p/." "$SRC/$p/"; fi
done
if [ ! -f "$BUILD/build.ninja" ]; then cmake -S "$SRC" -B "$BUILD" -G Ninja "$@" >/dev/null; fi
