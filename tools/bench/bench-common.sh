# Shared parts of the benchmark commands (sourced, not run): a work folder
# removed at the end, free ports, the servers each command starts (as
# direct children, stopped by their process id), the node server on a
# device folder, the node-service stand-in with a certificate made for the
# run, medians, and the machine's load for the tables.
#
# The sourcing script sets BENCH_NAME first and calls bench_init.

# Run as a program it only says what it is.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    -h | --help) sed -n '1,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) { echo "bench-common.sh: ${1:+unknown argument \"$1\": }it is sourced by the benchmark commands, not run"; sed -n '1,/^$/s/^# \{0,1\}//p' "$0"; } >&2; exit 2 ;;
  esac
fi

bench_fail() {
  echo "$BENCH_NAME: $*" >&2
  exit 1
}

# Work folder, and the processes to stop on the way out (last started first).
bench_init() {
  BENCH_DIR=$(mktemp -d "/tmp/$BENCH_NAME.XXXXXX")
  chmod 755 "$BENCH_DIR"  # nginx workers and sshd's checks read below it
  BENCH_PIDS=()
  BENCH_NETNS=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_cleanup() {
  local i pid
  for ((i = ${#BENCH_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${BENCH_PIDS[i]}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  for ns in "${BENCH_NETNS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [[ -n ${BENCH_KEEP:-} ]] && echo "$BENCH_NAME: work folder kept: $BENCH_DIR" >&2 || rm -rf "$BENCH_DIR"
}

# Remembers a started child for the clean-up.
bench_started() { BENCH_PIDS+=("$1"); }

bench_freeport() { /usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# Waits until a file holds a line matching the pattern, or the process ends.
bench_wait_line() {  # file pattern pid what
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || bench_fail "$4 ended before it was ready: $(tail -5 "$1" "$1.err" 2>/dev/null)"
    sleep 0.05
  done
  bench_fail "$4 was not ready within 30 s: $(tail -5 "$1" "$1.err" 2>/dev/null)"
}

# Waits until something accepts connections on 127.0.0.1:port.
bench_wait_port() {  # port what
  local i
  for ((i = 0; i < 600; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  bench_fail "$2 does not accept on port $1"
}

# The median of the numbers given.
bench_median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END{if(NR==0){print "-";exit} if(NR%2)print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

# "a / b" to two places, or "-" when either is missing.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if(a==""||b==""||a=="-"||b=="-"||b==0)print "-"; else printf "%.2f", a/b}'; }

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

bench_when() { date -u '+%Y-%m-%d %H:%M UTC'; }

bench_machine() { echo "$(nproc) cores ($(uname -m)), Linux $(uname -r)"; }

# The build tree's programs.
bench_programs() {  # build dir
  BENCH_STANDIN=$1/tools/standin/qx-standin
  BENCH_NODESERVER=$1/tools/nodeserver/nodeserver
  [[ -x $BENCH_STANDIN && -x $BENCH_NODESERVER ]] ||
    bench_fail "no qx-standin or nodeserver in $1: build them first (cmake --build $1 --target qx-standin nodeserver)"
}

# A device folder for the node server: public_html and MyStorage.
bench_device() {  # dir
  mkdir -p "$1/My Documents/public_html" "$1/My Documents/MyStorage" "$1/Program Files/Dovemark"
  chmod -R 755 "$1"
}

# The stand-in's certificate for 127.0.0.1, once per run.
bench_pki() {
  [[ -f $BENCH_DIR/pki/standin.crt ]] && return
  mkdir -p "$BENCH_DIR/pki"
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$BENCH_DIR/pki/standin.key" \
    -out "$BENCH_DIR/pki/standin.crt" 2>/dev/null || bench_fail "openssl cannot make a certificate"
}

# Starts a stand-in whose account "node" gets the address given; its far
# end comes from the extra arguments (--tun DEV@NS, --slirp-forward ...).
# Sets BENCH_BROKER_PORT; the ports file is $dir/standin.ports.
bench_start_standin() {  # name ipaddr far-end-args...
  local name=$1 ipaddr=$2
  shift 2
  local dir=$BENCH_DIR/$name
  mkdir -p "$dir"
  bench_pki
  # The node server takes its password file only when it is its owner's alone.
  rm -f "$dir/tunnel-password"
  (umask 077 && openssl rand -hex 12 >"$dir/tunnel-password")
  printf '[account node]\npassword = %s\nipaddr = %s\n' "$(cat "$dir/tunnel-password")" "$ipaddr" >"$dir/standin.conf"
  "$BENCH_STANDIN" --config "$dir/standin.conf" --cert "$BENCH_DIR/pki/standin.crt" --key "$BENCH_DIR/pki/standin.key" \
    --ports-file "$dir/standin.ports" "$@" >"$dir/standin.out" 2>"$dir/standin.out.err" &
  bench_started $!
  bench_wait_line "$dir/standin.ports" '^ready' $! "the stand-in ($name)"
  BENCH_BROKER_PORT=$(sed -n 's/^broker_https=//p' "$dir/standin.ports")
}

# Starts a node server on a device folder, its local listener on a free
# port and a second one under the public website's rules; with a
# stand-in's name also its tunnel through that stand-in. The lines of
# BENCH_NODE_SETTINGS, when set, replace those above that set the same key
# (the driver refuses a key set twice) and add the others.
# Sets BENCH_NODE_PID, BENCH_NODE_PORT and BENCH_NODE_PORT80; its output is
# $dir/node.out.
bench_start_node() {  # name device [standin-name]
  local name=$1 device=$2 standin=${3:-}
  local dir=$BENCH_DIR/$name
  mkdir -p "$dir"
  # It holds a password: the node server takes it only when it is its
  # owner's alone (made so here; writing into it keeps the mode).
  rm -f "$dir/node.conf"
  (umask 077 && : >"$dir/node.conf")
  {
    echo "deviceRoot = $device"
    echo "programFolder = \\Program Files\\Dovemark\\"
    echo "user = bench@example.com"
    echo "password = bench"
    echo "privateMode = 0"
    echo "folder.MyStorage = \\My Documents\\MyStorage\\"
    echo "folder.public_html = \\My Documents\\public_html\\"
    echo "bind = 127.0.0.1"
    echo "port = 0"
    echo "port80 = -1"
    echo "readTimeoutMs = 10000"
    if [[ -n $standin ]]; then
      echo "tunnel = 1"
      echo "tunnelBroker = https://127.0.0.1:$BENCH_BROKER_PORT/broker"
      echo "tunnelCaFile = $BENCH_DIR/pki/standin.crt"
      echo "tunnelAccount = node"
      echo "tunnelPasswordFile = $BENCH_DIR/$standin/tunnel-password"
      echo "tunnelSessionSsl = 1"
      echo "tunnelRetryMs = 1000"
    fi
  } | BENCH_GIVEN=${BENCH_NODE_SETTINGS:-} awk '
    function key(line) { sub(/[ \t]*=.*/, "", line); return line }
    BEGIN { n = split(ENVIRON["BENCH_GIVEN"], lines, "\n"); for (i = 1; i <= n; i++) if (lines[i] != "") replaced[key(lines[i])] = 1 }
    !(key($0) in replaced)
    END { for (i = 1; i <= n; i++) if (lines[i] != "") print lines[i] }' >"$dir/node.conf"
  "$BENCH_NODESERVER" "$dir/node.conf" >"$dir/node.out" 2>"$dir/node.out.err" &
  BENCH_NODE_PID=$!
  bench_started $BENCH_NODE_PID
  bench_wait_line "$dir/node.out" '^port80 ' $BENCH_NODE_PID "the node server ($name)"
  [[ -n $standin ]] && bench_wait_line "$dir/node.out" '^tunnel port80 ' $BENCH_NODE_PID "the node server's tunnel ($name)"
  BENCH_NODE_PORT=$(awk '/^listening/{split($2,a,":");print a[2]}' "$dir/node.out")
  BENCH_NODE_PORT80=$(awk '/^port80/{split($2,a,":");print a[2]}' "$dir/node.out")
}

# Forgets a child that has ended and been waited for: its process id may
# be another process's by the time the clean-up runs.
bench_ended() {  # pid
  local i
  for i in "${!BENCH_PIDS[@]}"; do [[ ${BENCH_PIDS[i]} == "$1" ]] && unset 'BENCH_PIDS[i]'; done
  BENCH_PIDS=("${BENCH_PIDS[@]}")
}

# Stops a started child with SIGTERM and sets BENCH_STOP_MS to the
# milliseconds until it ended (not in a subshell: only the parent shell
# can wait for its child).
bench_stop_ms() {  # pid
  local t0 t1
  t0=$(date +%s%N)
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  t1=$(date +%s%N)
  bench_ended "$1"
  BENCH_STOP_MS=$(((t1 - t0) / 1000000))
}

# CPU seconds (user + system) of every thread of a process, one
# "tid name seconds" line each.
bench_thread_cpu() {  # pid
  local hz t
  hz=$(getconf CLK_TCK)
  for t in /proc/"$1"/task/*; do
    awk -v hz="$hz" -v tid="${t##*/}" '{
      s=$0; sub(/^[^(]*\(/, "", s); name=s; sub(/\).*$/, "", name); sub(/^.*\) /, "", s)
      split(s, f, " "); printf "%s %s %.2f\n", tid, name, (f[12]+f[13])/hz }' "$t/stat" 2>/dev/null
  done
}

# The busiest threads between two bench_thread_cpu snapshots, as
# "name share-of-a-core" over the given seconds (share in %).
bench_thread_busy() {  # before-file after-file seconds [count]
  awk -v secs="$3" 'NR==FNR{b[$1]=$3; next} {d=$3-b[$1]; if(d>0) printf "%s/%s %.0f%%\n", $2, $1, 100*d/secs}' "$1" "$2" |
    sort -t' ' -k2 -g -r | head -"${4:-6}" | paste -sd, | sed 's/,/, /g'
}
