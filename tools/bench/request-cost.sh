#!/bin/bash
# What one request costs the node server, in figures that a busy machine
# changes little: the system calls it makes (strace -f -c), the CPU time
# it takes (perf stat's task-clock, every thread) and, with --callgrind,
# the instructions it runs (valgrind's callgrind), for the 1 KB file of
# http-bench.sh, every request on a connection of its own ("Connection:
# close"), one after another. Each figure is the difference between a run
# of --few and one of --many requests, divided by the difference, so that
# the start and the stop fall out. With --node, the other build's node
# server is measured the same way beside this one, the builds alternating
# run by run. The table goes to stdout (Markdown); --top N adds each
# build's N costliest functions (inclusive instructions a request).
#
# Valgrind before 3.20 does not know openat2: under it a build that tries
# openat2 first takes its fallback, and its instruction count is that of
# the fallback, not of the path it takes on the machine.
#
# usage: tools/bench/request-cost.sh [--build DIR] [--node PROGRAM] [--label TEXT]
#                                    [--few N] [--many N] [--rounds N] [--callgrind] [--top N]
#   --build DIR      build tree with nodeserver (default: build)
#   --node PROGRAM   another build's nodeserver, measured beside it
#   --label TEXT     what to call that build in the table (default: before)
#   --few N          requests in the short run (default 200)
#   --many N         requests in the long run (default 2000)
#   --rounds N       CPU time runs of each build (default 3; medians shown)
#   --callgrind      count instructions too (about 100 times slower:
#                    use --few 100 --many 300 or so)
#   --top N          with --callgrind, each build's N costliest functions
# Environment: BENCH_KEEP=1 keeps the work folder. Needs strace, perf,
# pgrep, and valgrind for --callgrind.
set -uo pipefail
BENCH_NAME=request-cost
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build other='' other_label=before few=200 many=2000 rounds=3 callgrind='' top=0
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build) build=${2:?}; shift ;;
    --node) other=${2:?}; shift ;;
    --label) other_label=${2:?}; shift ;;
    --few) few=${2:?}; shift ;;
    --many) many=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --callgrind) callgrind=1 ;;
    --top) top=${2:?}; shift ;;
    *) { echo "$BENCH_NAME: unknown option $1"; usage; } >&2; exit 2 ;;
  esac
  shift
done
if ! [[ $few =~ ^[1-9][0-9]*$ && $many =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ && $top =~ ^[0-9]+$ ]] ||
  ((many <= few)); then
  { echo "$BENCH_NAME: --few, --many and --rounds take whole numbers, --many the larger; --top too" >&2; exit 2; }
fi
# shellcheck source=tools/bench/bench-common.sh
source "$root/tools/bench/bench-common.sh"
tools="strace perf pgrep${callgrind:+ valgrind callgrind_annotate}"
for p in $tools; do command -v "$p" >/dev/null || bench_fail "$p is not installed"; done
this=$build/tools/nodeserver/nodeserver
[[ -x $this ]] || bench_fail "no nodeserver in $build: build it first (cmake --build $build --target nodeserver)"
[[ -z $other || -x $other ]] || bench_fail "$other is not a program"
bench_init

device=$BENCH_DIR/device
bench_device "$device"
head -c 1024 /dev/urandom >"$device/My Documents/public_html/1k.bin"
load_before=$(bench_load)

# count port: that many requests for /1k.bin, each on its own connection,
# each answer read to its end and checked.
cat >"$BENCH_DIR/client.py" <<'PY'
import socket, sys
count, port = int(sys.argv[1]), int(sys.argv[2])
body = open(sys.argv[3], "rb").read()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    answer = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        answer += b
    s.close()
    if answer.split(b" ", 2)[1:2] != [b"200"] or not answer.endswith(b"\r\n\r\n" + body):
        sys.exit("not the file: " + repr(answer[:80]))
PY

# bench_start_node runs "$BENCH_NODESERVER" as one word: a wrapper makes the
# tool and the program one command.
wrapper() {  # file command...
  printf '#!/bin/bash\nexec %s "$@"\n' "$2" >"$1"
  chmod +x "$1"
}

instructions() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1; exit}'; }
# "calls name" lines of an strace -c table, futex left out.
calls() { awk '$NF!="total" && $NF!="futex" && $1 ~ /^[0-9.]+$/ {print $4, $NF}' "$1"; }
per_request() { awk -v a="$1" -v b="$2" -v n=$((many - few)) 'BEGIN{printf "%.1f", (b-a)/n}'; }

declare -A ir sys cpu
names=()
[[ -n $other ]] && names+=(other)
names+=(now)
declare -A label=([other]=$other_label [now]=now)
program_of() { [[ $1 == now ]] && echo "$this" || echo "$other"; }

# One run of a build under a tool for count requests; the tool's figures
# go to $BENCH_DIR/name.tool.count[.round].
run() {  # name tool count out
  local name=$1 tool=$2 count=$3 out=$4 program
  program=$(program_of "$name")
  case $tool in
    callgrind) wrapper "$BENCH_DIR/$name.$tool.run" "valgrind --tool=callgrind --callgrind-out-file=$out $program" ;;
    strace) wrapper "$BENCH_DIR/$name.$tool.run" "strace -f -c -o $out $program" ;;
    cpu) wrapper "$BENCH_DIR/$name.$tool.run" "perf stat -e task-clock -x, -o $out $program" ;;
  esac
  # shellcheck disable=SC2034 # read by bench_start_node
  BENCH_NODESERVER=$BENCH_DIR/$name.$tool.run
  rm -f "$device/Program Files/Dovemark/"*log*.txt "$device/My Documents/MyStorage/"*log*.txt
  bench_start_node "$name-$tool-$count" "$device"
  /usr/bin/python3 "$BENCH_DIR/client.py" "$count" "$BENCH_NODE_PORT80" "$device/My Documents/public_html/1k.bin" ||
    bench_fail "$name under $tool was not served the file"
  # The tools write their figures when the server ends: strace and perf
  # once the server they run (their child) has ended, valgrind in it.
  if [[ $tool == callgrind ]]; then
    kill -TERM "$BENCH_NODE_PID"
  else
    kill -TERM "$(pgrep -P "$BENCH_NODE_PID")"
  fi
  wait "$BENCH_NODE_PID" 2>/dev/null
  bench_ended "$BENCH_NODE_PID"
}
task_ms() { awk -F, '$3=="task-clock"{print $1}' "$1"; }

for name in "${names[@]}"; do
  for count in "$few" "$many"; do run "$name" strace "$count" "$BENCH_DIR/$name.strace.$count"; done
  sys[$name]=$(join -1 2 -2 2 <(calls "$BENCH_DIR/$name.strace.$few" | sort -k2) <(calls "$BENCH_DIR/$name.strace.$many" | sort -k2) |
    awk -v n=$((many - few)) '{d=($3-$2)/n; t+=d; if (d>=0.05) s=s sprintf("%s %.1f, ", $1, d)} END{sub(/, $/,"",s); printf "%.1f|%s", t, s}')
  if [[ -n $callgrind ]]; then
    for count in "$few" "$many"; do run "$name" callgrind "$count" "$BENCH_DIR/$name.callgrind.$count"; done
    ir[$name]=$(per_request "$(instructions "$BENCH_DIR/$name.callgrind.$few")" "$(instructions "$BENCH_DIR/$name.callgrind.$many")")
  fi
done
# CPU time: the builds alternate, round by round.
declare -A cpu_rounds
for ((r = 1; r <= rounds; r++)); do
  for name in "${names[@]}"; do
    for count in "$few" "$many"; do run "$name" cpu "$count" "$BENCH_DIR/$name.cpu.$count.$r"; done
    us=$(awk -v a="$(task_ms "$BENCH_DIR/$name.cpu.$few.$r")" -v b="$(task_ms "$BENCH_DIR/$name.cpu.$many.$r")" \
      -v n=$((many - few)) 'BEGIN{printf "%.1f", 1000*(b-a)/n}')
    cpu_rounds[$name]+=" $us"
  done
done
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  cpu[$name]=$(bench_median ${cpu_rounds[$name]})
done
load_after=$(bench_load)

echo "Measured by \`tools/bench/request-cost.sh --few $few --many $many --rounds $rounds${callgrind:+ --callgrind}\` on"
echo "$(bench_when), $(bench_machine), strace $(strace -V | awk 'NR==1{print $NF}')${callgrind:+, $(valgrind --version)}."
echo "The public website's 1 KB file, one request a connection (\`Connection: close\`), one after another."
echo "Figures per request: the difference of the $many- and the $few-request runs over the node server's"
echo "every thread (system calls without futex; CPU time from perf's task-clock, the median of $rounds"
echo "rounds, the builds alternating). Load (1, 5, 15 min) before: $load_before; after: $load_after."
echo
echo "| build | system calls a request | of which | CPU time a request (µs) | each round |${callgrind:+ instructions a request |}"
echo "|---|---|---|---|---|${callgrind:+---|}"
for name in "${names[@]}"; do
  echo "| ${label[$name]} | ${sys[$name]%%|*} | ${sys[$name]#*|} | ${cpu[$name]} |${cpu_rounds[$name]} |${callgrind:+ ${ir[$name]} |}"
done
if [[ -n $callgrind ]] && ((top > 0)); then
  for name in "${names[@]}"; do
    echo
    echo "${label[$name]}, the costliest functions (inclusive instructions a request, $many-request run):"
    echo
    callgrind_annotate --inclusive=yes "$BENCH_DIR/$name.callgrind.$many" 2>/dev/null |
      awk -v n="$many" -v top="$top" '/^-+$/{sep++; next} sep>=4 && $1 ~ /^[0-9,]+$/ && shown<top {
        v=$1; gsub(",","",v); $1=""; sub(/^ +/,""); sub(/ \[.*$/,""); printf "    %10.0f  %s\n", v/n, $0; shown++}'
  done
fi
