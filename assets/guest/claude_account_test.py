#!/usr/bin/env python3
# The guest account program over temporary login profiles: each test runs
# the program as its own process with HOME set to a fresh folder.
import hashlib
import json
import os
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


class ClaudeAccountTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_program(self, *args):
        env = dict(os.environ, HOME=self.home)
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

    def test_snapshot_reports_identity_without_credentials(self):
        self.assertEqual(self.ok("snapshot", "default"), {"logged_in": False})
        self.sign_in("default", " Dev@Example.COM ", " Org A ")
        out = self.ok("snapshot", "default")
        self.assertEqual(out, {"logged_in": True, "email": " Dev@Example.COM ", "organization": " Org A ",
                               "plan": "max", "quota": None})
        self.assertEqual(self.run_program("snapshot", "X")[0], 2)

    def test_usage_is_cached_unavailable_or_identity_changed(self):
        self.sign_in(A, "a@x.io")
        s = subject("a@x.io", "Org")
        self.assertEqual(self.ok("usage", A, s)["usage_status"], "unavailable")
        self.assertEqual(self.ok("usage", A, "f" * 64)["usage_status"], "identity_changed")
        now = int(time.time())
        self.write(f".local/share/workbench/claude-accounts/{A}/quota.json",
                   {"identity": s, "five_hour": {"used_percentage": 20, "resets_at": now + 60},
                    "observed_at": now})
        out = self.ok("usage", A, s)
        self.assertEqual(out["usage_status"], "cached")
        self.assertEqual(out["quota"]["five_hour"]["used_percentage"], 20)
        quotas = self.ok("quotas", A, B)
        self.assertEqual(list(quotas), [A])
        self.assertEqual(quotas[A]["identity"], s)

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


if __name__ == "__main__":
    unittest.main()
