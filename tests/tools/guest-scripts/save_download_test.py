"""The download publisher (save-download), run as the client writes it.

The program comes from the guest-scripts tool (first argument). Its
publishing function is loaded as a module and run on temporary folders;
the root command runs in a private guest (guestns) with real accounts.
"""

import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
import uuid
import zipfile

import guestns

TOOL = None
PATH = "/usr/local/libexec/save-download"


def program_text(profile_dir=None):
    if profile_dir is None:
        return subprocess.run([TOOL, "file", PATH], capture_output=True, check=True).stdout.decode()
    script = subprocess.run([TOOL, "script", "claude-desktop-provision", "--profile", profile_dir],
                            capture_output=True, check=True).stdout.decode()
    m = re.search(r"sudo tee %s >/dev/null <<'TOLV_DESKTOP_DOWNLOAD_COPY'\n(.*?)\nTOLV_DESKTOP_DOWNLOAD_COPY\n"
                  % re.escape(PATH), script, re.S)
    return m.group(1) + "\n"


def load_module():
    folder = tempfile.mkdtemp(prefix="save-download-")
    path = os.path.join(folder, "save_download.py")
    with open(path, "w") as f:
        f.write(program_text())
    loader = importlib.machinery.SourceFileLoader("save_download", path)
    spec = importlib.util.spec_from_loader("save_download", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def zip_bytes(entries, stored_first=None):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        if stored_first:
            z.writestr(zipfile.ZipInfo(stored_first[0]), stored_first[1], compress_type=zipfile.ZIP_STORED)
        for name, data in entries:
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)
    return out.getvalue()


def iso(major, compatible=()):
    brands = major + b"\0\0\0\0" + b"".join(compatible)
    box = (8 + len(brands)).to_bytes(4, "big") + b"ftyp" + brands
    return box + b"\0\0\0\x08free"


# Sample files of every signature the publisher recognises.
SAMPLES = [
    ("png", b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", ".png"),
    ("jpeg", b"\xff\xd8\xff\xe0\0\x10JFIF\0", ".jpg"),
    ("gif87", b"GIF87a\x01\0\x01\0", ".gif"),
    ("gif89", b"GIF89a\x01\0\x01\0", ".gif"),
    ("webp", b"RIFF\x24\0\0\0WEBPVP8 ", ".webp"),
    ("pdf", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", ".pdf"),
    ("midi", b"MThd\0\0\0\x06\0\x01\0\x02\x01\xe0", ".mid"),
    ("svg", b'<svg xmlns="http://www.w3.org/2000/svg"/>', ".svg"),
    ("svg with prolog", b'\xef\xbb\xbf<?xml version="1.0"?>\n<!-- c -->\n<!DOCTYPE svg>\n<svg>', ".svg"),
    ("avif", iso(b"avif", [b"mif1"]), ".avif"),
    ("heic", iso(b"heic", [b"mif1"]), ".heic"),
    ("m4a", iso(b"M4A ", [b"isom"]), ".m4a"),
    ("quicktime", iso(b"qt  "), ".mov"),
    ("mp4", iso(b"isom", [b"avc1"]), ".mp4"),
    ("mp4 by compatible brand", iso(b"xxxx", [b"mp42"]), ".mp4"),
    ("docx", zip_bytes([("[Content_Types].xml", "<Types/>"), ("word/document.xml", "<w/>")]), ".docx"),
    ("xlsx", zip_bytes([("[Content_Types].xml", "<Types/>"), ("xl/workbook.xml", "<x/>")]), ".xlsx"),
    ("pptx", zip_bytes([("[Content_Types].xml", "<Types/>"), ("ppt/presentation.xml", "<p/>")]), ".pptx"),
    ("epub", zip_bytes([("META-INF/container.xml", "<c/>")], ("mimetype", "application/epub+zip")), ".epub"),
    ("odt", zip_bytes([("content.xml", "<c/>")], ("mimetype", "application/vnd.oasis.opendocument.text")),
     ".odt"),
    ("ods", zip_bytes([("content.xml", "<c/>")],
                      ("mimetype", "application/vnd.oasis.opendocument.spreadsheet")), ".ods"),
    ("odp", zip_bytes([("content.xml", "<c/>")],
                      ("mimetype", "application/vnd.oasis.opendocument.presentation")), ".odp"),
    ("zip", zip_bytes([("notes.txt", "hello")]), ".zip"),
    ("plain text", b"just some words\n", ""),
]


class PublishTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = load_module()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.workspace = os.path.join(self.tmp.name, "workspace")
        os.mkdir(self.workspace)
        self.downloads = os.path.join(self.workspace, "Downloads")

    def tearDown(self):
        self.tmp.cleanup()

    def publish(self, name, data):
        src = os.path.join(self.tmp.name, "source-" + uuid.uuid4().hex)
        with open(src, "wb") as f:
            f.write(data)
        fd = os.open(src, os.O_RDONLY)
        try:
            return self.m.publish(fd, name, self.workspace)
        finally:
            os.close(fd)

    def listing(self):
        return sorted(os.listdir(self.downloads))

    def test_every_signature(self):
        for label, data, ext in SAMPLES:
            with self.subTest(sample=label):
                result = self.publish("sample", data)
                self.assertEqual(result["name"], "sample" + ext if ext else "sample")
                with open(result["path"], "rb") as f:
                    self.assertEqual(f.read(), data)
                os.unlink(result["path"])

    def test_a_source_that_changes_during_the_copy(self):
        # A writer that appends to, or cuts, the source between two reads of
        # the copy: the change is real, made on the file being copied.
        module = self.m

        class ChangingOs:
            def __init__(self, path, change):
                self.path, self.change, self.reads = path, change, 0

            def __getattr__(self, name):
                return getattr(os, name)

            def read(self, fd, n):
                data = os.read(fd, n)
                self.reads += 1
                if self.reads == 1:
                    if self.change == "grow":
                        with open(self.path, "ab") as f:
                            f.write(b"late bytes")
                    else:
                        os.truncate(self.path, module.CHUNK + 10)
                return data

        for change in ("grow", "shrink"):
            with self.subTest(change=change):
                src = os.path.join(self.tmp.name, "changing-" + change)
                with open(src, "wb") as f:
                    f.write(b"%PDF-1.4\n" + b"x" * (3 * module.CHUNK))
                fd = os.open(src, os.O_RDONLY)
                original = module.os
                module.os = ChangingOs(src, change)
                try:
                    with self.assertRaises(module.PublishError) as ctx:
                        module.publish(fd, "report", self.workspace)
                finally:
                    module.os = original
                    os.close(fd)
                self.assertEqual(str(ctx.exception), "下载源文件在保存过程中发生变化")
                # Nothing is published and no temporary file stays behind.
                self.assertEqual(self.listing(), [])

    def test_numbered_name_mode_and_no_temporary(self):
        os.mkdir(self.downloads)
        with open(os.path.join(self.downloads, "report.pdf"), "w") as f:
            f.write("older")
        result = self.publish("report", b"%PDF-1.4\n")
        self.assertEqual(result, {"ok": True, "path": os.path.join(self.downloads, "report (1).pdf"),
                                  "name": "report (1).pdf", "bytes": 9})
        self.assertEqual(os.stat(result["path"]).st_mode & 0o777, 0o644)
        self.assertEqual(self.listing(), ["report (1).pdf", "report.pdf"])
        with open(os.path.join(self.downloads, "report.pdf")) as f:
            self.assertEqual(f.read(), "older")
        self.assertEqual(os.stat(self.downloads).st_mode & 0o777, 0o755)

    def test_extension_kept_and_trailing_dot(self):
        self.assertEqual(self.publish("archive.001", b"%PDF-1.4\n")["name"], "archive.001")
        self.assertEqual(self.publish("report.", b"%PDF-1.4\n")["name"], "report.pdf")
        self.assertEqual(self.publish(".hidden", b"%PDF-1.4\n")["name"], ".hidden.pdf")

    def test_long_stem_leaves_room_for_the_number(self):
        for name, ext in (("a" * 255, ".pdf"), ("é" * 120 + ".txt", ".txt")):
            with self.subTest(name=name[:4]):
                first = self.publish(name, b"%PDF-1.4\n")
                second = self.publish(name, b"%PDF-1.4\n")
                self.assertTrue(first["name"].endswith(ext))
                self.assertLessEqual(len(first["name"].encode()) + len(" (999)"), 255)
                self.assertEqual(second["name"], first["name"][:-len(ext)] + " (1)" + ext)

    def test_all_numbers_taken(self):
        os.mkdir(self.downloads)
        for n in range(0, 1000):
            open(os.path.join(self.downloads, "x.bin" if n == 0 else "x (%d).bin" % n), "w").close()
        with self.assertRaises(self.m.PublishError) as ctx:
            self.publish("x.bin", b"data")
        self.assertEqual(str(ctx.exception), "同名文件过多，请整理 Downloads 后重试")
        self.assertEqual(len(os.listdir(self.downloads)), 1000)

    def test_invalid_names(self):
        for name in ("", ".", "..", "a/b", "a\\b", "tab\there", "x" * 256, "é" * 128):
            with self.subTest(name=name[:8]):
                with self.assertRaises(self.m.PublishError) as ctx:
                    self.publish(name, b"data")
                self.assertEqual(str(ctx.exception), "下载文件名无效")
        self.assertFalse(os.path.exists(self.downloads))

    def test_downloads_link_is_refused(self):
        os.symlink(self.tmp.name, self.downloads)
        with self.assertRaises(self.m.PublishError) as ctx:
            self.publish("a.txt", b"data")
        self.assertEqual(str(ctx.exception), "下载目录包含符号链接或已不再是目录，请修复后重试。")

    def test_missing_workspace(self):
        with open(os.path.join(self.tmp.name, "src"), "wb") as f, \
                self.assertRaises(self.m.PublishError) as ctx:
            self.m.publish(f.fileno(), "a.txt", os.path.join(self.tmp.name, "none"))
        self.assertEqual(str(ctx.exception), "下载源文件或共享目录不可用，请检查后重试。")


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class BrowserDownloadTest(unittest.TestCase):
    """save-download as root, in a guest with the two accounts."""

    def guest(self, body, program=None, work="tolv", browser="tolv-browser"):
        text = program if program is not None else program_text()
        script = ("install -m 0755 /dev/stdin /run/save-download <<'PROGRAM'\n" + text + "PROGRAM\n" +
                  "install -d -m 0755 -o %(w)s -g %(w)s /srv/ws\n"
                  "printf '{\"workspace\": \"/srv/ws\"}\\n' >/etc/workbench/browser-control.json\n"
                  "install -d -m 0755 -o %(b)s -g %(b)s /home/%(b)s/Downloads\n"
                  "set +e\n" % {"w": work, "b": browser}) + body.replace("save-download-test", "/run/save-download") + "true\n"
        r = guestns.run(script, accounts=(work, browser))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def result_lines(self, r):
        return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]

    def test_refusals_of_arguments(self):
        src = str(uuid.uuid4())
        r = self.guest(
            "save-download-test not-a-uuid a.txt; echo \"exit=$?\"\n"
            "save-download-test %s 'a/b'; echo \"exit=$?\"\n"
            "save-download-test; echo \"exit=$?\"\n" % src)
        self.assertEqual(self.result_lines(r), [
            {"ok": False, "error": "下载标识无效"}, {"ok": False, "error": "下载文件名无效"},
            {"ok": False, "error": "下载标识无效"}])
        self.assertEqual(r.stdout.count("exit=1"), 3)

    def test_publishes_as_work_account_and_removes_source(self):
        src = str(uuid.uuid4()).upper()
        r = self.guest(
            "d=/home/tolv-browser/Downloads\n"
            "printf '%%%%PDF-1.5\\n' >\"$d/%(s)s\"; chown tolv-browser: \"$d/%(s)s\"\n"
            "printf 'older' >/srv/ws/Downloads.keep\n"
            "save-download-test %(s)s report; echo \"exit=$?\"\n"
            "stat -c '%%U %%a %%n' /srv/ws/Downloads/* /srv/ws/Downloads\n"
            "test -e \"$d/%(s)s\" && echo source-left || echo source-gone\n" % {"s": src})
        result = self.result_lines(r)[0]
        self.assertEqual(result, {"ok": True, "path": "/srv/ws/Downloads/report.pdf", "name": "report.pdf",
                                  "bytes": 9})
        self.assertIn("exit=0", r.stdout)
        self.assertIn("tolv 644 /srv/ws/Downloads/report.pdf", r.stdout)
        self.assertIn("tolv 755 /srv/ws/Downloads\n", r.stdout)
        self.assertIn("source-gone", r.stdout)

    def test_planted_link_is_never_read(self):
        src = str(uuid.uuid4())
        r = self.guest(
            "d=/home/tolv-browser/Downloads\n"
            "printf 'root secret' >/root-secret-$$; chmod 600 /root-secret-$$\n"
            "ln -s /root-secret-$$ \"$d/%(s)s\"; chown -h tolv-browser: \"$d/%(s)s\"\n"
            "save-download-test %(s)s secret.txt; echo \"exit=$?\"\n"
            "rm -f /root-secret-$$\n"
            "ls -A /srv/ws\n" % {"s": src})
        self.assertEqual(self.result_lines(r), [{"ok": False, "error": "下载源文件不是普通文件"}])
        self.assertIn("exit=1", r.stdout)
        self.assertNotIn("Downloads", r.stdout.split("exit=1")[1])

    def test_source_of_another_owner_and_foreign_folder(self):
        src = str(uuid.uuid4())
        r = self.guest(
            "d=/home/tolv-browser/Downloads\n"
            "printf 'x' >\"$d/%(s)s\"\n"
            "save-download-test %(s)s a.txt\n"
            "chown root: \"$d\"; chown tolv-browser: \"$d/%(s)s\"\n"
            "save-download-test %(s)s a.txt\n"
            "rm -rf \"$d\"; ln -s /tmp \"$d\"\n"
            "save-download-test %(s)s a.txt\n" % {"s": src})
        self.assertEqual(self.result_lines(r), [
            {"ok": False, "error": "下载源文件不是普通文件"}, {"ok": False, "error": "下载目录所有者无效"},
            {"ok": False, "error": "下载目录所有者无效"}])

    def test_full_workspace_publishes_nothing(self):
        src = str(uuid.uuid4())
        r = self.guest(
            "mount -t tmpfs -o size=64k,mode=0755 tmpfs /srv/ws; chown tolv: /srv/ws\n"
            "d=/home/tolv-browser/Downloads\n"
            "head -c 200000 /dev/zero >\"$d/%(s)s\"; chown tolv-browser: \"$d/%(s)s\"\n"
            "save-download-test %(s)s big.bin\n"
            "ls -A /srv/ws/Downloads | wc -l\n"
            "test -e \"$d/%(s)s\" && echo source-kept\n" % {"s": src})
        self.assertEqual(self.result_lines(r),
                         [{"ok": False, "error": "空间不足，文件尚未保存到本机。清理空间后可重试。"}])
        self.assertIn("\n0\n", "\n" + r.stdout)
        self.assertIn("source-kept", r.stdout)

    def test_source_changed_after_the_copy_is_kept(self):
        # The browser rewrites or replaces its file while the copy is being
        # published: the copy stands, the changed source is left in place.
        harness = (
            "import importlib.machinery, importlib.util, json, os, sys\n"
            "loader = importlib.machinery.SourceFileLoader('save_download', '/run/save-download')\n"
            "spec = importlib.util.spec_from_loader('save_download', loader)\n"
            "m = importlib.util.module_from_spec(spec)\n"
            "loader.exec_module(m)\n"
            "source, change = sys.argv[1], sys.argv[2]\n"
            "path = '/home/tolv-browser/Downloads/' + source\n"
            "publish_as_work_user = m.run_as_work_user\n"
            "def changed_meanwhile(fd, name, workspace):\n"
            "    result = publish_as_work_user(fd, name, workspace)\n"
            "    if change == 'append':\n"
            "        with open(path, 'ab') as f:\n"
            "            f.write(b'more')\n"
            "    else:\n"
            "        with open(path + '.new', 'wb') as f:\n"
            "            f.write(b'%PDF-1.4 replaced')\n"
            "        os.chown(path + '.new', m.pwd.getpwnam('tolv-browser').pw_uid, -1)\n"
            "        os.rename(path + '.new', path)\n"
            "    return result\n"
            "m.run_as_work_user = changed_meanwhile\n"
            "print(json.dumps(m.save_browser_download(source, 'report'), ensure_ascii=False))\n")
        body = "cat >/run/harness.py <<'HARNESS'\n" + harness + "HARNESS\n"
        for change in ("append", "replace"):
            src = str(uuid.uuid4())
            body += ("d=/home/tolv-browser/Downloads\n"
                     "printf '%%%%PDF-1.4 original' >\"$d/%(s)s\"; chown tolv-browser: \"$d/%(s)s\"\n"
                     "/usr/bin/python3 -I /run/harness.py %(s)s %(c)s\n"
                     "cat \"$d/%(s)s\"; echo\n" % {"s": src, "c": change})
        r = self.guest(body)
        results = self.result_lines(r)
        self.assertEqual(results, [
            {"ok": True, "path": "/srv/ws/Downloads/report.pdf", "name": "report.pdf", "bytes": 17,
             "warning": "文件已保存到本机；客机中的下载源文件发生变化或暂时无法清理。"},
            {"ok": True, "path": "/srv/ws/Downloads/report (1).pdf", "name": "report (1).pdf", "bytes": 17,
             "warning": "文件已保存到本机；客机中的下载源文件发生变化或暂时无法清理。"}])
        # The changed sources are still there, as the browser left them.
        self.assertIn("%PDF-1.4 originalmore\n", r.stdout)
        self.assertIn("%PDF-1.4 replaced\n", r.stdout)

    def test_rewritten_for_profile_accounts(self):
        with tempfile.TemporaryDirectory() as d:
            text = program_text(guestns.write_profile(d))
        self.assertIn("/home/robin07/Downloads", text)
        self.assertIn("getpwnam('sam42')", text)
        src = str(uuid.uuid4())
        r = self.guest(
            "d=/home/robin07/Downloads\n"
            "printf 'GIF89a' >\"$d/%(s)s\"; chown robin07: \"$d/%(s)s\"\n"
            "save-download-test %(s)s picture\n"
            "stat -c '%%U %%n' /srv/ws/Downloads/*\n" % {"s": src},
            program=text, work="sam42", browser="robin07")
        self.assertEqual(self.result_lines(r)[0]["name"], "picture.gif")
        self.assertIn("sam42 /srv/ws/Downloads/picture.gif", r.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
