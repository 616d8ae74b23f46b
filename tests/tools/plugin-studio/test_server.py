"""The plugin studio's server over standard input and output, run as
`python3 server.py` in a temporary home with its drafts, submissions and
catalogue folders pointed at temporary paths.

The server is named by PLUGIN_STUDIO_SERVER (ctest sets it to the default
plugin's server.py in the source tree).
"""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SERVER = os.environ.get("PLUGIN_STUDIO_SERVER") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "assets", "plugins", "defaults", "tolv-plugin",
    "server.py")

TOOL_NAMES = ["search_plugins", "plugin_get_guide", "plugin_scaffold", "plugin_validate", "plugin_submit_draft",
              "plugin_list_drafts"]


def tree(folder):
    """Relative path -> (mode, sha256) of every file below folder."""
    out = {}
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (stat.S_IMODE(os.lstat(path).st_mode),
                                                      hashlib.sha256(f.read()).hexdigest())
    return out


class StudioCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="plugin-studio-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.drafts = os.path.join(self.home, "drafts")
        self.submissions = os.path.join(self.home, "submissions")
        self.catalog = os.path.join(self.home, "market-catalog.json")
        self.env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "PLUGIN_DRAFTS_DIR": self.drafts,
            "PLUGIN_SUBMISSIONS_DIR": self.submissions,
            "PLUGIN_MARKET_CATALOG": self.catalog,
        }

    # -- protocol helpers

    def exchange(self, messages):
        """Sends the lines, closes the input, returns the decoded replies."""
        data = "".join((m if isinstance(m, str) else json.dumps(m)) + "\n" for m in messages)
        done = subprocess.run([sys.executable, SERVER], input=data.encode("utf-8"), capture_output=True,
                              env=self.env, cwd=self.home, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]

    def call_raw(self, tool, arguments=None):
        params = {"name": tool}
        if arguments is not None:
            params["arguments"] = arguments
        replies = self.exchange([{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": params}])
        self.assertEqual(len(replies), 1)
        result = replies[0]["result"]
        self.assertEqual(len(result["content"]), 1)
        self.assertEqual(result["content"][0]["type"], "text")
        return result

    def call(self, tool, arguments=None):
        result = self.call_raw(tool, arguments)
        self.assertNotIn("isError", result, result["content"][0]["text"])
        text = result["content"][0]["text"]
        try:
            return json.loads(text)
        except ValueError:
            return text

    def fail_text(self, tool, arguments=None):
        result = self.call_raw(tool, arguments)
        self.assertIs(result.get("isError"), True, result)
        return result["content"][0]["text"]

    # -- draft helpers

    def draft(self, name):
        return os.path.join(self.drafts, name)

    def scaffold(self, name, **args):
        args["name"] = name
        return self.call("plugin_scaffold", args)

    def manifest(self, name):
        with open(os.path.join(self.draft(name), "extension.json"), encoding="utf-8") as f:
            return json.load(f)

    def write_manifest(self, name, manifest):
        with open(os.path.join(self.draft(name), "extension.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2)

    def write_file(self, name, rel, content, mode=None):
        path = os.path.join(self.draft(name), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        if mode is not None:
            os.chmod(path, mode)

    def validate(self, name):
        return self.call("plugin_validate", {"name": name})


class Protocol(StudioCase):
    def test_base_methods(self):
        replies = self.exchange([
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}},
            "",
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            "not json",
            {"jsonrpc": "2.0", "id": "two", "method": "initialize"},
            {"jsonrpc": "2.0", "id": 3, "method": "resources/list"},
            {"jsonrpc": "2.0", "id": 4, "method": "ping"},
            {"jsonrpc": "2.0", "id": 5, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "nope", "arguments": {}}},
        ])
        self.assertEqual([r["id"] for r in replies], [1, "two", 3, 4, 5, 6], "the notification gets nothing")
        self.assertEqual(replies[0]["result"], {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                                                "serverInfo": {"name": "plugin-studio", "version": "0.1.0"}})
        self.assertEqual(replies[1]["result"]["protocolVersion"], "2024-11-05")
        self.assertEqual(replies[2]["error"], {"code": -32601, "message": "method not found"})
        self.assertEqual(replies[3]["result"], {})
        tools = replies[4]["result"]["tools"]
        self.assertEqual([t["name"] for t in tools], TOOL_NAMES)
        for tool in tools:
            self.assertEqual(tool["_meta"]["ui"]["visibility"], ["model"], tool["name"])
            self.assertEqual(tool["inputSchema"]["type"], "object")
            # Texts that agents see stay free of the words the workbench
            # refuses in tool texts.
            words = re.findall(r"[a-z0-9]+", json.dumps(tool).lower())
            self.assertFalse({"tolv", "guest", "vm"} & set(words), tool["name"])
            self.assertNotIn("virtual machine", json.dumps(tool).lower())
        self.assertIn("search_plugins", tools[2]["description"], "scaffolding points at the search first")
        self.assertEqual(replies[5]["result"], {"content": [{"type": "text", "text": "unknown tool: nope"}],
                                                "isError": True})

    def test_guide(self):
        raw = self.call_raw("plugin_get_guide", {"topic": "mcp"})["content"][0]["text"]
        self.assertIsInstance(json.loads(raw), str, "every result is JSON, the guide a JSON text")
        whole = self.call("plugin_get_guide")
        sections = [self.call("plugin_get_guide", {"topic": t}) for t in ("overview", "mcp", "view", "settings")]
        self.assertEqual(whole, "\n\n".join(sections))
        self.assertIn("extension.json", sections[0])
        self.assertIn("ui/initialize", sections[2])
        self.assertIn("LD_", sections[3])
        self.assertEqual(self.fail_text("plugin_get_guide", {"topic": "api"}),
                         "unknown topic; choose from overview, mcp, view, settings")


class Scaffold(StudioCase):
    def test_view_template(self):
        result = self.scaffold("echo-kit", template="mcp-with-view-python")
        files = ["extension.json", "icon.svg", "server.py", "view/index.html", "view/style.css", "view/app.js"]
        self.assertEqual(result, {
            "name": "echo-kit", "draft_dir": self.draft("echo-kit"), "template": "mcp-with-view-python",
            "files": files,
            "next_step": "Edit the files in draft_dir, then run plugin_validate and plugin_submit_draft.",
        })
        self.assertEqual(sorted(tree(self.draft("echo-kit"))), sorted(files))
        with open(os.path.join(self.draft("echo-kit"), "extension.json"), encoding="utf-8") as f:
            raw = f.read()
        manifest = json.loads(raw)
        self.assertEqual(raw, json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        self.assertEqual(list(manifest), ["name", "displayName", "version", "description", "icon", "target",
                                          "permissions", "categories", "contributes"])
        self.assertEqual(manifest["displayName"], "Echo Kit")
        self.assertEqual(manifest["version"], "0.1.0")
        self.assertEqual(manifest["description"], "Custom extension for Echo Kit.")
        self.assertEqual(manifest["target"], "workspace")
        self.assertEqual(manifest["contributes"], {
            "mcpServers": [{"id": "main", "command": ["python3", "server.py"]}],
            "views": [{"id": "panel", "title": "Echo Kit", "icon": "icon.svg", "entry": "view/index.html",
                       "server": "main"}],
        })
        mode = stat.S_IMODE(os.stat(os.path.join(self.draft("echo-kit"), "server.py")).st_mode)
        self.assertEqual(mode, 0o755)
        with open(os.path.join(self.draft("echo-kit"), "view", "index.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("<h1>Echo Kit</h1>", page)
        self.assertIn('src="app.js"', page)
        self.assertIn('href="style.css"', page)

    def test_the_starter_tool_answers(self):
        for template, program in (("mcp-python", [sys.executable, "server.py"]), ("mcp-node", ["node", "server.js"])):
            name = "tick-" + template.split("-")[1]
            self.scaffold(name, template=template, description="Echoes a note.")
            lines = [
                {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
                {"jsonrpc": "2.0", "method": "notifications/initialized"},
                {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": name.replace("-", "_") + "_run", "arguments": {"message": "hi"}}},
                {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": name + "_run"}},
                {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "other"}},
                {"jsonrpc": "2.0", "id": 5, "method": "initialize", "params": {}},
            ]
            done = subprocess.run(program, input="".join(json.dumps(m) + "\n" for m in lines).encode(),
                                  capture_output=True, cwd=self.draft(name), timeout=30)
            replies = [json.loads(l) for l in done.stdout.decode().splitlines()]
            self.assertEqual([r["id"] for r in replies], [1, 2, 3, 4, 5], template)
            tool = replies[0]["result"]["tools"][0]
            self.assertEqual(tool["name"], name.replace("-", "_") + "_run")
            self.assertEqual(tool["description"], "Echoes a note.")
            text = replies[1]["result"]["content"][0]["text"]
            self.assertRegex(text, r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00\] hi$", template)
            self.assertEqual(replies[2]["result"]["content"][0]["text"], "unknown tool: " + name + "_run")
            self.assertIs(replies[2]["result"]["isError"], True)
            self.assertTrue(replies[3]["result"]["isError"])
            self.assertEqual(replies[4]["result"]["serverInfo"], {"name": name, "version": "0.1.0"})

    def test_overwrite(self):
        self.scaffold("echo-kit", template="mcp-with-view-python")
        self.write_file("echo-kit", "server.py", "# edited\n", 0o755)
        before = tree(self.draft("echo-kit"))
        self.assertEqual(self.fail_text("plugin_scaffold", {"name": "echo-kit", "template": "mcp-python"}),
                         "draft 'echo-kit' already exists at " + self.draft("echo-kit")
                         + "; pass overwrite=true to replace it")
        self.assertEqual(tree(self.draft("echo-kit")), before, "the first draft is unchanged")
        self.assertIn("already exists", self.fail_text("plugin_scaffold", {"name": "echo-kit", "overwrite": "false"}))
        result = self.scaffold("echo-kit", template="mcp-node", overwrite=True)
        self.assertEqual(result["files"], ["extension.json", "icon.svg", "server.js"])
        self.assertEqual(sorted(tree(self.draft("echo-kit"))), ["extension.json", "icon.svg", "server.js"])
        self.assertEqual([n for n in os.listdir(self.drafts) if n.startswith(".")], [])

    def test_overwrite_never_follows_a_link(self):
        outside = os.path.join(self.home, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep.txt"), "w") as f:
            f.write("keep")
        os.makedirs(self.drafts)
        os.symlink(outside, self.draft("linked"))
        self.assertEqual(self.fail_text("plugin_scaffold", {"name": "linked", "overwrite": True}),
                         "draft directory does not exist or is not a plain folder")
        self.assertEqual(os.listdir(outside), ["keep.txt"])
        self.assertTrue(os.path.islink(self.draft("linked")))

    def test_refusals(self):
        cases = [
            ({"name": "Echo"}, "name must be 1-40 lowercase letters, digits, or hyphens (e.g. my-tool)"),
            ({"name": "a" * 41}, "name must be 1-40 lowercase letters, digits, or hyphens (e.g. my-tool)"),
            ({"name": "a--b"}, "name must be 1-40 lowercase letters, digits, or hyphens (e.g. my-tool)"),
            ({}, "name must be 1-40 lowercase letters, digits, or hyphens (e.g. my-tool)"),
            ({"name": "ok", "template": "mcp-rust"},
             "template must be one of mcp-python, mcp-node, mcp-with-view-python"),
            ({"name": "ok", "target": "host"}, "target must be workspace or local"),
        ]
        for args, message in cases:
            self.assertEqual(self.fail_text("plugin_scaffold", args), message, args)
        self.assertFalse(os.path.exists(self.draft("ok")))

    def test_names_and_texts(self):
        self.scaffold("a", display_name="  ", description="  Does a thing.  ", target="local")
        m = self.manifest("a")
        self.assertEqual((m["displayName"], m["description"], m["target"]), ("A", "Does a thing.", "local"))
        long_name = "界" * 40  # 120 bytes: cut to 80 bytes of UTF-8
        self.scaffold("b", display_name=long_name)
        self.assertEqual(self.manifest("b")["displayName"], "界" * 26)
        self.assertTrue(self.validate("b")["ok"])


class Validate(StudioCase):
    def errors_of(self, name):
        report = self.validate(name)
        self.assertFalse(report["ok"])
        return report["errors"]

    def test_a_starter_draft_passes(self):
        self.scaffold("echo-kit", template="mcp-with-view-python")
        self.write_file("echo-kit", "data/blob.bin", b"\x00\x01binary")
        self.write_file("echo-kit", "data/latin.txt", b"caf\xe9")
        report = self.validate("echo-kit")
        self.assertTrue(report["ok"], report["errors"])
        self.assertEqual(list(report), ["ok", "name", "draft_dir", "manifest", "errors", "warnings", "tools", "files"])
        self.assertEqual(report["name"], "echo-kit")
        self.assertEqual(report["draft_dir"], self.draft("echo-kit"))
        self.assertEqual(report["manifest"], self.manifest("echo-kit"))
        self.assertEqual(report["warnings"], [])
        self.assertEqual(report["tools"], [{"name": "echo_kit_run", "description": "Custom extension for Echo Kit.",
                                            "page_only": False}])
        files = {f["path"]: f for f in report["files"]}
        self.assertEqual([f["path"] for f in report["files"]],
                         ["data/blob.bin", "data/latin.txt", "extension.json", "icon.svg", "server.py",
                          "view/app.js", "view/index.html", "view/style.css"], "walk order, folders in name order")
        for path, (_mode, digest) in tree(self.draft("echo-kit")).items():
            self.assertEqual(files[path]["sha256"], digest)
            self.assertRegex(files[path]["sha256"], r"^[0-9a-f]{64}$")
            self.assertEqual(files[path]["size"], os.path.getsize(os.path.join(self.draft("echo-kit"), path)))
        self.assertIs(files["server.py"]["text"], True)
        self.assertIs(files["data/blob.bin"]["text"], False, "a zero byte")
        self.assertIs(files["data/latin.txt"]["text"], False, "not UTF-8")

    def test_every_template_passes(self):
        for template in ("mcp-python", "mcp-node", "mcp-with-view-python"):
            name = "kit-" + str(len(template))
            self.scaffold(name, template=template)
            report = self.validate(name)
            self.assertTrue(report["ok"], (template, report["errors"]))
            self.assertEqual([t["name"] for t in report["tools"]], [name.replace("-", "_") + "_run"])

    def test_manifest_messages(self):
        self.scaffold("echo-kit", template="mcp-with-view-python")
        base = self.manifest("echo-kit")

        def view(**changes):
            m = json.loads(json.dumps(base))
            m["contributes"]["views"][0].update(changes)
            return m

        def setting(**fields):
            m = json.loads(json.dumps(base))
            s = {"id": "key", "title": "Key", "type": "string", "env": "EXAMPLE_KEY"}
            s.update(fields)
            m["contributes"]["settings"] = [s]
            return m

        def views(*items):
            m = json.loads(json.dumps(base))
            m["contributes"]["views"] = list(items)
            return m

        panel = base["contributes"]["views"][0]
        cases = [
            (views(panel, panel), "duplicate views id 'panel'"),
            (views(panel, "panel"), "views[1] must be an object"),
            (dict(base, platforms=["linux"]), "platforms is only allowed when target is 'local'"),
            (dict(base, target="local", platforms=["beos"]), "platforms must be a list of darwin, linux, or windows"),
            (view(presentation="floating", width=200), "views[0].width must be an integer between 220 and 720"),
            (view(presentation="floating", width=True), "views[0].width must be an integer between 220 and 720"),
            (view(presentation="floating", height=99), "views[0].height must be an integer between 100 and 720"),
            (view(width=300), "views[0].width is only allowed when presentation is 'floating'"),
            (view(presentation="modal"), "views[0].presentation must be 'page' or 'floating'"),
            (view(openUrls=["http://example.com/*"]), "views[0].openUrls contains an invalid URL pattern"),
            (view(openUrls=["https://localhost/"]), "views[0].openUrls contains an invalid URL pattern"),
            (view(openUrls=["https://Example.com/"]), "views[0].openUrls contains an invalid URL pattern"),
            (view(openUrls=["https://example.com/a*b"]), "views[0].openUrls contains an invalid URL pattern"),
            (view(openUrls=["https://example.com:70000/"]), "views[0].openUrls contains an invalid URL pattern"),
            (view(entry="view/index.htm"), "views[0].entry must end in .html; .htm entry pages are not served"),
            (view(entry="../index.html"), "views[0].entry must be a relative .html/.htm file path"),
            (view(server="other"), "views[0].server 'other' does not match any mcpServers id"),
            (view(title="x" * 81), "views[0].title must be a non-empty string up to 80 chars"),
            (view(extra=1), "views[0] has unknown fields: extra"),
            (dict(base, kind="guest", engines={}), "extension.json contains unknown top-level fields: engines, kind"),
            (dict(base, name="other-kit"), "manifest name 'other-kit' must match draft folder name 'echo-kit'"),
            (dict(base, name="Echo"), "name must be 1-40 lowercase letters, digits, or hyphens"),
            (dict(base, displayName="界" * 27), "displayName must be a non-empty string up to 80 characters"),
            (dict(base, version="1.0"), "version must be semantic version X.Y.Z (e.g. 0.1.0)"),
            (dict(base, description=" "), "description must be a non-empty string up to 600 characters"),
            (dict(base, icon="icon.gif"), "icon must be a relative .svg or .png path inside the extension folder"),
            (dict(base, target="Workspace"), "target must be 'workspace' or 'local'"),
            (dict(base, permissions=["disk"]),
             "permissions must be a list using only: files, commands, screen, input, network"),
            (dict(base, permissions=["files", "files"]), "permissions must not contain duplicates"),
            (dict(base, categories=["developer", "system", "files", "example"]),
             "categories may list at most 3 values from: desktop, developer, system, network, files, productivity, "
             "example"),
            (dict(base, categories=["files", "files"]), "categories must not contain duplicates"),
            (setting(type="number"), "settings[0].type must be string, secret, boolean, or choice"),
            (setting(env="PATH"), "settings[0].env 'PATH' is invalid, reserved, or duplicated"),
            (setting(env="LD_PRELOAD"), "settings[0].env 'LD_PRELOAD' is invalid, reserved, or duplicated"),
            (setting(type="secret", default="x"), "settings[0] of type secret cannot define a default value"),
            (setting(type="boolean", default="yes"), "settings[0] of type boolean default must be 'true' or 'false'"),
            (setting(type="choice"), "settings[0] of type choice requires 1-20 unique choices"),
            (setting(type="choice", choices=["a", "a"]), "settings[0] of type choice requires 1-20 unique choices"),
            (setting(type="choice", choices=["a"], default="b"), "settings[0].default must be one of choices"),
            (setting(choices=["a"]), "settings[0].choices is only valid when type is choice"),
            (setting(default="a\nb"), "settings[0].default is invalid"),
            (setting(required="yes"), "settings[0].required must be true or false"),
            (setting(title=""), "settings[0].title must be 1-80 characters"),
        ]
        for manifest, message in cases:
            self.write_manifest("echo-kit", manifest)
            report = self.validate("echo-kit")
            self.assertFalse(report["ok"], message)
            self.assertIn(message, report["errors"], message)
            self.assertEqual(report["tools"], [], "no live run after an error")

        # Stops early: the manifest is not reported.
        for manifest, message in (([1], "extension.json must be a JSON object"),
                                  (dict(base, contributes=[]), "contributes must be an object"),
                                  (dict(base, contributes={"views": {}}),
                                   "contributes.mcpServers, views, and settings must be arrays when present")):
            self.write_manifest("echo-kit", manifest)
            report = self.validate("echo-kit")
            self.assertEqual(report["errors"], [message])
            self.assertIsNone(report["manifest"])

        # Accepted forms.
        for manifest in (view(openUrls=["https://api.example.com:*/v1/*", "http://127.0.0.1:8080/"]),
                         view(presentation="floating", width=220, height=720),
                         dict(base, target="local", platforms=["linux", "windows"]),
                         setting(type="choice", choices=["a", "b"], default="b", required=True)):
            self.write_manifest("echo-kit", manifest)
            report = self.validate("echo-kit")
            self.assertTrue(report["ok"], report["errors"])

    def test_early_failures(self):
        self.assertEqual(self.validate("Bad"), {"ok": False, "errors": ["invalid draft name"], "warnings": [],
                                                "tools": [], "files": []})
        self.assertEqual(self.validate("none")["errors"], ["draft directory does not exist or is not a plain folder"])
        self.scaffold("echo-kit")
        os.remove(os.path.join(self.draft("echo-kit"), "extension.json"))
        report = self.validate("echo-kit")
        self.assertEqual(report["errors"], ["missing extension.json in draft directory"])
        self.assertEqual([f["path"] for f in report["files"]], ["icon.svg", "server.py"])
        self.assertNotIn("name", report)
        for content in ("{", '{"name": "echo-kit"} {}', '{"name": "a", "name": "b"}', '{"w": NaN}', "[" * 100000,
                        '{"description": "\\udc80"}', b"\xef\xbb\xbf{}"):
            self.write_file("echo-kit", "extension.json", content)
            errors = self.validate("echo-kit")["errors"]
            self.assertEqual(len(errors), 1)
            self.assertTrue(errors[0].startswith("extension.json is not valid JSON: "), errors)

    def test_folder_rules(self):
        self.scaffold("echo-kit")
        os.symlink("server.py", os.path.join(self.draft("echo-kit"), "link.py"))
        os.symlink("/tmp", os.path.join(self.draft("echo-kit"), "linked"))
        os.mkfifo(os.path.join(self.draft("echo-kit"), "pipe"))
        report = self.validate("echo-kit")
        self.assertEqual(report["errors"], ["only plain files are allowed: link.py",
                                            "symbolic links are not allowed: linked",
                                            "only plain files are allowed: pipe"])
        self.assertEqual([f["path"] for f in report["files"]], ["extension.json", "icon.svg", "server.py"])

    def test_file_limits(self):
        self.scaffold("echo-kit")
        many = os.path.join(self.draft("echo-kit"), "many")
        os.makedirs(many)
        for i in range(1997):  # with the three starter files: 2000
            open(os.path.join(many, "%04d" % i), "w").close()
        for skipped in (".git", "__pycache__", "sub/.pytest_cache"):
            os.makedirs(os.path.join(self.draft("echo-kit"), skipped))
            open(os.path.join(self.draft("echo-kit"), skipped, "x"), "w").close()
        report = self.validate("echo-kit")
        self.assertTrue(report["ok"], report["errors"][:3])
        self.assertEqual(len(report["files"]), 2000)
        open(os.path.join(many, "extra"), "w").close()
        report = self.validate("echo-kit")
        self.assertEqual(report["errors"], ["extension exceeds file count (2000) or size limit (100 MiB)"])
        self.assertEqual(len(report["files"]), 2000)

    def test_page_checks(self):
        self.scaffold("echo-kit", template="mcp-with-view-python")
        self.write_file("echo-kit", "view/index.html",
                        '<html><body><script>alert(1)</script><button onclick="go()">x</button>'
                        '<script src="app.js"></script></body></html>')
        self.write_file("echo-kit", "view/app.js", "const r = fetch('/x'); eval('1'); localStorage.x = 1;\n")
        self.write_file("echo-kit", "view/notes.md", "# notes")
        report = self.validate("echo-kit")
        self.assertEqual(report["errors"], [
            "view folder contains disallowed file extension: view/notes.md",
            "inline <script> is blocked by sandbox CSP in view/index.html; move JS to a separate file",
            "inline event handlers (on*=) are blocked by sandbox CSP in view/index.html",
            "disallowed sandbox API in view/app.js: eval()",
            "disallowed sandbox API in view/app.js: localStorage (use ui/setState instead)",
            "disallowed sandbox API in view/app.js: fetch() (sandboxed views cannot access network; call MCP "
            "tools instead)",
        ])
        self.assertEqual(report["warnings"], ["no script in view mentions 'ui/initialize'; views must call "
                                              "ui/initialize first"])
        os.remove(os.path.join(self.draft("echo-kit"), "view", "index.html"))
        self.assertIn("view entry file not found: view/index.html", self.validate("echo-kit")["errors"])

    def test_icon_warnings(self):
        self.scaffold("echo-kit")
        self.write_file("echo-kit", "icon.svg", "<svg>" + " " * 262144 + "</svg>")
        self.assertEqual(self.validate("echo-kit")["warnings"], ["icon file 'icon.svg' exceeds 256 KB"])
        os.remove(os.path.join(self.draft("echo-kit"), "icon.svg"))
        report = self.validate("echo-kit")
        self.assertTrue(report["ok"])
        self.assertEqual(report["warnings"], ["icon file 'icon.svg' was not found"])

    def server_case(self, name, code, target="workspace"):
        self.scaffold(name, target=target)
        self.write_file(name, "server.py", code, 0o755)
        return self.validate(name)

    def test_live_run(self):
        log_line = "starting up " + "x" * 200
        chatty = ("import sys\nprint(%r)\nfor line in sys.stdin: pass\n" % log_line)
        report = self.server_case("chatty", chatty)
        self.assertEqual(report["errors"], ["MCP server wrote non-JSON output to stdout: " + log_line[:120]])

        broken = "import sys\nsys.stderr.write('  boom: no module\\n')\nsys.exit(1)\n"
        report = self.server_case("broken", broken)
        self.assertEqual(report["errors"], ["MCP server did not return a valid initialize response: boom: no module"])

        tools = ("import json, sys\n"
                 "for line in sys.stdin:\n"
                 "    m = json.loads(line)\n"
                 "    if 'id' not in m: continue\n"
                 "    r = {'protocolVersion': '2024-11-05'} if m['id'] == 1 else {'tools': TOOLS}\n"
                 "    print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': r}), flush=True)\n")
        page_only = [{"name": "run_command", "description": "page", "_meta": {"ui": {"visibility": ["app"]}}}]
        report = self.server_case("page-tool", "TOOLS = %r\n" % page_only + tools)
        self.assertTrue(report["ok"], report["errors"])
        self.assertEqual(report["tools"], [{"name": "run_command", "description": "page", "page_only": True}])
        model = [{"name": "run_command"}, {"name": "run_command", "_meta": {"ui": {"visibility": ["app", "model"]}}},
                 {"description": "nameless"}]
        report = self.server_case("model-tool", "TOOLS = %r\n" % model + tools)
        self.assertEqual(report["errors"], ["tool name 'run_command' is reserved; choose a distinct name",
                                            "duplicate tool name 'run_command'",
                                            "tool name 'run_command' is reserved; choose a distinct name",
                                            "each tool must have a non-empty string name"])
        report = self.server_case("not-list", "TOOLS = {}\n" + tools)
        self.assertEqual(report["errors"], ["tools/list result.tools must be an array"])

        # Only the listed variables reach the server.
        self.env["SECRET_TOKEN"] = "s3"
        env_dump = ("import json, os, sys\nsys.stderr.write(json.dumps(sorted(os.environ)))\nsys.exit(1)\n")
        report = self.server_case("env-kit", env_dump)
        listed = json.loads(report["errors"][0].split(": ", 1)[1])
        self.assertTrue(set(listed) <= {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TZ"}, listed)
        self.assertIn("HOME", listed)

    def test_program_inside_the_draft(self):
        self.scaffold("self-run")
        m = self.manifest("self-run")
        m["contributes"]["mcpServers"][0]["command"] = ["server.py"]
        self.write_manifest("self-run", m)
        report = self.validate("self-run")
        self.assertTrue(report["ok"], report["errors"])
        self.assertEqual([t["name"] for t in report["tools"]], ["self_run_run"], "the draft's own file is run")
        os.chmod(os.path.join(self.draft("self-run"), "server.py"), 0o644)
        errors = self.validate("self-run")["errors"]
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0].startswith("failed to start MCP server: "), errors)

    def test_hanging_server(self):
        report = self.server_case("sleepy", "import time\ntime.sleep(60)\n")
        self.assertEqual(report["errors"], ["MCP server timed out during initialize/tools/list (10s limit)"])

    def test_missing_program(self):
        for target, key, message in (
                ("local", "warnings", "program 'no-such-runtime' is not installed in this workspace; smoke test "
                                      "deferred until installation"),
                ("workspace", "errors", "MCP command program not found: no-such-runtime")):
            name = "far-" + target
            self.scaffold(name, target=target)
            m = self.manifest(name)
            m["contributes"]["mcpServers"][0]["command"] = ["no-such-runtime", "main.x"]
            self.write_manifest(name, m)
            report = self.validate(name)
            self.assertEqual(report[key], [message])
            self.assertEqual(report["ok"], target == "local")
        m["contributes"]["mcpServers"][0]["command"] = ["${PROJECT_DIR}/run"]
        self.write_manifest(name, m)
        self.assertIn("mcpServers[0].command[0] cannot contain ${PROJECT_DIR}", self.validate(name)["errors"])


class Submit(StudioCase):
    def submitted(self, name):
        with open(os.path.join(self.submissions, name, "submission.json"), encoding="utf-8") as f:
            raw = f.read()
        record = json.loads(raw)
        self.assertEqual(raw, json.dumps(record, indent=2, ensure_ascii=False) + "\n")
        return record

    def test_submit_replace_and_list(self):
        self.scaffold("echo-kit", template="mcp-with-view-python", description="Echoes.")
        self.write_file("echo-kit", "notes/old.txt", "old")
        self.write_file("echo-kit", ".git/HEAD", "ref")
        result = self.call("plugin_submit_draft", {"name": "echo-kit", "summary": "  first " + "s" * 600})
        self.assertEqual(result, {
            "submitted": True, "id": "echo-kit", "version": "0.1.0", "target": "workspace",
            "tools": [{"name": "echo_kit_run", "description": "Echoes.", "page_only": False}], "warnings": [],
            "message": "Draft validated and submitted. Ask the user to open the Plugins panel -> Pending Drafts to "
                       "review and install.",
        })
        record = self.submitted("echo-kit")
        self.assertEqual(list(record), ["id", "name", "displayName", "version", "description", "summary", "target",
                                        "platforms", "permissions", "categories", "contributes", "submittedAt",
                                        "tools", "warnings", "files"])
        self.assertEqual(record["summary"], ("first " + "s" * 600)[:500])
        self.assertRegex(record["submittedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
        self.assertEqual(record["platforms"], [])
        self.assertEqual(record["contributes"], self.manifest("echo-kit")["contributes"])
        draft = tree(self.draft("echo-kit"))
        del draft[".git/HEAD"]
        self.assertEqual(tree(os.path.join(self.submissions, "echo-kit", "files")), draft, "same files and modes")
        self.assertEqual(sorted(f["path"] for f in record["files"]), sorted(draft))

        # A second submission replaces the first whole.
        os.remove(os.path.join(self.draft("echo-kit"), "notes", "old.txt"))
        self.write_file("echo-kit", "notes/new.txt", "new")
        self.call("plugin_submit_draft", {"name": "echo-kit"})
        files = tree(os.path.join(self.submissions, "echo-kit", "files"))
        self.assertIn("notes/new.txt", files)
        self.assertNotIn("notes/old.txt", files)
        self.assertEqual(self.submitted("echo-kit")["summary"], "")
        self.assertEqual(os.listdir(self.submissions), ["echo-kit"], "no staging or replaced folder is left")

        self.scaffold("plain-kit")
        os.makedirs(os.path.join(self.drafts, ".hidden"))
        os.makedirs(os.path.join(self.drafts, "Bad"))
        listing = self.call("plugin_list_drafts")
        self.assertEqual(listing["drafts_dir"], self.drafts)
        self.assertEqual(listing["drafts"], [
            {"name": "echo-kit", "path": self.draft("echo-kit"), "display_name": "Echo Kit", "version": "0.1.0",
             "target": "workspace", "submitted": True, "submitted_at": self.submitted("echo-kit")["submittedAt"]},
            {"name": "plain-kit", "path": self.draft("plain-kit"), "display_name": "Plain Kit", "version": "0.1.0",
             "target": "workspace", "submitted": False, "submitted_at": ""},
        ])

    def test_a_failed_check_submits_nothing(self):
        self.scaffold("echo-kit")
        self.call("plugin_submit_draft", {"name": "echo-kit", "summary": "good"})
        m = self.manifest("echo-kit")
        m["version"] = "one"
        self.write_manifest("echo-kit", m)
        text = self.fail_text("plugin_submit_draft", {"name": "echo-kit"})
        head, body = text.split("\n", 1)
        self.assertEqual(head, "validation failed; fix errors before submitting:")
        self.assertEqual(json.loads(body)["errors"], ["version must be semantic version X.Y.Z (e.g. 0.1.0)"])
        self.assertEqual(self.submitted("echo-kit")["summary"], "good", "the earlier submission stays")
        self.assertEqual(os.listdir(self.submissions), ["echo-kit"])

    def test_unwritable_submissions_root(self):
        self.scaffold("echo-kit")
        with open(self.submissions, "w") as f:
            f.write("a file where the folder should be")
        text = self.fail_text("plugin_submit_draft", {"name": "echo-kit"})
        self.assertTrue(text.startswith("failed to freeze submission snapshot: "), text)

    def test_list_without_drafts(self):
        self.assertEqual(self.call("plugin_list_drafts"), {"drafts_dir": self.drafts, "drafts": []})


class Search(StudioCase):
    def write_catalog(self, plugins, updated_at="2026-12-01T10:00:00Z"):
        with open(self.catalog, "w", encoding="utf-8") as f:
            json.dump({"plugins": plugins, "updated_at": updated_at}, f)

    def names(self, **args):
        return [m["name"] for m in self.call("search_plugins", args)["matches"]]

    def test_scoring(self):
        self.write_catalog([
            {"name": "disk-clean", "permissions": []},
            {"name": "disk", "description": "Frees space", "permissions": []},
            {"name": "sweeper", "display_name": "Clean Sweep", "permissions": []},
            {"name": "tidy", "description": "Cleans temp folders", "permissions": [], "installed": True,
             "installed_version": "1.0.0", "has_view": True, "categories": ["Files"]},
            {"name": "other", "i18n": {"fr": {"displayName": "Nettoyeur", "description": "clean disque"}},
             "permissions": []},
            {"name": "unrelated", "permissions": []},
            "not an entry",
        ])
        result = self.call("search_plugins", {"query": "  Disk-Clean "})
        self.assertEqual(result["query"], "disk-clean")
        self.assertEqual(result["total_catalog_count"], 6)
        self.assertEqual(result["catalog_updated_at"], "2026-12-01T10:00:00Z")
        # disk 100; disk-clean 40 + 40; sweeper 25; tidy 12 + 5; other 12.
        self.assertEqual([m["name"] for m in result["matches"]], ["disk", "disk-clean", "sweeper", "tidy", "other"])
        tidy = result["matches"][3]
        self.assertEqual(tidy, {"name": "tidy", "display_name": "", "version": "", "description": "Cleans temp folders",
                                "categories": ["Files"], "permissions": [], "target": "workspace", "installed": True,
                                "installed_version": "1.0.0", "supported": True, "has_view": True, "has_mcp": True})
        self.assertIn("installed", result["recommendation"])
        self.assertEqual(self.names(query="files"), ["tidy"], "a category counts as a word")
        self.assertEqual(self.names(query="clean", category="files"), ["tidy"])
        self.assertEqual(self.names(installed_only=True), ["tidy"])

        nothing = self.call("search_plugins", {"query": "zzz"})
        self.assertEqual(nothing["matches"], [])
        market = self.call("search_plugins", {"query": "sweep"})["recommendation"]
        self.assertNotEqual(market, nothing["recommendation"])
        self.assertNotEqual(market, result["recommendation"])

    def test_order_and_limits(self):
        plugins = [{"name": "p%02d" % i, "permissions": []} for i in range(40)]
        plugins[30]["installed"] = True
        plugins[7]["installed"] = True
        self.write_catalog(plugins)
        self.assertEqual(self.names()[:3], ["p07", "p30", "p00"], "installed first, each group in name order")
        self.assertEqual(len(self.names(limit="abc")), 10)
        self.assertEqual(len(self.names(limit=100)), 30)
        self.assertEqual(len(self.names(limit=0)), 1)
        self.assertEqual(len(self.names(limit="3")), 3)

    def test_missing_or_damaged_catalogue(self):
        missing = self.call("search_plugins", {"query": "disk"})
        self.assertEqual((missing["total_catalog_count"], missing["matches"], missing["catalog_updated_at"]),
                         (0, [], ""))
        for content in ("{broken", '{"plugins": {}}', "[]"):
            with open(self.catalog, "w") as f:
                f.write(content)
            damaged = self.call("search_plugins", {})
            self.assertEqual(damaged["total_catalog_count"], 0)
            self.assertEqual(damaged["recommendation"], missing["recommendation"])


if __name__ == "__main__":
    unittest.main()
