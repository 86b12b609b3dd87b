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
import ctypes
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
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(SOURCE, "scripts", "run.sh")
STAMP = re.compile(r"^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] ")
SKIP = 77
LIMIT = 60  # seconds for any one thing to happen; it normally takes one or two


class Demo:
    """One run of scripts/run.sh in a pseudo-terminal."""

    def __init__(self, build, home, display=None, **settings):
        env = dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home, TERM="dumb")
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env.update({"DOVEMARK_" + k.upper(): str(v) for k, v in settings.items()})
        self.home = home
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # Ctrl-C must reach the script as it does from a terminal,
            # whatever the test runner's own disposition.
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            # A newcomer's usual umask, which leaves new folders open to all.
            os.umask(0o022)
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


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XPerson:
    """A person at an X display: the pointer and the keys through the XTEST
    extension (as tests/ui/x_input.h gives them to the window tests), which
    the server delivers to the window under the pointer or with the focus,
    as for a real mouse and keyboard."""

    def __init__(self, display):
        x11 = self.x11 = ctypes.CDLL("libX11.so.6")
        xtst = self.xtst = ctypes.CDLL("libXtst.so.6")
        ulong, ptr = ctypes.c_ulong, ctypes.POINTER
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ulong, ptr(ulong), ptr(ulong), ptr(ptr(ulong)), ptr(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ulong, ptr(ctypes.c_char_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ulong, ptr(XWindowAttributes)]
        x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ulong, ulong, ctypes.c_int, ctypes.c_int,
                                              ptr(ctypes.c_int), ptr(ctypes.c_int), ptr(ulong)]
        x11.XStringToKeysym.restype = ulong
        x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ulong]
        x11.XkbKeycodeToKeysym.restype = ulong
        x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
        x11.XGetImage.restype = ptr(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                  ulong, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ulong]
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ulong]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ulong]
        self.display = x11.XOpenDisplay(display.encode())
        check(self.display, "cannot open the X display " + display)

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def _viewable(self):
        """The viewable top-level windows: (id, attributes, name or None)."""
        x11, d = self.x11, self.display
        root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        if not x11.XQueryTree(d, x11.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(parent),
                              ctypes.byref(children), ctypes.byref(count)):
            return []
        found = []
        for i in range(count.value):
            attributes, title = XWindowAttributes(), ctypes.c_char_p()
            if not x11.XGetWindowAttributes(d, children[i], ctypes.byref(attributes)) or attributes.map_state != 2:
                continue  # not IsViewable
            name = None
            if x11.XFetchName(d, children[i], ctypes.byref(title)) and title.value is not None:
                name = title.value.decode(errors="replace")
                x11.XFree(title)
            found.append((children[i], attributes, name))
        if children:
            x11.XFree(children)
        return found

    def window(self, name):
        """(x, y, width, height) of the viewable top-level window called
        name, or None."""
        x11, d = self.x11, self.display
        for xid, attributes, title in self._viewable():
            if title == name:
                x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
                x11.XTranslateCoordinates(d, xid, x11.XDefaultRootWindow(d), 0, 0, ctypes.byref(x), ctypes.byref(y),
                                          ctypes.byref(child))
                return x.value, y.value, attributes.width, attributes.height
        return None

    def popup_shown(self):
        """Whether a pop-up (a window the window manager never sees, as a
        menu) is on the screen."""
        return any(attributes.override_redirect for _, attributes, _ in self._viewable())

    def pixels(self, x, y, width, height):
        """The colours (red, green, blue) of a rectangle of the screen."""
        image = self.x11.XGetImage(self.display, self.x11.XDefaultRootWindow(self.display), x, y, width, height,
                                   0xffffffff, 2)  # ZPixmap
        check(image, "the screen cannot be read")
        i = image.contents
        out = [(i.data[row * i.bytes_per_line + col * 4 + 2], i.data[row * i.bytes_per_line + col * 4 + 1],
                i.data[row * i.bytes_per_line + col * 4]) for row in range(height) for col in range(width)]
        self.x11.XFree(i.data)
        self.x11.XFree(image)
        return out

    def wait_window(self, name, limit=LIMIT):
        deadline = time.monotonic() + limit
        while (found := self.window(name)) is None and time.monotonic() < deadline:
            time.sleep(0.1)
        check(found, f"no window {name!r} within {limit} s")
        return found

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def click(self, x, y):
        self.move(x, y)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XSync(self.display, 0)

    def _press(self, keysym, shifted=False):
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        shift = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(b"Shift_L")) if shifted else 0
        for keycode, down in ((shift, 1), (code, 1), (code, 0), (shift, 0)):
            if keycode:
                self.xtst.XTestFakeKeyEvent(self.display, keycode, down, 0)
        self.x11.XSync(self.display, 0)

    def key(self, name, shifted=False):
        """A key by its X name ("Return", "Tab", "Up", "space")."""
        self._press(self.x11.XStringToKeysym(name.encode()), shifted)

    def type(self, text):
        """Printable ASCII, each character as its key (with Shift where its
        key needs it)."""
        for ch in text:
            sym = ord(ch)
            code = self.x11.XKeysymToKeycode(self.display, sym)
            self._press(sym, self.x11.XkbKeycodeToKeysym(self.display, code, 0, 0) != sym)


class DovemarkWindow:
    """Dovemark's window at its phone size (240x320, scale 2) as a person
    sees it: the controls where the dialog templates (app/res) put them,
    below the caption; the soft keys at the bottom; a message box across
    the middle, its title bar in the caption's blue. What it shows is read from the
    screen, so that the person acts only once the window shows what the
    action needs."""

    CAPTION = MENU_BAR = 26  # 13 pixels a scale step
    TEMPLATES = os.path.join(SOURCE, "app", "res", "ui_resources.cpp")

    def __init__(self, person):
        self.person = person
        self.x, self.y, self.width, self.height = person.wait_window("Dovemark")
        self.wait(lambda: self.colours(4, 4, 1, 1)[0] != (0, 0, 0), "the window drawn")
        self.blue = self.colours(4, 4, 1, 1)[0]  # the caption's

    def colours(self, x, y, width, height):
        return self.person.pixels(self.x + x, self.y + y, width, height)

    def wait(self, condition, what, limit=LIMIT):
        deadline = time.monotonic() + limit
        while not condition():
            check(time.monotonic() < deadline, f"the window did not show {what} within {limit} s")
            time.sleep(0.05)

    def control(self, dialog, control):
        """(x, y, width, height) of a control of a dialog template."""
        with open(self.TEMPLATES) as f:
            text = f.read()
        start = text.index("DialogTemplate{" + dialog + ",")
        block = text[start:text.find("DialogTemplate{", start + 1)]
        found = re.search(r"\(\s*" + str(control) + r",(?:\s*\"[^\"]*\",)?\s*\{(\d+), (\d+), (\d+), (\d+)\}", block)
        check(found, f"no control {control} in {dialog}")
        x, y, width, height = map(int, found.groups())
        return x, y + self.CAPTION, width, height

    @classmethod
    def labels(cls, dialog):
        """The texts of a dialog template's labels."""
        with open(cls.TEMPLATES) as f:
            text = f.read()
        start = text.index("DialogTemplate{" + dialog + ",")
        block = text[start:text.find("DialogTemplate{", start + 1)]
        return re.findall(r"\bLabel\(\"([^\"]*)\"", block)

    def click_control(self, dialog, control):
        x, y, width, height = self.control(dialog, control)
        self.person.click(self.x + x + width // 2, self.y + y + height // 2)

    def label_dark(self, dialog, control):
        """Whether a button's label is drawn dark: the button is enabled."""
        return any(max(c) < 60 for c in self.colours(*self.control(dialog, control)))

    def left_key_labelled(self):
        return any(min(c) > 200 for c in self.colours(4, self.height - self.MENU_BAR + 4, self.width // 2 - 8,
                                                      self.MENU_BAR - 8))

    def click_menu_key(self):
        self.person.click(self.x + self.width * 3 // 4, self.y + self.height - self.MENU_BAR // 2)

    def box_shown(self):
        """A message box: a row across the middle third (below the main
        page's top picture) in the caption's blue."""
        colours = self.colours(0, self.height // 3, self.width, self.height // 3)
        rows = (colours[i:i + self.width] for i in range(0, len(colours), self.width))
        return any(row.count(self.blue) > self.width // 2 for row in rows)


def start_xvfb():
    """A virtual X server of the test's own: (display, process), or None
    without Xvfb. It picks a free display number itself."""
    if not shutil.which("Xvfb"):
        return None
    ready, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "800x700x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while select.select([ready], [], [], LIMIT)[0] and (data := os.read(ready, 16)):
        number += data
        if number.endswith(b"\n"):
            break
    os.close(ready)
    check(number.strip().isdigit(), "Xvfb did not start")
    return ":" + number.decode().strip(), server


def private(path, flags):
    """An opener for a file its owner alone may read or write (a copy of
    the run's settings holds the password; Dovemark refuses it open to
    others)."""
    return os.open(path, flags, 0o600)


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


def stopped_last(demo):
    """Dovemark's own last lines come before the run's closing line, which
    is the last."""
    lines = [line for line in demo.output.splitlines() if line.strip()]
    check(lines and lines[-1].endswith("] interrupted; everything stopped"), "not the last line:\n" + demo.output)
    check(any(re.search(r"\] stopped$", line) for line in lines[:-1]), "no stopped event before it:\n" + demo.output)


def ended_cleanly(demo, ports):
    status = demo.wait_exit()
    check(status == 130, f"Ctrl-C ended with status {status}, not 130:\n{demo.output}")
    stopped_last(demo)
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
    the same setting (not its settings file's key: the run writes the file
    again each time) and says that it tries the port again, and the run's
    failure is its last line: Dovemark is stopped and its last lines are
    shown first, so that none of them follows the failure as if the run
    went on."""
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
                    r"tried again every 3 s \(every 30 s after a minute\) until it listens "
                    r"\(.*set DOVEMARK_PORT to another port\)", console), console)
    lines = [line for line in output.splitlines() if line.strip()]
    check(lines and lines[-1].startswith(f"run.sh: Dovemark cannot listen on 127.0.0.1:{port}: "),
          "the failure is not the run's last line:\n" + output)
    check(any(re.search(r"\] stopped$", line) for line in lines[:-1]), "Dovemark's stop not shown first:\n" + output)
    check("dovemark.conf" not in output and '"port"' not in output, "advice to change the file the run rewrites:\n" + output)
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
    with open(os.path.join(top, "second.conf"), "w", opener=private) as f:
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
        # The local listener serves on: the console says which server stopped.
        demo.wait_for(r"\] the tunnel's server stopped; the local one goes on serving$")
        check(not re.search(r"\] (stopping server\.\.\.|server stopped)$", demo.output, re.M),
              "the whole server reads as stopped:\n" + demo.output)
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


def run_to_end(build, home, path=None, **settings):
    """(status, output) of a run that is to end by itself. Output goes to
    a file, not a pipe: the status comes as the script ends, not once
    everything that held its output has. path: folders put before PATH."""
    env = dict(os.environ, DOVEMARK_PREBUILT=build, DOVEMARK_HOME=home)
    if path:
        env["PATH"] = path + os.pathsep + env["PATH"]
    env.update({"DOVEMARK_" + k.upper(): str(v) for k, v in settings.items()})
    with tempfile.TemporaryFile(mode="w+") as out:
        status = subprocess.run(["bash", RUN], env=env, stdout=out, stderr=subprocess.STDOUT, timeout=LIMIT).returncode
        out.seek(0)
        return status, out.read()


def run_with_public_port_taken(build, home, path=None, **settings):
    """(status, output) of a run that stops at the stand-in's start, with
    the public port held by another program: after the run folder is set
    up for the run, before Dovemark starts."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(4)
    try:
        status, output = run_to_end(build, home, path, port=0, tunnel_port=0, public_port=holder.getsockname()[1],
                                    **settings)
    finally:
        holder.close()
    check(status == 1 and "DOVEMARK_PUBLIC_PORT" in output and "Dovemark is running" not in output,
          f"a run with the public port taken: status {status}:\n{output}")
    return status, output


def bad_port_settings(build, top):
    """A port setting that is no port stops the run with one message that
    names the setting, before anything changes."""
    home = os.path.join(top, "bad-port")
    for setting in ("port", "tunnel_port", "public_port"):
        for value in ("99999", "80a", "-1"):
            status, output = run_to_end(build, home, **{setting: value})
            name = "DOVEMARK_" + setting.upper()
            check(status == 1, f"{name}={value}: status {status}:\n{output}")
            check(output == f'run.sh: {name} must be a port number from 0 to 65535, not "{value}"\n',
                  f"{name}={value}: not one message:\n{output}")
    check(not os.path.exists(os.path.join(home, "device")), "a refused setting changed the run folder")


def newer_cp(top):
    """A folder whose cp acts as newer coreutils' does: -n fails (status 1)
    where a file exists, after copying the others."""
    folder = os.path.join(top, "newer-cp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "cp"), "w") as f:
        f.write("""#!/bin/bash
args=() noclobber=''
for a; do [[ $a == -n ]] && noclobber=1 || args+=("$a"); done
[[ -n $noclobber ]] || exec /bin/cp "$@"
target=${args[-1]} status=0
for source in "${args[@]:0:${#args[@]}-1}"; do
  if [[ -e $target/${source##*/} || ( ! -d $target && -e $target ) ]]; then
    echo "cp: not replacing '$target/${source##*/}'" >&2
    status=1
  else
    /bin/cp "$source" "$target" || status=$?
  fi
done
exit $status
""")
    os.chmod(os.path.join(folder, "cp"), 0o755)
    return folder


def program_pictures_kept(build, top):
    """A run in a folder that has the program's pictures already keeps
    them and goes on, whatever cp -n does where a file exists."""
    home = os.path.join(top, "pictures")
    run_with_public_port_taken(build, home)
    logo = os.path.join(home, "device", "Program Files", "Dovemark", sorted(
        os.listdir(os.path.join(SOURCE, "app", "res", "program")))[0])
    with open(logo, "ab") as f:
        f.write(b"kept")
    _, output = run_with_public_port_taken(build, home, newer_cp(top))
    check("stopped: the command at line" not in output, output)
    with open(logo, "rb") as f:
        check(f.read().endswith(b"kept"), "a program picture in the run folder was replaced")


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


def screens_on_copy(build, top, home, name, script):
    """Runs Dovemark's screens with a script on a copy of the run's device
    (one Dovemark runs on a device at a time) with the run's settings and
    a local port of its own, while the run goes on; returns the copy's
    folder."""
    device = os.path.join(top, name + "-device")
    shutil.copytree(os.path.join(home, "device"), device, ignore=shutil.ignore_patterns("*.sock"))
    conf = os.path.join(top, name + ".conf")
    with open(os.path.join(home, "dovemark.conf")) as f:
        text = re.sub(r"(?m)^port = .*$", "port = 0", f.read())
    with open(conf, "w", opener=private) as f:
        f.write(re.sub(r"(?m)^deviceRoot = .*$", "deviceRoot = " + device, text))
    screens_script(build, top, name, conf, script)
    return device


def password_changed_on_setting_page(build, top, demo, user, old):
    """The owner changes the account's password on Dovemark's Setting page:
    the stand-in keeps the new one, the next plain run logs in with the
    profile, serves with the new password and says where it was set.
    (One Dovemark runs on a device at a time, so the page is used by a
    second one on a copy of the device, whose profile then replaces the
    run's, as if the run's own window had saved it.)"""
    home = demo.home
    new = "changed on the page 1"
    device = screens_on_copy(build, top, home, "setting-page",
                             # The page once the account came (its node name is the service's).
                             "wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\nexpect text 1017 mynode\n"
                             f'set 1016 "{new}"\npress 1022\nbox 131 ok\nbox 326 ok\n'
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

    # A wrong password is refused naming the account the profile logs in
    # with, not the run's.
    status, output = run_to_end(build, home, password="wrongpw", port=0, tunnel_port=0, public_port=0)
    check(status == 1 and f"differs from the password of {NEW_USER} that Dovemark" in output and
          user not in output, f"a wrong password for the signed-up profile: status {status}:\n{output}")

    # A run that ends before Dovemark logs in empties the log; the next
    # run still knows which account the profile logs in as.
    run_with_public_port_taken(build, home)
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0, password=NEW_PASSWORD)
    demo.wait_for(r"^  log in as new@example\.com with the password chosen at its sign-up")
    check("differs from the password" not in demo.output, demo.output)
    demo.ctrl_c()
    check(demo.wait_exit() == 130, demo.output)


def first_start_hint(demo):
    """The fields the first start's hint names, with what to type in each."""
    hint = demo.wait_for(r"^and enter\n((?:  \S.*\n)+)\(").group(1)
    fields = dict(re.findall(r"^  (\S+(?: \S+)*?) {2,}(\S+)$", hint, re.M))
    check(fields, "the hint names no fields:\n" + hint)
    return fields


def window_run(build, top):
    """The demo in a window, as a person at a desktop meets it on a first
    start: the wizard's set-up filled in with the mouse and the keys, with
    a typo in the password first (the stand-in's console line says whose
    log-in it refused and why, never the password), the addresses before
    Dovemark's own lines, and Menu, Quit, OK, the normal end: status 0,
    said so, everything stopped."""
    started = start_xvfb()
    if started is None:
        print("skipped: the run with a window needs Xvfb (scripts/install-deps.sh)")
        return
    display, xvfb = started
    person = None
    try:
        # Ctrl-C while the wizard is open: Dovemark's last lines, then the run's.
        wizard = Demo(build, os.path.join(top, "wizard"), display=display, port=0, tunnel_port=0, public_port=0)
        first_start_hint(wizard)
        person = XPerson(display)
        DovemarkWindow(person)
        wizard.ctrl_c()
        check(wizard.wait_exit() == 130, wizard.output)
        stopped_last(wizard)
        person.close()
        person = None

        home = os.path.join(top, "window")
        demo = Demo(build, home, display=display, port=0, tunnel_port=0, public_port=0)
        # The hint says what to type into the set-up page's fields, each
        # named as the page labels it.
        fields = first_start_hint(demo)
        labels = DovemarkWindow.labels("IDD_SIGNUP3")
        check(all(name in labels for name in fields),
              f"the hint names fields the set-up page does not show ({labels}): {list(fields)}\n{demo.output}")
        user, password = fields["Mail Address"], fields["Password"]
        person = XPerson(display)
        window = DovemarkWindow(person)
        # The wizard's first page: Enter presses its Set-up button.
        person.move(window.x + window.width // 2, window.y + window.height // 2)
        person.key("Return")
        window.wait(window.left_key_labelled, "the set-up page (its \"Back\" key)")
        ok = ("IDD_SIGNUP3", 1030)
        check(not window.label_dark(*ok), "the set-up page's OK is enabled while its edits are empty")

        def set_up(first, typed):
            # Into the name; Tab moves to the next edit and selects its text.
            window.click_control("IDD_SIGNUP3", 1031)
            if first:
                person.type("Owner")
                person.key("Tab")
                person.type(user)
                person.key("Tab")
            else:
                person.key("Tab")
                person.key("Tab")
            person.type(typed)
            window.wait(lambda: window.label_dark(*ok), "OK enabled")
            window.click_control(*ok)

        typo = password[:-1] + ("1" if password[-1] == "0" else "0")
        set_up(True, typo)
        demo.wait_for(r"\] node-service stand-in: log-in of " + re.escape(user) + r" refused: wrong password$")
        window.wait(window.box_shown, "the box \"Unauthorized account.\"")
        person.key("Return")
        window.wait(lambda: not window.box_shown(), "the box closed")
        set_up(False, password)
        demo.wait_for(r"^Dovemark is running\. Open in a browser:$")
        demo.wait_for(r"\] tunnel up: ")
        output = demo.output
        check(typo not in output, "the mistyped password on the console:\n" + output)
        banner = output.index("Dovemark is running. Open in a browser:")
        check(output.index("refused: wrong password") < banner, output)
        for line in (r"\] logged in as " + re.escape(user) + ", tunnel account node$", r"\] tunnel up: "):
            found = re.search(line, output, re.M)
            check(found and found.start() > banner, f"{line!r} before the addresses:\n{output}")

        # Menu, Quit (the last item but one), and OK in the box that asks.
        check(not window.box_shown(), "a box over the main page")
        window.click_menu_key()
        window.wait(person.popup_shown, "the menu")
        for key in ("Up", "Up", "Return"):
            person.key(key)
        window.wait(window.box_shown, "the box \"Are you sure you want to quit?\"")
        person.key("Return")
        status = demo.wait_exit()
        check(status == 0, f"Quit ended the run with status {status}:\n{demo.output}")
        check(re.search(r"\] Dovemark was quit; everything stopped$", demo.output, re.M), demo.output)
        check("run.sh:" not in demo.output, demo.output)
        check(lock_free(home) and not left_running(home), f"left running: {programs_of(home)}")
    finally:
        if person:
            person.close()
        xvfb.kill()
        xvfb.wait()


def auto_login_off(build, top):
    """A profile whose Auto Login and Public mode are off (unticked on the
    Setting page; the banner then says the public website is off):
    Dovemark logs in to the account service and then serves only once its
    person presses "Log in". Without a window nobody can: the run says so
    and ends; with one, the run says what Dovemark waits for and waits as
    long as the person takes (well past the 30 s it gives a start), then
    serves."""
    home = os.path.join(top, "no-auto-login")
    demo = Demo(build, home, port=0, tunnel_port=0, public_port=0)
    demo.wait_for(r"\] tunnel up: ")
    device = screens_on_copy(build, top, home, "no-auto-login",
                             "wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\ncheck 1035 off\ncheck 1036 off\n"
                             "press 1022\nbox 104 ok\npage 0\nwait 102\nmenu 57665\nbox 109 ok\n")
    demo.ctrl_c()
    check(demo.wait_exit() == 130, demo.output)
    profile = os.path.join("Program Files", "Dovemark", "Dovemark.dat")
    shutil.copyfile(os.path.join(device, profile), os.path.join(home, "device", profile))

    status, output = run_to_end(build, home, port=0, tunnel_port=0, public_port=0)
    check(status == 1 and "run.sh: Auto Login is off in Dovemark's profile in " + home in output and
          "without a window nobody can press it" in output, f"without a window: status {status}:\n{output}")
    check(lock_free(home) and not left_running(home), f"left running: {programs_of(home)}")

    started = start_xvfb()
    if started is None:
        print("skipped: the run with Auto Login off in a window needs Xvfb (scripts/install-deps.sh)")
        return
    display, xvfb = started
    person = None
    try:
        demo = Demo(build, home, display=display, port=0, tunnel_port=0, public_port=0)
        demo.wait_for(r"^Auto Login is off in Dovemark's profile: Dovemark waits for \"Log in\" on its$")
        person = XPerson(display)
        window = DovemarkWindow(person)
        # Longer than a start may take without a person.
        with demo.changed:
            demo.changed.wait_for(lambda: demo.status is not None, 35)
        check(demo.status is None and "run.sh:" not in demo.output, "the run did not wait:\n" + demo.output)
        check("Dovemark is running" not in demo.output, "addresses before anything serves:\n" + demo.output)
        # The main page's "Log in" ({121, 192, 117, 24}, below the caption
        # and the sheet's row of tabs, 20 pixels).
        person.click(window.x + 121 + 117 // 2, window.y + window.CAPTION + 20 + 192 + 24 // 2)
        demo.wait_for(r"^Dovemark is running\. Open in a browser:$")
        # Public mode was unticked with Auto Login: the banner says so,
        # and counts the addresses that serve.
        demo.wait_for(r"^  public website \(no log-in\):  off \(Public mode is unticked on Dovemark's Setting page\)$")
        demo.wait_for(r"Ctrl-C stops everything\.$")
        check(re.search(r"^Both addresses are on this machine: the one through the tunnel is$", demo.output, re.M) and
              "three addresses" not in demo.output, "the addresses while Public mode is off:\n" + demo.output)
        demo.wait_for(r"\] tunnel up: ")
        # The public address answers as for an offline node, saying why.
        with open(os.path.join(home, "standin.ports")) as f:
            public = int(re.search(r"^slirp_forward_80=(\d+)$", f.read(), re.M).group(1))
        status, page = get(public, "/")
        check(status == 503 and b"publishes no public website" in page, f"public website while off: {status} {page!r}")
        demo.ctrl_c()
        check(demo.wait_exit() == 130, demo.output)
        stopped_last(demo)
    finally:
        if person:
            person.close()
        xvfb.kill()
        xvfb.wait()


def mailed_link(build, top, demo):
    """The file manager's Send: the stand-in's console shows the mail in
    place of sending it, and its link fetches the file through the demo's
    public address. (The send is made by a second Dovemark on a copy of the
    device, as on the Setting page below; its shared copy then joins the
    run's public folder, as if the run's own window had made it.)"""
    home = demo.home
    storage = os.path.join(home, "device", "My Documents", "MyStorage")
    data = b"sent by mail " + os.urandom(8).hex().encode()
    with open(os.path.join(storage, "send.txt"), "wb") as f:
        f.write(data)
    device = screens_on_copy(build, top, home, "send",
                             "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n"
                             "choose 1047 send.txt\npress 1047\nwait 159\npress 1051\nwait 161\n"
                             "set 1021 friend@example.com\npress 1060\nbox 118 ok\ngone 161\n"
                             "wait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n")
    link = demo.wait_for(r"\] node-service stand-in: mail from \S+ to friend@example\.com: .* (http://\S+)$").group(1)
    share = os.path.join("My Documents", "public_html", "Share")
    os.makedirs(os.path.join(home, "device", share), exist_ok=True)
    for name in os.listdir(os.path.join(device, share)):
        shutil.copyfile(os.path.join(device, share, name), os.path.join(home, "device", share, name))
    # The run's Dovemark logs in again once the second one is gone.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    deadline = time.monotonic() + LIMIT
    while True:
        try:
            with opener.open(link, timeout=LIMIT) as reply:
                got = (reply.status, reply.read())
        except (OSError, urllib.error.HTTPError) as e:
            got = (repr(e), b"")
        if got[0] == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    check(got == (200, data), f"the mailed link {link}: {got[0]}\n{demo.output}")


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
    # The demo makes its private folders private from the start: Dovemark
    # finds none open to shut (and has nothing to say about it).
    with open(os.path.join(home, "dovemark.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    check("open to other users" not in log and "open to other users" not in demo.output,
          "a fresh demo's private folder was made open:\n" + log)
    check(os.stat(storage).st_mode & 0o777 == 0o700, f"MyStorage is {oct(os.stat(storage).st_mode & 0o777)}")
    # What goes to the public folder stays readable, although the demo's
    # programs run under umask 077; so do the folders on the way.
    website = os.path.join(home, "device", "My Documents", "public_html")
    for folder in (os.path.join(home, "device"), os.path.dirname(website), website,
                   os.path.join(website, "Share"), os.path.join(website, "photos")):
        mode = os.stat(folder).st_mode & 0o777
        check(mode == 0o755, f"{folder} is {oct(mode)}")

    # The page's two header buttons: the local one the real local port,
    # the global one the tunnel address; the same page both ways.
    for port in (local, tunnel):
        status, page = get(port, "/", auth)
        check(status == 200, f"root page through {port}: {status}")
        page = page.decode()
        check(f'href="http://127.0.0.1:{local}/#">Local IP' in page, "local button:\n" + page)
        check(f'href="http://127.0.0.1:{tunnel}/#">QX' in page, "tunnel button:\n" + page)

    # The public website without a log-in: the start page the program
    # wrote from the template it ships (the demo brings none of its own),
    # every field filled in. The private folder asks for a log-in.
    deadline = time.monotonic() + LIMIT
    while True:
        status, page = get(public, "/")
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check(status == 200 and b"served from a phone by Dovemark" in page and not re.search(rb"%[A-Za-z0-9%]", page),
          f"public website: {status} {page!r}")
    check(get(tunnel, "/MyStorage/")[0] == 401, "the private folder served without a log-in")
    # The login page a log-in wrote into the private folder: its links
    # name the demo's own addresses, and each reaches the node.
    status, page = get(tunnel, "/MyStorage/login.html", auth)
    check(status == 200, f"login page: {status} {page!r}")
    links = {m.group(1).decode() for m in re.finditer(rb'href="(http://[^"]*)"', page)}
    check(links, f"no links on the login page: {page!r}")
    for link in sorted(links):
        target = re.fullmatch(r"http://127\.0\.0\.1:(\d+)(/.*)", link)
        check(target and int(target.group(1)) in (local, tunnel, public), f"a login page link elsewhere: {link}")
        status, _ = get(int(target.group(1)), target.group(2), auth)
        check(status in (200, 403), f"the login page's link {link}: {status}")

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
    # Each request's line names the listener that served it.
    demo.wait_for(r"\] tunnel 8080: uploaded up\.bin \(97\.6K\) to " + re.escape(storage + "/") + "$")
    demo.wait_for(r"\] tunnel 8080: served GET /MyStorage/parallel\.bin$")
    check("served PUT" not in demo.output, "the upload's access line on the console:\n" + demo.output)
    # A file of a few bytes, uploaded and deleted with the page's forms:
    # its size in bytes, and the delete by the address the browser used
    # (the access log keeps the file's path on the device).
    small = os.path.join(top, "small.txt")
    with open(small, "wb") as f:
        f.write(b"hello\n")
    up = subprocess.run(["curl", "-sS", "-m", str(LIMIT), "-u", auth, "-F", f"File=@{small}", "-o", "/dev/null",
                         "-w", "%{http_code}", f"http://127.0.0.1:{local}/MyStorage/"],
                        capture_output=True, text=True, timeout=LIMIT * 2)
    check(up.stdout == "200", f"small upload: {up.stdout} {up.stderr}")
    demo.wait_for(r"\] local network: uploaded small\.txt \(6 bytes\) to " + re.escape(storage + "/") + "$")
    status, _ = get(tunnel, "/MyStorage/", auth, method="POST", body="eid=small.txt&delete=Delete",
                    headers={"Content-Type": "application/x-www-form-urlencoded"})
    check(status == 200 and not os.path.exists(os.path.join(storage, "small.txt")), f"delete: {status}")
    demo.wait_for(r"\] tunnel 8080: deleted /MyStorage/small\.txt$")
    check("\\My Documents\\" not in demo.output, "a device path on the console:\n" + demo.output)
    with open(os.path.join(storage, "accesslog.txt"), encoding="utf-8", errors="replace") as f:
        check("] DEL \\My Documents\\MyStorage\\small.txt\n" in f.read(), "no DEL line in the access log")
    check("All three addresses are on this machine" in demo.output, demo.output)
    # The main page's "Access this URL from your PC" is the product site's
    # address: it answers a browser with the addresses that reach the node.
    site = conf_value(home, "productSiteUrl")
    status, page = get(int(site.rsplit(":", 1)[1]), "/", headers={"User-Agent": "Mozilla/5.0"})
    check(status == 200 and f"http://127.0.0.1:{tunnel}/".encode() in page, f"product site: {status} {page!r}")

    demo.ctrl_c()
    ended_cleanly(demo, (local, tunnel, public))
    with open(os.path.join(home, "dovemark.log"), encoding="utf-8", errors="replace") as f:
        check("Can't open file" not in f.read(), "a start-page box in the demo")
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
    mailed_link(build, top, again)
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
        bad_port_settings(build, top)
        program_pictures_kept(build, top)
        auto_login_off(build, top)
        forward_port_taken(build, top)
        local_port_taken(build, top)
        newcomer_run(build, top, own_namespace)
        second_client(build, top)
        window_run(build, top)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
