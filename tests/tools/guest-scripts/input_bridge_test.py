"""The input bridge (native-input) for real: Xvfb, a private session bus, a
private ibus-daemon and a GTK 3 test window whose entry field receives what
the bridge commits. Its client module native-input.mjs runs under node with
a recording sudo stand-in.

Run as root, the test takes a private mount namespace with its own /run, so
that the phone mode's fixed /run/phone-desktop/input can be used.
"""

import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import guestns

TOOL = None
PY = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
WINDOW = os.path.join(HERE, "fixtures", "input_window.py")
SESSION = "0123456789abcdef0123456789abcdef"
OTHER_SESSION = "fedcba9876543210fedcba9876543210"


def program(path):
    return subprocess.run([TOOL, "file", path], capture_output=True, check=True).stdout


def ibus_usable():
    if not shutil.which("ibus-daemon") or not shutil.which("Xvfb") or not shutil.which("xdotool"):
        return False
    r = subprocess.run([PY, "-c", "import gi; gi.require_version('IBus', '1.0'); gi.require_version('Gtk', '3.0');"
                        "from gi.repository import IBus, Gtk; import Xlib"], capture_output=True)
    return r.returncode == 0


PRIVATE_RUN = False


def private_run():
    """A private mount namespace with an empty /run, for the phone mode."""
    global PRIVATE_RUN
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"], check=True)
    PRIVATE_RUN = True


stop = guestns.stop_process


class Window:
    """The GTK test window; its reports are kept in order."""

    def __init__(self, env, password=False, title="input-window"):
        args = [PY, WINDOW, "--title", title] + (["--password"] if password else [])
        self.p = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.events = []
        self.cursor = 0
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.id = self.wait_for("window", move=False)

    def read(self):
        for line in self.p.stdout:
            with self.changed:
                self.events.append(json.loads(line))
                self.changed.notify_all()

    def wait_for(self, kind, value=None, seconds=10, move=True):
        """The next report of kind (with value) after the last one waited
        for."""
        end = time.monotonic() + seconds
        with self.changed:
            i = self.cursor if move else 0
            while True:
                while i < len(self.events):
                    event = self.events[i]
                    i += 1
                    if kind in event and (value is None or event[kind] == value):
                        if move:
                            self.cursor = i
                        return event[kind]
                remaining = end - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the window never reported %s %r; it reported %s"
                                         % (kind, value, self.events))
                self.changed.wait(remaining)

    def drain(self):
        with self.changed:
            seen = [e for e in self.events[self.cursor:] if "window" not in e]
            self.cursor = len(self.events)
            return seen

    def close(self):
        stop(self.p)
        self.reader.join(5)
        self.p.stdout.close()


@unittest.skipUnless(ibus_usable(), "needs ibus-daemon, GTK 3 and IBus through python3-gi, Xvfb and xdotool")
class BridgeCase(unittest.TestCase):
    PHONE = False
    EXTRA_ENV = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="input-bridge-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.bridge_program = os.path.join(self.dir, "native-input")
        with open(self.bridge_program, "wb") as f:
            f.write(program("/usr/local/libexec/native-input"))
        os.chmod(self.bridge_program, 0o755)
        self.xvfb, display = guestns.start_xvfb("-screen", "0", "1024x768x24")
        self.addCleanup(stop, self.xvfb)
        if self.PHONE:
            self.input = "/run/phone-desktop/input"
        else:
            self.input = os.path.join(self.home, ".cache", "input-method")
        os.makedirs(self.input, mode=0o700)
        self.addCleanup(shutil.rmtree, self.input, True)
        bus_socket = os.path.join(self.dir, "session-bus")
        self.dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address=unix:path=" + bus_socket], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(stop, self.dbus)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("IBUS", "GTK_IM", "XMODIFIERS"))}
        self.env.update(DISPLAY=display, HOME=self.home, DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus_socket,
                        IBUS_ADDRESS="unix:path=" + os.path.join(self.input, "bus"), GTK_IM_MODULE="ibus",
                        NO_AT_BRIDGE="1", **self.EXTRA_ENV)
        if self.PHONE:
            self.env["PHONE_INPUT"] = "1"
        self.wait_path(bus_socket)
        self.ibus = subprocess.Popen(["ibus-daemon", "--address=" + self.env["IBUS_ADDRESS"], "--panel=disable",
                                      "--config=disable", "--emoji-extension=disable", "--cache=none"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, self.ibus)
        self.wait_path(os.path.join(self.input, "bus"))
        self.bridge = subprocess.Popen([PY, "-I", self.bridge_program], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        self.addCleanup(self.stop_bridge)
        self.wait_path(os.path.join(self.input, "ready"))

    def stop_bridge(self):
        if self.bridge.poll() is None:
            self.bridge.terminate()
        err = self.bridge.stderr.read()
        stop(self.bridge)
        self.assertEqual(err, b"")  # the bridge never prints, let alone the text

    def wait_path(self, path, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if os.path.exists(path):
                return
            time.sleep(0.02)
        self.fail("%s never appeared" % path)

    def window(self, **kw):
        w = Window(self.env, **kw)
        self.addCleanup(w.close)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(w.id)], env=self.env, check=True, timeout=10)
        w.wait_for("focus")
        return w

    def ask(self, request, env=None):
        r = subprocess.run([PY, "-I", self.bridge_program, "--request"], input=json.dumps(request).encode() + b"\n",
                           capture_output=True, env=env or self.env, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def compose(self, text, cursor):
        """A window whose focused field shows text being composed."""
        w = self.window()
        context = self.focused_context()["context"]
        self.ask({"mode": "begin", "context": context, "session": SESSION, "sequence": 1})
        self.ask({"mode": "update", "session": SESSION, "sequence": 2, "text": text, "selectionStart": cursor,
                  "selectionEnd": cursor})
        w.wait_for("preedit", text)
        return w

    def focused_context(self):
        # GTK tells the engine about its field shortly after the focus.
        end = time.monotonic() + 5
        while time.monotonic() < end:
            status = self.ask({"mode": "status"})
            if status.get("available"):
                return status
            time.sleep(0.1)
        self.fail("the field never became available: %s" % status)


class BridgeTest(BridgeCase):
    def test_a_bridge_started_before_its_daemon_waits_for_it(self):
        # The input session starts the daemon and the bridge side by side.
        # Here the bridge has loaded IBus before the daemon even starts.
        self.stop_bridge()
        stop(self.ibus)
        for name in ("bus", "ready", "input.sock"):
            if os.path.exists(os.path.join(self.input, name)):
                os.unlink(os.path.join(self.input, name))
        self.bridge = subprocess.Popen([PY, "-I", self.bridge_program], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        end = time.monotonic() + 30
        while time.monotonic() < end and self.bridge.poll() is None:
            with open("/proc/%d/maps" % self.bridge.pid) as f:
                if "libibus" in f.read():
                    break
            time.sleep(0.02)
        self.assertIsNone(self.bridge.poll(), "the bridge ended before its daemon started")
        self.assertFalse(os.path.exists(os.path.join(self.input, "ready")))
        daemon = subprocess.Popen(["ibus-daemon", "--address=" + self.env["IBUS_ADDRESS"], "--panel=disable",
                                   "--config=disable", "--emoji-extension=disable", "--cache=none"],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, daemon)
        self.wait_path(os.path.join(self.input, "ready"), seconds=30)
        self.assertEqual(self.ask({"mode": "status"}), {"available": False})

    def test_files_and_modes(self):
        self.assertEqual(os.stat(self.input).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(os.path.join(self.input, "input.sock")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(self.input, "ready")).st_mode & 0o777, 0o600)
        self.assertEqual(self.ask({"mode": "status"}), {"available": False})  # nothing focused yet
        # A line that is no request, straight to the socket.
        for line in (b"not json\n", b"[1]\n", b"\xff\n"):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(os.path.join(self.input, "input.sock"))
                s.sendall(line)
                self.assertEqual(s.recv(4096), b'{"error":"Invalid input mode"}\n')

    def test_compose_and_commit(self):
        w = self.window()
        status = self.focused_context()
        self.assertEqual(sorted(status), ["available", "context", "rect"])
        self.assertRegex(status["context"], "^[0-9a-f]{32}$")
        self.assertEqual(len(status["rect"]), 4)
        context = status["context"]
        self.assertEqual(self.ask({"mode": "begin", "context": "0" * 32, "session": SESSION, "sequence": 1}),
                         {"error": "Input target changed"})
        self.assertEqual(self.ask({"mode": "begin", "context": context, "session": SESSION, "sequence": 1}),
                         {"ok": True})
        self.assertEqual(self.ask({"mode": "update", "session": SESSION, "sequence": 2, "text": "ni hao",
                                   "selectionStart": 3, "selectionEnd": 6}), {"ok": True})
        w.wait_for("preedit", "ni hao")
        for sequence in (2, 1):
            self.assertEqual(self.ask({"mode": "update", "session": SESSION, "sequence": sequence, "text": "x",
                                       "selectionStart": 0, "selectionEnd": 0}),
                             {"error": "Input session expired"})
        self.assertEqual(self.ask({"mode": "update", "session": OTHER_SESSION, "sequence": 9, "text": "x",
                                   "selectionStart": 0, "selectionEnd": 0}), {"error": "Input session expired"})
        self.assertEqual(self.ask({"mode": "commit", "session": SESSION, "sequence": 3, "text": "你好 🙂"}),
                         {"ok": True})
        w.wait_for("preedit", "")
        w.wait_for("text", "你好 🙂")
        # The same session goes on in the same field.
        self.assertEqual(self.ask({"mode": "commit", "session": SESSION, "sequence": 4, "text": "!"}), {"ok": True})
        w.wait_for("text", "你好 🙂!")

    def test_requests_refused_with_their_message(self):
        self.window()
        context = self.focused_context()["context"]
        self.assertEqual(self.ask({"mode": "begin", "context": context, "session": SESSION, "sequence": 5}),
                         {"ok": True})
        update = {"mode": "update", "session": SESSION, "sequence": 6, "text": "ab", "selectionStart": 0,
                  "selectionEnd": 2}
        cases = [
            ("unknown mode", {"mode": "type"}, "Invalid input mode"),
            ("no mode", {"text": "x"}, "Invalid input mode"),
            ("phone mode outside the phone", {"mode": "phone-char", "context": context, "text": "a"},
             "Invalid input mode"),
            ("upper-case session", dict(update, session=SESSION.upper()), "Invalid input session"),
            ("short session", dict(update, session=SESSION[:31]), "Invalid input session"),
            ("negative sequence", dict(update, sequence=-1), "Invalid input sequence"),
            ("fractional sequence", dict(update, sequence=6.5), "Invalid input sequence"),
            ("boolean sequence", dict(update, sequence=True), "Invalid input sequence"),
            ("text too large", dict(update, text="é" * 4097), "Input text too large"),
            ("selection past the end", dict(update, selectionEnd=3), "Invalid input range"),
            ("selection reversed", dict(update, selectionStart=2, selectionEnd=1), "Invalid input range"),
            ("selection inside a surrogate pair", dict(update, text="🙂", selectionStart=1, selectionEnd=1),
             "Invalid input range"),
            ("begin without a session", {"mode": "begin", "context": context, "sequence": 1},
             "Invalid input session"),
        ]
        for name, request, message in cases:
            with self.subTest(name=name):
                self.assertEqual(self.ask(request), {"error": message})
        # Counted in UTF-16 units: the emoji takes two.
        self.assertEqual(self.ask(dict(update, text="🙂a", selectionStart=2, selectionEnd=3)), {"ok": True})
        # 8192 bytes exactly are fine.
        self.assertEqual(self.ask({"mode": "commit", "session": SESSION, "sequence": 7, "text": "x" * 8192}),
                         {"ok": True})

    def test_cancel_clears_older_compositions(self):
        w = self.compose("draft", 5)
        # A cancel that is not newer leaves the composition.
        self.assertEqual(self.ask({"mode": "cancel", "session": SESSION, "sequence": 2}), {"ok": True})
        self.assertEqual(self.ask({"mode": "cancel", "session": SESSION, "sequence": 3}), {"ok": True})
        w.wait_for("preedit", "")
        self.assertEqual(self.ask({"mode": "update", "session": SESSION, "sequence": 3, "text": "x",
                                   "selectionStart": 0, "selectionEnd": 0}), {"error": "Input session expired"})

    def test_a_password_field_is_not_available(self):
        self.window(password=True)
        time.sleep(0.5)
        self.assertEqual(self.ask({"mode": "status"}), {"available": False})
        self.assertEqual(self.ask({"mode": "begin", "context": "0" * 32, "session": SESSION, "sequence": 1}),
                         {"available": False})

    def test_a_new_field_has_a_new_context(self):
        self.window(title="first")
        first = self.focused_context()["context"]
        self.window(title="second")
        end = time.monotonic() + 5
        while time.monotonic() < end:
            second = self.ask({"mode": "status"}).get("context")
            if second and second != first:
                break
            time.sleep(0.1)
        self.assertNotEqual(second, first)
        self.assertEqual(self.ask({"mode": "begin", "context": first, "session": SESSION, "sequence": 1}),
                         {"error": "Input target changed"})

    def test_relay_mode(self):
        self.window()
        self.focused_context()
        lines = b'{"mode":"status"}\n{"mode":"nothing"}\n'
        r = subprocess.run([PY, "-I", self.bridge_program, "--relay"], input=lines, capture_output=True,
                           env=self.env, timeout=20)
        self.assertEqual(r.returncode, 0)
        replies = [json.loads(l) for l in r.stdout.splitlines()]
        self.assertEqual(len(replies), 2)
        self.assertTrue(replies[0]["available"])
        self.assertEqual(replies[1], {"error": "Invalid input mode"})
        # A malformed line ends the relay with 1, after the earlier answers.
        r = subprocess.run([PY, "-I", self.bridge_program, "--relay"], input=b'{"mode":"status"}\nnot json\n'
                           b'{"mode":"status"}\n', capture_output=True, env=self.env, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stdout.splitlines()), 1)


class IdleCompositionTest(BridgeCase):
    EXTRA_ENV = {"NATIVE_INPUT_TEST_IDLE": "1"}

    def test_composition_without_updates_is_cleared(self):
        w = self.compose("stale", 0)
        started = time.monotonic()
        w.wait_for("preedit", "", seconds=5)
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        self.assertEqual(w.drain(), [])  # nothing was committed


@unittest.skipUnless(PRIVATE_RUN or os.geteuid() == 0, "needs root for a private /run")
class PhoneModeTest(BridgeCase):
    PHONE = True

    def setUp(self):
        if not PRIVATE_RUN:
            self.skipTest("no private /run")
        super().setUp()

    def test_phone_modes(self):
        w = self.window(password=True)
        time.sleep(0.5)
        self.assertEqual(self.ask({"mode": "status"}), {"available": False})
        status = self.ask({"mode": "phone-status"})
        self.assertEqual(status["available"], True)
        self.assertEqual(status["password"], True)
        context = status["context"]
        self.assertEqual(self.ask({"mode": "phone-text", "context": context, "text": "secret"}), {"available": False})
        for char in ("s", "~", " "):
            self.assertEqual(self.ask({"mode": "phone-char", "context": context, "text": char}), {"ok": True})
        w.wait_for("text", "s~ ")
        for name, request, message in [
            ("two characters", {"mode": "phone-char", "context": context, "text": "ab"}, "Invalid input text"),
            ("not ASCII", {"mode": "phone-char", "context": context, "text": "é"}, "Invalid input text"),
            ("control character", {"mode": "phone-char", "context": context, "text": "\t"}, "Invalid input text"),
            ("stale context", {"mode": "phone-char", "context": "0" * 32, "text": "a"}, "Input target changed"),
        ]:
            with self.subTest(name=name):
                self.assertEqual(self.ask(request), {"error": message})

    def test_phone_text_into_a_plain_field(self):
        w = self.window()
        end = time.monotonic() + 5
        while time.monotonic() < end:
            status = self.ask({"mode": "phone-status"})
            if status.get("available"):
                break
            time.sleep(0.1)
        self.assertEqual(status["password"], False)
        self.assertEqual(self.ask({"mode": "phone-text", "context": status["context"], "text": "早上好"}),
                         {"ok": True})
        w.wait_for("text", "早上好")
        self.assertEqual(self.ask({"mode": "phone-text", "context": status["context"], "text": "x" * 8193}),
                         {"error": "Input text too large"})


class WithoutIBusForPythonTest(unittest.TestCase):
    def test_the_bridge_says_so_with_its_own_status(self):
        # The input session tells this apart from a bridge that failed: the
        # command then runs without the input method instead of failing.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "native-input")
            with open(path, "wb") as f:
                f.write(program("/usr/local/libexec/native-input"))
            run = ("import runpy, sys; sys.modules['gi'] = None; sys.argv = ['native-input']; "
                   "runpy.run_path(%r, run_name='__main__')" % path)
            r = subprocess.run([PY, "-I", "-c", run], capture_output=True, text=True, timeout=60,
                               env=dict(os.environ, HOME=d))
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, ".cache", "input-method", "ready")))


class ClientWithoutBridgeTest(unittest.TestCase):
    def test_request_and_relay_without_a_bridge(self):
        with tempfile.TemporaryDirectory() as home:
            path = os.path.join(home, "native-input")
            with open(path, "wb") as f:
                f.write(program("/usr/local/libexec/native-input"))
            env = dict(os.environ, HOME=home)
            env.pop("PHONE_INPUT", None)
            r = subprocess.run([PY, "-I", path, "--request"], input=b'{"mode":"status"}\n', capture_output=True,
                               env=env, timeout=10)
            self.assertEqual((r.returncode, r.stdout), (0, b'{"available":false}\n'))
            r = subprocess.run([PY, "-I", path, "--relay"], input=b'{"mode":"status"}\n{"mode":"begin"}\n',
                               capture_output=True, env=env, timeout=10)
            self.assertEqual((r.returncode, r.stdout), (0, b'{"available":false}\n' * 2))
            r = subprocess.run([PY, "-I", path, "--relay"], input=b'[1]\n', capture_output=True, env=env, timeout=10)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            r = subprocess.run([PY, "-I", path, "--other"], capture_output=True, env=env, timeout=10)
            self.assertEqual(r.returncode, 2)


# native-input.mjs with a sudo stand-in that records its arguments: the
# relay as BEHAVIOUR says, and one-shot requests answered at once.
FAKE_SUDO = r"""#!/bin/bash
printf '%s\n' "$*" >>"$SUDO_LOG"
case ${*: -1} in
  --relay)
    case $RELAY_BEHAVIOUR in
      dies) exit 1 ;;
      answers) while IFS= read -r line; do printf '{"relayed":%s}\n' "$line"; done ;;
      silent) exec sleep 30 ;;
      huge) IFS= read -r line; printf '{"pad":"%040000d"}\n' 0; exec sleep 30 ;;
    esac ;;
  --request) IFS= read -r line; printf '{"one_shot":%s}\n' "$line" ;;
esac
"""

CLIENT = r"""
import { nativeInput } from %(module)s;
const out = [];
for (const value of JSON.parse(process.argv[2])) {
  try {
    out.push(await nativeInput(value));
  } catch (err) {
    out.push({ thrown: err.message });
  }
}
console.log(JSON.stringify(out));
process.exit(0);
"""


GATE_CLIENT = r"""
import fs from 'node:fs';
import { inputSessionReady } from %(module)s;
const [gate, content, laterMs, limitMs] = JSON.parse(process.argv[2]);
const env = { PATH: '/bin', IBUS_ADDRESS: 'unix:path=/x/bus', GTK_IM_MODULE: 'ibus', QT_IM_MODULE: 'ibus',
  XMODIFIERS: '@im=ibus', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/x/session-bus' };
if (gate) env.INPUT_SESSION_GATE = gate;
let written = false;
if (content !== null) setTimeout(() => { fs.writeFileSync(gate, Buffer.from(content, 'latin1')); written = true; },
  laterMs);
try {
  const mode = await inputSessionReady(env, { intervalMs: 5, limitMs });
  console.log(JSON.stringify({ mode, env, waited: content === null || written }));
} catch (err) {
  console.log(JSON.stringify({ thrown: err.message, env }));
}
"""


@unittest.skipUnless(shutil.which("node"), "needs node")
class InputSessionGateTest(unittest.TestCase):
    """The controller's wait for an input session that started it early."""

    def run_gate(self, content, later_ms=100, gate=True, limit_ms=60000):
        with tempfile.TemporaryDirectory() as d:
            module = os.path.join(d, "native-input.mjs")
            with open(module, "wb") as f:
                f.write(program("/usr/local/lib/native-input.mjs"))
            script = os.path.join(d, "gate.mjs")
            with open(script, "w") as f:
                f.write(GATE_CLIENT % {"module": json.dumps(module)})
            args = [os.path.join(d, "gate") if gate else None, content, later_ms, limit_ms]
            r = subprocess.run(["node", script, json.dumps(args)], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)

    def test_the_gate_decides_the_environment(self):
        im = {"IBUS_ADDRESS": "unix:path=/x/bus", "GTK_IM_MODULE": "ibus", "QT_IM_MODULE": "ibus",
              "XMODIFIERS": "@im=ibus", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/x/session-bus"}
        cases = [
            ("no gate: at once, unchanged", None, False, "none", dict(PATH="/bin", **im)),
            ("ready: the session's input method", "ibus\0", True, "ibus", dict(PATH="/bin", **im)),
            ("no input method: the environment the session came with", "plain\0XMODIFIERS=@im=none\0", True,
             "plain", {"PATH": "/bin", "XMODIFIERS": "@im=none"}),
            ("only input method names are taken", "plain\0PATH=/evil\0LD_PRELOAD=/x.so\0=x\0", True, "plain",
             {"PATH": "/bin"}),
        ]
        for name, content, gate, mode, env in cases:
            with self.subTest(name):
                got = self.run_gate(content, gate=gate)
                self.assertEqual(got, {"mode": mode, "env": env, "waited": True})

    def test_a_gate_not_understood_or_never_opened_fails(self):
        cases = [
            ("unknown word", "other\0", "the input session's gate file is not understood"),
            ("not terminated", "ibus", "the input session's gate file is not understood"),
            ("never opened", None, "the input method did not become ready"),
        ]
        for name, content, thrown in cases:
            with self.subTest(name):
                got = self.run_gate(content, limit_ms=60000 if content else 300)
                self.assertEqual(got["thrown"], thrown)
                self.assertIn("INPUT_SESSION_GATE", got["env"])
                self.assertEqual(got["env"]["GTK_IM_MODULE"], "ibus")


@unittest.skipUnless(shutil.which("node"), "needs node")
class ClientModuleTest(unittest.TestCase):
    def run_client(self, behaviour, requests):
        with tempfile.TemporaryDirectory() as d:
            module = os.path.join(d, "native-input.mjs")
            with open(module, "wb") as f:
                f.write(program("/usr/local/lib/native-input.mjs"))
            os.mkdir(os.path.join(d, "bin"))
            with open(os.path.join(d, "bin", "sudo"), "w") as f:
                f.write(FAKE_SUDO)
            os.chmod(os.path.join(d, "bin", "sudo"), 0o755)
            script = os.path.join(d, "client.mjs")
            with open(script, "w") as f:
                f.write(CLIENT % {"module": json.dumps(module)})
            log = os.path.join(d, "sudo.log")
            open(log, "w").close()
            env = dict(os.environ, PATH=os.path.join(d, "bin") + ":" + os.environ["PATH"], SUDO_LOG=log,
                       RELAY_BEHAVIOUR=behaviour)
            started = time.monotonic()
            r = subprocess.run(["node", script, json.dumps(requests)], capture_output=True, text=True, env=env,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                calls = f.read().splitlines()
            return json.loads(r.stdout), calls, time.monotonic() - started

    def test_a_relay_that_never_answered_is_not_started_again(self):
        requests = [{"target": "desktop", "mode": "status"}, {"target": "desktop", "mode": "begin", "sequence": 1},
                    {"target": "desktop", "mode": "commit", "sequence": 2}]
        replies, calls, _ = self.run_client("dies", requests)
        self.assertEqual(calls[0], "-n -H -u tolv /usr/local/libexec/native-input --relay")
        self.assertEqual(calls.count("-n -H -u tolv /usr/local/libexec/native-input --relay"), 1)
        self.assertEqual(calls[1:], ["-n -H -u tolv /usr/local/libexec/native-input --request"] * 3)
        # The target stays with the client; the bridge gets the request.
        self.assertEqual(replies, [{"one_shot": {"mode": "status"}}, {"one_shot": {"mode": "begin", "sequence": 1}},
                                   {"one_shot": {"mode": "commit", "sequence": 2}}])

    def test_a_working_relay_answers_in_order(self):
        requests = [{"target": "desktop", "mode": "status"}, {"target": "desktop", "mode": "update", "sequence": 3}]
        replies, calls, _ = self.run_client("answers", requests)
        self.assertEqual(calls, ["-n -H -u tolv /usr/local/libexec/native-input --relay"])
        self.assertEqual(replies, [{"relayed": {"mode": "status"}}, {"relayed": {"mode": "update", "sequence": 3}}])

    def test_an_unanswered_request_times_out(self):
        requests = [{"target": "desktop", "mode": "commit", "sequence": 1}, {"target": "desktop", "mode": "status"},
                    {"target": "desktop", "mode": "cancel", "sequence": 2}]
        replies, calls, took = self.run_client("silent", requests)
        self.assertEqual(replies[0], {"thrown": "Input bridge timed out"})
        # The status went to a second relay, which was still starting when
        # the first closed without an answer; it timed out as well, and the
        # status fell back to a one-shot request.
        self.assertEqual(replies[1], {"one_shot": {"mode": "status"}})
        self.assertGreaterEqual(took, 7, (replies, calls))
        # The first relay closed without an answer: once it has, requests
        # go one-shot.
        self.assertEqual(replies[2], {"one_shot": {"mode": "cancel", "sequence": 2}})
        self.assertEqual(calls[-1], "-n -H -u tolv /usr/local/libexec/native-input --request")
        self.assertLessEqual(calls.count("-n -H -u tolv /usr/local/libexec/native-input --relay"), 2)

    def test_a_response_too_large(self):
        replies, calls, _ = self.run_client("huge", [{"target": "desktop", "mode": "commit", "sequence": 1}])
        self.assertEqual(replies, [{"thrown": "Input response too large"}])

    def test_the_browser_display_bridge_is_its_own_socket(self):
        replies, calls, _ = self.run_client("answers", [{"mode": "status"}, {"target": "browser", "mode": "commit"}])
        self.assertEqual(replies, [{"available": False}, {"thrown": "Desktop input bridge unavailable"}])
        self.assertEqual(calls, [])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    private_run()
    guestns.main(verbosity=2)
