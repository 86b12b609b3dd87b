#!/bin/bash
# The program exports the eight plug-in functions and nothing else of ours
# (what a sanitizer or the C++ runtime exports is not ours).
#   exports_check.sh PROGRAM
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
case "$#:${1:-}" in
  *:-h | *:--help) usage; exit 0 ;;
  1:[!-]*) ;;
  *) { echo "exports_check.sh: wrong arguments: $* (it takes PROGRAM)"; usage; } >&2; exit 2 ;;
esac
program=$1
expected="VanqAllocWchar VanqDirLookup VanqGetServerParam VanqLog VanqReadProfile VanqSendMsgToService VanqSendMsgToUI VanqWriteProfile"
defined=$(nm -D --defined-only "$program" | awk '{print $NF}')
status=0
for name in $expected; do
  grep -qx "$name" <<<"$defined" || { echo "missing export: $name"; status=1; }
done
ours=$(nm -DC --defined-only "$program" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' |
  grep -E '(^|[^A-Za-z_])(dovemark|platform|Kstn|qxstandin|stackos|servicetest)::|^Vanq' || true)
extra=$(grep -vxF -f <(tr ' ' '\n' <<<"$expected") <<<"$ours" || true)
if [[ -n $extra ]]; then
  echo "exported but not ours to export:"
  echo "$extra"
  status=1
fi
[[ $status == 0 ]] && echo "exports: the eight plug-in functions"
exit $status
