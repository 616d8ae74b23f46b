"""The desktop link browser (desktop-auth-browser.py), as the client writes it.

Its rules run in-process over tables (languages, sign-in links, addresses);
its hand-overs run as a program; the account browser serves real Debian
Chromium windows on an Xvfb display in a private guest (guestns).
"""

import importlib.machinery
import importlib.util
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None
PATH = "/usr/local/lib/desktop-auth-browser.py"
HERE = os.path.dirname(os.path.abspath(__file__))
ACCOUNT_FAILED = "账号浏览器未能打开页面，请先打开此配置。"


def program_text():
    return subprocess.run([TOOL, "file", PATH], capture_output=True, check=True).stdout


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="auth-browser-")
        cls.file = os.path.join(cls.dir, "desktop_auth_browser.py")
        with open(cls.file, "wb") as f:
            f.write(program_text())
        loader = importlib.machinery.SourceFileLoader("desktop_auth_browser", cls.file)
        spec = importlib.util.spec_from_loader(loader.name, loader)
        cls.m = importlib.util.module_from_spec(spec)
        loader.exec_module(cls.m)

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.dir, True)

    def test_language_tags(self):
        for value, tag in [("zh_CN.UTF-8", "zh-CN"), ("de_DE", "de-DE"), ("pt-br", "pt-BR"), ("fr", "fr"),
                           ("fil_PH.UTF-8@latin", "fil-PH"), ("C", None), ("POSIX", None), ("C.UTF-8", None),
                           ("english", None), ("zh_CN extra", None), ("", None), ("x", None)]:
            self.assertEqual(self.m.language_tag(value), tag, value)

    def test_language_resolution_order(self):
        with tempfile.TemporaryDirectory() as d:
            runtime = os.path.join(d, "run")
            os.mkdir(runtime)
            env_file = os.path.join(d, "browser.env")
            self.m.BROWSER_ENV = env_file
            with open(env_file, "w") as f:
                f.write("OTHER=1\nBROWSER_LANG='ja_JP.UTF-8'\n")
            full = {"BROWSER_LANG": "ko_KR", "LC_ALL": "it_IT.UTF-8", "LANG": "es_ES.UTF-8"}
            with open(os.path.join(runtime, "browser-language"), "w") as f:
                f.write("zh_TW\n")
            self.assertEqual(self.m.browser_language(runtime, full), "zh-TW")
            with open(os.path.join(runtime, "browser-language"), "w") as f:
                f.write("C\n")  # not a language tag: the next source counts
            self.assertEqual(self.m.browser_language(runtime, full), "ko-KR")
            self.assertEqual(self.m.browser_language(runtime, {"LC_ALL": "it_IT"}), "ja-JP")
            os.unlink(env_file)
            self.assertEqual(self.m.browser_language(runtime, {"LC_ALL": "it_IT", "LANG": "es_ES"}), "it-IT")
            self.assertEqual(self.m.browser_language(runtime, {"LANG": "es_ES"}), "es-ES")
            self.assertEqual(self.m.browser_language(runtime, {"LANG": "POSIX"}), "en-US")
            self.assertEqual(self.m.browser_language("", {}), "en-US")

    def test_profile_languages_are_written_through_a_temporary_file(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "Default"))
            prefs = os.path.join(d, "Default", "Preferences")
            with open(prefs, "w") as f:
                json.dump({"intl": {"other": 1}, "profile": {"name": "kept"}}, f)
            self.m.set_profile_language(d, "zh-CN")
            with open(prefs) as f:
                data = json.load(f)
            self.assertEqual(data, {"intl": {"other": 1, "accept_languages": "zh-CN",
                                             "selected_languages": "zh-CN"}, "profile": {"name": "kept"}})
            self.assertEqual(stat.S_IMODE(os.stat(prefs).st_mode), 0o600)
            self.assertEqual(os.listdir(os.path.join(d, "Default")), ["Preferences"])
            # A damaged file is replaced, a missing one made.
            with open(prefs, "w") as f:
                f.write("{not json")
            self.m.set_profile_language(d, "en-US")
            with open(prefs) as f:
                self.assertEqual(json.load(f)["intl"]["accept_languages"], "en-US")
            self.m.set_profile_language(os.path.join(d, "fresh"), "fr")
            self.assertTrue(os.path.exists(os.path.join(d, "fresh", "Default", "Preferences")))

    def test_sign_in_links(self):
        with open(os.path.join(HERE, "fixtures", "sign-in-links.json")) as f:
            table = json.load(f)
        # Each row: the link, the desktop link browser's answer, and the
        # login tabs' answer (isClaudeSignIn, which allows no port at all).
        for link, sign_in, _ in table:
            self.assertEqual(self.m.sign_in_link(link), sign_in, link)

    def test_update_links_in_any_case(self):
        for link, want in [("https://docs.claude.com/docs/desktop-linux#update", True),
                           ("https://DOCS.Claude.com/docs/en/desktop-linux/#update", True),
                           ("https://docs.claude.com/docs/desktop-linux?x=1#update", True),
                           ("https://docs.claude.com/docs/desktop-linux#update ", False),
                           ("https://docs.claude.com/docs/desktop-linux", False),
                           ("http://docs.claude.com/docs/desktop-linux#update", False)]:
            self.assertEqual(self.m.update_link(link), want, link)

    def test_addresses_the_account_browser_opens(self):
        for address, want in [("", True), ("about:blank", True), ("https://example.com/a", True),
                              ("http://example.com", True), ("https://user@example.com/", False),
                              ("https://example.com/a b", False), ("file:///etc/passwd", False),
                              ("javascript:alert(1)", False), ("https://", False),
                              ("https://example.com/" + "a" * 8192, False)]:
            self.assertEqual(self.m.servable(address), want, address)

    def test_the_update_hand_over_never_asks_for_privileges(self):
        # A desktop in an account network runs with no new privileges: the
        # update link goes to the guest's opener only, and a refusal there
        # is the answer.
        calls = []

        class Ran:
            def __init__(self, code):
                self.returncode = code

        real = self.m.subprocess.run
        try:
            for code, want in [(0, True), (1, False)]:
                calls.clear()
                self.m.subprocess.run = lambda command, **kw: calls.append(list(command)) or Ran(code)
                self.assertEqual(self.m.ask_updater(), want)
                self.assertEqual(calls, [["/usr/local/bin/xdg-open", "--desktop-update"]])
        finally:
            self.m.subprocess.run = real

    def run_program(self, *args, stdin=b"", env=None):
        e = dict(os.environ)
        e.update(env or {})
        return subprocess.run(["/usr/bin/python3", "-I", self.file, *args], input=stdin, capture_output=True,
                              env=e, timeout=30)

    def test_invalid_arguments_exit_2(self):
        for args in ([], ["--serve"], ["--serve", "other"], ["ftp://example.com/"], ["https://a.example/\x01"],
                     ["https://a.example/" + "a" * 8192], ["--account-id", "0" * 23, "https://a.example/"],
                     ["--account-id", "0" * 24], ["--login-id", "0" * 24, "https://a.example/"],
                     ["--account-id", "0" * 24, "--login-id", "bad!", "https://a.example/"],
                     ["--account-id", "0" * 24, "--other"], ["--account-id", "0" * 24, "notalink"]):
            self.assertEqual(self.run_program(*args).returncode, 2, args)

    def with_stub_chromium(self, d):
        bin_dir = os.path.join(d, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(d, "launches")
        with open(os.path.join(bin_dir, "chromium"), "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os, sys\n"
                    "open(%r, 'a').write(json.dumps({'args': sys.argv[1:], 'tolv': sorted(k for k in os.environ"
                    " if k.startswith('TOLV_'))}) + '\\n')\n" % record)
        os.chmod(os.path.join(bin_dir, "chromium"), 0o755)
        return bin_dir, record

    def launches(self, record):
        with open(record) as f:
            return [json.loads(l) for l in f]

    def test_links_open_in_their_profile(self):
        with tempfile.TemporaryDirectory() as d:
            bin_dir, record = self.with_stub_chromium(d)
            runtime = os.path.join(d, "run")
            os.mkdir(runtime)
            home = os.path.join(d, "home")
            os.mkdir(home)
            env = {"PATH": bin_dir + ":/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime, "HOME": home,
                   "TOLV_TOKEN": "x", "LANG": "fr_FR.UTF-8"}
            self.assertEqual(self.run_program("https://example.com/page", env=env).returncode, 0)
            self.assertEqual(self.run_program("https://claude.ai/login", env=env).returncode, 0)
            first, second = self.launches(record)
            self.assertEqual(first["args"], ["--user-data-dir=" + home + "/.config/chromium", "--no-first-run",
                                             "--no-default-browser-check", "--disable-quic",
                                             "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                                             "--disable-blink-features=AutomationControlled", "--lang=fr-FR",
                                             "--accept-lang=fr-FR", "https://example.com/page"])
            self.assertEqual(first["tolv"], [])
            profile = second["args"][0].split("=", 1)[1]
            self.assertEqual(os.path.dirname(profile), runtime)
            self.assertTrue(os.path.basename(profile).startswith("login-"))
            self.assertEqual(second["args"][-1], "https://claude.ai/login")
            with open(os.path.join(profile, "Default", "Preferences")) as f:
                self.assertEqual(json.load(f)["intl"]["selected_languages"], "fr-FR")
            # Without Chromium the link cannot open.
            env["PATH"] = "/nonexistent"
            self.assertEqual(self.run_program("https://example.com/page", env=env).returncode, 1)

    def test_account_browser_marker_hands_links_to_its_socket(self):
        with tempfile.TemporaryDirectory() as d:
            runtime = os.path.join(d, "run")
            os.mkdir(runtime)
            open(os.path.join(runtime, "account-browser"), "w").close()
            env = {"XDG_RUNTIME_DIR": runtime}
            r = self.run_program("https://example.com/x", env=env)
            self.assertEqual((r.returncode, r.stdout.decode()), (1, ACCOUNT_FAILED + "\n"))
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(os.path.join(runtime, "account-browser.sock"))
            server.listen(1)
            got = []

            def serve():
                conn, _ = server.accept()
                got.append(conn.recv(9000))
                conn.sendall(b"1")
                conn.close()

            import threading
            t = threading.Thread(target=serve)
            t.start()
            self.assertEqual(self.run_program("https://example.com/x", env=env).returncode, 0)
            t.join(10)
            server.close()
            self.assertEqual(got, [b"https://example.com/x"])

    def test_account_requests(self):
        account = "0123456789abcdef01234567"
        self.assertEqual(self.run_program("--account-id", account, "--finish-login").returncode, 0)
        r = self.run_program("--account-id", account, "--stdin", stdin=b"https://example.com/\n")
        self.assertEqual((r.returncode, r.stdout.decode()), (1, ACCOUNT_FAILED + "\n"))


SERVE_SUITE = r'''
import os, socket, stat, subprocess, sys, time
runtime = "/run/acct"
# A lock left under the guest's earlier host name.
profile = "/home/tolv/.config/chromium"
os.makedirs(profile, exist_ok=True)
os.symlink("TOLV-EARLIER-4242", profile + "/SingletonLock")
os.symlink("earlier-cookie", profile + "/SingletonCookie")
sock = runtime + "/account-browser.sock"
env = dict(os.environ, XDG_RUNTIME_DIR=runtime, DISPLAY=":91", HOME="/home/tolv", TOLV_SECRET="x",
           LANG="de_DE.UTF-8")
p = subprocess.Popen(["/usr/local/lib/desktop-auth-browser.py", "--serve", "start"], env=env,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(200):
    if os.path.exists(sock):
        break
    time.sleep(0.05)
print("mode", oct(stat.S_IMODE(os.stat(sock).st_mode)))

def send(address):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(sock)
        s.sendall(address.encode())
        s.shutdown(socket.SHUT_WR)
        return s.recv(16)

print("blank", send("about:blank"))
print("userinfo", send("https://user@example.com/"))
print("page", send("https://example.com/"))
def browsers():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if b"--user-data-dir=/home/tolv/.config/chromium" in args and not any(a.startswith(b"--type=") for a in args):
            found.append((args, environ))
    return found

running = browsers()
print("browsers", bool(running), all(b"--lang=de-DE" in a and b"--disable-quic" in a for a, _ in running),
      any(e.startswith(b"TOLV_") for _, e in running for e in _))
prefs = "/home/tolv/.config/chromium/Default/Preferences"
import json
print("languages", json.load(open(prefs))["intl"]["accept_languages"])
lock = os.readlink("/home/tolv/.config/chromium/SingletonLock")
print("lock", lock.startswith(os.uname().nodename + "-"), lock != "TOLV-EARLIER-4242")
p.terminate()
print("exit", p.wait(timeout=15))
print("socket-left", os.path.exists(sock))
print("browsers-left", bool(browsers()))
'''


@unittest.skipUnless(guestns.available() and os.path.exists("/usr/bin/chromium") and os.path.exists("/usr/bin/Xvfb"),
                     "needs root, unshare, Chromium and Xvfb")
class AccountBrowserTest(unittest.TestCase):
    def test_serves_chromium_windows(self):
        text = program_text().decode()
        script = (guestns.install_programs(TOOL, [PATH, "/usr/local/libexec/profile-unlock"]) +
                  "mount -t tmpfs tmpfs /tmp\n"
                  "install -d -m 0700 -o tolv -g tolv /run/acct\n"
                  "cat >/run/serve.py <<'SERVE_END'\n" + SERVE_SUITE + "SERVE_END\n"
                  "cat >/run/inner.sh <<'INNER_END'\n"
                  "ip link set lo up\n"
                  "Xvfb :91 -ac -noreset -nolisten tcp >/dev/null 2>&1 &\n"
                  "x=$!\n"
                  "for i in $(seq 100); do [ -S /tmp/.X11-unix/X91 ] && break; sleep 0.05; done\n"
                  "runuser -u tolv -- /usr/bin/python3 /run/serve.py\n"
                  "rc=$?\n"
                  "kill $x; wait $x 2>/dev/null\n"
                  "exit $rc\n"
                  "INNER_END\n"
                  "exec unshare -n bash /run/inner.sh\n")
        self.assertIn("desktop-auth-browser", text)
        r = guestns.run(script, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr[-4000:])
        self.assertEqual(r.stdout.splitlines(), ["mode 0o600", "blank b'1'", "userinfo b''", "page b'1'",
                                                 "browsers True True False", "languages de-DE", "lock True True", "exit 0",
                                                 "socket-left False", "browsers-left False"], r.stderr[-4000:])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main()
