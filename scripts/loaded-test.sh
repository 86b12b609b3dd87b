#!/bin/bash
# Runs the test trees while every core is kept busy, to find tests that
# rest on wall-clock margins: scripts/loaded-test.sh [ROUNDS] [TREE...]
# TREE is build, build-asan or build-tsan (default: all three, each with
# the label list scripts/test.sh gives it). Build the trees first
# (scripts/test.sh does). The load is stress-ng with one CPU worker per
# core at normal priority. Prints each round's failures; exits 1 when any
# round failed.
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
[[ ${1:-} == -h || ${1:-} == --help ]] && { usage; exit 0; }
# Every argument is checked before anything is installed or started.
for a in "$@"; do
  case $a in
    build | build-asan | build-tsan) ;;
    *)
      [[ $a =~ ^[1-9][0-9]*$ ]] && continue
      { echo "loaded-test.sh: unknown argument \"$a\" (ROUNDS is a number, TREE build, build-asan or build-tsan)"; usage; } >&2
      exit 2
      ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
rounds=3
[[ ${1:-} =~ ^[1-9][0-9]*$ ]] && { rounds=$1; shift; }
trees=("$@")
((${#trees[@]})) || trees=(build-asan build-tsan build)

command -v stress-ng >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends stress-ng
}
labels() { echo "^($(grep -v '^#' "$root/scripts/$1" | paste -sd'|'))\$"; }

stress-ng --cpu 0 --quiet &
load=$!
trap 'kill $load 2>/dev/null; wait $load 2>/dev/null || true' EXIT

status=0
for ((round = 1; round <= rounds; round++)); do
  for tree in "${trees[@]}"; do
    args=(-j "$(nproc)" --output-on-failure --timeout 600)
    case $tree in
      build-asan) args+=(-L "$(labels asan-labels)" -LE '^long$'); export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" ;;
      build-tsan) args+=(-L "$(labels tsan-labels)" -LE '^long$'); export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ;;
    esac
    log="$root/$tree/loaded-round-$round.log"
    echo "== round $round, $tree (load: $(cut -d' ' -f1 /proc/loadavg))"
    if (cd "$tree" && ctest "${args[@]}") >"$log" 2>&1; then
      tail -n 1 "$log"
    else
      status=1
      grep -E '^\s*[0-9]+ - |tests passed' "$log" || true
      echo "   (whole log: $log)"
    fi
  done
done
exit $status
