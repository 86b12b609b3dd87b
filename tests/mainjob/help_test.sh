#!/bin/bash
# Every program of ours answers --help with its usage on stdout and status
# 0, and a wrong option with its usage on stderr and status 2; neither
# starts anything.
#   help_test.sh LIST   LIST: one program a line (a built program or a script)
set -uo pipefail
list=${1:?usage: help_test.sh PROGRAM_LIST}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
checked=0
while IFS= read -r program; do
  [[ -n $program ]] || continue
  run=("$program")
  [[ $program == *.sh ]] && run=(bash "$program")
  [[ $program == *.py ]] && run=(/usr/bin/python3 "$program")
  name=${program##*/}
  timeout 30 "${run[@]}" --help >"$out/help.out" 2>"$out/help.err"
  status=$?
  if ((status != 0)) || [[ ! -s $out/help.out ]]; then
    echo "FAIL $name --help: status $status, stdout $(wc -c <"$out/help.out") bytes; stderr: $(head -c 300 "$out/help.err")"
    failed=1
  fi
  timeout 30 "${run[@]}" --no-such-option >"$out/bad.out" 2>"$out/bad.err"
  status=$?
  if ((status != 2)) || [[ ! -s $out/bad.err || -s $out/bad.out ]]; then
    echo "FAIL $name --no-such-option: status $status; stderr: $(head -c 300 "$out/bad.err"); stdout: $(head -c 300 "$out/bad.out")"
    failed=1
  fi
  checked=$((checked + 1))
done <"$list"
if ((checked == 0)); then
  echo "FAIL no programs listed in $list"
  exit 1
fi
((failed)) || echo "passed: $checked programs"
exit $failed
