#!/usr/bin/python3
"""An installation as its owner makes one: cmake --install of this build
tree into a new prefix, moved elsewhere (or, when it is given, copied:
the test changes what it works on), a device set up by the installed
installhook-run (which finds its hook in the program's plug-in folder),
and the installed dovemark started from a settings file made from the
installed example, logging in through the node-service stand-in (its
program from this build tree; it is no part of an installation). The
log-in writes the login page and the start page from the installed
templates, and neither the program's output nor its log says "Can't open
file", and the pages and the console name the account's node, which is
not the example's (as after a rename). The installed SDK headers and
library build a program. The
installed program's usage and its word on missing settings name the
installed settings example, not the sources'. The install, made under umask 000, leaves every
folder 0755, the programs 0755 and every other file 0644, and the library carries its
versioned SONAME with its links. The README's install
lines, run as written under umask 000, leave nothing that another user
may write and nothing of the owner's readable by another user, and the start they end with refuses
the example's placeholder password.

  install_test.py BUILD_DIR [PREFIX]

PREFIX: an installation of BUILD_DIR made already (the test command's
tree without the tests makes one); the test checks that one instead of
installing its own.

Exit status 77 means the test was skipped (openssl, which makes the
stand-in's certificate, is missing).
"""
import filecmp
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from script_args import arguments  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SKIP = 77
LIMIT = 120  # seconds for any one thing to happen; it normally takes a few
MAIL, PASSWORD = "owner@example.com", "owner-pass-1"
NODE = "renamed-node"  # the account's node; the example names mynode


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_until(condition, what, limit=LIMIT):
    deadline = time.monotonic() + limit
    while not condition():
        check(time.monotonic() < deadline, f"no {what} within {limit} s")
        time.sleep(0.1)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def cache_value(build, key):
    """A value of the build tree's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"^{re.escape(key)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise AssertionError(f"{key} is not in the build tree's cache")


def install(build, prefix, installed, moved):
    """cmake --install into prefix, unless it is installed already; then
    the installation moved (or, when it was given, copied) to moved, where
    the test works. Its folders by their role."""
    if not installed:
        # Under the most open umask: what the install makes must not
        # depend on it.
        done = subprocess.run([cache_value(build, "CMAKE_COMMAND"), "--install", build, "--prefix", prefix],
                              capture_output=True, text=True, preexec_fn=lambda: os.umask(0))
        check(done.returncode == 0, "cmake --install failed:\n" + done.stdout + done.stderr)
        installed_modes(prefix, True)
        os.rename(prefix, moved)
    else:
        installed_modes(prefix, False)
        shutil.copytree(prefix, moved, symlinks=True)
    prefix = moved
    dirs = {role: os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_" + role.upper() + "DIR"))
            for role in ("bin", "lib", "include", "dataroot")}
    # An empty data folder is the data root (GNUInstallDirs).
    dirs["data"] = os.path.join(prefix, cache_value(build, "CMAKE_INSTALL_DATADIR") or dirs["dataroot"])
    for program in ("dovemark", "installhook-run"):
        check(os.access(os.path.join(dirs["bin"], program), os.X_OK), f"no {program} installed in {dirs['bin']}")
    check(os.path.isfile(os.path.join(dirs["lib"], "libQXStack.so")), f"no libQXStack.so installed in {dirs['lib']}")
    library_links(dirs["lib"])
    # The hook is the program's plug-in, not a library for all.
    plugins = os.path.join(dirs["lib"], "dovemark")
    check(os.path.isfile(os.path.join(plugins, "libinstallhook.so")), f"no libinstallhook.so installed in {plugins}")
    check(not os.path.exists(os.path.join(dirs["lib"], "libinstallhook.so")),
          f"libinstallhook.so is installed in the library folder {dirs['lib']}")
    share = os.path.join(dirs["data"], "dovemark")
    for installed, source in ((os.path.join(dirs["include"], "QXStack"), "lib/sdk/include"),
                              (os.path.join(share, "program"), "app/res/program"),
                              (os.path.join(share, "auth"), "app/res/auth")):
        names = sorted(os.listdir(os.path.join(SOURCE, source)))
        check(os.path.isdir(installed) and sorted(os.listdir(installed)) == names,
              f"{installed} does not hold the files of {source}")
        _, differ, errors = filecmp.cmpfiles(installed, os.path.join(SOURCE, source), names, shallow=False)
        check(not differ and not errors, f"installed files differ from {source}: {differ + errors}")
    check(os.path.isfile(os.path.join(share, "dovemark.conf.example")), "no settings example installed")
    # The programs take the installed library, not the build tree's.
    for program in ("dovemark",):
        ldd = subprocess.run(["ldd", os.path.join(dirs["bin"], program)], capture_output=True, text=True).stdout
        found = re.search(r"libQXStack\.so\.1 => (\S+)", ldd)
        check(found and os.path.realpath(found.group(1)) == os.path.realpath(os.path.join(dirs["lib"], "libQXStack.so")),
              f"{program} does not load the installed libQXStack.so:\n{ldd}")
    return dirs, share


def installed_modes(prefix, made_prefix):
    """Every folder of an installation (made under umask 000 by the test,
    or by scripts/test.sh) is 0755, every program 0755 and every other
    file (the libraries too) 0644: no other user may replace what the
    programs run or load. The prefix's own folder counts where the install made
    it."""
    wrong = []
    if made_prefix and os.stat(prefix).st_mode & 0o7777 != 0o755:
        wrong.append(f"{oct(os.stat(prefix).st_mode & 0o7777)} {prefix}/")
    for folder, subfolders, names in os.walk(prefix):
        for name in subfolders + names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                continue
            if stat.S_ISDIR(st.st_mode):
                want = 0o755
            else:
                want = 0o755 if os.path.relpath(path, prefix).split(os.sep)[0] == "bin" else 0o644
            if st.st_mode & 0o7777 != want:
                wrong.append(f"{oct(st.st_mode & 0o7777)} (not {oct(want)}) {path}{'/' if stat.S_ISDIR(st.st_mode) else ''}")
    check(not wrong, "installed with the wrong mode:\n" + "\n".join(wrong))


def library_links(lib):
    """libQXStack.so carries the SONAME of its version node, and the
    installed names lead to the one file: .so to .so.1, .so.1 to
    .so.1.0.0."""
    for name, target in (("libQXStack.so", "libQXStack.so.1"), ("libQXStack.so.1", "libQXStack.so.1.0.0")):
        path = os.path.join(lib, name)
        check(os.path.islink(path) and os.readlink(path) == target,
              f"{path} is not a link to {target}" + (f" (it leads to {os.readlink(path)})"
                                                      if os.path.islink(path) else ""))
    real = os.path.join(lib, "libQXStack.so.1.0.0")
    check(os.path.isfile(real) and not os.path.islink(real), f"no {real}")
    dynamic = subprocess.run(["readelf", "-d", real], capture_output=True, text=True).stdout
    check(re.search(r"\(SONAME\)\s+Library soname: \[libQXStack\.so\.1\]", dynamic),
          f"{real} has not the SONAME libQXStack.so.1:\n{dynamic}")


def names_installed_example(dirs, share, top):
    """The usage, and what is missing from a settings file, point to the
    example where it is installed."""
    example = os.path.join(os.path.realpath(share), "dovemark.conf.example")
    program = os.path.join(dirs["bin"], "dovemark")
    usage = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=LIMIT)
    check(usage.returncode == 0 and f"\n  {example}\n" in usage.stdout,
          f"the installed usage does not name {example}:\n{usage.stdout}{usage.stderr}")
    empty = os.path.join(top, "empty.conf")
    with open(empty, "w") as f:
        f.write("myStorageFolder = \\My Documents\\MyStorage\\\n")
    missing = subprocess.run([program, empty], capture_output=True, text=True, timeout=LIMIT)
    said = missing.stdout + missing.stderr
    check(missing.returncode == 2 and "qgid is not set" in said and f"({example} lists every setting)" in said,
          f"the installed program does not name {example} for what is missing:\n{said}")
    for text, what in ((usage.stdout, "usage"), (said, "word on missing settings")):
        check("app/dovemark/" not in text, f"the installed {what} names the sources' example:\n{text}")


def sdk_program(build, dirs, top):
    """A program written against the installed headers links with the
    installed library and runs with it."""
    source = os.path.join(top, "sdk_user.cpp")
    with open(source, "w") as f:
        f.write('#include <Quexway.h>\n'
                'int main() {\n'
                '  auto* sdk = Kstn::QX::Sdk::QuexwayCreator::CreateSingletonSdk();\n'
                '  return sdk && sdk->GetState() == Kstn::QX::Sdk::QX_STATE_UNINITIALISED ? 0 : 1;\n'
                '}\n')
    program = os.path.join(top, "sdk_user")
    done = subprocess.run([cache_value(build, "CMAKE_CXX_COMPILER"), "-std=c++20",
                           "-I" + os.path.join(dirs["include"], "QXStack"), source,
                           "-L" + dirs["lib"], "-Wl,-rpath," + dirs["lib"], "-lQXStack", "-o", program],
                          capture_output=True, text=True)
    check(done.returncode == 0, "a program against the installed SDK does not build:\n" + done.stderr)
    ran = subprocess.run([program], capture_output=True, text=True, timeout=LIMIT)
    check(ran.returncode == 0, f"the SDK program ended with {ran.returncode}:\n{ran.stdout}{ran.stderr}")


def set_up_device(dirs, share, device):
    """The installed installhook-run copies the installed program files
    (one of them marked here, to tell it from the sources' copy)."""
    with open(os.path.join(share, "program", "login.html.base"), "a") as f:
        f.write("<!-- installed copy -->\n")
    done = subprocess.run([os.path.join(dirs["bin"], "installhook-run"), "--device-root", device, "--answer", "no"],
                          capture_output=True, text=True, timeout=LIMIT)
    check(done.returncode == 0, "installhook-run failed:\n" + done.stdout + done.stderr)
    program = os.path.join(device, "Program Files", "Dovemark")
    for name in os.listdir(os.path.join(share, "program")):
        check(f"copied {name}\n" in done.stdout, f"installhook-run did not copy {name}:\n{done.stdout}")
        check(filecmp.cmp(os.path.join(share, "program", name), os.path.join(program, name), shallow=False),
              f"{name} in the device differs from the installed one")
    check(done.stdout.endswith("Install_Init: 0\nInstall_Exit: 0\n"), "the hook did not run:\n" + done.stdout)
    return program


def start_standin(build, top):
    """The stand-in with the owner's account; its ports by name."""
    cert, key = os.path.join(top, "standin.crt"), os.path.join(top, "standin.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    conf = os.path.join(top, "standin.conf")
    with open(conf, "w") as f:
        f.write(f"[user {MAIL}]\npassword = {PASSWORD}\nqgid = node\nvqhost = {NODE}\n\n"
                "[account node]\npassword = tunnel-secret\nipaddr = 198.18.0.2/24\n")
    ports = os.path.join(top, "standin.ports")
    log = open(os.path.join(top, "standin.log"), "w")
    standin = subprocess.Popen([os.path.join(build, "tools", "standin", "qx-standin"), "--config", conf,
                                "--cert", cert, "--key", key, "--ports-file", ports],
                               stdout=log, stderr=subprocess.STDOUT)
    wait_until(lambda: standin.poll() is not None or (os.path.exists(ports) and "ready" in read(ports)),
               "stand-in ready")
    check(standin.poll() is None, "the stand-in ended:\n" + read(log.name))
    found = dict(line.split("=", 1) for line in read(ports).splitlines() if "=" in line)
    return standin, cert, found


def settings_from_example(share, path, values):
    """The installed example with these keys set: a key's line, or its
    commented-out line, takes the value; the first of each counts."""
    text = read(os.path.join(share, "dovemark.conf.example"))
    for key, value in values.items():
        line = re.compile(rf"^(# )?{re.escape(key)} =.*$", re.M)
        check(line.search(text), f"the example has no {key}")
        text = line.sub(lambda _: f"{key} = {value}", text, count=1)
    with open(path, "w") as f:
        f.write(text)
    # It holds a password: dovemark takes it only when it is its owner's alone.
    os.chmod(path, 0o600)


def log_in(dirs, share, program, device, standin_ports, cert, top):
    conf = os.path.join(top, "dovemark.conf")
    settings_from_example(share, conf, {
        "deviceRoot": device,
        # assetsFrom stays as the example has it: commented out, so that the
        # program finds the page assets installed with it.
        "mailAddress": MAIL,
        "password": PASSWORD,
        "accountApiBase": "https://127.0.0.1:" + standin_ports["account_api"],
        "nodePasswordFile": "",
        "caFile": cert,
        "acceptLoopback": "1",
        "deviceEvents": "0",
        "bind": "127.0.0.1",
        "port": "0",
        "productSiteUrl": "http://127.0.0.1:" + standin_ports["product_site"],
        "drainLimitMs": "2000",
    })
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}
    out_path = os.path.join(top, "dovemark.out")
    with open(out_path, "w") as out:
        node = subprocess.Popen([os.path.join(dirs["bin"], "dovemark"), "--headless", conf], stdout=out,
                                stderr=subprocess.STDOUT, env=env)
    public = os.path.join(device, "My Documents", "public_html")
    storage = os.path.join(device, "My Documents", "MyStorage")
    try:
        wait_until(lambda: node.poll() is not None or "tunnel up: " in read(out_path), "tunnel")
        check(node.poll() is None, "dovemark ended:\n" + read(out_path))
        # The start page follows the running status, on the screens' thread
        # (or its template is missing, which the screens say).
        wait_until(lambda: node.poll() is not None or os.path.exists(os.path.join(public, "index.html")) or
                   "Can't open file" in read(out_path), "start page")
    finally:
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
        status = node.wait(LIMIT)
    output = read(out_path)
    check(status == 0, f"dovemark ended with {status}:\n{output}")
    systemlog = read(os.path.join(program, "systemlog.txt"))
    for name, text in (("output", output), ("system log", systemlog)):
        check("Can't open file" not in text, f"the {name} says \"Can't open file\":\n{text}")
    index, login = read(os.path.join(public, "index.html")), read(os.path.join(storage, "login.html"))
    for page, text, holds in (("index.html", index, NODE), ("login.html", login, f"/{NODE}/MyStorage/")):
        check(holds in text and not re.search(r"%[A-Za-z%]", text),
              f"{page} is not filled in for {NODE}:\n{text}")
    # The addresses are the node's own, not one the example pins.
    check("/mynode/" not in login, "login.html names the example's node:\n" + login)
    up = re.findall(r"tunnel up: .*", output)
    check(up and all(f"/{NODE}/" in line for line in up), "the console does not name the account's node:\n" + output)
    check("<!-- installed copy -->" in login, "login.html was not made from the installed template")
    check(os.path.isfile(os.path.join(program, ".auth", "filemanager.css")), "the page assets did not reach .auth")
    check("goes without" not in output, "the file manager's page lacks its files:\n" + output)


def readme_install_lines():
    """The README's lines that set a device up from an installation (after
    the build and cmake --install, which the test has made already)."""
    text = read(os.path.join(SOURCE, "README.md"))
    # The README's paragraph may wrap anywhere between the words.
    found = re.search(r"A device outside\s+the demo:\n", text)
    check(found, "the README has no \"A device outside the demo:\" block")
    lines = []
    for line in text[found.end():].split("\n")[1:]:
        if not line.startswith("    "):
            break
        lines.append(line[4:])
    check(lines and lines[0].startswith("bash scripts/build.sh") and lines[1].startswith("cmake --install"),
          "the README's install lines do not start with the build and cmake --install:\n" + "\n".join(lines))
    return lines[2:]


def readable_to_others(top):
    """The files under top that another user (nobody) can read: every file
    found (as its owner) is opened as that user."""
    files = [os.path.join(folder, name) for folder, _, names in os.walk(top) for name in names]
    probe = ("import sys\n"
             "for path in sys.stdin.read().split('\\0'):\n"
             "    try:\n"
             "        open(path, 'rb').close()\n"
             "        print(path)\n"
             "    except OSError:\n"
             "        pass\n")

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    done = subprocess.run(["/usr/bin/python3", "-c", probe], input="\0".join(files), capture_output=True, text=True,
                          timeout=LIMIT, preexec_fn=as_nobody)
    check(done.returncode == 0, "the look as another user failed:\n" + done.stderr)
    return done.stdout.splitlines()


def readme_installation(dirs, share, prefix, standin_ports, cert, top):
    """The README's install lines run as written (under umask 000, and
    dovemark too, so that nothing made may be left open to others' writes;
    with this test's folders for /opt/dovemark, /var/lib/dovemark and
    /etc): the start refuses the example's placeholder password by its
    line; set up as the README says, the node server alone connects, and
    nothing of the owner's (settings, tunnel password, private folder,
    logs, profile folder) is readable by another user, only the public
    website."""
    root = os.path.join(top, "readme")
    var, etc = os.path.join(root, "var", "lib", "dovemark"), os.path.join(root, "etc")
    conf = os.path.join(etc, "dovemark.conf")
    places = (("/opt/dovemark", prefix), ("/var/lib/dovemark", var), ("/etc/dovemark.conf", conf))
    # The folders above are open to all users and theirs alone, as /var/lib
    # and /etc are; what the lines make, they make under the most open
    # umask a packager may have.
    os.chmod(top, 0o755)
    os.makedirs(os.path.dirname(var), mode=0o755)
    os.makedirs(etc, mode=0o755)
    old_umask = os.umask(0)
    try:
        for line in readme_install_lines():
            if line.startswith("#"):
                continue
            for written, here in places:
                line = line.replace(written, here)
            done = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=LIMIT)
            said = done.stdout + done.stderr
            if line.startswith(os.path.join(dirs["bin"], "dovemark")):
                # As written, the settings still hold the example's password.
                check(done.returncode == 2 and re.search(re.escape(conf) + r":\d+: password is the settings "
                                                         r"example's placeholder", said),
                      f"the start on the example as installed: status {done.returncode}:\n{said}")
            else:
                check(done.returncode == 0, f"the README's line {line!r} failed:\n{said}")
    finally:
        os.umask(old_umask)
    for path in (conf, os.path.join(var, "tunnel-password")):
        check(os.stat(path).st_mode & 0o777 == 0o600, f"{path} is not its owner's alone")

    # Set up as the README says: the account and the tunnel account in the
    # settings, the tunnel password in its file (written into, as an
    # editor does, keeping the modes).
    device = os.path.join(var, "device")
    text = read(conf)
    for key, value in {"deviceRoot": device, "password": PASSWORD, "qgid": "node",
                       "nodePasswordFile": os.path.join(var, "tunnel-password"),
                       "brokerUrl": "https://127.0.0.1:" + standin_ports["broker_https"] + "/broker",
                       "caFile": cert, "acceptLoopback": "1", "deviceEvents": "0", "bind": "127.0.0.1",
                       "port": "0", "drainLimitMs": "2000"}.items():
        text = re.sub(rf"(?m)^(# )?{re.escape(key)} =.*$", lambda _: f"{key} = {value}", text, count=1)
    with open(conf, "w") as f:
        f.write(text)
    with open(os.path.join(var, "tunnel-password"), "w") as f:
        f.write("tunnel-secret\n")
    out_path = os.path.join(top, "readme.out")
    with open(out_path, "w") as out:
        node = subprocess.Popen([os.path.join(dirs["bin"], "dovemark"), conf], stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=lambda: os.umask(0))
    try:
        wait_until(lambda: node.poll() is not None or "tunnel up: " in read(out_path), "tunnel")
        check(node.poll() is None, "dovemark ended:\n" + read(out_path))
        local = re.search(r"local web server listening on 127\.0\.0\.1:(\d+)", read(out_path))
        check(local, "no local listener:\n" + read(out_path))
        # An upload: a file of the owner's in MyStorage, and a line in the
        # access log.
        upload = os.path.join(top, "upload.txt")
        with open(upload, "w") as f:
            f.write("the owner's\n")
        asked = subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-u", f"{MAIL}:{PASSWORD}", "-F",
                                "File=@" + upload, f"http://127.0.0.1:{local.group(1)}/MyStorage/"],
                               capture_output=True, text=True, timeout=LIMIT)
        check(asked.returncode == 0, "the upload: " + asked.stderr)
    finally:
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
        status = node.wait(LIMIT)
    check(status == 0, f"dovemark ended with {status}:\n{read(out_path)}")
    storage = os.path.join(device, "My Documents", "MyStorage")
    for name in ("accesslog.txt", "upload.txt"):
        check(os.path.isfile(os.path.join(storage, name)), f"no {name} in {storage}")
    open_to_writes = [f"{path} {oct(os.lstat(path).st_mode & 0o7777)}" for path in [root] + [
        os.path.join(folder, name) for folder, folders, names in os.walk(root) for name in folders + names]
        if not stat.S_ISLNK(os.lstat(path).st_mode) and os.lstat(path).st_mode & 0o022]
    check(not open_to_writes, "made under umask 000, others may write:\n" + "\n".join(open_to_writes))
    if os.geteuid() != 0:
        print("not checked as another user: needs root to become one")
        return
    public = os.path.join(device, "My Documents", "public_html") + os.sep
    seen = [path for path in readable_to_others(root) if not path.startswith(public)]
    check(not seen, "another user can read the owner's files:\n" + "\n".join(seen))


def main():
    args = arguments(__doc__, "install_test.py", counts=(1, 2))
    build = os.path.abspath(args[0])
    installed = os.path.abspath(args[1]) if len(args) > 1 else None
    if installed is not None and not os.path.isdir(installed):
        sys.stderr.write(f"install_test.py: {installed} is no folder\n")
        return 2
    if shutil.which("openssl") is None:
        print("skipped: needs openssl (scripts/install-deps.sh)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="install.") as top:
        dirs, share = install(build, installed or os.path.join(top, "prefix"), installed is not None,
                              os.path.join(top, "moved"))
        names_installed_example(dirs, share, top)
        sdk_program(build, dirs, top)
        device = os.path.join(top, "device")
        program = set_up_device(dirs, share, device)
        standin, cert, ports = start_standin(build, top)
        try:
            log_in(dirs, share, program, device, ports, cert, top)
            if shutil.which("curl") is not None:
                readme_installation(dirs, share, os.path.dirname(dirs["bin"]), ports, cert, top)
            else:
                print("the README's install lines not run: needs curl")
        finally:
            standin.send_signal(signal.SIGTERM)
            standin.wait(LIMIT)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
