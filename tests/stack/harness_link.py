"""The stack harness driven over a packet socket pair, and the runner of a
table of crafted cases against it (shared by the IPv4, IPv6 and TCP tables).

A case is a function taking the harness; it sends packets built with scapy,
checks what the stack sends back, and returns the counters it expects to
change: {name: delta}, or {name: None} for "grew". After each case the
harness is brought back to its baseline (`Harness.baseline`). Importing this
module ends the process with 77 (ctest's skip) when scapy is missing.
"""
import select
import socket
import subprocess
import sys
import time

try:
    from scapy.all import IP, IPv6, raw
except Exception as e:  # pragma: no cover
    print("SKIP: scapy not available:", e)
    sys.exit(77)

STACK = "198.18.0.2"
PEER = "198.19.0.1"
STACK6 = "2001:db8:1::2"
PEER6 = "2001:db8:ffff::1"


def packet_of(data):
    """A received frame as scapy sees it: IPv6 or IPv4 by its version."""
    return IPv6(data) if data and data[0] >> 4 == 6 else IP(data)


class Harness:
    def __init__(self, path, time_limit=120, addresses=(STACK,), virtual_clock=False):
        self.ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        arguments = [path, "--fd", str(theirs.fileno()), "--time-limit", str(time_limit)]
        for a in addresses:
            arguments += ["--address", a]
        if virtual_clock:
            arguments.append("--virtual-clock")
        self.proc = subprocess.Popen(
            arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=[theirs.fileno()], text=True,
            bufsize=1)
        theirs.close()
        self.expect_line("ready")

    def expect_line(self, prefix, limit=10.0, suffix=""):
        end = time.time() + limit
        while time.time() < end:
            r, _, _ = select.select([self.proc.stdout], [], [], end - time.time())
            if not r:
                break
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith(prefix) and line.strip().endswith(suffix):
                return line.strip()
        raise AssertionError("harness did not print %r" % (prefix + ("..." + suffix if suffix else "")))

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stats(self):
        self.command("stats")
        line = self.expect_line("stats ")
        return {k: int(v) for k, v in (item.split("=") for item in line.split()[1:])}

    def send(self, packets):
        for p in packets:
            self.ours.send(p if isinstance(p, bytes) else raw(p))

    def receive(self, window=0.3, want=None, match=None):
        """Packets the stack sent within the window that `match` accepts (all
        when it is None), or until `want` of them came."""
        got = []
        end = time.time() + window
        while time.time() < end and (want is None or len(got) < want):
            r, _, _ = select.select([self.ours], [], [], max(0, end - time.time()))
            if not r:
                break
            p = packet_of(self.ours.recv(70000))
            if match is None or match(p):
                got.append(p)
        return got

    def advance(self, milliseconds):
        """Runs the harness's virtual clock forward (it runs what falls due)."""
        self.command("advance %d" % milliseconds)
        self.expect_line("advanced")

    def flush(self):
        while select.select([self.ours], [], [], 0.05)[0]:
            self.ours.recv(70000)

    def drain_until(self, settled, describe, tries=50):
        """Drops incomplete reassembly queues, then waits for the counters
        to satisfy `settled`."""
        self.command("drain")
        self.expect_line("drained")
        for _ in range(tries):
            s = self.stats()
            if settled(s):
                return
            time.sleep(0.02)
        raise AssertionError("not back at baseline: " + describe(s))

    def baseline(self):
        self.drain_until(lambda s: s["mbufs"] == 0 and s["clusters"] == 0,
                         lambda s: "mbufs=%d clusters=%d" % (s["mbufs"], s["clusters"]))
        # What the drain answered (time exceeded for first fragments) is
        # no part of the next case.
        self.flush()

    def close(self):
        self.ours.shutdown(socket.SHUT_RDWR)
        self.ours.close()
        try:
            line = self.expect_line("lost", 5)
        finally:
            self.command("quit")
            self.proc.wait(10)
        return line


def case_table():
    """A table's list of cases and the decorator that adds a case to it."""
    cases = []

    def case(fn):
        cases.append(fn)
        return fn

    return cases, case


def run_cases(h, cases, before_each=None):
    """Runs every case, prints ok/FAIL a line, ends with the link-loss check;
    returns the exit status (0 when all passed)."""
    failures = 0
    try:
        for fn in cases:
            if before_each:
                before_each(h)
            before = h.stats()
            try:
                expected = fn(h)
                # Counters that follow the last frame sent may trail it a
                # little: look again for a while before calling it wrong.
                deadline = time.time() + 2
                while True:
                    after = h.stats()
                    wrong = []
                    for key, value in expected.items():
                        delta = after[key] - before[key]
                        if value is None and delta <= 0:
                            wrong.append("%s did not grow" % key)
                        elif value is not None and delta != value:
                            wrong.append("%s changed by %d, expected %d" % (key, delta, value))
                    if not wrong or time.time() > deadline:
                        break
                    time.sleep(0.05)
                assert not wrong, "; ".join(wrong)
                h.baseline()
                print("ok  ", fn.__name__)
            except AssertionError as e:
                failures += 1
                print("FAIL", fn.__name__, e)
                h.baseline()
        assert h.close() == "lost"
        print("ok   link loss at end of file")
    except AssertionError as e:
        failures += 1
        print("FAIL", e)
    finally:
        if h.proc.poll() is None:
            h.proc.kill()
    print("%d case(s) failed" % failures if failures else "all cases passed")
    return 1 if failures else 0
