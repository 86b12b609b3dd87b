#!/usr/bin/python3
"""A name server that answers badly on purpose, for the resolver's tests.

usage: dns_responder.py ADDRESS SPOOF_ADDRESS

Listens on ADDRESS port 53 (UDP). The query's first label picks the case;
most cases first send replies the resolver must ignore, then the genuine
answer (A 198.18.0.77), so the test sees which one was taken. Each query
is logged to stdout as "query NAME TYPE"."""
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

GOOD = bytes([198, 18, 0, 77])
BAD = bytes([198, 18, 0, 66])


def parse_query(q):
    qid, flags = struct.unpack(">HH", q[:4])
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode("latin-1"))
        i += 1 + q[i]
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    return qid, labels, qtype, q[12:i + 5]


def header(qid, answers, flags=0x8180):
    return struct.pack(">HHHHHH", qid, flags, 1, answers, 0, 0)


def rr(owner, rtype, data, ttl=60):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(data)) + data


QNAME = b"\xc0\x0c"  # a pointer to the question's name


def replies(qid, labels, qtype, question):
    """(datagrams to send from the right socket, datagrams from elsewhere)"""
    case = labels[0] if labels else ""
    good = header(qid, 1) + question + rr(QNAME, 1, GOOD)
    bad = header(qid, 1) + question + rr(QNAME, 1, BAD)
    if qtype == 28:  # AAAA: the cases are about A records
        return [header(qid, 0) + question], []
    if case == "wrongid":
        return [header(qid ^ 1, 1) + question + rr(QNAME, 1, BAD), good], []
    if case == "wrongquestion":
        other = question.replace(b"wrongquestion", b"wrongquestioN")
        return [header(qid, 1) + other + rr(QNAME, 1, BAD), good], []
    if case == "short":
        return [bad[:11], good], []
    if case == "spoofed":
        return [good], ["other-port", "other-address"]
    if case == "truncated":
        # The second record claims 4 bytes of data but the reply ends early.
        return [header(qid, 2) + question + rr(QNAME, 1, GOOD) + rr(QNAME, 1, BAD)[:-2]], []
    if case == "labelsthenpointer":
        owner = b"\x03www" + QNAME
        return [header(qid, 1) + question + rr(owner, 1, GOOD)], []
    if case == "twoequal":
        return [header(qid, 2) + question + rr(QNAME, 1, GOOD) + rr(QNAME, 1, GOOD)], []
    if case == "oversize":
        return [bad + b"\0" * (513 - len(bad)), good], []
    if case == "silent":
        return [], []
    if labels[-2:] == ["in-addr", "arpa"]:
        # 1.100.51.198.in-addr.arpa: a pointer inside the name;
        # 2.100.51.198.in-addr.arpa: a name that is a pointer to itself;
        # 3.100.51.198.in-addr.arpa: a label, then a pointer back to it.
        data_at = 12 + len(question) + 2 + 10  # owner pointer, fixed fields
        if case == "1":
            # "named" followed by a pointer to "in-addr.arpa" in the question.
            offset = 12 + sum(1 + len(x) for x in labels[:-2])
            data = b"\x05named" + struct.pack(">H", 0xc000 | offset)
            return [header(qid, 1) + question + rr(QNAME, 12, data)], []
        if case in ("2", "3"):
            data = (b"" if case == "2" else b"\x04loop") + struct.pack(">H", 0xc000 | data_at)
            return [header(qid, 1) + question + rr(QNAME, 12, data)], []
    return [header(qid, 0, 0x8183) + question], []


def main():
    address, spoof_address = arguments(__doc__, "dns_responder.py", counts=(2,))
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    main_socket = socket.socket(family, socket.SOCK_DGRAM)
    main_socket.bind((address, 53))
    other_port = socket.socket(family, socket.SOCK_DGRAM)
    other_port.bind((address, 0))
    other_address = socket.socket(family, socket.SOCK_DGRAM)
    other_address.bind((spoof_address, 53))
    print("ready", flush=True)
    while True:
        query, source = main_socket.recvfrom(4096)
        try:
            qid, labels, qtype, question = parse_query(query)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue
        print("query", ".".join(labels), qtype, flush=True)
        right, elsewhere = replies(qid, labels, qtype, question)
        spoof = header(qid, 1) + question + rr(QNAME, 1, BAD)
        for where in elsewhere:
            (other_port if where == "other-port" else other_address).sendto(spoof, source)
        for datagram in right:
            main_socket.sendto(datagram, source)


if __name__ == "__main__":
    main()
