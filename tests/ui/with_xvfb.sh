#!/bin/bash
# Runs a program under a virtual X server of its own. Xvfb picks a free
# display number itself (-displayfd), so tests that start at the same time
# never race for one (as "xvfb-run -a" can). Without Xvfb the program runs
# with no display, and the display tests skip, saying why.
#
#   with_xvfb.sh PROGRAM [ARGUMENT...]
set -euo pipefail
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,7{s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
[[ ${1:-} != -* ]] || { echo "with_xvfb.sh: unknown option $1" >&2; sed -n '2,7{s/^# \{0,1\}//;p}' "$0" >&2; exit 2; }
(($#)) || { echo "usage: with_xvfb.sh PROGRAM [ARGUMENT...]" >&2; exit 2; }
if ! command -v Xvfb >/dev/null; then
  echo "with_xvfb.sh: no Xvfb; running without a display" >&2
  unset DISPLAY
  exec "$@"
fi
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 800x700x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
if ! read -r -t 60 number <"$dir/display"; then
  echo "with_xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=:$number "$@"
