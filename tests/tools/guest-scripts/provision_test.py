"""The provisioning scripts run for real in a private guest (guestns).

The work account runs each script with sudo, as the client does through the
guest link; systemctl is a recording stand-in (systemd cannot run here),
whose is-active answers from marker files the test makes.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None

SYSTEMCTL = guestns.SYSTEMCTL
LISTING = guestns.LISTING


def script(name, profile_dir=None):
    args = [TOOL, "script", name] + (["--profile", profile_dir] if profile_dir else [])
    return subprocess.run(args, capture_output=True, check=True).stdout.decode()


def program(path):
    return subprocess.run([TOOL, "file", path], capture_output=True, check=True).stdout


def written_paths(text):
    return re.findall(r"sudo tee (\S+) >/dev/null", text)


@unittest.skipUnless(guestns.available(), "needs root, unshare and useradd")
class ProvisionTest(unittest.TestCase):
    def guest(self, body, scripts, work="tolv", browser="tolv-browser", overlays=()):
        setup = ["install -m 0755 /dev/stdin /usr/local/sbin/systemctl <<'STUB'\n" + SYSTEMCTL + "STUB",
                 "printf '%s ALL=(ALL) NOPASSWD: ALL\\n' " + work + " >/etc/sudoers.d/work-all",
                 "chmod 0440 /etc/sudoers.d/work-all",
                 "install -m 0644 /dev/stdin /run/listing.sh <<'LISTING'\n" + LISTING + "LISTING"]
        for i, text in enumerate(scripts):
            assert "\nGUEST_SCRIPT_END\n" not in text
            setup.append("install -m 0644 /dev/stdin /run/script%d.sh <<'GUEST_SCRIPT_END'\n%sGUEST_SCRIPT_END"
                         % (i, text))
        r = guestns.run("\n".join(setup) + "\nset +e\n" + body + "\ntrue\n", accounts=(work, browser), timeout=300,
                        overlays=overlays)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def run_as(self, work, n):
        return "sudo -u %s -H bash /run/script%d.sh; echo \"status=$?\"\n" % (work, n)

    def listing(self, paths):
        return "bash /run/listing.sh " + " ".join(paths) + "\n"

    def test_claude_desktop_script_writes_every_file(self):
        text = script("claude-desktop-provision")
        paths = [p for p in written_paths(text) if "/." not in p] + [
            "/etc/systemd/system/desktop-session.service", "/etc/systemd/system/.desktop-session.tmp",
            "/etc/workbench/desktop-downloads.json", "/usr/local/bin/xdg-open", "/usr/local/bin/.xdg-open.new"]
        r = self.guest(self.run_as("tolv", 0) + "echo ==\n" + self.listing(paths) +
                       "echo ==\n" + self.run_as("tolv", 0) + "echo ==\n" + self.listing(paths) +
                       "echo ==\ncat /run/systemctl.log\n" +
                       "grep -h 'x-scheme-handler/http' /home/tolv/.config/mimeapps.list\n" +
                       "for f in /etc/sudoers.d/native-input /etc/sudoers.d/claude-desktop-open; do"
                       " visudo -c -f $f >/dev/null && echo \"visudo-ok $f\"; done\n", [text])
        parts = r.stdout.split("==\n")
        self.assertEqual(parts[0].strip(), "status=0", r.stderr)
        self.assertEqual(parts[2].strip(), "status=0", r.stderr)
        first, second = parts[1], parts[3]
        self.assertEqual(first, second)  # running the script twice gives identical files
        modes = {
            "/usr/local/libexec/shared-clipboard": "755",
            "/usr/local/libexec/input-session": "755", "/etc/sudoers.d/native-input": "440",
            "/usr/local/libexec/native-input": "755", "/usr/local/lib/native-input.mjs": "644",
            "/usr/local/libexec/desktop-files": "755", "/usr/local/lib/desktop-downloads.py": "644",
            "/usr/local/libexec/save-download": "755", "/usr/local/lib/desktop-start.sh": "644",
            "/usr/local/libexec/claude-desktop-session": "755", "/usr/local/libexec/claude-desktop-open": "755",
            "/usr/local/libexec/claude-desktop-start": "755", "/usr/local/lib/desktop-finish.sh": "644",
            "/usr/local/bin/client_runtime.py": "644", "/usr/local/lib/desktop-identity.py": "644",
            "/usr/local/lib/desktop-history.py": "644", "/usr/local/libexec/display-governor": "755",
            "/etc/sudoers.d/claude-desktop-open": "440", "/etc/workbench/desktop-openbox.xml": "644",
            "/etc/systemd/system/desktop-session.service": "644",
            "/usr/local/lib/browser-open-relay.mjs": "644", "/usr/local/bin/xdg-open": "755",
            "/usr/local/lib/desktop-auth-browser.py": "755", "/usr/local/lib/browser-login.mjs": "644",
            "/usr/local/libexec/profile-unlock": "755",
            "/etc/systemd/system/browser-open-relay.socket": "644",
            "/etc/systemd/system/browser-open-relay@.service": "644",
            "/usr/local/share/applications/workbench-web.desktop": "644",
        }
        lines = {line.split(" ", 1)[0]: line for line in first.splitlines()}
        for path, mode in modes.items():
            self.assertIn(path + " root:root " + mode + " file ", lines[path])
        self.assertEqual(lines["/etc/systemd/system/.desktop-session.tmp"],
                         "/etc/systemd/system/.desktop-session.tmp absent")
        self.assertEqual(lines["/usr/local/bin/.xdg-open.new"], "/usr/local/bin/.xdg-open.new absent")
        self.assertIn("enable --now browser-open-relay.socket\n", parts[4])
        # The work account's web links go to the opener.
        self.assertIn("x-scheme-handler/http=workbench-web.desktop", parts[4])
        self.assertIn("x-scheme-handler/https=workbench-web.desktop", parts[4])
        # Without browser-control.json no download configuration is written.
        self.assertEqual(lines["/etc/workbench/desktop-downloads.json"], "/etc/workbench/desktop-downloads.json absent")
        self.assertIn("daemon-reload", parts[4])
        self.assertEqual(r.stdout.count("visudo-ok"), 2)

    def test_download_configuration_and_linked_unit(self):
        text = script("claude-desktop-provision")
        body = ("printf '{\"workspace\": \"/srv/ws\", \"token\": \"secret\"}\\n' >/etc/workbench/browser-control.json\n"
                "printf '[Service]\\nExecStart=/bin/true\\n' >/etc/systemd/system/old-session.service\n"
                "ln -s /etc/systemd/system/old-session.service /etc/systemd/system/desktop-session.service\n"
                "touch /run/active-desktop-session.service\n"
                "mkdir -p /run/old; ln -s /run/old /run/desktop-session\n"
                + self.run_as("tolv", 0) +
                "cat /etc/workbench/desktop-downloads.json; stat -c '%a %U' /etc/workbench/desktop-downloads.json\n"
                "readlink /etc/systemd/system/desktop-session.service\n"
                "test -L /run/desktop-session && echo runtime-link-kept\n"
                "rm /run/active-desktop-session.service\n"
                + self.run_as("tolv", 0) +
                "test -L /etc/systemd/system/desktop-session.service || echo unit-replaced\n"
                "test -L /run/desktop-session || echo runtime-link-removed\n")
        r = self.guest(body, [text])
        self.assertIn('{"workspace": "/srv/ws"}\n644 root\n', r.stdout)
        self.assertNotIn("secret", r.stdout)
        self.assertIn("/etc/systemd/system/old-session.service\nruntime-link-kept\n", r.stdout)
        self.assertIn("unit-replaced\nruntime-link-removed\n", r.stdout)
        self.assertEqual(r.stdout.count("status=0"), 2, r.stdout + r.stderr)

    def test_a_failing_relay_socket_does_not_stop_the_script(self):
        text = script("desktop-app-support")
        r = self.guest("touch /run/fail-enable\n" + self.run_as("tolv", 0) + "cat /run/systemctl.log\n"
                       + self.listing(["/usr/local/bin/desktop-app-open"]), [text])
        self.assertIn("status=0", r.stdout, r.stderr)
        self.assertIn("enable --now browser-open-relay.socket\n", r.stdout)
        self.assertIn("/usr/local/bin/desktop-app-open root:root 755 file", r.stdout)

    def test_desktop_app_support_waits_for_its_lock(self):
        text = script("desktop-app-support")
        body = ("sudo -u tolv -H mkdir -p /home/tolv/.local/share/desktop-apps\n"
                "sudo -u tolv -H flock /home/tolv/.local/share/desktop-apps/support.lock sleep 40 &\n"
                "sleep 0.5\n"
                "start=$(date +%s)\n" + self.run_as("tolv", 0) +
                "echo \"waited=$(( $(date +%s) - start ))\"\n"
                "test -e /usr/local/bin/desktop-app-open || echo nothing-written\n"
                "kill %1; wait\n" + self.run_as("tolv", 0) +
                self.listing(["/usr/local/bin/desktop-app-open", "/etc/sudoers.d/desktop-apps",
                              "/usr/local/lib/desktop-apps"]))
        r = self.guest(body, [text])
        self.assertIn("status=1", r.stdout)
        waited = int(re.search(r"waited=(\d+)", r.stdout).group(1))
        self.assertTrue(29 <= waited <= 40, waited)
        self.assertIn("nothing-written", r.stdout)
        self.assertIn("status=0", r.stdout)
        self.assertIn("/usr/local/bin/desktop-app-open root:root 755 file", r.stdout)
        self.assertIn("/etc/sudoers.d/desktop-apps root:root 440 file", r.stdout)
        self.assertIn("/usr/local/lib/desktop-apps root:root 755 file", r.stdout)

    PHONE_MODES = {
        "/usr/local/lib/phone-desktop": "755", "/usr/local/lib/phone-desktop/control.py": "755",
        "/usr/local/lib/phone-desktop/session.sh": "755", "/usr/local/lib/phone-desktop/xdg-open": "755",
        "/usr/local/lib/phone-desktop/handler.desktop": "644", "/usr/local/lib/phone-desktop/openbox.xml": "644",
        "/usr/local/lib/phone-desktop/view.py": "644", "/usr/local/lib/phone-desktop/network.mjs": "644",
        "/usr/local/lib/browser-phone-desktop.mjs": "644", "/etc/sudoers.d/phone-desktop": "440",
    }

    def test_phone_desktop_script(self):
        text = script("phone-desktop-provision")
        paths = list(self.PHONE_MODES)
        # apt-get answers as a guest without network does; the first runs
        # have no Claude Desktop, the last has one and misses xsettingsd.
        apt = ("install -m 0755 /dev/stdin /usr/local/sbin/apt-get <<'STUB'\n#!/bin/bash\n"
               "printf '%s|%s\\n' \"$APT_CONFIG\" \"$*\" >>/run/apt.log\nexit 100\nSTUB\n")
        body = (apt + self.run_as("tolv", 0) + "echo ==\n" + self.listing(paths) + "echo ==\n" +
                self.run_as("tolv", 0) + "echo ==\n" + self.listing(paths) + "echo ==\n"
                "test -e /run/apt.log || echo no-apt\n"
                "visudo -c -f /etc/sudoers.d/phone-desktop >/dev/null && echo visudo-ok\n"
                "sudo -l -U tolv-browser | grep control.py\n"
                "echo ==\n"
                # Claude Desktop installed, the settings daemon missing: the
                # packages are asked for, and their failure does not stop
                # the script.
                "printf '#!/bin/sh\\n' >/usr/bin/claude-desktop; chmod 0755 /usr/bin/claude-desktop\n"
                "rm -f /usr/bin/xsettingsd\n"
                + self.run_as("tolv", 0) + "cat /run/apt.log\n")
        r = self.guest(body, [text], overlays=("/usr/bin",))
        parts = r.stdout.split("==\n")
        self.assertEqual(parts[0].strip(), "status=0", r.stderr)
        self.assertEqual(parts[2].strip(), "status=0", r.stderr)
        self.assertEqual(parts[1], parts[3])  # a second run gives identical files
        lines = {line.split(" ", 1)[0]: line for line in parts[1].splitlines()}
        for path, mode in self.PHONE_MODES.items():
            self.assertIn(path + " root:root " + mode + " file ", lines[path])
        for path in paths[1:]:
            if path.endswith("/phone-desktop"):
                continue
            got = lines[path].split()[-1]
            self.assertEqual(got, hashlib.sha256(program(path)).hexdigest()[:16], path)
        self.assertIn("no-apt\n", parts[4])
        self.assertIn("visudo-ok\n", parts[4])
        self.assertIn("(root) NOPASSWD: /usr/local/lib/phone-desktop/control.py \"\"", parts[4])
        self.assertIn("status=0\n", parts[5])
        self.assertIn("/dev/null|install -y --no-install-recommends python3-pil python3-xlib xsettingsd\n", parts[5])
        self.assertIn("手机 Desktop 组件暂未就绪，可在电脑上修复 Desktop 安装。", r.stderr)

    def test_rewritten_scripts_in_a_guest_with_profile_accounts(self):
        with tempfile.TemporaryDirectory() as d:
            guestns.write_profile(d)
            texts = [script("claude-desktop-provision", d), script("desktop-app-support", d),
                     script("phone-desktop-provision", d)]
        body = (self.run_as("sam42", 0) + self.run_as("sam42", 1) + self.run_as("sam42", 2) +
                "cat /etc/sudoers.d/native-input /etc/sudoers.d/claude-desktop-open /etc/sudoers.d/desktop-apps"
                " /etc/sudoers.d/phone-desktop\n"
                "grep -c \"getpwnam('sam42')\" /usr/local/lib/phone-desktop/control.py\n"
                "grep '^User=' /etc/systemd/system/desktop-session.service\n"
                "grep -h '^SocketUser=\\|^SocketGroup=\\|^User=' /etc/systemd/system/browser-open-relay*\n"
                "for f in /etc/sudoers.d/*; do visudo -c -f $f >/dev/null || echo \"visudo-failed $f\"; done\n")
        r = self.guest(body, texts, work="sam42", browser="robin07")
        self.assertEqual(r.stdout.count("status=0"), 3, r.stdout + r.stderr)
        self.assertIn('robin07 ALL=(root) NOPASSWD: /usr/local/lib/phone-desktop/control.py ""\n2\n', r.stdout)
        self.assertIn("robin07 ALL=(sam42) NOPASSWD: /usr/local/libexec/native-input --request, "
                      "/usr/local/libexec/native-input --relay\n", r.stdout)
        self.assertIn("robin07 ALL=(sam42) NOPASSWD: /usr/local/libexec/claude-desktop-open\n", r.stdout)
        self.assertIn("robin07 ALL=(sam42) NOPASSWD: /usr/local/bin/desktop-app-open --stdin\n", r.stdout)
        self.assertIn("User=sam42\n", r.stdout)
        self.assertIn("SocketUser=sam42\nSocketGroup=sam42\nUser=robin07\n", r.stdout)
        self.assertNotIn("visudo-failed", r.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
