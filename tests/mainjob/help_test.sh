#!/bin/bash
# Every program and script of ours answers --help and -h with its usage on
# stdout and status 0, and a wrong option with its name (a Python script:
# "unknown option NAME") and the usage on stderr and status 2; none of them starts anything first. Each runs in an
# empty folder of its own with a HOME of its own: the folders must stay
# empty, and the installed packages (dpkg) must stay as they were.
#   help_test.sh SOURCE_DIR PROGRAM_LIST
# PROGRAM_LIST: the built programs, one a line. The scripts are found in
# SOURCE_DIR (the files git tracks there, or every file outside build
# trees): *.sh, *.py and every other file that starts with "#!".
set -uo pipefail
case ${1:-} in
  -h | --help) sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
  -*) { echo "help_test.sh: unknown option $1"; sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; } >&2; exit 2 ;;
esac
(($# == 2)) || { echo "usage: help_test.sh SOURCE_DIR PROGRAM_LIST" >&2; exit 2; }
source=$1 list=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scripts() {
  local files
  # Candidates: scripts by name, and text files with a "#!" line.
  if ! files=$(git -C "$source" ls-files -- '*.sh' '*.py' 2>/dev/null && git -C "$source" grep -lI '^#!' 2>/dev/null) ||
    [[ -z $files ]]; then
    files=$(cd "$source" && { find . \( -path './build*' -o -path ./.git \) -prune -o -type f \( -name '*.sh' -o -name '*.py' \) -print
      grep -rlI --exclude-dir='build*' --exclude-dir=.git '^#!' .; } | sed 's|^\./||')
  fi
  while IFS= read -r f; do
    [[ -f $source/$f ]] || continue
    if [[ $f == *.sh || $f == *.py ]] || [[ $(head -c 2 "$source/$f") == '#!' ]]; then
      echo "$source/$f"
    fi
  done < <(sort -u <<<"$files")
}

# The installed packages (dpkg -l in short), and a quick mark of dpkg's
# state that changes with any install or removal.
packages() { dpkg-query -W -f '${Package} ${Version} ${Status}\n' 2>/dev/null | sort; }
dpkg_mark() { cksum /var/lib/dpkg/status 2>/dev/null; }

failed=0 checked=0
report() { echo "FAIL $*"; failed=1; }
# One call in a fresh empty folder: "status stdout-bytes" on fd 1, its
# output in $work/out and $work/err.
call() {  # program argument
  rm -rf "$work/cwd" "$work/home"
  mkdir "$work/cwd" "$work/home"
  (cd "$work/cwd" && HOME=$work/home timeout 30 "${run[@]}" "$1" >"$work/out" 2>"$work/err" </dev/null)
  echo $?
}
left() {  # what a call left in its folders
  (cd "$work" && find cwd home -mindepth 1 | head -5 | tr '\n' ' ')
}

before=$(packages) mark=$(dpkg_mark)
while IFS= read -r program; do
  [[ -n $program ]] || continue
  run=("$program")
  [[ $program == *.sh ]] && run=(bash "$program")
  [[ $program == *.py ]] && run=(/usr/bin/python3 "$program")
  name=${program#"$source"/}
  for help in --help -h; do
    status=$(call "$help")
    if ((status != 0)) || [[ ! -s $work/out ]]; then
      report "$name $help: status $status, stdout $(wc -c <"$work/out") bytes; stderr: $(head -c 300 "$work/err")"
    fi
    [[ -z $(left) ]] || report "$name $help wrote $(left)"
  done
  status=$(call --no-such-option)
  # Our Python scripts say it in one form (tools/script_args.py's).
  wrong=--no-such-option
  [[ $program == *.py ]] && wrong='unknown option --no-such-option'
  if ((status != 2)) || [[ ! -s $work/err || -s $work/out ]] || ! grep -q -- "$wrong" "$work/err"; then
    report "$name --no-such-option: status $status; stderr: $(head -c 300 "$work/err"); stdout: $(head -c 300 "$work/out")"
  fi
  [[ -z $(left) ]] || report "$name --no-such-option wrote $(left)"
  if [[ $(dpkg_mark) != "$mark" ]]; then
    after=$(packages) mark=$(dpkg_mark)
    [[ $after == "$before" ]] ||
      report "$name changed the installed packages: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -5 | tr '\n' ' ')"
    before=$after
  fi
  checked=$((checked + 1))
done < <(cat "$list"; scripts)
if ((checked == 0)); then
  echo "FAIL nothing checked"
  exit 1
fi
((failed)) || echo "passed: $checked programs and scripts"
exit $failed
