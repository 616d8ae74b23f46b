#!/usr/bin/env python3
"""The plugin studio: an MCP server through which coding agents find an
existing plugin before building one, and build one when none fits.

Newline-delimited JSON-RPC 2.0 on standard input and output. It searches
the market catalogue written beside this file, hands out a short authoring
guide, creates starter drafts, checks drafts (with a live test of their
server), submits frozen copies of drafts for the user's review, and lists
the drafts. It works only on the drafts and submissions folders; the
workbench checks every submission again before anything is installed.
"""

import codecs
import datetime
import hashlib
import html
import json
import os
import posixpath
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

PROTOCOL_VERSION = "2024-11-05"
SERVER_INFO = {"name": "plugin-studio", "version": "0.1.0"}
MODEL_ONLY = {"ui": {"visibility": ["model"]}}

NAME_RE = re.compile(r"[a-z0-9]+(-[a-z0-9]+)*")
VERSION_RE = re.compile(r"[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?")
ENV_RE = re.compile(r"[A-Z][A-Z0-9_]{0,63}")
FULL_HOST_RE = re.compile(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+")
URL_RE = re.compile(r"(https?)://([A-Za-z0-9.-]+)(?::(\*|[0-9]{1,5}))?(/[^\s#]*)", re.IGNORECASE)
TOKEN_SPLIT_RE = re.compile(r"[\s,;/|_\-]+")

PERMISSIONS = ("files", "commands", "screen", "input", "network")
CATEGORIES = ("desktop", "developer", "system", "network", "files", "productivity", "example")
PLATFORMS = ("darwin", "linux", "windows")
TARGETS = ("workspace", "local")
TEMPLATES = ("mcp-python", "mcp-node", "mcp-with-view-python")
RESERVED_TOOLS = (
    "run_command",
    "command_job",
    "read_local_file",
    "write_local_file",
    "edit_local_file",
    "list_local_dir",
    "search_local_files",
)
PAGE_EXTENSIONS = (
    ".html", ".htm", ".js", ".mjs", ".css", ".json", ".txt", ".svg", ".png", ".jpg", ".jpeg", ".gif", ".webp",
    ".ico", ".woff", ".woff2", ".ttf", ".otf", ".wasm",
)
RESERVED_ENV = ("HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TZ")
SKIPPED_FOLDERS = ("__pycache__", ".git", ".pytest_cache")

TOP_KEYS = ("name", "displayName", "version", "description", "icon", "target", "platforms", "permissions",
            "categories", "contributes")
CONTRIBUTES_KEYS = ("mcpServers", "views", "settings")
SERVER_KEYS = ("id", "command")
VIEW_KEYS = ("id", "title", "icon", "entry", "server", "openUrls", "presentation", "width", "height")
SETTING_KEYS = ("id", "title", "description", "type", "env", "required", "default", "choices")
SETTING_TYPES = ("string", "secret", "boolean", "choice")

MAX_FILES = 2000
MAX_TOTAL_BYTES = 104857600
MAX_ICON_BYTES = 262144
MAX_PAGE_FILE_BYTES = 20971520
LIVE_TEST_SECONDS = 10
# What the live test keeps of a server's output; the rest is read and dropped.
MAX_KEPT_STDOUT = 8 << 20
MAX_KEPT_STDERR = 64 << 10

# The live test's server sees only these of the studio's environment.
LIVE_TEST_ENV = ("HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "LC_ALL", "TZ")

SUBMITTED_MESSAGE = ("Draft validated and submitted. Ask the user to open the Plugins panel -> Pending Drafts to "
                     "review and install.")
NEXT_STEP = "Edit the files in draft_dir, then run plugin_validate and plugin_submit_draft."


# What reading a JSON file can fail with (a deeply nested value included).
READ_ERRORS = (OSError, ValueError, RecursionError)


class ToolError(Exception):
    """A failure answered as a tool result marked as an error."""


# ---------------------------------------------------------------------------
# Small helpers


def utf8_len(text):
    """Length in bytes of UTF-8, the unit of every text limit of the format."""
    return len(text.encode("utf-8", "surrogatepass"))


def cut_utf8(text, limit):
    """The longest prefix of text that is at most limit bytes of UTF-8."""
    out = text[:limit]
    while utf8_len(out) > limit:
        out = out[:-1]
    return out


def printable(text):
    """A path as read from the file system, safe to put into JSON text."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def valid_name(value):
    return isinstance(value, str) and len(value) <= 40 and NAME_RE.fullmatch(value) is not None


def valid_relative(value, extensions=None):
    """A relative path inside the plugin folder, optionally of one of the
    extensions (compared in lower case)."""
    if not isinstance(value, str) or not 1 <= utf8_len(value) <= 200:
        return False
    if any(c in value for c in "\\\0\r\n"):
        return False
    if value.startswith("/") or value.endswith("/"):
        return False
    if any(part in ("", ".", "..") for part in value.split("/")):
        return False
    if extensions is not None and not value.lower().endswith(tuple(extensions)):
        return False
    return True


def valid_url_pattern(value):
    """An openUrls pattern: https to a named host, or http to 127.0.0.1 or
    localhost, an optional port, and a path that may end in "*"."""
    if not isinstance(value, str) or not 1 <= len(value) <= 200:
        return False
    if any(c in value for c in "?@\\"):
        return False
    match = URL_RE.fullmatch(value)
    if match is None:
        return False
    scheme, host, port, path = match.groups()
    # Scheme and host are compared as written by the workbench's own check,
    # which wants them in lower case.
    if scheme != scheme.lower() or host != host.lower():
        return False
    if scheme == "http":
        if host not in ("127.0.0.1", "localhost"):
            return False
    elif host in ("127.0.0.1", "localhost") or FULL_HOST_RE.fullmatch(host) is None:
        return False
    if port is not None and port != "*" and not 1 <= int(port) <= 65535:
        return False
    if "*" in path[:-1]:
        return False
    return True


def file_extension(path):
    """The extension of a path's last element, lower-cased, from its last
    "." on; empty without a dot; the whole name for a name whose only dot
    leads."""
    last = path.rsplit("/", 1)[-1]
    dot = last.rfind(".")
    return "" if dot < 0 else last[dot:].lower()


def as_bool(value):
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes")
    return False


def as_text(value):
    return value if isinstance(value, str) else ""


def as_limit(value, default=10, low=1, high=30):
    number = None
    if isinstance(value, bool):
        number = None
    elif isinstance(value, int):
        number = value
    elif isinstance(value, float) and value.is_integer():
        number = int(value)
    elif isinstance(value, str):
        try:
            number = int(value.strip())
        except ValueError:
            number = None
    if number is None:
        return default
    return max(low, min(high, number))


def dump(value):
    return json.dumps(value, indent=2, ensure_ascii=False)


def env_folder(variable, default):
    value = os.environ.get(variable, "").strip()
    return os.path.abspath(os.path.expanduser(value or default))


def drafts_root():
    return env_folder("PLUGIN_DRAFTS_DIR", os.path.join("~", ".local", "share", "plugin-drafts"))


def submissions_root():
    return env_folder("PLUGIN_SUBMISSIONS_DIR", os.path.join("~", ".local", "share", "plugin-submissions"))


def catalog_path():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "market-catalog.json")
    return env_folder("PLUGIN_MARKET_CATALOG", default)


def is_plain_folder(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode)


def remove_entry(path):
    """Removes a folder with its content, or a file or link, never following
    links."""
    st = os.lstat(path)
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def move_into_place(stage, final, name):
    """Renames the finished staging folder to final. An existing final is
    moved aside first, put back when the rename fails, and removed after
    it succeeded (errors of that removal are ignored)."""
    old = None
    if os.path.lexists(final):
        old = os.path.join(os.path.dirname(final), ".replacing-" + name + "-" + secrets.token_hex(6))
        os.rename(final, old)
    try:
        os.rename(stage, final)
    except OSError:
        if old is not None:
            os.rename(old, final)
        raise
    if old is not None:
        try:
            remove_entry(old)
        except OSError:
            pass


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def read_json_file(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def utc_now_seconds():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()


# ---------------------------------------------------------------------------
# Search


def search_plugins(args):
    query = as_text(args.get("query")).strip().lower()
    category = as_text(args.get("category")).strip().lower()
    installed_only = as_bool(args.get("installed_only"))
    limit = as_limit(args.get("limit"))

    catalog = None
    try:
        catalog = read_json_file(catalog_path())
    except READ_ERRORS:
        catalog = None
    if not isinstance(catalog, dict) or not isinstance(catalog.get("plugins"), list):
        catalog = {"plugins": []}
    entries = [e for e in catalog["plugins"] if isinstance(e, dict)]
    updated_at = as_text(catalog.get("updated_at"))

    tokens = [t for t in TOKEN_SPLIT_RE.split(query) if t]
    scored = []
    for entry in entries:
        name = entry.get("name")
        if not isinstance(name, str) or not name:
            continue
        installed = entry.get("installed") is True
        categories = [c.lower() for c in entry.get("categories") or [] if isinstance(c, str)] \
            if isinstance(entry.get("categories"), list) else []
        if installed_only and not installed:
            continue
        if category and category not in categories:
            continue
        if tokens:
            lname = name.lower()
            display = as_text(entry.get("display_name")).lower()
            texts = [as_text(entry.get("description")).lower()]
            i18n = entry.get("i18n")
            if isinstance(i18n, dict):
                for text in i18n.values():
                    if isinstance(text, dict):
                        texts.append(as_text(text.get("displayName")).lower())
                        texts.append(as_text(text.get("description")).lower())
            score = 0
            for token in tokens:
                if token == lname:
                    score += 100
                elif token in lname:
                    score += 40
                elif token in display or token in categories:
                    score += 25
                elif any(token in text for text in texts):
                    score += 12
            if score == 0:
                continue
        else:
            score = 10 if installed else 1
        if installed:
            score += 5
        scored.append((score, name, entry, installed))
    scored.sort(key=lambda item: (-item[0], item[1]))

    matches = []
    for _score, name, entry, installed in scored[:limit]:
        matches.append({
            "name": name,
            "display_name": as_text(entry.get("display_name")),
            "version": as_text(entry.get("version")),
            "description": as_text(entry.get("description")),
            "categories": [c for c in entry.get("categories") or [] if isinstance(c, str)]
            if isinstance(entry.get("categories"), list) else [],
            "permissions": [p for p in entry.get("permissions") or [] if isinstance(p, str)]
            if isinstance(entry.get("permissions"), list) else [],
            "target": as_text(entry.get("target")) or "workspace",
            "installed": installed,
            "installed_version": as_text(entry.get("installed_version")),
            "supported": entry.get("supported") is not False,
            "has_view": entry.get("has_view") is True,
            "has_mcp": entry.get("has_mcp") is not False,
        })

    if any(m["installed"] for m in matches):
        recommendation = ("A matching plugin is already installed. Use its tools; if they are not available, ask the "
                          "user to turn it on in the Plugins panel instead of building a new one.")
    elif matches:
        recommendation = ("Matching plugins exist in the market. Recommend that the user install one of them from "
                          "the Plugins panel instead of building a duplicate.")
    elif not entries:
        recommendation = ("The market catalogue is empty or still loading. Ask the user to refresh the plugin market "
                          "and search again, or build a plugin if they want one now.")
    else:
        recommendation = ("Nothing in the market matches. To build one: read plugin_get_guide, create a draft with "
                          "plugin_scaffold, edit it, then run plugin_validate and plugin_submit_draft.")
    return {
        "query": query,
        "category": category,
        "catalog_updated_at": updated_at,
        "total_catalog_count": len(entries),
        "matches": matches,
        "recommendation": recommendation,
    }


# ---------------------------------------------------------------------------
# Guide

GUIDE = {
    "overview": """# Plugins: overview

A plugin is a folder holding an `extension.json` manifest, an optional stdio MCP server and optional sandboxed
sidebar pages (views).

Workflow:
1. Call `search_plugins` first. Build a plugin only when nothing installed or in the market fits.
2. `plugin_scaffold` creates a starter draft; edit its files.
3. `plugin_validate` checks the draft and runs its server once; fix every error it reports.
4. `plugin_submit_draft` freezes a copy for review. The user reviews and installs it from the Plugins panel of the
   workbench; nothing is installed before that.

Required keys of `extension.json`:
- `name`: 1-40 characters of lower-case letters, digits and single hyphens (`^[a-z0-9]+(-[a-z0-9]+)*$`); it must
  equal the draft folder's name.
- `version`: semantic version X.Y.Z (e.g. `0.1.0`).
- `description`: a non-empty text of at most 600 characters.
- `target`: `"workspace"` (the plugin runs in this workspace beside the agent) or `"local"` (the plugin runs on the
  user's own computer and the user confirms each call).
- `permissions`: a list using only `files`, `commands`, `screen`, `input`, `network` (may be empty, no repeats).
- `contributes`: an object with at most one entry in `mcpServers` (`{"id", "command"}`), optional `views` and
  optional `settings`; at least one server or one view.

Optional keys:
- `displayName`: up to 80 characters.
- `icon`: a relative `.svg` or `.png` file of at most 256 KB inside the folder.
- `categories`: up to 3 of `desktop`, `developer`, `system`, `network`, `files`, `productivity`, `example`.
- `platforms`: `darwin`, `linux`, `windows`; only allowed with target `local`.

Unknown keys are refused everywhere, at every level. Text limits count bytes of UTF-8. A draft holds at most 2000
files and 100 MiB; only plain files and folders (no symbolic links).""",
    "mcp": """# The MCP server

- It speaks newline-delimited JSON-RPC 2.0 on standard input and output: one JSON message per line. It never logs
  to standard output (write logs to standard error); any other line on standard output fails the check.
- It implements `initialize`, `tools/list`, `tools/call` and `ping`, and does not answer notifications (messages
  without an `id`). It ends when its input ends.
- Tool names and descriptions say only what the tool does. Do not reuse the reserved names `run_command`,
  `command_job`, `read_local_file`, `write_local_file`, `edit_local_file`, `list_local_dir`, `search_local_files`.
- Tool visibility through `_meta.ui.visibility`: absent or `["model", "app"]` for the agent and the page; `["app"]`
  for the page only; `["model"]` for the agent only.
- Keep arguments short: calls of `local` plugins are refused when their arguments pass 4000 bytes or hold invisible
  control characters, so pass large content through files.
- Command arguments (after the program) may use `${PROJECT_DIR}` for the active project folder; the program itself
  may not.""",
    "view": """# Views (sidebar pages)

- A page runs in a frame sandboxed to scripts only, without same-origin.
- Scripts only in separate `.js` or `.mjs` files in the entry page's folder; no inline scripts, no inline event
  handlers (`on...=`). Inline styles and data images are allowed.
- No network requests (no fetch or XMLHttpRequest), no eval or function constructors, no workers, no local storage,
  no alert or window opening. Call the plugin's MCP tools instead.
- Only static files with these extensions are served, each at most 20 MiB: .html .htm .js .mjs .css .json .txt .svg
  .png .jpg .jpeg .gif .webp .ico .woff .woff2 .ttf .otf .wasm. The entry is a relative `.html` file.
- The page talks JSON-RPC 2.0 with the workbench through `postMessage` to its parent window. First call
  `ui/initialize` with `{"protocolVersion": 1}`; it returns the protocol version, plugin, view, presentation, theme
  (`scheme` and `tokens`), locale and the saved state.
- `"presentation": "floating"` with optional `width` (220-720) and `height` (100-720) opens the page as a movable
  floating panel.
- Methods: `tools/list`, `tools/call` (`name`, `arguments`), `ui/setState` (at most 64 KiB), `ui/resize`,
  `ui/notify` (`message`, `tone` "info" or "error"), `ui/confirm` (`title`, `message`, `confirmLabel`, `danger`),
  `ui/copy` (at most 64 KiB), `ui/openUrl` (only URLs allowed by the view's `openUrls`).
- `openUrls` patterns: `https://` and a lower-case host name with a dot, or `http://127.0.0.1` / `http://localhost`;
  an optional port (`:8080` or `:*`); a path that may end in `*`.
- Notifications from the workbench: `ui/themeChanged` and `ui/visibilityChanged`.
- Theme token names: paper, ink, strong, muted, line, chrome, hover, selected, accent, link, focus, input, button,
  button-ink, success, danger. Apply them as CSS variables (e.g. `--paper`).""",
    "settings": """# Settings

Up to 20 settings in `contributes.settings`; their values reach the server as environment variables, never as
arguments. Example:

```json
"settings": [
  {"id": "base-url", "title": "Base URL", "type": "string", "env": "EXAMPLE_BASE_URL",
   "default": "https://api.example.com"},
  {"id": "api-key", "title": "API key", "type": "secret", "env": "EXAMPLE_API_KEY", "required": true}
]
```

- Keys: `id`, `title` (1-80 characters), `description` (at most 500), `type`, `env`, `required` (true or false),
  `default`, `choices`.
- Types: `string`; `secret` (stored encrypted, no default); `boolean` (default "true" or "false"); `choice` (1 to 20
  distinct `choices`, the default one of them).
- `env` matches `^[A-Z][A-Z0-9_]{0,63}$`, is unique in the plugin, is not one of HOME, USER, LOGNAME, SHELL, PATH,
  LANG, LC_ALL, TZ, and does not begin with `LD_` or `DYLD_`.
- A default is a text of at most 8192 characters without line breaks.""",
}
GUIDE_ORDER = ("overview", "mcp", "view", "settings")


def plugin_get_guide(args):
    topic = args.get("topic")
    if topic is None or topic == "":
        return "\n\n".join(GUIDE[t] for t in GUIDE_ORDER)
    if not isinstance(topic, str) or topic not in GUIDE:
        raise ToolError("unknown topic; choose from overview, mcp, view, settings")
    return GUIDE[topic]


# ---------------------------------------------------------------------------
# Starter drafts

STARTER_ICON = """<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
  <rect x="4" y="4" width="56" height="56" rx="14" fill="#3a6ea5"/>
  <rect x="18" y="18" width="28" height="28" rx="6" fill="none" stroke="#ffffff" stroke-width="4"/>
  <circle cx="32" cy="32" r="6" fill="#ffffff"/>
</svg>
"""

PYTHON_SERVER = '''#!/usr/bin/env python3
"""The MCP server of this plugin: newline-delimited JSON-RPC 2.0 on
standard input and output. Logs go to standard error, never to standard
output."""

import datetime
import json
import sys

TOOL = __TOOL__
SERVER_INFO = {"name": __NAME__, "version": "0.1.0"}
TOOLS = [
    {
        "name": TOOL,
        "description": __DESCRIPTION__,
        "inputSchema": {
            "type": "object",
            "properties": {"message": {"type": "string", "description": "Text to echo back."}},
        },
    }
]


def call_tool(name, arguments):
    if name != TOOL:
        return {"content": [{"type": "text", "text": "unknown tool: " + str(name)}], "isError": True}
    message = arguments.get("message") if isinstance(arguments, dict) else None
    if not isinstance(message, str) or not message:
        message = "ready"
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    return {"content": [{"type": "text", "text": "[" + now + "] " + message}]}


def handle(method, params):
    if method == "initialize":
        version = params.get("protocolVersion") or "2024-11-05"
        return {"protocolVersion": version, "capabilities": {"tools": {}}, "serverInfo": SERVER_INFO}, None
    if method == "tools/list":
        return {"tools": TOOLS}, None
    if method == "tools/call":
        return call_tool(params.get("name"), params.get("arguments") or {}), None
    if method == "ping":
        return {}, None
    return None, {"code": -32601, "message": "method not found"}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        params = message.get("params")
        result, error = handle(message.get("method"), params if isinstance(params, dict) else {})
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if error is not None:
            reply["error"] = error
        else:
            reply["result"] = result
        sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
'''

NODE_SERVER = '''#!/usr/bin/env node
// The MCP server of this plugin: newline-delimited JSON-RPC 2.0 on standard
// input and output. Logs go to standard error, never to standard output.
"use strict";

const readline = require("readline");

const SERVER_INFO = { name: __NAME__, version: "0.1.0" };
const TOOL = __TOOL__;
const TOOLS = [
  {
    name: TOOL,
    description: __DESCRIPTION__,
    inputSchema: {
      type: "object",
      properties: { message: { type: "string", description: "Text to echo back." } },
    },
  },
];

function callTool(name, args) {
  if (name !== TOOL) {
    return { content: [{ type: "text", text: "unknown tool: " + String(name) }], isError: true };
  }
  let message = args && typeof args.message === "string" ? args.message : "";
  if (!message) message = "ready";
  const now = new Date().toISOString().replace(/\\.\\d{3}Z$/, "+00:00");
  return { content: [{ type: "text", text: "[" + now + "] " + message }] };
}

function handle(method, params) {
  switch (method) {
    case "initialize":
      return {
        result: {
          protocolVersion: params.protocolVersion || "2024-11-05",
          capabilities: { tools: {} },
          serverInfo: SERVER_INFO,
        },
      };
    case "tools/list":
      return { result: { tools: TOOLS } };
    case "tools/call":
      return { result: callTool(params.name, params.arguments || {}) };
    case "ping":
      return { result: {} };
    default:
      return { error: { code: -32601, message: "method not found" } };
  }
}

const input = readline.createInterface({ input: process.stdin, terminal: false });
input.on("line", (line) => {
  line = line.trim();
  if (!line) return;
  let message;
  try {
    message = JSON.parse(line);
  } catch (err) {
    return;
  }
  if (message === null || typeof message !== "object" || Array.isArray(message) || !("id" in message)) return;
  const params = message.params && typeof message.params === "object" ? message.params : {};
  const answer = handle(message.method, params);
  process.stdout.write(JSON.stringify(Object.assign({ jsonrpc: "2.0", id: message.id }, answer)) + "\\n");
});
'''

VIEW_HTML = """<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{title}</title>
  <link rel="stylesheet" href="style.css">
  <script type="module" src="app.js"></script>
</head>
<body>
  <main>
    <h1>{title}</h1>
    <button id="refresh" type="button">Refresh</button>
    <pre id="output">Loading...</pre>
  </main>
</body>
</html>
"""

VIEW_CSS = """:root {
  color-scheme: light dark;
}

body {
  margin: 0;
  padding: 16px;
  font: 14px/1.5 system-ui, sans-serif;
  background: var(--paper, #ffffff);
  color: var(--ink, #1f2328);
}

h1 {
  margin: 0 0 12px;
  font-size: 16px;
  color: var(--strong, #0b0d10);
}

button {
  padding: 6px 12px;
  border: 1px solid var(--line, #d0d7de);
  border-radius: 6px;
  background: var(--button, #f6f8fa);
  color: var(--button-ink, #1f2328);
  cursor: pointer;
}

button:hover {
  background: var(--hover, #eaeef2);
}

button:focus-visible {
  outline: 2px solid var(--focus, #0969da);
}

pre {
  margin: 12px 0 0;
  padding: 10px;
  border: 1px solid var(--line, #d0d7de);
  border-radius: 6px;
  background: var(--input, #f6f8fa);
  color: var(--muted, #59636e);
  white-space: pre-wrap;
  word-break: break-word;
}
"""

VIEW_JS = """// The page's side of the workbench's page protocol: JSON-RPC 2.0 over
// window messages with the parent window.
const TOOL = __TOOL__;
const pending = new Map();
let nextId = 1;

function request(method, params) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.parent.postMessage({ jsonrpc: "2.0", id, method, params: params || {} }, "*");
  });
}

function applyTheme(theme) {
  if (!theme || typeof theme !== "object") return;
  const tokens = theme.tokens || {};
  for (const [name, value] of Object.entries(tokens)) {
    document.documentElement.style.setProperty("--" + name, String(value));
  }
  if (theme.scheme === "light" || theme.scheme === "dark") {
    document.documentElement.style.colorScheme = theme.scheme;
  }
}

window.addEventListener("message", (event) => {
  if (event.source !== window.parent) return;
  const message = event.data;
  if (!message || typeof message !== "object" || message.jsonrpc !== "2.0") return;
  if (message.id !== undefined && pending.has(message.id)) {
    const waiter = pending.get(message.id);
    pending.delete(message.id);
    if (message.error) waiter.reject(new Error(message.error.message || "request failed"));
    else waiter.resolve(message.result);
    return;
  }
  if (message.method === "ui/themeChanged") applyTheme(message.params);
});

const output = document.getElementById("output");

async function refresh() {
  try {
    const result = await request("tools/call", { name: TOOL, arguments: { message: "view refresh" } });
    const parts = (result && result.content) || [];
    output.textContent = parts.filter((part) => part.type === "text").map((part) => part.text).join("\\n");
  } catch (err) {
    output.textContent = "Error: " + err.message;
  }
}

async function start() {
  try {
    const info = await request("ui/initialize", { protocolVersion: 1 });
    applyTheme(info && info.theme);
  } catch (err) {
    output.textContent = "Error: " + err.message;
    return;
  }
  document.getElementById("refresh").addEventListener("click", refresh);
  await refresh();
}

start();
"""


def fill(template, values):
    """The template with each placeholder replaced in one pass, so that a
    value holding a placeholder's text stays as it is."""
    return re.sub("|".join(values), lambda m: values[m.group(0)], template)


def title_from_name(name):
    return " ".join(word[:1].upper() + word[1:] for word in name.split("-"))


def starter_files(name, template, display_name, description, target):
    tool = name.replace("-", "_") + "_run"
    server_file = "server.js" if template == "mcp-node" else "server.py"
    server = {"id": "main", "command": ["node", "server.js"] if template == "mcp-node" else ["python3", "server.py"]}
    contributes = {"mcpServers": [server]}
    if template == "mcp-with-view-python":
        contributes["views"] = [{
            "id": "panel",
            "title": display_name,
            "icon": "icon.svg",
            "entry": "view/index.html",
            "server": "main",
        }]
    manifest = {
        "name": name,
        "displayName": display_name,
        "version": "0.1.0",
        "description": description,
        "icon": "icon.svg",
        "target": target,
        "permissions": [],
        "categories": ["developer"],
        "contributes": contributes,
    }
    literal = json.dumps if template == "mcp-node" else repr
    code = fill(NODE_SERVER if template == "mcp-node" else PYTHON_SERVER,
                {"__NAME__": literal(name), "__TOOL__": literal(tool), "__DESCRIPTION__": literal(description)})
    files = [
        ("extension.json", dump(manifest) + "\n", 0o644),
        ("icon.svg", STARTER_ICON, 0o644),
        (server_file, code, 0o755),
    ]
    if template == "mcp-with-view-python":
        files += [
            ("view/index.html", VIEW_HTML.format(title=html.escape(display_name)), 0o644),
            ("view/style.css", VIEW_CSS, 0o644),
            ("view/app.js", fill(VIEW_JS, {"__TOOL__": json.dumps(tool)}), 0o644),
        ]
    return files


def plugin_scaffold(args):
    name = args.get("name")
    if not valid_name(name):
        raise ToolError("name must be 1-40 lowercase letters, digits, or hyphens (e.g. my-tool)")
    template = args.get("template")
    if template is None or template == "":
        template = "mcp-python"
    if template not in TEMPLATES:
        raise ToolError("template must be one of mcp-python, mcp-node, mcp-with-view-python")
    target = args.get("target")
    if target is None or target == "":
        target = "workspace"
    if target not in TARGETS:
        raise ToolError("target must be workspace or local")
    display_name = as_text(args.get("display_name")).strip() or title_from_name(name)
    display_name = cut_utf8(display_name, 80).strip()
    description = (as_text(args.get("description")).strip()
                   or "Custom extension for " + display_name + ".").strip()
    overwrite = as_bool(args.get("overwrite"))

    root = drafts_root()
    draft_dir = os.path.join(root, name)
    try:
        os.makedirs(root, exist_ok=True)
    except OSError as exc:
        raise ToolError("cannot create the drafts folder: " + str(exc))
    exists = os.path.lexists(draft_dir)
    if exists and not overwrite:
        raise ToolError("draft '" + name + "' already exists at " + draft_dir + "; pass overwrite=true to replace it")
    if exists and not is_plain_folder(draft_dir):
        # Never remove through a link: the drafts root is the only place the
        # studio deletes in.
        raise ToolError("draft directory does not exist or is not a plain folder")

    files = starter_files(name, template, display_name, description, target)
    stage = None
    try:
        stage = os.path.join(root, ".scaffold-" + name + "-" + secrets.token_hex(6))
        os.mkdir(stage, 0o777)
        for rel, content, mode in files:
            path = os.path.join(stage, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(content)
            os.chmod(path, mode & ~current_umask() if mode == 0o644 else mode)
        move_into_place(stage, draft_dir, name)
        stage = None
    except OSError as exc:
        raise ToolError("cannot write the draft: " + str(exc))
    finally:
        if stage is not None:
            try:
                remove_entry(stage)
            except OSError:
                pass
    return {
        "name": name,
        "draft_dir": draft_dir,
        "template": template,
        "files": [rel for rel, _content, _mode in files],
        "next_step": NEXT_STEP,
    }


# ---------------------------------------------------------------------------
# Draft list


def plugin_list_drafts(_args):
    root = drafts_root()
    subs = submissions_root()
    drafts = []
    try:
        names = sorted(os.listdir(root))
    except OSError:
        names = []
    for name in names:
        if name.startswith(".") or not valid_name(name):
            continue
        path = os.path.join(root, name)
        if not is_plain_folder(path):
            continue
        submitted_at = ""
        try:
            record = read_json_file(os.path.join(subs, name, "submission.json"))
            if isinstance(record, dict):
                submitted_at = as_text(record.get("submittedAt"))
        except READ_ERRORS:
            submitted_at = ""
        manifest = {}
        try:
            manifest = read_json_file(os.path.join(path, "extension.json"))
        except READ_ERRORS:
            manifest = {}
        if not isinstance(manifest, dict):
            manifest = {}
        drafts.append({
            "name": name,
            "path": path,
            "display_name": as_text(manifest.get("displayName")),
            "version": as_text(manifest.get("version")),
            "target": as_text(manifest.get("target")),
            "submitted": bool(submitted_at),
            "submitted_at": submitted_at,
        })
    return {"drafts_dir": root, "drafts": drafts}


# ---------------------------------------------------------------------------
# Checks


class WalkLimit(Exception):
    pass


def record_file(path):
    """Size, SHA-256 and text flag of a plain file, read without following
    a link."""
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError("not a plain file")
        digest = hashlib.sha256()
        decoder = codecs.getincrementaldecoder("utf-8")()
        size = 0
        text = True
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
            digest.update(chunk)
            if text:
                if b"\0" in chunk:
                    text = False
                else:
                    try:
                        decoder.decode(chunk)
                    except UnicodeDecodeError:
                        text = False
        if text:
            try:
                decoder.decode(b"", final=True)
            except UnicodeDecodeError:
                text = False
    return size, digest.hexdigest(), text


def allowed_path(rel):
    """A path the workbench's review copy takes: UTF-8, at most 200 bytes,
    no backslash."""
    try:
        data = rel.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return len(data) <= 200 and b"\\" not in data


def walk_draft(draft_dir):
    """The draft's plain files in walk order, and the errors found."""
    files = []
    errors = []
    total = [0]

    def visit(folder, prefix):
        try:
            with os.scandir(folder) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as exc:
            errors.append("cannot read folder " + (printable(prefix) or ".") + ": " + str(exc))
            return
        for entry in entries:
            rel = prefix + entry.name
            try:
                st = os.lstat(entry.path)
            except OSError as exc:
                errors.append("cannot read " + printable(rel) + ": " + str(exc))
                continue
            if stat.S_ISLNK(st.st_mode):
                if os.path.isdir(entry.path):
                    errors.append("symbolic links are not allowed: " + printable(rel))
                else:
                    errors.append("only plain files are allowed: " + printable(rel))
                continue
            if stat.S_ISDIR(st.st_mode):
                if entry.name in SKIPPED_FOLDERS:
                    continue
                if not allowed_path(rel):
                    errors.append("file paths must be UTF-8, at most 200 bytes and without backslashes: "
                                  + printable(rel))
                    continue
                visit(entry.path, rel + "/")
                continue
            if not stat.S_ISREG(st.st_mode):
                errors.append("only plain files are allowed: " + printable(rel))
                continue
            if not allowed_path(rel):
                errors.append("file paths must be UTF-8, at most 200 bytes and without backslashes: "
                              + printable(rel))
                continue
            if len(files) >= MAX_FILES or total[0] + st.st_size > MAX_TOTAL_BYTES:
                raise WalkLimit()
            try:
                size, digest, text = record_file(entry.path)
            except OSError as exc:
                errors.append("cannot read " + printable(rel) + ": " + str(exc))
                continue
            if total[0] + size > MAX_TOTAL_BYTES:
                raise WalkLimit()
            total[0] += size
            files.append({"path": rel, "size": size, "sha256": digest, "text": text})

    try:
        visit(draft_dir, "")
    except WalkLimit:
        errors.append("extension exceeds file count (2000) or size limit (100 MiB)")
    return files, errors


def early_failure(errors, files):
    return {"ok": False, "errors": errors, "warnings": [], "tools": [], "files": files}


def unknown_keys(obj, allowed):
    return ", ".join(sorted(str(k) for k in obj if k not in allowed))


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_item(label, idx, item, allowed, errors):
    """The item's place ("views[0]"), or None when it is not an object."""
    where = label + "[" + str(idx) + "]"
    if not isinstance(item, dict):
        errors.append(where + " must be an object")
        return None
    extra = unknown_keys(item, allowed)
    if extra:
        errors.append(where + " has unknown fields: " + extra)
    return where


def check_id(where, label, value, ids, errors):
    if not valid_name(value):
        errors.append(where + ".id is invalid")
    elif value in ids:
        errors.append("duplicate " + label + " id '" + value + "'")
    else:
        ids.append(value)


def check_manifest(m, expected_name, errors):
    """The manifest checks; False when they had to stop early."""
    if not isinstance(m, dict):
        errors.append("extension.json must be a JSON object")
        return False
    extra = unknown_keys(m, TOP_KEYS)
    if extra:
        errors.append("extension.json contains unknown top-level fields: " + extra)
    name = m.get("name")
    if not valid_name(name):
        errors.append("name must be 1-40 lowercase letters, digits, or hyphens")
    elif name != expected_name:
        errors.append("manifest name '" + name + "' must match draft folder name '" + expected_name + "'")
    if "displayName" in m:
        value = m["displayName"]
        if not isinstance(value, str) or not value.strip() or utf8_len(value) > 80:
            errors.append("displayName must be a non-empty string up to 80 characters")
    version = m.get("version")
    if not isinstance(version, str) or VERSION_RE.fullmatch(version) is None:
        errors.append("version must be semantic version X.Y.Z (e.g. 0.1.0)")
    description = m.get("description")
    if not isinstance(description, str) or not description.strip() or utf8_len(description) > 600:
        errors.append("description must be a non-empty string up to 600 characters")
    icon = m.get("icon")
    if icon is not None and icon != "" and not valid_relative(icon, (".svg", ".png")):
        errors.append("icon must be a relative .svg or .png path inside the extension folder")
    target = m.get("target")
    if target not in TARGETS:
        errors.append("target must be 'workspace' or 'local'")
    if "platforms" in m:
        platforms = m["platforms"]
        if target == "workspace":
            errors.append("platforms is only allowed when target is 'local'")
        elif not isinstance(platforms, list) or any(p not in PLATFORMS for p in platforms):
            errors.append("platforms must be a list of darwin, linux, or windows")
    permissions = m.get("permissions")
    if not isinstance(permissions, list) or any(p not in PERMISSIONS for p in permissions):
        errors.append("permissions must be a list using only: files, commands, screen, input, network")
    elif len(set(permissions)) != len(permissions):
        errors.append("permissions must not contain duplicates")
    if "categories" in m:
        categories = m["categories"]
        if not isinstance(categories, list) or len(categories) > 3 or any(c not in CATEGORIES for c in categories):
            errors.append("categories may list at most 3 values from: desktop, developer, system, network, files, "
                          "productivity, example")
        elif len(set(categories)) != len(categories):
            errors.append("categories must not contain duplicates")

    contributes = m.get("contributes")
    if not isinstance(contributes, dict):
        errors.append("contributes must be an object")
        return False
    extra = unknown_keys(contributes, CONTRIBUTES_KEYS)
    if extra:
        errors.append("contributes contains unknown fields: " + extra)
    if any(key in contributes and not isinstance(contributes[key], list) for key in CONTRIBUTES_KEYS):
        errors.append("contributes.mcpServers, views, and settings must be arrays when present")
        return False
    servers = contributes.get("mcpServers") or []
    views = contributes.get("views") or []
    settings = contributes.get("settings") or []
    if not servers and not views:
        errors.append("contributes must define at least one mcpServer or one view")
    if len(servers) > 1:
        errors.append("at most one entry in contributes.mcpServers is currently supported")

    server_ids = []
    for idx, server in enumerate(servers):
        where = check_item("mcpServers", idx, server, SERVER_KEYS, errors)
        if where is None:
            continue
        check_id(where, "mcpServers", server.get("id"), server_ids, errors)
        command = server.get("command")
        if not isinstance(command, list) or not command or any(not isinstance(w, str) or not w for w in command):
            errors.append(where + ".command must be a non-empty array of strings")
        elif "${PROJECT_DIR}" in command[0]:
            errors.append(where + ".command[0] cannot contain ${PROJECT_DIR}")

    view_ids = []
    for idx, view in enumerate(views):
        where = check_item("views", idx, view, VIEW_KEYS, errors)
        if where is None:
            continue
        check_id(where, "views", view.get("id"), view_ids, errors)
        title = view.get("title")
        if not isinstance(title, str) or not title.strip() or utf8_len(title) > 80:
            errors.append(where + ".title must be a non-empty string up to 80 chars")
        entry = view.get("entry")
        if not valid_relative(entry, (".html", ".htm")):
            errors.append(where + ".entry must be a relative .html/.htm file path")
        elif not entry.lower().endswith(".html"):
            # The workbench takes only .html entry pages.
            errors.append(where + ".entry must end in .html; .htm entry pages are not served")
        icon = view.get("icon")
        if icon is not None and icon != "" and not valid_relative(icon, (".svg", ".png")):
            errors.append(where + ".icon must be a relative .svg or .png file path")
        vserver = view.get("server")
        if vserver is not None and vserver != "" and vserver not in server_ids:
            errors.append(where + ".server '" + str(vserver) + "' does not match any mcpServers id")
        if "openUrls" in view:
            urls = view["openUrls"]
            if not isinstance(urls, list) or any(not valid_url_pattern(u) for u in urls):
                errors.append(where + ".openUrls contains an invalid URL pattern")
        presentation = view.get("presentation")
        if presentation not in (None, "", "page", "floating"):
            errors.append(where + ".presentation must be 'page' or 'floating'")
        for dim, low, high in (("width", 220, 720), ("height", 100, 720)):
            if dim not in view:
                continue
            value = view[dim]
            if presentation != "floating":
                errors.append(where + "." + dim + " is only allowed when presentation is 'floating'")
            elif not is_int(value) or not low <= value <= high:
                errors.append(where + "." + dim + " must be an integer between " + str(low) + " and " + str(high))

    if len(settings) > 20:
        errors.append("contributes.settings supports at most 20 items")
    setting_ids = []
    envs = []
    for idx, setting in enumerate(settings):
        where = check_item("settings", idx, setting, SETTING_KEYS, errors)
        if where is None:
            continue
        sid = setting.get("id")
        if not valid_name(sid) or sid in setting_ids:
            errors.append(where + ".id is invalid or duplicated")
        else:
            setting_ids.append(sid)
        title = setting.get("title")
        if not isinstance(title, str) or not title.strip() or utf8_len(title) > 80:
            errors.append(where + ".title must be 1-80 characters")
        description = setting.get("description")
        if description is not None and (not isinstance(description, str) or utf8_len(description) > 500):
            errors.append(where + ".description must be at most 500 characters")
        kind = setting.get("type")
        if kind not in SETTING_TYPES:
            errors.append(where + ".type must be string, secret, boolean, or choice")
        env = setting.get("env")
        if (not isinstance(env, str) or ENV_RE.fullmatch(env) is None or env in RESERVED_ENV
                or env.startswith(("LD_", "DYLD_")) or env in envs):
            errors.append(where + ".env '" + str(env) + "' is invalid, reserved, or duplicated")
        else:
            envs.append(env)
        required = setting.get("required")
        if required is not None and not isinstance(required, bool):
            errors.append(where + ".required must be true or false")
        default = setting.get("default")
        default_text = default if isinstance(default, str) else ""
        if default is not None and default != "" and (
                not isinstance(default, str) or utf8_len(default) > 8192 or any(c in default for c in "\0\r\n")):
            errors.append(where + ".default is invalid")
        if kind == "secret" and default_text:
            errors.append(where + " of type secret cannot define a default value")
        if kind == "boolean" and default_text and default_text not in ("true", "false"):
            errors.append(where + " of type boolean default must be 'true' or 'false'")
        choices = setting.get("choices")
        if kind == "choice":
            good = (isinstance(choices, list) and 1 <= len(choices) <= 20
                    and all(isinstance(c, str) and 1 <= utf8_len(c) <= 80 and not any(x in c for x in "\0\r\n")
                            for c in choices)
                    and len(set(choices)) == len(choices))
            if not good:
                errors.append(where + " of type choice requires 1-20 unique choices")
            elif default_text and default_text not in choices:
                errors.append(where + ".default must be one of choices")
        elif choices is not None and choices != []:
            errors.append(where + ".choices is only valid when type is choice")
    return True


INLINE_SCRIPT_RE = re.compile(r"<script\b([^>]*)>(.*?)</script\s*>", re.IGNORECASE | re.DOTALL)
SRC_ATTR_RE = re.compile(r"\bsrc\s*=", re.IGNORECASE)
TAG_RE = re.compile(r"<[A-Za-z][^>]*>", re.DOTALL)
HANDLER_RE = re.compile(r"\son[a-z]+\s*=\s*[\"']", re.IGNORECASE)
SANDBOX_APIS = (
    (re.compile(r"(?<![\w$.])eval\s*\("), "eval()"),
    (re.compile(r"\bnew\s+Function\s*\("), "new Function()"),
    (re.compile(r"\blocalStorage\b"), "localStorage (use ui/setState instead)"),
    (re.compile(r"\bwindow\s*\.\s*open\s*\("), "window.open() (use ui/openUrl instead)"),
    (re.compile(r"(?<![\w$.])fetch\s*\("), "fetch() (sandboxed views cannot access network; call MCP tools instead)"),
    (re.compile(r"\bXMLHttpRequest\b"), "XMLHttpRequest (sandboxed views cannot access network)"),
    (re.compile(r"\bnew\s+(?:Shared)?Worker\s*\("), "Worker"),
)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def check_view(draft_dir, entry_rel, recorded, errors, warnings):
    if entry_rel not in recorded:
        errors.append("view entry file not found: " + entry_rel)
        return
    folder = posixpath.dirname(entry_rel)
    prefix = folder + "/" if folder else ""
    below = [f for f in recorded.values() if f["path"].startswith(prefix)]
    for f in below:
        if file_extension(f["path"]) not in PAGE_EXTENSIONS:
            errors.append("view folder contains disallowed file extension: " + f["path"])
        if f["size"] > MAX_PAGE_FILE_BYTES:
            errors.append("view file exceeds 20 MiB limit: " + f["path"])
    try:
        page = read_text(os.path.join(draft_dir, *entry_rel.split("/")))
    except OSError as exc:
        errors.append("cannot read " + entry_rel + ": " + str(exc))
        page = ""
    if any(not SRC_ATTR_RE.search(attrs) and body.strip() for attrs, body in INLINE_SCRIPT_RE.findall(page)):
        errors.append("inline <script> is blocked by sandbox CSP in " + entry_rel + "; move JS to a separate file")
    if any(HANDLER_RE.search(tag) for tag in TAG_RE.findall(page)):
        errors.append("inline event handlers (on*=) are blocked by sandbox CSP in " + entry_rel)
    initializes = False
    for f in below:
        if file_extension(f["path"]) not in (".js", ".mjs"):
            continue
        try:
            code = read_text(os.path.join(draft_dir, *f["path"].split("/")))
        except OSError as exc:
            errors.append("cannot read " + f["path"] + ": " + str(exc))
            continue
        for pattern, label in SANDBOX_APIS:
            if pattern.search(code):
                errors.append("disallowed sandbox API in " + f["path"] + ": " + label)
        if "ui/initialize" in code:
            initializes = True
    if not initializes:
        warnings.append("no script in " + (folder or ".") + " mentions 'ui/initialize'; views must call "
                        "ui/initialize first")


def read_stream(stream, keep, out):
    kept = bytearray()
    while True:
        chunk = stream.read(65536)
        if not chunk:
            break
        room = keep - len(kept)
        if room > 0:
            kept += chunk[:room]
    out.append(bytes(kept))


def live_test(draft_dir, command, target, errors, warnings, tools):
    program = command[0]
    args = [a.replace("${PROJECT_DIR}", draft_dir) for a in command[1:]]
    if "/" not in program and os.path.isfile(os.path.join(draft_dir, program)):
        executable = os.path.join(draft_dir, program)
    elif "/" in program and not os.path.isabs(program):
        executable = os.path.join(draft_dir, program)
    else:
        executable = shutil.which(program)
        if executable is None:
            if target == "local":
                warnings.append("program '" + program + "' is not installed in this workspace; smoke test deferred "
                                "until installation")
            else:
                errors.append("MCP command program not found: " + program)
            return
    env = {k: os.environ[k] for k in LIVE_TEST_ENV if k in os.environ}
    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": PROTOCOL_VERSION, "capabilities": {},
                    "clientInfo": {"name": "validator", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    ]
    data = "".join(json.dumps(m) + "\n" for m in messages).encode("utf-8")
    try:
        proc = subprocess.Popen([executable] + args, cwd=draft_dir, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    except (OSError, ValueError) as exc:
        errors.append("failed to start MCP server: " + str(exc))
        return
    out, err = [], []
    readers = [threading.Thread(target=read_stream, args=(proc.stdout, MAX_KEPT_STDOUT, out), daemon=True),
               threading.Thread(target=read_stream, args=(proc.stderr, MAX_KEPT_STDERR, err), daemon=True)]
    for reader in readers:
        reader.start()

    def feed():
        try:
            proc.stdin.write(data)
        except OSError:
            pass
        try:
            proc.stdin.close()
        except OSError:
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    # Wait for the end without reaping, so that the process group stays
    # the server's while whatever it left running is killed with it.
    deadline = time.monotonic() + LIVE_TEST_SECONDS
    ended = False
    while True:
        try:
            ended = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            ended = True
        if ended or time.monotonic() >= deadline:
            break
        time.sleep(0.02)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        proc.kill()
    proc.wait()
    if not ended:
        errors.append("MCP server timed out during initialize/tools/list (10s limit)")
        return
    for thread in readers + [writer]:
        thread.join(5)
    stdout = out[0] if out else b""
    stderr = err[0].decode("utf-8", "replace").strip() if err else ""

    replies = {}
    for raw in stdout.decode("utf-8", "replace").splitlines():
        line = raw.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            errors.append("MCP server wrote non-JSON output to stdout: " + line[:120])
            return
        if isinstance(message, dict) and "id" in message:
            key = message["id"]
            if is_int(key) and key not in replies:
                replies[key] = message
    first = replies.get(1)
    if not isinstance(first, dict) or "result" not in first or "error" in first:
        text = "MCP server did not return a valid initialize response"
        if stderr:
            text += ": " + stderr[:300]
        errors.append(text)
        return
    second = replies.get(2)
    if not isinstance(second, dict) or "error" in second or not isinstance(second.get("result"), dict):
        errors.append("MCP server did not return a valid tools/list response")
        return
    listed = second["result"].get("tools")
    if not isinstance(listed, list):
        errors.append("tools/list result.tools must be an array")
        return
    seen = set()
    for tool in listed:
        tname = tool.get("name") if isinstance(tool, dict) else None
        if not isinstance(tname, str) or not tname.strip():
            errors.append("each tool must have a non-empty string name")
            continue
        if tname in seen:
            errors.append("duplicate tool name '" + tname + "'")
        seen.add(tname)
        meta = tool.get("_meta")
        ui = meta.get("ui") if isinstance(meta, dict) else None
        visibility = ui.get("visibility") if isinstance(ui, dict) else None
        page_only = isinstance(visibility, list) and "app" in visibility and "model" not in visibility
        if not page_only and tname in RESERVED_TOOLS:
            errors.append("tool name '" + tname + "' is reserved; choose a distinct name")
        tools.append({"name": tname, "description": as_text(tool.get("description")), "page_only": page_only})


def no_duplicate_keys(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("duplicate key " + json.dumps(key))
        seen[key] = value
    return seen


def reject_constant(name):
    raise ValueError("invalid constant " + name)


def check_report(name):
    if not valid_name(name):
        return early_failure(["invalid draft name"], [])
    draft_dir = os.path.join(drafts_root(), name)
    if not is_plain_folder(draft_dir):
        return early_failure(["draft directory does not exist or is not a plain folder"], [])
    files, errors = walk_draft(draft_dir)
    if errors:
        return early_failure(errors, files)
    recorded = {f["path"]: f for f in files}
    if "extension.json" not in recorded:
        return early_failure(["missing extension.json in draft directory"], files)
    try:
        with open(os.path.join(draft_dir, "extension.json"), "rb") as f:
            manifest = json.loads(f.read().decode("utf-8"), object_pairs_hook=no_duplicate_keys,
                                  parse_constant=reject_constant)
        # Texts the workbench cannot read (lone surrogates) are refused here.
        json.dumps(manifest, ensure_ascii=False).encode("utf-8")
    except READ_ERRORS as exc:
        return early_failure(["extension.json is not valid JSON: " + str(exc)], files)

    errors = []
    warnings = []
    tools = []
    usable = check_manifest(manifest, name, errors)
    report = {
        "ok": False,
        "name": name,
        "draft_dir": draft_dir,
        "manifest": manifest if usable else None,
        "errors": errors,
        "warnings": warnings,
        "tools": tools,
        "files": files,
    }
    if not usable or not manifest:
        report["ok"] = not errors
        return report
    icon = manifest.get("icon")
    if isinstance(icon, str) and icon and valid_relative(icon):
        if icon not in recorded:
            warnings.append("icon file '" + icon + "' was not found")
        elif recorded[icon]["size"] > MAX_ICON_BYTES:
            warnings.append("icon file '" + icon + "' exceeds 256 KB")
    for view in manifest["contributes"].get("views") or []:
        if isinstance(view, dict) and isinstance(view.get("entry"), str):
            check_view(draft_dir, view["entry"], recorded, errors, warnings)
    servers = manifest["contributes"].get("mcpServers") or []
    if servers and not errors:
        live_test(draft_dir, servers[0]["command"], manifest.get("target") or "workspace", errors, warnings, tools)
    report["ok"] = not errors
    return report


def plugin_validate(args):
    return check_report(args.get("name"))


# ---------------------------------------------------------------------------
# Submission


def plugin_submit_draft(args):
    name = args.get("name")
    report = check_report(name)
    if not report["ok"]:
        raise ToolError("validation failed; fix errors before submitting:\n" + dump(report))
    manifest = report["manifest"]
    record = {
        "id": name,
        "name": name,
        "displayName": as_text(manifest.get("displayName")),
        "version": as_text(manifest.get("version")),
        "description": as_text(manifest.get("description")),
        "summary": as_text(args.get("summary")).strip()[:500],
        "target": as_text(manifest.get("target")) or "workspace",
        "platforms": manifest.get("platforms") or [],
        "permissions": manifest.get("permissions") or [],
        "categories": manifest.get("categories") or [],
        "contributes": manifest.get("contributes") or {},
        "submittedAt": utc_now_seconds(),
        "tools": report["tools"],
        "warnings": report["warnings"],
        "files": report["files"],
    }
    root = submissions_root()
    final = os.path.join(root, name)
    stage = None
    try:
        os.makedirs(root, exist_ok=True)
        stage = os.path.join(root, ".submitting-" + name + "-" + secrets.token_hex(6))
        os.mkdir(stage, 0o777)
        files_dir = os.path.join(stage, "files")
        os.mkdir(files_dir, 0o777)
        draft_dir = report["draft_dir"]
        for f in report["files"]:
            parts = f["path"].split("/")
            copy = os.path.join(files_dir, *parts)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copy2(os.path.join(draft_dir, *parts), copy, follow_symlinks=False)
        with open(os.path.join(stage, "submission.json"), "w", encoding="utf-8", newline="\n") as out:
            out.write(dump(record) + "\n")
        move_into_place(stage, final, name)
        stage = None
    except (OSError, shutil.Error) as exc:
        if stage is not None:
            try:
                remove_entry(stage)
            except OSError:
                pass
        raise ToolError("failed to freeze submission snapshot: " + str(exc))
    return {
        "submitted": True,
        "id": name,
        "version": record["version"],
        "target": record["target"],
        "tools": report["tools"],
        "warnings": report["warnings"],
        "message": SUBMITTED_MESSAGE,
    }


# ---------------------------------------------------------------------------
# Protocol


def schema(properties, required=()):
    value = {"type": "object", "properties": properties}
    if required:
        value["required"] = list(required)
    return value


NAME_ARG = {"type": "string", "description": "Draft name: 1-40 lowercase letters, digits or hyphens, e.g. my-tool."}

TOOLS = [
    {
        "name": "search_plugins",
        "description": "Search the plugin market and the installed plugins. Call this first whenever the user asks "
        "for a new capability, before building anything; build a plugin only when nothing fits.",
        "inputSchema": schema({
            "query": {"type": "string", "description": "Words describing the capability."},
            "category": {"type": "string", "enum": list(CATEGORIES)},
            "installed_only": {"type": "boolean", "description": "Only list installed plugins."},
            "limit": {"type": "integer", "minimum": 1, "maximum": 30, "description": "At most this many matches "
                      "(default 10)."},
        }),
    },
    {
        "name": "plugin_get_guide",
        "description": "Read the authoring guide for plugins: the manifest, the MCP server, sidebar views and "
        "settings. Read it before writing a plugin.",
        "inputSchema": schema({"topic": {"type": "string", "enum": list(GUIDE_ORDER),
                                         "description": "One section; all sections when absent."}}),
    },
    {
        "name": "plugin_scaffold",
        "description": "Create a starter plugin draft from a template. Use it only when search_plugins found "
        "nothing that fits.",
        "inputSchema": schema({
            "name": NAME_ARG,
            "template": {"type": "string", "enum": list(TEMPLATES), "description": "Default mcp-python."},
            "display_name": {"type": "string", "description": "Up to 80 characters."},
            "description": {"type": "string", "description": "What the plugin does."},
            "target": {"type": "string", "enum": list(TARGETS), "description": "workspace (default): runs here "
                       "beside you; local: runs on the user's own computer, each call confirmed by the user."},
            "overwrite": {"type": "boolean", "description": "Replace an existing draft of that name."},
        }, ("name",)),
    },
    {
        "name": "plugin_validate",
        "description": "Check a draft: its manifest, files and pages, and a live run of its MCP server. Returns a "
        "report with errors to fix and warnings.",
        "inputSchema": schema({"name": NAME_ARG}, ("name",)),
    },
    {
        "name": "plugin_submit_draft",
        "description": "Validate a draft and submit a frozen copy of it for the user's review. The user installs "
        "it from the Plugins panel.",
        "inputSchema": schema({
            "name": NAME_ARG,
            "summary": {"type": "string", "description": "A short note for the reviewer (up to 500 characters)."},
        }, ("name",)),
    },
    {
        "name": "plugin_list_drafts",
        "description": "List the plugin drafts and whether each has been submitted for review.",
        "inputSchema": schema({}),
    },
]
for _tool in TOOLS:
    _tool["_meta"] = MODEL_ONLY

HANDLERS = {
    "search_plugins": search_plugins,
    "plugin_get_guide": plugin_get_guide,
    "plugin_scaffold": plugin_scaffold,
    "plugin_validate": plugin_validate,
    "plugin_submit_draft": plugin_submit_draft,
    "plugin_list_drafts": plugin_list_drafts,
}


def text_result(text, is_error=False):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def call_tool(params):
    name = params.get("name")
    handler = HANDLERS.get(name) if isinstance(name, str) else None
    if handler is None:
        return text_result("unknown tool: " + str(name if name is not None else ""), True)
    arguments = params.get("arguments")
    if not isinstance(arguments, dict):
        arguments = {}
    try:
        value = handler(arguments)
    except ToolError as exc:
        return text_result(str(exc), True)
    except Exception as exc:  # a fault here must not end the server
        return text_result(name + " failed: " + (str(exc) or type(exc).__name__), True)
    return text_result(dump(value))


def handle(message):
    method = message.get("method")
    params = message.get("params")
    if not isinstance(params, dict):
        params = {}
    if method == "initialize":
        version = params.get("protocolVersion")
        return {
            "protocolVersion": version if isinstance(version, str) and version else PROTOCOL_VERSION,
            "capabilities": {"tools": {}},
            "serverInfo": SERVER_INFO,
        }, None
    if method == "tools/list":
        return {"tools": TOOLS}, None
    if method == "tools/call":
        return call_tool(params), None
    if method == "ping":
        return {}, None
    return None, {"code": -32601, "message": "method not found"}


def write(message):
    text = json.dumps(message, ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(text.encode("utf-8", "backslashreplace"))
    sys.stdout.buffer.flush()


def main():
    for raw in sys.stdin.buffer:
        try:
            line = raw.decode("utf-8").strip()
        except UnicodeDecodeError:
            continue
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        try:
            result, error = handle(message)
        except Exception as exc:  # never end the server on one request
            result, error = None, {"code": -32603, "message": "internal error: " + str(exc)}
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if error is not None:
            reply["error"] = error
        else:
            reply["result"] = result
        write(reply)


if __name__ == "__main__":
    main()
