#!/usr/bin/python3
"""Crafted IPv6 packets against the stack harness over a packet socket pair.

One table of cases: each sends packets built with scapy, collects what the
stack sends back, and checks the replies and the change of the stack's
counters. The harness runs on a virtual clock, so reassembly time-outs and
the ICMPv6 error limit are driven, not waited for. After every case the
harness drains incomplete reassembly queues and its mbuf and cluster use
must be back at zero.

(A version-4 packet cannot reach the IPv6 queue through the glue, which
picks the queue by the version nibble; the in-process input test covers it.)

Usage: crafted_cases.py HARNESS      (exit 77 when scapy is missing)
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from harness_link import PEER6, STACK, STACK6, Harness, case_table, run_cases  # noqa: E402
from scapy.all import (ICMPv6EchoReply, ICMPv6EchoRequest, ICMPv6ParamProblem, ICMPv6TimeExceeded,  # noqa: E402
                       IPv6, Raw, raw)

DATA = b"0123456789abcdef" * 4


def echo(dst=STACK6, src=PEER6, data=DATA, seq=1, **ip):
    return IPv6(src=src, dst=dst, **ip) / ICMPv6EchoRequest(id=0x4242, seq=seq, data=data)


def is_echo_reply(p, seq=1, src=STACK6, data=DATA):
    return (p.haslayer(ICMPv6EchoReply) and p[ICMPv6EchoReply].id == 0x4242 and p[ICMPv6EchoReply].seq == seq
            and p.src == src and p.dst == PEER6 and p.hlim == 64 and p[ICMPv6EchoReply].data == data)


def _checksum_layer(p):
    layer = p.payload
    while layer is not None and "cksum" not in layer.fields:
        layer = layer.payload
    return layer


def checksum_ok(p):
    """Whether the upper-layer checksum is what scapy computes for it."""
    fresh = IPv6(raw(p))
    layer = _checksum_layer(fresh)
    sent = layer.cksum
    del layer.cksum
    return _checksum_layer(IPv6(raw(fresh))).cksum == sent


def wait_stats(h, settled, describe, tries=200):
    """Polls the counters until `settled` holds (input runs on the queue
    thread, apart from the command thread)."""
    for _ in range(tries):
        s = h.stats()
        if settled(s):
            return s
        time.sleep(0.02)
    raise AssertionError(describe + ": " + str({k: v for k, v in s.items() if "6" in k}))


def parameter_problem(p):
    """(code, pointer) of a parameter problem, else None."""
    return (p[ICMPv6ParamProblem].code, p[ICMPv6ParamProblem].ptr) if p.haslayer(ICMPv6ParamProblem) else None


def with_payload_length(packet, length):
    b = bytearray(raw(packet))
    b[4:6] = length.to_bytes(2, "big")
    return bytes(b)


def hop_by_hop(options, next_header=58):
    """A hop-by-hop header (bytes) around raw option bytes, Pad1-padded."""
    h = bytearray([next_header, 0]) + bytearray(options)
    while len(h) % 8:
        h.append(0)
    h[1] = len(h) // 8 - 1
    return bytes(h)


def with_headers(packet, headers, first):
    """The packet with raw extension headers between its IPv6 header and
    upper layer; first names the first of them. The upper-layer checksum
    does not change (it covers the upper layer only)."""
    b = bytearray(raw(packet))
    b[6] = first
    b[40:40] = headers
    b[4:6] = (len(b) - 40).to_bytes(2, "big")
    return bytes(b)


def fragment_header(next_header, offset, more, ident):
    return bytes([next_header, 0]) + (offset | (1 if more else 0)).to_bytes(2, "big") + ident.to_bytes(4, "big")


def fragments(packet, cuts, ident, order=None):
    """The packet's payload cut at the given offsets, each piece behind the
    IPv6 header and a fragment header."""
    whole = raw(packet)
    header, payload = bytearray(whole[:40]), whole[40:]
    next_header = header[6]
    header[6] = 44
    bounds = [0] + list(cuts) + [len(payload)]
    out = []
    for k in range(len(bounds) - 1):
        begin, end = bounds[k], bounds[k + 1]
        piece = fragment_header(next_header, begin, end < len(payload), ident) + payload[begin:end]
        h = bytearray(header)
        h[4:6] = len(piece).to_bytes(2, "big")
        out.append(bytes(h) + piece)
    return [out[i] for i in order] if order else out


CASES, case = case_table()


@case
def echo_answered(h):
    h.send([echo()])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0]), r
    assert checksum_ok(r[0])
    return {"icmp6_out_echo_reply": 1, "ip6_delivered": 1}


@case
def addresses_that_are_dropped(h):
    zoned = bytearray(raw(echo(dst="fe80::2")))
    zoned[24 + 3] = 1  # a zone id in the wire bytes of a link-local address
    h.send([echo(src="ff02::1"), echo(dst="::"), echo(src="::ffff:198.19.0.1"), bytes(zoned)])
    assert h.receive() == []
    return {"ip6_bad_scope": 4}


@case
def no_reply_from_the_unspecified_address(h):
    h.send([echo(src="::")])
    assert h.receive() == []
    return {"icmp6_in_echo": 1, "icmp6_out_echo_reply": 0}


@case
def bad_checksum_and_code(h):
    p = echo()
    p[ICMPv6EchoRequest].cksum = 0x1234
    q = IPv6(src=PEER6, dst=STACK6) / ICMPv6EchoRequest(code=3, id=1)
    h.send([p, q])
    assert h.receive() == []
    return {"icmp6_bad_checksum": 1, "icmp6_bad_code": 1}


@case
def length_checks(h):
    whole = raw(echo())
    h.send([whole + b"\xee" * 10, whole[:-4], whole[:30]])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0]) and len(raw(r[0])) == len(whole), r
    return {"ip6_too_short": 2, "icmp6_out_echo_reply": 1}


@case
def hop_by_hop_options(h):
    answers = {}
    for name, options, dst in [("skip", b"\x3e\x02\x00\x00", STACK6), ("silent", b"\x7e\x02\x00\x00", STACK6),
                               ("code2", b"\x01\x00\xbe\x00", STACK6), ("multicast", b"\xfe\x00", "ff02::1")]:
        h.send([with_headers(echo(dst=dst), hop_by_hop(options), 0)])
        answers[name] = h.receive(want=1)
    assert len(answers["skip"]) == 1 and is_echo_reply(answers["skip"][0]), answers["skip"]
    assert answers["silent"] == []
    assert len(answers["code2"]) == 1 and parameter_problem(answers["code2"][0]) == (2, 44), answers["code2"]
    assert answers["multicast"] == []
    return {"ip6_bad_options": 2, "icmp6_out_paramprob": 1}


@case
def jumbo_option_and_missing_jumbo(h):
    jumbo = with_payload_length(with_headers(echo(), hop_by_hop(b"\xc2\x04\x00\x00\xff\xff"), 0), 0)
    zero = with_payload_length(with_headers(echo(), hop_by_hop(b"\x01\x00"), 0), 0)
    h.send([jumbo])
    r1 = h.receive(want=1)
    h.send([zero])
    r2 = h.receive(want=1)
    assert len(r1) == 1 and parameter_problem(r1[0]) == (0, 44), r1
    assert len(r2) == 1 and parameter_problem(r2[0]) == (0, 4), r2
    # The quote begins with the offending packet as it was sent.
    assert raw(r1[0][ICMPv6ParamProblem].payload)[:48] == jumbo[:48]
    return {"ip6_bad_options": 2, "icmp6_out_paramprob": 2}


@case
def unknown_next_headers(h):
    h.send([IPv6(src=PEER6, dst=STACK6, nh=60) / Raw(bytes([59, 0, 1, 4, 0, 0, 0, 0]))])
    r = h.receive(want=1)
    assert len(r) == 1 and parameter_problem(r[0]) == (1, 6), r
    assert r[0].src == STACK6 and r[0].dst == PEER6 and checksum_ok(r[0])
    h.send([IPv6(src=PEER6, dst=STACK6, nh=59) / Raw(b"nothing")])
    assert h.receive() == []
    return {"icmp6_out_paramprob": 1}


@case
def fifty_one_headers(h):
    # Whole-datagram fragment headers chain through the dispatch loop.
    def chained(count):
        headers = b"".join(fragment_header(44 if k + 1 < count else 58, 0, False, k) for k in range(count))
        return with_headers(echo(), headers, 44)
    h.send([chained(49)])
    r = h.receive(want=1)
    assert len(r) == 1 and is_echo_reply(r[0]), r
    h.send([chained(50)])
    assert h.receive() == []
    return {"ip6_too_many_headers": 1}


@case
def fragments_reversed_and_duplicated(h):
    big = echo(data=DATA * 20)
    h.send(fragments(big, [1232], 0x100, order=[1, 0]))
    r = h.receive(want=1)
    pieces = fragments(big, [1232], 0x101)
    h.send([pieces[0], pieces[0], pieces[1]])
    r += h.receive(want=1)
    assert len(r) == 2 and all(is_echo_reply(p, data=DATA * 20) for p in r), r
    return {"ip6_reassembled": 2, "ip6_fragments_dropped": 1}


@case
def overlapping_fragments_end_the_datagram(h):
    big = echo(data=DATA * 20)
    whole = raw(big)
    pieces = fragments(big, [1232], 0x200)
    header = bytearray(whole[:40])
    header[6] = 44
    overlap = fragment_header(58, 1224, False, 0x200) + whole[40 + 1224:]
    header[4:6] = len(overlap).to_bytes(2, "big")
    h.send([pieces[0], bytes(header) + overlap, pieces[1]])
    assert h.receive() == []
    # Only the last piece is left, on a queue of its own.
    wait_stats(h, lambda s: s["reassembly6_queues"] == 1, "one queue left")
    return {"ip6_fragments_dropped": 2, "ip6_reassembled": 0}


@case
def malformed_fragments(h):
    big = echo(data=DATA * 4)
    first = fragments(big, [100], 0x300)[0]  # more to come, 100 bytes: not a multiple of 8
    far = bytearray(raw(IPv6(src=PEER6, dst=STACK6, nh=44)))
    far += fragment_header(58, 65528, False, 0x301) + b"x" * 16
    far[4:6] = (len(far) - 40).to_bytes(2, "big")
    h.send([first])
    r1 = h.receive(want=1)
    h.send([bytes(far)])
    r2 = h.receive(want=1)
    assert len(r1) == 1 and parameter_problem(r1[0]) == (0, 4), r1
    assert len(r2) == 1 and parameter_problem(r2[0]) == (0, 42), r2
    return {"icmp6_out_paramprob": 2}


@case
def the_513th_queue_is_refused(h):
    big = echo(data=DATA * 4)
    before = h.stats()["ip6_fragments"]
    h.send([fragments(big, [64], 0x1000 + k)[0] for k in range(513)])
    wait_stats(h, lambda s: s["ip6_fragments"] == before + 513 and s["reassembly6_queues"] == 512, "512 queues")
    assert h.receive() == []
    return {"ip6_fragments_dropped": 1, "ip6_fragment_overflow": 0}


@case
def an_incomplete_datagram_times_out(h):
    first = fragments(echo(data=DATA * 20), [1232], 0x400)[0]
    h.send([first])
    wait_stats(h, lambda s: s["reassembly6_queues"] == 1, "the queue")
    h.advance(59000)
    assert h.receive() == []
    h.advance(1500)
    r = h.receive(want=1)
    assert len(r) == 1 and r[0].haslayer(ICMPv6TimeExceeded) and r[0][ICMPv6TimeExceeded].code == 1, r
    # The quote: the fragment as sent, cut so that the error fits 1280 bytes.
    assert raw(r[0][ICMPv6TimeExceeded].payload) == first[:1232] and checksum_ok(r[0])
    assert len(raw(r[0])) == 1280
    return {"ip6_fragments_timed_out": 1, "icmp6_out_time_exceeded": 1}


@case
def error_burst_within_the_limit(h):
    h.advance(1000)  # a fresh second
    h.send([IPv6(src=PEER6, dst=STACK6, nh=60) / Raw(bytes([59, 0, 0, 0, 0, 0, 0, 0]))] * 130)
    r = h.receive(want=130, window=2)
    assert len(r) == 100, len(r)
    h.advance(1000)
    h.send([IPv6(src=PEER6, dst=STACK6, nh=60) / Raw(bytes([59, 0, 0, 0, 0, 0, 0, 0]))])
    assert len(h.receive(want=1)) == 1
    return {"icmp6_rate_limited": 30, "icmp6_out_paramprob": 101}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_cases(Harness(sys.argv[1], addresses=(STACK, STACK6), virtual_clock=True), CASES)


if __name__ == "__main__":
    sys.exit(main())
