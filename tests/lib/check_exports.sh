#!/bin/bash
# Every symbol that libQXStack.so defines dynamically must match a pattern of
# the global list in QXStack.map (quoted: exact; unquoted: glob).
#   check_exports.sh LIBRARY MAP
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
case "$#:${1:-}" in
  *:-h | *:--help) usage; exit 0 ;;
  2:[!-]*) ;;
  *) { echo "check_exports.sh: wrong arguments: $* (it takes LIBRARY MAP)"; usage; } >&2; exit 2 ;;
esac
lib=$1 map=$2

patterns=()
in_global=0
while IFS= read -r line; do
  line=${line%%/\**}
  [[ $line =~ global: ]] && in_global=1 && continue
  [[ $line =~ local: ]] && in_global=0 && continue
  ((in_global)) || continue
  line=$(sed -e 's/^[[:space:]]*//' -e 's/;[[:space:]]*$//' <<<"$line")
  [[ -z $line || $line == extern* || $line == "}" ]] && continue
  patterns+=("$line")
done <"$map"
((${#patterns[@]})) || { echo "no global patterns read from $map"; exit 1; }

# Taken whole first, so that an nm that fails fails the check (a process
# substitution's status is lost).
exported=$(nm -D --defined-only --demangle "$lib" | awk '$2 != "A" { $1=""; $2=""; sub(/^  /, ""); print }')
bad=0 count=0
while IFS= read -r sym; do
  sym=${sym%%@*}  # the version tag (@@QXSTACK_1) is not part of the name
  [[ -z $sym ]] && continue
  count=$((count + 1))
  ok=0
  for p in "${patterns[@]}"; do
    if [[ $p == \"*\" ]]; then
      [[ $sym == "${p:1:${#p}-2}" ]] && ok=1 && break
    else
      # shellcheck disable=SC2053
      [[ $sym == $p ]] && ok=1 && break
    fi
  done
  ((ok)) || { echo "unexpected export: $sym"; bad=1; }
done <<<"$exported"

echo "$count exported symbols checked against $(basename "$map")"
exit $bad
