"""The guest browser services programs, run as the client writes them.

The programs come from the guest-scripts tool (first argument). apply-theme
runs on fixture homes; memory-reserve with recording stubs; rootfs-grow on
a loop-device disk image; wait-services.py against a stand-in controller in
a private network namespace.
"""

import hashlib
import http.server
import io
import json
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import guestns

TOOL = None


def program(path):
    return subprocess.run([TOOL, "file", path], capture_output=True, check=True).stdout


def install(path, folder):
    """Writes the program into folder; its path there."""
    target = os.path.join(folder, os.path.basename(path))
    with open(target, "wb") as f:
        f.write(program(path))
    os.chmod(target, 0o755)
    return target


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_json(path):
    return json.loads(read(path))


ACCOUNT = "0123456789abcdef01234567"
PROFILE = "fedcba9876543210fedcba98"


class ApplyTheme(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="apply-theme-")
        self.home = os.path.join(self.folder, "home")
        self.runtime = os.path.join(self.folder, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime)
        self.program = install("/usr/local/libexec/apply-theme", self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def h(self, *parts):
        return os.path.join(self.home, *parts)

    def run_theme(self, *args, runtime_dirs=None):
        env = dict(os.environ, HOME=self.home, THEME_RUNTIME_DIRS=runtime_dirs if runtime_dirs is not None else "")
        return subprocess.run(["/usr/bin/python3", "-I", self.program, *args], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_usage(self):
        for args in ([], ["sepia"], ["light", "dark"], ["LIGHT"]):
            r = self.run_theme(*args)
            self.assertEqual((r.returncode, r.stderr), (2, "usage: apply-theme <light|dark>\n"), args)
        self.assertEqual(os.listdir(self.home), [])

    def test_variant_and_editor(self):
        r = self.run_theme("dark")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(read(self.h(".config/workbench/theme-variant")), "dark\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.h(".config/workbench/theme-variant")).st_mode), 0o600)
        settings = self.h(".local/share/code-server/User/settings.json")
        self.assertEqual(read_json(settings), {"workbench.colorTheme": "Default Dark Modern",
                                               "workbench.colorCustomizations": {"editor.selectionBackground": "#264f78"}})
        self.assertEqual(stat.S_IMODE(os.stat(settings).st_mode), 0o644)
        self.assertTrue(read(settings).startswith('{\n  "workbench.colorTheme"'))
        cases = [
            # (settings before, variant, theme after, selection after)
            ({"workbench.colorTheme": "Default Dark Modern"}, "light", "Default Light Modern", "#d5e5ff"),
            ({"workbench.colorTheme": "Solarized", "workbench.colorCustomizations": {"editor.selectionBackground": "#D5E5FF"}},
             "dark", "Solarized", "#264f78"),
            ({"workbench.colorCustomizations": {"editor.selectionBackground": "#ff0000", "x": 1}}, "dark",
             "Default Dark Modern", "#ff0000"),
        ]
        for before, variant, theme, selection in cases:
            with self.subTest(before=before, variant=variant):
                write(settings, json.dumps(before), 0o640)
                r = self.run_theme(variant)
                self.assertEqual(r.returncode, 0, r.stderr)
                after = read_json(settings)
                self.assertEqual(after["workbench.colorTheme"], theme)
                self.assertEqual(after["workbench.colorCustomizations"]["editor.selectionBackground"], selection)
                self.assertEqual(stat.S_IMODE(os.stat(settings).st_mode), 0o640, "permission bits are kept")
        # Not JSON (comments) and not an object: left alone.
        for text in ('// mine\n{"a": 1}\n', "[1, 2]\n"):
            write(settings, text)
            self.assertEqual(self.run_theme("light").returncode, 0)
            self.assertEqual(read(settings), text)

    def test_gtk_settings(self):
        write(self.h(".config/gtk-3.0/settings.ini"),
              "# mine\n[Settings]\ngtk-font-name=Sans 11\ngtk-theme-name=Adwaita\n[Other]\ngtk-theme-name=keep\n")
        write(self.h(".config/gtk-4.0/settings.ini"), "[Colours]\nx=1\n")
        profile_config = self.h(".local/share/desktop-profiles", PROFILE, "home/.config")
        os.makedirs(profile_config)
        os.makedirs(self.h(".local/share/desktop-profiles/not-a-profile/home/.config"))
        r = self.run_theme("dark")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.h(".config/gtk-3.0/settings.ini")),
                         "# mine\n[Settings]\ngtk-font-name=Sans 11\ngtk-theme-name=Adwaita-dark\n"
                         "gtk-application-prefer-dark-theme=1\n[Other]\ngtk-theme-name=keep\n")
        self.assertEqual(read(self.h(".config/gtk-4.0/settings.ini")),
                         "[Colours]\nx=1\n\n[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-theme-name=Adwaita-dark\n")
        for version in ("gtk-3.0", "gtk-4.0"):
            self.assertEqual(read(os.path.join(profile_config, version, "settings.ini")),
                             "[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-theme-name=Adwaita-dark\n")
        self.assertFalse(os.path.exists(self.h(".local/share/desktop-profiles/not-a-profile/home/.config/gtk-3.0")))
        # An unchanged file is not rewritten.
        inode = os.stat(self.h(".config/gtk-3.0/settings.ini")).st_ino
        self.assertEqual(self.run_theme("dark").returncode, 0)
        self.assertEqual(os.stat(self.h(".config/gtk-3.0/settings.ini")).st_ino, inode)
        self.run_theme("light")
        self.assertIn("gtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=0\n",
                      read(self.h(".config/gtk-3.0/settings.ini")))

    def test_desktop_runtimes(self):
        session = os.path.join(self.runtime, "desktop-session")
        other = os.path.join(self.runtime, "desktop-7")
        empty = os.path.join(self.runtime, "desktop-8")
        for d in (session, other, empty):
            os.makedirs(d)
        write(os.path.join(session, "xsettings.conf"), 'Net/ThemeName "Adwaita"\nXft/DPI 98304\n', 0o600)
        write(os.path.join(other, "xsettings.fixed"), 'Gtk/DecorationLayout ":"\nGtk/ApplicationPreferDarkTheme 0\n', 0o600)
        write(os.path.join(other, "bus-address"), "unix:path=/nonexistent/bus\n")
        # A files.sock that answers the appearance request.
        sock_path = os.path.join(other, "files.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(sock_path)
        listener.listen(1)
        received = []

        def serve():
            conn, _ = listener.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(4096)
                head, body = data.split(b"\r\n\r\n", 1)
                length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
                while len(body) < length:
                    body += conn.recv(4096)
                received.append((head.split(b"\r\n")[0], json.loads(body)))
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        r = self.run_theme("dark", runtime_dirs=os.pathsep.join([session, other, empty, "/nonexistent"]))
        t.join(5)
        listener.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(os.path.join(session, "xsettings.conf")),
                         'Xft/DPI 98304\nNet/ThemeName "Adwaita-dark"\nGtk/ApplicationPreferDarkTheme 1\n')
        self.assertEqual(read(os.path.join(session, "xsettings.fixed")),
                         'Gtk/DecorationLayout ":"\nNet/ThemeName "Adwaita-dark"\nGtk/ApplicationPreferDarkTheme 1\n')
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(session, "xsettings.fixed")).st_mode), 0o600)
        self.assertEqual(read(os.path.join(other, "xsettings.fixed")),
                         'Gtk/DecorationLayout ":"\nNet/ThemeName "Adwaita-dark"\nGtk/ApplicationPreferDarkTheme 1\n')
        self.assertEqual(received, [(b"POST /appearance HTTP/1.1", {"variant": "dark"})])
        self.assertEqual(os.listdir(empty), [])

    def test_claude_code_themes(self):
        account = self.h(".local/share/workbench/claude-accounts", ACCOUNT)
        profile = self.h(".local/share/desktop-profiles", PROFILE)
        os.makedirs(account)
        os.makedirs(profile)
        os.makedirs(self.h(".local/share/workbench/claude-accounts/zz-not-an-account"))
        write(self.h(".claude.json"), json.dumps({"theme": "dark-daltonized", "numStartups": 3}), 0o600)
        write(self.h(".local/share/workbench/claude-shared/settings.json"), json.dumps({"theme": "monokai"}))
        write(os.path.join(account, "config/.claude.json"), json.dumps({"theme": "dark-ansi"}), 0o600)
        write(os.path.join(account, "shared-settings.json"), json.dumps({"keys": {"theme": "dark"}, "n": "中文"}), 0o600)
        write(os.path.join(profile, "code/.claude.json"), "not json")
        r = self.run_theme("light")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_json(self.h(".claude/settings.json")), {"theme": "light"})
        self.assertEqual(stat.S_IMODE(os.stat(self.h(".claude/settings.json")).st_mode), 0o600)
        self.assertEqual(read_json(self.h(".claude.json")), {"theme": "light-daltonized", "numStartups": 3})
        self.assertEqual(read_json(self.h(".local/share/workbench/claude-shared/settings.json")), {"theme": "monokai"})
        self.assertEqual(read_json(os.path.join(account, "config/settings.json")), {"theme": "light"})
        self.assertEqual(read_json(os.path.join(account, "config/.claude.json")), {"theme": "light-ansi"})
        self.assertEqual(read(os.path.join(account, "shared-settings.json")),
                         '{\n  "keys": {\n    "theme": "light"\n  },\n  "n": "中文"\n}\n')
        self.assertEqual(read_json(os.path.join(profile, "code/settings.json")), {"theme": "light"})
        self.assertEqual(read(os.path.join(profile, "code/.claude.json")), "not json")
        self.assertFalse(os.path.exists(self.h(".local/share/workbench/claude-accounts/zz-not-an-account/config")))
        leftovers = [n for _, _, names in os.walk(self.home) for n in names if n.startswith(".") and n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_links_are_never_followed_and_a_failed_step_is_reported(self):
        outside = os.path.join(self.folder, "outside.json")
        write(outside, json.dumps({"theme": "dark"}))
        os.makedirs(self.h(".claude"))
        os.symlink(outside, self.h(".claude/settings.json"))
        os.symlink(outside, self.h(".claude.json"))
        os.makedirs(self.h(".config"))
        os.symlink(self.folder, self.h(".config/gtk-3.0"))
        os.symlink(self.folder, self.h(".config/workbench"))
        r = self.run_theme("light")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "theme: variant: NotADirectoryError: .config/workbench is not a real folder\n")
        self.assertEqual(read_json(outside), {"theme": "dark"})
        self.assertTrue(os.path.islink(self.h(".claude/settings.json")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "settings.ini")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "theme-variant")))
        # The later steps still ran.
        self.assertEqual(read_json(self.h(".local/share/code-server/User/settings.json"))["workbench.colorTheme"],
                         "Default Light Modern")
        self.assertIn("gtk-theme-name=Adwaita", read(self.h(".config/gtk-4.0/settings.ini")))
        # The inline form the service sends runs the same program.
        r = subprocess.run(["/usr/bin/python3", "-I", "-", "dark"], input=program("/usr/local/libexec/apply-theme"),
                           env=dict(os.environ, HOME=self.home, THEME_RUNTIME_DIRS=""), capture_output=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(read_json(self.h(".local/share/code-server/User/settings.json"))["workbench.colorTheme"],
                         "Default Dark Modern")


STANDIN_CONTROLLER = r"""
import http.server, json, sys, time
ready_after = time.monotonic() + float(sys.argv[1])
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        with open("/run/controller-requests", "a") as f:
            f.write(json.dumps({"path": self.path, "auth": self.headers.get("Authorization")}) + "\n")
        ok = self.headers.get("Authorization") == "Bearer tok-123"
        body = json.dumps({"ready": time.monotonic() >= ready_after} if ok else {"error": "no"}).encode()
        self.send_response(200 if ok else 401)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", 18500), H).serve_forever()
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class WaitServices(unittest.TestCase):
    """Against a stand-in controller on 127.0.0.1:18500 of a private network
    namespace, with proxy variables that lead nowhere."""

    def wait(self, ready_after, limit=""):
        path = "/usr/local/lib/wait-services.py"
        inner = (
            "ip link set lo up\n"
            "python3 /run/controller.py %s & server=$!\n"
            "sleep 0.5\n"
            "start=$(date +%%s.%%N); rc=0\n"
            "env http_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 no_proxy= %s /usr/bin/python3 -I %s || rc=$?\n"
            "echo rc=$rc elapsed=$(echo \"$(date +%%s.%%N) - $start\" | bc)\n"
            "kill $server\nhead -n 1 /run/controller-requests\n"
        ) % (ready_after, "TOLV_TEST_WAIT_SECONDS=%s" % limit if limit else "", path)
        script = guestns.install_programs(TOOL, [path])
        script += "printf '%s\\n' '{\"token\": \"tok-123\"}' >/etc/workbench/browser-control.json\n"
        script += "cat >/run/controller.py <<'PY'\n" + STANDIN_CONTROLLER + "PY\n"
        script += "unshare -n bash -c %s\n" % shlex.quote(inner)
        return guestns.run(script, timeout=120)

    def test_returns_once_ready_with_the_token_and_no_proxy(self):
        r = self.wait(2.5)
        self.assertIn("rc=0 ", r.stdout, r.stderr)
        elapsed = float(r.stdout.split("elapsed=")[1].split()[0])
        self.assertGreater(elapsed, 1.5)
        first = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(first, {"path": "/health", "auth": "Bearer tok-123"})

    def test_gives_up_after_the_limit(self):
        r = self.wait(600, limit="3")
        self.assertIn("rc=1 ", r.stdout, r.stderr)
        self.assertEqual(r.stderr.strip().splitlines()[-1],
                         "Tolv browser did not become ready within 3 seconds. Inspect the guest service logs and retry.")


# Recording stand-ins for the zram tools (and modprobe, so that no module
# is loaded on this computer).
STUBS = r"""
mkdir -p /srv/stubs
for name in zramctl mkswap swapon modprobe; do
  cat >/srv/stubs/$name <<'STUB'
#!/bin/sh
printf '%s %s\n' "$(basename "$0")" "$*" >>/srv/calls
[ "$(basename "$0")" = zramctl ] && echo /dev/zram3
[ -e /srv/fail-$(basename "$0") ] && exit 1
exit 0
STUB
  chmod 0755 /srv/stubs/$name
done
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class MemoryReserve(unittest.TestCase):
    def reserve(self, mem_kib, swaps="", record=None, fail=""):
        path = "/usr/local/libexec/memory-reserve"
        setup = guestns.install_programs(TOOL, [path]) + STUBS
        setup += "printf 'MemTotal:       %d kB\\nMemFree: 1 kB\\n' >/srv/meminfo\nmount --bind /srv/meminfo /proc/meminfo\n" % mem_kib
        setup += ("printf 'Filename\\tType\\tSize\\tUsed\\tPriority\\n%s' >/srv/swaps\nmount --bind /srv/swaps /proc/swaps\n"
                  % swaps)
        if record:
            setup += "echo %s >/run/memory-reserve-device\n" % record
        if fail:
            setup += "touch /srv/fail-%s\n" % fail
        setup += "rc=0; PATH=/srv/stubs:$PATH %s || rc=$?\necho rc=$rc\ncat /srv/calls 2>/dev/null || true\n" % path
        setup += "echo ==; cat /run/memory-reserve-device 2>/dev/null || true\n"
        return guestns.run(setup)

    def test_adds_a_quarter_of_memory_at_most_2_gib(self):
        cases = [
            (4 * 1024 * 1024, 1024 * 1024 * 1024),        # 4 GiB: 1 GiB
            (16 * 1024 * 1024, 2 * 1024 * 1024 * 1024),   # 16 GiB: capped at 2 GiB
            (2 * 1024 * 1024 + 4, 512 * 1024 * 1024 + 1024),
        ]
        for mem, size in cases:
            with self.subTest(mem=mem):
                r = self.reserve(mem)
                self.assertIn("rc=0\n", r.stdout, r.stderr)
                calls = r.stdout.split("rc=0\n")[1].split("==")[0].splitlines()
                self.assertEqual(calls, ["modprobe zram", "zramctl --find --size %d" % size, "mkswap /dev/zram3",
                                         "swapon --priority 100 /dev/zram3"])
                self.assertEqual(r.stdout.split("==\n")[1], "/dev/zram3\n")

    def test_device_in_use_is_left_alone_and_failures_are_reported(self):
        r = self.reserve(4 * 1024 * 1024, swaps="/dev/zram0\\tpartition\\t100\\t0\\t100\\n", record="/dev/zram0")
        self.assertIn("rc=0\n==\n/dev/zram0\n", r.stdout, r.stderr)
        # A recorded device that is no longer a swap gets a new one.
        r = self.reserve(4 * 1024 * 1024, swaps="", record="/dev/zram0")
        self.assertIn("swapon --priority 100 /dev/zram3", r.stdout, r.stderr)
        r = self.reserve(4 * 1024 * 1024, fail="swapon")
        self.assertIn("rc=1\n", r.stdout)
        self.assertTrue(r.stdout.endswith("==\n"), "nothing recorded for a failed reserve")


@unittest.skipUnless(guestns.available() and shutil.which("losetup") and shutil.which("sfdisk")
                     and shutil.which("resize2fs"), "needs root, losetup, sfdisk and resize2fs")
class RootGrowth(unittest.TestCase):
    """On a loop-device disk image whose root partition has 64 MiB free after it."""

    def grow(self, fs="ext4", before=""):
        path = "/usr/local/sbin/rootfs-grow"
        script = guestns.install_programs(TOOL, [path]) + r"""
img=/srv/disk.img
truncate -s 32M $img
printf 'label: dos\nstart=2048, size=40960, type=83\n' | sfdisk -q $img
truncate -s +64M $img
loop=$(losetup --find --show --partscan $img)
trap 'partx -d $loop 2>/dev/null; losetup -d $loop' EXIT
part=$(basename $loop)p1
# Without udev the partition is announced by hand; the kernel's own device
# folder keeps its node current when the partition changes.
[ -e /sys/class/block/$part ] || partx -a $loop
mkdir /srv/dev
mount -t devtmpfs devtmpfs /srv/dev
ln -s /srv/dev/$part /srv/$part
mkfs.%s -q /srv/$part >/dev/null 2>&1
mount -t tmpfs tmpfs /var/lib
mkdir -p /var/lib/rootfs-resize
%s
echo before=$(cat /sys/class/block/$part/size)
rc=0; TOLV_TEST_ROOTFS_DEVICE=/srv/$part %s || rc=$?
echo rc=$rc after=$(cat /sys/class/block/$part/size)
if [ %s = ext4 ]; then echo blocks=$(dumpe2fs -h /srv/$part 2>/dev/null | awk -F: '/^Block count/ { print $2 + 0 }') bsize=$(dumpe2fs -h /srv/$part 2>/dev/null | awk -F: '/^Block size/ { print $2 + 0 }'); fi
""" % (fs, before, path, fs)
        return guestns.run(script, timeout=120)

    def test_grows_the_partition_and_the_file_system(self):
        r = self.grow()
        self.assertIn("before=40960\n", r.stdout, r.stderr)
        after = int(r.stdout.split("after=")[1].split()[0])
        self.assertGreater(after, 40960 + 32768, r.stdout)
        blocks = int(r.stdout.split("blocks=")[1].split()[0])
        bsize = int(r.stdout.split("bsize=")[1].split()[0])
        self.assertGreater(blocks * bsize, 64 * 1024 * 1024, r.stdout)

    def test_does_nothing_when_recorded_or_not_ext4(self):
        for before, fs in (("touch /var/lib/rootfs-resize/request", "ext4"), ("touch /var/lib/rootfs-resize/done", "ext4"),
                           ("", "ext2")):
            with self.subTest(before=before, fs=fs):
                r = self.grow(fs=fs, before=before)
                self.assertIn("rc=0 after=40960\n", r.stdout, r.stderr)


def zip_of(entries, symlink=None):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
        if symlink:
            info = zipfile.ZipInfo(symlink)
            info.external_attr = (0o120777 << 16)
            z.writestr(info, "/etc/passwd")
    return out.getvalue()


# Every proxy variable, in both cases.
PROXY_VARIABLES = [name for base in ("http_proxy", "https_proxy", "all_proxy", "ftp_proxy", "no_proxy")
                   for name in (base, base.upper())]


class LoginProfile(unittest.TestCase):
    """The login-shell profile read by the shells that read it in the guest:
    no proxy variable survives it, whatever the login brought along."""

    def test_every_proxy_variable_is_unset(self):
        folder = tempfile.mkdtemp(prefix="login-profile-")
        try:
            profile = os.path.join(folder, "workbench.sh")
            with open(profile, "wb") as f:
                f.write(program("/etc/profile.d/workbench.sh"))
            env = {"PATH": "/usr/bin:/bin", "KEEP": "kept"}
            env.update({name: "http://proxy.invalid:3128" for name in PROXY_VARIABLES})
            shells = [["bash", "--noprofile", "--norc", "-c"]]
            if shutil.which("zsh"):
                shells.append(["zsh", "-f", "-c"])
            if shutil.which("dash"):
                shells.append(["dash", "-c"])
            for shell in shells:
                with self.subTest(shell=shell[0]):
                    r = subprocess.run(shell + ['. "$1" && env', "profile", profile], env=env,
                                       capture_output=True, text=True)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    names = {line.split("=", 1)[0] for line in r.stdout.splitlines() if "=" in line}
                    self.assertEqual(sorted(names & set(PROXY_VARIABLES)), [])
                    self.assertIn("KEEP=kept\n", r.stdout)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class ImageInput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="image-input-")
        self.home = os.path.join(self.folder, "home")
        os.mkdir(self.home)
        self.program = install("/usr/local/libexec/image-input", self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_input(self, data, *args):
        return subprocess.run(["/usr/bin/python3", "-I", self.program, *(args or ("save",))], input=data,
                              env=dict(os.environ, HOME=self.home), capture_output=True)

    def test_saves_a_png_as_a_new_private_file(self):
        png = b"\x89PNG\r\n\x1a\n" + os.urandom(5000)
        first, second = self.run_input(png), self.run_input(png)
        self.assertEqual(first.returncode, 0, first.stderr)
        paths = [json.loads(r.stdout)["path"] for r in (first, second)]
        folder = os.path.join(self.home, ".local/share/workbench/attachments")
        self.assertNotEqual(paths[0], paths[1])
        for path in paths:
            self.assertEqual(os.path.dirname(path), folder)
            self.assertRegex(os.path.basename(path), r"^image-[0-9a-f]{24}\.png$")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), png)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        # The largest image still fits.
        self.assertEqual(self.run_input(b"\x89PNG\r\n\x1a\n" + b"\0" * (20 * 1024 * 1024 - 8)).returncode, 0)

    def test_refusals(self):
        cases = [b"", b"GIF89a....", b"\x89PNG\r\n\x1a", b"\x89PNG\r\n\x1a\n" + b"\0" * (20 * 1024 * 1024 - 7)]
        for data in cases:
            with self.subTest(size=len(data)):
                r = self.run_input(data)
                self.assertEqual((r.returncode, r.stderr), (1, b"PNG input invalid\n"))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))
        r = self.run_input(b"\x89PNG\r\n\x1a\n", "open")
        self.assertEqual(r.returncode, 2)
        # A link in place of the folder is not followed.
        os.makedirs(os.path.join(self.home, ".local/share/workbench"))
        os.symlink(self.folder, os.path.join(self.home, ".local/share/workbench/attachments"))
        r = self.run_input(b"\x89PNG\r\n\x1a\n")
        self.assertEqual(r.returncode, 1)
        self.assertFalse([n for n in os.listdir(self.folder) if n.endswith(".png")])


def unit_settings(path):
    """The settings of a unit file as {(section, key): [values]}."""
    out = {}
    section = None
    for line in program(path).decode().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.setdefault((section, key), []).append(value)
    return out


@unittest.skipUnless(guestns.available() and shutil.which("Xtigervnc") and shutil.which("xauth")
                     and shutil.which("xdpyinfo") and shutil.which("tigervncpasswd"),
                     "needs root, unshare, useradd, Xtigervnc, xauth, xdpyinfo and tigervncpasswd")
class BrowserDisplayAuthority(unittest.TestCase):
    """The browser's display :77 started as its unit starts it, in a private
    guest with its own network: only the browser account, with the
    display's X authority, may use it."""

    def test_only_the_browser_account_reaches_the_display(self):
        settings = unit_settings("/etc/systemd/system/browser-display.service")
        self.assertEqual(settings.get(("Service", "RuntimeDirectory")), ["browser-display"])
        self.assertEqual(settings.get(("Service", "RuntimeDirectoryMode")), ["0700"])
        # systemd's own escapes undone: "$$" is a dollar, a doubled backslash one.
        pre = [v.replace("$$", "$").replace("\\\\", "\\") for v in settings[("Service", "ExecStartPre")]]
        start = settings[("Service", "ExecStart")][0]
        self.assertTrue(start.startswith("/usr/local/libexec/service-log "), start)
        start = start[len("/usr/local/libexec/service-log "):]
        for name in ("browser-session.service", "browser-window-manager.service", "display-governor.service"):
            self.assertIn("XAUTHORITY=/run/browser-display/Xauthority",
                          unit_settings("/etc/systemd/system/" + name).get(("Service", "Environment"), []), name)
        script = r"""
mount -t tmpfs tmpfs /tmp
install -d -m 0700 -o tolv-browser -g tolv-browser /home/tolv-browser/.vnc /run/browser-display
printf 'secret12\n' | tigervncpasswd -f >/home/tolv-browser/.vnc/passwd
chown tolv-browser:tolv-browser /home/tolv-browser/.vnc/passwd
chmod 0600 /home/tolv-browser/.vnc/passwd
cat >/run/pre.sh <<'PRE_END'
%(pre)s
PRE_END
cat >/run/start.sh <<'START_END'
exec %(start)s
START_END
exec unshare -n bash -c '
ip link set lo up 2>/dev/null || true
as() { user=$1; shift; setpriv --reuid "$user" --regid "$user" --init-groups env -i PATH=/usr/bin:/bin HOME=/home/$user DISPLAY=:77 "$@"; }
as tolv-browser bash /run/pre.sh
as tolv-browser bash /run/start.sh >/dev/null 2>&1 &
server=$!
for _ in $(seq 200); do [ -S /tmp/.X11-unix/X77 ] && break; sleep 0.05; done
stat -c "authority %%U %%a" /run/browser-display/Xauthority
if as tolv-browser XAUTHORITY=/run/browser-display/Xauthority xdpyinfo >/dev/null 2>&1; then echo browser=yes; else echo browser=no; fi
if as tolv xdpyinfo >/dev/null 2>&1; then echo other=yes; else echo other=no; fi
if as tolv XAUTHORITY=/run/browser-display/Xauthority xdpyinfo >/dev/null 2>&1; then echo borrowed=yes; else echo borrowed=no; fi
kill "$server"; wait "$server" 2>/dev/null || true
'
""" % {"pre": "\n".join(pre), "start": start}
        r = guestns.run(script, timeout=120)
        self.assertEqual(r.stdout, "authority tolv-browser 600\nbrowser=yes\nother=no\nborrowed=no\n", r.stderr)


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class EditorMigrate(unittest.TestCase):
    """Stand-in editor processes (Python under the editor's node path, on
    an overlay of /usr/lib) of the work account and of root."""

    def test_stops_only_an_editor_of_an_earlier_version(self):
        path = "/usr/local/libexec/editor-migrate"
        entry = "/usr/lib/code-server/out/node/entry.js"
        node = "/usr/lib/code-server/lib/node"
        old = "/home/tolv/.config/code-server/config.yaml"
        script = guestns.install_programs(TOOL, [path]) + r"""
mkdir /srv/lib-upper /srv/lib-work
mount -t overlay overlay -o lowerdir=/usr/lib,upperdir=/srv/lib-upper,workdir=/srv/lib-work /usr/lib
mkdir -p /usr/lib/code-server/lib /usr/lib/code-server/out/node
ln -s /usr/bin/python3 %(node)s
printf 'import time\ntime.sleep(600)\n' >%(entry)s
cp %(entry)s /usr/lib/code-server/__main__.py
start() { "$@" </dev/null >/dev/null 2>&1 & echo $!; }
as_work="setpriv --reuid tolv --regid tolv --init-groups"
a=$(start $as_work %(node)s %(entry)s --config %(old)s)
b=$(start $as_work %(node)s /usr/lib/code-server --bind-addr 127.0.0.1:8080)
c=$(start $as_work %(node)s %(entry)s --config /home/tolv/.config/workbench/code-server.yaml --socket /run/code-server/desktop/http.sock)
d=$(start $as_work %(node)s %(entry)s --config /home/tolv/other.yaml)
e=$(start %(node)s %(entry)s --config %(old)s)
alive() {
  for n in a b c d e; do
    state=$(awk '{ print $3 }' /proc/${!n}/stat 2>/dev/null || true)
    if [ -n "$state" ] && [ "$state" != Z ]; then echo "$n alive"; else echo "$n gone"; fi
  done
}
sleep 1
alive
%(path)s; echo rc=$?
sleep 0.5
alive
for n in a b c d e; do kill "${!n}" 2>/dev/null || true; done
""" % {"node": node, "entry": entry, "old": old, "path": path}
        r = guestns.run(script, timeout=120)
        self.assertEqual(r.stdout, "a alive\nb alive\nc alive\nd alive\ne alive\n"
                                   "rc=0\na gone\nb gone\nc alive\nd alive\ne alive\n", r.stderr)


class Units(unittest.TestCase):
    """What the rest of the system relies on in the written units and
    configuration."""

    def test_unit_settings(self):
        units = "/etc/systemd/system/"
        cases = [
            ("browser-display.service", "Service", "ExecStart",
             "/usr/local/libexec/service-log /usr/bin/Xtigervnc :77 -geometry 2880x1800 -depth 24 "
             "-auth /run/browser-display/Xauthority -rfbport 15900 "
             "-localhost -nolisten tcp -SecurityTypes VncAuth -PasswordFile /home/tolv-browser/.vnc/passwd -AlwaysShared"),
            ("browser-display.service", "Service", "User", "tolv-browser"),
            ("browser-display.service", "Unit", "Wants", "display-governor.service"),
            ("browser-session.service", "Service", "KillMode", "mixed"),
            ("browser-session.service", "Service", "RestartSec", "2"),
            ("browser-session.service", "Service", "Restart", "on-failure"),
            ("browser-session.service", "Service", "ExecStart",
             "/usr/local/libexec/service-log /usr/local/libexec/input-session --start-early /usr/bin/node /usr/local/lib/browser-start.mjs"),
            ("display-governor.service", "Service", "Environment",
             "DISPLAY_ACTIVITY_SOCKET=/home/tolv-browser/.cache/display/activity.sock"),
            ("display-governor.service", "Service", "RestartSec", "5"),
            ("audio-output.socket", "Socket", "ListenStream", "/run/audio-output/native"),
            ("audio-output.socket", "Socket", "SocketUser", "tolv"),
            ("audio-output.socket", "Socket", "SocketGroup", "pulse-access"),
            ("audio-output.socket", "Socket", "SocketMode", "0660"),
            ("audio-output.socket", "Socket", "RemoveOnStop", "yes"),
            ("audio-output.service", "Service", "StandardInput", "socket"),
            ("audio-output.service", "Service", "RuntimeDirectoryMode", "0750"),
            ("audio-output.service", "Service", "TimeoutStopSec", "5"),
            ("code-editor.socket", "Socket", "ListenStream", "127.0.0.1:18080"),
            ("code-editor.service", "Service", "RuntimeDirectory", "code-server/desktop"),
            ("code-editor.service", "Service", "TimeoutStartSec", "15"),
            ("browser-web-viewer.socket", "Socket", "ListenStream", "127.0.0.1:16080"),
            ("browser-web-viewer.service", "Service", "ExecStart",
             "/usr/local/libexec/service-log /usr/bin/websockify --inetd --web /usr/share/novnc 127.0.0.1:15900"),
            ("memory-reserve.service", "Service", "RemainAfterExit", "yes"),
            ("memory-reserve.service", "Unit", "Before", "browser-session.service code-editor.service"),
        ]
        for name, section, key, value in cases:
            with self.subTest(unit=name, key=key):
                self.assertIn(value, unit_settings(units + name).get((section, key), []))
        # Every service logs into the "services" namespace through the log
        # runner, except those started directly.
        direct = {"memory-reserve.service", "rootfs-grow.service", "code-editor-forward.service"}
        for name in ("browser-display.service", "browser-window-manager.service", "browser-session.service",
                     "display-governor.service", "browser-web-viewer.service", "audio-output.service",
                     "code-editor.service", "memory-reserve.service", "rootfs-grow.service", "code-editor-forward.service"):
            settings = unit_settings(units + name)
            start = settings[("Service", "ExecStart")][0]
            if name in direct:
                self.assertFalse(start.startswith("/usr/local/libexec/service-log"), name)
            else:
                self.assertTrue(start.startswith("/usr/local/libexec/service-log "), name)
                self.assertEqual(settings[("Service", "LogNamespace")], ["services"], name)

    def test_audio_and_journal_configuration(self):
        pa = program("/etc/workbench/audio.pa").decode()
        for line in ("load-module module-null-sink sink_name=null rate=48000 channels=2 format=s16le",
                     "load-module module-pipe-source source_name=null_input file=/run/audio-output/input.fifo "
                     "format=s16le rate=48000 channels=1",
                     "set-default-sink null", "set-default-source null_input"):
            self.assertIn(line + "\n", pa)
        self.assertIn("auth-anonymous=0 auth-cookie-enabled=0 auth-group-enable=1 auth-group=pulse-access", pa)
        self.assertEqual(program("/etc/pulse/client.conf.d/99-audio-output.conf").decode(),
                         "default-server = unix:/run/audio-output/native\nautospawn = no\n")
        journal = unit_settings("/etc/systemd/journald@services.conf.d/limits.conf")
        want = {"Storage": "persistent", "SystemMaxUse": "10M", "SystemMaxFileSize": "1M", "RuntimeMaxUse": "10M",
                "RuntimeMaxFileSize": "1M", "MaxRetentionSec": "14day", "MaxFileSec": "1day",
                "RateLimitIntervalSec": "30s", "RateLimitBurst": "200"}
        self.assertEqual({k: v[0] for (s, k), v in journal.items()}, want)
        self.assertEqual(json.loads(program("/etc/chromium/policies/managed/password-manager.json")),
                         {"PasswordManagerEnabled": False})
        self.assertEqual(json.loads(program("/etc/chromium/policies/managed/command-line-warnings.json")),
                         {"CommandLineFlagSecurityWarningsEnabled": False})


class ExtensionArchive(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="extension-archive-")
        self.program = install("/usr/local/lib/browser-extension-archive.py", self.folder)
        self.parent = os.path.join(self.folder, "staging")
        os.mkdir(self.parent)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def extract(self, data):
        path = os.path.join(self.folder, "x.zip")
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run(["/usr/bin/python3", "-I", self.program, path, self.parent], capture_output=True, text=True)
        return r.returncode, json.loads(r.stdout)

    def test_extracts_into_a_new_staging_folder(self):
        manifest = json.dumps({"manifest_version": 3, "name": "x", "version": "1"})
        rc, reply = self.extract(zip_of([("manifest.json", manifest), ("js/a.js", "1;"), ("icons/", "")]))
        self.assertEqual(rc, 0, reply)
        self.assertEqual(os.path.dirname(reply["directory"]), self.parent)
        self.assertEqual(read(os.path.join(reply["directory"], "js/a.js")), "1;")
        # One top folder holding the manifest is the extension.
        rc, reply = self.extract(zip_of([("ext/manifest.json", manifest), ("ext/b.js", "2;")]))
        self.assertEqual(rc, 0, reply)
        self.assertTrue(reply["directory"].endswith("/ext"))

    def test_refusals_leave_nothing_behind(self):
        manifest = ("manifest.json", "{}")
        cases = [
            (zip_of([manifest] + [("f%d" % i, "") for i in range(3000)]), "扩展文件超出导入限制"),
            (zip_of([manifest, ("big", b"\0" * (128 * 1024 * 1024 + 1))]), "扩展文件超出导入限制"),
            (zip_of([manifest, ("../escape.js", "x")]), "扩展包含无法导入的特殊文件"),
            (zip_of([manifest, ("/abs.js", "x")]), "扩展包含无法导入的特殊文件"),
            (zip_of([manifest, ("a\\b.js", "x")]), "扩展包含无法导入的特殊文件"),
            (zip_of([manifest], symlink="link"), "扩展包含无法导入的特殊文件"),
            (zip_of([("readme.txt", "no manifest")]), "扩展包读取失败，请选择有效的扩展 ZIP"),
            (b"not a zip", "扩展包读取失败，请选择有效的扩展 ZIP"),
        ]
        for data, text in cases:
            with self.subTest(text=text, size=len(data)):
                rc, reply = self.extract(data)
                self.assertEqual((rc, reply), (1, {"error": text}))
                self.assertEqual(os.listdir(self.parent), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "escape.js")))


def script_text(profile_dir=None):
    args = [TOOL, "script", "browser-services"] + (["--profile", profile_dir] if profile_dir else [])
    return subprocess.run(args, capture_output=True, check=True).stdout.decode()


def written_paths(text):
    return list(dict.fromkeys(re.findall(r"sudo tee (\S+) >/dev/null", text)))


# Stand-ins in the private guest: systemd-detect-virt answers from
# /run/virt, and the partition and swap tools only record their calls.
GUEST_STUBS = r"""
install -m 0755 /dev/stdin /usr/local/sbin/systemd-detect-virt <<'STUB'
#!/bin/sh
virt=$(cat /run/virt)
case " $* " in
  *" --container "*) [ "$virt" = container ] ;;
  *) [ "$virt" != none ] ;;
esac
STUB
for name in growpart sfdisk partprobe resize2fs zramctl mkswap swapon modprobe; do
  printf '#!/bin/sh\necho "%s $*" >>/run/device-calls\n' "$name" | install -m 0755 /dev/stdin /usr/local/sbin/$name
done
# APT never runs for real here: apt-get records its calls.
printf '#!/bin/sh\necho "$*" >>/run/apt-calls\n' | install -m 0755 /dev/stdin /usr/local/sbin/apt-get
install -m 0666 /dev/null /run/systemctl.log
install -m 0666 /dev/null /run/apt-calls
"""

# Programs the service block looks for that this computer may lack.
PRESENT = "for p in iptables pulseaudio parec; do command -v $p >/dev/null || printf '#!/bin/sh\\n' | install -m 0755 /dev/stdin /usr/local/bin/$p; done"


NOVNC = "/usr/share/novnc"
HERE = os.path.dirname(os.path.abspath(__file__))


def viewer_program(marker):
    """The root Python program the script runs from the here-document with
    this end marker."""
    m = re.search(r"""sudo /usr/bin/python3 -I - "\$tolv_novnc_root" <<'%s'\n(.*?\n)%s\n""" % (marker, marker),
                  script_text(), re.S)
    assert m, marker
    return m.group(1)


@unittest.skipUnless(os.path.isfile(NOVNC + "/core/rfb.js"), "needs Debian's novnc")
class WebViewer(unittest.TestCase):
    """The viewer's steps on a copy of Debian's noVNC."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="web-viewer-")
        self.root = os.path.join(self.folder, "novnc")
        shutil.copytree(NOVNC, self.root, symlinks=True)
        self.rfb = os.path.join(self.root, "core/rfb.js")
        self.original = os.path.join(self.root, "core/rfb.tolv-original.js")
        self.page = os.path.join(self.root, "vnc.html")
        self.patch_program = os.path.join(self.folder, "patch.py")
        self.page_program = os.path.join(self.folder, "page.py")
        write(self.patch_program, viewer_program("TOLV_NOVNC_PATCH"))
        write(self.page_program, viewer_program("PYCODE"))

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_step(self, program):
        return subprocess.run(["/usr/bin/python3", "-I", program, self.root], capture_output=True, text=True, timeout=60)

    def state(self, *paths):
        return [(os.stat(p).st_ino, os.stat(p).st_mtime_ns, read(p)) if os.path.lexists(p) else None for p in paths]

    def test_patch_keeps_the_original_and_its_header(self):
        package = read(self.rfb)
        r = self.run_step(self.patch_program)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(read(self.original), package)
        patched = read(self.rfb)
        header = package[:package.index("*/\n") + 3]
        self.assertTrue(header.startswith("/*\n * noVNC") and "Licensed under MPL 2.0" in header)
        self.assertTrue(patched.startswith(header + "// tolv-patch 1:"), patched[:400])
        self.assertIn("this._keyboard = new Keyboard(this._screen);", patched)
        self.assertNotIn("new Keyboard(this._canvas)", patched)
        for path in (self.rfb, self.original):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.rfb)) if n.startswith(".")], [])
        # Again: nothing changes.
        before = self.state(self.rfb, self.original)
        r = self.run_step(self.patch_program)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(self.state(self.rfb, self.original), before)
        # A newer package's client replaces the kept original and is patched.
        newer = package.replace("import Keyboard", "// newer\nimport Keyboard", 1)
        write(self.rfb, newer)
        r = self.run_step(self.patch_program)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.original), newer)
        self.assertIn("// newer\n", read(self.rfb))
        self.assertIn("// tolv-patch 1:", read(self.rfb))

    def test_patched_client_sends_one_clipboard_transfer_at_a_time(self):
        write(os.path.join(self.root, "package.json"), '{"type": "module"}\n')
        r = self.run_step(self.patch_program)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(["node", os.path.join(HERE, "novnc_clipboard_check.mjs"), self.root],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {
            # The second text waits for the first transfer.
            "twoPastes": ["notify"],
            # The guest's clipboard arriving meanwhile reaches the page and
            # does not drop the waiting text.
            "serverNotify": ["request"], "received": ["gast ü"], "afterServerText": [],
            "firstRequest": ["provide:eins", "notify"], "secondRequest": ["provide:zwei"],
            "nothingPending": ["provide:zwei"],
            # A server that never asks holds the next text for 2 s at most.
            "beforeTimeout": ["notify"], "afterTimeout": ["notify"],
        })

    def test_patch_refusals_change_nothing(self):
        package = read(self.rfb)
        self.assertEqual(self.run_step(self.patch_program).returncode, 0)
        os.unlink(self.original)
        before = self.state(self.rfb)
        r = self.run_step(self.patch_program)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "noVNC rfb.js is already patched but its original is missing; reinstall novnc.\n"))
        self.assertEqual(self.state(self.rfb, self.original), before + [None])
        cases = [
            ("unexpected form", package.replace("new Keyboard(this._canvas)", "new Keyboard(this._target)"),
             "noVNC rfb.js has an unexpected form; not patched.\n"),
            ("no licence header", package[package.index("*/\n") + 3:], "noVNC rfb.js has no licence header; not patched.\n"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                write(self.rfb, text)
                r = self.run_step(self.patch_program)
                self.assertEqual((r.returncode, r.stderr), (1, message))
                self.assertEqual(read(self.rfb), text)
        # A link in place of the client is not followed.
        os.unlink(self.rfb)
        os.symlink(os.path.join(self.folder, "elsewhere.js"), self.rfb)
        r = self.run_step(self.patch_program)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("noVNC rfb.js cannot be read:"), r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "elsewhere.js")))

    def test_page_gets_exactly_one_current_tag(self):
        tag = '<script type="module" crossorigin="anonymous" src="tolv-clipboard.js?tolv=8"></script>'
        package = read(self.page)
        self.assertNotIn("tolv-clipboard", package)
        older = '    <script type="module" src="tolv-clipboard.js?tolv=7"></script>\n'
        unversioned = '<script src="tolv-clipboard.js"></script>'
        cases = [
            ("none", package),
            ("older", package.replace("</head>", older + "</head>")),
            ("unversioned and current", package.replace(" </body>", " " + unversioned + "\n " + tag + "\n </body>")),
            ("two older", package.replace("</head>", older + older + "</head>")),
        ]
        for name, text in cases:
            with self.subTest(name):
                write(self.page, text)
                r = self.run_step(self.page_program)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                page = read(self.page)
                self.assertEqual(page.count("tolv-clipboard.js"), 1)
                self.assertTrue(page.endswith(" " + tag + "\n </body>\n</html>\n"), page[-200:])
                self.assertEqual(page.replace(" " + tag + "\n", ""), package)
                self.assertEqual(stat.S_IMODE(os.stat(self.page).st_mode), 0o644)
                before = self.state(self.page)
                self.assertEqual(self.run_step(self.page_program).returncode, 0)
                self.assertEqual(self.state(self.page), before, "a page with the tag is left alone")
        write(self.page, "<html><p>no body end</p></html>\n")
        r = self.run_step(self.page_program)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "noVNC vnc.html has no closing body tag; the clipboard bar is not added.\n"))
        self.assertEqual(read(self.page), "<html><p>no body end</p></html>\n")

    @unittest.skipUnless(shutil.which("chromium") and shutil.which("Xtigervnc") and shutil.which("websockify")
                         and shutil.which("xclip") and shutil.which("node"),
                         "needs Debian's Chromium, Xtigervnc, websockify, xclip and node")
    def test_clipboard_bar_moves_text_on_presses_only(self):
        self.assertEqual(self.run_step(self.patch_program).returncode, 0)
        self.assertEqual(self.run_step(self.page_program).returncode, 0)
        with open(os.path.join(self.root, "tolv-clipboard.js"), "wb") as f:
            f.write(program(NOVNC + "/tolv-clipboard.js"))
        r, w = os.pipe()
        rfb = free_port()
        server = subprocess.Popen(["Xtigervnc", "-displayfd", str(w), "-geometry", "1024x768", "-depth", "24",
                                   "-SecurityTypes", "None", "-rfbport", str(rfb), "-interface", "127.0.0.1",
                                   "-nolisten", "tcp", "-noreset", "-AlwaysShared"],
                                  pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        # A window that holds the display's focus and reports its keys.
        keys = subprocess.Popen(["/usr/bin/python3", "-c", KEY_WINDOW], env=dict(os.environ, DISPLAY=display),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.assertEqual(keys.stdout.readline(), "ready\n")
        web = free_port()
        proxy = subprocess.Popen(["websockify", "--web", self.root, "127.0.0.1:%d" % web, "127.0.0.1:%d" % rfb],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", web), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.1)
            helper = os.path.join(HERE, "..", "..", "fixtures", "cdp_pipe_browser", "cdp-pipe.mjs")
            suite = os.path.join(self.folder, "viewer.mjs")
            page = "http://127.0.0.1:%d/vnc.html?autoconnect=true&host=127.0.0.1&port=%d&path=websockify" % (web, web)
            write(suite, VIEWER_SUITE % {"helper": json.dumps(os.path.abspath(helper)), "page": json.dumps(page),
                                         "display": json.dumps(display)})
            r = subprocess.run(["node", suite], capture_output=True, text=True, timeout=180,
                               env=dict(os.environ, TMPDIR=self.folder))
            self.assertEqual((r.returncode, r.stdout), (0, "viewer clipboard ok\n"), r.stderr[-3000:])
            keys.terminate()
            self.assertEqual(keys.communicate(timeout=10)[0], "q\nz\n")
        finally:
            guestns.stop_process(keys)
            if keys.stdout:
                keys.stdout.close()
            guestns.stop_process(proxy)
            guestns.stop_process(server)

    @unittest.skipUnless(shutil.which("chromium"), "needs Debian's Chromium")
    def test_viewer_page_shows_the_clipboard_bar(self):
        self.assertEqual(self.run_step(self.patch_program).returncode, 0)
        self.assertEqual(self.run_step(self.page_program).returncode, 0)
        with open(os.path.join(self.root, "tolv-clipboard.js"), "wb") as f:
            f.write(program(NOVNC + "/tolv-clipboard.js"))
        root = self.root

        class Files(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=root, **k)

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        profile = os.path.join(self.folder, "profile")
        try:
            r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                                "--virtual-time-budget=5000", "--dump-dom",
                                "http://127.0.0.1:%d/vnc.html" % server.server_address[1]],
                               capture_output=True, text=True, timeout=120)
        finally:
            server.shutdown()
            server.server_close()
        self.assertIn('id="tolv_clipboard_bar"', r.stdout, r.stderr[-2000:])
        self.assertIn(">粘贴本机剪贴板</button>", r.stdout)
        self.assertIn(">复制到本机</button>", r.stdout)
        # The viewer's own interface came up beside it.
        self.assertIn('id="noVNC_control_bar"', r.stdout)


KEY_WINDOW = r"""
import sys
from Xlib import X, XK, display
d = display.Display()
s = d.screen()
w = s.root.create_window(0, 0, 1024, 768, 0, s.root_depth, event_mask=X.KeyPressMask | X.ExposureMask)
w.map()
while d.next_event().type != X.Expose:
    pass
w.set_input_focus(X.RevertToParent, X.CurrentTime)
d.sync()
print("ready", flush=True)
while True:
    e = d.next_event()
    if e.type == X.KeyPress:
        print(XK.keysym_to_string(d.keycode_to_keysym(e.detail, 0)), flush=True)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The viewer in headless Chromium, connected through websockify to a real
# Xtigervnc: the bar's buttons move text between the page's clipboard and
# the display's CLIPBOARD selection, on trusted presses.
VIEWER_SUITE = r"""
import { startBrowser } from %(helper)s;
import { spawnSync } from 'node:child_process';
const [page, display] = [%(page)s, %(display)s];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (what) => { throw new Error(what); };
async function until(what, f, limit = 20000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > deadline) fail('timed out waiting for ' + what);
    await sleep(100);
  }
}
const selection = () => {
  const r = spawnSync('xclip', ['-display', display, '-o', '-selection', 'clipboard'], { timeout: 5000 });
  return r.status === 0 ? String(r.stdout) : '';
};
const browser = await startBrowser({ args: ['--window-size=1280,800'] });
try {
  const { targetInfos } = await browser.call('Target.getTargets');
  const target = targetInfos.find((t) => t.type === 'page');
  const { sessionId } = await browser.call('Target.attachToTarget', { targetId: target.targetId, flatten: true });
  const call = (m, p) => browser.call(m, p, sessionId);
  await browser.call('Browser.grantPermissions', { origin: new URL(page).origin,
    permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'] });
  await call('Emulation.setFocusEmulationEnabled', { enabled: true });
  await call('Page.enable');
  await call('Page.navigate', { url: page });
  const evaluate = async (expression) => {
    const r = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true });
    if (r.exceptionDetails) fail(JSON.stringify(r.exceptionDetails));
    return r.result.value;
  };
  await until('connected viewer', async () => (await evaluate(
    'import("./app/ui.js").then((m) => m.default.connected).catch(() => false)')) === true);
  const press = async (id) => {
    const rect = await evaluate('(() => { const r = document.getElementById(' + JSON.stringify(id) +
      ').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()');
    for (const type of ['mousePressed', 'mouseReleased']) {
      await call('Input.dispatchMouseEvent', { type, x: rect[0], y: rect[1], button: 'left', clickCount: 1 });
    }
  };
  // A script's click is not a press: nothing is read.
  await evaluate('navigator.clipboard.writeText("vom Host ü 1")');
  await evaluate('document.getElementById("tolv_clipboard_paste").click()');
  await sleep(1000);
  if (selection() === 'vom Host ü 1') fail('a scripted click pasted');
  // Host to display.
  await press('tolv_clipboard_paste');
  await until('display clipboard', async () => selection() === 'vom Host ü 1');
  await until('status', async () => (await evaluate('tolv_clipboard_status.textContent')) === '已粘贴到远程桌面');
  // Display to host.
  const owner = spawnSync('sh', ['-c', 'printf %%s "vom Gast 剪贴" | xclip -display ' + display +
    ' -i -selection clipboard -loops 3'], { timeout: 100, stdio: 'ignore' });
  void owner;
  await until('viewer panel', async () => (await evaluate('noVNC_clipboard_text.value')) === 'vom Gast 剪贴');
  await evaluate('navigator.clipboard.writeText("")');
  await press('tolv_clipboard_copy');
  await until('host clipboard', async () => (await evaluate('navigator.clipboard.readText()')) === 'vom Gast 剪贴');
  await until('status', async () => (await evaluate('tolv_clipboard_status.textContent')) === '已复制到本机');
  // Keys typed into the viewer's screen reach the display.
  const canvas = await evaluate('(() => { const r = document.querySelector("#noVNC_container canvas")' +
    '.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()');
  for (const type of ['mousePressed', 'mouseReleased']) {
    await call('Input.dispatchMouseEvent', { type, x: canvas[0], y: canvas[1], button: 'left', clickCount: 1 });
  }
  for (const [key, code, vk] of [['q', 'KeyQ', 81], ['z', 'KeyZ', 90]]) {
    await call('Input.dispatchKeyEvent', { type: 'keyDown', key, code, text: key, windowsVirtualKeyCode: vk });
    await call('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: vk });
  }
  process.stdout.write('viewer clipboard ok\n');
} finally {
  await browser.close();
}
"""


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class ScriptRun(unittest.TestCase):
    """The browser services script run twice by the work account with sudo."""

    def guest(self, body, text, virt="vm", before=""):
        assert "\nGUEST_SCRIPT_END\n" not in text
        setup = [
            "install -m 0755 /dev/stdin /usr/local/sbin/systemctl <<'STUB'\n" + guestns.SYSTEMCTL + "STUB",
            GUEST_STUBS,
            "echo %s >/run/virt" % virt,
            "printf 'tolv ALL=(ALL) NOPASSWD: ALL\\n' >/etc/sudoers.d/work-all",
            "chmod 0440 /etc/sudoers.d/work-all",
            "install -m 0644 /dev/stdin /run/listing.sh <<'LISTING'\n" + guestns.LISTING + "LISTING",
            "install -m 0644 /dev/stdin /run/script.sh <<'GUEST_SCRIPT_END'\nset -euo pipefail\n%sGUEST_SCRIPT_END"
            % text,
            # /var/lib is the guest's own here.
            "mount -t tmpfs tmpfs /var/lib",
            PRESENT,
            before,
        ]
        # The viewer's files are the guest's own here.
        overlays = (NOVNC,) if os.path.isdir(NOVNC) else ()
        r = guestns.run("\n".join(setup) + "\nset +e\n" + body + "\ntrue\n", timeout=300, overlays=overlays)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    RUN = "sudo -u tolv -H bash /run/script.sh; echo \"status=$?\"\n"

    def test_runs_twice_with_every_file_in_place(self):
        text = script_text()
        self.assertTrue(text.startswith("# The guest browser services."))
        self.assertIn("sudo rm -f /usr/local/lib/tailnet-client.mjs\n", text.split("sudo tee", 1)[0])
        paths = [p for p in written_paths(text) if "/." not in p] + ["/usr/local/bin/xdg-open", "/usr/local/bin/.xdg-open.new"]
        listing = "bash /run/listing.sh " + " ".join(paths) + "\n"
        before = ("mkdir -p /var/lib/rootfs-resize && touch /var/lib/rootfs-resize/request /var/lib/rootfs-resize/done\n"
                  "touch /usr/local/lib/tailnet-client.mjs\n"
                  "sed -i 's|</head>|<script type=\"module\" src=\"tolv-clipboard.js?tolv=7\"></script></head>|' "
                  "/usr/share/novnc/vnc.html")
        r = self.guest(self.RUN + "echo ==\n" + listing + "ls -A /var/lib/rootfs-resize\necho ==\n" + self.RUN +
                       "echo ==\n" + listing + "echo ==\ncat /run/systemctl.log\n"
                       "for f in /etc/sudoers.d/save-download /etc/sudoers.d/native-input; do"
                       " visudo -c -f $f >/dev/null && echo \"visudo-ok $f\"; done\n"
                       "test -e /usr/local/lib/tailnet-client.mjs || echo tailnet-gone\n"
                       "echo apt-calls: $(wc -l </run/apt-calls)\n"
                       "echo prompt-blocks: $(grep -c '^# WORKBENCH_TERMINAL_PROMPT$' /home/tolv/.bashrc)\n"
                       "echo zsh-hooks: $(grep -c 'workbench.sh' /etc/zsh/zshenv)\n"
                       "echo audio-dir: $(stat -c '%U:%G %a' /run/audio-output)\n"
                       "echo viewer-tags: $(grep -c 'tolv-clipboard.js' /usr/share/novnc/vnc.html)"
                       " $(grep -c 'tolv-clipboard.js?tolv=8' /usr/share/novnc/vnc.html)\n"
                       "cmp -s /usr/share/novnc/core/rfb.tolv-original.js /usr/share/novnc/core/rfb.js || echo rfb-patched\n"
                       "echo rfb-marks: $(grep -c '^// tolv-patch 1:' /usr/share/novnc/core/rfb.js)\n"
                       "for u in tolv tolv-browser; do echo groups $u: $(id -nG $u); done\n", text, before=before)
        parts = r.stdout.split("==\n")
        self.assertEqual(parts[0].strip(), "status=0", r.stderr)
        self.assertEqual(parts[2].strip(), "status=0", r.stderr)
        first, second = parts[1], parts[3]
        self.assertEqual(first.splitlines()[:len(paths)], second.splitlines()[:len(paths)],
                         "a second run changes no file")
        lines = {line.split(" ", 1)[0]: line for line in first.splitlines()[:len(paths)]}
        modes = {
            "/usr/local/lib/wait-services.py": "644", "/usr/local/libexec/display-governor": "755",
            "/usr/local/lib/browser-extension-archive.py": "644", "/usr/local/libexec/memory-reserve": "755",
            "/etc/systemd/system/memory-reserve.service": "644", "/usr/local/sbin/rootfs-grow": "755",
            "/etc/systemd/system/rootfs-grow.service": "644", "/usr/local/libexec/service-log": "755",
            "/etc/systemd/journald@services.conf.d/limits.conf": "644", "/usr/local/libexec/apply-theme": "755",
            "/usr/local/libexec/save-download": "755", "/etc/sudoers.d/save-download": "440",
            "/etc/sudoers.d/native-input": "440", "/usr/local/bin/xdg-open": "755",
        }
        for path, mode in modes.items():
            self.assertIn(path + " root:root " + mode + " file ", lines[path])
        # Every file is the program the client carries.
        for path in paths:
            if path in ("/usr/local/bin/.xdg-open.new", "/usr/local/libexec/claude-desktop-session"):
                continue
            digest = hashlib.sha256(program(path)).hexdigest()[:16]
            self.assertTrue(lines[path].endswith(" " + digest), lines[path])
        self.assertEqual(lines["/usr/local/bin/.xdg-open.new"], "/usr/local/bin/.xdg-open.new absent")
        # Written only where the Claude Desktop session is installed.
        self.assertEqual(lines["/usr/local/libexec/claude-desktop-session"], "/usr/local/libexec/claude-desktop-session absent")
        self.assertEqual(first.splitlines()[len(paths):], [], "the former resize request and done are removed")
        log = parts[4]
        self.assertIn("enable memory-reserve.service\nstart memory-reserve.service\n", log)
        self.assertIn("enable rootfs-grow.service\n", log)
        self.assertIn("visudo-ok /etc/sudoers.d/save-download", log)
        self.assertIn("visudo-ok /etc/sudoers.d/native-input", log)
        self.assertIn("tailnet-gone", log)
        self.assertIn("apt-calls: 0\n", log, "with every program present no apt-get runs")
        self.assertIn("prompt-blocks: 1\nzsh-hooks: 1\n", log)
        self.assertIn("audio-dir: tolv:pulse-access 750\n", log)
        self.assertIn("viewer-tags: 1 1\nrfb-patched\nrfb-marks: 1\n", log)
        self.assertEqual(lines["/usr/share/novnc/tolv-clipboard.js"].split(" ")[1:3], ["root:root", "644"])
        self.assertIn("groups tolv: tolv pulse-access\ngroups tolv-browser: tolv-browser pulse-access\n", log)

    def test_container_and_failed_reserve_and_desktop_session(self):
        text = script_text()
        paths = ["/usr/local/libexec/memory-reserve", "/etc/systemd/system/memory-reserve.service",
                 "/usr/local/sbin/rootfs-grow", "/etc/systemd/system/rootfs-grow.service",
                 "/usr/local/libexec/claude-desktop-session"]
        listing = "bash /run/listing.sh " + " ".join(paths) + "\n"
        r = self.guest(self.RUN + listing + "cat /run/systemctl.log\n", text, virt="container",
                       before="install -d /usr/local/libexec && echo old >/usr/local/libexec/claude-desktop-session")
        self.assertIn("status=0\n", r.stdout, r.stderr)
        for path in paths[:4]:
            self.assertIn(path + " absent\n", r.stdout)
        digest = hashlib.sha256(program("/usr/local/libexec/claude-desktop-session")).hexdigest()[:16]
        self.assertIn("/usr/local/libexec/claude-desktop-session root:root 755 file " + digest, r.stdout)
        self.assertNotIn("memory-reserve", r.stdout.split("claude-desktop-session", 1)[1])
        # A reserve that fails to start is reported and the script goes on.
        r = self.guest(self.RUN + "cat /run/device-calls 2>/dev/null || true\n", text, before="touch /run/fail-start-memory-reserve.service")
        self.assertIn("status=0\n", r.stdout, r.stderr)
        self.assertIn("Compressed memory reserve unavailable; automatic host memory management remains enabled.\n",
                      r.stderr)

    @unittest.skipUnless(os.path.exists("/usr/bin/systemd-analyze"), "needs systemd-analyze")
    def test_units_pass_systemd_analyze_verify(self):
        text = script_text()
        units = [p for p in written_paths(text) if p.startswith("/etc/systemd/system/") and "/." not in p]
        self.assertGreaterEqual(len(units), 15)
        body = self.RUN + "".join(
            "echo \"== %s\"; /usr/bin/systemd-analyze verify %s 2>&1 || echo failed\n" % (u, u) for u in units)
        r = self.guest(body, text)
        self.assertIn("status=0\n", r.stdout, r.stderr)
        report = r.stdout.split("status=0\n", 1)[1]
        self.assertEqual(report, "".join("== %s\n" % u for u in units), "verify reports nothing")

    def test_missing_programs_install_the_packages(self):
        text = script_text()
        r = self.guest(self.RUN + "cat /run/apt-calls\n", text,
                       before="mount --bind /dev/null /usr/bin/Xtigervnc\nrm -f /usr/local/bin/pulseaudio\n"
                              # This machine may have the sound server itself.
                              "for p in /usr/bin/pulseaudio /usr/bin/parec; do\n"
                              "  if [ -e $p ]; then mount --bind /dev/null $p; fi\n"
                              "done")
        self.assertIn("status=0\n", r.stdout, r.stderr)
        calls = r.stdout.split("status=0\n", 1)[1].splitlines()
        self.assertEqual(calls, [
            "-o DPkg::Lock::Timeout=60 update",
            "-o DPkg::Lock::Timeout=60 -o Acquire::Retries=3 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 "
            "install -y --no-install-recommends pulseaudio pulseaudio-utils",
            "-o DPkg::Lock::Timeout=60 -o Acquire::Retries=3 -o Acquire::http::Timeout=30 -o Acquire::https::Timeout=30 "
            "install -y --no-install-recommends tigervnc-standalone-server tigervnc-tools openbox x11-xserver-utils "
            "xdotool libgtk-3-0 ibus ibus-gtk3 gir1.2-ibus-1.0 gir1.2-gtk-3.0 python3-gi python3-xlib xsettingsd "
            "iproute2 iptables gnome-keyring libglib2.0-bin",
        ])

    def test_login_shell_environment(self):
        text = script_text()
        body = self.RUN + (
            "printf 'TZ=Europe/Berlin\\nLANG=de_DE.UTF-8\\nLC_ALL=\"de_DE.UTF-8\"\\nOTHER=x\\n' >/etc/workbench/environment\n"
            "env -i HOME=/root PATH=/usr/bin:/bin https_proxy=http://p:1 HTTP_PROXY=http://p:1 "
            "PULSE_SERVER=unix:/run/audio-output/native bash -c '. /etc/profile.d/workbench.sh; "
            "echo \"TZ=$TZ LANG=$LANG LC_ALL=$LC_ALL OTHER=${OTHER:-} proxy=${https_proxy:-}${HTTP_PROXY:-} "
            "pulse=${PULSE_SERVER:-} browser=$BROWSER\"'\n"
            "env -i PATH=/usr/bin:/bin BROWSER=firefox PULSE_SERVER=unix:/elsewhere bash -c '. /etc/profile.d/workbench.sh; "
            "echo \"pulse=$PULSE_SERVER browser=$BROWSER\"'\n")
        r = self.guest(body, text)
        self.assertIn("TZ=Europe/Berlin LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 OTHER= proxy= pulse= "
                      "browser=/usr/local/bin/xdg-open\n", r.stdout, r.stderr)
        self.assertIn("pulse=unix:/elsewhere browser=firefox\n", r.stdout)

    def test_rewritten_for_a_profile(self):
        folder = guestns.write_profile(tempfile.mkdtemp(prefix="browser-services-profile-"))
        try:
            text = script_text(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertIn("'robin07 ALL=(root) NOPASSWD: /usr/local/libexec/save-download'", text)
        setup = [
            "install -m 0755 /dev/stdin /usr/local/sbin/systemctl <<'STUB'\n" + guestns.SYSTEMCTL + "STUB",
            GUEST_STUBS, "echo vm >/run/virt", "mount -t tmpfs tmpfs /var/lib",
            "printf 'sam42 ALL=(ALL) NOPASSWD: ALL\\n' >/etc/sudoers.d/work-all", "chmod 0440 /etc/sudoers.d/work-all",
            "install -m 0644 /dev/stdin /run/script.sh <<'GUEST_SCRIPT_END'\nset -euo pipefail\n%sGUEST_SCRIPT_END" % text,
        ]
        r = guestns.run("\n".join(setup) + "\nset +e\nsudo -u sam42 -H bash /run/script.sh; echo status=$?\n"
                        "visudo -c -f /etc/sudoers.d/save-download >/dev/null && echo visudo-ok\n"
                        "grep -h 'x-scheme-handler/http' /home/sam42/.config/mimeapps.list\n",
                        accounts=("sam42", "robin07"), timeout=300, overlays=(NOVNC,) if os.path.isdir(NOVNC) else ())
        self.assertIn("status=0\nvisudo-ok\n", r.stdout, r.stderr)
        self.assertIn("x-scheme-handler/http=workbench-web.desktop", r.stdout)

    def test_static_checks(self):
        folder = tempfile.mkdtemp(prefix="browser-services-static-")
        try:
            path = os.path.join(folder, "script.sh")
            with open(path, "w") as f:
                f.write("set -euo pipefail\n" + script_text())
            r = subprocess.run(["bash", "-n", path], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            if shutil.which("shellcheck"):
                r = subprocess.run(["shellcheck", "-s", "bash", "-S", "warning", path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)
            for program_path in written_paths(script_text()):
                if program_path.startswith("/usr/local/bin/."):
                    continue
                data = program(program_path)
                target = os.path.join(folder, os.path.basename(program_path))
                with open(target, "wb") as f:
                    f.write(data)
                if program_path.endswith(".py") or data.startswith(b"#!/usr/bin/python3") or data.startswith(b"#!/usr/bin/env python3"):
                    r = subprocess.run(["/usr/bin/python3", "-c", "import sys; compile(open(sys.argv[1]).read(), sys.argv[1], 'exec')",
                                        target], capture_output=True, text=True)
                elif program_path.endswith(".mjs") or program_path.endswith(".js"):
                    # The viewer's script is a module too.
                    module = target if target.endswith(".mjs") else target + ".mjs"
                    if module != target:
                        shutil.copyfile(target, module)
                    r = subprocess.run(["node", "--check", module], capture_output=True, text=True) if shutil.which("node") else None
                elif data.startswith(b"#!/bin/bash") or data.startswith(b"#!/bin/sh") or program_path.endswith(".sh"):
                    r = subprocess.run(["bash", "-n", target], capture_output=True, text=True)
                    if r.returncode == 0 and shutil.which("shellcheck"):
                        r = subprocess.run(["shellcheck", "-s", "bash", "-S", "warning", target], capture_output=True, text=True)
                else:
                    r = None
                if r is not None:
                    self.assertEqual(r.returncode, 0, "%s: %s%s" % (program_path, r.stdout, r.stderr))
        finally:
            shutil.rmtree(folder, ignore_errors=True)



# A pactl stand-in that speaks the real output formats: the sources list,
# the source outputs (one uncorked recorder on the microphone source while
# the state file says "1") and a subscription that reports every change of
# the state file as a source-output event.
FAKE_PACTL = r"""#!/usr/bin/python3
import os, sys, time
state = os.environ["FAKE_PACTL_STATE"]
args = [a for a in sys.argv[1:] if not a.startswith("--server=")]
def recording():
    try:
        return open(state).read().strip() == "1"
    except OSError:
        return False
if args == ["list", "short", "sources"]:
    print("0\tnull.monitor\tmodule-null-sink.c\ts16le 2ch 48000Hz\tIDLE")
    print("1\tnull_input\tmodule-pipe-source.c\ts16le 1ch 48000Hz\tRUNNING")
elif args == ["list", "source-outputs"]:
    print("Source Output #2\n\tDriver: protocol-native.c\n\tSource: 0\n\tCorked: no\n")
    if recording():
        print("Source Output #5\n\tDriver: protocol-native.c\n\tSource: 1\n\tCorked: no\n")
elif args == ["subscribe"]:
    last = recording()
    while True:
        now = recording()
        if now != last:
            print("Event '%s' on source-output #5" % ("new" if now else "remove"), flush=True)
            last = now
        time.sleep(0.05)
else:
    sys.exit(1)
"""


class AudioInput(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="audio-input-")
        self.program = install("/usr/local/libexec/audio-input", self.folder)
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        write(os.path.join(bin_dir, "pactl"), FAKE_PACTL, 0o755)
        self.state = os.path.join(self.folder, "state")
        write(self.state, "0")
        self.fifo = os.path.join(self.folder, "input.fifo")
        os.mkfifo(self.fifo, 0o600)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], FAKE_PACTL_STATE=self.state)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_usage(self):
        r = subprocess.run(["/usr/bin/python3", "-I", self.program], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr), (2, "usage: audio-input <source_name> [fifo_path] [pulse_server]\n"))

    def test_demand_follows_recorders_and_frames_reach_the_fifo(self):
        helper = subprocess.Popen(["/usr/bin/python3", "-I", self.program, "null_input", self.fifo, "unix:/nowhere"],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The source's reader: frames as the pipe source would take them.
        reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        received = bytearray()

        def drain(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    data = os.read(reader, 65536)
                    if data:
                        received.extend(data)
                except BlockingIOError:
                    pass
                time.sleep(0.005)

        def record(payload):
            helper.stdin.write(len(payload).to_bytes(2, "big") + payload)
            helper.stdin.flush()

        try:
            # Before any recorder, input is dropped and nothing is fed.
            record(b"\x09\x09" * 100)
            drain(0.3)
            self.assertEqual(bytes(received), b"")
            write(self.state, "1")
            line = helper.stdout.readline()
            self.assertEqual(line, b'{"demand":true}\n')
            drain(0.3)
            self.assertGreater(len(received), 0)
            self.assertEqual(bytes(received), b"\0" * len(received), "silence while no input comes")
            received.clear()
            record(b"\x01\x02" * 1000)
            drain(0.2)
            self.assertEqual(len(received) % 1920, 0)
            frames = [bytes(received[i:i + 1920]) for i in range(0, len(received), 1920)]
            voiced = [f for f in frames if f.strip(b"\0")]
            self.assertEqual(len(voiced), 2, "2000 bytes make two frames")
            self.assertEqual(voiced[0], b"\x01\x02" * 960)
            self.assertEqual(voiced[1], b"\x01\x02" * 40 + b"\0" * 1840)
            # About 50 frames a second.
            received.clear()
            drain(1.0)
            self.assertLess(abs(len(received) // 1920 - 50), 8, len(received) // 1920)
            stopped = time.monotonic()
            write(self.state, "0")
            line = helper.stdout.readline()
            self.assertEqual(line, b'{"demand":false}\n')
            self.assertGreater(time.monotonic() - stopped, 0.35)
            # An odd-length record ends the helper.
            record(b"\x01\x02\x03")
            self.assertEqual(helper.wait(timeout=10), 0)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
            os.close(reader)
            helper.stdin.close()
            helper.stdout.close()
            helper.stderr.close()


def main():
    global TOOL
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)


if __name__ == "__main__":
    main()
