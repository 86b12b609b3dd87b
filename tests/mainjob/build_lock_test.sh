#!/bin/bash
# scripts/build.sh takes the build folder's lock, the one scripts/run.sh
# takes: while another build holds it, build.sh says that it waits and
# runs nothing in the folder. The lock is held here, build.sh started in a
# session of its own; once it says it waits, the folder must hold nothing
# but the lock, and the whole session is stopped.
#   build_lock_test.sh SOURCE_DIR
set -uo pipefail
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  -*) { echo "build_lock_test.sh: unknown option $1"; usage; } >&2; exit 2 ;;
esac
(($# == 1)) || { usage >&2; exit 2; }
source=$1
work=$(mktemp -d)
session=''
cleanup() {
  [[ -n $session ]] && kill -- -"$session" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
dir=$work/build
mkdir -p "$dir"
exec 7>>"$dir/.build.lock"
flock -n 7 || { echo "FAIL: cannot take the lock in $dir"; exit 1; }

# Not a process group leader, setsid makes the session without forking: its
# process id is the session's and its process group's.
# One job: should it not wait, it builds no more than it must before the
# session is stopped.
DOVEMARK_JOBS=1 setsid bash "$source/scripts/build.sh" "$dir" -DQX_BUILD_TESTS=OFF >"$work/out" 2>&1 </dev/null &
session=$!
said="waiting for another build in $dir"
others() { (cd "$dir" && find . -mindepth 1 ! -name .build.lock | head -5 | tr '\n' ' '); }
for ((i = 0; i < 600; i++)); do
  grep -qF "$said" "$work/out" && break
  kill -0 "$session" 2>/dev/null || break
  [[ -z $(others) ]] || break
  sleep 0.1
done
failed=0
grep -qF "$said" "$work/out" || { echo "FAIL: build.sh did not say \"$said\""; failed=1; }
left=$(others)
[[ -z $left ]] || { echo "FAIL: build.sh ran in the folder while another build held it: $left"; failed=1; }
kill -0 "$session" 2>/dev/null || { echo "FAIL: build.sh ended while the lock was held"; failed=1; }
echo "build.sh said:"
sed 's/^/  /' "$work/out" | head -20
((failed)) || echo "passed: build.sh waits for the build folder's lock"
exit $failed
