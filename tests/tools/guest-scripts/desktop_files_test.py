"""The desktop file service (desktop-files) and its downloads manager.

Outer run (as root): makes a private guest (guestns) with the accounts, the
programs at their guest paths and a workspace, then runs this file again
inside it as the work account tolv. Inner run: each test starts the service
with its own runtime folder and private session bus, and talks to it over
files.sock and D-Bus as the host and the application would.
"""

import http.client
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
import uuid

# The inner run is isolated (-I): its own folder is not on the path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guestns  # noqa: E402

PROGRAMS = ("/usr/local/libexec/desktop-files", "/usr/local/lib/desktop-downloads.py",
            "/usr/local/libexec/save-download", "/usr/local/libexec/native-input")
WORKSPACE = "/srv/ws"
HERE = os.path.dirname(os.path.abspath(__file__))


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("files", timeout=30)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(self.socket_path)


class Session:
    """One running file service with its private session bus."""

    def __init__(self, extra_env=None):
        self.runtime = tempfile.mkdtemp(prefix="files-runtime-")
        os.chmod(self.runtime, 0o700)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=%s/bus" % self.runtime],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        self.bus.stdout.close()
        # A home of its own, so that no test sees another's download records.
        self.home = tempfile.mkdtemp(prefix="files-home-")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, DBUS_SESSION_BUS_ADDRESS=self.address,
                        HOME=self.home)
        self.env.update(extra_env or {})
        self.service = None
        self.socket = os.path.join(self.runtime, "files.sock")

    def start(self):
        # A socket an earlier service left behind is not this one's.
        if os.path.lexists(self.socket):
            os.unlink(self.socket)
        self.service = subprocess.Popen(["/usr/local/libexec/desktop-files"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            if os.path.exists(self.socket) or self.service.poll() is not None:
                break
            time.sleep(0.05)
        return self

    def close(self):
        for p in (self.service, self.bus):
            if p:
                guestns.stop_process(p)
        shutil.rmtree(self.runtime, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def request(self, method, path, body=None, headers=None, raw=None):
        conn = UnixConnection(self.socket)
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        conn.request(method, path, body=data, headers=headers or {})
        reply = conn.getresponse()
        payload = reply.read()
        conn.close()
        kind = reply.getheader("Content-Type")
        if reply.status == 200:
            return 200, json.loads(payload), kind
        return reply.status, payload.decode(), kind

    def post(self, path, body):
        return self.request("POST", path, body)[:2]


def gio():
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    return Gio, GLib


class Application:
    """The application's side of the portal: calls and their Response."""

    def __init__(self, address):
        self.Gio, self.GLib = gio()
        self.bus = self.Gio.DBusConnection.new_for_address_sync(
            address, self.Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            self.Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.responses = []
        self.bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response", None, None,
                                  self.Gio.DBusSignalFlags.NONE, self.on_response)
        self.context = self.GLib.MainContext.default()

    def on_response(self, conn, sender, path, iface, signal, params):
        self.responses.append((path, params.unpack()))

    def call(self, path, iface, method, args, signature, fd_list=None):
        reply = self.bus.call_with_unix_fd_list_sync(
            "org.freedesktop.portal.Desktop", path, iface, method,
            self.GLib.Variant(signature, args), None, self.Gio.DBusCallFlags.NONE, 10000, fd_list, None)
        return reply[0].unpack()

    def spin(self, seconds=0.5, until=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.context.iteration(False)
            if until and until():
                return True
            time.sleep(0.01)
        return bool(until and until())

    def wait_response(self, path, seconds=10):
        self.spin(seconds, lambda: any(p == path for p, _ in self.responses))
        return [r for p, r in self.responses if p == path]


class ServiceCase(unittest.TestCase):
    extra_env = None

    def setUp(self):
        self.s = Session(self.extra_env).start()
        self.addCleanup(self.s.close)
        self.assertTrue(os.path.exists(self.s.socket), self.s.service.stderr.read1().decode()
                        if self.s.service.poll() is not None else "no socket")


class HttpTest(ServiceCase):
    def test_socket_mode_and_empty_uploads(self):
        self.assertEqual(os.stat(self.s.socket).st_mode & 0o777, 0o600)
        self.assertEqual(os.listdir(os.path.join(self.s.runtime, "uploads")), [])
        status, body, kind = self.s.request("GET", "/requests")
        self.assertEqual((status, body), (200, {"uploads": [], "downloads": [], "opens": []}))
        self.assertEqual(kind, "application/json")

    def test_uploads_emptied_at_start(self):
        stale = os.path.join(self.s.runtime, "uploads", "old")
        os.makedirs(stale)
        self.s.service.terminate()
        self.s.service.wait()
        self.s.service.stderr.close()
        self.s.start()
        self.assertEqual(os.listdir(os.path.join(self.s.runtime, "uploads")), [])

    def test_refusals(self):
        cases = [
            ("other path", "GET", "/nothing", None, None, "文件操作无效"),
            ("other method", "PUT", "/requests", None, b"", "文件操作无效"),
            ("body too large", "POST", "/start", None, b"{" + b" " * 65536 + b"}", "文件请求过大"),
            ("unknown kind", "POST", "/start", {"kind": "fax"}, None, "文件传递方式无效"),
            ("cancel id", "POST", "/cancel", {"id": "ABC"}, None, "文件请求无效"),
            ("cancel id upper", "POST", "/cancel", {"id": str(uuid.uuid4()).upper()}, None, "文件请求无效"),
            ("upload unknown", "POST", "/upload?id=%s&name=a.txt" % uuid.uuid4(), None, b"x",
             "上传窗口已关闭，请重新选择文件"),
            ("open relative", "POST", "/open", {"path": "a/b", "action": "open"}, None, "文件打开请求需要绝对路径"),
            ("open action", "POST", "/open", {"path": "/tmp", "action": "run"}, None, "文件打开请求无效"),
            ("open other host", "POST", "/open", {"path": "file://otherhost/tmp", "action": "open"}, None,
             "请选择本机项目中的文件"),
            ("open query", "POST", "/open", {"path": "file:///tmp?x=1", "action": "open"}, None,
             "请选择本机项目中的文件"),
        ]
        for name, method, path, body, raw, text in cases:
            with self.subTest(name=name):
                status, reply, kind = self.s.request(method, path, body, raw=raw)
                self.assertEqual((status, reply), (400, text))
                self.assertEqual(kind, "text/plain; charset=utf-8")

    def test_request_limit(self):
        for _ in range(32):
            status, body = self.s.post("/start", {"kind": "drop"})
            self.assertEqual(status, 200, body)
        self.assertEqual(self.s.post("/start", {"kind": "paste"}), (400, "请先完成已打开的文件窗口"))

    def upload(self, request_id, name, data, chunked=False):
        if chunked:
            def pieces():
                yield data[:3]
                yield data[3:]
            conn = UnixConnection(self.s.socket)
            conn.request("POST", "/upload?id=%s&name=%s" % (request_id, name), body=pieces(),
                         encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
            reply = conn.getresponse()
            payload = reply.read()
            return reply.status, json.loads(payload) if reply.status == 200 else payload.decode()
        return self.s.request("POST", "/upload?id=%s&name=%s" % (request_id, name), raw=data)[:2]

    def test_uploads_staged_privately_and_cancel(self):
        _, started = self.s.post("/start", {"kind": "drop"})
        rid = started["id"]
        self.assertEqual(self.upload(rid, "a.txt", b"hello"), (200, {"ok": True, "name": "a.txt", "size": 5}))
        self.assertEqual(self.upload(rid, "b.txt", b"chunked body", chunked=True),
                         (200, {"ok": True, "name": "b.txt", "size": 12}))
        folder = os.path.join(self.s.runtime, "uploads", rid)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        files = []
        for inner in os.listdir(folder):
            uuid.UUID(inner)
            self.assertEqual(os.stat(os.path.join(folder, inner)).st_mode & 0o777, 0o700)
            for name in os.listdir(os.path.join(folder, inner)):
                path = os.path.join(folder, inner, name)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                with open(path, "rb") as f:
                    files.append((name, f.read()))
        self.assertEqual(sorted(files), [("a.txt", b"hello"), ("b.txt", b"chunked body")])
        self.assertEqual(self.s.post("/cancel", {"id": rid}), (200, {"ok": True}))
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(self.upload(rid, "c.txt", b"x"), (400, "上传窗口已关闭，请重新选择文件"))
        # A client whose body comes after the refusal was decided still sends
        # it whole and reads the answer.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(self.s.socket)
            sock.sendall(b"POST /upload?id=%s&name=d.txt HTTP/1.1\r\nHost: files\r\n"
                         b"Content-Length: 3\r\n\r\n" % rid.encode())
            time.sleep(0.3)
            sock.sendall(b"abc")
            reply = b""
            while True:
                piece = sock.recv(4096)
                if not piece:
                    break
                reply += piece
        self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
        self.assertIn("上传窗口已关闭".encode(), reply)

    def raw_reply(self, head):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(10)
            sock.connect(self.s.socket)
            sock.sendall(head)
            reply = b""
            while True:
                piece = sock.recv(4096)
                if not piece:
                    return reply
                reply += piece

    def test_upload_needs_length_and_limit(self):
        _, started = self.s.post("/start", {"kind": "drop"})
        rid = started["id"]
        reply = self.raw_reply(b"POST /upload?id=%s&name=a HTTP/1.1\r\nHost: f\r\n\r\n" % rid.encode())
        self.assertTrue(reply.endswith("\r\n\r\n缺少文件长度".encode()), reply)
        # A declared length above 2 GiB is refused before any byte is sent.
        reply = self.raw_reply(b"POST /upload?id=%s&name=big HTTP/1.1\r\nHost: f\r\n"
                               b"Content-Length: 2147483649\r\n\r\n" % rid.encode())
        self.assertTrue(reply.endswith("\r\n\r\n每个文件不能超过 2 GB".encode()), reply)
        self.assertFalse(os.path.exists(os.path.join(self.s.runtime, "uploads", rid)))

    def test_bad_upload_names(self):
        _, started = self.s.post("/start", {"kind": "drop"})
        for name in ("..", "a%5Cb", "x" * 256, "a%09b"):
            with self.subTest(name=name[:6]):
                status, _ = self.upload(started["id"], name, b"x")
                self.assertEqual(status, 400)

    def test_appearance(self):
        self.assertEqual(self.s.post("/appearance", {"variant": "dark"}), (200, {"ok": True, "color_scheme": 1}))
        app = Application(self.s.address)
        (value,) = app.call("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "ReadOne",
                            ("org.freedesktop.appearance", "color-scheme"), "(ss)")
        self.assertEqual(value, 1)
        self.assertEqual(self.s.post("/appearance", {"variant": "light"})[1]["color_scheme"], 2)
        (value,) = app.call("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "ReadOne",
                            ("org.freedesktop.appearance", "color-scheme"), "(ss)")
        self.assertEqual(value, 2)
        for patterns, found in (([], True), (["*"], True), (["org.freedesktop.*"], True),
                                (["org.freedesktop.appearance"], True), (["org.gnome.*"], False)):
            (all_values,) = app.call("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                     "ReadAll", (patterns,), "(as)")
            self.assertEqual("org.freedesktop.appearance" in all_values, found, patterns)

    def test_save_file_and_open_modes(self):
        r = subprocess.run(["/usr/local/libexec/desktop-files", "--save-file", "notes.txt"], input=b"attached",
                           capture_output=True, env=self.s.env)
        result = json.loads(r.stdout)
        self.assertTrue(result["ok"])
        self.assertTrue(result["path"].startswith(self.s.home + "/.local/share/workbench/attachments/files/"))
        with open(result["path"], "rb") as f:
            self.assertEqual(f.read(), b"attached")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        open(os.path.join(folder, "doc.txt"), "w").close()
        r = subprocess.run(["/usr/local/libexec/desktop-files", "--open", "doc.txt"], cwd=folder,
                           capture_output=True, env=self.s.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, view = self.s.request("GET", "/requests")[:2]
        self.assertEqual(len(view["opens"]), 1)
        _, claim = self.s.post("/open-claim", view["opens"][0])
        self.assertEqual(claim, {"id": view["opens"][0]["id"], "path": os.path.join(folder, "doc.txt"),
                                 "action": "open"})
        r = subprocess.run(["/usr/local/libexec/desktop-files", "--open", "missing.txt"], cwd=folder,
                           capture_output=True, env=self.s.env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("文件打开请求无效", r.stderr.decode())


class OpenTimeoutTest(ServiceCase):
    extra_env = {"DESKTOP_FILES_OPEN_SECONDS": "0.5"}

    def test_unclaimed_open_ends(self):
        _, opened = self.s.post("/open", {"path": "/tmp", "action": "reveal"})
        time.sleep(1.2)
        self.assertEqual(self.s.request("GET", "/requests")[1]["opens"], [])
        self.assertEqual(self.s.post("/open-claim", opened), (400, "本机文件操作已超时，请重新打开"))


class PortalTest(ServiceCase):
    PATH = "/org/freedesktop/portal/desktop"

    def test_open_file_upload_finish(self):
        app = Application(self.s.address)
        (handle,) = app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                             ("", "选择文件", {"handle_token": app.GLib.Variant("s", "t1"),
                                              "multiple": app.GLib.Variant("b", True)}), "(ssa{sv})")
        sender = app.bus.get_unique_name().lstrip(":").replace(".", "_")
        self.assertEqual(handle, "%s/request/%s/t1" % (self.PATH, sender))
        _, view = self.s.request("GET", "/requests")[:2]
        self.assertEqual(len(view["uploads"]), 1)
        upload = view["uploads"][0]
        self.assertEqual(upload, {"id": upload["id"], "multiple": True, "title": "选择文件", "target": "desktop",
                                  "directory": False})
        self.s.request("POST", "/upload?id=%s&name=one.txt" % upload["id"], raw=b"1")
        self.assertEqual(self.s.post("/finish", {"id": upload["id"]}), (200, {"ok": True}))
        responses = app.wait_response(handle)
        self.assertEqual(len(responses), 1)
        code, results = responses[0]
        self.assertEqual(code, 0)
        self.assertEqual(len(results["uris"]), 1)
        self.assertTrue(results["uris"][0].startswith("file://" + self.s.runtime + "/uploads/"))
        self.assertTrue(results["uris"][0].endswith("/one.txt"))
        # A second handle of the same name is refused while the first is open.
        app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                 ("", "", {"handle_token": app.GLib.Variant("s", "t2")}), "(ssa{sv})")
        with self.assertRaises(app.GLib.Error) as ctx:
            app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                     ("", "", {"handle_token": app.GLib.Variant("s", "t2")}), "(ssa{sv})")
        self.assertIn("文件窗口已打开", ctx.exception.message)
        with self.assertRaises(app.GLib.Error) as ctx:
            app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                     ("", "", {"handle_token": app.GLib.Variant("s", "bad-token")}), "(ssa{sv})")
        self.assertIn("文件窗口标识无效", ctx.exception.message)

    def test_close_cancels_without_answer(self):
        app = Application(self.s.address)
        (handle,) = app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                             ("", "", {}), "(ssa{sv})")
        app.bus.call_sync("org.freedesktop.portal.Desktop", handle, "org.freedesktop.portal.Request", "Close",
                          None, None, app.Gio.DBusCallFlags.NONE, 5000, None)
        self.assertEqual(self.s.request("GET", "/requests")[1]["uploads"], [])
        self.assertEqual(app.wait_response(handle, 1), [])

    def test_second_service_and_location_limit(self):
        r = subprocess.run(["/usr/local/libexec/desktop-files"], env=self.s.env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("已有其他桌面文件选择服务", r.stderr.decode())
        app = Application(self.s.address)
        with self.assertRaises(app.GLib.Error) as ctx:
            app.call("/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
                     (["file:///tmp"] * 33, ""), "(ass)")
        self.assertIn("一次最多打开 32 个位置", ctx.exception.message)
        app.call("/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowFolders",
                 (["file:///tmp"], ""), "(ass)")
        self.assertEqual(len(self.s.request("GET", "/requests")[1]["opens"]), 1)


class DownloadTest(ServiceCase):
    PATH = "/org/freedesktop/portal/desktop"

    def save(self, app, name):
        (handle,) = app.call(self.PATH, "org.freedesktop.portal.FileChooser", "SaveFile",
                             ("", "保存", {"current_name": app.GLib.Variant("s", name)}), "(ssa{sv})")
        (code, results), = app.wait_response(handle)
        self.assertEqual(code, 0)
        return results["uris"][0][len("file://"):]

    def records(self):
        return self.s.request("GET", "/requests")[1]["downloads"]

    def wait_state(self, state, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            recs = self.records()
            if recs and recs[0]["state"] == state:
                return recs[0]
            time.sleep(0.05)
        self.fail("no record reached %s: %s" % (state, self.records()))

    def test_published_only_after_the_writer_closes(self):
        app = Application(self.s.address)
        staged = self.save(app, "notes")
        self.assertEqual(self.records()[0]["state"], "downloading")
        f = open(staged, "wb")
        f.write(b"%PDF-1.4\n")
        f.flush()
        # A second writer keeps the file open while the first closes it.
        other = open(staged, "ab")
        f.close()
        time.sleep(0.5)
        self.assertEqual(self.records()[0]["state"], "downloading")
        self.assertFalse(os.path.exists(os.path.join(WORKSPACE, "Downloads", "notes.pdf")))
        other.close()
        record = self.wait_state("saved")
        self.assertEqual(record["name"], "notes.pdf")
        self.assertEqual(record["path"], os.path.join(WORKSPACE, "Downloads", "notes.pdf"))
        self.assertEqual(record["totalBytes"], 9)
        self.assertNotIn("sourceName", record)

    def test_crdownload_renamed_while_open(self):
        app = Application(self.s.address)
        staged = self.save(app, "movie.bin")
        f = open(staged + ".crdownload", "wb")
        f.write(b"data")
        f.flush()
        os.rename(staged + ".crdownload", staged)
        time.sleep(0.5)
        self.assertEqual(self.records()[0]["state"], "downloading")
        f.close()
        self.assertEqual(self.wait_state("saved")["name"], "movie.bin")

    def test_deleting_the_staged_name_cancels(self):
        app = Application(self.s.address)
        staged = self.save(app, "gone.txt")
        with open(staged + ".crdownload", "wb") as f:
            f.write(b"x")
        os.unlink(staged + ".crdownload")
        self.wait_state("canceled")

    def test_state_file_and_interrupted_records(self):
        app = Application(self.s.address)
        staged = self.save(app, "a.txt")
        with open(staged, "wb") as f:
            f.write(b"a")
        self.wait_state("saved")
        folder = os.path.join(self.s.home, ".local/share/workbench/desktop-downloads")
        with open(os.path.join(folder, "state.json")) as f:
            stored = json.load(f)
        self.assertEqual(stored[-1]["state"], "saved")
        self.assertEqual(os.stat(os.path.join(folder, "state.json")).st_mode & 0o777, 0o600)
        # A record still saving when the service stopped loads as failed.
        stored.append(dict(stored[-1], id=str(uuid.uuid4()), state="saving"))
        stored.extend(dict(stored[-1], id=str(uuid.uuid4()), state="saved") for _ in range(60))
        stored.append(dict(stored[-1], id=str(uuid.uuid4()), state="downloading"))
        with open(os.path.join(folder, "state.json"), "w") as f:
            json.dump(stored, f)
        self.s.service.terminate()
        self.s.service.wait()
        self.s.service.stderr.close()
        self.s.start()
        self.s.post("/appearance", {"variant": ""})
        recs = self.records()
        self.assertEqual(recs[0]["state"], "failed")
        self.assertEqual(recs[0]["error"], "下载或保存被中断；已完整写入的文件可重试保存。")
        # A change keeps the 50 newest finished records.
        staged = self.save(Application(self.s.address), "b.txt")
        with open(staged, "wb") as f:
            f.write(b"b")
        self.wait_state("saved")
        with open(os.path.join(folder, "state.json")) as f:
            stored = json.load(f)
        self.assertEqual(len(stored), 50)

    def test_retry_after_a_failed_publish(self):
        blocker = os.path.join(WORKSPACE, "Downloads")
        moved = None
        if os.path.isdir(blocker):
            moved = blocker + ".kept-" + uuid.uuid4().hex
            os.rename(blocker, moved)
        with open(blocker, "w") as f:
            f.write("not a folder")
        try:
            app = Application(self.s.address)
            staged = self.save(app, "retry.txt")
            with open(staged, "wb") as f:
                f.write(b"again")
            record = self.wait_state("failed")
            self.assertEqual(record["error"], "下载目录包含符号链接或已不再是目录，请修复后重试。")
            self.assertTrue(record["retryable"])
        finally:
            os.unlink(blocker)
            if moved:
                os.rename(moved, blocker)
        self.assertEqual(self.s.post("/download-retry", {"id": record["id"]}), (200, {"ok": True}))
        saved = self.records()[0]
        self.assertEqual(saved["state"], "saved")
        self.assertEqual(self.s.post("/download-retry", {"id": record["id"]}),
                         (400, "完整下载源文件不可用，请重新下载"))


class PersonalDownloadsTest(ServiceCase):
    def setUp(self):
        self.home_downloads = None
        super().setUp()

    def test_files_in_the_home_downloads_are_published(self):
        # The folder must exist when the service starts.
        os.mkdir(os.path.join(self.s.home, "Downloads"))
        self.s.service.terminate()
        self.s.service.wait()
        self.s.service.stderr.close()
        self.s.start()
        folder = os.path.join(self.s.home, "Downloads")
        name = "personal-%s.txt" % uuid.uuid4().hex[:8]
        for skipped in (".hidden", "partial.crdownload", "x.part"):
            with open(os.path.join(folder, skipped), "w") as f:
                f.write("skip")
        with open(os.path.join(folder, name), "w") as f:
            f.write("mine")
        end = time.monotonic() + 10
        records = []
        while time.monotonic() < end:
            records = self.s.request("GET", "/requests")[1]["downloads"]
            if records and records[0]["state"] == "saved":
                break
            time.sleep(0.05)
        self.assertEqual([r["name"] for r in records], [name])
        self.assertEqual(records[0]["path"], os.path.join(WORKSPACE, "Downloads", name))
        self.assertNotIn("sourcePath", records[0])
        # Opening the home's Downloads shows the folder of that copy.
        _, opened = self.s.post("/open", {"path": folder, "action": "open"})
        _, claim = self.s.post("/open-claim", opened)
        self.assertEqual(claim["path"], os.path.join(WORKSPACE, "Downloads"))


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xclip"), "needs Xvfb and xclip")
class PasteTest(ServiceCase):
    def setUp(self):
        self.xvfb, self.display = guestns.start_xvfb()
        self.addCleanup(guestns.stop_process, self.xvfb)
        self.extra_env = {"DISPLAY": self.display}
        super().setUp()

    def xclip(self, target):
        return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], capture_output=True,
                              env=dict(os.environ, DISPLAY=self.display), timeout=10)

    def test_drop_is_pasted_through_the_clipboard(self):
        _, started = self.s.post("/start", {"kind": "drop"})
        rid = started["id"]
        self.s.request("POST", "/upload?id=%s&name=a%%20b.txt" % rid, raw=b"one")
        result = []
        finisher = threading.Thread(target=lambda: result.append(self.s.post("/finish", {"id": rid})))
        finisher.start()
        uris = None
        end = time.monotonic() + 8
        while time.monotonic() < end:
            r = self.xclip("text/uri-list")
            if r.returncode == 0 and r.stdout:
                uris = r.stdout
                break
            time.sleep(0.1)
        finisher.join(15)
        self.assertEqual(result, [(200, {"ok": True})])
        self.assertTrue(uris.startswith(b"file://" + self.s.runtime.encode() + b"/uploads/" + rid.encode()))
        self.assertTrue(uris.endswith(b"/a%20b.txt\r\n"), uris)
        gnome = self.xclip("x-special/gnome-copied-files").stdout
        self.assertEqual(gnome, b"copy\n" + uris.rstrip(b"\r\n"))
        targets = self.xclip("TARGETS").stdout.decode().split()
        self.assertIn("text/uri-list", targets)

    def test_nobody_reads_the_clipboard(self):
        _, started = self.s.post("/start", {"kind": "paste"})
        self.s.request("POST", "/upload?id=%s&name=a.txt" % started["id"], raw=b"one")
        self.assertEqual(self.s.post("/finish", {"id": started["id"]}),
                         (400, "目标没有接收文件，请点击支持附件的输入框后重试"))
        self.assertFalse(os.path.exists(os.path.join(self.s.runtime, "uploads", started["id"])))


def ibus_usable():
    if not all(shutil.which(p) for p in ("ibus-daemon", "Xvfb", "xdotool", "xclip")):
        return False
    r = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('IBus', '1.0');"
                        "gi.require_version('Gtk', '3.0'); from gi.repository import IBus, Gtk"],
                       capture_output=True)
    return r.returncode == 0


@unittest.skipUnless(ibus_usable(), "needs IBus, GTK 3, Xvfb, xdotool and xclip")
class ImageTest(ServiceCase):
    """Images are aimed at the field the input bridge reports focused."""

    PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 40

    def setUp(self):
        self.xvfb, self.display = guestns.start_xvfb()
        self.addCleanup(guestns.stop_process, self.xvfb)
        self.extra_env = {"DISPLAY": self.display}
        super().setUp()
        self.input = os.path.join(self.s.home, ".cache", "input-method")
        os.makedirs(self.input, mode=0o700)
        self.env = dict(self.s.env, IBUS_ADDRESS="unix:path=" + os.path.join(self.input, "bus"),
                        GTK_IM_MODULE="ibus", NO_AT_BRIDGE="1")
        self.ibus = subprocess.Popen(["ibus-daemon", "--address=" + self.env["IBUS_ADDRESS"], "--panel=disable",
                                      "--config=disable", "--emoji-extension=disable", "--cache=none"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(guestns.stop_process, self.ibus)
        self.wait_path(os.path.join(self.input, "bus"))
        self.bridge = subprocess.Popen(["/usr/local/libexec/native-input"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(guestns.stop_process, self.bridge)
        self.wait_path(os.path.join(self.input, "ready"))
        self.windows = []

    def wait_path(self, path):
        for _ in range(200):
            if os.path.exists(path):
                return
            time.sleep(0.05)
        self.fail(path + " never appeared")

    def focus_window(self, title):
        window = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "input_window.py"), "--title", title],
                                  env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(guestns.stop_process, window)
        self.addCleanup(window.stdout.close)
        while True:
            event = json.loads(window.stdout.readline())
            if "window" in event:
                break
        subprocess.run(["xdotool", "windowfocus", "--sync", str(event["window"])], env=self.env, check=True,
                       timeout=10)
        for _ in range(50):
            r = subprocess.run(["/usr/local/libexec/native-input", "--request"], input=b'{"mode":"status"}\n',
                               capture_output=True, env=self.env, timeout=10)
            status = json.loads(r.stdout)
            if status.get("available"):
                return status["context"]
            time.sleep(0.1)
        self.fail("the window's field never became available")

    def staged(self, request_id):
        return os.path.exists(os.path.join(self.s.runtime, "uploads", request_id))

    def test_without_a_focused_field(self):
        self.assertEqual(self.s.post("/start", {"kind": "image"}),
                         (400, "图片接收位置尚未聚焦，请点击输入框后重试"))
        self.assertEqual(self.s.request("GET", "/requests")[1]["uploads"], [])

    def test_image_is_offered_to_the_focused_field(self):
        self.focus_window("first")
        _, started = self.s.post("/start", {"kind": "image"})
        rid = started["id"]
        # One file only; the plain finish is not for images.
        self.assertEqual(self.s.request("POST", "/upload?id=%s&name=a.png" % rid, raw=self.PNG)[:2],
                         (200, {"ok": True, "name": "a.png", "size": len(self.PNG)}))
        # A second file is refused (sent in one piece: the service answers
        # and closes before it would read the body).
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(30)
            sock.connect(self.s.socket)
            sock.sendall(b"POST /upload?id=%s&name=b.png HTTP/1.1\r\nHost: files\r\nContent-Length: %d\r\n\r\n"
                         % (rid.encode(), len(self.PNG)) + self.PNG)
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 400 "))
        self.assertEqual(self.s.post("/finish", {"id": rid}), (400, "请先选择并传递文件"))
        result = []
        finisher = threading.Thread(target=lambda: result.append(self.s.post("/finish-image", {"id": rid})))
        finisher.start()
        pasted = None
        end = time.monotonic() + 8
        while time.monotonic() < end and pasted is None:
            r = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True,
                               env=self.env, timeout=10)
            if r.returncode == 0 and r.stdout:
                pasted = r.stdout
            time.sleep(0.1)
        finisher.join(15)
        self.assertEqual(result, [(200, {"ok": True})])
        self.assertEqual(pasted, self.PNG)
        # The request and its file are gone once it is pasted.
        self.assertFalse(self.staged(rid))
        self.assertEqual(self.s.post("/finish-image", {"id": rid}), (400, "请先选择并传递文件"))

    def test_refusals_remove_the_request(self):
        self.focus_window("first")
        cases = []
        _, started = self.s.post("/start", {"kind": "image"})
        cases.append(("no file", started["id"], None, "图片没有完整收到"))
        _, started = self.s.post("/start", {"kind": "image"})
        cases.append(("not a PNG", started["id"], b"GIF89a....", "PNG 图片无效"))
        for name, rid, data, message in cases:
            with self.subTest(name=name):
                if data is not None:
                    self.s.request("POST", "/upload?id=%s&name=a.png" % rid, raw=data)
                self.assertEqual(self.s.post("/finish-image", {"id": rid}), (400, message))
                self.assertFalse(self.staged(rid))
        # Another field took the focus after the start: the image is not
        # pasted where the user did not aim it.
        _, started = self.s.post("/start", {"kind": "image"})
        rid = started["id"]
        self.s.request("POST", "/upload?id=%s&name=a.png" % rid, raw=self.PNG)
        self.focus_window("second")
        self.assertEqual(self.s.post("/finish-image", {"id": rid}), (400, "图片接收位置已变化，请重新粘贴"))
        self.assertFalse(self.staged(rid))
        r = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True,
                           env=self.env, timeout=10)
        self.assertNotEqual(r.stdout, self.PNG)


class PortalAnswersTest(ServiceCase):
    PATH = "/org/freedesktop/portal/desktop"

    def test_folder_chooser_answer(self):
        app = Application(self.s.address)
        (handle,) = app.call(self.PATH, "org.freedesktop.portal.FileChooser", "OpenFile",
                             ("", "项目", {"directory": app.GLib.Variant("b", True),
                                         "multiple": app.GLib.Variant("b", True)}), "(ssa{sv})")
        upload = self.s.request("GET", "/requests")[1]["uploads"][0]
        self.assertEqual((upload["directory"], upload["multiple"]), (True, False))
        self.assertEqual(self.s.request("POST", "/upload?id=%s&name=a" % upload["id"], raw=b"x")[:2],
                         (400, "请选择项目文件夹"))
        self.assertEqual(self.s.post("/directory", {"id": upload["id"], "path": "/nonexistent"}),
                         (400, "项目文件夹尚未连接，请重新打开项目"))
        folder = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, folder)
        self.assertEqual(self.s.post("/directory", {"id": upload["id"], "path": folder}), (200, {"ok": True}))
        (code, results), = app.wait_response(handle)
        self.assertEqual((code, results["uris"]), (0, ["file://" + folder]))

    def test_open_directory_reveal(self):
        Gio, GLib = gio()
        app = Application(self.s.address)
        target = tempfile.NamedTemporaryFile()
        self.addCleanup(target.close)
        fds = Gio.UnixFDList.new()
        index = fds.append(target.fileno())
        (handle,) = app.call(self.PATH, "org.freedesktop.portal.OpenURI", "OpenDirectory",
                             ("", index, {}), "(sha{sv})", fd_list=fds)
        opens = self.s.request("GET", "/requests")[1]["opens"]
        self.assertEqual(len(opens), 1)
        _, claim = self.s.post("/open-claim", opens[0])
        self.assertEqual((claim["path"], claim["action"]), (target.name, "reveal"))
        self.assertEqual(self.s.post("/open-complete", {"id": opens[0]["id"], "error": ""}), (200, {"ok": True}))
        (code, _results), = app.wait_response(handle)
        self.assertEqual(code, 0)


def outer(tool):
    if not guestns.available():
        print("skipped: needs root, unshare and useradd")
        return guestns.SKIPPED
    here = os.path.dirname(os.path.abspath(__file__))
    script = guestns.install_programs(tool, PROGRAMS) + """
install -d -m 0755 -o tolv -g tolv %(ws)s
printf '{"workspace": "%(ws)s"}\\n' >/etc/workbench/desktop-downloads.json
install -d -m 0755 /run/test
install -m 0644 %(me)s /run/test/desktop_files_test.py
install -m 0644 %(window)s /run/test/input_window.py
install -m 0644 %(guestns)s /run/test/guestns.py
cd /run/test
exec sudo -u tolv env HOME=/home/tolv PATH=/usr/bin:/bin /usr/bin/python3 -I /run/test/desktop_files_test.py --inner %(tests)s
""" % {"ws": WORKSPACE, "me": os.path.join(here, "desktop_files_test.py"),
       "window": os.path.join(here, "fixtures", "input_window.py"),
       "guestns": os.path.join(here, "guestns.py"),
       # Names of tests to run, for a developer's run of a few.
       "tests": os.environ.get("DESKTOP_FILES_TESTS", "")}
    r = guestns.run(script, timeout=600)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    return r.returncode


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        sys.argv.pop(1)
        guestns.main(verbosity=2)
    else:
        sys.exit(outer(sys.argv[1]))
