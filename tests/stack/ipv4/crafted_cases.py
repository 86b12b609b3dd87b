#!/usr/bin/python3
"""Crafted IPv4 packets against the stack harness over a packet socket pair.

One table of cases: each sends packets built with scapy, collects what the
stack sends back for a short while, and checks the replies and the change of
the stack's counters. After every case the harness drains incomplete
reassembly queues and its mbuf and cluster use must be back at zero.

Usage: crafted_cases.py HARNESS      (exit 77 when scapy is missing)
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from script_args import arguments  # noqa: E402

# Before the harness module, which ends the process when scapy is missing.
HARNESS = arguments(__doc__, "crafted_cases.py", counts=(1,))[0] if __name__ == "__main__" else None
from harness_link import PEER, STACK, Harness, case_table, run_cases  # noqa: E402
from scapy.all import IP, ICMP, UDP, IPv6, Raw, raw  # noqa: E402,F401
from scapy.layers.inet import IPOption_RR, IPOption_LSRR, IPOption_SSRR  # noqa: E402,F401


def echo(dst=STACK, src=PEER, data=b"0123456789abcdef" * 4, seq=1, **ip):
    return IP(src=src, dst=dst, **ip) / ICMP(type=8, id=0x4242, seq=seq) / Raw(data)


def is_echo_reply(p, seq=1, src=STACK, data=None):
    return (p.haslayer(ICMP) and p[ICMP].type == 0 and p[ICMP].id == 0x4242 and p[ICMP].seq == seq
            and p.src == src and p.dst == PEER and p.ttl == 64 and (data is None or bytes(p[ICMP].payload) == data))


def fragments(packet, pieces, order=None):
    """Splits packet's payload into fragments at the given byte offsets."""
    whole = raw(packet)
    hl = (whole[0] & 15) * 4
    payload = whole[hl:]
    p = IP(whole)
    out = []
    bounds = list(pieces) + [len(payload)]
    start = 0
    for end in bounds:
        f = IP(src=p.src, dst=p.dst, id=p.id, proto=p.proto, ttl=p.ttl,
               frag=start // 8, flags="MF" if end < len(payload) else 0) / Raw(payload[start:end])
        out.append(f)
        start = end
    return [out[i] for i in order] if order else out


def with_options(packet, options):
    """The packet with raw option bytes inserted after its 20-byte header."""
    assert len(options) % 4 == 0
    b = bytearray(raw(packet))
    b[20:20] = options
    b[0] = 0x40 | (5 + len(options) // 4)
    b[2:4] = len(b).to_bytes(2, "big")
    b[10:12] = b"\0\0"
    total = sum(int.from_bytes(b[i:i + 2], "big") for i in range(0, (b[0] & 15) * 4, 2))
    while total > 0xffff:
        total = (total & 0xffff) + (total >> 16)
    b[10:12] = (~total & 0xffff).to_bytes(2, "big")
    return bytes(b)


def checksum_ok(p):
    fresh = IP(raw(p))
    del fresh.chksum
    if fresh.haslayer(ICMP):
        del fresh[ICMP].chksum
    rebuilt = IP(raw(fresh))
    return rebuilt.chksum == p.chksum and (not p.haslayer(ICMP) or rebuilt[ICMP].chksum == p[ICMP].chksum)


CASES, case = case_table()


@case
def echo_answered(h):
    h.send([echo()])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0], data=b"0123456789abcdef" * 4), r
    assert checksum_ok(r[0])
    return {"icmp_replies": 1, "ip_delivered": 1}


@case
def bad_version(h):
    h.send([raw(echo())[:0] + bytes([0x55]) + raw(echo())[1:]])
    assert h.receive() == []
    return {"ip_bad_version": 1}


@case
def short_packet(h):
    h.send([raw(echo())[:12]])
    assert h.receive() == []
    return {"ip_too_short": 1}


@case
def header_length_below_20(h):
    b = bytearray(raw(echo()))
    b[0] = 0x44
    h.send([bytes(b)])
    assert h.receive() == []
    return {"ip_bad_header_length": 1}


@case
def bad_header_checksum(h):
    p = echo()
    p.chksum = 0x1234
    h.send([p])
    assert h.receive() == []
    return {"ip_bad_checksum": 1}


@case
def total_length_below_header(h):
    p = echo()
    p.len = 16
    h.send([p])
    assert h.receive() == []
    return {"ip_bad_length": 1}


@case
def total_length_beyond_packet(h):
    p = echo()
    p.len = len(raw(echo())) + 20
    h.send([p])
    assert h.receive() == []
    return {"ip_too_short": 1}


@case
def trailing_bytes_are_cut(h):
    h.send([raw(echo()) + b"\xee" * 20])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0], data=b"0123456789abcdef" * 4), r
    return {"icmp_replies": 1}


@case
def foreign_destination(h):
    h.send([echo(dst="198.18.0.9")])
    assert h.receive() == []
    return {"ip_cannot_forward": 1, "icmp_errors": 0}


@case
def loopback_source(h):
    h.send([echo(src="127.0.0.1")])
    assert h.receive() == []
    return {"ip_bad_address": 1}


@case
def fragments_in_reverse_order(h):
    data = bytes(range(256)) * 12
    h.send(fragments(echo(data=data, id=7), [1480, 2960], order=[2, 1, 0]))
    r = h.receive(window=1.0, want=3)
    whole = [p for p in r if p.flags.MF or p.frag]
    assert len(r) == 3 and len(whole) == 3, r
    return {"ip_reassembled": 1, "icmp_replies": 1, "ip_fragmented": 1}


@case
def overlap_keeps_first_data(h):
    data = b"A" * 40 + b"B" * 40
    p = echo(data=data, id=8)
    whole = raw(p)
    payload = whole[20:]
    first = IP(src=PEER, dst=STACK, id=8, proto=1, flags="MF", frag=0) / Raw(payload[:48])
    # Overlaps bytes 40..47 with garbage: the first-arrived bytes win.
    second = IP(src=PEER, dst=STACK, id=8, proto=1, frag=5) / Raw(b"\xff" * 8 + payload[48:])
    h.send([first, second])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0], data=data), r
    return {"ip_reassembled": 1}


@case
def duplicate_fragment_inside(h):
    frags = fragments(echo(data=b"x" * 64, id=9), [32])
    h.send([frags[0], frags[0], frags[1]])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0], data=b"x" * 64), r
    return {"ip_fragments_dropped": 1, "ip_reassembled": 1}


@case
def fragment_not_multiple_of_8(h):
    h.send([IP(src=PEER, dst=STACK, id=10, proto=1, flags="MF") / Raw(b"y" * 12)])
    assert h.receive() == []
    return {"ip_too_small": 1, "ip_fragments_dropped": 1, "ip_fragments": 0}


@case
def too_many_fragments(h):
    frags = [IP(src=PEER, dst=STACK, id=11, proto=1, flags="MF", frag=2 * i) / Raw(b"z" * 8) for i in range(129)]
    h.send(frags)
    assert h.receive() == []
    s = h.stats()
    assert s["reassembly_queues"] == 0, s
    return {"ip_fragments": 129, "ip_fragments_dropped": 129}


@case
def datagram_beyond_65535(h):
    frags = [IP(src=PEER, dst=STACK, id=12, proto=1, flags="MF" if i < 44 else 0, frag=185 * i) / Raw(b"w" * 1480)
             for i in range(45)]
    h.send(frags)
    assert h.receive() == []
    return {"ip_too_long": 1, "ip_fragments_dropped": 45, "ip_reassembled": 0}


@case
def icmp_bad_checksum(h):
    p = echo()
    p[ICMP].chksum = 0x0101
    h.send([p])
    assert h.receive() == []
    return {"icmp_bad_checksum": 1}


@case
def icmp_too_short(h):
    h.send([IP(src=PEER, dst=STACK, proto=1) / Raw(b"\x08\x00\xf7\xff")])
    assert h.receive() == []
    return {"icmp_too_short": 1}


@case
def timestamp_request(h):
    h.send([IP(src=PEER, dst=STACK) / ICMP(type=13, id=5, seq=6, ts_ori=1000, ts_rx=0, ts_tx=0)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][ICMP].type == 14 and r[0][ICMP].id == 5 and r[0][ICMP].ts_ori == 1000, r
    assert r[0][ICMP].ts_rx == r[0][ICMP].ts_tx and r[0][ICMP].ts_rx < 86400000
    return {"icmp_replies": 1}


@case
def record_route(h):
    p = IP(src=PEER, dst=STACK, options=[IPOption_RR(routers=["0.0.0.0"] * 3)]) / ICMP(type=8, id=0x4242, seq=1)
    h.send([p])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0]), r
    rr = [o for o in r[0].options if o.option == 7]
    assert rr and rr[0].routers[0] == STACK, r[0].options
    return {"icmp_replies": 1}


@case
def bad_option_length(h):
    # Record route whose length byte (at offset 21) runs past the options.
    h.send([with_options(IP(src=PEER, dst=STACK) / ICMP(type=8), b"\x07\x09\x04\x00")])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][ICMP].type == 12 and r[0][ICMP].ptr == 21, r
    return {"ip_bad_options": 1}


@case
def source_route_with_hops_left(h):
    p = IP(src=PEER, dst=STACK, options=[IPOption_LSRR(routers=["198.18.0.77"], pointer=4)]) / ICMP(type=8)
    h.send([p])
    assert h.receive() == []
    return {"ip_cannot_forward": 1}


@case
def strict_source_route_ended(h):
    p = IP(src=PEER, dst=STACK, options=[IPOption_SSRR(routers=["198.18.0.77"], pointer=8)]) / ICMP(type=8)
    h.send([p])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][ICMP].type == 3 and r[0][ICMP].code == 5, r
    return {"ip_bad_options": 1}


@case
def source_route_to_another_host(h):
    p = IP(src=PEER, dst="198.18.0.9", options=[IPOption_LSRR(routers=["198.18.0.77"], pointer=4)]) / ICMP(type=8)
    h.send([p])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][ICMP].type == 3 and r[0][ICMP].code == 5, r
    return {"ip_bad_options": 1}


@case
def broadcast_and_multicast_echo(h):
    h.send([echo(dst="198.18.0.255"), echo(dst="255.255.255.255"), echo(dst="224.0.0.1")])
    assert h.receive() == []
    return {"icmp_broadcast_echo": 2, "icmp_replies": 0}


@case
def redirect_ignored(h):
    quoted = raw(IP(src=STACK, dst="198.51.100.1") / UDP(sport=1, dport=2))[:28]
    h.send([IP(src=PEER, dst=STACK) / ICMP(type=5, code=1, gw="198.19.0.99") / Raw(quoted)])
    assert h.receive() == []
    return {"icmp_redirects_ignored": 1}


@case
def error_about_icmp_error_not_sent(h):
    quoted = raw(IP(src=STACK, dst=PEER) / ICMP(type=0))[:28]
    h.send([with_options(IP(src=PEER, dst=STACK) / ICMP(type=3, code=3) / Raw(quoted), b"\x07\x09\x04\x00")])
    assert h.receive() == []
    return {"ip_bad_options": 1, "icmp_old_icmp": 1}


@case
def unknown_protocol_and_ipv6(h):
    h.send([IP(src=PEER, dst=STACK, proto=99) / Raw(b"q" * 10), IPv6(src="2001:db8::1", dst="2001:db8::2") / Raw(b"r")])
    assert h.receive() == []
    return {"ip_unknown_protocol": 1, "ipv6_frames": 1}


@case
def burst_beyond_rate_limit(h):
    time.sleep(1.1)  # a fresh window
    h.send([echo(seq=i) for i in range(250)])
    r = h.receive(window=0.8)
    assert 150 <= len(r) <= 199, len(r)
    time.sleep(1.1)
    h.send([echo(seq=999)])
    assert len(h.receive(want=1)) == 1
    return {"icmp_rate_limited": None}


def main():
    return run_cases(Harness(HARNESS), CASES)


if __name__ == "__main__":
    sys.exit(main())
