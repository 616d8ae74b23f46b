"""Runs the guest desktop programs as the provisioning scripts write them.

The programs come from the guest-scripts tool (its path is the first
argument), byte for byte as the client carries them. Each test writes the
ones it needs into a temporary folder and runs them for real.
"""

import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import guestns

TOOL = None

SHELLCHECK_EXCLUDED = {
    # The programs source their libraries from guest paths that do not
    # exist where the check runs.
    "SC1091",
    # Functions called only from traps look unreachable to shellcheck.
    "SC2317",
}


def tool(*args, check=True):
    r = subprocess.run([TOOL, *args], capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError("guest-scripts %s: %s" % (args, r.stderr.decode()))
    return r


def program(path):
    return tool("file", path).stdout


def paths():
    return tool("files").stdout.decode().split()


def is_shell(path, text):
    return path.endswith(".sh") or text.startswith(b"#!/bin/bash") or text.startswith(b"#!/bin/sh")


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="guest-desktop-")
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def install(self, guest_path, name=None, mode=0o755):
        target = os.path.join(self.dir, name or os.path.basename(guest_path))
        with open(target, "wb") as f:
            f.write(program(guest_path))
        os.chmod(target, mode)
        return target

    def stub(self, name, body):
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir, exist_ok=True)
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write("#!/bin/bash\n" + body)
        os.chmod(path, 0o755)
        return bindir

    def env(self, **extra):
        env = dict(os.environ)
        bindir = os.path.join(self.dir, "bin")
        if os.path.isdir(bindir):
            env["PATH"] = bindir + ":" + env["PATH"]
        env.update(extra)
        return env


class ToolTest(unittest.TestCase):
    def test_usage_and_unknown_names(self):
        self.assertEqual(tool(check=False).returncode, 2)
        self.assertEqual(tool("script", check=False).returncode, 2)
        self.assertEqual(tool("files", "x", check=False).returncode, 2)
        r = tool("script", "no-such-script", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"no-such-script", r.stderr)
        r = tool("file", "/usr/local/bin/none", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"/usr/local/bin/none", r.stderr)

    def test_file_is_the_content_the_script_writes(self):
        script = tool("script", "claude-desktop-provision").stdout
        start = program("/usr/local/lib/desktop-start.sh")
        head = b"sudo tee /usr/local/lib/desktop-start.sh >/dev/null <<'DESKTOP_START'\n"
        self.assertIn(head + start + b"DESKTOP_START\n", script)


class StaticTest(unittest.TestCase):
    def shellcheck(self, path):
        r = subprocess.run(["shellcheck", "-s", "bash", "-e", ",".join(sorted(SHELLCHECK_EXCLUDED)), path],
                           capture_output=True)
        self.assertEqual(r.returncode, 0, path + "\n" + r.stdout.decode())

    def test_programs(self):
        with tempfile.TemporaryDirectory() as d:
            for path in paths():
                text = program(path)
                local = os.path.join(d, path.strip("/").replace("/", "_"))
                with open(local, "wb") as f:
                    f.write(text)
                with self.subTest(path=path):
                    if is_shell(path, text):
                        r = subprocess.run(["bash", "-n", local], capture_output=True)
                        self.assertEqual(r.returncode, 0, r.stderr.decode())
                        self.shellcheck(local)
                    elif path.startswith("/etc/sudoers.d/"):
                        r = subprocess.run(["visudo", "-c", "-f", local], capture_output=True)
                        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
                    elif path.endswith(".xml"):
                        import xml.etree.ElementTree as ET
                        ET.parse(local)
                    elif text.startswith(b"#!/usr/bin/python3") or path.endswith(".py"):
                        r = subprocess.run(["/usr/bin/python3", "-m", "py_compile", local], capture_output=True)
                        self.assertEqual(r.returncode, 0, r.stderr.decode())
                    elif path.endswith(".mjs"):
                        r = subprocess.run(["node", "--check", local], capture_output=True)
                        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def test_scripts(self):
        for name in ("claude-desktop-provision", "desktop-app-support", "phone-desktop-provision"):
            with self.subTest(name=name), tempfile.NamedTemporaryFile(suffix=".sh") as f:
                f.write(tool("script", name).stdout)
                f.flush()
                r = subprocess.run(["bash", "-n", f.name], capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.shellcheck(f.name)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze missing")
    def test_unit_verifies(self):
        with tempfile.TemporaryDirectory() as root:
            unit_dir = os.path.join(root, "etc/systemd/system")
            os.makedirs(unit_dir)
            units = ("desktop-session.service", "browser-open-relay.socket", "browser-open-relay@.service",
                     "account-open.socket", "account-open@.service")
            for unit in units:
                with open(os.path.join(unit_dir, unit), "wb") as f:
                    f.write(program("/etc/systemd/system/" + unit))
            # systemd's own units, and the programs the unit runs, as the
            # guest has them.
            shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                            symlinks=True)
            for exe in ("usr/local/libexec/service-log", "usr/local/libexec/claude-desktop-session",
                        "bin/bash", "usr/bin/node", "usr/bin/python3"):
                target = os.path.join(root, exe)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(target, 0o755)
            r = subprocess.run(["systemd-analyze", "verify", "--root=" + root,
                                "/etc/systemd/system/desktop-session.service",
                                "/etc/systemd/system/browser-open-relay.socket",
                                "/etc/systemd/system/account-open.socket"],
                               capture_output=True, text=True)
            problems = [l for l in (r.stdout + r.stderr).splitlines()
                        if "desktop-session.service" in l or "browser-open-relay" in l or "account-open" in l]
            self.assertEqual(problems, [], r.stdout + r.stderr)

    def test_unit_keys(self):
        unit = program("/etc/systemd/system/desktop-session.service").decode().splitlines()
        for line in ("Description=Claude Desktop session", "Type=notify", "NotifyAccess=all", "User=tolv",
                     "WorkingDirectory=/home/tolv", "Environment=HOME=/home/tolv",
                     "EnvironmentFile=/etc/workbench/environment", "NoNewPrivileges=true",
                     "RuntimeDirectory=desktop-session", "RuntimeDirectoryMode=0700",
                     "ExecStart=/usr/local/libexec/service-log /usr/local/libexec/claude-desktop-session",
                     "ExecStop=/bin/bash /usr/local/lib/desktop-finish.sh /run/desktop-session "
                     "desktop-session.service",
                     "LogNamespace=services", "KillMode=control-group", "TimeoutStartSec=180",
                     "TimeoutStopSec=20"):
            self.assertIn(line, unit)


class ProfileTest(unittest.TestCase):
    def test_rewritten_for_profile_accounts(self):
        with tempfile.TemporaryDirectory() as d:
            guestns.write_profile(d)
            for name in ("claude-desktop-provision", "desktop-app-support"):
                plain = tool("script", name).stdout.decode()
                text = tool("script", name, "--profile", d).stdout.decode()
                with self.subTest(name=name):
                    self.assertNotEqual(plain, text)
                    self.assertIn("'robin07 ALL=(sam42) NOPASSWD: ", text)
                    self.assertIn("sudo -n -u sam42 -- setpriv --no-new-privs", text)
                    self.assertIn("work_uid=$(id -u sam42 2>/dev/null)", text)
                    for old in ("tolv-browser ALL=", "(tolv)", "-u tolv ", "id -u tolv", "User=tolv",
                                "/home/tolv"):
                        self.assertNotIn(old, text)
            # The phone view: the browser account's rule, the unit's account
            # and the work account's lookups.
            text = tool("script", "phone-desktop-provision", "--profile", d).stdout.decode()
            self.assertIn("'robin07 ALL=(root) NOPASSWD: /usr/local/lib/phone-desktop/control.py \"\"'", text)
            self.assertIn('"-p", "User=sam42",', text)
            self.assertEqual(text.count("pwd.getpwnam('sam42')"), 2)
            for old in ("tolv-browser", "User=tolv", "getpwnam('tolv')", "/home/tolv"):
                self.assertNotIn(old, text)
            text = tool("script", "claude-desktop-provision", "--profile", d).stdout.decode()
            self.assertIn("\nUser=sam42\n", text)
            self.assertIn("\nWorkingDirectory=/home/sam42\n", text)
            # A missing profile leaves the script as it is.
            with tempfile.TemporaryDirectory() as empty:
                self.assertEqual(tool("script", "desktop-app-support", "--profile", empty).stdout,
                                 tool("script", "desktop-app-support").stdout)


class FinishTest(Folder):
    """desktop-finish.sh signals only the unit's own processes."""

    CGROUP_ROOT = "/sys/fs/cgroup/unified"

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a cgroup namespace")
        base = self.CGROUP_ROOT if os.path.isdir(self.CGROUP_ROOT) else "/sys/fs/cgroup"
        if not os.path.exists(os.path.join(base, "cgroup.procs")):
            self.skipTest("no writable cgroup2 hierarchy")
        self.root = tempfile.mkdtemp(prefix="desktop-finish-", dir=base)
        self.addCleanup(self.remove_cgroups)
        self.finish = self.install("/usr/local/lib/desktop-finish.sh")
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime)
        self.procs = []

    def remove_cgroups(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for top, dirs, _ in os.walk(self.root, topdown=False):
            for d in dirs:
                os.rmdir(os.path.join(top, d))
        os.rmdir(self.root)

    def process_in(self, unit):
        p = subprocess.Popen(["sleep", "30"])
        self.procs.append(p)
        group = os.path.join(self.root, "system.slice", unit)
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(p.pid))
        return p

    def run_finish(self, unit):
        # The helper runs in a cgroup namespace rooted at the test's folder,
        # where the units' processes show 0::/system.slice/<unit> as under
        # systemd.
        return subprocess.run(
            ["sh", "-c", 'echo $$ >"$1/cgroup.procs" && exec unshare -C bash "$2" "$3" "$4"', "sh",
             self.root, self.finish, self.runtime, unit], capture_output=True, timeout=30)

    def write(self, name, text):
        with open(os.path.join(self.runtime, name), "w") as f:
            f.write(text)

    def test_signals_the_units_processes_once(self):
        app = self.process_in("desktop-session.service")
        browser = self.process_in("desktop-session.service")
        self.write("app-pid", "%d\n" % app.pid)
        self.write("account-browser-pid", "%d\n" % browser.pid)
        r = self.run_finish("desktop-session.service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "stopping")))
        self.assertEqual(app.wait(5), -signal.SIGTERM)
        self.assertEqual(browser.wait(5), -signal.SIGTERM)

    def test_never_signals_foreign_or_malformed_ids(self):
        cases = [
            ("other unit", lambda p: "%d\n" % p.pid, "other.service"),
            ("leading zero", lambda p: "0%d\n" % p.pid, "desktop-session.service"),
            ("sign", lambda p: "+%d\n" % p.pid, "desktop-session.service"),
            ("trailing text", lambda p: "%d x\n" % p.pid, "desktop-session.service"),
        ]
        for name, text, unit in cases:
            with self.subTest(name=name):
                p = self.process_in(unit)
                self.write("app-pid", text(p))
                r = self.run_finish("desktop-session.service")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIsNone(p.poll())
                p.kill()
                p.wait()

    def test_no_runtime_and_no_ids(self):
        r = self.run_finish("desktop-session.service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "stopping")))
        shutil.rmtree(self.runtime)
        r = self.run_finish("desktop-session.service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.runtime))


class StartTest(Folder):
    """desktop_start hands standard input to the unit through its pipe."""

    def setUp(self):
        super().setUp()
        self.lib = self.install("/usr/local/lib/desktop-start.sh", mode=0o644)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime)
        self.received = os.path.join(self.dir, "received")
        # systemctl is-active answers from a file the starter controls.
        self.stub("systemctl", 'test -e "%s/active"\n' % self.dir)

    def start(self, starter, key=b"secret-key\n"):
        script = '. "$1"; shift; desktop_start "$@"; echo "result=$?"'
        return subprocess.run(["bash", "-c", script, "bash", self.lib, self.runtime, "x.service",
                               "bash", "-c", starter], input=key, capture_output=True,
                              env=self.env(), timeout=60)

    def test_key_reaches_the_unit(self):
        starter = 'mkfifo -m 0600 "%s/unlock"; cat <"%s/unlock" >"%s"; exit 0' % (
            self.runtime, self.runtime, self.received)
        r = self.start(starter)
        self.assertIn(b"result=0", r.stdout, r.stderr)
        with open(self.received, "rb") as f:
            self.assertEqual(f.read(), b"secret-key\n")

    def test_unit_that_ends_before_its_pipe(self):
        r = self.start("exit 1")
        self.assertIn(b"result=2", r.stdout, r.stderr)

    def test_unit_that_fails_after_the_key(self):
        starter = 'mkfifo -m 0600 "%s/unlock"; cat <"%s/unlock" >/dev/null; exit 1' % (
            self.runtime, self.runtime)
        r = self.start(starter)
        self.assertIn(b"result=1", r.stdout, r.stderr)

    def test_the_key_never_becomes_an_argument(self):
        # The starter lists every process's arguments while the key is in
        # flight; the key must appear in none of them.
        starter = ('mkfifo -m 0600 "%s/unlock"; sleep 0.3; '
                   'cat /proc/[0-9]*/cmdline 2>/dev/null | tr "\\0" " " >"%s/args"; '
                   'cat <"%s/unlock" >/dev/null') % (self.runtime, self.dir, self.runtime)
        r = self.start(starter, key=b"k3y-that-must-stay-hidden\n")
        self.assertIn(b"result=0", r.stdout, r.stderr)
        with open(os.path.join(self.dir, "args"), "rb") as f:
            self.assertNotIn(b"k3y-that-must-stay-hidden", f.read())


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xprop"), "needs Xvfb and xprop")
class FollowTest(Folder):
    """desktop_follow reports ready once a window shows."""

    def setUp(self):
        super().setUp()
        self.lib = self.install("/usr/local/lib/desktop-start.sh", mode=0o644)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime)
        r, w = os.pipe()
        # -noreset: the root window's properties outlive each xprop client.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                                      "640x480x24"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        self.addCleanup(self.stop_xvfb)
        self.sock_path = os.path.join(self.dir, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.sock_path)
        self.addCleanup(self.notify.close)

    def stop_xvfb(self):
        self.xvfb.terminate()
        self.xvfb.wait()

    def follow(self, app):
        script = '. "$1"; bash -c "$2" & desktop_follow "$!" "$3"'
        return subprocess.run(["bash", "-c", script, "bash", self.lib, app, self.sock_path],
                              capture_output=True, timeout=60,
                              env=self.env(DISPLAY=self.display, XDG_RUNTIME_DIR=self.runtime))

    def ready(self):
        self.notify.settimeout(0)
        try:
            return self.notify.recv(64)
        except BlockingIOError:
            return None

    def show_window(self):
        return "xprop -root -f _NET_CLIENT_LIST 32x -set _NET_CLIENT_LIST 0x200001"

    def test_window_then_exit_status(self):
        r = self.follow(self.show_window() + "; sleep 0.5; exit 3")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(self.ready(), b"READY=1")

    def test_clean_exit_without_a_window_fails(self):
        r = self.follow("sleep 0.3; exit 0")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIsNone(self.ready())

    def test_the_wait_starts_no_program_per_check(self):
        # The window shows after a while: the wait for it watches the
        # window list with one program, not one per check. The window
        # manager keeps the list from its own start, empty at first.
        subprocess.run(["/usr/bin/xprop", "-root", "-f", "_NET_CLIENT_LIST", "32x", "-set", "_NET_CLIENT_LIST", "0"],
                       check=True, env=self.env(DISPLAY=self.display))
        log = os.path.join(self.dir, "xprop.log")
        self.stub("xprop", 'echo "$*" >>%s\nexec /usr/bin/xprop "$@"\n' % shlex.quote(log))
        r = self.follow("sleep 1.5; /usr/bin/" + self.show_window() + "; sleep 0.5; exit 3")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(self.ready(), b"READY=1")
        with open(log) as f:
            runs = f.read().splitlines()
        self.assertEqual(len(runs), 1, runs)

    def test_requested_stop_is_a_clean_exit(self):
        marker = os.path.join(self.runtime, "stopping")
        r = self.follow("touch %s; exit 7" % marker)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(marker))


class OpenTest(Folder):
    def test_claude_desktop_open_arguments(self):
        opener = self.install("/usr/local/libexec/claude-desktop-open")
        self.stub("systemctl", "exit 3\n")
        cases = [
            ("no argument", [], 1),
            ("two arguments", ["claude://a", "claude://b"], 1),
            ("https link", ["https://claude.ai/"], 2),
            ("too long", ["claude://" + "a" * (8193 - 9)], 1),
            ("unit inactive", ["claude://new?q=1"], 1),
        ]
        for name, args, status in cases:
            with self.subTest(name=name):
                r = subprocess.run([opener, *args], capture_output=True, env=self.env(), timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)

    def test_desktop_app_open_link_checks(self):
        opener = self.install("/usr/local/bin/desktop-app-open")
        self.stub("systemctl", "exit 3\n")
        cases = [
            ("no stdin flag", [], b"myapp://x", 2),
            ("other argument", ["--url"], b"myapp://x", 2),
            ("empty", ["--stdin"], b"", 2),
            ("upper-case scheme", ["--stdin"], b"MyApp://callback", 2),
            ("tab", ["--stdin"], b"myapp://call\tback", 2),
            ("no scheme", ["--stdin"], b"callback", 2),
            ("scheme too long", ["--stdin"], b"a" * 41 + b"://x", 2),
            ("too long", ["--stdin"], b"myapp://" + b"a" * 8190, 2),
            ("unregistered", ["--stdin"], b"unregistered-scheme7://done", 1),
        ]
        for name, args, stdin, status in cases:
            with self.subTest(name=name):
                r = subprocess.run([opener, *args], input=stdin, capture_output=True, env=self.env(),
                                   timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)


class InputSessionTest(Folder):
    def run_session(self, programs, invocation, setup="", listing=False):
        """Runs invocation (a shell line) in a private process namespace,
        then prints its exit status, the input folder's files when listing,
        and how many processes of the work account are left."""
        body = (programs + setup +
                "cat >/run/inner.sh <<'INNER'\n" + invocation + "\n"
                "echo \"exit=$?\"\n" +
                ("ls -A /home/tolv/.cache/input-method | tr '\\n' ' '; echo\n" if listing else "") +
                "echo \"left=$(pgrep -u tolv | wc -l)\"\n"
                "INNER\n"
                "unshare -p -f --mount-proc bash /run/inner.sh\n")
        r = guestns.run(body)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    @staticmethod
    def bridge_stand_in(text):
        """Lines that put text in place of the bridge program."""
        return ("printf %s " + shlex.quote(text) + " >/usr/local/libexec/native-input\n"
                "chmod 0755 /usr/local/libexec/native-input\n")

    def test_without_ibus_runs_the_command_unchanged(self):
        wrapper = self.install("/usr/local/libexec/input-session")
        # A PATH without ibus-daemon: only the shell the command needs.
        bindir = os.path.join(self.dir, "no-ibus")
        os.mkdir(bindir)
        os.symlink("/bin/sh", os.path.join(bindir, "sh"))
        r = subprocess.run([wrapper, "sh", "-c", 'printf "%s|%s" "$1" "${GTK_IM_MODULE:-none}"; exit 4',
                            "sh", "a b"], capture_output=True, timeout=30,
                           env=dict(self.env(GTK_IM_MODULE=""), PATH=bindir))
        self.assertEqual(r.returncode, 4)
        self.assertEqual(r.stdout, b"a b|none")

    @unittest.skipUnless(guestns.available() and shutil.which("ibus-daemon"), "needs root, unshare and IBus")
    def test_with_ibus_the_bridge_serves_the_command_and_ends_with_it(self):
        programs = guestns.install_programs(TOOL, ["/usr/local/libexec/input-session",
                                                   "/usr/local/libexec/native-input"])
        command = ('d=$HOME/.cache/input-method; test -e "$d/ready" && echo ready; test -S "$d/input.sock" && '
                   'echo socket; echo "$IBUS_ADDRESS|$GTK_IM_MODULE|$QT_IM_MODULE|$XMODIFIERS"; '
                   'stat -c %a "$d" "$d/input.sock"; '
                   'printf \'{"mode":"begin"}\\n\' | /usr/local/libexec/native-input --request; exit 3')
        r = self.run_session(programs, "sudo -u tolv -H env -u DBUS_SESSION_BUS_ADDRESS "
                             "/usr/local/libexec/input-session sh -c " + shlex.quote(command), listing=True)
        self.assertIn("ready\nsocket\nunix:path=/home/tolv/.cache/input-method/bus|ibus|ibus|@im=ibus\n"
                      "700\n600\n{\"error\":\"Invalid input session\"}\nexit=3\n", r.stdout)
        # The bridge's files go; the private bus, the daemon and the bridge end.
        self.assertNotIn("ready", r.stdout.split("exit=3\n", 1)[1])
        self.assertNotIn("input.sock", r.stdout.split("exit=3\n", 1)[1])
        self.assertIn("left=0\n", r.stdout)

    @unittest.skipUnless(guestns.available() and shutil.which("ibus-daemon"), "needs root, unshare and IBus")
    def test_a_system_without_ibus_for_python_runs_the_command_as_it_came(self):
        # The bridge's own answer that Python has no IBus (3), and a system
        # without Python at all (127): the command gets the environment and
        # the mask it came with, and nothing the session started stays.
        programs = guestns.install_programs(TOOL, ["/usr/local/libexec/input-session"])
        command = ('printf "%s|%s|%s|%s|" "${GTK_IM_MODULE-unset}" "${IBUS_ADDRESS-unset}" '
                   '"${DBUS_SESSION_BUS_ADDRESS-unset}" "$XMODIFIERS"; umask; exit 4')
        for bridge in ("#!/bin/sh\nexit 3\n", "#!/nonexistent/python3\n"):
            with self.subTest(bridge=bridge):
                r = self.run_session(
                    programs, "sudo -u tolv -H env -u DBUS_SESSION_BUS_ADDRESS -u GTK_IM_MODULE XMODIFIERS=@im=none "
                    "sh -c 'umask 022; exec /usr/local/libexec/input-session sh -c \"$0\"' " + shlex.quote(command),
                    setup=self.bridge_stand_in(bridge))
                self.assertIn("unset|unset|unset|@im=none|0022\nexit=4\nleft=0\n", r.stdout)

    # A command started early waits for the gate file: its words, as the
    # command reads them (NUL shown as |).
    GATE_WAIT = ('g=$INPUT_SESSION_GATE; while [ ! -e "$g" ]; do sleep 0.05; done; '
                 'printf "gate=%s\\n" "$(tr "\\0" "|" <"$g")"; ')

    @unittest.skipUnless(guestns.available() and shutil.which("ibus-daemon"), "needs root, unshare and IBus")
    def test_an_early_command_starts_at_once_and_learns_when_the_bridge_is_ready(self):
        programs = guestns.install_programs(TOOL, ["/usr/local/libexec/input-session",
                                                   "/usr/local/libexec/native-input"])
        command = ('d=$HOME/.cache/input-method; echo "gate at $INPUT_SESSION_GATE"; ' + self.GATE_WAIT +
                   'test -e "$d/ready" && echo ready; echo "$IBUS_ADDRESS|$GTK_IM_MODULE|$DBUS_SESSION_BUS_ADDRESS"; '
                   'printf \'{"mode":"begin"}\\n\' | /usr/local/libexec/native-input --request; exit 5')
        r = self.run_session(programs, "sudo -u tolv -H env -u DBUS_SESSION_BUS_ADDRESS "
                             "/usr/local/libexec/input-session --start-early sh -c " + shlex.quote(command),
                             listing=True)
        d = "/home/tolv/.cache/input-method"
        self.assertIn("gate at %s/gate\ngate=ibus|\nready\nunix:path=%s/bus|ibus|unix:path=%s/session-bus\n"
                      '{"error":"Invalid input session"}\nexit=5\n' % (d, d, d), r.stdout)
        after = r.stdout.split("exit=5\n", 1)[1]
        for name in ("ready", "input.sock", "gate"):
            self.assertNotIn(name, after.split("\n", 1)[0])
        self.assertIn("left=0\n", r.stdout)

    @unittest.skipUnless(guestns.available() and shutil.which("ibus-daemon"), "needs root, unshare and IBus")
    def test_an_early_command_learns_the_environment_it_came_with_without_ibus_for_python(self):
        programs = guestns.install_programs(TOOL, ["/usr/local/libexec/input-session"])
        command = self.GATE_WAIT + 'exit 4'
        for bridge in ("#!/bin/sh\nexit 3\n", "#!/nonexistent/python3\n"):
            with self.subTest(bridge=bridge):
                r = self.run_session(
                    programs, "sudo -u tolv -H env -u DBUS_SESSION_BUS_ADDRESS -u GTK_IM_MODULE XMODIFIERS=@im=none "
                    "/usr/local/libexec/input-session --start-early sh -c " + shlex.quote(command),
                    setup=self.bridge_stand_in(bridge))
                self.assertIn("gate=plain|XMODIFIERS=@im=none|\nexit=4\nleft=0\n", r.stdout)

    @unittest.skipUnless(guestns.available() and shutil.which("ibus-daemon"), "needs root, unshare and IBus")
    def test_an_early_command_that_ends_first_ends_the_session(self):
        # A bridge that never becomes ready: the command's end is the
        # session's, and the bridge goes with it.
        programs = guestns.install_programs(TOOL, ["/usr/local/libexec/input-session"])
        r = self.run_session(programs, "sudo -u tolv -H env -u DBUS_SESSION_BUS_ADDRESS "
                             "/usr/local/libexec/input-session --start-early sh -c 'exit 6'",
                             setup=self.bridge_stand_in("#!/bin/sh\nexec sleep 600\n"))
        self.assertIn("exit=6\nleft=0\n", r.stdout)

if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
