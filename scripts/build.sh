#!/bin/bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake args...]
# DOVEMARK_JOBS bounds the parallel jobs (default: the number of processors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { sed -n '2,3s/^# //p' "$0"; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  '' | -*) { echo "build.sh: ${1:+unknown option $1; }the first argument is the build folder"; usage; } >&2; exit 2 ;;
esac
dir=$1; shift
# One build at a time in a folder: run.sh may be building it too.
# shellcheck source=scripts/build-lock.sh
source "$root/scripts/build-lock.sh"
build_lock "$dir"
# Let ccache share results between clones in different folders.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "${DOVEMARK_JOBS:-$(nproc)}"
