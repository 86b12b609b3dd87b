#!/usr/bin/python3
"""Latency of parallel downloads, as a browser opening many connections at
once sees it: ROUNDS rounds of PARALLEL requests started together (a
barrier), each on a connection of its own, every reply checked whole.
Prints one Markdown table row: requests, median, 95th percentile, slowest,
and how many took a second or more (the mark of a SYN dropped and sent
again).

usage: tunnel_parallel.py URL [--user USER:PASSWORD] [--parallel N] [--rounds N] [--label TEXT]
  URL    e.g. http://127.0.0.1:18080/MyStorage/f.bin (a file, through the tunnel)
"""
import argparse
import base64
import http.client
import statistics
import sys
import threading
import time
import urllib.parse


def fetch(url, headers):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=60)
    connection.request("GET", parts.path or "/", headers=headers)
    reply = connection.getresponse()
    body = reply.read()
    connection.close()
    return reply.status, body


def one_round(url, headers, parallel):
    barrier = threading.Barrier(parallel)
    results = [None] * parallel

    def run(i):
        barrier.wait()
        started = time.monotonic()
        try:
            status, body = fetch(url, headers)
        except OSError as e:
            status, body = repr(e), b""
        results[i] = (time.monotonic() - started, status, body)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Parser(argparse.ArgumentParser):
    def error(self, message):  # usage on stderr, status 2
        sys.stderr.write(f"tunnel_parallel.py: {message}\n{__doc__.strip()}\n")
        sys.exit(2)


def main():
    parser = Parser(add_help=False)
    parser.add_argument("url", nargs="?")
    parser.add_argument("--user")
    parser.add_argument("--parallel", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--label", default="")
    parser.add_argument("-h", "--help", action="store_true")
    # What is left over is named as our other scripts name it.
    args, extra = parser.parse_known_args()
    options = [a for a in extra if a.startswith("-")]
    if options:
        parser.error(f"unknown option {options[0]}")
    if extra:
        parser.error("wrong arguments: " + " ".join(extra))
    if args.help:
        print(__doc__)
        return 0
    if not args.url or args.parallel < 1 or args.rounds < 1:
        parser.error("give URL; --parallel and --rounds from 1")
    headers = {}
    if args.user:
        headers["Authorization"] = "Basic " + base64.b64encode(args.user.encode()).decode()
    expected = None
    times = []
    for _ in range(args.rounds):
        for elapsed, status, body in one_round(args.url, headers, args.parallel):
            if status != 200 or (expected is not None and body != expected):
                print(f"tunnel_parallel: a request failed: {status}", file=sys.stderr)
                return 1
            expected = body
            times.append(elapsed)
        time.sleep(0.5)
    times.sort()
    ms = lambda s: f"{s * 1000:.0f} ms"
    p95 = times[max(0, int(len(times) * 0.95) - 1)]
    slow = sum(1 for t in times if t >= 1.0)
    print(f"| {args.label} | {args.rounds} × {args.parallel} | {len(expected)} B | {ms(statistics.median(times))} "
          f"| {ms(p95)} | {ms(times[-1])} | {slow} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
