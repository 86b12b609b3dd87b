#!/bin/bash
# The program exports the eight plug-in functions and nothing else of ours
# (what a sanitizer or the C++ runtime exports is not ours).
set -euo pipefail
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
