"""Downloads of a desktop session: files the application saves are staged
privately, watched until the writer has closed them, and published into
the workspace's Downloads folder.

Loaded by the desktop file service (desktop-files) from its guest path.
The publishing itself is save-download's publish(), loaded the same way.
"""

import ctypes
import ctypes.util
import datetime
import errno
import fcntl
import importlib.machinery
import importlib.util
import json
import os
import re
import select
import stat
import struct
import threading
import time
import uuid

PUBLISHER = "/usr/local/libexec/save-download"
CONFIG = "/etc/workbench/desktop-downloads.json"
STATE = "state.json"
MAX_STATE = 1024 * 1024
LOADED = 100
KEPT_FINISHED = 50
MAX_ACTIVE = 50
MAX_ERROR = 300
IDLE_LIMIT = float(os.environ.get("DESKTOP_DOWNLOADS_IDLE_SECONDS", "1800"))
OPEN_WAIT = 15.0

INTERRUPTED = "下载或保存被中断；已完整写入的文件可重试保存。"
TOO_MANY_ACTIVE = "同时下载的文件过多，请等待下载完成"
INVALID_NAME = "下载文件名无效"
IDLE = "长时间未收到完整文件，请从原应用重新下载"
LOST = "下载完成通知丢失，请重新下载"
NOT_SAVED_YET = "文件尚未保存完成，请稍后重试"
NO_SOURCE = "完整下载源文件不可用，请重新下载"
RECORD_FAILED = "无法保存下载记录，请检查客机可用空间"

FINISHED = ("saved", "failed", "canceled")
ACTIVE = ("downloading", "saving")
UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
DESKTOP_RUNTIME = re.compile(r"^desktop-[0-9a-f]{24}$")
SKIPPED_SUFFIXES = (".crdownload", ".part", ".tmp", ".download", ".opdownload")

# inotify, through the C library.
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_DELETE = 0x00000200
IN_Q_OVERFLOW = 0x00004000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
F_SETLEASE = 1024
F_GETLEASE = 1025

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
_libc.inotify_init1.argtypes = [ctypes.c_int]
_libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def load_publisher(path=PUBLISHER):
    loader = importlib.machinery.SourceFileLoader("save_download", path)
    spec = importlib.util.spec_from_loader("save_download", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class Inotify:
    def __init__(self, path, mask):
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch", path)

    def read(self, timeout):
        """The events (mask, name) that arrive within timeout seconds; an
        empty list when none did."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        events = []
        pos = 0
        while pos + 16 <= len(data):
            _wd, mask, _cookie, size = struct.unpack_from("iIII", data, pos)
            name = data[pos + 16:pos + 16 + size].rstrip(b"\0")
            events.append((mask, os.fsdecode(name)))
            pos += 16 + size
        return events

    def close(self):
        os.close(self.fd)


def has_writer(path):
    """Whether any process has the file open for writing; None when the
    file is missing. A read lease is granted only when there is none; where
    leases are not available, every process's descriptors are looked at."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    try:
        info = os.fstat(fd)
        try:
            fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        except OSError as err:
            if err.errno in (errno.EAGAIN, errno.EBUSY):
                return True
            return scan_writers(info)
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        return False
    finally:
        os.close(fd)


def scan_writers(info):
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        fd_dir = "/proc/%s/fd" % pid
        try:
            names = os.listdir(fd_dir)
        except OSError:
            continue
        for name in names:
            try:
                st = os.stat(os.path.join(fd_dir, name))
            except OSError:
                continue
            if (st.st_dev, st.st_ino) != (info.st_dev, info.st_ino):
                continue
            try:
                with open("/proc/%s/fdinfo/%s" % (pid, name)) as f:
                    for line in f:
                        if line.startswith("flags:"):
                            if int(line.split()[1], 8) & os.O_ACCMODE != os.O_RDONLY:
                                return True
            except (OSError, ValueError):
                return True
    return False


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def stat_record(info):
    return {"dev": info.st_dev, "ino": info.st_ino, "size": info.st_size, "mtime_ns": info.st_mtime_ns}


class Manager:
    """The download records of one desktop session and their watchers."""

    def __init__(self, home, runtime, publisher=None, config=CONFIG):
        self.home = home
        base = os.path.join(home, ".local/share/workbench/desktop-downloads")
        name = os.path.basename(runtime.rstrip("/")) if runtime else ""
        self.folder = os.path.join(base, name) if DESKTOP_RUNTIME.match(name) else base
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        os.chmod(self.folder, 0o700)
        self.config = config
        self.publisher = publisher or load_publisher()
        self.lock = threading.Lock()
        self.copy_lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.records = self._load()
        self.on_change = None

    # Records.

    def _load(self):
        path = os.path.join(self.folder, STATE)
        try:
            with open(path, "rb") as f:
                data = f.read(MAX_STATE + 1)
        except OSError:
            return []
        if len(data) > MAX_STATE:
            return []
        try:
            items = json.loads(data.decode("utf-8"))
        except ValueError:
            return []
        if not isinstance(items, list):
            return []
        records = []
        for item in items[-LOADED:]:
            if not isinstance(item, dict) or not isinstance(item.get("id"), str) or not UUID_RE.match(item["id"]):
                continue
            if not self.publisher.valid_name(item.get("name")):
                continue
            if item.get("state") in ACTIVE:
                item["state"] = "failed"
                item["error"] = INTERRUPTED
                item["retryable"] = bool(item.get("complete")) and self._source_exists(item)
            records.append(item)
        return records

    def _source_exists(self, record):
        src = self._staged(record)
        return bool(src) and os.path.isfile(src) and not os.path.islink(src)

    def _staged(self, record):
        if record.get("sourcePath"):
            return record["sourcePath"]
        source = record.get("sourceName")
        if not source:
            return None
        return os.path.join(self.folder, record["id"], source)

    def _store(self):
        """Writes the records (lock held); drops old finished ones."""
        finished = [r for r in self.records if r.get("state") in FINISHED]
        drop = {id(r) for r in finished[:-KEPT_FINISHED]} if len(finished) > KEPT_FINISHED else set()
        self.records = [r for r in self.records if id(r) not in drop]
        path = os.path.join(self.folder, STATE)
        temp = path + ".tmp"
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self.records, f, ensure_ascii=False)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, path)
        except OSError:
            return RECORD_FAILED
        finally:
            self.changed.notify_all()
        if self.on_change:
            self.on_change()
        return None

    def _find(self, download_id):
        for r in self.records:
            if r.get("id") == download_id:
                return r
        return None

    def snapshot(self):
        hidden = ("sourceName", "complete", "sourcePath", "sourceStat")
        with self.lock:
            return [{k: v for k, v in r.items() if k not in hidden} for r in reversed(self.records)]

    def record(self, download_id):
        with self.lock:
            r = self._find(download_id)
            return dict(r) if r else None

    # Workspace.

    def workspace(self):
        with open(self.config, encoding="utf-8") as f:
            value = json.load(f).get("workspace")
        if not isinstance(value, str) or not value.startswith("/"):
            raise OSError(errno.ENOENT, "workspace")
        return value

    # Downloads from the application's save dialog.

    def start(self, suggested):
        """A new download for the application's chosen name; the path the
        application is to write."""
        name = suggested or "download"
        if not self.publisher.valid_name(name):
            raise ValueError(INVALID_NAME)
        with self.lock:
            if sum(1 for r in self.records if r.get("state") in ACTIVE) >= MAX_ACTIVE:
                raise ValueError(TOO_MANY_ACTIVE)
            download_id = str(uuid.uuid4())
            stage = os.path.join(self.folder, download_id)
            os.mkdir(stage, 0o700)
            watcher = Inotify(stage, IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE)
            record = {"id": download_id, "name": name, "sourceName": name, "state": "downloading",
                      "target": "desktop", "startedAt": now_iso(), "complete": False, "retryable": False}
            self.records.append(record)
            self._store()
        threading.Thread(target=self._watch, args=(record, watcher), daemon=True).start()
        return os.path.join(stage, name)

    def _set(self, record, **values):
        with self.lock:
            record.update(values)
            if "error" in record and record["error"] is not None:
                record["error"] = str(record["error"])[:MAX_ERROR]
            return self._store()

    def _watch(self, record, watcher):
        name = record["sourceName"]
        path = os.path.join(self.folder, record["id"], name)
        written = False
        try:
            last = time.monotonic()
            while True:
                events = watcher.read(1.0)
                if not events:
                    if time.monotonic() - last >= IDLE_LIMIT:
                        self._set(record, state="failed", error=IDLE, retryable=False)
                        return
                    continue
                last = time.monotonic()
                ended = False
                for mask, event_name in events:
                    if mask & IN_Q_OVERFLOW:
                        self._set(record, state="failed", error=LOST, retryable=False)
                        return
                    if mask & IN_DELETE:
                        if event_name == name + ".crdownload" or (event_name == name and written):
                            self._set(record, state="canceled", retryable=False)
                            return
                    if event_name == name and mask & (IN_CLOSE_WRITE | IN_MOVED_TO):
                        written = True
                        ended = True
                if ended and has_writer(path) is False:
                    break
            self._set(record, state="saving", complete=True)
            self._publish(record)
        finally:
            watcher.close()

    def _publish(self, record):
        source = self._staged(record)
        try:
            fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            self._set(record, state="failed", error=NO_SOURCE, retryable=False)
            return
        try:
            with self.copy_lock:
                result = self.publisher.publish(fd, record["name"], self.workspace())
        except self.publisher.PublishError as err:
            self._set(record, state="failed", error=str(err), retryable=self._source_exists(record))
            return
        except (OSError, ValueError) as err:
            self._set(record, state="failed", error=self.publisher.error_text(err),
                      retryable=self._source_exists(record))
            return
        finally:
            os.close(fd)
        with self.lock:
            record.update({"state": "saved", "name": result["name"], "path": result["path"],
                           "receivedBytes": result["bytes"], "totalBytes": result["bytes"],
                           "retryable": False})
            record.pop("error", None)
            if result.get("warning"):
                record["error"] = result["warning"]
            self._store()

    def retry(self, download_id):
        with self.lock:
            record = self._find(download_id)
            if record is None or record.get("state") != "failed" or not record.get("complete"):
                raise ValueError(NO_SOURCE)
            if not self._source_exists(record):
                raise ValueError(NO_SOURCE)
            record["state"] = "saving"
            record.pop("error", None)
            self._store()
        self._publish(record)
        return self.record(download_id)

    # The user's own Downloads folder.

    def watch_personal(self):
        """Publishes what lands in the home's Downloads folder; one watcher
        per user, and none when the folder is a link. Returns whether this
        process watches."""
        downloads = os.path.join(self.home, "Downloads")
        if os.path.islink(downloads) or not os.path.isdir(downloads):
            return False
        base = os.path.join(self.home, ".local/share/workbench/desktop-downloads")
        lock = os.open(os.path.join(base, ".downloads-watch.lock"),
                       os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            watcher = Inotify(downloads, IN_CLOSE_WRITE | IN_MOVED_TO)
        except OSError:
            os.close(lock)
            return False
        self._personal_lock = lock
        threading.Thread(target=self._watch_personal, args=(watcher,), daemon=True).start()
        return True

    def _watch_personal(self, watcher):
        while True:
            for mask, name in watcher.read(5.0):
                if mask & IN_Q_OVERFLOW or not name or name.startswith("."):
                    continue
                if name.endswith(SKIPPED_SUFFIXES):
                    continue
                try:
                    self.publish_personal(name)
                except (OSError, ValueError):
                    pass

    def _open_personal(self, name):
        """The file Downloads/name of the home, opened folder by folder
        without following links; (descriptor, stat)."""
        home = os.open(self.home, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            home_dev = os.fstat(home).st_dev
            folder = os.open("Downloads", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=home)
        finally:
            os.close(home)
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder)
        finally:
            os.close(folder)
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_dev != home_dev or info.st_size > self.publisher_limit():
            os.close(fd)
            raise ValueError(NO_SOURCE)
        return fd, info

    def publisher_limit(self):
        return 2 * 1024 * 1024 * 1024

    def publish_personal(self, name):
        """Publishes Downloads/name of the home unless the same file is
        already saving or saved; the record."""
        if not self.publisher.valid_name(name):
            raise ValueError(INVALID_NAME)
        path = os.path.join(self.home, "Downloads", name)
        if has_writer(path) is not False:
            return None
        fd, info = self._open_personal(name)
        try:
            fingerprint = stat_record(info)
            with self.lock:
                for r in self.records:
                    if (r.get("sourcePath") == path and r.get("sourceStat") == fingerprint and
                            r.get("state") in ("saving", "saved")):
                        return dict(r)
                record = {"id": str(uuid.uuid4()), "name": name, "sourceName": name, "state": "saving",
                          "target": "desktop", "startedAt": now_iso(), "complete": True, "retryable": False,
                          "sourcePath": path, "sourceStat": fingerprint, "autoPrompt": False}
                self.records.append(record)
                self._store()
        finally:
            os.close(fd)
        self._publish(record)
        return self.record(record["id"])

    # Opening.

    def resolve(self, path):
        """The path to show for a path the application asked to open: a
        staged download (or its folder) becomes its published copy, waiting
        for a download in progress. Returns (path, download id or None,
        whether it is a folder)."""
        real = os.path.realpath(path)
        folder = os.path.realpath(self.folder)
        home = os.path.realpath(self.home)
        personal = os.path.join(home, "Downloads")
        if real == personal:
            with self.lock:
                latest = [r for r in self.records if r.get("sourcePath") and r.get("state") == "saved"]
            if latest:
                return os.path.dirname(latest[-1]["path"]), None, True
            target = os.path.join(self.workspace(), "Downloads")
            os.makedirs(target, mode=0o755, exist_ok=True)
            return target, None, True
        if real.startswith(personal + "/") and os.path.dirname(real) == personal and os.path.isfile(real):
            record = self.publish_personal(os.path.basename(real))
            if record and record.get("state") == "saved":
                return record["path"], record["id"], False
            raise ValueError(NOT_SAVED_YET)
        if real == folder or not real.startswith(folder + "/"):
            return path, None, os.path.isdir(path)
        rest = real[len(folder) + 1:].split("/")
        download_id = rest[0]
        deadline = time.monotonic() + OPEN_WAIT
        with self.lock:
            while True:
                record = self._find(download_id)
                if record is None:
                    return path, None, os.path.isdir(path)
                if record.get("state") not in ACTIVE:
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ValueError(NOT_SAVED_YET)
                self.changed.wait(left)
            if record.get("state") != "saved" or not record.get("path"):
                raise ValueError(NOT_SAVED_YET)
            published = record["path"]
        if len(rest) == 1:
            return os.path.dirname(published), download_id, True
        return published, download_id, False
