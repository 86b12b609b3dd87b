#!/usr/bin/python3
"""The run command as a newcomer meets it: scripts/run.sh on the programs
of this build tree, in a pseudo-terminal, with the browser's side played by
curl and plain HTTP requests.

  run_test.py BUILD_DIR     (--in-namespace: the run inside its own namespace)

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
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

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


def local_port_taken(build, top):
    """With Dovemark's local port held by another program, the run stops
    with the reason and the setting to change; Dovemark's own console names
    its settings file's key, and no line after the failure reads as if the
    listener had started after all."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(4)
    port = holder.getsockname()[1]
    home = os.path.join(top, "local-taken")
    status, output = run_to_end(build, home, port=port, tunnel_port=0, public_port=0)
    holder.close()
    check(status == 1, f"status {status}:\n{output}")
    check(f"Dovemark cannot listen on 127.0.0.1:{port}: bind: Address already in use" in output, output)
    check("DOVEMARK_PORT" in output and "Dovemark is running" not in output, output)
    check(not left_running(home), f"left running: {programs_of(home)}")
    with open(os.path.join(home, "dovemark.log")) as f:
        console = f.read()
    check(re.search(r"local web server start failed: cannot listen on 127\.0\.0\.1:\d+ \(bind: Address already in use\); "
                    r"tried again at the next attempt \(.*change \"port\".* in " + re.escape(home), console), console)
    for step in ("] web server start.", "] service started."):
        check(step not in console, f"{step!r} on the console:\n{console}")


def second_client(build, top):
    """Two clients, one tunnel account: a second Dovemark with the run's
    settings (a device folder and port of its own) logs in; the stand-in
    ends the older session, the demo says it lost the tunnel and logs in
    again, and once the second is gone the demo serves through the tunnel.
    The second one's screens show the addresses the demo really serves.
    Then the stand-in dies: the run says so in its own words."""
    home = os.path.join(top, "two")
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0)
    tunnel = int(demo.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    user, password = demo.wait_for(r"log in as (\S+) with password (\S+)$").groups()
    demo.wait_for(r"\] tunnel up: ")
    check(get(tunnel, "/", f"{user}:{password}")[0] == 200, "the demo before the second client")

    with open(os.path.join(home, "dovemark.conf")) as f:
        conf = f.read()
    conf = re.sub(r"(?m)^deviceRoot = .*$", "deviceRoot = " + os.path.join(top, "second-device"), conf)
    conf = re.sub(r"(?m)^port = .*$", "port = 0", conf)
    with open(os.path.join(top, "second.conf"), "w") as f:
        f.write(conf)
    # The second device's program folder holds the start page's template,
    # as an installed one does.
    program = os.path.join(top, "second-device", "Program Files", "Dovemark")
    os.makedirs(program, exist_ok=True)
    with open(os.path.join(program, "index.html.base"), "w") as f:
        f.write("<p>%%NODE</p>\n")
    site = conf_value(home, "productSiteUrl")
    with open(os.path.join(top, "second.script"), "w") as f:
        f.write("wait 106\npress 1023\nwait 108\nset 1031 Second\n"
                f"set 1025 {user}\nset 1027 {password}\npress 1030\nwait 102\n"
                f'expect text 1006 "Access this URL from your PC\\r\\n{site}"\n'
                "menu 57664\nwait 100\nexpect text 1004 127.0.0.1\npress 1008\n")
    with open(os.path.join(top, "second.out"), "w") as out:
        second = subprocess.Popen([os.path.join(build, "app", "dovemark", "dovemark"), "--headless", "--script",
                                   os.path.join(top, "second.script"), os.path.join(top, "second.conf")],
                                  stdout=out, stderr=subprocess.STDOUT)
    try:
        demo.wait_for(r"\] node-service stand-in: a new log-in of tunnel account node \(session \d+\) ended its session")
        demo.wait_for(r"\] tunnel lost: the session with the node service ended$")
        deadline = time.monotonic() + LIMIT
        while "script passed" not in open(os.path.join(top, "second.out")).read() and time.monotonic() < deadline:
            check(second.poll() is None, "the second client ended:\n" + open(os.path.join(top, "second.out")).read())
            time.sleep(0.1)
        screens = open(os.path.join(top, "second.out")).read()
        check("script passed" in screens, "the second client's screens:\n" + screens)
        # The time to the first page is the wizard's first page drawn, not
        # the main page after the person went through the wizard.
        first = screens.find("] first page shown ")
        check(0 <= first < screens.find("closed 106"), "first page timed after the wizard:\n" + screens)
    finally:
        second.terminate()
        second.wait(LIMIT)
    # Once the second is gone the demo's own session stays: it serves.
    deadline = time.monotonic() + LIMIT
    served = None
    while time.monotonic() < deadline:
        try:
            served = get(tunnel, "/", f"{user}:{password}")[0]
        except OSError as e:
            served = repr(e)
        if served == 200:
            break
        time.sleep(0.2)
    check(served == 200, f"the demo after the second client: {served}\n{demo.output}")
    check(len(re.findall(r"\] tunnel up: ", demo.output)) >= 2, "the demo did not log in again:\n" + demo.output)

    with open(os.path.join(home, "standin.pid")) as f:
        os.kill(int(f.read()), signal.SIGKILL)
    status = demo.wait_exit()
    check(status == 1, f"status {status} after the stand-in died:\n{demo.output}")
    check("run.sh: the node-service stand-in was killed by signal 9 (SIGKILL)" in demo.output, demo.output)
    check(not re.search(r"Killed|line \d+:", demo.output), "bash's own job notice:\n" + demo.output)
    check(lock_free(home) and not left_running(home), f"left running: {programs_of(home)}")

    # A profile whose account the stand-in no longer takes: the run names
    # the refusal (the message box's text), not a line of the screens.
    book = os.path.join(home, "standin-accounts.conf")
    with open(book) as f:
        text = f.read()
    with open(book, "w") as f:
        f.write(re.sub(r"(\[user owner@example\.com\]\npassword_hash = )\S+", r"\g<1>00:00", text))
    status, output = run_to_end(build, home, port=0, tunnel_port=0, public_port=0)
    check(status == 1 and "run.sh: Dovemark did not start: Unauthorized account." in output and
          "DOVEMARK_HOME=" in output, f"status {status}:\n{output}")
    check(lock_free(home) and not left_running(home), f"left running: {programs_of(home)}")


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


def conf_value(home, key):
    """A value of the run's settings file for Dovemark."""
    with open(os.path.join(home, "dovemark.conf")) as f:
        for line in f:
            name, _, value = line.partition("=")
            if name.strip() == key:
                return value.strip()
    raise AssertionError(f"no {key} in dovemark.conf")


def run_to_end(build, home, **settings):
    """(status, output) of a run that is to end by itself. Output goes to
    a file, not a pipe: the status comes as the script ends, not once
    everything that held its output has."""
    env = dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home)
    env.update({"DOVEMARK_" + k.upper(): str(v) for k, v in settings.items()})
    with tempfile.TemporaryFile(mode="w+") as out:
        status = subprocess.run(["bash", RUN], env=env, stdout=out, stderr=subprocess.STDOUT, timeout=LIMIT).returncode
        out.seek(0)
        return status, out.read()


def password_change_refused(build, home, password):
    """A password other than the one Dovemark's profile logs in with is
    refused before anything changes, saying how to go on."""
    kept = ["standin-accounts.conf", "dovemark.conf", "standin.conf", "device/Program Files/Dovemark/Dovemark.dat"]
    before = snapshot(home, kept)
    status, output = run_to_end(build, home, password="mynewpass123", port=0, tunnel_port=0, public_port=0)
    check(status == 1, f"a changed password: status {status}:\n{output}")
    check("differs from the password of owner@example.com" in output and "Setting page" in output and
          "DOVEMARK_HOME=" in output, output)
    check("Dovemark is running" not in output and "starting" not in output, output)
    check(snapshot(home, kept) == before, "the refused run changed the run folder")
    check(lock_free(home) and not left_running(home), "the refused run left something behind")


def screens_script(build, top, name, conf, script):
    """Runs Dovemark's screens with a script on the settings file conf;
    returns once the script passed (fails when it ends first or fails)."""
    with open(os.path.join(top, name + ".script"), "w") as f:
        f.write(script)
    out = os.path.join(top, name + ".out")
    with open(out, "w") as f:
        program = subprocess.Popen([os.path.join(build, "app", "dovemark", "dovemark"), "--headless", "--script",
                                    os.path.join(top, name + ".script"), conf], stdout=f, stderr=subprocess.STDOUT)
    try:
        program.wait(LIMIT * 2)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()
    with open(out) as f:
        screens = f.read()
    check("script passed" in screens, f"{name}: status {program.returncode}:\n{screens}")
    return screens


def password_changed_on_setting_page(build, top, demo, user, old):
    """The owner changes the account's password on Dovemark's Setting page:
    the stand-in keeps the new one, the next plain run logs in with the
    profile, serves with the new password and says where it was set.
    (One Dovemark runs on a device at a time, so the page is used by a
    second one on a copy of the device, whose profile then replaces the
    run's, as if the run's own window had saved it.)"""
    home = demo.home
    device = os.path.join(top, "setting-page-device")
    shutil.copytree(os.path.join(home, "device"), device, ignore=shutil.ignore_patterns("*.sock"))
    conf = os.path.join(top, "setting-page.conf")
    with open(os.path.join(home, "dovemark.conf")) as f:
        text = re.sub(r"(?m)^port = .*$", "port = 0", f.read())
    text = re.sub(r"(?m)^deviceRoot = .*$", "deviceRoot = " + device, text)
    with open(conf, "w") as f:
        f.write(text)
    new = "changed on the page 1"
    screens_script(build, top, "setting-page", conf,
                   # The page once the account came (its node name is the service's).
                   "wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\nexpect text 1017 mynode\n"
                   f'set 1016 "{new}"\npress 1022\nbox 131 ok\nbox 104 ok\n'
                   "page 0\nwait 102\nmenu 57665\nbox 109 ok\n")
    demo.ctrl_c()
    check(demo.wait_exit() == 130, demo.output)
    profile = os.path.join("Program Files", "Dovemark", "Dovemark.dat")
    shutil.copyfile(os.path.join(device, profile), os.path.join(home, "device", profile))

    after = Demo(build, home, port=0, tunnel_port=0, public_port=0)
    tunnel = int(after.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    after.wait_for(rf"^  log in as {re.escape(user)} with the password set on Dovemark's Setting page")
    after.wait_for(r"\] tunnel up: ")
    check(new not in after.output, "the password set on the page on the console:\n" + after.output)
    check(get(tunnel, "/MyStorage/", f"{user}:{new}")[0] == 200, "the password set on the Setting page")
    check(get(tunnel, "/MyStorage/", f"{user}:{old}")[0] == 401, "the password before the change")
    after.ctrl_c()
    check(after.wait_exit() == 130, after.output)


NEW_USER, NEW_PASSWORD = "new@example.com", "new pass #1"


def sign_up(demo, home, mail, password):
    """A sign-up as Dovemark's wizard makes it, through the stand-in's
    account web API; the sign-up key comes from the console, in place of
    the mail a node service would send."""
    api = "https://127.0.0.1:" + re.search(r"^account_api=(\d+)$", open(os.path.join(home, "standin.ports")).read(),
                                           re.M).group(1)
    form = ["curl", "-sS", "-m", str(LIMIT), "--cacert", os.path.join(home, "pki", "standin.crt"), "-A", "DMWM",
            "-H", "Content-Type: application/x-www-form-urlencoded"]
    quoted = urllib.parse.quote
    confirm = subprocess.run(form + ["-d", f"mail_addr={quoted(mail)}&suffix=wm&location=US&lang=EN&redirect=Y",
                                     api + "/vq/vanq/api/mchk.jsp"], capture_output=True, text=True, timeout=LIMIT)
    check(confirm.stdout.startswith("https://"), f"mail check: {confirm.stdout} {confirm.stderr}")
    key = demo.wait_for(r"\] node-service stand-in: mail to " + re.escape(mail) + r": sign-up key (\S+)$").group(1)
    done = subprocess.run(form + ["-d", f"mail_addr={quoted(mail)}&password={quoted(password)}&mail_key={key}&suffix=wm",
                                  confirm.stdout.strip()], capture_output=True, text=True, timeout=LIMIT)
    check(done.stdout == "ok", f"sign-up: {done.stdout} {done.stderr}")


def signed_up_account(build, home, user, password):
    """A signed-up account outlives the run that made it, its tunnel
    reaches the node through the forwards, and the banner gives the log-in
    that works: the run's own account with its password, a signed-up one
    without the password its owner chose."""
    os.remove(os.path.join(home, "device", "Program Files", "Dovemark", "Dovemark.dat"))
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0, user=NEW_USER, password=NEW_PASSWORD)
    tunnel = int(demo.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    demo.wait_for(r"^  log in as new@example\.com with password new pass #1$")
    demo.wait_for(r"\] logged in as new@example\.com, tunnel account node-\d+$")
    demo.wait_for(rf"\] tunnel up: node address 10\.0\.2\.15, reachable at http://127\.0\.0\.1:{tunnel}/$")
    check(get(tunnel, "/MyStorage/up.bin", f"{NEW_USER}:{NEW_PASSWORD}")[0] == 200, "the signed-up account's node")
    check(get(tunnel, "/MyStorage/up.bin", f"{user}:{password}")[0] == 401, "the run's account on the new profile")
    demo.ctrl_c()
    check(demo.wait_exit() == 130, demo.output)

    # The run's own account again: Dovemark's profile logs in as the new one.
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0)
    tunnel = int(demo.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    demo.wait_for(r"^  log in as new@example\.com with the password chosen at its sign-up")
    demo.wait_for(r"\] tunnel up: ")
    check(NEW_PASSWORD not in demo.output, "the password its owner chose on the console:\n" + demo.output)
    with open(os.path.join(home, "standin-accounts.conf")) as f:
        book = f.read()
    check(NEW_PASSWORD not in book and NEW_PASSWORD.encode().hex() not in book,
          "a password a person chose is in the stand-in's book:\n" + book)
    check(get(tunnel, "/MyStorage/up.bin", f"{NEW_USER}:{NEW_PASSWORD}")[0] == 200, "the signed-up account, later")
    demo.ctrl_c()
    check(demo.wait_exit() == 130, demo.output)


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
    kept = ["pki/standin.crt", "pki/standin.key", "standin-accounts.conf", "standin.conf", "dovemark.conf",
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
    demo.wait_for(r"\] uploaded up\.bin \(97\.6K\) to " + re.escape(storage + "/") + "$")
    demo.wait_for(r"\] served GET /MyStorage/parallel\.bin$")
    check("served PUT" not in demo.output, "the upload's access line on the console:\n" + demo.output)
    check("All three addresses are on this machine" in demo.output, demo.output)
    # The main page's "Access this URL from your PC" is the product site's
    # address: it answers a browser with the addresses that reach the node.
    site = conf_value(home, "productSiteUrl")
    status, page = get(int(site.rsplit(":", 1)[1]), "/", headers={"User-Agent": "Mozilla/5.0"})
    check(status == 200 and f"http://127.0.0.1:{tunnel}/".encode() in page, f"product site: {status} {page!r}")

    demo.ctrl_c()
    ended_cleanly(demo, (local, tunnel, public))
    events = demo.output[demo.output.index("Ctrl-C stops everything."):].splitlines()[1:]
    unstamped = [line for line in events if line.strip() and line.strip() != "^C" and not STAMP.match(line.lstrip("^C"))]
    check(not unstamped, f"console lines without a time stamp: {unstamped}")

    password_change_refused(build, home, password)

    # Uploads stay between runs.
    again = Demo(build, home, port=0, tunnel_port=0, public_port=0, password=password)
    tunnel = int(again.wait_for(r"through the tunnel: +http://127\.0\.0\.1:(\d+)/$").group(1))
    again.wait_for(r"\] tunnel up: ")
    status, body = get(tunnel, "/MyStorage/up.bin", auth)
    with open(upload, "rb") as f:
        check(status == 200 and body == f.read(), f"the upload of the last run: {status}")
    sign_up(again, home, NEW_USER, NEW_PASSWORD)
    password_changed_on_setting_page(build, top, again, user, password)
    signed_up_account(build, home, user, password)


def main():
    args = arguments(__doc__, "run_test.py", counts=(1,), flags=("--in-namespace",))
    build = os.path.abspath([a for a in args if a != "--in-namespace"][0])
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
        local_port_taken(build, top)
        newcomer_run(build, top, own_namespace)
        second_client(build, top)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
