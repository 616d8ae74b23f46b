#!/usr/bin/python3
# Hides or shows Claude Desktop's windows on the default desktop session.
#
#   python3 - true    map the windows hidden earlier and activate one
#   python3 - false   record the viewable windows, then unmap them
#
# A window counts only while the process that owns it (_NET_WM_PID) is
# the same one: its start time (field 22 of /proc/<pid>/stat) is kept with
# it, and the process must run /usr/lib/claude-desktop/claude-desktop.
import fcntl
import json
import os
import sys
import tempfile

RUNTIME = "/run/desktop-session"
RECORD = os.path.join(RUNTIME, "hidden-windows.json")
EXECUTABLE = "/usr/lib/claude-desktop/claude-desktop"
DISPLAY = ":78"


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid, "r") as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses: fields follow the
    # last ")". Field 3 is the first after it, so field 22 is index 19.
    fields = text[text.rfind(")") + 2:].split()
    if len(fields) < 20:
        return None
    return fields[19]


def identity(display, window):
    try:
        prop = window.get_full_property(display.intern_atom("_NET_WM_PID"), 0)
    except Exception:
        return None
    if prop is None or len(prop.value) != 1:
        return None
    pid = int(prop.value[0])
    try:
        if os.path.realpath("/proc/%d/exe" % pid) != EXECUTABLE:
            return None
    except OSError:
        return None
    started = start_time(pid)
    if started is None:
        return None
    return [pid, started]


def load_record():
    try:
        with open(RECORD, "r") as f:
            data = json.load(f)
    except FileNotFoundError:
        return {"windows": {}, "active": 0}
    windows = data.get("windows") if isinstance(data, dict) else None
    if not isinstance(windows, dict):
        windows = {}
    active = data.get("active", 0) if isinstance(data, dict) else 0
    if not isinstance(active, int):
        active = 0
    return {"windows": windows, "active": active}


def write_record(record):
    fd, tmp = tempfile.mkstemp(prefix="hidden-windows-", dir=RUNTIME)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(record, f)
        os.replace(tmp, RECORD)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def client_list(display, root):
    prop = root.get_full_property(display.intern_atom("_NET_CLIENT_LIST"), 0)
    return [] if prop is None else [int(w) for w in prop.value]


def active_window(display, root):
    prop = root.get_full_property(display.intern_atom("_NET_ACTIVE_WINDOW"), 0)
    if prop is None or len(prop.value) == 0:
        return 0
    return int(prop.value[0])


def show(display, root, record):
    from Xlib import X
    from Xlib.protocol import event

    mapped = []
    for key, saved in record["windows"].items():
        try:
            window = display.create_resource_object("window", int(key))
        except ValueError:
            continue
        if identity(display, window) != saved:
            continue
        try:
            window.map()
        except Exception:
            continue
        mapped.append(int(key))
    display.sync()
    if mapped:
        target = record["active"] if record["active"] in mapped else mapped[-1]
        message = event.ClientMessage(
            window=display.create_resource_object("window", target),
            client_type=display.intern_atom("_NET_ACTIVE_WINDOW"),
            data=(32, [2, X.CurrentTime, 0, 0, 0]))
        root.send_event(message,
                        event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        display.sync()
    try:
        os.unlink(RECORD)
    except FileNotFoundError:
        pass


def hide(display, root, record):
    from Xlib import X

    collected = []
    for wid in client_list(display, root):
        window = display.create_resource_object("window", wid)
        ident = identity(display, window)
        if ident is None:
            continue
        try:
            viewable = window.get_attributes().map_state == X.IsViewable
        except Exception:
            continue
        if not viewable:
            continue
        record["windows"][str(wid)] = ident
        collected.append((window, ident))
    if not collected:
        return
    active = active_window(display, root)
    if str(active) in record["windows"]:
        record["active"] = active
    # Hidden windows leave _NET_CLIENT_LIST: the record comes first.
    write_record(record)
    for window, ident in collected:
        if identity(display, window) == ident:
            window.unmap()
    display.sync()


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("true", "false"):
        sys.stderr.write("usage: window-visibility true|false\n")
        return 2
    shown = sys.argv[1] == "true"
    if not os.path.isdir(RUNTIME):
        return 0
    if not os.path.exists(os.path.join(RUNTIME, "keyring-ready")) and \
            not os.path.exists(RECORD):
        return 0
    os.umask(0o077)
    os.environ["XAUTHORITY"] = os.path.join(RUNTIME, "Xauthority")
    with open(os.path.join(RUNTIME, "visibility.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        from Xlib import display as xdisplay

        display = xdisplay.Display(DISPLAY)
        try:
            root = display.screen().root
            record = load_record()
            if shown:
                show(display, root, record)
            else:
                hide(display, root, record)
        finally:
            display.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
