# The Desktop Code connector: registers the "codex" MCP server in the
# granted projects of Claude Desktop's Code sessions and carries their
# Codex requests between the session and the host through one mailbox
# socket per session endpoint. Runs as the guest's work user:
#   python3 -I connector.py sync|rpc    (one JSON value on standard input)
#   python3 -I connector.py serve GRANT (started by the Code engine)
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import uuid

HOME = os.path.expanduser("~")
FOLDER = os.path.join(HOME, ".local", "share", "project-collaboration")
CONNECTOR = os.path.join(FOLDER, "connector.py")
HEX24 = re.compile(r"^[0-9a-f]{24}$")
UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
RECORD_LIMIT = 64 * 1024
LINE_LIMIT = 64 * 1024
CONFIG_LIMIT = 16 * 1024 * 1024
SOCKET_TIMEOUT = 12.0
SERVER = "codex"
# The tools of the mailbox (client_runtime.CodexMailbox.call).
TOOLS = [
    {"name": "send_to_codex",
     "description": "Hand one task to Codex on the user's computer, in this project's folder.",
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}},
                     "required": ["message"]}},
    {"name": "codex_result",
     "description": "Read the result of a task handed to Codex.",
     "inputSchema": {"type": "object", "properties": {"request_id": {"type": "string"}},
                     "required": ["request_id"]}},
]


def data_root():
    main = os.path.join(HOME, ".local", "share", "workbench")
    old = os.path.join(HOME, ".local", "share", "tolv")
    if not os.path.lexists(main) and os.path.isdir(old):
        return old
    return main


def config_dir(account):
    if account == "default":
        return os.path.realpath(os.path.join(HOME, ".claude"))
    if isinstance(account, str) and HEX24.match(account):
        return os.path.realpath(os.path.join(data_root(), "claude-accounts", account, "config"))
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def live_sessions(config):
    """The live Code sessions of a configuration: (pid, session id, folder)."""
    folder = os.path.join(config, "sessions")
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in sorted(names):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read(RECORD_LIMIT + 1)
            if len(data) > RECORD_LIMIT:
                continue
            record = json.loads(data)
            pid = int(name[:-5])
        except (OSError, ValueError):
            continue
        if not isinstance(record, dict) or pid <= 0:
            continue
        if record.get("entrypoint") != "claude-desktop" or record.get("kind") != "interactive":
            continue
        if record.get("pid") != pid or not alive(pid):
            continue
        session = record.get("sessionId")
        cwd = record.get("cwd")
        if not isinstance(session, str) or not isinstance(cwd, str):
            continue
        try:
            uuid.UUID(session)
        except ValueError:
            continue
        found.append((pid, session, os.path.realpath(cwd)))
    return found


def endpoint_id(session, config):
    return str(uuid.uuid5(uuid.UUID(session), config))


def socket_path(grant, endpoint):
    return os.path.join(FOLDER, grant, endpoint + ".sock")


def in_folder(path, action):
    """Runs action(sock, name) on a socket path from inside its folder: a
    mailbox's whole path is longer than a socket address holds."""
    folder, name = os.path.split(path)
    # A call made through sudo may start in a folder this user cannot open
    # (the link user's home); it then stays in the socket's folder.
    try:
        here = os.open(".", os.O_RDONLY)
    except OSError:
        here = None
    try:
        os.chdir(folder)
        return action(name)
    finally:
        if here is not None:
            os.fchdir(here)
            os.close(here)


def wanted_entry(grant):
    return {"type": "stdio", "command": sys.executable, "args": ["-I", CONNECTOR, "serve", grant]}


def read_config(config, account):
    paths = [os.path.join(config, ".claude.json")]
    if account == "default":
        paths.append(os.path.join(HOME, ".claude.json"))
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read(CONFIG_LIMIT + 1)
        if len(data) > CONFIG_LIMIT:
            raise ValueError("configuration too large")
        value = json.loads(data)
        return value if isinstance(value, dict) else {}
    return {}


def registration(config, account, cwd):
    """The project-local "codex" entry of a folder, and whether a user-wide
    one exists."""
    value = read_config(config, account)
    servers = value.get("mcpServers")
    user_wide = isinstance(servers, dict) and SERVER in servers
    projects = value.get("projects")
    entry = None
    if isinstance(projects, dict):
        project = projects.get(cwd)
        if isinstance(project, dict) and isinstance(project.get("mcpServers"), dict):
            entry = project["mcpServers"].get(SERVER)
    return entry, user_wide


def registered(entry, grant):
    want = wanted_entry(grant)
    return isinstance(entry, dict) and entry.get("command") == want["command"] and \
        entry.get("args") == want["args"]


def claude_program():
    found = shutil.which("claude")
    if found:
        return found
    return os.path.join(HOME, ".local", "bin", "claude")


def register(config, account, cwd, grant):
    entry, user_wide = registration(config, account, cwd)
    if user_wide:
        return False
    if entry is not None:
        return registered(entry, grant)
    env = dict(os.environ, CLAUDE_CONFIG_DIR=config)
    try:
        done = subprocess.run(
            [claude_program(), "mcp", "add-json", "--scope", "local", SERVER,
             json.dumps(wanted_entry(grant))],
            cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=8, check=False)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


def sync(request):
    bindings = request.get("bindings") if isinstance(request, dict) else None
    ready = []
    if not isinstance(bindings, dict):
        return ready
    for account, folders in bindings.items():
        config = config_dir(account)
        if config is None or not isinstance(folders, dict):
            continue
        grants = {os.path.realpath(k): v for k, v in folders.items()
                  if isinstance(k, str) and isinstance(v, str) and UUID_TEXT.match(v)}
        for _pid, session, cwd in live_sessions(config):
            grant = grants.get(cwd)
            if grant is None:
                continue
            try:
                endpoint = endpoint_id(session, config)
                if register(config, account, cwd, grant) and \
                        stat.S_ISSOCK(os.stat(socket_path(grant, endpoint)).st_mode):
                    ready.append({"grant": grant, "session": endpoint})
            except (OSError, ValueError):
                continue
    return ready


def read_line(conn):
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        if len(data) > LINE_LIMIT + 1:
            raise ValueError("line too long")
    line = data.split(b"\n", 1)[0]
    if len(line) > LINE_LIMIT:
        raise ValueError("line too long")
    return line


def rpc(request):
    if not isinstance(request, dict):
        raise ValueError("invalid request")
    grant, endpoint = request.get("endpoint"), request.get("session")
    if not isinstance(grant, str) or not isinstance(endpoint, str) or \
            not UUID_TEXT.match(grant) or not UUID_TEXT.match(endpoint):
        raise ValueError("invalid endpoint")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(SOCKET_TIMEOUT)
        in_folder(socket_path(grant, endpoint), conn.connect)
        conn.sendall(json.dumps(request).encode() + b"\n")
        answer = read_line(conn)
    if not answer:
        raise ValueError("no answer")
    sys.stdout.write(answer.decode() + "\n")


def ancestors():
    pids = set()
    pid = os.getppid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        try:
            with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
                text = f.read()
            pid = int(text.rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            break
    return pids


def owner(grant):
    config = os.path.realpath(os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(HOME, ".claude"))
    account = "default" if config == os.path.realpath(os.path.join(HOME, ".claude")) else None
    wanted = os.environ.get("CLAUDE_CODE_SESSION_ID")
    parents = ancestors()
    for pid, session, cwd in live_sessions(config):
        if pid not in parents or (wanted and session != wanted):
            continue
        try:
            entry, user_wide = registration(config, account, cwd)
        except (OSError, ValueError):
            return None
        if user_wide or not registered(entry, grant):
            return None
        return endpoint_id(session, config)
    return None


def open_mailbox():
    try:
        sys.path.insert(0, "/usr/local/bin")
        import client_runtime  # pylint: disable=import-outside-toplevel
        return client_runtime.CodexMailbox()
    except Exception:  # pylint: disable=broad-except
        return None


class MailboxSocket:
    """The listening socket of one endpoint, answering the host's calls."""

    def __init__(self, mailbox, grant, endpoint):
        self.mailbox = mailbox
        folder = os.path.join(FOLDER, grant)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(FOLDER, 0o700)
        os.chmod(folder, 0o700)
        self.path = socket_path(grant, endpoint)
        self.last_id = None
        if os.path.exists(self.path):
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            probe.settimeout(1.0)
            try:
                in_folder(self.path, probe.connect)
                raise SystemExit("Conversation already connected")
            except OSError:
                os.unlink(self.path)
            finally:
                probe.close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        in_folder(self.path, self.sock.bind)
        self.sock.listen(4)

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(SOCKET_TIMEOUT)
                    request = json.loads(read_line(conn))
                    action = request.get("action") if isinstance(request, dict) else None
                    if action == "codex-read":
                        answer = self.mailbox.codex_read() or {}
                    elif action == "codex-done":
                        answer = self.mailbox.answer(request)
                    else:
                        continue
                    if isinstance(answer, dict) and answer.get("id") is not None:
                        if answer.get("id") == self.last_id:
                            answer = {"ok": True}
                        else:
                            self.last_id = answer.get("id")
                    line = json.dumps(answer).encode() + b"\n"
                    if len(line) <= LINE_LIMIT + 1:
                        conn.sendall(line)
                except (OSError, ValueError):
                    continue

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def mcp_answer(message, mailbox):
    method = message.get("method")
    if method == "initialize":
        return {"result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                           "serverInfo": {"name": SERVER, "version": "1"}}}
    if method == "ping":
        return {"result": {}}
    if method == "tools/list":
        return {"result": {"tools": TOOLS if mailbox is not None else []}}
    if method == "tools/call" and mailbox is not None:
        params = message.get("params")
        name = params.get("name") if isinstance(params, dict) else None
        arguments = params.get("arguments") if isinstance(params, dict) else None
        result = mailbox.call(name, arguments) if isinstance(name, str) else {"error": "invalid"}
        if not isinstance(result, dict) or "error" in result:
            return {"result": {"isError": True, "content": [
                {"type": "text", "text": "Invalid request or a previous task is pending."}]}}
        return {"result": {"content": [{"type": "text", "text": json.dumps(result)}]}}
    return {"error": {"code": -32601, "message": "Unavailable"}}


def serve(grant):
    mailbox = None
    listener = None
    if UUID_TEXT.match(grant or ""):
        endpoint = owner(grant)
        if endpoint is not None:
            mailbox = open_mailbox()
    if mailbox is not None:
        import threading  # pylint: disable=import-outside-toplevel
        listener = MailboxSocket(mailbox, grant, endpoint)
        threading.Thread(target=listener.serve, daemon=True).start()
    try:
        for line in sys.stdin:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if not isinstance(message, dict) or "id" not in message:
                continue
            reply = {"jsonrpc": "2.0", "id": message["id"]}
            reply.update(mcp_answer(message, mailbox))
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()
    finally:
        if listener is not None:
            listener.close()


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "serve":
        serve(argv[2] if len(argv) > 2 else "")
        return 0
    if command not in ("sync", "rpc"):
        print("usage: connector.py sync|rpc|serve GRANT", file=sys.stderr)
        return 2
    try:
        request = json.loads(sys.stdin.read(LINE_LIMIT * 16 + 1))
    except ValueError:
        return 1
    if command == "sync":
        sys.stdout.write(json.dumps(sync(request)) + "\n")
        return 0
    try:
        rpc(request)
    except (OSError, ValueError):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
