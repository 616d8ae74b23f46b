"""The phone desktop view, run as the client writes it, in a private guest
(guestns) with its own network namespace and /tmp.

The guest has a Claude Desktop session on display :78 under Xtigervnc with
openbox and xsettingsd, as the session program sets it up, and a stand-in
Claude Desktop: a copy of the Python interpreter at
/usr/lib/claude-desktop/claude-desktop (so that /proc/<pid>/exe names it)
running a GTK 3 window of class claude-desktop under input-session, with
the real input bridge. systemd cannot run here: systemctl and systemd-run
are small stand-ins that start the view unit as its account with its
environment and runtime directory, and run its stop command. The entry
point runs through the browser account's real sudo rule. The checks run
inside the guest (GUEST_SUITE) and report through unittest's result lines.
"""

import os
import shutil
import subprocess
import sys
import unittest

import guestns

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ("/usr/local/lib/phone-desktop/control.py", "/usr/local/lib/phone-desktop/session.sh",
            "/usr/local/lib/phone-desktop/xdg-open", "/usr/local/lib/phone-desktop/network.mjs",
            "/usr/local/lib/browser-phone-network.mjs",
            "/usr/local/lib/phone-desktop/view.py", "/usr/local/lib/browser-phone-desktop.mjs",
            "/usr/local/libexec/display-governor", "/usr/local/libexec/native-input",
            "/usr/local/libexec/input-session", "/usr/local/libexec/profile-unlock",
            "/etc/workbench/desktop-openbox.xml")

# systemctl as far as the phone view uses it: is-active in the shell, as
# quick as systemd's own (the entry point asks it on every frame), the rest
# in Python.
SYSTEMCTL = r'''#!/bin/bash
printf '%s\n' "$*" >>/run/systemctl.log
if [ "$1" = is-active ]; then
  unit=${*: -1}
  if [ "$unit" = desktop-session.service ]; then
    test -e /run/active-desktop-session.service && { echo active; exit 0; }
  elif pid=$(cat "/run/unit-$unit.pid" 2>/dev/null) && kill -0 "$pid" 2>/dev/null; then
    echo active
    exit 0
  fi
  echo inactive
  exit 3
fi
exec /usr/bin/python3 -I /usr/local/sbin/systemctl-verbs "$@"
'''

SYSTEMCTL_VERBS = r'''import json, os, pwd, signal, subprocess, sys, time
words = [a for a in sys.argv[1:] if not a.startswith("-")]
verb, unit = words[0], words[-1]
state = "/run/unit-" + unit + ".json"

def alive():
    try:
        with open(state) as f:
            pid = json.load(f)["pid"]
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError, KeyError):
        return None

if verb == "stop" and os.path.exists(state):
    with open(state) as f:
        record = json.load(f)
    pid = alive()
    if pid:
        os.killpg(pid, signal.SIGTERM)
        for _ in range(200):
            try:
                os.kill(pid, 0)
            except OSError:
                break
            time.sleep(0.02)
    account = pwd.getpwnam(record["user"])
    for command in record["stop_post"]:
        subprocess.run(command, env=record["env"], cwd=record["cwd"], user=account.pw_uid, group=account.pw_gid,
                       extra_groups=[], timeout=30)
    if record.get("runtime"):
        subprocess.run(["rm", "-rf", "--", "/run/" + record["runtime"]])
    os.unlink(state)
    os.unlink("/run/unit-" + unit + ".pid")
sys.exit(0)
'''

SYSTEMD_RUN = r'''#!/usr/bin/python3 -I
"""systemd-run as far as the phone view uses it: a transient service."""
import json, os, pwd, shlex, subprocess, sys
args = sys.argv[1:]
with open("/run/systemd-run.log", "a") as f:
    f.write(json.dumps(args) + "\n")
props, env, unit, cwd = {}, {}, None, "/"
while args and args[0].startswith("-"):
    a = args.pop(0)
    if a in ("--quiet", "--collect"):
        continue
    value = args.pop(0)
    if a == "--unit":
        unit = value
    elif a == "-p":
        key, _, v = value.partition("=")
        props.setdefault(key, []).append(v)
    elif a == "--setenv":
        key, _, v = value.partition("=")
        env[key] = v
    elif a == "--working-directory":
        cwd = value
user = props["User"][0]
account = pwd.getpwnam(user)
env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
runtime = props.get("RuntimeDirectory", [None])[0]
if runtime:
    env["RUNTIME_DIRECTORY"] = "/run/" + runtime
    os.makedirs("/run/" + runtime, exist_ok=True)
    os.chown("/run/" + runtime, account.pw_uid, account.pw_gid)
    os.chmod("/run/" + runtime, int(props.get("RuntimeDirectoryMode", ["0755"])[0], 8))
out = open("/run/%s.out" % unit, "ab")
p = subprocess.Popen(args, env=env, cwd=cwd, user=account.pw_uid, group=account.pw_gid, extra_groups=[],
                     stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True,
                     umask=int(props.get("UMask", ["0022"])[0], 8))
with open("/run/unit-%s.json" % unit, "w") as f:
    json.dump({"pid": p.pid, "user": user, "env": env, "cwd": cwd, "runtime": runtime,
               "stop_post": [shlex.split(c) for c in props.get("ExecStopPost", [])]}, f)
with open("/run/unit-%s.pid" % unit, "w") as f:
    f.write("%d\n" % p.pid)
'''

GUEST_SUITE = r'''
import base64, io, json, os, re, shutil, socket, subprocess, sys, tempfile, threading, time, unittest, uuid
from PIL import Image

ENV = dict(os.environ, DISPLAY=":78", XAUTHORITY="/run/desktop-session/Xauthority")
MEMBERS = {"id", "width", "height", "document", "image", "frame_tag", "focus", "password", "pixel_width",
           "pixel_height", "pixel_ratio", "requested_pixel_ratio", "pixel_ratio_control", "action_frame_control",
           "frame_tag_control", "quality_control", "quality", "window", "title", "shared"}


def control(request, user="tolv-browser", args=()):
    line = request if isinstance(request, bytes) else json.dumps(request).encode()
    command = ["runuser", "-u", user, "--", "sudo", "-n", "/usr/local/lib/phone-desktop/control.py", *args]
    if user == "root":
        command = ["/usr/local/lib/phone-desktop/control.py", *args]
    r = subprocess.run(command, input=line + b"\n", capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def current_size():
    out = subprocess.run(["xrandr", "--query"], env=ENV, capture_output=True, text=True, check=True).stdout
    m = re.search(r"current (\d+) x (\d+)", out)
    return int(m.group(1)), int(m.group(2))


def lines_of(path):
    with open(path) as f:
        return f.read().splitlines()


def lease():
    return str(uuid.uuid4())


class App:
    """The stand-in Claude Desktop, reporting its field's text."""

    def __init__(self):
        command = ["runuser", "-u", "tolv", "--", "env", "HOME=/home/tolv", "DISPLAY=:78",
                   "XAUTHORITY=/run/desktop-session/Xauthority", "NO_AT_BRIDGE=1",
                   "/usr/local/libexec/input-session", "/usr/lib/claude-desktop/claude-desktop", "-I",
                   "/run/input_window.py", "--class", "claude-desktop", "--title", "Claude"]
        self.p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  env={k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"})
        self.events = []
        self.lock = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.p.stdout:
            with self.lock:
                self.events.append(json.loads(line))
                self.lock.notify_all()

    def wait_for(self, kind, value=None, seconds=15):
        end = time.monotonic() + seconds
        with self.lock:
            while True:
                for e in self.events:
                    if kind in e and (value is None or e[kind] == value):
                        return e[kind]
                if time.monotonic() > end:
                    raise AssertionError("the application never reported %s %r: %s" % (kind, value, self.events))
                self.lock.wait(0.1)


class Wheel:
    """Counts the wheel buttons pressed on the display (XInput raw events)."""

    def __init__(self):
        from Xlib import display
        from Xlib.ext import xinput
        from Xlib.protocol import rq
        self.xinput = xinput
        self.d = display.Display(":78")
        info = self.d.query_extension("XInputExtension")
        raw = rq.Struct(rq.Card16("deviceid"), rq.Card32("time"), rq.Card32("detail"), rq.Card16("sourceid"),
                        rq.Card16("valuators_len"), rq.Card32("flags"), rq.Pad(4))
        self.d.ge_add_event_data(info.major_opcode, xinput.RawButtonPress, raw)
        xinput.XIQueryVersion(display=self.d.display, opcode=info.major_opcode, major_version=2, minor_version=2)
        self.d.screen().root.xinput_select_events([(xinput.AllMasterDevices, xinput.RawButtonPressMask)])
        self.d.sync()

    def buttons(self):
        self.d.sync()
        time.sleep(0.3)
        seen = []
        while self.d.pending_events():
            ev = self.d.next_event()
            if getattr(ev, "evtype", None) == self.xinput.RawButtonPress:
                seen.append(ev.data.detail)
        return seen


class Control(unittest.TestCase):
    """The entry point's refusals, before any view runs."""

    def test_statuses(self):
        a = lease()
        cases = [
            ("arguments", {"id": a, "op": "close"}, "root", ("x",), 403),
            ("not root", {"id": a, "op": "close"}, "tolv", None, 403),
            ("not JSON", b"{nope", "tolv-browser", (), 400),
            ("a list", b"[1]", "tolv-browser", (), 400),
            ("upper-case id", {"id": a.upper(), "op": "close"}, "tolv-browser", (), 400),
            ("id without dashes", {"id": a.replace("-", ""), "op": "close"}, "tolv-browser", (), 400),
            ("unknown op", {"id": a, "op": "resize"}, "tolv-browser", (), 400),
            ("line too long", json.dumps({"id": a, "op": "close", "pad": "x" * 65536}).encode(), "tolv-browser", (),
             400),
            ("frame without the view", {"id": a, "op": "frame"}, "tolv-browser", (), 410),
            ("action without the view", {"id": a, "op": "action", "type": "tap"}, "tolv-browser", (), 410),
            ("close without the view", {"id": a, "op": "close"}, "tolv-browser", (), 410),
        ]
        for name, request, user, args, status in cases:
            with self.subTest(name=name):
                if user == "tolv":
                    line = json.dumps(request).encode() + b"\n"
                    r = subprocess.run(["runuser", "-u", "tolv", "--", "/usr/local/lib/phone-desktop/control.py"],
                                       input=line, capture_output=True, timeout=30)
                    self.assertEqual(json.loads(r.stdout), {"status": status})
                else:
                    self.assertEqual(control(request, user, args), {"status": status})

    def test_open_checks(self):
        a = lease()
        good = {"id": a, "op": "open", "width": 400, "height": 640}
        os.rename("/usr/bin/claude-desktop", "/usr/bin/claude-desktop.away")
        try:
            self.assertEqual(control(good), {"status": 501})
        finally:
            os.rename("/usr/bin/claude-desktop.away", "/usr/bin/claude-desktop")
        for name, change in [("width 239", {"width": 239}), ("height 1601", {"height": 1601}),
                             ("width 1441", {"width": 1441}), ("height 159", {"height": 159}),
                             ("fractional width", {"width": 400.5}), ("boolean height", {"height": True}),
                             ("pixel ratio 0.5", {"pixel_ratio": 0.5}), ("pixel ratio 9", {"pixel_ratio": 9}),
                             ("pixel ratio text", {"pixel_ratio": "2"}), ("quality", {"quality": "best"})]:
            with self.subTest(name=name):
                self.assertEqual(control(dict(good, **change)), {"status": 400})
        os.unlink("/run/active-desktop-session.service")
        try:
            self.assertEqual(control(good), {"status": 412})
        finally:
            open("/run/active-desktop-session.service", "w").close()
        os.unlink("/run/desktop-session/keyring-ready")
        try:
            self.assertEqual(control(good), {"status": 412})
        finally:
            open("/run/desktop-session/keyring-ready", "w").close()
        self.assertFalse(os.path.exists("/run/systemd-run.log"))

    def test_view_socket_is_reached_only_through_the_checked_folder(self):
        # A phone that owns a running view, without the view program: a
        # stand-in serves view.sock as the work account and reports who
        # connected.
        a = lease()
        os.makedirs("/run/phone-desktop-owner", mode=0o700, exist_ok=True)
        with open("/run/phone-desktop-owner/owner", "w") as f:
            json.dump({"id": a, "mode": "shared"}, f)
        with open("/run/unit-phone-desktop.service.pid", "w") as f:
            f.write("%d\n" % os.getpid())
        server = ("import json, os, socket, struct\n"
                  "s = socket.socket(socket.AF_UNIX)\n"
                  "s.bind(os.environ['SOCK'])\n"
                  "s.listen(1)\n"
                  "while True:\n"
                  "    c, _ = s.accept()\n"
                  "    line = c.recv(65536)\n"
                  "    uid = struct.unpack('3i', c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[1]\n"
                  "    c.sendall(json.dumps({'id': json.loads(line)['id'], 'peer': uid}).encode() + b'\\n')\n"
                  "    open(os.environ['SOCK'] + '.seen', 'a').write('x')\n"
                  "    c.close()\n")
        with open("/run/view-stand-in.py", "w") as f:
            f.write(server)
        servers = []

        def serve(folder, owner="tolv"):
            subprocess.run(["install", "-d", "-m", "0700", "-o", owner, "-g", owner, folder], check=True)
            p = subprocess.Popen(["runuser", "-u", owner, "--", "env", "SOCK=" + folder + "/view.sock",
                                  "/usr/bin/python3", "/run/view-stand-in.py"])
            servers.append(p)
            for _ in range(100):
                if os.path.exists(folder + "/view.sock"):
                    return
                time.sleep(0.05)
        try:
            frame = {"id": a, "op": "frame"}
            self.assertEqual(control(frame), {"status": 409})  # no folder yet
            serve("/run/elsewhere")
            os.symlink("/run/elsewhere", "/run/phone-desktop")
            self.assertEqual(control(frame), {"status": 409})  # a link is never followed
            self.assertFalse(os.path.exists("/run/elsewhere/view.sock.seen"))
            os.unlink("/run/phone-desktop")
            serve("/run/phone-desktop", owner="tolv-browser")
            self.assertEqual(control(frame), {"status": 503})  # not the work account's folder
            self.assertFalse(os.path.exists("/run/phone-desktop/view.sock.seen"))
            servers.pop().terminate()
            subprocess.run(["rm", "-rf", "/run/phone-desktop"], check=True)
            serve("/run/phone-desktop")
            import pwd
            self.assertEqual(control(frame), {"id": a, "peer": pwd.getpwnam("tolv").pw_uid})
            self.assertEqual(control({"id": lease(), "op": "frame"}), {"status": 410})
        finally:
            for p in servers:
                p.terminate()
                p.wait()
            subprocess.run(["rm", "-rf", "/run/phone-desktop", "/run/elsewhere", "/run/phone-desktop-owner/owner",
                            "/run/unit-phone-desktop.service.pid"])

    def test_client_module_words_failures(self):
        script = ("import { phoneDesktop } from '/usr/local/lib/browser-phone-desktop.mjs';\n"
                  "const out = [];\n"
                  "for (const [op, input] of JSON.parse(process.argv[2])) {\n"
                  "  try { out.push(await phoneDesktop(op, input)); }\n"
                  "  catch (err) { out.push({ message: err.message, status: err.status }); }\n"
                  "}\n"
                  "console.log(JSON.stringify(out));\n")
        with open("/run/client.mjs", "w") as f:
            f.write(script)
        calls = [["open", {"id": lease(), "width": 239, "height": 640}], ["frame", {"id": lease()}],
                 ["close", {"id": "not-a-lease"}]]
        def run():
            r = subprocess.run(["runuser", "-u", "tolv-browser", "--", "node", "/run/client.mjs", json.dumps(calls)],
                               capture_output=True, text=True, timeout=60, cwd="/")
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)
        self.assertEqual(run(), [{"message": "手机 Desktop 操作未完成", "status": 400},
                                 {"message": "手机 Desktop 操作未完成", "status": 410},
                                 {"message": "手机 Desktop 操作未完成", "status": 400}])
        os.rename("/etc/sudoers.d/phone-desktop", "/etc/phone-desktop.rule")
        try:
            self.assertEqual(run(), [{"message": "手机 Desktop 服务不可用", "status": 503}] * 3)
        finally:
            os.rename("/etc/phone-desktop.rule", "/etc/sudoers.d/phone-desktop")


RECORDER = """#!/bin/sh
{ echo "$0"; for a in "$@"; do echo "arg=$a"; done; } >/run/opened
"""


PLAIN_WINDOW = """
import os
from Xlib import X, Xatom, Xutil, display
d = display.Display()
screen = d.screen()
w = screen.root.create_window(0, 0, 1700, 1100, 0, screen.root_depth, background_pixel=screen.white_pixel,
                              event_mask=X.StructureNotifyMask)
w.set_wm_class("claude-desktop", "Claude-desktop")
w.set_wm_name("Claude")
w.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
w.set_wm_normal_hints(flags=Xutil.PMinSize, min_width=1700, min_height=1100)
w.map()
d.sync()
print(w.id, flush=True)
while True:
    d.next_event()
"""


def min_size(wid):
    from Xlib import Xutil, display
    d = display.Display(":78")
    try:
        hints = d.create_resource_object("window", wid).get_wm_normal_hints()
        return (hints.min_width, hints.min_height) if hints.flags & Xutil.PMinSize else None
    finally:
        d.close()


class MinimumSize(unittest.TestCase):
    """A Desktop window whose minimum size does not fit the phone's display
    gets a smaller one while the phone holds it, and its own back after."""

    def test_minimum_lowered_and_restored(self):
        with open("/run/plain_window.py", "w") as f:
            f.write(PLAIN_WINDOW)
        app = subprocess.Popen(["runuser", "-u", "tolv", "--", "env", "DISPLAY=:78",
                                "XAUTHORITY=/run/desktop-session/Xauthority", "/usr/lib/claude-desktop/claude-desktop",
                                "-I", "/run/plain_window.py"], stdout=subprocess.PIPE, text=True)
        try:
            wid = int(app.stdout.readline())
            before = current_size()
            self.assertEqual(min_size(wid), (1700, 1100))
            phone = lease()
            self.assertEqual(control({"id": phone, "op": "open", "width": 400, "height": 640}), {"id": phone})
            for _ in range(100):
                if os.path.exists("/run/phone-desktop/view.sock"):
                    break
                time.sleep(0.05)
            # The first frame finds the window too large and answers 409;
            # a later one shows it within the display.
            first = control({"id": phone, "op": "frame"})
            self.assertEqual(first, {"status": 409})
            self.assertEqual(min_size(wid), (800, 1100))
            with open("/run/phone-desktop/layout.json") as f:
                layout = json.load(f)
            self.assertEqual(layout["minimums"][str(wid)]["width"], 1700)
            self.assertEqual(layout["minimums"][str(wid)]["height"], 1100)
            frame = {}
            for _ in range(60):
                frame = control({"id": phone, "op": "frame"})
                if "image" in frame:
                    break
                time.sleep(0.1)
            self.assertEqual((frame.get("pixel_width"), frame.get("pixel_height")), (800, 1280), frame)
            self.assertEqual(control({"id": phone, "op": "close"}), {"id": phone})
            self.assertEqual(min_size(wid), (1700, 1100))
            self.assertEqual(current_size(), before)
        finally:
            app.terminate()
            app.wait()
            app.stdout.close()


class Opener(unittest.TestCase):
    """The phone display's link opener."""

    def setUp(self):
        for path in ("/usr/bin/claude-desktop", "/usr/bin/chromium"):
            if os.path.exists(path):
                os.rename(path, path + ".kept")
                self.addCleanup(os.rename, path + ".kept", path)
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, 0o755)
            self.addCleanup(os.unlink, path)
        os.makedirs("/run/phone-desktop", exist_ok=True)
        self.addCleanup(subprocess.run, ["rm", "-rf", "/run/phone-desktop"])
        with open("/run/phone-desktop/proxy", "w") as f:
            f.write("41234\n")

    def open(self, *args, display=":79", runtime="/run/phone-desktop", lang=None):
        if os.path.exists("/run/opened"):
            os.unlink("/run/opened")
        env = {"PATH": "/usr/bin:/bin", "HOME": "/home/tolv", "DISPLAY": display, "XDG_RUNTIME_DIR": runtime}
        if lang:
            env["BROWSER_LANG"] = lang
        r = subprocess.run(["/usr/local/lib/phone-desktop/xdg-open", *args], env=env, capture_output=True, timeout=30)
        opened = lines_of("/run/opened") if os.path.exists("/run/opened") else None
        return r.returncode, opened

    def test_links(self):
        self.assertEqual(self.open("claude://claude.ai/new?q=1"),
                         (0, ["/usr/bin/claude-desktop", "arg=--user-data-dir=/home/tolv/DesktopProfile",
                              "arg=claude://claude.ai/new?q=1"]))
        code, opened = self.open("https://login.claude.ai:443/sign-in?x=1", lang="zh-CN")
        self.assertEqual(code, 0)
        self.assertEqual(opened[0], "/usr/bin/chromium")
        for flag in ("--app=https://login.claude.ai:443/sign-in?x=1", "--user-data-dir=/home/tolv/LoginProfile",
                     "--class=DesktopAuth", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-quic", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                     "--proxy-server=http://127.0.0.1:41234", "--proxy-bypass-list=<-loopback>",
                     "--disable-dev-shm-usage", "--lang=zh-CN"):
            self.assertIn("arg=" + flag, opened)
        self.assertIn("arg=--lang=en-US", self.open("https://anthropic.com/")[1])
        refused = [
            ("no link", ()), ("two links", ("claude://a", "claude://b")), ("empty", ("",)),
            ("a control character", ("claude://a\tb",)), ("too long", ("claude://" + "a" * 8184,)),
            ("plain http", ("http://claude.ai/",)), ("another host", ("https://example.com/",)),
            ("a look-alike host", ("https://claude.ai.example.com/",)), ("a user", ("https://me@claude.ai/",)),
            ("a password", ("https://me:pw@claude.ai/",)), ("another port", ("https://claude.ai:8443/",)),
            ("another scheme", ("file:///etc/passwd",)),
        ]
        for name, args in refused:
            with self.subTest(name=name):
                self.assertEqual(self.open(*args), (1, None))
        self.assertEqual(self.open("claude://a", display=":78"), (1, None))
        self.assertEqual(self.open("claude://a", runtime="/run/desktop-session"), (1, None))
        os.unlink("/run/phone-desktop/proxy")
        self.assertEqual(self.open("https://claude.ai/"), (1, None))  # no proxy yet

    def test_profile_locks_of_an_earlier_host_name_go(self):
        # A renamed guest: the lock names the earlier host, which would keep
        # the program from starting; a lock of this host is left to it.
        for profile, link in (("DesktopProfile", "claude://claude.ai/new"),
                              ("LoginProfile", "https://login.claude.ai:443/sign-in?x=1")):
            folder = os.path.join("/home/tolv", profile)
            os.makedirs(folder, exist_ok=True)
            self.addCleanup(shutil.rmtree, folder, True)
            for lock, left in (("TOLV-EARLIER-4242", False), (os.uname().nodename + "-4242", True)):
                with self.subTest(profile=profile, lock=lock):
                    for name in os.listdir(folder):
                        os.unlink(os.path.join(folder, name))
                    os.symlink(lock, os.path.join(folder, "SingletonLock"))
                    os.symlink("earlier-cookie", os.path.join(folder, "SingletonCookie"))
                    self.assertEqual(self.open(link)[0], 0)
                    self.assertEqual(sorted(os.listdir(folder)), ["SingletonCookie", "SingletonLock"] if left else [])

    def test_the_opener_and_the_phone_proxy_speak_one_protocol(self):
        """The proxy that network.mjs starts answers HTTP CONNECT, and the
        opener hands Chromium that proxy as an HTTP proxy at its port."""
        if not shutil.which("node"):
            self.skipTest("needs node")
        runtime = tempfile.mkdtemp(dir="/run")
        self.addCleanup(shutil.rmtree, runtime, True)
        proxy = subprocess.Popen(["node", "/usr/local/lib/phone-desktop/network.mjs"],
                                 env={"PATH": "/usr/bin:/bin", "PHONE_RUNTIME": runtime},
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            path = os.path.join(runtime, "proxy")
            for _ in range(400):
                if os.path.exists(path) or proxy.poll() is not None:
                    break
                time.sleep(0.05)
            self.assertTrue(os.path.exists(path), proxy.stderr.read().decode() if proxy.poll() is not None else "")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                port = int(f.read())
            with socket.create_connection(("127.0.0.1", port), 5) as c:
                c.settimeout(5)
                c.sendall(b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n")
                head = c.recv(64)
            self.assertTrue(head.startswith(b"HTTP/1.1 "), head)
        finally:
            proxy.kill()
            proxy.wait()
            proxy.stderr.close()
        with open("/run/phone-desktop/proxy", "w") as f:
            f.write("%d\n" % port)
        code, opened = self.open("https://claude.ai/")
        self.assertEqual(code, 0)
        self.assertIn("arg=--proxy-server=http://127.0.0.1:%d" % port, opened)


class View(unittest.TestCase):
    """The view with the stand-in Claude Desktop on :78."""

    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.app.wait_for("window")
        cls.app.wait_for("focus")

    def setUp(self):
        self.lease = lease()
        self.addCleanup(self.close_any)

    def close_any(self):
        control({"id": self.lease, "op": "close"})

    def open(self, lease_id=None, **fields):
        request = {"id": lease_id or self.lease, "op": "open", "width": 400, "height": 640}
        request.update(fields)
        self.assertEqual(control(request), {"id": lease_id or self.lease})
        for _ in range(100):
            if os.path.exists("/run/phone-desktop/view.sock"):
                return
            time.sleep(0.05)
        self.fail("the view never served its socket: " + "\n".join(lines_of("/run/phone-desktop.service.out")))

    def frame(self, after=None, lease_id=None):
        request = {"id": lease_id or self.lease, "op": "frame"}
        if after is not None:
            request["after"] = after
        # The window follows the new display size shortly after a change.
        for _ in range(60):
            reply = control(request)
            if reply != {"status": 409}:
                return reply
            time.sleep(0.1)
        return reply

    def test_open_frames_and_close(self):
        before = current_size()
        self.open()
        args = json.loads(lines_of("/run/systemd-run.log")[-1])
        for pair in (["--unit", "phone-desktop.service"], ["-p", "User=tolv"], ["-p", "RuntimeDirectory=phone-desktop"],
                     ["-p", "RuntimeDirectoryMode=0700"], ["-p", "UMask=0077"], ["-p", "KillMode=control-group"],
                     ["-p", "TimeoutStopSec=8"], ["-p", "BindsTo=desktop-session.service"],
                     ["-p", "After=desktop-session.service"], ["-p", "ProtectSystem=strict"],
                     ["-p", "ProtectHome=read-only"], ["-p", "ReadWritePaths=/run/desktop-session /tmp"],
                     ["-p", "ExecStopPost=/usr/local/lib/phone-desktop/session.sh --restore"],
                     ["--setenv", "PHONE_ID=" + self.lease], ["--setenv", "PHONE_WIDTH=400"],
                     ["--setenv", "PHONE_HEIGHT=640"], ["--setenv", "HOME=/home/tolv"],
                     ["--working-directory", "/home/tolv"]):
            self.assertIn(pair, [args[i:i + 2] for i in range(len(args) - 1)])
        self.assertEqual(args[-1], "/usr/local/lib/phone-desktop/session.sh")
        with open("/run/phone-desktop-owner/owner") as f:
            self.assertEqual(json.load(f), {"id": self.lease, "mode": "shared"})
        self.assertEqual(os.stat("/run/phone-desktop-owner").st_mode & 0o777, 0o700)
        # Opening again for the same phone changes nothing.
        starts = len(lines_of("/run/systemd-run.log"))
        self.open()
        self.assertEqual(len(lines_of("/run/systemd-run.log")), starts)

        frame = self.frame()
        self.assertEqual(set(frame), MEMBERS, frame)
        self.assertEqual(current_size(), (800, 1280))  # the phone size at density 2
        self.assertEqual((frame["width"], frame["height"], frame["window"], frame["title"]),
                         (400, 640, "desktop", "Claude Desktop"))
        self.assertEqual((frame["password"], frame["shared"], frame["pixel_ratio_control"]), (False, True, True))
        self.assertRegex(frame["frame_tag"], "^[0-9a-f]{32}$")
        data = base64.b64decode(frame["image"])
        self.assertLessEqual(len(data), 1900000)
        picture = Image.open(io.BytesIO(data))
        self.assertEqual(picture.format, "JPEG")
        self.assertEqual(picture.size, (frame["pixel_width"], frame["pixel_height"]))
        self.assertEqual(picture.size, (800, 1280))
        self.assertEqual(frame["pixel_ratio"], 2)
        self.assertIn(frame["quality"], (92, 82, 68, 50))
        # The same picture again is unchanged; a tag of another form is refused.
        again = self.frame(after=frame["frame_tag"])
        self.assertEqual(again, {"id": self.lease, "frame_tag": frame["frame_tag"], "unchanged": True})
        self.assertEqual(control({"id": self.lease, "op": "frame", "after": "xyz"}), {"status": 400})

        # The computer asks for another size while the phone holds the
        # display; closing gives it that size and its density.
        with open("/run/desktop-session/desktop-size", "w") as f:
            f.write("1440 900 2\n")
        self.assertEqual(control({"id": self.lease, "op": "close"}), {"id": self.lease})
        self.assertEqual(current_size(), (1440, 900))
        self.assertFalse(os.path.exists("/run/phone-desktop-owner/owner"))
        self.assertFalse(os.path.exists("/run/phone-desktop"))
        os.unlink("/run/desktop-session/desktop-size")
        self.assertNotEqual(before, (800, 1280))

    def test_the_view_starts_with_its_network_proxy_and_display(self):
        """The view's unit starts the phone network proxy (its port in the
        runtime directory, reachable, answering CONNECT) and the phone's own
        display :79; closing the view ends both."""
        self.open()
        path = "/run/phone-desktop/proxy"
        st = os.stat(path)
        self.assertEqual((st.st_mode & 0o777, st.st_uid), (0o600, __import__("pwd").getpwnam("tolv").pw_uid))
        with open(path) as f:
            port = int(f.read())
        with socket.create_connection(("127.0.0.1", port), 5) as c:
            c.settimeout(5)
            c.sendall(b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n")
            self.assertTrue(c.recv(64).startswith(b"HTTP/1.1 "))
        shown = subprocess.run(["xdpyinfo"], env={"PATH": "/usr/bin:/bin", "DISPLAY": ":79",
                                                  "XAUTHORITY": "/run/phone-desktop/Xauthority"},
                               capture_output=True, timeout=30)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(os.stat("/run/phone-desktop/Xauthority").st_mode & 0o777, 0o600)
        self.assertEqual(control({"id": self.lease, "op": "close"}), {"id": self.lease})
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
            except OSError:
                break
            time.sleep(0.05)
        else:
            self.fail("the phone network proxy outlived the view")

    def test_density_is_restored(self):
        self.open(pixel_ratio=3, quality="smooth")
        frame = self.frame()
        self.assertEqual(frame["requested_pixel_ratio"], 3)
        self.assertEqual(current_size(), (1200, 1920))
        with open("/run/desktop-session/display-scale") as f:
            self.assertEqual(f.read(), "3\n")
        with open("/run/desktop-session/xsettings.conf") as f:
            conf = f.read()
        self.assertIn("Xft/DPI 294912\n", conf)
        self.assertIn("Gdk/UnscaledDPI 294912\n", conf)
        self.assertIn('Net/CursorBlink 0\n', conf)  # the session's fixed lines are kept
        self.assertLessEqual(len(base64.b64decode(frame["image"])), 450000)
        self.assertIn(frame["quality"], (72, 60, 48, 38))
        self.assertEqual(control({"id": self.lease, "op": "close"}), {"id": self.lease})
        with open("/run/desktop-session/display-scale") as f:
            self.assertEqual(f.read(), "2\n")
        with open("/run/desktop-session/xsettings.conf") as f:
            self.assertIn("Xft/DPI 196608\n", f.read())

    def test_scroll_notches(self):
        self.open()
        frame = self.frame()
        wheel = Wheel()
        reply = control({"id": self.lease, "op": "action", "type": "scroll", "document": frame["document"],
                         "x": 200, "y": 320, "dx": 20, "dy": 160})
        self.assertEqual(reply, {"id": self.lease})
        self.assertEqual(wheel.buttons(), [5, 5, 5])  # three notches down, none sideways
        reply = control({"id": self.lease, "op": "action", "type": "scroll", "document": frame["document"],
                         "x": 200, "y": 320, "dx": -120, "dy": 0, "return_frame": True})
        self.assertEqual(set(reply), MEMBERS)
        self.assertEqual(wheel.buttons(), [6, 6])
        reply = control({"id": self.lease, "op": "action", "type": "tap", "document": frame["document"],
                         "x": 10, "y": 630})
        self.assertEqual(reply, {"id": self.lease})
        self.assertEqual(wheel.buttons(), [1])
        self.assertEqual(control({"id": self.lease, "op": "action", "type": "tap", "document": frame["document"],
                                  "x": -1, "y": 10}), {"status": 400})
        for name, change, status in [("stale document", {"document": "0" * 32}, 409),
                                     ("outside the phone", {"x": 401}, 400), ("too far", {"dy": 3201}, 400),
                                     ("not a number", {"dy": "1"}, 400)]:
            with self.subTest(name=name):
                request = {"id": self.lease, "op": "action", "type": "scroll", "document": frame["document"],
                           "x": 200, "y": 320, "dx": 0, "dy": 100}
                request.update(change)
                self.assertEqual(control(request), {"status": status})
        self.assertEqual(wheel.buttons(), [])

    def test_resize_and_quality_actions(self):
        self.open()
        self.frame()
        base = {"id": self.lease, "op": "action"}
        for change in ({"width": 239, "height": 500}, {"width": 600, "height": 1601},
                       {"width": 600, "height": 400, "pixel_ratio": 0.5},
                       {"width": 600, "height": 400, "quality": "best"}):
            with self.subTest(change=change):
                self.assertEqual(control(dict(base, type="resize", **change)), {"status": 400})
        self.assertEqual(control(dict(base, type="resize", width=600, height=400)), {"id": self.lease})
        self.assertEqual(current_size(), (1200, 800))
        self.assertEqual(control(dict(base, type="quality", quality="smooth")), {"id": self.lease})
        frame = self.frame()
        self.assertEqual((frame["width"], frame["height"], frame["pixel_width"], frame["pixel_height"]),
                         (600, 400, 1200, 800))
        self.assertIn(frame["quality"], (72, 60, 48, 38))
        self.assertEqual(control(dict(base, type="quality", quality="fast")), {"status": 400})
        self.assertEqual(control(dict(base, type="jump")), {"status": 400})

    def test_text_reaches_the_field(self):
        self.open()
        for _ in range(50):
            frame = self.frame()
            if frame.get("focus"):
                break
            time.sleep(0.1)
        self.assertRegex(frame["focus"], "^[0-9a-f]{32}$")
        base = {"id": self.lease, "op": "action", "document": frame["document"], "focus": frame["focus"]}
        self.assertEqual(control(dict(base, type="text", text="手机 ok")), {"id": self.lease})
        self.app.wait_for("text", "手机 ok")
        self.assertEqual(control(dict(base, type="text", text="x", focus="0" * 32)), {"status": 409})
        self.assertEqual(control(dict(base, type="text", text="")), {"status": 400})
        self.assertEqual(control(dict(base, type="key", key="F1")), {"status": 400})
        self.assertEqual(control(dict(base, type="key", key="Backspace")), {"id": self.lease})
        self.app.wait_for("text", "手机 o")

    def test_a_second_phone_takes_the_view(self):
        self.open()
        self.assertIn("image", self.frame())
        second = lease()
        self.open(lease_id=second)
        self.assertEqual(control({"id": self.lease, "op": "frame"}), {"status": 410})
        self.assertEqual(control({"id": self.lease, "op": "close"}), {"status": 410})
        self.assertIn("image", self.frame(lease_id=second))
        self.assertEqual(control({"id": second, "op": "close"}), {"id": second})


if __name__ == "__main__":
    unittest.main(verbosity=2)
'''

# The input window's script is copied before the guest gets its own /tmp: the
# checkout may lie below the host's.
SCRIPT = r"""
install -m 0644 %(window)s /run/input_window.py
mount -t tmpfs tmpfs /tmp
printf 'tolv ALL=(ALL) NOPASSWD: ALL\n' >/etc/sudoers.d/work-all
%(programs)s
printf '%%s\n' 'tolv-browser ALL=(root) NOPASSWD: /usr/local/lib/phone-desktop/control.py ""' >/etc/sudoers.d/phone-desktop
chmod 0440 /etc/sudoers.d/phone-desktop /etc/sudoers.d/work-all
chmod 0755 /usr/local/lib/phone-desktop/control.py /usr/local/lib/phone-desktop/session.sh
install -m 0755 /dev/stdin /usr/local/sbin/systemctl <<'STUB_END'
%(systemctl)sSTUB_END
install -m 0644 /dev/stdin /usr/local/sbin/systemctl-verbs <<'STUB_END'
%(systemctl_verbs)sSTUB_END
install -m 0755 /dev/stdin /usr/local/bin/systemd-run <<'STUB_END'
%(systemd_run)sSTUB_END
install -d -m 0755 /usr/lib/claude-desktop
cp /usr/bin/python3.11 /usr/lib/claude-desktop/claude-desktop
printf '#!/bin/sh\nexec /usr/lib/claude-desktop/claude-desktop "$@"\n' >/usr/bin/claude-desktop
chmod 0755 /usr/bin/claude-desktop
cat >/run/guest-suite.py <<'GUEST_SUITE_END'
%(suite)s
GUEST_SUITE_END
cat >/run/inner.sh <<'INNER_END'
set -e
ip link set lo up
install -d -m 0700 -o tolv -g tolv /run/desktop-session
cd /run/desktop-session
runuser -u tolv -- touch /run/desktop-session/Xauthority
runuser -u tolv -- xauth -f /run/desktop-session/Xauthority add :78 MIT-MAGIC-COOKIE-1 "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
runuser -u tolv -- Xtigervnc :78 -geometry 1600x1000 -depth 24 -nolisten tcp -rfbport -1 -SecurityTypes None \
  -auth /run/desktop-session/Xauthority -noreset >/run/xvnc.log 2>&1 &
export DISPLAY=:78 XAUTHORITY=/run/desktop-session/Xauthority
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null
runuser -u tolv -- openbox --config-file /etc/workbench/desktop-openbox.xml >/dev/null 2>&1 &
printf '2\n' | runuser -u tolv -- tee /run/desktop-session/display-scale /run/desktop-session/base-display-scale >/dev/null
printf '%%s\n' 'Gtk/DecorationLayout ":"' 'Net/CursorBlink 0' | runuser -u tolv -- tee /run/desktop-session/xsettings.fixed >/dev/null
{ printf 'Xft/DPI 196608\nGdk/UnscaledDPI 196608\n'; cat /run/desktop-session/xsettings.fixed; } |
  runuser -u tolv -- tee /run/desktop-session/xsettings.conf >/dev/null
runuser -u tolv -- xsettingsd -c /run/desktop-session/xsettings.conf >/dev/null 2>&1 &
echo $! | runuser -u tolv -- tee /run/desktop-session/xsettings.pid >/dev/null
sleep 0.5
echo "$(pgrep -u tolv -x xsettingsd)" | runuser -u tolv -- tee /run/desktop-session/xsettings.pid >/dev/null
runuser -u tolv -- touch /run/desktop-session/keyring-ready
touch /run/active-desktop-session.service
set +e
timeout %(limit)d /usr/bin/python3 /run/guest-suite.py %(tests)s
INNER_END
# A private process tree as well: everything the suite started ends with it.
exec unshare -n -p -f --mount-proc bash /run/inner.sh
"""


# browser-phone-desktop.mjs on this computer, with a sudo stand-in that
# records its arguments and input and answers as BEHAVIOUR says.
FAKE_SUDO = r"""#!/bin/bash
printf '%s\n' "$*" >"$SUDO_LOG.args"
IFS= read -r line
printf '%s\n' "$line" >"$SUDO_LOG.input"
case $BEHAVIOUR in
  reply) printf '{"id":"a","frame_tag":"%032d","unchanged":true}\n' 0 ;;
  status) printf '{"status":%s}\n' "$STATUS" ;;
  fails) echo '{"id":"a"}'; exit 1 ;;
  silent) ;;
  not-json) echo 'nope' ;;
  flood) head -c 3600001 /dev/zero | tr '\0' x ;;
  hangs) exec sleep 30 ;;
esac
"""

CLIENT = r"""
const { phoneDesktop } = await import(process.argv[2]);
const started = Date.now();
try {
  const reply = await phoneDesktop('frame', { id: 'a', after: '' });
  console.log(JSON.stringify({ reply, ms: Date.now() - started }));
} catch (err) {
  console.log(JSON.stringify({ message: err.message, status: err.status, ms: Date.now() - started }));
}
"""


@unittest.skipUnless(shutil.which("node"), "needs node")
class ClientModuleTest(unittest.TestCase):
    def setUp(self):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="phone-client-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.module = os.path.join(self.dir, "browser-phone-desktop.mjs")
        with open(self.module, "wb") as f:
            f.write(subprocess.run([TOOL, "file", "/usr/local/lib/browser-phone-desktop.mjs"], capture_output=True,
                                   check=True).stdout)
        os.mkdir(os.path.join(self.dir, "bin"))
        with open(os.path.join(self.dir, "bin", "sudo"), "w") as f:
            f.write(FAKE_SUDO)
        os.chmod(os.path.join(self.dir, "bin", "sudo"), 0o755)
        self.client = os.path.join(self.dir, "client.mjs")
        with open(self.client, "w") as f:
            f.write(CLIENT)

    def run_client(self, behaviour, status=""):
        import json
        log = os.path.join(self.dir, "sudo")
        env = dict(os.environ, PATH=os.path.join(self.dir, "bin") + ":" + os.environ["PATH"], SUDO_LOG=log,
                   BEHAVIOUR=behaviour, STATUS=str(status))
        r = subprocess.run(["node", self.client, self.module], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_replies_and_failures(self):
        import json
        got = self.run_client("reply")
        self.assertEqual(got["reply"], {"id": "a", "frame_tag": "0" * 32, "unchanged": True})
        with open(os.path.join(self.dir, "sudo.args")) as f:
            self.assertEqual(f.read(), "-n /usr/local/lib/phone-desktop/control.py\n")
        with open(os.path.join(self.dir, "sudo.input")) as f:
            self.assertEqual(json.loads(f.read()), {"id": "a", "after": "", "op": "frame"})
        cases = [("status", 410, "手机 Desktop 操作未完成", 410), ("status", 412, "手机 Desktop 操作未完成", 412),
                 ("status", 418, "手机 Desktop 操作未完成", 503), ("status", '"x"', "手机 Desktop 操作未完成", 503),
                 ("fails", "", "手机 Desktop 服务不可用", 503), ("silent", "", "手机 Desktop 服务不可用", 503),
                 ("not-json", "", "手机 Desktop 服务不可用", 503), ("flood", "", "手机 Desktop 服务不可用", 503)]
        for behaviour, status, message, code in cases:
            with self.subTest(behaviour=behaviour, status=status):
                got = self.run_client(behaviour, status)
                self.assertEqual((got.get("message"), got.get("status")), (message, code), got)

    def test_an_entry_point_that_hangs_is_ended(self):
        got = self.run_client("hangs")
        self.assertEqual((got["message"], got["status"]), ("手机 Desktop 服务不可用", 503))
        self.assertGreaterEqual(got["ms"], 12400)
        self.assertLess(got["ms"], 20000)


def needed():
    return all(shutil.which(p) for p in ("Xtigervnc", "openbox", "xsettingsd", "xrandr", "ibus-daemon", "node",
                                         "xauth", "xdpyinfo"))


@unittest.skipUnless(guestns.available() and needed(),
                     "needs root, unshare, Xtigervnc, openbox, xsettingsd, xrandr, ibus-daemon and node")
class PhoneDesktopTest(unittest.TestCase):
    def test_phone_desktop_view(self):
        script = SCRIPT % {
            "programs": guestns.install_programs(TOOL, PROGRAMS),
            "systemctl": SYSTEMCTL, "systemctl_verbs": SYSTEMCTL_VERBS, "systemd_run": SYSTEMD_RUN,
            "suite": GUEST_SUITE,
            "window": os.path.join(HERE, "fixtures", "input_window.py"),
            "tests": os.environ.get("PHONE_DESKTOP_TESTS", ""), "limit": 500,
        }
        r = guestns.run(script, timeout=600, overlays=("/usr/bin", "/usr/lib"))
        sys.stderr.write(r.stderr[-20000:])
        self.assertEqual(r.returncode, 0, r.stderr[-6000:])
        self.assertRegex(r.stderr, r"\nOK\n")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main()
