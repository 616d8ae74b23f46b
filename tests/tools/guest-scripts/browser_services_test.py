"""The guest browser services programs, run as the client writes them.

The programs come from the guest-scripts tool (first argument). apply-theme
runs on fixture homes; memory-reserve with recording stubs; rootfs-grow on
a loop-device disk image; wait-services.py against a stand-in controller in
a private network namespace.
"""

import json
import os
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


def main():
    global TOOL
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
