#!/usr/bin/env python3
# The guest account program over temporary login profiles: each test runs
# the program as its own process with HOME set to a fresh folder.
import hashlib
import http.server
import json
import os
import threading
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "claude_account.py")
A = "a" * 24
B = "b" * 24
SECRET = "sk-ant-secret-token"


def subject(email, org):
    return hashlib.sha256((email.strip().lower() + "\n" + org.strip()).encode()).hexdigest()


class UsageSource:
    """A stand-in for the subscription's usage API on a local port: it
    answers each request with the status and body set last, and records
    the requests it was sent (path and headers)."""

    def __init__(self):
        self.status, self.body, self.requests = 404, b"{}", []
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                source.requests.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                self.send_response(source.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(source.body)))
                self.end_headers()
                self.wfile.write(source.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, status, value):
        self.status = status
        self.body = value if isinstance(value, bytes) else json.dumps(value).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ProgramHelpers:
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.source = UsageSource()

    def tearDown(self):
        self.source.close()
        self.tmp.cleanup()

    def run_program(self, *args, base=None):
        # Usage is only ever asked of the local stand-in.
        env = dict(os.environ, HOME=self.home, ANTHROPIC_BASE_URL=self.source.url if base is None else base)
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            env.pop(name, None)
        p = subprocess.run([sys.executable, PROGRAM, *args], env=env, capture_output=True, text=True)
        self.assertNotIn(SECRET, p.stdout)
        return p.returncode, (json.loads(p.stdout) if p.returncode == 0 else None), p.stderr

    def ok(self, *args):
        code, out, err = self.run_program(*args)
        self.assertEqual(code, 0, err)
        return out

    def write(self, path, value):
        path = os.path.join(self.home, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    def sign_in(self, pid, email, org="Org", plan="max"):
        base = "" if pid == "default" else f".local/share/workbench/claude-accounts/{pid}/config/"
        account = ".claude.json" if pid == "default" else base + ".claude.json"
        creds = ".claude/.credentials.json" if pid == "default" else base + ".credentials.json"
        self.write(account, {"oauthAccount": {"emailAddress": email, "organizationName": org}, "other": 1})
        self.write(creds, {"claudeAiOauth": {"accessToken": SECRET, "refreshToken": SECRET,
                                             "subscriptionType": plan}})


class ClaudeAccountTest(ProgramHelpers, unittest.TestCase):
    def test_snapshot_reports_identity_without_credentials(self):
        self.assertEqual(self.ok("snapshot", "default"), {"logged_in": False})
        self.sign_in("default", " Dev@Example.COM ", " Org A ")
        out = self.ok("snapshot", "default")
        self.assertEqual(out, {"logged_in": True, "email": " Dev@Example.COM ", "organization": " Org A ",
                               "plan": "max", "quota": None})
        self.assertEqual(self.run_program("snapshot", "X")[0], 2)

    def quota_path(self, pid):
        if pid == "default":
            return os.path.join(self.home, ".local/share/workbench/claude-shared/default-quota.json")
        return os.path.join(self.home, f".local/share/workbench/claude-accounts/{pid}/quota.json")

    def test_usage_reads_both_windows_from_the_source_and_keeps_them(self):
        for pid in ("default", A):
            self.sign_in(pid, "a@x.io")
            s = subject("a@x.io", "Org")
            self.source.requests.clear()
            self.source.answer(200, {"five_hour": {"utilization": 37.5, "resets_at": "2030-01-01T05:00:00.5+00:00"},
                                     "seven_day": {"utilization": 120, "resets_at": "2030-01-03T00:00:00Z"},
                                     "seven_day_opus": None})
            before = int(time.time())
            out = self.ok("usage", pid, s)
            self.assertEqual(out["usage_status"], "reported", pid)
            self.assertTrue(out["logged_in"])
            self.assertEqual(out["email"], "a@x.io")
            five, seven = out["quota"]["five_hour"], out["quota"]["seven_day"]
            self.assertEqual(five["used_percentage"], 37.5)
            self.assertEqual(five["resets_at"], 1893474000)
            self.assertEqual(seven["used_percentage"], 100.0, "clamped to 100")
            self.assertEqual(seven["resets_at"], 1893628800)
            self.assertGreaterEqual(five["observed_at"], before)
            self.assertGreaterEqual(out["usage_checked_at"], before)
            # One request of the login's usage with its own token.
            self.assertEqual(len(self.source.requests), 1)
            got = self.source.requests[0]
            self.assertEqual(got["path"], "/api/oauth/usage")
            self.assertEqual(got["headers"].get("authorization"), "Bearer " + SECRET)
            self.assertEqual(got["headers"].get("anthropic-beta"), "oauth-2025-04-20")
            # Kept in the profile, privately, and reported by quotas.
            self.assertEqual(os.stat(self.quota_path(pid)).st_mode & 0o777, 0o600)
            with open(self.quota_path(pid)) as f:
                self.assertNotIn(SECRET, f.read())
            quotas = self.ok("quotas", pid, B)
            self.assertEqual(list(quotas), [pid])
            self.assertEqual(quotas[pid]["identity"], s)
            self.assertEqual(quotas[pid]["five_hour"], five)
            self.assertEqual(quotas[pid]["seven_day"], seven)
            # The snapshot carries the kept reading too.
            self.assertEqual(self.ok("snapshot", pid)["quota"]["seven_day"], seven)

    def test_usage_statuses_of_partial_empty_and_failed_readings(self):
        self.sign_in(A, "a@x.io")
        s = subject("a@x.io", "Org")
        # No window and nothing kept: unavailable; nothing is written.
        self.source.answer(200, {"five_hour": None, "seven_day": None})
        self.assertEqual(self.ok("usage", A, s)["usage_status"], "unavailable")
        self.assertFalse(os.path.exists(self.quota_path(A)))
        self.assertEqual(self.ok("quotas", A), {})
        # A failed source without a kept reading.
        for status, body in ((500, b"{}"), (401, b'{"error":"expired"}'), (200, b"not json"), (200, b"[1]")):
            self.source.answer(status, body)
            out = self.ok("usage", A, s)
            self.assertEqual(out["usage_status"], "error", (status, body))
            self.assertFalse(os.path.exists(self.quota_path(A)))
        # Both windows, then only the seven-day one: partial, and the
        # five-hour window stays as it was kept.
        self.source.answer(200, {"five_hour": {"utilization": 10, "resets_at": None},
                                 "seven_day": {"utilization": 20, "resets_at": None}})
        first = self.ok("usage", A, s)["quota"]
        self.assertEqual(first["five_hour"]["resets_at"], 0, "an unknown reset time is 0")
        self.source.answer(200, {"five_hour": None, "seven_day": {"utilization": 55, "resets_at": 1893628800}})
        out = self.ok("usage", A, s)
        self.assertEqual(out["usage_status"], "partial")
        self.assertEqual(out["quota"]["seven_day"]["used_percentage"], 55)
        kept = self.ok("quotas", A)[A]
        self.assertEqual(kept["five_hour"], first["five_hour"])
        self.assertEqual(kept["seven_day"]["used_percentage"], 55)
        # No window now: the kept reading of the identity, "cached"; a
        # failure leaves it as it was.
        self.source.answer(200, {})
        out = self.ok("usage", A, s)
        self.assertEqual(out["usage_status"], "cached")
        self.assertEqual(out["quota"]["seven_day"]["used_percentage"], 55)
        self.source.answer(503, b"")
        self.assertEqual(self.ok("usage", A, s)["usage_status"], "error")
        self.assertEqual(self.ok("quotas", A)[A], kept)
        # An unreachable source is a failure too.
        code, out, _ = self.run_program("usage", A, s, base="http://127.0.0.1:1")
        self.assertEqual((code, out["usage_status"]), (0, "error"))

    def test_usage_of_another_identity_or_without_a_token_never_asks_the_source(self):
        self.source.answer(200, {"five_hour": {"utilization": 1}, "seven_day": {"utilization": 2}})
        self.sign_in(A, "a@x.io")
        s = subject("a@x.io", "Org")
        out = self.ok("usage", A, "f" * 64)
        self.assertEqual(out["usage_status"], "identity_changed")
        self.assertEqual(out["email"], "a@x.io")
        # A sign-in without an OAuth access token has no usage windows.
        self.write(f".local/share/workbench/claude-accounts/{A}/config/.credentials.json",
                   {"claudeAiOauth": {"subscriptionType": "max"}})
        self.assertEqual(self.ok("usage", A, s)["usage_status"], "not_applicable")
        self.assertEqual(self.source.requests, [])
        self.assertEqual(self.run_program("usage", A, "x")[0], 2)
        # A reading kept for one identity is not another identity's.
        self.sign_in(A, "a@x.io")
        self.assertEqual(self.ok("usage", A, s)["usage_status"], "reported")
        self.sign_in(A, "b@x.io")
        self.assertEqual(self.ok("quotas", A), {})
        self.assertIsNone(self.ok("snapshot", A)["quota"])
        self.source.answer(200, {})
        self.assertEqual(self.ok("usage", A, subject("b@x.io", "Org"))["usage_status"], "unavailable")

    def test_usage_source_of_the_profile_settings(self):
        # Without one of the caller, the API base that the profile's Claude
        # settings give the CLI; a base that is not http(s) is ignored.
        self.sign_in(A, "a@x.io")
        s = subject("a@x.io", "Org")
        self.source.answer(200, {"five_hour": {"utilization": 5}, "seven_day": {"utilization": 6}})
        self.write(f".local/share/workbench/claude-accounts/{A}/config/settings.json",
                   {"env": {"ANTHROPIC_BASE_URL": self.source.url + "/"}})
        self.assertEqual(self.ok_base("usage", A, s)["usage_status"], "reported")
        self.assertEqual([r["path"] for r in self.source.requests], ["/api/oauth/usage"])
        code, out, _ = self.run_program("usage", A, s, base="file:///etc/passwd")
        self.assertEqual(out["usage_status"], "reported")
        self.assertEqual(len(self.source.requests), 2)

    def ok_base(self, *args):
        code, out, err = self.run_program(*args, base="")
        self.assertEqual(code, 0, err)
        return out

    def test_archive_login_copies_a_matching_sign_in_into_a_fresh_profile(self):
        self.sign_in("default", "dev@x.io")
        s = subject("dev@x.io", "Org")
        self.assertEqual(self.ok("archive-login", A, "default", "e" * 64), {"logged_in": False})
        out = self.ok("archive-login", A, "default", s)
        self.assertTrue(out["logged_in"])
        self.assertEqual(self.ok("snapshot", A)["email"], "dev@x.io")
        creds = os.path.join(self.home, f".local/share/workbench/claude-accounts/{A}/config/.credentials.json")
        self.assertEqual(os.stat(creds).st_mode & 0o777, 0o600)
        self.assertEqual(self.run_program("archive-login", A, "default", s)[0], 2)  # not fresh
        self.assertEqual(self.run_program("archive-login", "default", A, s)[0], 2)

    def test_recover_login_never_overwrites_and_refuses_defaults(self):
        self.sign_in(B, "dev@x.io")
        s = subject("dev@x.io", "Org")
        for args in (("default", B, s), (A, "default", s), (A, A, s)):
            self.assertEqual(self.run_program("recover-login", *args)[0], 2, args)
        self.assertTrue(self.ok("recover-login", A, B, s)["logged_in"])
        self.assertEqual(self.ok("snapshot", A)["email"], "dev@x.io")
        # A target with a sign-in of another identity keeps it.
        self.sign_in(A, "other@x.io")
        self.assertEqual(self.ok("recover-login", A, B, s), {"logged_in": False})
        self.assertEqual(self.ok("snapshot", A)["email"], "other@x.io")

    def test_discard_login_moves_only_unused_profiles(self):
        self.assertEqual(self.run_program("discard-login", "default")[0], 2)
        self.assertEqual(self.ok("discard-login", A), {"removed": False})
        self.write(f".local/share/workbench/claude-accounts/{A}/config/settings.json", {})
        self.assertEqual(self.ok("discard-login", A), {"removed": True})
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".local/share/workbench/claude-accounts-removed", A)))
        self.sign_in(B, "b@x.io")
        self.assertEqual(self.ok("discard-login", B), {"removed": False})

    def test_notices_name_their_key_and_drop_old_events(self):
        now = int(time.time())
        self.write(".local/share/workbench/claude-shared/notices/default.json", [
            {"key": "link:settings", "kind": "link_conflict", "message": "m", "since": now - 10 * 86400},
            {"key": "old", "kind": "removal_blocked", "since": now - 4 * 86400},
            {"key": "new", "kind": "removal_blocked", "since": now},
        ])
        out = self.ok("notices", "default", A)
        self.assertEqual(list(out), ["default"])
        self.assertEqual([n["id"] for n in out["default"]],
                         [hashlib.sha256(b"link:settings").hexdigest()[:16],
                          hashlib.sha256(b"new").hexdigest()[:16]])


# A stand-in for the official Claude CLI: it records how it was started.
STAND_IN_CLI = """#!/bin/sh
{
  printf 'args=%s\\n' "$*"
  printf 'config=%s\\n' "${CLAUDE_CONFIG_DIR-unset}"
  printf 'subject=%s\\n' "${ACCOUNT_SUBJECT-unset}"
  printf 'login=%s\\n' "${LOGIN_CONNECTION-unset}"
  printf 'browser=%s\\n' "${BROWSER-unset}"
  printf 'product=%s\\n' "$(env | grep -c '^TOLV_')"
} > "$HOME/cli-started"
cat
"""


class ClaudeAccountLaunchTest(ProgramHelpers, unittest.TestCase):
    """login, run and native start the official CLI (a stand-in on PATH)."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        with open(os.path.join(self.bin, "claude"), "w") as f:
            f.write(STAND_IN_CLI)
        os.chmod(os.path.join(self.bin, "claude"), 0o755)

    def launch(self, *args, env=None, stdin="", path=None):
        full = {"HOME": self.home, "PATH": (path or self.bin) + ":/usr/bin:/bin",
                "TOLV_CLIENT_RUNTIME": os.path.join(os.path.dirname(PROGRAM), "files/usr/local/bin/client_runtime.py")}
        full.update(env or {})
        p = subprocess.run([sys.executable, PROGRAM, *args], env=full, input=stdin,
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def started(self):
        try:
            with open(os.path.join(self.home, "cli-started")) as f:
                return dict(line.rstrip("\n").split("=", 1) for line in f)
        except FileNotFoundError:
            return None

    def test_run_starts_the_cli_for_the_selected_identity_only(self):
        self.sign_in(A, "dev@example.com", "Org")
        s = subject("dev@example.com", "Org")
        code, out, err = self.launch("run", A, "--resume", "x y", stdin="typed\n",
                                     env={"ACCOUNT_SUBJECT": s, "ACCOUNT_PROFILE_ID": A, "TOLV_X": "1"})
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "typed\n", "the CLI has the terminal's input")
        got = self.started()
        self.assertEqual(got["args"], "--resume x y")
        self.assertEqual(got["config"], os.path.join(self.home, ".local/share/workbench/claude-accounts", A, "config"))
        self.assertEqual(got["subject"], "unset")
        self.assertEqual(got["product"], "0")

        os.unlink(os.path.join(self.home, "cli-started"))
        for wrong in ({"ACCOUNT_SUBJECT": subject("other@example.com", "Org")}, {}):
            code, out, err = self.launch("run", A, env=wrong)
            self.assertEqual(code, 1)
            self.assertEqual(err, "此项目未使用所选 Claude 订阅。请检查项目配置和账号登录状态。\n")
            self.assertIsNone(self.started(), "the CLI is not started for another identity")

    def test_native_runs_the_default_profile_with_its_own_configuration(self):
        self.sign_in("default", "dev@example.com", "Org")
        code, _, err = self.launch("native", "default", "-p", "hi",
                                   env={"ACCOUNT_SUBJECT": subject("dev@example.com", "Org"),
                                        "CLAUDE_CONFIG_DIR": "/elsewhere"})
        self.assertEqual(code, 0, err)
        got = self.started()
        self.assertEqual(got["args"], "-p hi")
        self.assertEqual(got["config"], "unset")

    def test_login_opens_the_official_sign_in_for_the_profile(self):
        code, _, err = self.launch("login", B, env={"LOGIN_ID": B, "LOGIN_CONNECTION": "term-1"})
        self.assertEqual(code, 0, err)
        got = self.started()
        self.assertEqual(got["args"], "/login")
        self.assertEqual(got["config"], os.path.join(self.home, ".local/share/workbench/claude-accounts", B, "config"))
        self.assertEqual(got["login"], "unset", "the connection stays with the launcher")
        self.assertNotEqual(got["browser"], "unset", "links open through the guest's opener")

    def test_missing_or_installing_cli_is_reported(self):
        self.sign_in(A, "dev@example.com", "Org")
        s = subject("dev@example.com", "Org")
        wrapper_only = os.path.join(self.home, "nothing")
        os.makedirs(wrapper_only)
        code, _, err = self.launch("run", A, env={"ACCOUNT_SUBJECT": s}, path=wrapper_only)
        self.assertEqual((code, err), (1, "未找到官方 Claude Code CLI，请先在环境中安装后重试。\n"))
        lock = os.path.join(self.home, ".cache/workbench/claude-install")
        os.makedirs(lock)
        import fcntl
        fd = os.open(lock, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            code, _, err = self.launch("run", A, env={"ACCOUNT_SUBJECT": s})
        finally:
            os.close(fd)
        self.assertEqual((code, err), (1, "Claude Code 正在安装或更新，请等待完成后重试。\n"))
        self.assertIsNone(self.started())

    def test_a_cli_that_cannot_start_names_the_error_class(self):
        with open(os.path.join(self.bin, "claude"), "wb") as f:
            f.write(b"\x00\x01not a program")
        code, _, err = self.launch("login", "default")
        self.assertEqual(code, 1)
        self.assertEqual(err, "OSError\n准备终端或启动官方 Claude CLI 失败，请检查目录权限并同步环境组件后重试；现有登录信息已保留。\n")

    def test_a_stalled_reading_times_out_and_an_interrupted_one_exits_130(self):
        os.mkfifo(os.path.join(self.home, ".claude.json"))
        code, _, err = self.launch("snapshot", "default", env={"TOLV_CLAUDE_ACCOUNT_READ_LIMIT": "1"})
        self.assertEqual((code, err), (1, "读取 Claude 订阅状态超时，请稍后重试；现有登录信息已保留。\n"))
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin"}
        p = subprocess.Popen([sys.executable, PROGRAM, "snapshot", "default"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The reading is blocked in opening the FIFO until a writer comes;
        # wait until the program is there.
        deadline = time.time() + 30
        while time.time() < deadline:
            with open("/proc/%d/wchan" % p.pid) as f:
                if f.read() in ("wait_for_partner", "fifo_open"):
                    break
            time.sleep(0.05)
        p.send_signal(2)
        p.communicate(timeout=30)
        self.assertEqual(p.returncode, 130)

    def test_share_links_the_shared_files_and_keeps_the_profiles_own(self):
        self.write(".local/share/workbench/claude-shared/skills/one/SKILL.md", "skill")
        self.write(".local/share/workbench/claude-shared/CLAUDE.md", "shared")
        self.write(".local/share/workbench/claude-shared/settings.json", {"theme": "dark", "model": "x"})
        config = f".local/share/workbench/claude-accounts/{A}/config"
        self.write(config + "/CLAUDE.md", "own")
        self.write(config + "/settings.json", {"model": "mine"})
        out = self.ok("share", A)
        self.assertEqual(out, {"linked": ["skills"], "kept": ["CLAUDE.md"], "settings": ["theme"]})
        with open(os.path.join(self.home, config, "CLAUDE.md")) as f:
            self.assertEqual(f.read(), "own")
        with open(os.path.join(self.home, config, "settings.json")) as f:
            self.assertEqual(json.load(f), {"model": "mine", "theme": "dark"})
        self.assertEqual(self.ok("share", A)["linked"], ["skills"], "a second share changes nothing")

    def test_statusline_shows_the_plan(self):
        self.sign_in("default", "dev@example.com", "Org", plan="max")
        code, out, _ = self.launch("statusline", "default", stdin='{"model": {"display_name": "Opus"}}')
        self.assertEqual((code, out), (0, "Opus · Claude Max\n"))
        code, out, _ = self.launch("statusline", A, stdin="")
        self.assertEqual((code, out), (0, "未登录\n"))


if __name__ == "__main__":
    unittest.main()
