#!/usr/bin/python3
"""Crafted TCP segments against the stack harness over a packet socket pair.

One table of cases: each sends segments built with scapy (the peer at
198.19.0.1, or 2001:db8:ffff::1 in the IPv6 rows), collects what the stack
sends back for a short while, and checks
the answers and the change of the stack's counters. The harness listens,
accepts and echoes; every case ends with "abort" (all connections and
listeners closed with a reset), and its mbuf and cluster use must then be back
at zero.

Usage: crafted_cases.py HARNESS      (exit 77 when scapy is missing)
"""
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness_link  # noqa: E402
from harness_link import PEER, PEER6, STACK, STACK6, case_table, run_cases  # noqa: E402,F401
from scapy.all import IP, TCP, IPv6, Raw, raw  # noqa: E402,F401

CLOSED_PORT = 9


class Harness(harness_link.Harness):
    """Listens, accepts and echoes on demand; "abort" closes every
    connection and listener with a reset."""

    def __init__(self, path):
        super().__init__(path, time_limit=200, addresses=(STACK, STACK6))

    def listen(self, family=4):
        self.command("listen 0" if family == 4 else "listen6 0")
        line = self.expect_line("listen")
        assert line.startswith("listening "), line
        return int(line.split()[1])

    def abort(self):
        self.command("abort")
        self.expect_line("aborted")

    def receive(self, window=0.3, want=None, match=None):
        """TCP segments only."""
        return super().receive(window, want, lambda p: p.haslayer(TCP) and (match is None or match(p)))

    def baseline(self):
        self.abort()
        self.drain_until(lambda s: s["mbufs"] == 0 and s["clusters"] == 0 and s["tcp_syncache_entries"] == 0,
                         lambda s: "mbufs=%d clusters=%d syncache=%d"
                         % (s["mbufs"], s["clusters"], s["tcp_syncache_entries"]), tries=100)


def network(src, dst):
    """The network header for the two addresses: IPv6 for IPv6 literals."""
    return IPv6(src=src, dst=dst) if ":" in dst else IP(src=src, dst=dst)


def seg(dport, flags, seq=0, ack=0, data=b"", sport=None, options=None, src=PEER, dst=STACK, window=65535, **tcp):
    t = TCP(sport=sport or 40000, dport=dport, flags=flags, seq=seq, ack=ack, window=window, **tcp)
    if options is not None:
        t.options = options
    p = network(src, dst) / t
    return p / Raw(data) if data else p


def with_raw_options(packet, option_bytes):
    """The segment with raw TCP option bytes (a multiple of 4) and a fresh checksum."""
    assert len(option_bytes) % 4 == 0
    p = IP(raw(packet))
    payload = bytes(p[TCP].payload)
    t = p[TCP].copy()
    t.remove_payload()
    t.options = []
    t.dataofs = 5 + len(option_bytes) // 4
    del t.chksum
    del p.chksum, p.len
    return IP(raw(IP(src=p.src, dst=p.dst) / t / Raw(option_bytes + payload)))


def bad_checksum(packet):
    b = bytearray(raw(packet))
    b[(40 if b[0] >> 4 == 6 else 20) + 16] ^= 0x01
    return bytes(b)


def option(p, name):
    for o in p[TCP].options:
        if o[0] == name:
            return o[1]
    return None


def data_of(packets):
    return b"".join(bytes(p[TCP].payload) for p in packets if len(p[TCP].payload))


class Peer:
    """One connection from the crafted peer to the harness's listener."""

    def __init__(self, h, port, timestamps=True, family=4):
        self.h = h
        self.port = port
        self.src, self.dst = (PEER, STACK) if family == 4 else (PEER6, STACK6)
        self.sport = random.randint(20000, 60000)
        self.seq = random.randint(1, 2 ** 31)
        self.ts = 1000
        self.timestamps = timestamps
        self.their = None       # the stack's next sequence number
        self.their_ts = 0

    def options(self):
        return [("NOP", None), ("NOP", None), ("Timestamp", (self.ts, self.their_ts))] if self.timestamps else []

    def mine(self, p):
        return p[TCP].dport == self.sport and p[TCP].sport == self.port

    def segment(self, flags, data=b"", seq=None, ack=None, ts=None, **kw):
        opts = self.options()
        if ts is not None and self.timestamps:
            opts = [("NOP", None), ("NOP", None), ("Timestamp", (ts, self.their_ts))]
        seq = self.seq if seq is None else seq
        ack = self.their if ack is None else ack
        return seg(self.port, flags, seq % 2 ** 32, ack % 2 ** 32, data, sport=self.sport, options=opts,
                   src=self.src, dst=self.dst, **kw)

    def syn(self, extra=None):
        opts = [("MSS", 1460)] + (extra or []) + (self.options() if self.timestamps else [])
        return seg(self.port, "S", self.seq % 2 ** 32, 0, sport=self.sport, options=opts, src=self.src, dst=self.dst)

    def accepted_suffix(self):
        return ("%s:%d" if ":" not in self.src else "[%s]:%d") % (self.src, self.sport)

    def connect(self):
        self.h.send([self.syn()])
        r = self.h.receive(want=1, match=self.mine)
        assert len(r) == 1 and r[0][TCP].flags == "SA" and r[0][TCP].ack == (self.seq + 1) % 2 ** 32, r
        self.seq = (self.seq + 1) % 2 ** 32
        self.their = r[0][TCP].seq + 1
        ts = option(r[0], "Timestamp")
        if ts:
            self.their_ts = ts[0]
        self.ts += 1
        self.h.send([self.segment("A")])
        self.h.expect_line("accepted", suffix=self.accepted_suffix())
        return r[0]

    def send(self, data, **kw):
        self.h.send([self.segment("PA", data, **kw)])
        self.seq = (self.seq + len(data)) % 2 ** 32
        self.ts += 1

    def echo(self, want):
        """The stack's segments until `want` bytes came back in order
        (retransmissions overlap); each is acknowledged."""
        got, stream = [], b""
        end = time.time() + 2
        while time.time() < end and len(stream) < len(want):
            for p in self.h.receive(window=0.2, want=1, match=self.mine):
                got.append(p)
                data = bytes(p[TCP].payload)
                offset = (p[TCP].seq - self.their) % 2 ** 32
                if data and offset <= len(stream):
                    stream = stream[:offset] + data if offset + len(data) > len(stream) else stream
                ts = option(p, "Timestamp")
                if ts:
                    self.their_ts = ts[0]
            self.h.send([self.segment("A", ack=(self.their + len(stream)) % 2 ** 32)])
        assert stream == want, (stream, got)
        self.their = (self.their + len(stream)) % 2 ** 32
        return got


CASES, case = case_table()


# Segments no connection takes.

@case
def bad_checksum_is_dropped(h):
    port = h.listen()
    h.send([bad_checksum(seg(port, "S", 1000))])
    assert h.receive() == []
    return {"tcp_bad_checksum": 1, "tcp_syncache_added": 0}


@case
def bad_data_offsets_are_dropped(h):
    port = h.listen()
    below = seg(port, "S", 1000, dataofs=4)
    beyond = seg(port, "S", 1000, dataofs=15)  # 60 bytes of header in a 20-byte segment
    h.send([below, beyond])
    assert h.receive() == []
    return {"tcp_bad_offset": 2, "tcp_syncache_added": 0}


@case
def segment_shorter_than_a_header(h):
    h.send([IP(src=PEER, dst=STACK, proto=6) / Raw(b"\x9c\x40\x00\x09" + b"\0" * 8)])
    assert h.receive() == []
    return {"tcp_too_short": 1}


@case
def closed_port_answers_syn_with_reset(h):
    # RST and ACK, sequence 0, acknowledging the SYN and its data.
    h.send([seg(CLOSED_PORT, "S", 1000)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "RA" and r[0][TCP].seq == 0 and r[0][TCP].ack == 1001, r
    h.send([seg(CLOSED_PORT, "S", 5000, data=b"0123456789")])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "RA" and r[0][TCP].ack == 5011, r
    return {}


@case
def closed_port_answers_ack_with_reset_at_its_ack(h):
    h.send([seg(CLOSED_PORT, "A", 5, 777777)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == 777777, r
    return {}


@case
def no_reset_to_or_from_broadcast_and_multicast(h):
    # Neither a closed port nor a listener's stray ACK is answered when the
    # segment went to a broadcast address (our network's, or the limited
    # one) or came from a multicast or the limited broadcast address. The
    # last segment, from the peer, is answered: its reset is the first and
    # only one to come back.
    port = h.listen()
    crossings = [(PEER, "198.18.0.255"), (PEER, "255.255.255.255"), ("224.0.0.9", STACK),
                 ("239.1.2.3", STACK), ("255.255.255.255", STACK)]
    sends = []
    for i, (src, dst) in enumerate(crossings):
        sends += [seg(CLOSED_PORT, "S", 1000, src=src, dst=dst, sport=41000 + i),
                  seg(CLOSED_PORT, "A", 1000, 2000, src=src, dst=dst, sport=41100 + i),
                  seg(port, "A", 1000, 3000, src=src, dst=dst, sport=41200 + i)]
    h.send(sends + [seg(CLOSED_PORT, "S", 7000, sport=41999)])
    r = h.receive(want=1, window=3)
    assert len(r) == 1 and r[0][IP].src == STACK and r[0][IP].dst == PEER and r[0][TCP].dport == 41999, r
    assert r[0][TCP].flags == "RA" and r[0][TCP].ack == 7001, r
    return {"tcp_bad_syn": len(crossings)}


@case
def reset_is_never_answered(h):
    h.send([seg(CLOSED_PORT, "R", 5), seg(CLOSED_PORT, "RA", 5, 6), seg(CLOSED_PORT, "SR", 5)])
    assert h.receive() == []
    return {}


# The listener and its SYN cache.

@case
def syn_gets_syn_ack_without_sack(h):
    port = h.listen()
    p = Peer(h, port)
    syn = p.syn(extra=[("WScale", 7), ("SAckOK", b"")])
    h.send([syn])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "SA" and r[0][TCP].ack == p.seq + 1, r
    assert option(r[0], "MSS") == 1460 and option(r[0], "WScale") is not None, r[0][TCP].options
    assert option(r[0], "Timestamp")[1] == p.ts, r[0][TCP].options
    assert option(r[0], "SAckOK") is None, r[0][TCP].options
    # A retransmitted SYN gets the same initial sequence number.
    h.send([syn])
    again = h.receive(want=1)
    assert len(again) == 1 and again[0][TCP].seq == r[0][TCP].seq, again
    return {"tcp_syncache_added": 1}


@case
def syn_with_fin_or_data_acknowledges_only_the_syn(h):
    port = h.listen()
    a, b = Peer(h, port, timestamps=False), Peer(h, port, timestamps=False)
    h.send([seg(port, "SF", a.seq, sport=a.sport), seg(port, "S", b.seq, sport=b.sport, data=b"early data")])
    r = h.receive(want=2)
    by_port = {p[TCP].dport: p for p in r}
    assert len(r) == 2 and by_port[a.sport][TCP].flags == "SA" and by_port[a.sport][TCP].ack == a.seq + 1, r
    assert by_port[b.sport][TCP].flags == "SA" and by_port[b.sport][TCP].ack == b.seq + 1, r
    assert all(len(p[TCP].payload) == 0 for p in r), r
    return {"tcp_syncache_added": 2}


@case
def bare_ack_to_listener_gets_reset(h):
    # No SYN-cache entry and no valid cookie: a reset at the ACK's number.
    port = h.listen()
    h.send([seg(port, "A", 1000, 123456789, sport=33333)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == 123456789, r
    return {"tcp_bad_syn": 1}


@case
def syn_ack_to_listener_gets_reset(h):
    port = h.listen()
    h.send([seg(port, "SA", 1000, 424242, sport=33334)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == 424242, r
    return {"tcp_bad_syn": 1}


@case
def reset_to_listener_drops_the_pending_entry(h):
    port = h.listen()
    p = Peer(h, port, timestamps=False)
    h.send([p.syn()])
    assert len(h.receive(want=1)) == 1
    h.send([seg(port, "R", p.seq + 1, sport=p.sport)])
    assert h.receive() == []
    s = h.stats()
    assert s["tcp_syncache_entries"] == 0, s
    return {"tcp_syncache_reset": 1}


def cookie_completion(h, family):
    # The pending entry goes (a reset in its window); the ACK of the SYN-ACK
    # then completes through the cookie, keeping what was agreed: our window
    # of 2 counts in units of 128, and timestamps stay on.
    port = h.listen(family)
    p = Peer(h, port, family=family)
    h.send([p.syn(extra=[("WScale", 7)])])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "SA", r
    synack = r[0]
    assert option(synack, "MSS") == (1460 if family == 4 else 1440), synack[TCP].options
    h.send([seg(port, "R", p.seq + 1, sport=p.sport, src=p.src, dst=p.dst)])
    assert h.receive(match=p.mine) == []
    p.seq += 1
    p.their = synack[TCP].seq + 1
    p.their_ts = option(synack, "Timestamp")[0]
    p.ts += 1
    h.send([p.segment("A", window=2)])
    h.expect_line("accepted", suffix=p.accepted_suffix())
    p.send(b"y" * 600, window=2)
    r = h.receive(want=1, match=lambda q: p.mine(q) and len(q[TCP].payload) > 0)
    assert len(r) == 1 and len(r[0][TCP].payload) == 256, r
    assert option(r[0], "Timestamp") is not None and option(r[0], "Timestamp")[1] == p.ts - 1, r[0][TCP].options
    return {"tcp_syncache_reset": 1, "tcp_syncache_cookies_received": 1}


@case
def cookie_completes_with_window_scale_and_timestamps(h):
    return cookie_completion(h, 4)


@case
def syn_from_itself_is_ignored(h):
    port = h.listen()
    h.send([seg(port, "S", 1000, sport=port, src=STACK)])
    assert h.receive() == []
    return {"tcp_syncache_added": 0}


@case
def syn_to_a_broadcast_address_is_ignored(h):
    port = h.listen()
    h.send([seg(port, "S", 1000, dst="198.18.0.255"), seg(port, "S", 1000, src="255.255.255.255")])
    assert h.receive() == []
    return {"tcp_syncache_added": 0}


@case
def option_walk_ends_at_a_bad_length(h):
    port = h.listen()
    # MSS, then a window-scale option of length 0: the walk ends, so the
    # timestamp after it is not seen and the answer offers neither.
    bad = with_raw_options(seg(port, "S", 1000, sport=35001),
                           b"\x02\x04\x05\xb4" + b"\x03\x00\x07\x01" + b"\x08\x0a" + b"\0\0\0\x09\0\0\0\0" + b"\x01\x01")
    # A timestamp of length 9 is stepped over: the window scale after it counts.
    odd = with_raw_options(seg(port, "S", 2000, sport=35002),
                           b"\x02\x04\x05\xb4" + b"\x08\x09" + b"\0" * 7 + b"\x03\x03\x07")
    h.send([bad, odd])
    r = h.receive(want=2)
    by_port = {p[TCP].dport: p for p in r}
    assert len(r) == 2 and all(p[TCP].flags == "SA" for p in r), r
    assert [o[0] for o in by_port[35001][TCP].options if o[0] not in ("NOP", "EOL")] == ["MSS"], r[0][TCP].options
    names = [o[0] for o in by_port[35002][TCP].options if o[0] not in ("NOP", "EOL")]
    assert names == ["MSS", "WScale"], names
    return {"tcp_syncache_added": 2}


@case
def handshake_completes_and_data_echoes(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    p.send(b"hello")
    p.echo(b"hello")
    return {"tcp_syncache_completed": 1}


@case
def open_port_resets_stop_at_200_a_second(h):
    port = h.listen()
    time.sleep(1.1)  # a fresh rate window
    h.send([seg(port, "A", 1000, 5000 + i, sport=36000 + i) for i in range(250)])
    r = h.receive(window=0.8, match=lambda q: q[TCP].flags == "R" and q[TCP].sport == port)
    assert len(r) == 200, len(r)
    return {"tcp_bad_syn": 250}


# An established connection.

@case
def data_across_the_sequence_wrap(h):
    port = h.listen()
    p = Peer(h, port)
    p.seq = 2 ** 32 - 6
    p.connect()
    p.send(b"across")
    p.send(b" the wrap")
    p.echo(b"across the wrap")
    return {"tcp_drops": 0}


@case
def reset_exactly_at_the_expected_number_closes(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("R", ack=0)])
    assert h.receive(match=p.mine) == []
    # The connection is gone: the listener answers a segment acknowledging
    # what it never sent with a reset (a live connection would send an ACK).
    h.send([p.segment("PA", b"late", ack=p.their + 50)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == p.their + 50, r
    return {"tcp_drops": 1}


@case
def reset_near_the_expected_number_draws_a_challenge_ack(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("R", seq=p.seq + 100, ack=0)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == p.seq and r[0][TCP].seq == p.their, r
    # Outside the window: nothing at all.
    h.send([p.segment("R", seq=p.seq + 1000000, ack=0)])
    assert h.receive(match=p.mine) == []
    p.send(b"still up")
    p.echo(b"still up")
    return {"tcp_challenge_acks": 1, "tcp_drops": 0}


@case
def syn_in_the_window_draws_a_challenge_ack(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("S", seq=p.seq + 10, ack=0)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == p.seq, r
    p.send(b"still up")
    p.echo(b"still up")
    return {"tcp_challenge_acks": 1, "tcp_drops": 0}


@case
def old_duplicate_is_acknowledged_not_delivered(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    p.send(b"once")
    p.echo(b"once")
    h.send([p.segment("PA", b"once", seq=p.seq - 4)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == p.seq and len(r[0][TCP].payload) == 0, r
    assert h.receive(match=p.mine) == []  # nothing echoed
    return {"tcp_duplicate_packets": 1}


@case
def segment_beyond_the_window_is_acknowledged(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("PA", b"far away", seq=p.seq + 300000)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == p.seq, r
    return {"tcp_received_after_window": 1}


@case
def out_of_order_segments_are_reassembled(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("PA", b"world", seq=p.seq + 5)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].ack == p.seq, r  # a duplicate ACK at once
    h.send([p.segment("PA", b"hello")])
    p.seq += 10
    p.echo(b"helloworld")
    return {}


@case
def old_timestamp_is_dropped_by_paws(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    p.ts = 5000
    p.send(b"new")
    p.echo(b"new")
    h.send([p.segment("PA", b"old", ts=4000)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == p.seq, r
    assert h.receive(match=p.mine) == []
    return {"tcp_pawsdrop": 1}


@case
def ack_beyond_what_was_sent_is_answered_with_an_ack(h):
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("A", ack=p.their + 100000)])
    r = h.receive(want=1, match=p.mine)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].seq == p.their and r[0][TCP].ack == p.seq, r
    p.send(b"fine")
    p.echo(b"fine")
    return {"tcp_drops": 0}


@case
def urgent_data_is_acknowledged_but_not_echoed_in_line(h):
    # The urgent byte leaves the stream (the harness does not keep it in
    # line), its sequence number is still acknowledged.
    port = h.listen()
    p = Peer(h, port)
    p.connect()
    h.send([p.segment("PAU", b"abXcd", urgptr=3)])
    p.seq += 5
    got = p.echo(b"abcd")
    assert all(q[TCP].ack == p.seq for q in got if len(q[TCP].payload)), got
    return {}


# The stack's own connect (SYN-sent).

@case
def syn_sent_bad_ack_gets_reset_then_handshake_completes(h):
    peer_port = random.randint(20000, 60000)
    h.command("connect %s %d" % (PEER, peer_port))
    r = h.receive(want=1, window=2, match=lambda q: q[TCP].dport == peer_port)
    assert len(r) == 1 and r[0][TCP].flags == "S", r
    syn = r[0]
    sport, iss = syn[TCP].sport, syn[TCP].seq
    bad = seg(sport, "SA", 7000, iss + 5000, sport=peer_port)
    h.send([bad])
    r = h.receive(want=1, match=lambda q: q[TCP].dport == peer_port)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == iss + 5000, r
    h.send([seg(sport, "SA", 7000, iss + 1, sport=peer_port, options=[("MSS", 1460)])])
    r = h.receive(want=1, match=lambda q: q[TCP].dport == peer_port)
    assert len(r) == 1 and r[0][TCP].flags == "A" and r[0][TCP].ack == 7001, r
    h.expect_line("connected")
    return {"tcp_connects": 1}


@case
def syn_sent_reset_refuses_the_connection(h):
    peer_port = random.randint(20000, 60000)
    h.command("connect %s %d" % (PEER, peer_port))
    r = h.receive(want=1, window=2, match=lambda q: q[TCP].dport == peer_port)
    assert len(r) == 1 and r[0][TCP].flags == "S", r
    h.send([seg(r[0][TCP].sport, "RA", 0, r[0][TCP].seq + 1, sport=peer_port)])
    line = h.expect_line("connect")
    assert line == "connect error 61", line
    return {"tcp_connection_drops": 1}


# IPv6 rows: the same checks through IPv6 input.

@case
def ipv6_bad_checksum_is_dropped(h):
    port = h.listen(6)
    h.send([bad_checksum(seg(port, "S", 1000, src=PEER6, dst=STACK6))])
    assert h.receive() == []
    return {"tcp_bad_checksum": 1, "tcp_syncache_added": 0}


@case
def ipv6_closed_port_answers_with_resets(h):
    h.send([seg(CLOSED_PORT, "S", 5000, data=b"0123456789", src=PEER6, dst=STACK6)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0].haslayer(IPv6) and r[0][IPv6].src == STACK6 and r[0][IPv6].dst == PEER6, r
    assert r[0][TCP].flags == "RA" and r[0][TCP].seq == 0 and r[0][TCP].ack == 5011, r
    h.send([seg(CLOSED_PORT, "A", 5, 777777, src=PEER6, dst=STACK6)])
    r = h.receive(want=1)
    assert len(r) == 1 and r[0][TCP].flags == "R" and r[0][TCP].seq == 777777, r
    # Never towards a multicast address.
    h.send([seg(CLOSED_PORT, "S", 5000, src=PEER6, dst="ff02::1")])
    assert h.receive() == []
    return {}


@case
def ipv6_cookie_completes_with_window_scale_and_timestamps(h):
    return cookie_completion(h, 6)


@case
def ipv6_handshake_completes_and_data_echoes(h):
    port = h.listen(6)
    p = Peer(h, port, family=6)
    p.connect()
    p.send(b"hello over IPv6")
    p.echo(b"hello over IPv6")
    return {"tcp_syncache_completed": 1}


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    random.seed(os.getpid())
    return run_cases(Harness(sys.argv[1]), CASES, before_each=lambda h: h.flush())


if __name__ == "__main__":
    sys.exit(main())
