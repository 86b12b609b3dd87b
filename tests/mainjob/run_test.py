#!/usr/bin/python3
"""The run command as a newcomer meets it: scripts/run.sh on the programs
of this build tree, in a pseudo-terminal, with the browser's side played by
curl and plain HTTP requests.

  run_test.py BUILD_DIR

As root it runs in a network namespace of its own, where the kernel's
counters tell whether a listener dropped a SYN or a client sent one again;
without root those two checks are skipped (said so in the output), the
rest runs. Exit status 77 means the whole test was skipped.
"""
import base64
import hashlib
import http.client
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(SOURCE, "scripts", "run.sh")
STAMP = re.compile(r"^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] ")
SKIP = 77
LIMIT = 60  # seconds for any one thing to happen; it normally takes one or two


class Demo:
    """One run of scripts/run.sh in a pseudo-terminal."""

    def __init__(self, build, home, **settings):
        env = dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home, TERM="dumb")
        env.update({"DOVEMARK_" + k.upper(): str(v) for k, v in settings.items()})
        self.home = home
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # Ctrl-C must reach the script as it does from a terminal,
            # whatever the test runner's own disposition.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execve("/bin/bash", ["bash", RUN], env)
        self.output = ""
        self.status = None
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                data = b""
            with self.changed:
                if not data:
                    _, status = os.waitpid(self.pid, 0)
                    self.status = os.waitstatus_to_exitcode(status)
                    self.changed.notify_all()
                    return
                self.output += data.decode(errors="replace").replace("\r\n", "\n")
                self.changed.notify_all()

    def wait_for(self, pattern, limit=LIMIT):
        """The first match of pattern in the output; fails at the limit or
        when the script ends first."""
        with self.changed:
            ok = self.changed.wait_for(lambda: re.search(pattern, self.output, re.M) or self.status is not None, limit)
            match = re.search(pattern, self.output, re.M)
        check(match, f"no {pattern!r} in the output{'' if ok else ' within %d s' % limit}:\n{self.output}")
        return match

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def wait_exit(self, limit=LIMIT):
        with self.changed:
            self.changed.wait_for(lambda: self.status is not None, limit)
        check(self.status is not None, "run.sh did not end:\n" + self.output)
        return self.status


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def get(port, path, auth=None, method="GET", body=None, headers=None):
    """(status, body) of one request to 127.0.0.1:port."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    headers = dict(headers or {})
    if auth:
        headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
    connection.request(method, path, body=body, headers=headers)
    reply = connection.getresponse()
    data = reply.read()
    connection.close()
    return reply.status, data


def programs_of(home):
    """Processes whose command line names the run folder."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if home.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def left_running(home):
    """What still runs for the run folder once its output has settled
    (the lines of the last words may take a moment to end)."""
    deadline = time.monotonic() + LIMIT
    while programs_of(home) and time.monotonic() < deadline:
        time.sleep(0.1)
    return programs_of(home)


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return False
    except OSError:
        return True


def kernel_counters():
    """TcpExt counters of this network namespace."""
    values = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, numbers in zip(lines[::2], lines[1::2]):
        prefix = names.split(":")[0]
        for name, number in zip(names.split()[1:], numbers.split()[1:]):
            values[prefix + name] = int(number)
    return values


def listen_backlog(port):
    """The listener's backlog as ss shows it (Send-Q of a listening socket)."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True, check=True).stdout
    fields = out.split()
    check(len(fields) >= 3, f"no listener on {port}: {out!r}")
    return int(fields[2])


def snapshot(home, names):
    out = {}
    for name in names:
        with open(os.path.join(home, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def lock_free(home):
    """The run folder's lock can be taken at once (a next run may start)."""
    return subprocess.run(["flock", "-n", os.path.join(home, "run.lock"), "true"]).returncode == 0


def ended_cleanly(demo, ports):
    status = demo.wait_exit()
    check(status == 130, f"Ctrl-C ended with status {status}, not 130:\n{demo.output}")
    check(re.search(r"\] stopped$", demo.output, re.M), "no stopped event:\n" + demo.output)
    check(lock_free(demo.home), "the run folder is still locked after the run ended")
    check(not left_running(demo.home), f"left running: {programs_of(demo.home)}")
    for port in ports:
        check(refused(port), f"port {port} still open after Ctrl-C")


def forward_port_taken(build, top):
    """With the tunnel port held by another program, the run stops at the
    stand-in's start with the reason, before anything serves."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(4)
    port = holder.getsockname()[1]
    home = os.path.join(top, "taken")
    # Output to a file, not a pipe or a terminal: the status comes as the
    # script ends, not once everything that held its output has.
    env = dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home, DOVEMARK_PORT="0",
               DOVEMARK_TUNNEL_PORT=str(port), DOVEMARK_PUBLIC_PORT="0")
    with tempfile.TemporaryFile(mode="w+") as out:
        status = subprocess.run(["bash", RUN], env=env, stdout=out, stderr=subprocess.STDOUT, timeout=LIMIT).returncode
        locked_after = not lock_free(home)
        out.seek(0)
        output = out.read()
    holder.close()
    check(status == 1, f"status {status}:\n{output}")
    check(not locked_after, "the run folder was still locked when the run ended")
    check(f"cannot forward 127.0.0.1:{port}: Address already in use" in output, output)
    check("DOVEMARK_TUNNEL_PORT" in output, "no hint at the setting:\n" + output)
    check("Dovemark is running" not in output, output)
    check(not os.path.exists(os.path.join(home, "dovemark.conf")), "the node server was started")
    check(not left_running(home), f"left running: {programs_of(home)}")


def parallel_downloads(tunnel, auth, storage, own_namespace):
    """64 downloads at once through the tunnel address: every one whole,
    and (in our own namespace) no SYN dropped by a listener or sent again."""
    data = os.urandom(256 * 1024)
    with open(os.path.join(storage, "parallel.bin"), "wb") as f:
        f.write(data)
    backlog = listen_backlog(tunnel)
    check(backlog >= 64, f"the tunnel forward listens with a backlog of {backlog}")
    before = kernel_counters()
    start = threading.Barrier(64)
    results = [None] * 64

    def one(i):
        start.wait()
        try:
            results[i] = get(tunnel, "/MyStorage/parallel.bin", auth)
        except Exception as e:  # reported below with the others
            results[i] = (repr(e), b"")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT * 2)
    bad = [(i, r[0]) for i, r in enumerate(results) if r is None or r[0] != 200 or r[1] != data]
    check(not bad, f"downloads that failed or differ: {bad}")
    if not own_namespace:
        print("skipped: the SYN counters need a network namespace of our own (root)")
        return
    after = kernel_counters()
    for name in ("TcpExtListenOverflows", "TcpExtListenDrops", "TcpExtTCPSynRetrans"):
        check(after.get(name, 0) == before.get(name, 0), f"{name} went from {before.get(name)} to {after.get(name)}")


def newcomer_run(build, top, own_namespace):
    home = os.path.join(top, "home")
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0)
    local = int(demo.wait_for(r"local network: +http://127\.0\.0\.1:(\d+)/$").group(1))
    tunnel = int(demo.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    public = int(demo.wait_for(r"public website \(no log-in\): +http://127\.0\.0\.1:(\d+)/$").group(1))
    user, password = demo.wait_for(r"log in as (\S+) with password (\S+)$").groups()
    auth = f"{user}:{password}"
    storage = os.path.join(home, "device", "My Documents", "MyStorage")
    demo.wait_for(rf"\] tunnel up: node address 10\.0\.2\.15, reachable at http://127\.0\.0\.1:{tunnel}/$")

    # The page's two header buttons: the local one the real local port,
    # the global one the tunnel address; the same page both ways.
    for port in (local, tunnel):
        status, page = get(port, "/", auth)
        check(status == 200, f"root page through {port}: {status}")
        page = page.decode()
        check(f'href="http://127.0.0.1:{local}/#">Local IP' in page, "local button:\n" + page)
        check(f'href="http://127.0.0.1:{tunnel}/#">QX' in page, "tunnel button:\n" + page)

    # The public website without a log-in; the private folder asks for one.
    status, page = get(public, "/")
    check(status == 200 and b"served from the node's public folder" in page, f"public website: {status} {page!r}")
    check(get(tunnel, "/MyStorage/")[0] == 401, "the private folder served without a log-in")

    # A second run in the same folder changes nothing and says why.
    kept = ["pki/standin.crt", "pki/standin.key", "tunnel-password", "standin.conf", "dovemark.conf",
            "standin.ports", "run.pid"]
    before = snapshot(home, kept)
    second = subprocess.run(["bash", RUN], env=dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home),
                            capture_output=True, text=True, timeout=LIMIT)
    check(second.returncode == 1, f"second run: status {second.returncode}: {second.stderr}")
    check(f"another run is using {home}" in second.stderr, second.stderr)
    check(snapshot(home, kept) == before, "the second run changed the first run's files")
    check(get(tunnel, "/", auth)[0] == 200, "the first run no longer serves")

    parallel_downloads(tunnel, auth, storage, own_namespace)

    # An upload through the tunnel: the console names where it is stored.
    upload = os.path.join(top, "up.bin")
    with open(upload, "wb") as f:
        f.write(os.urandom(100000))
    up = subprocess.run(["curl", "-sS", "-m", str(LIMIT), "-u", auth, "-F", f"File=@{upload}", "-o", "/dev/null",
                         "-w", "%{http_code}", f"http://127.0.0.1:{tunnel}/MyStorage/"],
                        capture_output=True, text=True, timeout=LIMIT * 2)
    check(up.stdout == "200", f"upload: {up.stdout} {up.stderr}")
    demo.wait_for(r"\] upload stored: " + re.escape(os.path.join(storage, "up.bin")) + "$")
    demo.wait_for(r"\] served GET /MyStorage/parallel\.bin$")

    demo.ctrl_c()
    ended_cleanly(demo, (local, tunnel, public))
    events = demo.output[demo.output.index("Ctrl-C stops everything."):].splitlines()[1:]
    unstamped = [line for line in events if line.strip() and line.strip() != "^C" and not STAMP.match(line.lstrip("^C"))]
    check(not unstamped, f"console lines without a time stamp: {unstamped}")

    # Uploads stay between runs.
    again = Demo(build, home, port=0, tunnel_port=0, public_port=0, password=password)
    tunnel = int(again.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    again.wait_for(r"\] tunnel up: ")
    status, body = get(tunnel, "/MyStorage/up.bin", auth)
    with open(upload, "rb") as f:
        check(status == 200 and body == f.read(), f"the upload of the last run: {status}")
    again.ctrl_c()
    check(again.wait_exit() == 130, again.output)


def main():
    build = os.path.abspath(sys.argv[1])
    for tool in ("curl", "ss", "openssl"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            print(f"skipped: needs {tool} (scripts/install-deps.sh)")
            return SKIP
    own_namespace = "--in-namespace" in sys.argv
    if not own_namespace and os.geteuid() == 0:
        # Everything again inside a network namespace of its own, where the
        # kernel's counters are this test's alone.
        inner = subprocess.run(["unshare", "--net", "--", "/bin/sh", "-c",
                                'ip link set lo up && exec "$@"', "sh", sys.executable, __file__, build,
                                "--in-namespace"])
        return inner.returncode
    with tempfile.TemporaryDirectory(prefix="mainjob.") as top:
        forward_port_taken(build, top)
        newcomer_run(build, top, own_namespace)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
