# Notification watcher: reports finished turns and new approval requests of
# the requested CLI connections as JSON lines on standard output.
#
# The service prepends the imports it needs and the ROOT definition of the
# guest channel program (the channel state folder), and passes one JSON
# argument: {"connections": [...], "max_age": 60[, "heartbeat": 15]
# [, "inotify": true]}.
import ctypes
import ctypes.util
import json
import os
import select
import sys
import time

_request = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
MAX_AGE = float(_request.get("max_age", 60))
HEARTBEAT = max(1.0, float(_request.get("heartbeat", 15)))
USE_INOTIFY = bool(_request.get("inotify", True))

CONNECTIONS = []
for _cid in _request.get("connections", []):
    if isinstance(_cid, str) and _cid and "/" not in _cid and not _cid.startswith(".") \
            and _cid not in CONNECTIONS:
        CONNECTIONS.append(_cid)


def emit(event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Connection:
    def __init__(self, cid):
        self.cid = cid
        self.signature = None
        self.turn = 0
        self.approvals = set()

    def path(self):
        return ROOT / self.cid / "state.json"

    def check(self):
        """Reads the state when the file changed; reports what is new."""
        try:
            st = self.path().stat()
        except OSError:
            self.signature = None
            return False
        signature = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
        if signature == self.signature:
            return False
        self.signature = signature
        try:
            state = json.loads(self.path().read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return True
        if not isinstance(state, dict):
            return True
        updated = state.get("updated_at")
        fresh = isinstance(updated, (int, float)) and not isinstance(updated, bool) \
            and abs(time.time() - updated) <= MAX_AGE and not state.get("closed")
        cli_id = state.get("cli_id") if isinstance(state.get("cli_id"), str) else ""
        turn = state.get("turn_done")
        if isinstance(turn, int) and not isinstance(turn, bool) and turn > 0 and turn > self.turn:
            self.turn = turn
            if fresh:
                emit({"id": "%s:turn:%d" % (self.cid, turn), "event": "turn_completed",
                      "connection": self.cid, "cli_id": cli_id, "seq": turn})
        approvals = state.get("approvals")
        for item in approvals if isinstance(approvals, list) else []:
            aid = item.get("id") if isinstance(item, dict) else None
            if not isinstance(aid, str) or not aid or aid in self.approvals:
                continue
            self.approvals.add(aid)
            if fresh:
                emit({"id": "%s:approval:%s" % (self.cid, aid), "event": "approval_requested",
                      "connection": self.cid, "cli_id": cli_id})
        return True


class Notifier:
    """inotify through libc; unusable when the guest does not offer it."""
    MASK = 0x2 | 0x4 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200  # modify attrib close_write moved create delete

    def __init__(self):
        self.fd = -1
        self.watched = set()
        name = ctypes.util.find_library("c")
        if not name:
            return
        try:
            self.libc = ctypes.CDLL(name, use_errno=True)
            self.fd = self.libc.inotify_init1(0o4000 | 0o2000000)  # non-blocking, close-on-exec
        except (OSError, AttributeError):
            self.fd = -1

    def usable(self):
        return self.fd >= 0

    def watch(self, folders):
        """Watches the folders that exist; true when all of them do."""
        complete = True
        for folder in folders:
            key = str(folder)
            if key in self.watched:
                continue
            if self.libc.inotify_add_watch(self.fd, key.encode(), self.MASK) < 0:
                complete = False
            else:
                self.watched.add(key)
        return complete

    def wait(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return False
        try:
            while True:
                data = os.read(self.fd, 65536)
                if not data:
                    break
        except BlockingIOError:
            pass
        return True


def main():
    conns = [Connection(c) for c in CONNECTIONS]
    notifier = Notifier() if USE_INOTIFY else None
    if notifier is not None and not notifier.usable():
        notifier = None
    next_beat = time.monotonic() + HEARTBEAT
    delay = 0.2
    changed = False
    while True:
        complete = True
        if notifier is not None:
            # Watches first, then the reads: a change made before a watch
            # existed is still seen.
            complete = notifier.watch([ROOT] + [ROOT / c.cid for c in conns])
        for c in conns:
            changed = c.check() or changed
        now = time.monotonic()
        if now >= next_beat:
            emit({"event": "ping"})
            next_beat = now + HEARTBEAT
        until_beat = max(0.0, next_beat - now)
        if notifier is not None:
            # A folder that does not exist yet is looked for again shortly.
            notifier.wait(min(until_beat, 1.5) if not complete else until_beat)
            continue
        delay = 0.2 if changed else min(delay * 1.5, 1.5)
        changed = False
        time.sleep(min(delay, until_beat))


try:
    main()
except (BrokenPipeError, KeyboardInterrupt):
    pass
