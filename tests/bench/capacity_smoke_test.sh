#!/bin/bash
# The capacity benchmark's quick run (--smoke), as a user starts it: it
# prints a row for each case, ends with status 0 and leaves nothing
# running (it runs in a session of its own, and no process of that
# session may outlive it).
#   capacity_smoke_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  -*) { echo "capacity_smoke_test.sh: unknown option $1"; usage; } >&2; exit 2 ;;
esac
(($# == 2)) || { usage >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
# Not a process group leader, setsid makes the session without forking: its
# process id is the session's id.
setsid bash "$1/tools/bench/capacity-bench.sh" --smoke --build "$2" >"$out" 2>&1 &
session=$!
wait "$session"
status=$?
cat "$out"
((status == 0)) || { echo "FAIL: status $status"; failed=1; }
# The readers' row gives the file's time at their rate as it is (2 MiB at
# 4096 KiB/s: half a second).
for row in '^| 300 ms | 17 | the owner.s |' '^| 300 ms | 17, go on sending | the owner.s |' \
  '^| 300 ms | 16 | public website.s |' '^| 16 | 2 MiB | 4096 KiB/s | 0\.5 s |'; do
  grep -q "$row" "$out" || { echo "FAIL: no row $row"; failed=1; }
done
left=$(pgrep -s "$session" || true)
if [[ -n $left ]]; then
  echo "FAIL: left running: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
  for pid in $left; do kill "$pid" 2>/dev/null; done
  failed=1
fi
((failed)) || echo "passed: the capacity benchmark's quick run"
exit $failed
