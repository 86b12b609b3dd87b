#!/bin/bash
# The build lock, sourced by scripts/build.sh and scripts/run.sh: one build
# at a time in a build folder, so that the two never run CMake and Ninja
# in the same folder together.
#   source scripts/build-lock.sh; build_lock DIR
# build_lock makes DIR when missing and holds DIR/.build.lock on file
# descriptor 8, waiting (and saying so) while another build holds it. The
# lock goes when the script ends, or with "flock -u 8".
build_lock() {
  mkdir -p "$1"
  exec 8>>"$1/.build.lock"
  flock -n 8 || { echo "waiting for another build in $1"; flock 8; }
}

# Run rather than sourced, it only says what it is.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  usage() { sed -n '2,8s/^# \{0,1\}//p' "$0"; }
  case ${1:-} in
    -h | --help) usage; exit 0 ;;
    *) { echo "build-lock.sh: ${1:+unknown option $1; }it is sourced by build.sh and run.sh, not run"; usage; } >&2; exit 2 ;;
  esac
fi
