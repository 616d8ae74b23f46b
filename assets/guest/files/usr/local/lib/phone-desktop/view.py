"""The phone desktop view: shows the Claude Desktop window to a paired phone.

    view.py             serve view.sock in the runtime directory
    view.py --restore   give the computer its display back

Runs as the work account on the Claude Desktop display :78 (session.sh sets
DISPLAY and XAUTHORITY). Only the verified Claude Desktop window is read,
through its own off-screen pixmap, so no other window, dialog or tooltip
can reach the phone. The environment names the phone: PHONE_ID,
PHONE_WIDTH, PHONE_HEIGHT, PHONE_PIXEL_RATIO and PHONE_QUALITY.
"""

import base64
import fcntl
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import math
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time

RUNTIME = os.environ.get("PHONE_RUNTIME", "/run/phone-desktop")
SESSION = "/run/desktop-session"
APPLICATION = "/usr/lib/claude-desktop/claude-desktop"
CONTROL = "/usr/local/lib/phone-desktop/control.py"
CLASSES = ("com.anthropic.claude", "claude", "claude-desktop")
OUTPUT = "VNC-0"
MAX_REQUEST = 65536
IDLE_EXIT = 120.0
REQUEST_TIMEOUT = 7.0
MAX_SIDE = 8192
CANVAS = (0x18, 0x18, 0x18)
QUALITIES = {
    "standard": ((92, 82, 68, 50), 0, 1900000),  # qualities, 4:4:4 chroma, budget
    "smooth": ((72, 60, 48, 38), 2, 450000),  # 4:2:0 chroma
}
KEYS = {"Enter": "Return", "Tab": "Tab", "Escape": "Escape", "Backspace": "BackSpace", "Delete": "Delete",
        "ArrowUp": "Up", "ArrowDown": "Down", "ArrowLeft": "Left", "ArrowRight": "Right"}
TAG = re.compile(r"^[0-9a-f]{32}$")
DPI_LINES = ('Gdk/WindowScalingFactor 1', None, 'Xft/Antialias 1', 'Xft/Hinting 1', 'Xft/HintStyle "hintslight"',
             'Xft/RGBA "none"')


class Refusal(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


def load_program(name, path):
    """Another guest program's module: the display governor's mode timing,
    the entry point's check of the phone's size."""
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def load_governor():
    return load_program("display_governor", "/usr/local/libexec/display-governor")


def token(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(str(part).encode("utf-8") + b"\0")
    return h.hexdigest()[:32]


# The session's display settings and size.

def read_text(path, limit=4096):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read(limit)
    except (OSError, UnicodeDecodeError):
        return None


def session_density():
    text = read_text(os.path.join(SESSION, "display-scale"))
    if text is None or not text.strip():
        return 2.0
    try:
        value = float(text.strip())
    except ValueError:
        raise Refusal(503) from None
    if not math.isfinite(value) or not 0.75 <= value <= 8:
        raise Refusal(503)
    return value


def settings_manager():
    """The display-settings daemon's process id, or None for a fixed density."""
    text = read_text(os.path.join(SESSION, "xsettings.pid"), 64)
    if text is None:
        return None
    text = text.strip()
    return int(text) if text.isdigit() and not text.startswith("0") else -1


def density_text(value):
    text = repr(round(value, 6))
    return text[:-2] if text.endswith(".0") else text


def apply_density(value):
    pid = settings_manager()
    if pid is None:
        return
    comm = read_text("/proc/%d/comm" % pid, 64) if pid > 0 else None
    if comm is None or comm.strip() != "xsettingsd":
        raise Refusal(503)
    dpi = round(value * 96 * 1024)
    fixed = read_text(os.path.join(SESSION, "xsettings.fixed"), 65536)
    if fixed is None:
        fixed = 'Gtk/DecorationLayout ":"\n'
    lines = ["Xft/DPI %d" % dpi] + [line if line else "Gdk/UnscaledDPI %d" % dpi for line in DPI_LINES]
    text = "\n".join(lines) + "\n" + fixed
    temp = os.path.join(SESSION, "xsettings.conf.new")
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temp, os.path.join(SESSION, "xsettings.conf"))
    os.kill(pid, signal.SIGHUP)
    write_atomic(os.path.join(SESSION, "display-scale"), density_text(value) + "\n")


def write_atomic(path, text):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def xrandr(*args):
    return subprocess.run(["xrandr", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=10, check=True).stdout


def display_modes():
    """(current width, height) and every listed mode's name with its size."""
    text = xrandr("--query")
    m = re.search(r"current (\d+) x (\d+)", text)
    current = (int(m.group(1)), int(m.group(2))) if m else None
    modes = []
    for line in text.splitlines():
        if line.startswith("  "):
            name = line.split()[0]
            size = re.search(r"(\d+)x(\d+)$", name)
            modes.append((name, (int(size.group(1)), int(size.group(2))) if size else None))
    return current, modes


def set_display_size(width, height, prefix, keep_existing=True):
    """Shows a mode of this size on the output, creating one named prefix
    WxH when needed; other phone modes are removed."""
    governor = load_governor()
    current, modes = display_modes()
    name = "%s%dx%d" % (prefix, width, height)
    names = [n for n, _ in modes]
    chosen = None
    if keep_existing:
        chosen = next((n for n, size in modes if size == (width, height) and not n.startswith(("phone-", "tolv-phone-"))
                       and re.match(r"^\d+x\d+$", n)), None)
    if chosen is None:
        chosen = name
        if name not in names:
            t = governor.mode_timing(width, height, 60)
            xrandr("--newmode", name, "%.3f" % (t["dot_clock"] / 1e6),
                   str(t["width"]), str(t["h_sync_start"]), str(t["h_sync_end"]), str(t["h_total"]),
                   str(t["height"]), str(t["v_sync_start"]), str(t["v_sync_end"]), str(t["v_total"]),
                   "+HSync", "-VSync")
        try:
            xrandr("--addmode", OUTPUT, name)
        except subprocess.CalledProcessError:
            pass  # already on the output
    xrandr("--output", OUTPUT, "--mode", chosen)
    for other in names:
        if other != chosen and other.startswith(("phone-", "tolv-phone-")):
            for args in (("--delmode", OUTPUT, other), ("--rmmode", other)):
                try:
                    xrandr(*args)
                except subprocess.CalledProcessError:
                    pass
    return current


class ResizeLock:
    def __enter__(self):
        self.fd = os.open(os.path.join(SESSION, "resize.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        os.close(self.fd)


def read_layout():
    text = read_text(os.path.join(RUNTIME, "layout.json"), 1 << 20)
    if text is None:
        return None
    try:
        layout = json.loads(text)
    except ValueError:
        return None
    return layout if isinstance(layout, dict) else None


def save_layout(layout):
    write_atomic(os.path.join(RUNTIME, "layout.json"), json.dumps(layout) + "\n")


# The X side.

class Screen:
    def __init__(self):
        from Xlib import X, Xatom, Xutil, display
        from Xlib.ext import composite, xtest
        self.X, self.Xatom, self.Xutil, self.composite, self.xtest = X, Xatom, Xutil, composite, xtest
        self.d = display.Display()
        self.root = self.d.screen().root
        if self.d.has_extension("Composite"):
            self.d.composite_query_version()
        self.atoms = {name: self.d.intern_atom(name) for name in (
            "_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_CLIENT_LIST_STACKING", "WM_WINDOW_ROLE", "UTF8_STRING")}
        self.work_uid = os.getuid()

    def window(self, wid):
        return self.d.create_resource_object("window", wid)

    def prop(self, win, name, kind=None):
        try:
            p = win.get_full_property(self.atoms[name], kind or self.X.AnyPropertyType)
        except Exception:  # noqa: BLE001 - a window that went away
            return None
        return p.value if p is not None else None

    def desktop_window(self, win):
        """Whether win is a verified Claude Desktop window."""
        try:
            attrs = win.get_attributes()
            if attrs.map_state != self.X.IsViewable:
                return False
            cls = win.get_wm_class() or ()
        except Exception:  # noqa: BLE001
            return False
        if not any(c.lower() in CLASSES for c in cls if isinstance(c, str)):
            return False
        pids = self.prop(win, "_NET_WM_PID", self.Xatom.CARDINAL)
        if pids is None or len(pids) != 1:
            return False
        pid = int(pids[0])
        try:
            if os.stat("/proc/%d" % pid).st_uid != self.work_uid:
                return False
            if os.readlink("/proc/%d/exe" % pid) != APPLICATION:
                return False
        except OSError:
            return False
        return True

    def active(self):
        value = self.prop(self.root, "_NET_ACTIVE_WINDOW", self.Xatom.WINDOW)
        if not value or not value[0]:
            raise Refusal(409)
        win = self.window(int(value[0]))
        if not self.desktop_window(win):
            raise Refusal(409)
        return win

    def pid_of(self, win):
        pids = self.prop(win, "_NET_WM_PID", self.Xatom.CARDINAL)
        return int(pids[0]) if pids is not None and len(pids) == 1 else None

    def role(self, win):
        value = self.prop(win, "WM_WINDOW_ROLE")
        if isinstance(value, bytes):
            return value.decode("utf-8", "replace")
        return value or ""

    def geometry(self, win):
        g = win.get_geometry()
        pos = win.translate_coords(self.root, 0, 0)
        return -pos.x, -pos.y, g.width, g.height, g.depth

    def size(self):
        g = self.root.get_geometry()
        return g.width, g.height

    def min_size(self, win):
        hints = win.get_wm_normal_hints()
        if hints is None or not hints.flags & self.Xutil.PMinSize:
            return 0, 0
        return hints.min_width, hints.min_height

    def set_min_size(self, win, width, height):
        hints = win.get_wm_normal_hints()
        values = {"flags": (hints.flags if hints else 0) | self.Xutil.PMinSize, "min_width": width,
                  "min_height": height}
        win.set_wm_normal_hints(values)
        self.d.sync()

    def desktop_windows(self):
        """The verified Desktop windows, topmost last."""
        stack = self.prop(self.root, "_NET_CLIENT_LIST_STACKING", self.Xatom.WINDOW) or []
        return [w for w in (self.window(int(wid)) for wid in stack) if self.desktop_window(w)]

    def capture(self, win, width, height, depth):
        if depth not in (24, 32):
            raise Refusal(503)
        win.composite_redirect_window(self.composite.RedirectAutomatic)
        self.d.sync()
        pixmap = win.composite_name_window_pixmap()
        try:
            image = pixmap.get_image(0, 0, width, height, self.X.ZPixmap, 0xFFFFFFFF)
        finally:
            pixmap.free()
            win.composite_unredirect_window(self.composite.RedirectAutomatic)
            self.d.sync()
        return image.data

    def pointer_over(self, win):
        p = self.root.query_pointer()
        child = p.child
        target = win.id
        # The pointer's top-level child holds the window (through its frame).
        node = self.window(target)
        while True:
            tree = node.query_tree()
            if tree.parent.id == self.root.id:
                return child.id == node.id if child else False
            node = tree.parent

    def move(self, x, y):
        self.xtest.fake_input(self.d, self.X.MotionNotify, x=x, y=y)
        self.d.sync()

    def button(self, number):
        self.xtest.fake_input(self.d, self.X.ButtonPress, number)
        self.xtest.fake_input(self.d, self.X.ButtonRelease, number)
        self.d.sync()

    def key(self, keysym_name):
        from Xlib import XK
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        if not code:
            raise Refusal(409)
        self.xtest.fake_input(self.d, self.X.KeyPress, code)
        self.xtest.fake_input(self.d, self.X.KeyRelease, code)

    def raise_window(self, win):
        from Xlib.protocol import event
        ev = event.ClientMessage(window=win, client_type=self.atoms["_NET_ACTIVE_WINDOW"],
                                 data=(32, [2, self.X.CurrentTime, 0, 0, 0]))
        self.root.send_event(ev, event_mask=self.X.SubstructureRedirectMask | self.X.SubstructureNotifyMask)
        win.configure(stack_mode=self.X.Above)
        self.d.sync()


def bridge(request, timeout=2.0):
    """One request to the work account's input bridge; None when unavailable."""
    path = os.path.join(os.environ.get("HOME", ""), ".cache", "input-method", "input.sock")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(path)
            s.sendall(json.dumps(request).encode("utf-8") + b"\n")
            data = b""
            while b"\n" not in data and len(data) < 65536:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data.split(b"\n", 1)[0].decode("utf-8"))
    except (OSError, ValueError):
        return None
    return reply if isinstance(reply, dict) else None


def encode(pixels, size, quality):
    """JPEG bytes of an RGB picture within the quality's budget."""
    qualities, subsampling, budget = QUALITIES[quality]
    picture = pixels
    while True:
        data = None
        for q in qualities:
            out = io.BytesIO()
            picture.save(out, "JPEG", quality=q, subsampling=subsampling)
            data = out.getvalue()
            if len(data) <= budget:
                return data, q, picture.size
        factor = min(0.85, 0.95 * math.sqrt(budget / len(data)))
        w, h = max(1, int(picture.size[0] * factor)), max(1, int(picture.size[1] * factor))
        if (w, h) == picture.size:
            return data, qualities[-1], picture.size
        picture = picture.resize((w, h))


class View:
    def __init__(self, env):
        self.lease = env.get("PHONE_ID", "")
        self.phone = (int(env.get("PHONE_WIDTH", "0")), int(env.get("PHONE_HEIGHT", "0")))
        self.requested = float(env.get("PHONE_PIXEL_RATIO", "0") or 0)
        self.quality = env.get("PHONE_QUALITY", "standard")
        if self.quality not in QUALITIES:
            self.quality = "standard"
        self.generation = secrets.token_hex(8)
        self.screen = Screen()
        self.density = None
        self.fitted = None  # (phone size, density, display size) last applied
        self.blocked_until = 0.0
        self.last_size = None  # the display size this view set

    # Fitting.

    def fit(self):
        want_key = (self.phone, self.requested)
        if self.fitted == want_key and self.last_size == self.screen.size():
            return
        with ResizeLock():
            base = session_density()
            can_change = settings_manager() is not None
            density = base
            if can_change and self.requested:
                density = min(self.requested, MAX_SIDE / max(self.phone))
            current = self.screen.size()
            layout = read_layout()
            if layout is None:
                layout = {"width": current[0], "height": current[1], "scale": base, "minimums": {}}
                for win in self.screen.desktop_windows():
                    mw, mh = self.screen.min_size(win)
                    layout["minimums"][str(win.id)] = {"width": mw, "height": mh, "pid": self.screen.pid_of(win)}
                save_layout(layout)
            elif self.last_size is not None and current != self.last_size:
                # The computer resized the display while the phone held it.
                layout["width"], layout["height"] = current
                save_layout(layout)
            if can_change and abs(density - base) > 1e-9:
                apply_density(density)
                self.blocked_until = time.monotonic() + 0.2
            target = (round(self.phone[0] * density), round(self.phone[1] * density))
            if current != target:
                set_display_size(target[0], target[1], "phone-", keep_existing=False)
            self.density = density
            self.last_size = self.screen.size()
            self.fitted = want_key
            self.generation = secrets.token_hex(8)

    def desktop(self):
        """The active Desktop window, its geometry and document token."""
        win = self.screen.active()
        x, y, w, h, depth = self.screen.geometry(win)
        if not (1 <= w <= MAX_SIDE and 1 <= h <= MAX_SIDE):
            raise Refusal(409)
        display = self.screen.size()
        if w > display[0] or h > display[1]:
            mw, mh = self.screen.min_size(win)
            if mw > display[0] or mh > display[1]:
                with ResizeLock():
                    layout = read_layout() or {}
                    minimums = layout.setdefault("minimums", {})
                    minimums.setdefault(str(win.id), {"width": mw, "height": mh, "pid": self.screen.pid_of(win)})
                    save_layout(layout)
                self.screen.set_min_size(win, min(mw, display[0]), min(mh, display[1]))
                raise Refusal(409)
        role = self.screen.role(win)
        document = token(self.generation, win.id, role, self.phone, (w, h))
        return win, (x, y, w, h, depth), role, document

    def focus(self, win):
        status = bridge({"mode": "status"})
        if status and status.get("available") and isinstance(status.get("context"), str):
            return token(self.generation, win.id, status["context"]), status["context"]
        return "", None

    def layout_of(self, w, h):
        """The window's placement on the phone: scale (CSS px per window
        pixel), offsets, and the used pixel ratio."""
        pw, ph = self.phone
        fit = min(pw / w, ph / h)
        ratio = min(self.density, 1 / fit)
        return fit, (pw - w * fit) / 2, (ph - h * fit) / 2, ratio

    def frame(self, after=""):
        from PIL import Image
        self.fit()
        wait = self.blocked_until - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        win, (x, y, w, h, depth), role, document = self.desktop()
        focus, _ = self.focus(win)
        raw = self.screen.capture(win, w, h, depth)
        tag_hash = hashlib.sha256()
        for part in (document, focus, False, role, self.density, self.requested, self.quality):
            tag_hash.update(str(part).encode("utf-8") + b"\0")
        tag_hash.update(raw)
        tag = tag_hash.hexdigest()[:32]
        if after and tag == after:
            return {"id": self.lease, "frame_tag": tag, "unchanged": True}
        fit, ox, oy, ratio = self.layout_of(w, h)
        pw, ph = self.phone
        canvas = Image.new("RGB", (max(1, round(pw * ratio)), max(1, round(ph * ratio))), CANVAS)
        picture = Image.frombuffer("RGB", (w, h), raw, "raw", "BGRX", 0, 1)
        scaled = (max(1, round(w * fit * ratio)), max(1, round(h * fit * ratio)))
        if scaled != (w, h):
            picture = picture.resize(scaled, Image.BILINEAR)
        canvas.paste(picture, (round(ox * ratio), round(oy * ratio)))
        data, quality, (pixel_width, pixel_height) = encode(canvas, canvas.size, self.quality)
        # The window must still be the one that was read.
        if self.desktop()[3] != document:
            raise Refusal(409)
        return {
            "id": self.lease, "width": pw, "height": ph, "document": document,
            "image": base64.b64encode(data).decode("ascii"), "frame_tag": tag, "focus": focus,
            "password": False, "pixel_width": pixel_width, "pixel_height": pixel_height,
            "pixel_ratio": ratio, "requested_pixel_ratio": self.requested,
            "pixel_ratio_control": settings_manager() is not None, "action_frame_control": True,
            "frame_tag_control": True, "quality_control": True, "quality": quality, "window": "desktop",
            "title": "Claude Desktop", "shared": True,
        }

    # Actions.

    def point(self, request, geometry):
        x, y = request.get("x"), request.get("y")
        pw, ph = self.phone
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in (x, y)):
            raise Refusal(400)
        if not (0 <= x <= pw and 0 <= y <= ph):
            raise Refusal(400)
        wx, wy, w, h, _ = geometry
        fit, ox, oy, _ = self.layout_of(w, h)
        px, py = (x - ox) / fit, (y - oy) / fit
        if not (0 <= px < w and 0 <= py < h):
            raise Refusal(409)
        return wx + int(px), wy + int(py)

    def action(self, request):
        kind = request.get("type")
        if kind == "resize":
            self.resize(request)
            return {"id": self.lease}
        if kind == "quality":
            if request.get("quality") not in QUALITIES:
                raise Refusal(400)
            self.quality = request["quality"]
            return {"id": self.lease}
        if kind not in ("desktop", "text", "key", "tap", "scroll"):
            raise Refusal(400)
        self.fit()
        win, geometry, _, document = self.desktop()
        if request.get("document") != document:
            raise Refusal(409)
        s = self.screen
        if kind == "desktop":
            windows = s.desktop_windows()
            if not windows:
                raise Refusal(409)
            s.raise_window(windows[-1])
        elif kind == "text":
            text = request.get("text")
            if not isinstance(text, str) or not 1 <= len(text.encode("utf-8")) <= 8192:
                raise Refusal(400)
            self.need_focus(win, request)
            session = secrets.token_hex(16)
            status = bridge({"mode": "status"})
            if not status or not status.get("available"):
                raise Refusal(409)
            begun = bridge({"mode": "begin", "context": status.get("context"), "session": session, "sequence": 1})
            if not begun or "error" in begun or begun.get("available") is False:
                raise Refusal(409)
            done = bridge({"mode": "commit", "session": session, "sequence": 2, "text": text})
            if not done or "error" in done or done.get("available") is False:
                raise Refusal(409)
        elif kind == "key":
            name = request.get("key")
            if name not in KEYS:
                raise Refusal(400)
            if name == "Enter" or request.get("focus"):
                self.need_focus(win, request)
            s.d.grab_server()
            try:
                if self.desktop()[3] != document:
                    raise Refusal(409)
                s.key(KEYS[name])
            finally:
                s.d.ungrab_server()
                s.d.sync()
        elif kind == "tap":
            x, y = self.point(request, geometry)
            s.move(x, y)
            if not s.pointer_over(win):
                raise Refusal(409)
            s.button(1)
        else:
            self.scroll(request, win, geometry)
        return {"id": self.lease}

    def need_focus(self, win, request):
        focus, _ = self.focus(win)
        if not focus or request.get("focus") != focus:
            raise Refusal(409)

    def scroll(self, request, win, geometry):
        dx, dy = request.get("dx", 0), request.get("dy", 0)
        for v in (dx, dy):
            if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or abs(v) > 3200:
                raise Refusal(400)
        x, y = self.point(request, geometry)
        # A small drift across the main axis is dropped.
        if abs(dx) < 50 and abs(dy) >= 2 * abs(dx):
            dx = 0
        if abs(dy) < 50 and abs(dx) >= 2 * abs(dy):
            dy = 0
        notches = []
        for delta, back, forward in ((dy, 4, 5), (dx, 6, 7)):
            if delta:
                count = min(20, max(1, round(abs(delta) / 50)))
                notches += [forward if delta > 0 else back] * count
        s = self.screen
        for i, number in enumerate(notches):
            if i:
                time.sleep(0.008)
            s.move(x, y)
            if not s.pointer_over(win):
                raise Refusal(409)
            s.button(number)

    def resize(self, request):
        control = load_program("phone_desktop_control", CONTROL)
        try:
            width, height, ratio, quality = control.check_size(dict(request, quality=request.get("quality",
                                                                                              self.quality)))
        except control.Status as e:
            raise Refusal(e.code) from None
        self.phone, self.requested, self.quality = (width, height), float(ratio), quality
        self.fit()

    # Serving.

    def handle(self, line):
        try:
            request = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return {"status": 400}
        if not isinstance(request, dict):
            return {"status": 400}
        if request.get("id") != self.lease:
            return {"status": 410}
        op = request.get("op")
        try:
            if op == "frame":
                after = request.get("after", "")
                if after is None:
                    after = ""
                if not isinstance(after, str) or (after and not TAG.match(after)):
                    return {"status": 400}
                return self.frame(after)
            if op == "action":
                result = self.action(request)
                if request.get("return_frame"):
                    if request.get("type") == "scroll":
                        time.sleep(0.04)
                    try:
                        return self.frame("")
                    except Exception:  # noqa: BLE001 - the action itself was done
                        return result
                return result
            return {"status": 400}
        except Refusal as e:
            return {"status": e.status}
        except Exception:  # noqa: BLE001 - the desktop changed under the request
            return {"status": 409}

    def serve(self):
        path = os.path.join(RUNTIME, "view.sock")
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o077)
        listener.bind(path)
        os.umask(old)
        listener.listen(4)
        listener.settimeout(IDLE_EXIT)
        try:
            self.fit()
        except Exception:  # noqa: BLE001 - answered as 409 per request until the desktop is ready
            pass
        while True:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                return 0
            with conn:
                conn.settimeout(REQUEST_TIMEOUT)
                deadline = time.monotonic() + REQUEST_TIMEOUT
                data = b""
                try:
                    while b"\n" not in data and len(data) <= MAX_REQUEST and time.monotonic() < deadline:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
                line = data.split(b"\n", 1)[0]
                result = {"status": 400} if len(line) > MAX_REQUEST else self.handle(line)
                try:
                    conn.sendall(json.dumps(result, separators=(",", ":")).encode("utf-8") + b"\n")
                except OSError:
                    pass


def restore():
    """Gives the computer its display back, under the resize lock."""
    if read_layout() is None:
        return 0
    with ResizeLock():
        layout = read_layout()
        if layout is None:
            return 0
        width, height, scale = layout.get("width"), layout.get("height"), layout.get("scale")
        text = read_text(os.path.join(SESSION, "desktop-size"), 256)
        if text:
            fields = text.split()
            if len(fields) >= 2 and fields[0].isdigit() and fields[1].isdigit():
                width, height = int(fields[0]), int(fields[1])
                if len(fields) >= 3:
                    try:
                        scale = float(fields[2])
                    except ValueError:
                        pass
        try:
            if settings_manager() is not None and isinstance(scale, (int, float)) and 0.75 <= scale <= 8:
                if abs(session_density() - scale) > 1e-9:
                    apply_density(float(scale))
        except Refusal:
            pass
        screen = Screen()
        for wid, saved in (layout.get("minimums") or {}).items():
            try:
                win = screen.window(int(wid))
                if screen.pid_of(win) == saved.get("pid"):
                    screen.set_min_size(win, int(saved.get("width", 0)), int(saved.get("height", 0)))
            except Exception:  # noqa: BLE001 - a window that closed meanwhile
                pass
        if isinstance(width, int) and isinstance(height, int) and width > 0 and height > 0:
            set_display_size(width, height, "mode-")
        os.unlink(os.path.join(RUNTIME, "layout.json"))
    return 0


def main(argv):
    if argv[1:] == ["--restore"]:
        return restore()
    if len(argv) != 1:
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    return View(os.environ).serve()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
