#!/bin/bash
# Writes the seed corpus of dns_reply_fuzz: dnsmasq's replies to A, AAAA and
# PTR queries (asked in a network namespace of their own; needs root), and
# the bad replies of the resolver's test responder. Each file is a mode
# byte (0 A, 1 AAAA, 2 PTR; +4: the caller's list holds a node) and the
# reply.
# usage: tests/sdk/fuzz/make_corpus.sh   (from the repository's top)
set -euo pipefail
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
case "$#:${1:-}" in
  *:-h | *:--help) usage; exit 0 ;;
  0:) ;;
  *) { echo "make_corpus.sh: wrong arguments: $* (it takes none)"; usage; } >&2; exit 2 ;;
esac
OUT=tests/sdk/fuzz/corpus/dns_reply
NS=qxdnscorpus-$$
D=$(mktemp -d /tmp/dnscorpus.XXXXXX)
cleanup() {
  [ -n "${DNS_PID:-}" ] && kill "$DNS_PID" 2>/dev/null && wait "$DNS_PID" || true
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
mkdir -p "$OUT"
ip netns add "$NS"
ip -n "$NS" link set lo up
ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-interfaces --listen-address=127.0.0.1 --port=53 --pid-file="$D/pid" --log-facility=- \
  --host-record=peer.test,198.18.0.10,2001:2::10,300 --host-record=multi.test,198.18.0.12,300 \
  --host-record=multi.test,198.18.0.13,2001:2::13,300 --cname=alias.test,peer.test \
  --ptr-record=20.0.18.198.in-addr.arpa,other.test 2>"$D/log" &
DNS_PID=$!
ip netns exec "$NS" /usr/bin/python3 - "$OUT" "$(dirname "$0")/../dns_responder.py" <<'PY'
import importlib.util, os, random, socket, struct, sys, time
out, responder_path = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("responder", responder_path)
responder = importlib.util.module_from_spec(spec)
spec.loader.exec_module(responder)

def query(name, qtype):
    qid = random.randrange(65536)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"".join(
        bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", qtype, 1)
    return q

def ask(q):
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.5)
        try:
            s.sendto(q, ("127.0.0.1", 53))
            return s.recvfrom(4096)[0]
        except OSError:
            time.sleep(0.05)
    raise SystemExit("dnsmasq did not answer")

def save(label, mode, reply):
    with open(os.path.join(out, label), "wb") as f:
        f.write(bytes([mode]) + reply)

cases = [("a-peer", 0, "peer.test", 1), ("aaaa-peer", 1, "peer.test", 28), ("a-multi", 4, "multi.test", 1),
         ("aaaa-multi", 1, "multi.test", 28), ("a-alias", 0, "alias.test", 1), ("aaaa-nothere", 1, "nothere.test", 28),
         ("ptr4", 2, "10.0.18.198.in-addr.arpa", 12), ("ptr4-other", 2, "20.0.18.198.in-addr.arpa", 12),
         ("ptr6", 2, ".".join(reversed("20010002000000000000000000000010")) + ".ip6.arpa", 12),
         ("a-refused", 0, "else.where", 1)]
for label, mode, name, qtype in cases:
    save("dnsmasq-" + label, mode, ask(query(name, qtype)))
for case in ["wrongid", "wrongquestion", "short", "truncated", "labelsthenpointer", "twoequal", "oversize"]:
    q = query(case + ".x.test", 1)
    qid, labels, qtype, question = responder.parse_query(q)
    for k, datagram in enumerate(responder.replies(qid, labels, qtype, question)[0]):
        save("bad-%s-%d" % (case, k), 0, datagram)
for case in ["1", "2", "3"]:
    q = query(case + ".100.51.198.in-addr.arpa", 12)
    qid, labels, qtype, question = responder.parse_query(q)
    save("bad-ptr-%s" % case, 2, responder.replies(qid, labels, qtype, question)[0][0])
PY
ls "$OUT" | wc -l
