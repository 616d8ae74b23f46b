#!/usr/bin/python3 -I
"""The phone desktop view's root entry point.

    sudo -n /usr/local/lib/phone-desktop/control.py

Reads one JSON request line {id, op, ...} on standard input and answers one
JSON line: the operation's result, or {"status": code}. The browser account
runs it through sudo; it checks the phone's lease (the owner record), starts
and stops the view unit, and hands frame and action requests to the view's
socket as the work account.
"""

import fcntl
import json
import math
import os
import pwd
import re
import select
import subprocess
import sys
import time

MAX_REQUEST = 65536
MAX_REPLY = 3600000
UNIT = "phone-desktop.service"
SESSION_UNIT = "desktop-session.service"
SESSION_RUNTIME = "/run/desktop-session"
VIEW_RUNTIME = "/run/phone-desktop"
OWNER_DIR = "/run/phone-desktop-owner"
APPLICATION = "/usr/bin/claude-desktop"
SESSION_PROGRAM = "/usr/local/lib/phone-desktop/session.sh"
OPS = ("open", "frame", "action", "close")
LEASE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
VIEW_TIMEOUT = 8.0


class Status(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def reply(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def read_request():
    data = b""
    while len(data) <= MAX_REQUEST:
        chunk = os.read(0, MAX_REQUEST + 1 - len(data))
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            break
    line, newline, _ = data.partition(b"\n")
    if len(line) > MAX_REQUEST or (not newline and len(data) > MAX_REQUEST):
        raise Status(400)
    try:
        request = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Status(400) from None
    if not isinstance(request, dict):
        raise Status(400)
    lease = request.get("id")
    if not isinstance(lease, str) or not LEASE.match(lease) or request.get("op") not in OPS:
        raise Status(400)
    return request, line


def integer_in(value, low, high):
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def check_size(request):
    """Validates the phone's size and preferences; the environment values."""
    width, height = request.get("width"), request.get("height")
    if not integer_in(width, 240, 1440) or not integer_in(height, 160, 1600):
        raise Status(400)
    ratio = request.get("pixel_ratio", 0)
    if isinstance(ratio, bool) or not isinstance(ratio, (int, float)) or not math.isfinite(ratio):
        raise Status(400)
    if ratio != 0 and not 1 <= ratio <= 8:
        raise Status(400)
    quality = request.get("quality", "standard")
    if quality not in ("standard", "smooth"):
        raise Status(400)
    return width, height, ratio, quality


def unit_state(unit):
    r = subprocess.run(["systemctl", "is-active", unit], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=20)
    return r.stdout.strip()


def session_ready():
    return unit_state(SESSION_UNIT) == "active" and os.path.exists(os.path.join(SESSION_RUNTIME, "keyring-ready"))


def private_owner_dir():
    try:
        os.mkdir(OWNER_DIR, 0o700)
    except FileExistsError:
        pass
    fd = os.open(OWNER_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    st = os.fstat(fd)
    if st.st_uid != 0:
        os.close(fd)
        raise Status(503)
    if st.st_mode & 0o777 != 0o700:
        os.fchmod(fd, 0o700)
    return fd


def read_owner(dir_fd):
    try:
        fd = os.open("owner", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except FileNotFoundError:
        return None
    with os.fdopen(fd, "rb") as f:
        try:
            owner = json.loads(f.read(4096).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
    return owner if isinstance(owner, dict) else None


def owns(dir_fd, lease):
    owner = read_owner(dir_fd)
    return owner is not None and owner.get("id") == lease and owner.get("mode") == "shared"


def write_owner(dir_fd, lease):
    temp = "owner.tmp"
    try:
        os.unlink(temp, dir_fd=dir_fd)
    except FileNotFoundError:
        pass
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
    with os.fdopen(fd, "w") as f:
        json.dump({"id": lease, "mode": "shared"}, f)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, "owner", src_dir_fd=dir_fd, dst_dir_fd=dir_fd)


def remove_owner(dir_fd):
    try:
        os.unlink("owner", dir_fd=dir_fd)
    except FileNotFoundError:
        pass


def stop_view():
    subprocess.run(["systemctl", "stop", UNIT], stdin=subprocess.DEVNULL, capture_output=True, timeout=25)
    if unit_state(UNIT) == "failed":
        subprocess.run(["systemctl", "reset-failed", UNIT], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20)


def open_view(dir_fd, request):
    if not os.access(APPLICATION, os.X_OK):
        raise Status(501)
    width, height, ratio, quality = check_size(request)
    if not session_ready():
        raise Status(412)
    lease = request["id"]
    if owns(dir_fd, lease) and unit_state(UNIT) in ("active", "activating"):
        return {"id": lease}
    try:
        subprocess.run(["systemctl", "stop", UNIT], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        pass
    if unit_state(UNIT) == "failed":
        subprocess.run(["systemctl", "reset-failed", UNIT], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=20)
    home = pwd.getpwnam('tolv').pw_dir
    command = [
        "systemd-run", "--quiet", "--unit", UNIT, "--collect",
        "-p", "User=tolv",
        "--working-directory", home,
        "-p", "RuntimeDirectory=phone-desktop", "-p", "RuntimeDirectoryMode=0700",
        "-p", "UMask=0077", "-p", "KillMode=control-group", "-p", "TimeoutStopSec=8",
        "-p", "ProtectSystem=strict", "-p", "ProtectHome=read-only",
        # /tmp too: the phone's own display keeps its lock and socket there.
        "-p", "ReadWritePaths=" + SESSION_RUNTIME + " /tmp",
        "-p", "ExecStopPost=" + SESSION_PROGRAM + " --restore",
        "-p", "BindsTo=" + SESSION_UNIT, "-p", "After=" + SESSION_UNIT,
        "-p", "StandardOutput=null", "-p", "StandardError=null",
        "--setenv", "HOME=" + home, "--setenv", "PHONE_ID=" + lease,
        "--setenv", "PHONE_WIDTH=%d" % width, "--setenv", "PHONE_HEIGHT=%d" % height,
        "--setenv", "PHONE_PIXEL_RATIO=%s" % repr(float(ratio)),
        "--setenv", "PHONE_QUALITY=" + quality,
        SESSION_PROGRAM,
    ]
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise Status(503)
    write_owner(dir_fd, lease)
    return {"id": lease}


def close_view(dir_fd, request):
    if not owns(dir_fd, request["id"]):
        raise Status(410)
    stop_view()
    remove_owner(dir_fd)
    return {"id": request["id"]}


def view_child(runtime_fd, line, out_fd, account):
    """The dropped child: passes the line to view.sock and writes the reply
    to out_fd. Exit 0 answered, 3 no view, anything else unavailable."""
    import socket
    os.setgroups([])
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(VIEW_TIMEOUT)
    try:
        # The folder was opened (and checked) by the root parent; the path
        # goes through that descriptor, never through a name it could swap.
        sock.connect("/proc/self/fd/%d/view.sock" % runtime_fd)
    except OSError:
        os._exit(3)
    deadline = time.monotonic() + VIEW_TIMEOUT
    sock.sendall(line + b"\n")
    data = b""
    while b"\n" not in data and len(data) <= MAX_REPLY:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            os._exit(4)
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(1 << 20)
        except OSError:
            os._exit(4)
        if not chunk:
            break
        data += chunk
    reply_line = data.split(b"\n", 1)[0]
    if not reply_line or len(reply_line) > MAX_REPLY:
        os._exit(4)
    view = memoryview(reply_line + b"\n")
    while view:
        n = os.write(out_fd, view)
        view = view[n:]
    os._exit(0)


def to_view(dir_fd, request, line):
    if not owns(dir_fd, request["id"]):
        raise Status(410)
    if unit_state(UNIT) not in ("active", "activating"):
        raise Status(503)
    account = pwd.getpwnam('tolv')
    try:
        runtime_fd = os.open(VIEW_RUNTIME, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        raise Status(409) from None
    try:
        st = os.fstat(runtime_fd)
        if st.st_uid != account.pw_uid or st.st_mode & 0o077:
            raise Status(503)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                os.set_inheritable(runtime_fd, True)
                view_child(runtime_fd, line, write_end, account)
            finally:
                os._exit(5)
        os.close(write_end)
        data = bytearray()
        deadline = time.monotonic() + VIEW_TIMEOUT + 1
        try:
            while len(data) <= MAX_REPLY + 1:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                ready, _, _ = select.select([read_end], [], [], remaining)
                if not ready:
                    break
                chunk = os.read(read_end, 1 << 20)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(read_end)
            if len(data) > MAX_REPLY + 1 or time.monotonic() >= deadline:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        if code == 3:
            raise Status(409)
        if code != 0 or not data.endswith(b"\n") or len(data) > MAX_REPLY + 1:
            raise Status(503)
        return bytes(data)
    finally:
        os.close(runtime_fd)


def main():
    os.umask(0o077)
    if os.geteuid() != 0 or len(sys.argv) != 1:
        reply({"status": 403})
        return 0
    try:
        request, line = read_request()
        dir_fd = private_owner_dir()
        lock = os.open("lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
        fcntl.flock(lock, fcntl.LOCK_EX)
        op = request["op"]
        if op == "open":
            reply(open_view(dir_fd, request))
        elif op == "close":
            reply(close_view(dir_fd, request))
        else:
            sys.stdout.buffer.write(to_view(dir_fd, request, line))
            sys.stdout.flush()
    except Status as e:
        reply({"status": e.code})
    except Exception:  # noqa: BLE001 - any other failure is "unavailable"
        reply({"status": 503})
    return 0


if __name__ == "__main__":
    sys.exit(main())
