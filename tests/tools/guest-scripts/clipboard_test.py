"""The shared clipboard agent, run as the client writes it.

The agent runs as root in a private guest (guestns) with its own network
namespace and two Xvfb displays, :77 for the browser account and :78 for the
work account. Copies are made and read with xclip under those accounts, so
the selections are real X selections, large ones through INCR transfers.
The checks themselves run inside the guest (GUEST_SUITE below) and report
through unittest's own result lines; the same suite runs against the agent
rewritten for a profile whose accounts are sam42 and robin07.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None
PATH = "/usr/local/libexec/shared-clipboard"

GUEST_SUITE = r'''
import base64, io, json, os, select, stat, subprocess, sys, tarfile, tempfile, time, unittest
from PIL import Image

AGENT = "/usr/local/libexec/shared-clipboard"
WORK, BROWSER = os.environ["WORK_USER"], os.environ["BROWSER_USER"]
COPY_ERROR = "剪贴板内容无法共享，请检查文件是否仍存在及大小限制。"
FILES_ERROR = "剪贴板文件无法共享，请检查文件是否仍存在及读取权限。"


def owner(display):
    from Xlib import display as xdisplay
    d = xdisplay.Display(display)
    try:
        found = d.get_selection_owner(d.intern_atom("CLIPBOARD"))
        return getattr(found, "id", found)
    finally:
        d.close()


OWNERS = []  # the xclip processes serving copies, ended after every test


def put(display, user, data, target="UTF8_STRING"):
    """Owns display's CLIPBOARD as user through xclip, which serves it until
    another owner takes the selection or the test ends; returns once xclip
    has taken the selection (which the agent may take over at once, as it
    does for files to offer its copy of them)."""
    from Xlib import X, display as xdisplay
    from Xlib.ext import xfixes
    d = xdisplay.Display(display)
    try:
        watcher = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
        d.xfixes_query_version()
        d.xfixes_select_selection_input(watcher, d.intern_atom("CLIPBOARD"),
                                        xfixes.XFixesSetSelectionOwnerNotifyMask)
        d.sync()
        p = subprocess.Popen(["runuser", "-u", user, "--", "env", "DISPLAY=" + display, "xclip", "-quiet",
                              "-i", "-selection", "clipboard", "-t", target], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        OWNERS.append(p)
        p.stdin.write(data)
        p.stdin.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            while d.pending_events():
                if type(d.next_event()).__name__ == "SetSelectionOwnerNotify":
                    return
            time.sleep(0.01)
        raise AssertionError("xclip did not take the selection of " + display)
    finally:
        d.close()


def end_owners():
    while OWNERS:
        p = OWNERS.pop()
        if p.poll() is None:
            os.killpg(p.pid, 9)
        p.wait()


def get(display, target="UTF8_STRING"):
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target],
                       env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=10)
    return r.stdout


def targets(display):
    return get(display, "TARGETS").decode().split()


def png(color, size=(48, 32), level=6):
    out = io.BytesIO()
    Image.new("RGB", size, color).save(out, "PNG", compress_level=level)
    return out.getvalue()


OFFICE_OWNER = """
import sys, time
from Xlib import X, Xatom, display
from Xlib.protocol import event
d = display.Display()
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
offer = {d.intern_atom("text/rtf"): b"{\\\\rtf1 office text}", d.intern_atom("UTF8_STRING"): b"office text",
         d.intern_atom("image/png"): open(sys.argv[1], "rb").read()}
targets = d.intern_atom("TARGETS")
w.set_selection_owner(d.intern_atom("CLIPBOARD"), X.CurrentTime)
d.flush()
print("owned", flush=True)
end = time.monotonic() + 8
while time.monotonic() < end:
    if not d.pending_events():
        time.sleep(0.02)
        continue
    ev = d.next_event()
    if ev.type == X.SelectionRequest:
        prop = ev.property
        if ev.target == targets:
            ev.requestor.change_property(prop, Xatom.ATOM, 32, [targets] + list(offer))
        elif ev.target in offer:
            ev.requestor.change_property(prop, ev.target, 8, offer[ev.target])
        else:
            prop = X.NONE
        ev.requestor.send_event(event.SelectionNotify(time=ev.time, requestor=ev.requestor,
                                selection=ev.selection, target=ev.target, property=prop))
        d.flush()
"""


def office_copy(display, user, picture):
    """An office program's copy: rich text, plain text and a rendered picture."""
    with open("/tmp/.office.png", "wb") as f:
        f.write(picture)
    with open("/tmp/.office.py", "w") as f:
        f.write(OFFICE_OWNER)
    p = subprocess.Popen(["runuser", "-u", user, "--", "env", "DISPLAY=" + display, "/usr/bin/python3",
                          "/tmp/.office.py", "/tmp/.office.png"], stdout=subprocess.PIPE,
                         start_new_session=True)
    p.stdout.readline()
    return p


def as_user(user, script):
    subprocess.run(["runuser", "-u", user, "--", "bash", "-c", script], check=True, timeout=10)


class Agent:
    def __init__(self, *args):
        # The agent's standard error goes to a file that is never full, so a
        # chatty agent cannot block, and a failing test can show it.
        self.log = tempfile.TemporaryFile()
        self.p = subprocess.Popen([AGENT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.log)
        self.buffer = b""

    def send(self, message):
        self.p.stdin.write((json.dumps(message) + "\n").encode())
        self.p.stdin.flush()

    def next(self, timeout=8):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def wait_for(self, key, timeout=8):
        """The next message holding key (or one of the keys of a tuple)."""
        keys = key if isinstance(key, tuple) else (key,)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = self.next(deadline - time.monotonic())
            if m is None:
                break
            if any(k in m for k in keys):
                return m
        return None

    def close(self):
        self.p.stdin.close()
        rc = self.p.wait(timeout=10)
        self.p.stdout.close()
        return rc

    def errors(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


def wait_until(check, timeout=6):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return check()


class Stream(unittest.TestCase):
    def setUp(self):
        self.agent = Agent()
        hello = self.agent.next()
        self.assertEqual(hello["hello"]["available"], True)
        self.hello = hello["hello"]

    def tearDown(self):
        end_owners()
        rc = self.agent.close()
        errors = self.agent.errors()
        if errors:
            sys.stderr.write("--- agent errors of %s:\n%s\n" % (self.id(), errors))
        self.assertEqual(rc, 0)

    def host(self, serial, **content):
        """Puts content from the host on every display; a write that failed
        on some display is a failure here, not an error line to skip."""
        self.agent.send(dict(content, serial=serial))
        self.assertEqual(self.agent.wait_for(("ack", "error")), {"ack": serial})

    def test_hello_names_the_session_and_formats(self):
        h = self.hello
        self.assertEqual((h["version"], h["os"], h["formats"], h["file_release"]),
                         (1, "linux", ["text", "png", "files"], True))
        self.assertRegex(h["session"], r"^[0-9a-f-]{36}$")
        folder = "/tmp/clipboard-ownership-0"
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        self.assertTrue(os.path.exists(folder + "/session-" + h["session"]))

    def test_text_both_ways(self):
        # A copy in the guest before any content from the host is not shared.
        put(":78", WORK, b"too early")
        self.assertIsNone(self.agent.wait_for("text", 1.5))
        self.host(7, text="從主機 hello")
        for display in (":77", ":78"):
            self.assertEqual(get(display).decode(), "從主機 hello")
        put(":78", WORK, "桌面 copy".encode())
        self.assertEqual(self.agent.wait_for("text"), {"text": "桌面 copy"})
        self.assertEqual(get(":77").decode(), "桌面 copy")
        put(":77", BROWSER, b"from the browser")
        self.assertEqual(self.agent.wait_for("text"), {"text": "from the browser"})
        self.assertEqual(get(":78"), b"from the browser")

    def test_host_content_right_after_a_guest_copy_stays(self):
        # The guest copy's owner change may still be on its way to the
        # agent when the host's content arrives; the host's content, taken
        # later, must stay on the display all the same.
        self.host(1, text="start")
        for i in range(12):
            display, user = ((":77", BROWSER), (":78", WORK))[i % 2]
            put(display, user, ("guest %d" % i).encode())
            self.host(10 + i, text="host %d" % i)
            self.assertEqual(get(display).decode(), "host %d" % i)
            other = ":78" if display == ":77" else ":77"
            self.assertEqual(get(other).decode(), "host %d" % i)

    def worker_of(self, user):
        """The agent's worker process running as user."""
        import pwd
        uid = pwd.getpwnam(user).pw_uid
        with open("/proc/%d/task/%d/children" % (self.agent.p.pid, self.agent.p.pid)) as f:
            children = [int(c) for c in f.read().split()]
        for pid in children:
            with open("/proc/%d/status" % pid) as f:
                uids = [l.split()[1] for l in f if l.startswith("Uid:")]
            if uids == [str(uid)]:
                return pid
        raise AssertionError("no worker runs as " + user)

    def test_a_worker_that_dies_before_it_took_the_content(self):
        import signal
        self.host(1, text="start")
        worker = self.worker_of(WORK)
        # The worker stops before it can take the next content, then dies:
        # its successor takes the content before the host hears the ack.
        os.kill(worker, signal.SIGSTOP)
        self.agent.send({"text": "after a restart", "serial": 2})
        time.sleep(0.5)
        os.kill(worker, signal.SIGKILL)
        self.assertEqual(self.agent.wait_for(("ack", "error")), {"ack": 2})
        self.assertEqual(get(":78").decode(), "after a restart")
        self.assertEqual(get(":77").decode(), "after a restart")
        self.assertNotEqual(self.worker_of(WORK), worker)

    def test_large_text_through_incremental_transfers(self):
        big = ("0123456789abcdef" * 98304)  # 1.5 MiB, beyond one request
        self.host(8, text=big)
        self.assertEqual(get(":77").decode(), big)
        limit = b"x" * 2097152
        put(":77", BROWSER, limit)
        m = self.agent.wait_for("text", 15)
        self.assertIsNotNone(m)
        self.assertEqual(len(m["text"]), 2097152)
        self.assertEqual(get(":78"), limit)
        put(":78", WORK, limit + b"y")
        self.assertEqual(self.agent.wait_for("error", 15), {"error": COPY_ERROR})

    def test_pictures_and_their_read_back(self):
        picture = png((200, 30, 40))
        self.host(9, png=base64.b64encode(picture).decode())
        self.assertEqual(get(":77", "image/png"), picture)
        self.assertIn("image/png", targets(":78"))
        # The same pixels, encoded anew by another program, are no new copy.
        put(":77", BROWSER, png((200, 30, 40), level=1), "image/png")
        self.assertIsNone(self.agent.wait_for("png", 2))
        other = png((10, 220, 40), size=(20, 20))
        put(":77", BROWSER, other, "image/png")
        m = self.agent.wait_for("png")
        self.assertIsNotNone(m)
        self.assertEqual(Image.open(io.BytesIO(base64.b64decode(m["png"]))).getpixel((3, 3)), (10, 220, 40))
        self.assertEqual(get(":78", "image/png"), base64.b64decode(m["png"]))

    def test_office_copy_is_shared_as_text(self):
        self.host(5, text="start")
        office = office_copy(":78", WORK, png((1, 2, 3)))
        try:
            self.assertEqual(self.agent.wait_for("text"), {"text": "office text"})
        finally:
            os.killpg(office.pid, 9)
            office.wait()
            office.stdout.close()
        self.assertEqual(get(":77"), b"office text")

    def test_a_folder_being_exported_is_kept(self):
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w") as t:
            info = tarfile.TarInfo("big.bin")
            info.size = 4 << 20
            t.addfile(info, io.BytesIO(b"z" * info.size))
        r = subprocess.run([AGENT, "--import"], input=archive.getvalue(), capture_output=True, check=True)
        path = json.loads(r.stdout)["paths"][0]
        self.host(6, files=[path])
        # A download that reads the folder, stalled on a full pipe.
        reader = subprocess.Popen([AGENT, "--export-user", "tolv", "--paths-stdin"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        reader.stdin.write(json.dumps([path]).encode())
        reader.stdin.close()
        first = reader.stdout.read(1024)
        self.agent.send({"release": [path]})
        self.host(7, text="no longer the files")
        time.sleep(3)
        self.assertTrue(os.path.exists(path))
        rest = reader.stdout.read()
        self.assertEqual(reader.wait(), 0)
        self.assertEqual(len(first) + len(rest) > 4 << 20, True)
        self.assertTrue(wait_until(lambda: not os.path.exists(path), 10))

    def test_invalid_host_content_is_an_error(self):
        self.agent.send({"png": "not base64!", "serial": 4})
        self.assertEqual(self.agent.wait_for("error"), {"error": "剪贴板内容无法共享。"})

    def test_files_copied_between_accounts(self):
        self.host(1, text="start")
        as_user(BROWSER, "mkdir -p ~/pick/sub && printf report > ~/pick/r.txt && chmod 600 ~/pick/r.txt"
                " && printf inner > ~/pick/sub/i.txt")
        home = os.path.expanduser("~" + BROWSER)
        put(":77", BROWSER, ("file://%s/pick/r.txt\r\nfile://%s/pick/sub\r\n" % (home, home)).encode(),
            "text/uri-list")
        m = self.agent.wait_for("files", 10)
        self.assertIsNotNone(m)
        self.assertEqual(m["source"], "tolv-browser")
        first, second = m["files"]
        folder = os.path.dirname(first)
        self.assertRegex(folder, r"^/tmp/clipboard-")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
        self.assertEqual(open(first).read(), "report")
        self.assertEqual(stat.S_IMODE(os.stat(first).st_mode), 0o644)
        self.assertEqual(open(second + "/i.txt").read(), "inner")
        # Every display now offers the shared copy, the source one too.
        for display in (":77", ":78"):
            self.assertEqual(get(display, "text/uri-list").decode(),
                             "file://%s\r\nfile://%s\r\n" % (first, second))
            self.assertEqual(get(display, "x-special/gnome-copied-files").decode(),
                             "copy\nfile://%s\nfile://%s" % (first, second))
        as_user(WORK, "printf desk > ~/d.txt")
        put(":78", WORK, ("copy\nfile://%s/d.txt" % os.path.expanduser("~" + WORK)).encode(),
            "x-special/gnome-copied-files")
        m = self.agent.wait_for("files", 10)
        self.assertEqual(m["source"], "tolv")
        self.assertEqual(open(m["files"][0]).read(), "desk")

    def test_file_selections_that_cannot_be_shared(self):
        self.host(2, text="start")
        as_user(BROWSER, "mkdir -p ~/many ~/a ~/b && for i in $(seq 1 101); do : > ~/many/f$i; done"
                " && : > ~/a/same && : > ~/b/same")
        home = os.path.expanduser("~" + BROWSER)
        uris = "".join("file://%s/many/f%d\r\n" % (home, i) for i in range(1, 102))
        put(":77", BROWSER, uris.encode(), "text/uri-list")
        self.assertEqual(self.agent.wait_for("error", 10), {"error": COPY_ERROR})
        put(":77", BROWSER, ("file://%s/a/same\r\nfile://%s/b/same\r\n" % (home, home)).encode(),
            "text/uri-list")
        self.assertEqual(self.agent.wait_for("error", 10), {"error": FILES_ERROR})
        # A copy on the desktop is read as the work account: a file it
        # cannot see is refused.
        as_user(BROWSER, "printf secret > ~/private.txt && chmod 600 ~/private.txt && chmod 700 ~")
        put(":78", WORK, ("file://%s/private.txt\r\nfile://%s/x\r\n" % (home, home)).encode(), "text/uri-list")
        self.assertEqual(self.agent.wait_for("error", 10), {"error": COPY_ERROR})
        put(":78", WORK, b"ftp://example.invalid/file\r\n", "text/uri-list")
        self.assertEqual(self.agent.wait_for("error", 10), {"error": COPY_ERROR})

    def test_released_files_are_removed_once_no_display_offers_them(self):
        archive = io.BytesIO()
        with tarfile.open(fileobj=archive, mode="w") as t:
            info = tarfile.TarInfo("kept.txt")
            info.size = 4
            t.addfile(info, io.BytesIO(b"kept"))
        r = subprocess.run([AGENT, "--import"], input=archive.getvalue(), capture_output=True, check=True)
        path = json.loads(r.stdout)["paths"][0]
        folder = os.path.dirname(path)
        self.host(3, files=[path])
        self.assertEqual(get(":78", "text/uri-list").decode(), "file://%s\r\n" % path)
        self.agent.send({"release": [path]})
        time.sleep(2)
        self.assertTrue(os.path.exists(path))  # still on both displays
        self.host(4, text="something else")
        self.assertTrue(wait_until(lambda: not os.path.exists(folder), 10))

        # The folder goes first, then its ownership record.
        def recorded():
            found = []
            for n in os.listdir("/tmp/clipboard-ownership-0"):
                if n.endswith(".json"):
                    try:
                        with open("/tmp/clipboard-ownership-0/" + n) as f:
                            found.append(json.load(f))
                    except FileNotFoundError:
                        pass  # removed meanwhile
            return [x for x in found if x["directory"] == folder]
        self.assertTrue(wait_until(lambda: not recorded(), 10), recorded())


class Commands(unittest.TestCase):
    def run_agent(self, args, data=b""):
        return subprocess.run([AGENT, *args], input=data, capture_output=True, timeout=20)

    def tar(self, members):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
            for name, kind, data in members:
                info = tarfile.TarInfo(name)
                info.type = kind
                if kind == tarfile.SYMTYPE:
                    info.linkname = "/etc/passwd"
                if data is not None:
                    info.size = len(data)
                t.addfile(info, io.BytesIO(data) if data is not None else None)
        return out.getvalue()

    def test_bad_arguments(self):
        for args, message in [(["--bogus"], "Invalid clipboard arguments"),
                              (["--desktop"], "Invalid clipboard arguments"),
                              (["--import", "--session"], "Invalid clipboard import arguments"),
                              (["--import", "--session", "a b"], "Invalid clipboard import arguments"),
                              (["--import", "--desktop", "xyz"], "Invalid clipboard import arguments"),
                              (["--export-user", "root", "--paths-stdin"], "Invalid clipboard export arguments"),
                              (["--export"], "Invalid clipboard export arguments")]:
            r = self.run_agent(args)
            self.assertEqual((r.returncode, r.stderr.decode().strip(), r.stdout), (1, message, b""), args)

    def test_archives_refused(self):
        reg, dirt, sym = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.SYMTYPE
        before = set(os.listdir("/tmp"))
        for members, message in [([("a/../b", reg, b"x")], "Invalid clipboard archive"),
                                 ([("a\\b", reg, b"x")], "Invalid clipboard archive"),
                                 ([("link", sym, None)], "Invalid clipboard archive"),
                                 ([("./x", reg, b"x")], "Invalid clipboard archive"),
                                 ([], "Empty clipboard archive"),
                                 ([("f%d" % i, reg, b"") for i in range(101)], "Too many clipboard files"),
                                 ([("dup", reg, b"1"), ("dup", reg, b"2")], "Invalid clipboard archive")]:
            r = self.run_agent(["--import"], self.tar(members))
            self.assertEqual((r.returncode, r.stderr.decode().strip()), (1, message), members[:2])
        # An archive cut after a whole entry, or with something else where
        # its end-of-archive blocks belong, is no finished archive.
        whole = self.tar([("a.txt", reg, b"x"), ("b.txt", reg, b"y")])
        for data, why in [(whole[:1024], "cut after an entry"), (whole[:1024] + b"junk" * 128, "junk at the end")]:
            r = self.run_agent(["--import"], data)
            self.assertEqual((r.returncode, r.stderr.decode().strip()), (1, "Invalid clipboard archive"), why)
        # A refused archive leaves no folder and no record behind.
        self.assertEqual(set(os.listdir("/tmp")) - {"clipboard-ownership-0"}, before)
        self.assertFalse([n for n in os.listdir("/tmp/clipboard-ownership-0") if n.endswith(".json")])

    def test_a_file_that_changes_during_the_export(self):
        # The export waits on the full pipe in the middle of the file; the
        # file then grows, or is cut, before the rest is read.
        for change in ("grow", "cut"):
            with self.subTest(change=change):
                path = "/tmp/changing-" + change
                with open(path, "wb") as f:
                    f.write(b"x" * (4 << 20))
                reader = subprocess.Popen([AGENT, "--export", json.dumps([path])], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE)
                head = reader.stdout.read(4096)
                time.sleep(0.3)
                if change == "grow":
                    with open(path, "ab") as f:
                        f.write(b"late")
                else:
                    os.truncate(path, 1 << 20)
                rest = reader.stdout.read()
                err = reader.stderr.read().decode().strip()
                reader.stdout.close()
                reader.stderr.close()
                self.assertEqual((reader.wait(10), err), (1, "Clipboard source files cannot be read"))
                # The archive is cut short: no end-of-archive blocks.
                self.assertGreater(len(head + rest), 1 << 20)
                self.assertFalse((head + rest).endswith(b"\0" * 1024))
                os.unlink(path)

    def test_import_and_export(self):
        data = self.tar([("dir", tarfile.DIRTYPE, None), ("dir/in.txt", tarfile.REGTYPE, b"in"),
                         ("top.txt", tarfile.REGTYPE, b"top")])
        r = self.run_agent(["--import"], data)
        self.assertEqual(r.returncode, 0, r.stderr)
        paths = json.loads(r.stdout)["paths"]
        folder = os.path.dirname(paths[0])
        self.assertEqual([os.path.basename(p) for p in paths], ["dir", "top.txt"])
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(paths[0]).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(paths[1]).st_mode), 0o644)
        records = [n for n in os.listdir("/tmp/clipboard-ownership-0") if n.endswith(".json")]
        record = [json.load(open("/tmp/clipboard-ownership-0/" + n)) for n in records]
        mine = [x for x in record if x["directory"] == folder][0]
        self.assertEqual((mine["paths"], mine["pending"], mine["retired"], mine["session"]),
                         (paths, False, False, ""))
        self.assertEqual(open(os.path.join(folder, mine["marker"])).read(), mine["id"])
        # An unknown session is refused.
        r = self.run_agent(["--import", "--session", "gone-session"], data)
        self.assertEqual((r.returncode, r.stderr.decode().strip()), (1, "Clipboard session changed"))
        # Export reads as the named account: a file it may read, and one it may not.
        r = self.run_agent(["--export-user", "tolv", "--paths-stdin"], json.dumps(paths).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        names = tarfile.open(fileobj=io.BytesIO(r.stdout)).getnames()
        self.assertEqual(names, ["dir", "dir/in.txt", "top.txt"])
        as_user(BROWSER, "printf s > ~/only-mine && chmod 600 ~/only-mine")
        mine = os.path.expanduser("~" + BROWSER) + "/only-mine"
        r = self.run_agent(["--export-user", "tolv", "--paths-stdin"], json.dumps([mine]).encode())
        self.assertNotEqual(r.returncode, 0)
        r = self.run_agent(["--export-user", "tolv-browser", "--paths-stdin"], json.dumps([mine]).encode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tarfile.open(fileobj=io.BytesIO(r.stdout)).extractfile("only-mine").read(), b"s")
        os.symlink(mine, "/tmp/a-link")
        r = self.run_agent(["--export", json.dumps(["/tmp/a-link"])])
        self.assertEqual((r.returncode, r.stderr.decode().strip()), (1, "Clipboard file unavailable"))
        r = self.run_agent(["--export", "--paths-stdin"], b"[" + b" " * (1 << 20) + b"]")
        self.assertEqual((r.returncode, r.stderr.decode().strip()), (1, "file selection exceeded its limit"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
'''

SCRIPT = r"""
mount -t tmpfs tmpfs /tmp
export SUITE_FILE="$(mktemp /tmp/.suite-XXXXXXXX.py)"
inner="$(mktemp /tmp/.inner-XXXXXXXX.sh)"
cat > "$SUITE_FILE" <<'GUEST_SUITE_END'
%(suite)s
GUEST_SUITE_END
cat > "$inner" <<'INNER_END'
ip link set lo up
# The socket folder exists before the servers start, as on a running
# system, and each display must be up, socket file and all, before the
# suite runs: the agent counts a display only while its socket exists.
install -d -m 1777 /tmp/.X11-unix
Xvfb :77 -ac -noreset -nolisten tcp >/tmp/.x77.log 2>&1 &
x77=$!
Xvfb :78 -ac -noreset -nolisten tcp >/tmp/.x78.log 2>&1 &
x78=$!
for n in 77 78; do
  for i in $(seq 600); do
    [ -S /tmp/.X11-unix/X$n ] && DISPLAY=:$n xdpyinfo >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! [ -S /tmp/.X11-unix/X$n ] || ! DISPLAY=:$n xdpyinfo >/dev/null 2>&1; then
    echo "display :$n did not come up:" >&2
    cat /tmp/.x$n.log >&2
    ls -la /tmp/.X11-unix >&2
    exit 1
  fi
done
WORK_USER=%(work)s BROWSER_USER=%(browser)s timeout 400 /usr/bin/python3 "$SUITE_FILE" %(tests)s
rc=$?
kill $x77 $x78
wait $x77 $x78 2>/dev/null
exit $rc
INNER_END
exec unshare -n bash "$inner"
"""


def program_text(profile_dir=None):
    if profile_dir is None:
        return subprocess.run([TOOL, "file", PATH], capture_output=True, check=True).stdout.decode()
    script = subprocess.run([TOOL, "script", "claude-desktop-provision", "--profile", profile_dir],
                            capture_output=True, check=True).stdout.decode()
    m = re.search(r"sudo tee %s >/dev/null <<'TOLV_SHARED_CLIPBOARD'\n(.*?)\nTOLV_SHARED_CLIPBOARD\n"
                  % re.escape(PATH), script, re.S)
    return m.group(1) + "\n"


def install(text):
    marker = "GUEST_PROGRAM_END"
    assert "\n" + marker + "\n" not in "\n" + text
    return ("install -d -m 0755 /usr/local/libexec\n"
            "install -m 0755 /dev/stdin %s <<'%s'\n%s%s\n" % (PATH, marker, text, marker))


def run_suite(text, work, browser, tests=()):
    script = install(text) + SCRIPT % {"suite": GUEST_SUITE, "work": work, "browser": browser,
                                       "tests": " ".join(tests)}
    return guestns.run(script, accounts=(work, browser), timeout=450)


@unittest.skipUnless(guestns.available() and os.path.exists("/usr/bin/Xvfb") and os.path.exists("/usr/bin/xclip"),
                     "needs root, unshare, Xvfb and xclip")
class ClipboardAgentTest(unittest.TestCase):
    def check(self, r):
        sys.stderr.write(r.stderr[-20000:])
        self.assertEqual(r.returncode, 0, r.stderr[-6000:])
        self.assertRegex(r.stderr, r"\nOK\n")

    def test_built_in_accounts(self):
        self.check(run_suite(program_text(), "tolv", "tolv-browser"))

    def test_rewritten_for_a_profile(self):
        folder = tempfile.mkdtemp(prefix="clipboard-profile-")
        try:
            text = program_text(guestns.write_profile(folder))
        finally:
            os.unlink(os.path.join(folder, "guest-profile.json"))
            os.rmdir(folder)
        self.assertIn("pwd.getpwnam('robin07')", text)
        self.assertIn("pwd.getpwnam('sam42')", text)
        self.check(run_suite(text, "sam42", "robin07",
                             ["Stream.test_text_both_ways", "Stream.test_files_copied_between_accounts",
                              "Commands.test_import_and_export"]))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main()
