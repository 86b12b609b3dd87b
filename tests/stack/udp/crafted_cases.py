#!/usr/bin/python3
"""Crafted UDP and raw packets against the stack harness over a packet
socket pair.

One table of cases: each opens sockets in the harness, sends packets built
with scapy, collects what the stack sends back and what its sockets
receive, and checks the change of the stack's counters. After every case
the harness's sockets are closed and its mbuf and cluster use must be back
at zero.

Usage: crafted_cases.py HARNESS      (exit 77 when scapy is missing)
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from script_args import arguments  # noqa: E402

# Before the harness module, which ends the process when scapy is missing.
HARNESS = arguments(__doc__, "crafted_cases.py", counts=(1,))[0] if __name__ == "__main__" else None
from harness_link import PEER, PEER6, STACK, STACK6, Harness, case_table, run_cases  # noqa: E402
from scapy.all import (ICMP, IP, UDP, ICMPv6DestUnreach, ICMPv6EchoRequest, IPerror, IPv6, Raw,  # noqa: E402
                       UDPerror, raw)

CASES, case = case_table()
OPEN = []  # socket ids the running case opened


def open_udp(h, family=4, port=0, *modes):
    h.command("udp open %d %d %s" % (family, port, " ".join(modes)))
    line = h.expect_line("dgram")
    m = re.match(r"dgram open (\d+) (\d+)", line)
    assert m, line
    OPEN.append(int(m.group(1)))
    return int(m.group(1)), int(m.group(2))


def open_raw(h, family, protocol):
    h.command("raw open %d %d" % (family, protocol))
    line = h.expect_line("dgram")
    m = re.match(r"dgram open (\d+)", line)
    assert m, line
    OPEN.append(int(m.group(1)))
    return int(m.group(1))


def receive(h, sid, ms=500):
    """What a socket received: "received N from ADDRESS PORT ...", or "error E"."""
    h.command("dgram recv %d %d" % (sid, ms))
    return h.expect_line("dgram", limit=ms / 1000 + 10)[len("dgram "):]


def udp4(dport, data=b"datagram", sport=4000, dst=STACK, **udp):
    return IP(src=PEER, dst=dst) / UDP(sport=sport, dport=dport, **udp) / Raw(data)


def udp6(dport, data=b"datagram", sport=4000, **udp):
    return IPv6(src=PEER6, dst=STACK6) / UDP(sport=sport, dport=dport, **udp) / Raw(data)


def pattern(n):
    return bytes((7 * k + 3) & 0xff for k in range(n))


def close_all(h):
    while OPEN:
        h.command("dgram close %d" % OPEN.pop())
        h.expect_line("dgram closed")


@case
def ipv4_wrong_checksum_is_dropped(h):
    sid, port = open_udp(h)
    h.send([udp4(port, chksum=0x1234)])
    assert receive(h, sid, 300) == "error 35"
    return {"udp_bad_checksum": 1, "udp_received": 1}


@case
def ipv4_checksum_zero_means_none(h):
    sid, port = open_udp(h)
    h.send([udp4(port, data=b"no sum", chksum=0)])
    got = receive(h, sid)
    assert got.startswith("received 6 from %s 4000" % PEER), got
    return {"udp_no_checksum": 1, "udp_bad_checksum": 0}


@case
def ipv6_checksum_zero_or_wrong_is_dropped(h):
    sid, port = open_udp(h, 6)
    h.send([udp6(port, chksum=0), udp6(port, chksum=0x1234)])
    assert receive(h, sid, 300) == "error 35"
    assert h.receive() == []
    return {"udp_no_checksum": 1, "udp_bad_checksum": 1}


@case
def ipv4_lengths_beyond_the_packet_or_below_8_are_dropped(h):
    sid, port = open_udp(h)
    h.send([udp4(port, len=8 + 8 + 4), udp4(port, len=7)])
    assert receive(h, sid, 300) == "error 35"
    assert h.receive() == []
    return {"udp_bad_length": 2}


@case
def ipv4_shorter_length_trims_the_tail(h):
    sid, port = open_udp(h)
    datagram = raw(udp4(port, data=pattern(10)))[20:]  # checksum over these 18 bytes
    h.send([IP(src=PEER, dst=STACK, proto=17) / Raw(datagram + b"\xee" * 10)])
    got = receive(h, sid)
    assert got.startswith("received 10 from"), got
    assert " data " not in got, got  # the pattern, no trailing bytes
    return {"udp_bad_length": 0, "udp_bad_checksum": 0}


@case
def port_zero_is_silent(h):
    h.send([udp4(0)])
    assert h.receive() == []
    return {"udp_received": 1, "udp_no_port": 0, "icmp_errors": 0}


@case
def broadcast_to_an_unbound_port_is_silent(h):
    h.send([udp4(9, dst="255.255.255.255")])
    assert h.receive() == []
    return {"udp_no_port_broadcast": 1, "icmp_errors": 0}


@case
def protocol_47_is_silent(h):
    h.send([IP(src=PEER, dst=STACK, proto=47) / Raw(b"\x00" * 24)])
    assert h.receive() == []
    return {"ip_unknown_protocol": 1, "icmp_errors": 0}


@case
def unreachable_quotes_the_datagram_exactly(h):
    sent = udp4(9, data=b"who is there")
    h.send([sent])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0].haslayer(ICMP), r
    icmp = r[0][ICMP]
    assert (icmp.type, icmp.code) == (3, 3), icmp.summary()
    assert raw(icmp.payload)[:28] == raw(sent)[:28]
    fresh = ICMP(raw(icmp))
    del fresh.chksum
    assert ICMP(raw(fresh)).chksum == icmp.chksum
    return {"udp_no_port": 1, "icmp_out_unreach": 1}


@case
def ipv6_unreachable_quotes_the_datagram(h):
    sent = udp6(9, data=b"who is there")
    h.send([sent])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0].haslayer(ICMPv6DestUnreach), r
    assert r[0][ICMPv6DestUnreach].code == 4
    assert raw(r[0][ICMPv6DestUnreach].payload) == raw(sent)
    return {"udp_no_port": 1, "icmp6_out_unreach": 1}


@case
def echo_replies_carry_valid_checksums(h):
    sid, port = open_udp(h, 4)
    sid6, port6 = open_udp(h, 6)
    for s in (sid, sid6):
        h.command("dgram echo %d" % s)
        h.expect_line("dgram echoing")
    h.send([udp4(port, data=pattern(100)), udp6(port6, data=pattern(100))])
    r = h.receive(window=2, want=2)
    assert len(r) == 2, r
    for p in r:
        assert bytes(p[UDP].payload) == pattern(100)
        fresh = p.__class__(raw(p))
        del fresh[UDP].chksum
        assert fresh.__class__(raw(fresh))[UDP].chksum == p[UDP].chksum, p.summary()
    return {"udp_sent": 2}


@case
def dual_stack_socket_sees_a_mapped_source(h):
    sid, port = open_udp(h, 6, 0, "dual")
    h.send([udp4(port, data=b"mapped", sport=4321)])
    got = receive(h, sid)
    assert got.startswith("received 6 from ::ffff:%s 4321" % PEER), got
    return {"udp_received": 1}


@case
def broadcast_reaches_every_sharer_unicast_one(h):
    a, port = open_udp(h, 4, 0, "reuse")
    b, _ = open_udp(h, 4, port, "reuse")
    h.send([udp4(port, data=pattern(5), dst="255.255.255.255")])
    assert receive(h, a).startswith("received 5"), "first sharer"
    assert receive(h, b).startswith("received 5"), "second sharer"
    h.send([udp4(port, data=pattern(6))])
    got = [receive(h, s, 300) for s in (a, b)]
    assert sorted(g.split(" ")[0] for g in got) == ["error", "received"], got
    return {"udp_received": 2}


@case
def hop_limit_as_control_data(h):
    sid, port = open_udp(h, 6)
    h.command("dgram set %d 41 37 1" % sid)  # IPV6_RECVHOPLIMIT
    h.expect_line("dgram set")
    h.send([IPv6(src=PEER6, dst=STACK6, hlim=9) / UDP(sport=4000, dport=port) / Raw(pattern(3))])
    got = receive(h, sid)
    assert got.startswith("received 3 from %s 4000" % PEER6) and "cmsg 41 47 09000000" in got, got
    return {}


@case
def raw_ipv4_socket_takes_its_protocol_with_the_header(h):
    sid = open_raw(h, 4, 255)
    sent = IP(src=PEER, dst=STACK, proto=255) / Raw(b"raw payload")
    h.send([sent])
    got = receive(h, sid)
    m = re.match(r"received (\d+) from (\S+) 0 data ([0-9a-f]+)", got)
    assert m and int(m.group(1)) == len(raw(sent)) and m.group(2) == PEER, got
    assert bytes.fromhex(m.group(3)) == raw(sent)[:64]
    return {"ip_unknown_protocol": 0}


@case
def raw_icmpv6_socket_is_handed_nothing(h):
    sid = open_raw(h, 6, 58)
    h.send([IPv6(src=PEER6, dst=STACK6) / ICMPv6EchoRequest(id=1, seq=1, data=b"x")])
    assert len(h.receive(want=1)) == 1  # the stack answers the echo itself
    assert receive(h, sid, 300) == "error 35"
    return {"icmp6_out_echo_reply": 1}


@case
def sockets_close_with_nothing_left(h):
    sid, port = open_udp(h)
    h.send([udp4(port, data=pattern(1000)) for _ in range(3)])
    got = receive(h, sid)
    assert got.startswith("received 1000"), got
    close_all(h)  # two datagrams still queued go with the socket
    return {"udp_received": 3}


if __name__ == "__main__":
    sys.exit(run_cases(Harness(HARNESS, addresses=(STACK, STACK6)), CASES, close_all))
