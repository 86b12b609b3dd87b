#!/bin/bash
# The export checks themselves: they find what they look for in a long
# symbol list, and a symbol list nm cannot give is a failure, not a pass.
# FIXTURE is a library with a thread-local destructor and ten thousand
# undefined symbols listed after __cxa_thread_atexit.
#   exports_checks_test.sh FIXTURE EXPORTS_SH CHECK_EXPORTS_SH MAP
set -uo pipefail
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
case "$#:${1:-}" in
  *:-h | *:--help) usage; exit 0 ;;
  4:[!-]*) ;;
  *) { echo "exports_checks_test.sh: wrong arguments: $* (it takes FIXTURE EXPORTS_SH CHECK_EXPORTS_SH MAP)"; usage; } >&2; exit 2 ;;
esac
fixture=$1 exports=$2 check=$3 map=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

# The thread-local destructor is found however long the list after it
# (true stands in for the export-list check, which this library fails).
out=$(bash "$exports" "$fixture" true "$map" 2>&1)
status=$?
((status != 0)) || fail "exports.sh passed a library with a thread-local destructor"
grep -qF "a thread-local with a destructor" <<<"$out" ||
  fail "exports.sh did not report the thread-local destructor (status $status): $out"

# No symbol list: a file that is no library, and one that is not there.
echo "no library" >"$work/text.so"
for lib in "$work/text.so" "$work/missing.so"; do
  out=$(bash "$check" "$lib" "$map" 2>&1)
  status=$?
  ((status != 0)) || fail "check_exports.sh passed $(basename "$lib"): $out"
done

((failed)) || echo "passed: the export checks"
exit $failed
