#!/bin/bash
# Builds the SDK's targets from a snapshot: the committed tree plus the
# SDK's own paths as they are now, so that half-finished work in other
# folders of the shared tree cannot break this build.
# Usage: tests/sdk/sync-build.sh BUILD_DIR [cmake args...]
set -eu
REPO=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$1; shift
SRC=$BUILD-src
mkdir -p "$SRC"
git -C "$REPO" archive HEAD | tar -x -C "$SRC"
for p in lib/sdk tools/sdksample tests/sdk tools/standin; do
  rm -rf "$SRC/$p"; if [ -d "$REPO/$p" ]; then mkdir -p "$SRC/$p"; cp -a "$REPO/$p/." "$SRC/$p/"; fi
done
for f in lib/library_entry.cpp lib/QXStack.map lib/CMakeLists.txt; do cp -a "$REPO/$f" "$SRC/$f"; done
if [ ! -f "$BUILD/build.ninja" ]; then cmake -S "$SRC" -B "$BUILD" -G Ninja "$@" >/dev/null; fi
