#!/bin/bash
# How long an owner's plain request waits for its answer while other
# clients keep the node server's connection slots (16) busy, on its local
# listener on 127.0.0.1. The owner: a GET of a small file in MyStorage
# with Basic log-in, on a connection of its own, timed from its connect to
# the last byte of its answer. The clients (tools/bench/capacity_clients.py):
#   trickle  N clients, started together, each send a request head a byte
#            every 200 ms and never end it, connecting again whenever they
#            are cut off (a 408, a close or a reset); the owner uses the
#            same port, its requests one after the other once one deadline
#            has passed, each after a random pause of up to one deadline.
#            One node server per headTimeoutMs given and per N. With
#            --keep-sending the clients go on sending a byte every 200 ms
#            after the server's answer until a send fails (the server has
#            closed), and only then connect again.
#   public   the same clients on the public website's port, the owner on
#            the other one
#   readers  N clients GET a large file of the public website and read it
#            slowly; the owner's GET comes once every reader is served. The
#            node server has its default headTimeoutMs.
# The node server's readTimeoutMs is the program's default (30000), so a
# reply's send waits as long as it would by default. A wait past the limit
# is "no answer" (-). The tables go to stdout (Markdown), with the load.
#
# usage: tools/bench/capacity-bench.sh [--build DIR] [--node PROGRAM] [--cases LIST]
#                                       [--deadlines LIST] [--tricklers LIST] [--public LIST]
#                                       [--requests K] [--limit S] [--readers N] [--rounds K]
#                                       [--file-mb MB] [--rate KB] [--keep-sending] [--smoke]
#   --build DIR       build tree with nodeserver (default: build)
#   --node PROGRAM    another nodeserver program to measure (another build's)
#   --cases LIST      comma-separated subset of trickle,public,readers (default: all)
#   --deadlines LIST  headTimeoutMs values for trickle and public (default 1000,20000)
#   --tricklers LIST  trickling clients, one row each (default 16,48,112)
#   --public LIST     trickling clients on the public website's port (default 16,48,112)
#   --requests K      owner requests in each trickle or public row (default 5)
#   --limit S         the longest wait for one owner request (default: 30 times
#                     the deadline, at least 60 s; readers: 4 files' time and 60 s)
#   --readers N       slow readers (default 16)
#   --rounds K        slow-reader rounds, one owner request each (default 3)
#   --file-mb MB      the large file in MiB (default 32)
#   --rate KB         each reader's rate in KiB/s (default 512)
#   --keep-sending    trickle and public: the clients go on sending after their answer
#   --smoke           a quick check that it works (a 300 ms deadline, 17 and
#                     16 clients, 17 that go on sending, 2 requests, one round
#                     of 16 readers of 2 MiB); fails when the owner is not
#                     answered in a row
# Environment: BENCH_KEEP=1 keeps the work folder. Needs /usr/bin/python3.
set -uo pipefail
BENCH_NAME=capacity-bench
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build node_program='' cases=trickle,public,readers deadlines=1000,20000 tricklers=16,48,112
public=16,48,112 requests=5 limit='' readers=16 rounds=3 file_mb=32 rate=512 smoke='' keep_sending=''
args=("$@")
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build) build=${2:?}; shift ;;
    --node) node_program=${2:?}; shift ;;
    --cases) cases=${2:?}; shift ;;
    --deadlines) deadlines=${2:?}; shift ;;
    --tricklers) tricklers=${2:?}; shift ;;
    --public) public=${2:?}; shift ;;
    --requests) requests=${2:?}; shift ;;
    --limit) limit=${2:?}; shift ;;
    --readers) readers=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --file-mb) file_mb=${2:?}; shift ;;
    --rate) rate=${2:?}; shift ;;
    --keep-sending) keep_sending=1 ;;
    --smoke) smoke=1 ;;
    *) { echo "$BENCH_NAME: unknown option $1"; usage; } >&2; exit 2 ;;
  esac
  shift
done
if [[ -n $smoke ]]; then
  cases=trickle,public,readers deadlines=300 tricklers=17 public=16 requests=2 limit=60
  readers=16 rounds=1 file_mb=2 rate=4096
fi
whole='^[1-9][0-9]*$' list='^[1-9][0-9]*(,[1-9][0-9]*)*$'
[[ $deadlines =~ $list && $tricklers =~ $list && $public =~ $list ]] ||
  { echo "$BENCH_NAME: --deadlines, --tricklers and --public take comma-separated whole numbers" >&2; exit 2; }
for v in "$requests" "$readers" "$rounds" "$file_mb" "$rate" ${limit:+"$limit"}; do
  [[ $v =~ $whole ]] || { echo "$BENCH_NAME: --requests, --limit, --readers, --rounds, --file-mb and --rate take whole numbers" >&2; exit 2; }
done
IFS=, read -r -a wanted <<<"$cases"
for c in "${wanted[@]}"; do
  [[ $c =~ ^(trickle|public|readers)$ ]] || { echo "$BENCH_NAME: unknown case $c" >&2; exit 2; }
done
has() { [[ ,$cases, == *",$1,"* ]]; }
# shellcheck source=tools/bench/bench-common.sh
source "$root/tools/bench/bench-common.sh"
[[ -x /usr/bin/python3 ]] || bench_fail "/usr/bin/python3 is not installed"
BENCH_NODESERVER=${node_program:-$build/tools/nodeserver/nodeserver}
[[ -x $BENCH_NODESERVER ]] || bench_fail "no nodeserver in $build: build it first (cmake --build $build --target nodeserver)"
bench_init

device=$BENCH_DIR/device
bench_device "$device"
printf 'the owner was here\n' >"$device/My Documents/MyStorage/small.txt"
user=bench@example.com:bench
read_timeout_ms=30000  # the program's default
failed=0

# A node server of its own for one row, so that no row inherits another's
# connections.
start_node() {  # name headTimeoutMs
  BENCH_NODE_SETTINGS="headTimeoutMs = $2"$'\n'"readTimeoutMs = $read_timeout_ms"
  bench_start_node "$1" "$device"
}

# Runs the clients as a child of this shell (stopped by the clean-up when
# the benchmark is), their lines into the file.
clients() {  # out-file arguments...
  local out=$1 pid status
  shift
  /usr/bin/python3 "$root/tools/bench/capacity_clients.py" "$@" >"$out" 2>"$out.err" &
  pid=$!
  bench_started "$pid"
  wait "$pid"
  status=$?
  bench_ended "$pid"
  ((status == 0)) || bench_fail "the clients failed: $(cat "$out.err" "$out" | tail -5)"
}
value() { sed -n "s/^$1 //p" "$2"; }
seconds() { awk '{for(i=1;i<=NF;i++) printf "%s%s", (i>1?" ":""), ($i=="-"?"-":sprintf("%.2f",$i)); print ""}'; }
# In a smoke run the owner must be answered in every row.
check_answered() {  # out-file what
  if [[ -n $smoke && $(value waits "$1") == *-* ]]; then
    echo "$BENCH_NAME: $2: the owner got no answer" >&2
    failed=1
  fi
}

trickle_rows() {  # case clients-list [keep-sending]
  local kind=$1 keep=${3:-$keep_sending} d n out port label waits cut
  local -a ns
  IFS=, read -r -a ns <<<"$2"
  for d in ${deadlines//,/ }; do
    for n in "${ns[@]}"; do
      out=$BENCH_DIR/$kind-$d-$n${keep:+-keep}/clients.out
      start_node "$kind-$d-$n${keep:+-keep}" "$d"
      port=$BENCH_NODE_PORT label="the owner's"
      [[ $kind == public ]] && port=$BENCH_NODE_PORT80 label="public website's"
      local load secs
      load=$(cut -d' ' -f1 /proc/loadavg)
      secs=$(awk -v d="$d" 'BEGIN{print d/1000}')
      # A random pause of up to one deadline before each request: the
      # clients start together and are cut off in step, and the owner's
      # requests should meet every point of that cycle.
      clients "$out" trickle --port "$BENCH_NODE_PORT" --trickle-port "$port" --owner-path /MyStorage/small.txt \
        --user "$user" --clients "$n" --requests "$requests" --warmup "$secs" --gap "$secs" \
        --limit "${limit:-$(((30 * d / 1000) > 60 ? 30 * d / 1000 : 60))}" ${keep:+--keep-sending}
      bench_stop_ms "$BENCH_NODE_PID"
      check_answered "$out" "$kind, $n clients${keep:+ that go on sending}, $d ms"
      waits=$(value waits "$out" | seconds)
      cut=$(value cutoffs "$out" | sed 's/=/ /g' | awk '{print $2" / "$4" / "$6 ($8>0?" (other "$8")":"")}')
      echo "| $d ms | $n${keep:+, go on sending} | $label | $(value median "$out" | seconds) | $(value max "$out" | seconds) | $waits | $cut | $(value sent_on "$out" | seconds) | $(value connects "$out") | $load |"
    done
  done
}

echo "Measured by \`tools/bench/capacity-bench.sh${args[*]:+ ${args[*]}}\`"
echo "on $(bench_when), $(bench_machine). Load average (1, 5, 15 min) at the start: $(bench_load)."
echo "The owner's waits in seconds, from its connect to the last byte of its answer; \"-\": no"
echo "answer within the limit. readTimeoutMs $read_timeout_ms."
echo
if has trickle || has public; then
  echo "| headTimeoutMs | trickling clients | on port | owner's wait: median | max | each | cut off: 408 / close / reset | sent on after the answer: median | connections | load (1 min) |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  has trickle && trickle_rows trickle "$tricklers"
  # The quick run tries the clients that go on sending too.
  [[ -n $smoke ]] && has trickle && trickle_rows trickle "$tricklers" 1
  has public && trickle_rows public "$public"
  echo
fi
if has readers; then
  head -c $((file_mb * 1048576)) /dev/urandom >"$device/My Documents/public_html/big.bin"
  # One file's time at that rate, in seconds with up to two decimals (a
  # smoke run's file takes half a second), and whole seconds up for the
  # limit.
  one_file=$(awk -v mb="$file_mb" -v rate="$rate" 'BEGIN { s = sprintf("%.2f", mb * 1024 / rate); sub(/\.?0+$/, "", s); print s }')
  one_file_up=$(((file_mb * 1024 + rate - 1) / rate))
  out=$BENCH_DIR/readers/clients.out
  start_node readers 20000
  load=$(cut -d' ' -f1 /proc/loadavg)
  clients "$out" readers --port "$BENCH_NODE_PORT80" --path /big.bin --owner-port "$BENCH_NODE_PORT" \
    --owner-path /MyStorage/small.txt --user "$user" --clients "$readers" --rate "$rate" --rounds "$rounds" \
    --limit "${limit:-$((4 * one_file_up > 60 ? 4 * one_file_up : 60))}"
  bench_stop_ms "$BENCH_NODE_PID"
  check_answered "$out" "$readers readers"
  echo "| slow readers | file | each reads | one file at that rate | owner's wait: median | max | each | readers' median rate | load (1 min) |"
  echo "|---|---|---|---|---|---|---|---|---|"
  echo "| $readers | $file_mb MiB | $rate KiB/s | $one_file s | $(value median "$out" | seconds) | $(value max "$out" | seconds) | $(value waits "$out" | seconds) | $(value reader_kbps "$out") KiB/s | $load |"
  echo
fi
echo "Load average (1, 5, 15 min) at the end: $(bench_load)."
exit $failed
