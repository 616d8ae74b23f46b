"""The guest link opener and its relay, run as the client writes them.

A private guest (guestns) with its own network namespace holds the opener
(/usr/local/bin/xdg-open), the relay program, the browser controller stand-in
on the guest's 127.0.0.1:18500 (fake_browser_controller, which records every
open request in /_fake/log) and recording stubs for the programs the opener
hands links to. The checks run inside the guest (GUEST_SUITE) as root and
run the opener as the work and the browser account.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None
CONTROLLER = None
TOKEN = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"

GUEST_SUITE = r'''
import json, os, socket, stat, subprocess, sys, threading, time, unittest, urllib.request

WORK, BROWSER = os.environ["WORK_USER"], os.environ["BROWSER_USER"]
OPENER = "/usr/local/bin/xdg-open"
RELAY = "/usr/local/lib/browser-open-relay.mjs"
CONTROL = "http://127.0.0.1:18500"
OWNER = "0123456789abcdef01234567"
LOGIN = "89abcdef0123456789abcdef"


def log():
    with urllib.request.urlopen(CONTROL + "/_fake/log", timeout=5) as r:
        return [e for e in json.load(r) if isinstance(e, dict) and "path" in e]


def answer(status, body):
    data = json.dumps({"status": status, "body": body}).encode()
    urllib.request.urlopen(urllib.request.Request(CONTROL + "/_fake/answer", data=data, method="POST"),
                           timeout=5).read()


def records(name):
    try:
        with open("/run/rec/" + name) as f:
            return [json.loads(l) for l in f]
    except FileNotFoundError:
        return []


def opener(user, *args, env=None, stdin=b"", cwd="/"):
    environment = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": os.path.expanduser("~" + user)}
    environment.update(env or {})
    command = ["runuser", "-u", user, "--", "env", "-i"] + ["%s=%s" % kv for kv in environment.items()]
    return subprocess.run(command + [OPENER, *args], input=stdin, capture_output=True, cwd=cwd, timeout=40)


class Dispatch:
    """The dispatch checks, run as each account (below)."""
    user = None

    def setUp(self):
        self.seen = len(log())

    def new_requests(self):
        return log()[self.seen:]

    def open(self, *args, **kw):
        return opener(self.user, *args, **kw)

    def test_web_links_go_to_new(self):
        for link in ("https://example.com/a?b=1", "http://example.com/", "about:blank"):
            r = self.open(link)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([(e["path"], e["body"]) for e in self.new_requests()],
                         [("/new", {"url": "https://example.com/a?b=1", "login": ""}),
                          ("/new", {"url": "http://example.com/", "login": ""}),
                          ("/new", {"url": "about:blank", "login": ""})])

    def test_login_links(self):
        r = self.open("--login-id", LOGIN, "https://claude.ai/login")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.open("https://claude.ai/oauth", env={"LOGIN_ID": LOGIN})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = self.open("--login-id", LOGIN, "--finish-login")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([(e["path"], e["body"]) for e in self.new_requests()],
                         [("/login-open", {"url": "https://claude.ai/login", "login": LOGIN}),
                          ("/login-open", {"url": "https://claude.ai/oauth", "login": LOGIN}),
                          ("/login-finish", {"url": "", "login": LOGIN})])

    def test_invalid_input_exits_2_and_sends_nothing(self):
        for args in (["--finish-login"], ["--account-id", "0" * 23, "https://example.com/"],
                     ["--account-id", "0123456789ABCDEF01234567", "https://example.com/"],
                     ["--window", OWNER, "https://example.com/"], ["--login-id", LOGIN],
                     ["--login-id", LOGIN, "--desktop-update"], [], ["https://a.example/\tb"],
                     ["a", "b"]):
            with self.subTest(args=args):
                self.assertEqual(self.open(*args).returncode, 2)
        self.assertEqual(self.open("https://example.com/", env={"LOGIN_ID": "short"}).returncode, 2)
        self.assertEqual(self.new_requests(), [])

    def test_ids_in_any_order(self):
        r = self.open("--account-id", OWNER, "--route-id", LOGIN, "https://example.com/")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.new_requests()[0]["body"],
                         {"url": "https://example.com/", "login": "", "route": LOGIN, "account": OWNER})

    def test_link_on_standard_input(self):
        r = self.open("--stdin", stdin=b"https://example.com/from-stdin\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.new_requests()[0]["body"]["url"], "https://example.com/from-stdin")

    def test_claude_links_reach_the_desktop_never_the_controller(self):
        before = len(records("claude-desktop-open"))
        r = self.open("claude://claude.ai/chat/1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(records("claude-desktop-open")[before:],
                         [{"user": WORK, "args": ["claude://claude.ai/chat/1"], "stdin": ""}])
        sent = self.new_requests()
        self.assertEqual([e["path"] for e in sent], ["/desktop-focus"])
        self.assertNotIn("claude://", json.dumps(sent))

    def test_tailnet_links(self):
        before = len(records("tailnet"))
        self.assertEqual(self.open("tailscale:login?x=1").returncode, 0)
        self.assertEqual(records("tailnet")[before:],
                         [{"user": WORK, "args": ["--browser-return"], "stdin": "tailscale:login?x=1"}])
        self.assertEqual(self.new_requests(), [])

    def test_registered_application_scheme(self):
        before = len(records("desktop-app-open"))
        r = self.open("figma://file/1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(records("desktop-app-open")[before:],
                         [{"user": WORK, "args": ["--stdin"], "stdin": "figma://file/1"}])

    def test_files_and_unknown_schemes_go_to_the_file_service(self):
        before = len(records("desktop-files"))
        os.makedirs("/srv/work/docs", exist_ok=True)
        os.chmod("/srv/work", 0o777)
        self.assertEqual(self.open("docs/a.txt", cwd="/srv/work").returncode, 0)
        self.assertEqual(self.open("zoommtg:join?id=1").returncode, 0)
        self.assertEqual(self.open("/srv/work/docs").returncode, 0)
        got = records("desktop-files")[before:]
        self.assertEqual([(g["args"], g["cwd"]) for g in got],
                         [(["--open", "docs/a.txt"], "/srv/work"), (["--open", "zoommtg:join?id=1"], "/"),
                          (["--open", "/srv/work/docs"], "/")])
        self.assertEqual(self.new_requests(), [])

    def test_account_scope(self):
        runtime = "/run/desk-" + self.user
        os.makedirs(runtime, exist_ok=True)
        before = len(records("route-open"))
        for scope, link, want in [("%s node\n" % OWNER, "https://example.com/n", 3),
                                  ("%s shared\n" % OWNER, "https://example.com/s", 0),
                                  ("nothex shared\n", "https://example.com/x", 2)]:
            with open(runtime + "/account-scope", "w") as f:
                f.write(scope)
            self.assertEqual(self.open(link, env={"XDG_RUNTIME_DIR": runtime}).returncode, want, scope)
        self.assertEqual(records("route-open")[before:],
                         [{"user": self.user, "args": ["--account-id", OWNER, "--stdin"],
                           "stdin": "https://example.com/n"}])
        self.assertEqual([(e["path"], e["body"]) for e in self.new_requests()],
                         [("/new", {"url": "https://example.com/s", "login": "", "account": OWNER})])

    def test_desktop_update_links(self):
        session = {"XDG_RUNTIME_DIR": "/run/desktop-session"}
        for link, path in [("https://docs.claude.com/docs/desktop-linux#update", "/desktop-update"),
                           ("https://docs.claude.com:443/docs/zh-CN/desktop-linux/?a=1#update",
                            "/desktop-update"),
                           ("https://docs.claude.com/docs/desktop-linux#updates", "/new"),
                           ("https://docs.claude.com/docs/x/y/desktop-linux#update", "/new"),
                           ("https://docs.claude.com:8443/docs/desktop-linux#update", "/new")]:
            seen = len(log())
            self.assertEqual(self.open(link, env=session).returncode, 0, link)
            self.assertEqual([e["path"] for e in log()[seen:]], [path], link)
        # Outside the Claude Desktop session it is an ordinary page.
        seen = len(log())
        self.open("https://docs.claude.com/docs/desktop-linux#update")
        self.assertEqual([e["path"] for e in log()[seen:]], ["/new"])
        self.assertEqual(self.open("--desktop-update").returncode, 0)

    def test_independent_account_desktops_use_their_own_handlers(self):
        home = "/srv/profiles/%s/.local/share/desktop-profiles/p%s/home" % (self.user, self.user)
        os.makedirs(home, exist_ok=True)
        runtime = "/run/desktop-p" + self.user
        os.makedirs(runtime, exist_ok=True)
        before = len(records("gio"))
        env = {"HOME": home, "XDG_RUNTIME_DIR": runtime}
        for link in ("https://example.com/own", "claude://x"):
            self.assertEqual(self.open(link, env=env).returncode, 0, link)
        # Another desktop's runtime directory is refused; ids skip the rule.
        self.assertEqual(self.open("https://example.com/own", env=dict(env, XDG_RUNTIME_DIR="/run")).returncode, 1)
        self.assertEqual(self.open("--login-id", LOGIN, "https://claude.ai/login", env=env).returncode, 0)
        self.assertEqual(records("gio")[before:],
                         [{"user": self.user, "args": ["open", "https://example.com/own"], "stdin": ""},
                          {"user": self.user, "args": ["open", "claude://x"], "stdin": ""}])
        self.assertEqual([e["path"] for e in self.new_requests()], ["/login-open"])

    def test_a_refusal_is_printed_and_exits_1(self):
        answer(409, "tab  limit\n reached")
        r = self.open("https://example.com/busy")
        self.assertEqual((r.returncode, r.stdout.decode()), (1, "ERR:409 tab limit reached\n"))


class AsBrowser(Dispatch, unittest.TestCase):
    user = BROWSER


class AsWork(Dispatch, unittest.TestCase):
    user = WORK


class RelaySocket(unittest.TestCase):
    """The work account's requests pass the relay socket, which runs the
    relay as the browser account for each connection."""

    def setUp(self):
        os.makedirs("/run/browser-open-relay", mode=0o755, exist_ok=True)
        self.path = "/run/browser-open-relay/relay.sock"
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chown(self.path, *[getattr(__import__("pwd").getpwnam(WORK), k) for k in ("pw_uid", "pw_gid")])
        os.chmod(self.path, 0o600)
        self.server.listen(8)
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections += 1
            subprocess.Popen(["runuser", "-u", BROWSER, "--", "/usr/bin/node", RELAY], stdin=conn, stdout=conn)
            conn.close()

    def tearDown(self):
        self.server.close()
        os.unlink(self.path)

    def test_through_the_relay(self):
        seen = len(log())
        r = opener(WORK, "https://example.com/relayed")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.connections, 1)
        self.assertEqual([(e["path"], e["body"]["url"]) for e in log()[seen:]],
                         [("/new", "https://example.com/relayed")])
        # The browser account itself posts directly.
        r = opener(BROWSER, "https://example.com/direct")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.connections, 1)

    def test_a_session_in_an_account_network_asks_for_the_update_over_the_relay(self):
        # The Claude Desktop session bound to a node runs with no new
        # privileges: the update link goes over the relay, never to sudo or
        # the account's route.
        runtime = "/run/desktop-session"
        os.makedirs(runtime, exist_ok=True)
        with open(runtime + "/account-scope", "w") as f:
            f.write("%s node\n" % OWNER)
        try:
            seen, routed = len(log()), len(records("route-open"))
            environment = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": os.path.expanduser("~" + WORK),
                           "XDG_RUNTIME_DIR": runtime}
            command = (["runuser", "-u", WORK, "--", "setpriv", "--no-new-privs", "env", "-i"]
                       + ["%s=%s" % kv for kv in environment.items()]
                       + [OPENER, "https://docs.claude.com/docs/desktop-linux#update"])
            r = subprocess.run(command, capture_output=True, cwd="/", timeout=40)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual([e["path"] for e in log()[seen:]], ["/desktop-update"])
            self.assertEqual(records("route-open")[routed:], [])
        finally:
            os.unlink(runtime + "/account-scope")


class RelayProgram(unittest.TestCase):
    def relay(self, data):
        r = subprocess.run(["runuser", "-u", BROWSER, "--", "/usr/bin/node", RELAY], input=data,
                           capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode()

    def test_answers(self):
        seen = len(log())
        self.assertEqual(self.relay(b'{"path":"/desktop-focus"}\n'), (0, "OK\n"))
        self.assertEqual(self.relay(json.dumps({"path": "/new", "url": "https://e.example/",
                                                "route": "", "account": OWNER}).encode()), (0, "OK\n"))
        self.assertEqual([(e["path"], e["body"]) for e in log()[seen:]],
                         [("/desktop-focus", {"url": "", "login": ""}),
                          ("/new", {"url": "https://e.example/", "login": "", "account": OWNER})])

    def test_refusals(self):
        seen = len(log())
        big = json.dumps({"path": "/new", "url": "https://e.example/" + "a" * 16384}).encode()
        for data, line in [(big, "ERR:0 request too large\n"),
                           (b'{"path":"/vault"}', "ERR:0 invalid relay path\n"),
                           (b'{"path":"/new/../vault"}', "ERR:0 invalid relay path\n"),
                           (b"not json\n", "ERR:0 invalid relay request\n")]:
            self.assertEqual(self.relay(data), (1, line), data[:40])
        self.assertEqual(log()[seen:], [])
        answer(500, "x" * 400)
        self.assertEqual(self.relay(b'{"path":"/new","url":"https://e.example/"}'), (1, "ERR:500 " + "x" * 256 + "\n"))

    def test_no_token_no_request(self):
        os.rename("/etc/workbench/browser-control.json", "/etc/workbench/.control")
        try:
            self.assertEqual(self.relay(b'{"path":"/new","url":"https://e.example/"}'),
                             (1, "ERR:0 browser controller unavailable\n"))
        finally:
            os.rename("/etc/workbench/.control", "/etc/workbench/browser-control.json")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
'''

STUB = r"""#!/usr/bin/python3 -I
import json, os, pwd, sys
data = "" if sys.stdin.isatty() else sys.stdin.read()
with open("/run/rec/%(name)s", "a") as f:
    f.write(json.dumps({"user": pwd.getpwuid(os.getuid()).pw_name, "args": sys.argv[1:], "stdin": data}) + "\n")
sys.exit(%(status)d)
"""

FILES_STUB = r"""#!/usr/bin/python3 -I
import json, os, pwd, sys
with open("/run/rec/desktop-files", "a") as f:
    f.write(json.dumps({"user": pwd.getpwuid(os.getuid()).pw_name, "args": sys.argv[1:],
                        "cwd": os.getcwd()}) + "\n")
"""

# The controller stand-in is bound into /run before the guest gets its own
# /tmp: the build folder may lie below the host's.
SCRIPT = r"""
install -m 0755 /dev/null /run/fake-browser-controller
mount --bind %(controller)s /run/fake-browser-controller
mount -t tmpfs tmpfs /tmp
install -d -m 0755 /run/rec
for name in claude-desktop-open tailnet desktop-app-open desktop-files route-open gio; do
  install -m 0666 /dev/null "/run/rec/$name"
done
printf '%%s ALL=(ALL) NOPASSWD: ALL\n' %(work)s >/etc/sudoers.d/work-all
chmod 0440 /etc/sudoers.d/work-all
%(programs)s
install -d -m 0755 /usr/local/libexec /usr/local/lib/desktop-apps /usr/local/lib/account-routes/0123456789abcdef01234567
printf 'figma 0123456789abcdef01234567\n' >/usr/local/lib/desktop-apps/schemes
stub() {
  install -m 0755 /dev/stdin "$1"
}
stub /usr/local/libexec/claude-desktop-open <<'STUB_END'
%(claude_open)s
STUB_END
stub /usr/local/bin/tailnet <<'STUB_END'
%(tailnet)s
STUB_END
stub /usr/local/bin/desktop-app-open <<'STUB_END'
%(app_open)s
STUB_END
stub /usr/local/libexec/desktop-files <<'STUB_END'
%(files)s
STUB_END
stub /usr/local/bin/gio <<'STUB_END'
%(gio)s
STUB_END
stub /usr/local/lib/account-routes/0123456789abcdef01234567/open <<'STUB_END'
%(route)s
STUB_END
printf '{"token": "%(token)s", "workspace": "/srv/work"}\n' >/etc/workbench/browser-control.json
chgrp %(browser)s /etc/workbench/browser-control.json
chmod 0640 /etc/workbench/browser-control.json
export SUITE_FILE="$(mktemp /tmp/.suite-XXXXXXXX.py)"
cat > "$SUITE_FILE" <<'GUEST_SUITE_END'
%(suite)s
GUEST_SUITE_END
inner="$(mktemp /tmp/.inner-XXXXXXXX.sh)"
cat > "$inner" <<'INNER_END'
ip link set lo up
mkfifo /tmp/.controller-in
/run/fake-browser-controller --token %(token)s --listen 127.0.0.1:18500 </tmp/.controller-in >/tmp/.controller-out 2>&1 &
controller=$!
exec 9>/tmp/.controller-in
for i in $(seq 100); do [ -s /tmp/.controller-out ] && break; sleep 0.05; done
WORK_USER=%(work)s BROWSER_USER=%(browser)s timeout 400 /usr/bin/python3 "$SUITE_FILE" %(tests)s
rc=$?
exec 9>&-
wait $controller
exit $rc
INNER_END
exec unshare -n bash "$inner"
"""


PROGRAMS = [("/usr/local/bin/xdg-open", "/usr/local/bin/.xdg-open.new", "OPEN_URL"),
            ("/usr/local/lib/browser-open-relay.mjs", None, "BROWSER_OPEN_RELAY"),
            ("/etc/sudoers.d/claude-desktop-open", None, None), ("/etc/sudoers.d/desktop-apps", None, None)]


def rewritten_programs(profile_dir):
    """The programs as the scripts rewritten for the profile write them."""
    texts = {}
    for name in ("claude-desktop-provision", "desktop-app-support"):
        script = subprocess.run([TOOL, "script", name, "--profile", profile_dir], capture_output=True,
                                check=True).stdout.decode()
        for path, written, marker in PROGRAMS:
            if marker:
                m = re.search(r"sudo tee %s >/dev/null <<'%s'\n(.*?\n)%s\n" % (re.escape(written or path), marker,
                                                                                marker), script, re.S)
                if m:
                    texts[path] = m.group(1)
            else:
                m = re.search(r"printf '%%s\\n' (.*?) \| sudo tee %s >/dev/null\n" % re.escape(path), script)
                if m:
                    texts[path] = "".join(line + "\n" for line in shlex.split(m.group(1)))
    assert sorted(texts) == sorted(p for p, _, _ in PROGRAMS), sorted(texts)
    return texts


def install_texts(texts):
    lines = []
    for path, text in texts.items():
        mode = "0755" if text.startswith("#!") else "0440" if path.startswith("/etc/sudoers.d/") else "0644"
        assert "\nGUEST_PROGRAM_END\n" not in "\n" + text
        lines.append("install -d -m 0755 %s" % shlex.quote(os.path.dirname(path)))
        lines.append("install -m %s /dev/stdin %s <<'GUEST_PROGRAM_END'\n%sGUEST_PROGRAM_END"
                     % (mode, shlex.quote(path), text))
    return "\n".join(lines) + "\n"


def run_suite(work="tolv", browser="tolv-browser", texts=None, tests=()):
    if texts is None:
        programs = guestns.install_programs(TOOL, [p for p, _, _ in PROGRAMS])
        programs += "chmod 0440 /etc/sudoers.d/claude-desktop-open /etc/sudoers.d/desktop-apps\n"
    else:
        programs = install_texts(texts)
    # The tailnet program's rule comes with the browser services.
    programs += ("printf '%s ALL=(%s) NOPASSWD: /usr/local/bin/tailnet --browser-return\\n' >"
                 "/etc/sudoers.d/tailnet-return\nchmod 0440 /etc/sudoers.d/tailnet-return\n" % (browser, work))
    script = SCRIPT % {
        "work": work, "browser": browser, "programs": programs, "token": TOKEN, "controller": CONTROLLER,
        "tests": " ".join(tests),
        "suite": GUEST_SUITE,
        "claude_open": STUB % {"name": "claude-desktop-open", "status": 0},
        "tailnet": STUB % {"name": "tailnet", "status": 0},
        "app_open": STUB % {"name": "desktop-app-open", "status": 0},
        "route": STUB % {"name": "route-open", "status": 3},
        "files": FILES_STUB,
        "gio": STUB % {"name": "gio", "status": 0},
    }
    return guestns.run(script, accounts=(work, browser), timeout=450)


@unittest.skipUnless(guestns.available() and os.path.exists("/usr/bin/node"), "needs root, unshare and node")
class OpenerTest(unittest.TestCase):
    def check(self, r):
        sys.stderr.write(r.stderr[-20000:])
        self.assertEqual(r.returncode, 0, r.stderr[-6000:])
        self.assertRegex(r.stderr, r"\nOK\n")

    def test_opener_and_relay(self):
        self.check(run_suite())

    def test_rewritten_for_a_profile(self):
        folder = tempfile.mkdtemp(prefix="opener-profile-")
        try:
            texts = rewritten_programs(guestns.write_profile(folder))
        finally:
            os.unlink(os.path.join(folder, "guest-profile.json"))
            os.rmdir(folder)
        self.assertIn('"-u", "sam42"', texts["/usr/local/bin/xdg-open"])
        self.assertIn("getpwnam('robin07')", texts["/usr/local/bin/xdg-open"])
        self.check(run_suite("sam42", "robin07", texts,
                             ["AsWork.test_web_links_go_to_new", "AsWork.test_claude_links_reach_the_desktop_never_the_controller",
                              "AsBrowser.test_claude_links_reach_the_desktop_never_the_controller",
                              "AsBrowser.test_registered_application_scheme", "RelaySocket", "RelayProgram.test_answers"]))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    CONTROLLER = sys.argv.pop(1)
    guestns.main()
