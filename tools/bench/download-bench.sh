#!/bin/bash
# A large download from the node server, the way a user would make it, in
# five ways side by side, interleaved round by round (one download of each
# case per round, medians reported):
#   local  from the node server's local listener on 127.0.0.1
#   tun    through the tunnel; the far end is the kernel behind a TUN
#          device in a network namespace, where curl runs (root only)
#   slirp  through the tunnel; the far end is libslirp, curl on 127.0.0.1
#   ssh    from the local listener through an `ssh -R` reverse forward over
#          loopback (a private sshd on a free port with a host key and a
#          user key made for the run, stopped after)
#   socat  from the local listener through a socat relay
# The tunnel's round trip is pinged from the namespace, idle and during
# each tun download. The table goes to stdout (Markdown), with the load.
#
# usage: tools/bench/download-bench.sh [--build DIR] [--node PROGRAM] [--rounds N] [--size MB]
#                                       [--cases LIST] [--perf FILE]
#   --build DIR    build tree with qx-standin and nodeserver (default: build)
#   --node PROGRAM another nodeserver program to measure (another build's)
#   --rounds N     rounds (default 5)
#   --size MB      file size in MB of 10^6 bytes (default 100)
#   --cases LIST   comma-separated subset of local,tun,slirp,ssh,socat (default: all)
#   --perf FILE    record the node server with perf (DWARF call graphs) during
#                  the tun downloads into FILE (read it with perf report -i FILE)
# Environment: BENCH_KEEP=1 keeps the work folder. Needs curl, ping, socat,
# sshd and ssh (scripts/install-deps.sh installs them).
set -uo pipefail
BENCH_NAME=download-bench
usage() { sed -n '2,/^set -uo/{/^set -uo/d;s/^# \{0,1\}//;p}' "$0"; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build rounds=5 size=100 cases=local,tun,slirp,ssh,socat perf_file= node_program=
while (($#)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --build) build=${2:?}; shift ;;
    --rounds) rounds=${2:?}; shift ;;
    --size) size=${2:?}; shift ;;
    --cases) cases=${2:?}; shift ;;
    --perf) perf_file=${2:?}; shift ;;
    --node) node_program=${2:?}; shift ;;
    *) { echo "$BENCH_NAME: unknown option $1"; usage; } >&2; exit 2 ;;
  esac
  shift
done
[[ $rounds =~ ^[1-9][0-9]*$ && $size =~ ^[1-9][0-9]*$ ]] || { echo "$BENCH_NAME: --rounds and --size take whole numbers" >&2; exit 2; }
# shellcheck source=tools/bench/bench-common.sh
source "$root/tools/bench/bench-common.sh"
IFS=, read -r -a wanted <<<"$cases"
for c in "${wanted[@]}"; do
  [[ $c =~ ^(local|tun|slirp|ssh|socat)$ ]] || { echo "$BENCH_NAME: unknown case $c" >&2; exit 2; }
done
has() { [[ ,$cases, == *",$1,"* ]]; }
if has tun && ((EUID != 0)); then
  echo "$BENCH_NAME: the tun case needs root (a TUN device in a network namespace); left out" >&2
  cases=${cases//tun/}
fi
need=(curl openssl)
has tun && need+=(ip ping)
has ssh && need+=(/usr/sbin/sshd ssh ssh-keygen)
has socat && need+=(socat)
[[ -n $perf_file ]] && need+=(perf)
for p in "${need[@]}"; do command -v "$p" >/dev/null || bench_fail "$p is not installed (scripts/install-deps.sh)"; done
bench_programs "$build"
[[ -n $node_program ]] && BENCH_NODESERVER=$node_program
bench_init

bytes=$((size * 1000000))
device=$BENCH_DIR/device
bench_device "$device"
head -c "$bytes" /dev/urandom >"$device/My Documents/public_html/big.bin"

# The node server with the local listener (and the TUN tunnel when asked).
url_path=/big.bin
if has tun; then
  ns=qxbench-$$
  BENCH_NETNS+=("$ns")
  ip netns add "$ns" || bench_fail "cannot make a network namespace"
  in_ns() { ip netns exec "$ns" "$@"; }
  in_ns ip tuntap add mode tun name qxbench0 &&
    in_ns sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 &&
    in_ns ip addr add 198.19.0.1/32 dev qxbench0 && in_ns ip link set qxbench0 up && in_ns ip link set lo up &&
    in_ns ip route add 198.18.0.0/24 dev qxbench0 || bench_fail "cannot set up the TUN device"
  bench_start_standin standin-tun 198.18.0.2/24 --tun "qxbench0@$ns"
  bench_start_node node-tun "$device" standin-tun
else
  bench_start_node node-tun "$device"
fi
node_pid=$BENCH_NODE_PID
local_url=http://127.0.0.1:$BENCH_NODE_PORT80$url_path
tun_url=http://198.18.0.2$url_path

if has slirp; then
  bench_start_standin standin-slirp 10.0.2.15/24 --slirp-forward 0:80
  slirp_port=$(sed -n 's/^slirp_forward_80=//p' "$BENCH_DIR/standin-slirp/standin.ports")
  bench_start_node node-slirp "$device" standin-slirp
  slirp_url=http://127.0.0.1:$slirp_port$url_path
fi

if has ssh; then
  s=$BENCH_DIR/ssh
  mkdir -p "$s" && chmod 700 "$s"
  mkdir -p /run/sshd 2>/dev/null  # sshd's privilege separation folder
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" && ssh-keygen -q -t ed25519 -N '' -f "$s/id" &&
    cp "$s/id.pub" "$s/authorized_keys" || bench_fail "ssh-keygen failed"
  sshd_port=$(bench_freeport)
  cat >"$s/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
CONF
  /usr/sbin/sshd -D -e -f "$s/sshd_config" 2>"$s/sshd.log" &
  bench_started $!
  bench_wait_port "$sshd_port" sshd
  ssh_port=$(bench_freeport)
  ssh -N -T -F /dev/null -i "$s/id" -p "$sshd_port" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -R "127.0.0.1:$ssh_port:127.0.0.1:$BENCH_NODE_PORT80" "$(id -un)@127.0.0.1" 2>"$s/ssh.log" &
  bench_started $!
  bench_wait_port "$ssh_port" "the ssh -R forward"
  ssh_url=http://127.0.0.1:$ssh_port$url_path
  ssh_cipher=$(ssh -G -F /dev/null 127.0.0.1 | awk '/^ciphers /{split($2,c,",");print c[1]}')
fi

if has socat; then
  socat_port=$(bench_freeport)
  socat "TCP-LISTEN:$socat_port,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$BENCH_NODE_PORT80" &
  bench_started $!
  bench_wait_port "$socat_port" socat
  socat_url=http://127.0.0.1:$socat_port$url_path
fi

run_curl() {  # case, then curl's arguments
  local c=$1
  shift
  if [[ $c == tun ]]; then in_ns curl "$@"; else curl "$@"; fi
}
url_of() { local v=${1}_url; echo "${!v}"; }

# Every path serves the same bytes.
sum=$(sha256sum <"$device/My Documents/public_html/big.bin" | cut -d' ' -f1)
for c in local tun slirp ssh socat; do
  has "$c" || continue
  got=$(run_curl "$c" -sS --max-time 300 "$(url_of "$c")" | sha256sum | cut -d' ' -f1)
  [[ $got == "$sum" ]] || bench_fail "the $c path serves other bytes"
done

# Round trips in ms from the namespace to the node's tunnel address (the
# replies' own times).
ping_times() { grep -o 'time=[0-9.]*' | cut -d= -f2; }
if has tun; then
  idle_rtt=$(bench_median $(in_ns ping -n -c 200 -i 0.005 198.18.0.2 | ping_times))
fi

declare -A speeds
busy_line=
load_before=$(bench_load)
round_loads=()
for ((r = 1; r <= rounds; r++)); do
  round_loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for c in local tun slirp ssh socat; do
    has "$c" || continue
    if [[ $c == tun ]]; then
      ip netns exec "$ns" ping -n -i 0.002 198.18.0.2 >"$BENCH_DIR/ping.$r" 2>/dev/null &
      ping_pid=$!
      bench_thread_cpu "$node_pid" >"$BENCH_DIR/cpu.before"
      if [[ -n $perf_file ]]; then
        perf record -q -F 499 --call-graph dwarf,16384 -p "$node_pid" -o "$perf_file.$r" 2>/dev/null &
        perf_pid=$!
        sleep 0.5
      fi
      t0=$(date +%s.%N)
    fi
    out=$(run_curl "$c" -s -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{speed_download}' "$(url_of "$c")")
    if [[ $c == tun ]]; then
      t1=$(date +%s.%N)
      bench_thread_cpu "$node_pid" >"$BENCH_DIR/cpu.after"
      kill -INT "$ping_pid" 2>/dev/null
      wait "$ping_pid" 2>/dev/null
      if [[ -n $perf_file ]]; then
        kill -INT "$perf_pid" 2>/dev/null
        wait "$perf_pid" 2>/dev/null
      fi
      busy_line=$(bench_thread_busy "$BENCH_DIR/cpu.before" "$BENCH_DIR/cpu.after" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
    fi
    read -r code got speed <<<"$out"
    [[ $code == 200 && $got == "$bytes" ]] || bench_fail "round $r, $c: status $code, $got of $bytes bytes"
    speeds[$c]+=" $(awk -v s="$speed" 'BEGIN{printf "%.1f", s/1e6}')"
  done
done
load_after=$(bench_load)
# The node server's stop, with its listeners waiting and no connection live.
sleep 1
bench_stop_ms "$node_pid"
stop_ms=$BENCH_STOP_MS
busy_rtt=
has tun && busy_rtt=$(bench_median $(cat "$BENCH_DIR"/ping.* | ping_times))

declare -A med
for c in local tun slirp ssh socat; do
  has "$c" || continue
  # shellcheck disable=SC2086
  med[$c]=$(bench_median ${speeds[$c]})
done
label() {
  case $1 in
    local) echo "from the local listener" ;;
    tun) echo "through the tunnel, TUN far end (kernel client in a namespace)" ;;
    slirp) echo "through the tunnel, libslirp far end (client on 127.0.0.1)" ;;
    ssh) echo "\`ssh -R\` reverse forward over loopback (${ssh_cipher:-default cipher})" ;;
    socat) echo "\`socat\` relay over loopback" ;;
  esac
}

echo "Measured by \`tools/bench/download-bench.sh --rounds $rounds --size $size\` on $(bench_when),"
echo "$(bench_machine), $(curl --version | head -1 | cut -d' ' -f1-2). Load average (1, 5, 15 min)"
echo "before: $load_before; after: $load_after. One ${size} MB file (10^6 bytes), $rounds rounds, the cases"
echo "interleaved in each round; MB/s are medians of the rounds. Load (1 min) at the start of each"
echo "round: ${round_loads[*]}."
echo
echo "| case | MB/s (median) | each round | of \`ssh -R\` | of socat |"
echo "|---|---|---|---|---|"
for c in local tun slirp ssh socat; do
  has "$c" || continue
  echo "| $(label "$c") | ${med[$c]} |${speeds[$c]} | $(bench_ratio "${med[$c]}" "${med[ssh]:-}") | $(bench_ratio "${med[$c]}" "${med[socat]:-}") |"
done
echo
echo "Node server stop (SIGTERM to exit; local listener$(has tun && echo " and tunnel listener"), no connection live): $stop_ms ms."
if has tun; then
  echo
  echo "Tunnel round trip (ping from the namespace to the node's tunnel address, median): idle $idle_rtt ms;"
  echo "during the tun downloads $busy_rtt ms."
  echo "Node server threads during the last tun download (share of one core): $busy_line."
fi
