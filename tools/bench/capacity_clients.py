#!/usr/bin/python3
"""Clients that keep a node server's connection slots busy, and an owner
whose plain request is timed against them (the load of capacity-bench.sh).

trickle: CLIENTS clients each open a connection and send a request head a
  few bytes at a time, never its end; when the server cuts one off (a 408,
  a close or a reset) it connects again at once. With --keep-sending a
  client goes on sending its pieces after the server's answer (a 408 or
  the end of the server's side) until a send fails, and connects again
  only then. Once all have connected and WARMUP seconds have passed, the
  owner sends REQUESTS plain GETs one after the other, a random pause of
  up to GAP seconds before each.
readers: ROUNDS rounds; in each, CLIENTS clients GET a large file and read
  it at RATE KB/s each (a receive buffer of RCVBUF bytes); once every one
  of them is being served, the owner sends one GET. The readers are let go
  when the owner has its answer.

The owner's wait runs from its connect to the last byte of its answer (a
200 with the whole body); a wait past LIMIT seconds ends the request and
counts as no answer. Printed on stdout, one "name values" line each:
  waits      the owner's waits in seconds, "-" for no answer within LIMIT
  statuses   the owner's statuses ("-": none)
  median, max  of the waits ("-" when there is none; with a "-" the max is "-")
  cutoffs    trickle: how the clients were cut off, 408=N close=N reset=N other=N
  connects   trickle: the clients' connections in all
  sent_on    trickle with --keep-sending: the median seconds a client went on
             sending after the server's answer until a send failed ("-": none did)
  reader_kbps  readers: the readers' median rate in KB/s
Exit status 1 when the owner got an answer other than 200 or a client
could not connect at all.

usage: capacity_clients.py trickle --port P [--host H] [--trickle-port P] --owner-path PATH
                                   [--user USER:PASSWORD] [--clients N] [--every-ms MS] [--bytes N]
                                   [--requests K] [--warmup S] [--gap S] [--limit S] [--keep-sending]
       capacity_clients.py readers --port P [--host H] --path PATH --owner-port P --owner-path PATH
                                   [--user USER:PASSWORD] [--clients N] [--rate KB] [--rcvbuf BYTES]
                                   [--rounds K] [--limit S]
  --host H           the server's address (default 127.0.0.1)
  --port P           trickle: the owner's port (also the clients', unless --trickle-port);
                     readers: the readers' port
  --trickle-port P   trickle: the port the clients trickle to
  --owner-port P     readers: the owner's port
  --owner-path PATH  the owner's request path (e.g. /MyStorage/small.txt)
  --user U:P         the owner's Basic log-in
  --path PATH        readers: the large file's path
  --clients N        trickling clients or slow readers (default 16)
  --every-ms MS      trickle: the pause between two pieces of a head (default 200)
  --bytes N          trickle: bytes in one piece (default 1)
  --keep-sending     trickle: go on sending after the server's answer
  --requests K       trickle: owner requests (default 5)
  --warmup S         trickle: seconds after every client has connected (default 1)
  --gap S            trickle: the longest random pause before an owner request (default 1)
  --rate KB          readers: each reader's rate in KB/s of 1024 bytes (default 512)
  --rcvbuf BYTES     readers: each reader's receive buffer (default 262144)
  --rounds K         readers: rounds (default 3)
  --limit S          the longest the owner waits for one answer (default 600)
"""
import asyncio
import base64
import random
import socket
import statistics
import sys
import time

NAME = "capacity_clients.py"


def fail_usage(what):
    sys.stderr.write(f"{NAME}: {what}\n{__doc__.strip()}\n")
    sys.exit(2)


def parse_arguments(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0)
    numbers = {"--port": 0, "--trickle-port": 0, "--owner-port": 0, "--clients": 16, "--every-ms": 200,
               "--bytes": 1, "--requests": 5, "--rate": 512, "--rcvbuf": 262144, "--rounds": 3}
    reals = {"--warmup": 1.0, "--gap": 1.0, "--limit": 600.0}
    texts = {"--host": "127.0.0.1", "--owner-path": "", "--user": "", "--path": ""}
    flags = {"--keep-sending": False}
    args = dict(numbers)
    args.update(reals)
    args.update(texts)
    args.update(flags)
    mode = None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-h", "--help"):
            print(__doc__.strip())
            sys.exit(0)
        if a in flags:
            args[a] = True
            i += 1
            continue
        if a.startswith("-"):
            if a not in args:
                fail_usage(f"unknown option {a}")
            if i + 1 >= len(argv):
                fail_usage(f"{a} needs a value")
            value = argv[i + 1]
            try:
                args[a] = int(value) if a in numbers else float(value) if a in reals else value
            except ValueError:
                fail_usage(f"{a} takes a number, not {value}")
            i += 2
            continue
        if mode is not None:
            fail_usage(f"wrong arguments: {' '.join(argv)}")
        mode = a
        i += 1
    if mode not in ("trickle", "readers"):
        fail_usage("give the mode: trickle or readers")
    a = {k.lstrip("-").replace("-", "_"): v for k, v in args.items()}
    a["mode"] = mode
    if a["port"] <= 0 or not a["owner_path"] or (mode == "readers" and (a["owner_port"] <= 0 or not a["path"])):
        fail_usage("trickle needs --port and --owner-path; readers also --path and --owner-port")
    if min(a["clients"], a["every_ms"], a["bytes"], a["requests"], a["rate"], a["rcvbuf"], a["rounds"]) < 1 or \
            a["limit"] <= 0 or a["warmup"] < 0 or a["gap"] < 0:
        fail_usage("counts, times and sizes must be positive")
    if not a["trickle_port"]:
        a["trickle_port"] = a["port"]
    return a


async def finish(tasks):
    """Ends the clients, also one still waiting for a connect or a read."""
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


class Owner:
    """The owner's plain requests, each on a connection of its own."""

    def __init__(self, host, port, path, user, limit):
        self.address = (host, port)
        self.limit = limit
        auth = f"Authorization: Basic {base64.b64encode(user.encode()).decode()}\r\n" if user else ""
        self.request = f"GET {path} HTTP/1.0\r\nHost: {host}\r\n{auth}Connection: close\r\n\r\n".encode()
        self.waits = []
        self.statuses = []

    async def _fetch(self):
        loop = asyncio.get_running_loop()
        s = socket.socket()
        s.setblocking(False)
        try:
            await loop.sock_connect(s, self.address)
            await loop.sock_sendall(s, self.request)
            reply = bytearray()
            while True:
                data = await loop.sock_recv(s, 65536)
                if not data:
                    break
                reply += data
        finally:
            s.close()
        head, _, body = bytes(reply).partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        status = parts[1].decode() if len(parts) > 1 else "none"
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            # A reply cut short is no answer.
            if name.strip().lower() == b"content-length" and value.strip() != str(len(body)).encode():
                status = f"short({len(body)}/{value.strip().decode(errors='replace')})"
        return status

    async def once(self):
        started = time.monotonic()
        try:
            status = await asyncio.wait_for(self._fetch(), self.limit)
            self.waits.append(time.monotonic() - started)
            self.statuses.append(status)
        except asyncio.TimeoutError:
            self.waits.append(None)
            self.statuses.append("-")
        except OSError as e:
            self.waits.append(None)
            self.statuses.append(f"error({e.strerror or e})")

    def report(self):
        got = [w for w in self.waits if w is not None]
        print("waits " + " ".join("-" if w is None else f"{w:.3f}" for w in self.waits))
        print("statuses " + " ".join(self.statuses))
        print("median " + (f"{statistics.median(got):.3f}" if got else "-"))
        print("max " + (f"{max(got):.3f}" if got and len(got) == len(self.waits) else "-"))
        return all(s in ("200", "-") for s in self.statuses)


class Trickle:
    def __init__(self, a):
        self.a = a
        self.address = (a["host"], a["trickle_port"])
        self.cutoffs = {"408": 0, "close": 0, "reset": 0, "other": 0}
        self.connects = 0
        self.sent_on = []
        self.connected = set()
        self.refused = 0
        self.stop = asyncio.Event()

    def _head(self, i):
        # The request line and one header whose value never ends: no blank line ever comes.
        yield from f"GET /MyStorage/ HTTP/1.0\r\nX-Trickle-{i}: ".encode()
        while True:
            yield ord("a")

    async def client(self, i):
        loop = asyncio.get_running_loop()
        every = self.a["every_ms"] / 1000.0
        while not self.stop.is_set():
            s = socket.socket()
            s.setblocking(False)
            try:
                await loop.sock_connect(s, self.address)
            except OSError:
                s.close()
                self.refused += 1
                await asyncio.sleep(0.05)
                continue
            self.connects += 1
            self.connected.add(i)
            head = self._head(i)
            how = None
            answered = None  # when the server's answer came, going on sending after it
            try:
                while not self.stop.is_set():
                    piece = bytes(next(head) for _ in range(self.a["bytes"]))
                    await loop.sock_sendall(s, piece)
                    if answered is not None:
                        await asyncio.sleep(every)
                        continue
                    try:
                        data = await asyncio.wait_for(loop.sock_recv(s, 4096), every)
                    except asyncio.TimeoutError:
                        continue
                    if not data:
                        how = "close"
                    elif data.split(b"\r\n", 1)[0].split(b" ")[1:2] == [b"408"]:
                        how = "408"
                    else:
                        how = "other"
                    self.cutoffs[how] += 1
                    if not self.a["keep_sending"]:
                        break
                    answered = time.monotonic()
            except OSError:
                if how is None:
                    self.cutoffs["reset"] += 1
                elif answered is not None:
                    self.sent_on.append(time.monotonic() - answered)
            finally:
                s.close()

    async def run(self):
        a = self.a
        owner = Owner(a["host"], a["port"], a["owner_path"], a["user"], a["limit"])
        clients = [asyncio.create_task(self.client(i)) for i in range(a["clients"])]
        # Connected means the handshake is done: served or waiting in the listen queue.
        bound = time.monotonic() + 60
        while len(self.connected) < a["clients"] and time.monotonic() < bound:
            await asyncio.sleep(0.05)
        ok = len(self.connected) == a["clients"]
        if not ok:
            print(f"{NAME}: only {len(self.connected)} of {a['clients']} clients connected within 60 s",
                  file=sys.stderr)
        else:
            await asyncio.sleep(a["warmup"])
            for _ in range(a["requests"]):
                await asyncio.sleep(random.uniform(0, a["gap"]))
                await owner.once()
        self.stop.set()
        await finish(clients)
        good = owner.report()
        print("cutoffs " + " ".join(f"{k}={v}" for k, v in self.cutoffs.items()))
        print(f"connects {self.connects}")
        print("sent_on " + (f"{statistics.median(self.sent_on):.3f}" if self.sent_on else "-"))
        return ok and good


class Readers:
    def __init__(self, a):
        self.a = a
        self.address = (a["host"], a["port"])
        self.request = f"GET {a['path']} HTTP/1.0\r\nHost: {a['host']}\r\n\r\n".encode()
        self.rates = []

    async def reader(self, serving, stop):
        loop = asyncio.get_running_loop()
        tick = 0.02  # about one read a tick
        piece = max(1, int(self.a["rate"] * 1024 * tick))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.a["rcvbuf"])
        s.setblocking(False)
        got = 0
        started = time.monotonic()
        try:
            await loop.sock_connect(s, self.address)
            await loop.sock_sendall(s, self.request)
            started = time.monotonic()
            while not stop.is_set():
                data = await loop.sock_recv(s, piece)
                if not data:
                    break
                if got == 0:
                    serving.release()
                got += len(data)
                # Paced from the start: the reader never gets ahead of its rate.
                ahead = started + got / (self.a["rate"] * 1024) - time.monotonic()
                if ahead > 0:
                    try:
                        await asyncio.wait_for(stop.wait(), ahead)
                    except asyncio.TimeoutError:
                        pass
        except OSError:
            pass
        finally:
            s.close()
            if got:
                self.rates.append(got / 1024 / max(time.monotonic() - started, 1e-3))

    async def run(self):
        a = self.a
        owner = Owner(a["host"], a["owner_port"], a["owner_path"], a["user"], a["limit"])
        ok = True
        for _ in range(a["rounds"]):
            serving = asyncio.Semaphore(0)
            stop = asyncio.Event()
            readers = [asyncio.create_task(self.reader(serving, stop)) for _ in range(a["clients"])]
            try:
                for _ in range(a["clients"]):
                    await asyncio.wait_for(serving.acquire(), 60)
            except asyncio.TimeoutError:
                print(f"{NAME}: not every reader was served within 60 s", file=sys.stderr)
                ok = False
            if ok:
                await owner.once()
            stop.set()
            await finish(readers)
            if not ok:
                break
        good = owner.report()
        print("reader_kbps " + (f"{statistics.median(self.rates):.0f}" if self.rates else "-"))
        return ok and good


def main():
    a = parse_arguments(sys.argv[1:])
    work = Trickle(a) if a["mode"] == "trickle" else Readers(a)
    return 0 if asyncio.run(work.run()) else 1


if __name__ == "__main__":
    sys.exit(main())
