"""The client runtime, the Desktop account observation and the history
restore, as the client writes them (from the guest-scripts tool, first
argument). Each test has its own home and temporary folder.
"""

import fcntl
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))
ACCOUNT = "2f0c8a4e-1b7d-4c3a-9e55-0d1f2a3b4c5d"
ORG = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d"


def program(path):
    return subprocess.run([TOOL, "file", path], capture_output=True, check=True).stdout


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="runtime-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.home)
        os.mkdir(self.tmp)
        self.env = {"HOME": self.home, "TMPDIR": self.tmp, "PATH": os.environ["PATH"]}
        self.saved = {k: os.environ.get(k) for k in ("HOME", "TMPDIR")}
        os.environ.update({"HOME": self.home, "TMPDIR": self.tmp})
        tempfile.tempdir = None
        self.addCleanup(self.restore_env)

    def restore_env(self):
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        tempfile.tempdir = None

    def install(self, guest_path, name):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(program(guest_path))
        return path

    def load(self, guest_path, name):
        path = self.install(guest_path, name + ".py")
        loader = importlib.machinery.SourceFileLoader(name, path)
        spec = importlib.util.spec_from_loader(name, loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        return module


class RuntimeTest(Case):
    def runtime_folder(self):
        return os.path.join(self.tmp, "runtime-" + hashlib.sha256(self.home.encode()).hexdigest()[:16])

    def test_env_drops_controller_variables_and_hides_paths(self):
        script = self.install("/usr/local/bin/client_runtime.py", "client_runtime.py")
        product_bin = os.path.join(self.dir, "Tolv Tools", "bin")
        os.makedirs(product_bin)
        env = dict(self.env, TOLV_CLI_BINARY="/x", tolv_lower="1", Tolv_Mixed="1", CLAUDE_TOLV_TOKEN="s",
                   claude_tolv_other="s", LOGIN_ID="l", LOGIN_CONNECTION="", WORKBENCH_TERMINAL="t",
                   TERMINAL_COMMAND="c", ACCOUNT_SUBJECT="a", ACCOUNT_PROFILE_ID="p", KEEP_ME="yes",
                   CLAUDE_CONFIG_DIR="/home/someone/.claude",
                   PATH=product_bin + ":/usr/bin:/bin")
        r = subprocess.run(["/usr/bin/python3", "-I", script, "env"], env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        for name in ("TOLV_CLI_BINARY", "tolv_lower", "Tolv_Mixed", "CLAUDE_TOLV_TOKEN", "claude_tolv_other",
                     "LOGIN_ID", "LOGIN_CONNECTION", "WORKBENCH_TERMINAL", "TERMINAL_COMMAND", "ACCOUNT_SUBJECT",
                     "ACCOUNT_PROFILE_ID"):
            self.assertNotIn(name, seen)
        self.assertEqual(seen["KEEP_ME"], "yes")
        self.assertEqual(seen["CLAUDE_CONFIG_DIR"], "/home/someone/.claude")
        first, rest = seen["PATH"].split(":", 1)
        self.assertEqual(rest, "/usr/bin:/bin")
        folder = self.runtime_folder()
        self.assertEqual(os.path.dirname(first), os.path.join(folder, "paths"))
        self.assertRegex(os.path.basename(first), r"^[0-9a-f]{32}$")
        self.assertEqual(os.readlink(first), product_bin)
        self.assertNotIn("tolv", r.stdout.lower().replace("tolv-", ""))
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    def test_unsafe_runtime_folder(self):
        script = self.install("/usr/local/bin/client_runtime.py", "client_runtime.py")
        folder = self.runtime_folder()
        os.mkdir(folder, 0o750)
        os.chmod(folder, 0o750)
        r = subprocess.run(["/usr/bin/python3", "-I", script, "true"], env=dict(self.env, PATH="/tolv/bin:/bin"),
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "Private runtime directory unavailable"))
        if os.geteuid() == 0:
            os.chmod(folder, 0o700)
            os.chown(folder, 65534, 65534)
            r = subprocess.run(["/usr/bin/python3", "-I", script, "true"],
                               env=dict(self.env, PATH="/tolv/bin:/bin"), capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr.strip()), (1, "Private runtime directory unavailable"))

    def test_alias_conflict_and_missing_paths(self):
        rt = self.load("/usr/local/bin/client_runtime.py", "client_runtime")
        target = os.path.join(self.dir, "tolv-data")
        os.mkdir(target)
        alias = rt.path(target)
        self.assertEqual(rt.path(target), alias)
        self.assertEqual(rt.path("/usr/bin"), "/usr/bin")
        self.assertNotEqual(rt.path("/usr/bin", True), "/usr/bin")
        missing = rt.path(os.path.join(target, "later.json"))
        self.assertEqual(missing, os.path.join(alias, "later.json"))
        with open(os.path.join(target, "settings.json"), "w"):
            pass
        self.assertTrue(rt.path(os.path.join(target, "settings.json")).endswith(".json"))
        os.unlink(alias)
        os.symlink("/somewhere/else", alias)
        with self.assertRaises(rt.RuntimePathConflict) as ctx:
            rt.path(target)
        self.assertEqual(str(ctx.exception), "Runtime path is already in use")

    def test_sign_in_owner_becomes_ambiguous(self):
        rt = self.load("/usr/local/bin/client_runtime.py", "client_runtime")
        self.assertIn("claude.ai", rt.GUEST_SETTINGS["claude_sign_in_hosts"])
        config = os.path.join(self.home, ".claude")
        os.mkdir(config)
        link = ["https://claude.ai/oauth/authorize?client_id=x"]
        self.assertIsNone(rt.record_login_open(config, "term-1", ["https://example.com/oauth/authorize"]))
        self.assertIsNone(rt.record_login_open(config, "term-1", ["https://claude.ai/login"]))
        self.assertIsNone(rt.record_login_open(config, "term-1", link + link))
        self.assertEqual(rt.record_login_open(config, "term-1", link, now=1000)["owner"], "term-1")
        self.assertEqual(rt.record_login_open(config, "term-1", link, now=1001)["owner"], "term-1")
        self.assertEqual(rt.record_login_open(config, "term-2", ["https://claude.com/cai/oauth/authorize/"],
                                              now=1500)["owner"], "ambiguous")
        self.assertEqual(rt.record_login_open(config, "term-2", link, now=1500 + 901)["owner"], "term-2")
        _stamp, _subject, owner = rt.changed_login(config, None, now=1500 + 902)
        self.assertEqual(owner, None)  # no .claude.json yet: no stamp, no owner
        with open(os.path.join(self.home, ".claude.json"), "w") as f:
            json.dump({"oauthAccount": {"emailAddress": "A@b.org ", "organizationUuid": ORG}}, f)
        stamp, subject, owner = rt.changed_login(config, None, now=1500 + 902)
        self.assertIsNotNone(stamp)
        self.assertEqual(subject, hashlib.sha256(("a@b.org\n" + ORG).encode()).hexdigest())
        self.assertEqual(owner, "term-2")

    def test_codex_mailbox(self):
        rt = self.load("/usr/local/bin/client_runtime.py", "client_runtime")
        now = [100.0]
        box = rt.CodexMailbox(clock=lambda: now[0])
        self.assertEqual(box.call("send_to_codex", {"message": ""}),
                         {"error": "Provide a message of at most 8192 UTF-8 bytes."})
        self.assertEqual(box.call("send_to_codex", {"message": "é" * 4097}),
                         {"error": "Provide a message of at most 8192 UTF-8 bytes."})
        self.assertEqual(box.call("send_to_codex", "text"), {"error": "Expected a tool arguments object."})
        sent = box.call("send_to_codex", {"message": "build it"})
        self.assertEqual(sent["status"], "pending")
        self.assertEqual(box.call("send_to_codex", {"message": "again"}),
                         {"error": "A request is pending. Read its result before sending another."})
        self.assertEqual(box.codex_read(0.1), {"id": sent["request_id"], "message": "build it"})
        now[0] += 360
        result = box.call("codex_result", {"request_id": sent["request_id"]})
        self.assertEqual(result, {"request_id": sent["request_id"], "status": "failed",
                                  "answer": "No reply was received. Check the project before repeating a task."})
        self.assertNotIn("build it", json.dumps(result))
        second = box.call("send_to_codex", {"message": "next"})
        self.assertEqual(box.answer({"id": second["request_id"], "status": "done", "answer": "fine"}), {"ok": True})
        self.assertEqual(box.call("codex_result", {"request_id": second["request_id"]})["answer"], "fine")
        self.assertEqual(box.call("codex_result", {"request_id": "nope"}),
                         {"error": "Unknown request or invalid arguments."})

    def test_claude_installing(self):
        rt = self.load("/usr/local/bin/client_runtime.py", "client_runtime")
        self.assertFalse(rt.claude_installing())
        folder = os.path.join(self.home, ".cache/workbench/claude-install")
        os.makedirs(folder, 0o700)
        self.assertFalse(rt.claude_installing())
        holder = subprocess.Popen(["flock", "-x", folder, "sleep", "30"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        for _ in range(100):
            if rt.claude_installing():
                break
            subprocess.run(["sleep", "0.05"])
        self.assertTrue(rt.claude_installing())


class IdentityTest(Case):
    def observe(self, streams, extra=()):
        script = self.install("/usr/local/lib/desktop-identity.py", "desktop-identity.py")
        output = os.path.join(self.dir, "account.json")
        data = b"".join(streams)
        r = subprocess.run(["/usr/bin/python3", "-I", script, output, *extra], input=data, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        if not os.path.exists(output):
            return "absent"
        with open(output) as f:
            return json.load(f)

    def fixture(self, name):
        with open(os.path.join(HERE, "fixtures", name), "rb") as f:
            return f.read()

    def test_log_streams(self):
        self.assertEqual(self.observe([self.fixture("desktop-log-logged-in.txt")]),
                         {"logged_in": True, "email": "robin@example.org", "organization": ORG})
        self.assertEqual(self.observe([self.fixture("desktop-log-logged-out.txt")]), {"logged_in": False})
        self.assertIsNone(self.observe([self.fixture("desktop-log-reset.txt")]))
        self.assertEqual(self.observe([self.fixture("desktop-log-logged-in.txt"),
                                       self.fixture("desktop-log-logged-out.txt")]), {"logged_in": False})

    def test_long_line_cancels_the_block(self):
        text = self.fixture("desktop-log-logged-in.txt").split(b"\n")
        text.insert(3, b"    note: " + b"x" * 5000)
        self.assertEqual(self.observe([b"\n".join(text)]), "absent")
        self.assertEqual(self.observe([b"\n".join(text), self.fixture("desktop-log-logged-out.txt")]),
                         {"logged_in": False})

    def test_replaced_only_on_change(self):
        script = self.install("/usr/local/lib/desktop-identity.py", "desktop-identity.py")
        output = os.path.join(self.dir, "account.json")
        reader, writer = os.pipe()
        p = subprocess.Popen(["/usr/bin/python3", "-I", script, output], stdin=reader)
        os.close(reader)
        out = os.fdopen(writer, "wb")

        def feed(data):
            out.write(data)
            out.flush()
            for _ in range(200):
                if os.path.exists(output):
                    break
                subprocess.run(["sleep", "0.02"])
            subprocess.run(["sleep", "0.3"])
            return os.stat(output)

        first = feed(self.fixture("desktop-log-logged-out.txt"))
        second = feed(self.fixture("desktop-log-logged-out.txt"))
        self.assertEqual(first.st_ino, second.st_ino)
        third = feed(self.fixture("desktop-log-logged-in.txt"))
        self.assertNotEqual(third.st_ino, first.st_ino)
        self.assertEqual(third.st_mode & 0o777, 0o600)
        out.close()
        p.wait(10)
        self.assertFalse(os.path.exists(output + ".tmp"))


class HistoryTest(Case):
    def make_home(self):
        h = self.home
        index = os.path.join(h, ".config/Claude/claude-code-sessions")
        for user, org, sid in ((ACCOUNT, ORG, "sess-mine"), ("11111111-2222-4333-8444-555555555555", ORG, "sess-other"),
                               (ACCOUNT, ORG, "sess-shared"),
                               ("11111111-2222-4333-8444-555555555555", ORG, "sess-shared")):
            folder = os.path.join(index, user, org)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "local_%s.json" % sid + ("-" + user[:4])), "w") as f:
                json.dump({"cliSessionId": sid}, f)
            os.rename(os.path.join(folder, "local_%s.json" % sid + ("-" + user[:4])),
                      os.path.join(folder, "local_%s-%s.json" % (sid, user[:4])))
        project = os.path.join(h, ".claude/projects/-work-app")
        os.makedirs(project)
        for sid in ("sess-mine", "sess-other", "sess-shared"):
            with open(os.path.join(project, sid + ".jsonl"), "w") as f:
                f.write('{"type":"user"}\n')
        os.makedirs(os.path.join(project, "sess-mine", "subagents"))
        with open(os.path.join(project, "sess-mine", "subagents", "a.jsonl"), "w") as f:
            f.write("{}\n")
        os.makedirs(os.path.join(h, ".claude/file-history/sess-mine"))
        with open(os.path.join(h, ".claude/file-history/sess-mine/v1"), "w") as f:
            f.write("v1")
        config = os.path.join(h, ".local/share/workbench/claude-accounts/0123456789abcdef01234567/config")
        os.makedirs(config)
        return config

    def test_restores_once(self):
        history = self.load("/usr/local/lib/desktop-history.py", "desktop_history")
        config = self.make_home()
        self.assertEqual(history.recover(self.home, config, ACCOUNT, ORG), 1)
        copied = os.path.join(config, "projects/-work-app/sess-mine.jsonl")
        self.assertTrue(os.path.isfile(copied))
        self.assertFalse(os.path.exists(os.path.join(config, "projects/-work-app/sess-other.jsonl")))
        self.assertFalse(os.path.exists(os.path.join(config, "projects/-work-app/sess-shared.jsonl")))
        self.assertTrue(os.path.isfile(os.path.join(config, "projects/-work-app/sess-mine/subagents/a.jsonl")))
        self.assertTrue(os.path.isfile(os.path.join(config, "file-history/sess-mine/v1")))
        receipt = os.path.join(os.path.dirname(config), ".desktop-history-%s-%s" % (ACCOUNT, ORG))
        self.assertEqual(os.stat(receipt).st_mode & 0o777, 0o600)
        shutil.rmtree(os.path.join(config, "projects"))
        self.assertEqual(history.recover(self.home, config, ACCOUNT, ORG), 0)
        self.assertFalse(os.path.exists(copied))
        with self.assertRaises(history.HistoryError):
            history.recover(self.home, config, ACCOUNT.upper(), ORG)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)
