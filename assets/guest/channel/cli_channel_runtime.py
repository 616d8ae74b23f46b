# The runtime of the guest channel programs: the channel state files of the
# conversation connections and the stdio server that Claude Code starts as
# a conversation's channel. The core program (cli_channel.py) and the
# terminal job program load it from the file installed beside them.
#
# One folder per connection below the channel state folder:
#   state.json     the state, replaced as a whole: updated_at, closed,
#                  turn_done, approvals, cli_id, pid, ready, paused, busy,
#                  resume (a continuation is due), account_resume, codex
#   inbox.jsonl    texts waiting to be delivered into the conversation
#   codex/         the Codex mailbox: task.json, result-<id>.json
import json
import os
import re
import select
import sys
import tempfile
import time
import uuid

NAME_RE = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
CLI_ID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
MAX_CODEX_MESSAGE = 8192
CODEX_TASK_LIMIT = 360.0


def valid_connection(name):
    return isinstance(name, str) and bool(NAME_RE.match(name))


def valid_cli_id(value):
    return isinstance(value, str) and bool(CLI_ID_RE.match(value))


def private_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.lstat(path)
    if not os.path.isdir(path) or os.path.islink(path) or st.st_uid != os.getuid():
        raise OSError("channel folder is not a private folder: %s" % path)
    return path


def write_json(path, value):
    """Replaces the file as a whole (a new file, renamed over the old)."""
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, separators=(",", ":"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return default
    return value


def pid_alive(pid):
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Connection:
    def __init__(self, root, name):
        if not valid_connection(name):
            raise ValueError("invalid connection")
        self.root = str(root)
        self.name = name
        self.dir = os.path.join(self.root, name)

    def exists(self):
        return os.path.isdir(self.dir) and not os.path.islink(self.dir)

    def state(self):
        value = read_json(os.path.join(self.dir, "state.json"), {})
        return value if isinstance(value, dict) else {}

    def live(self, state=None):
        state = self.state() if state is None else state
        return not state.get("closed") and pid_alive(state.get("pid"))

    def save(self, state):
        private_dir(self.root)
        private_dir(self.dir)
        state["updated_at"] = int(time.time())
        write_json(os.path.join(self.dir, "state.json"), state)

    def update(self, **changes):
        state = self.state()
        state.update(changes)
        self.save(state)
        return state

    def deliver(self, text, kind):
        """Queues a text for the conversation (the channel server sends it)."""
        private_dir(self.dir)
        line = json.dumps({"kind": kind, "text": text}, separators=(",", ":")) + "\n"
        fd = os.open(os.path.join(self.dir, "inbox.jsonl"),
                     os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.write(fd, line.encode("utf-8"))
        finally:
            os.close(fd)

    def take_inbox(self):
        path = os.path.join(self.dir, "inbox.jsonl")
        taken = path + ".taken"
        try:
            os.replace(path, taken)
        except OSError:
            return []
        items = []
        try:
            with open(taken, encoding="utf-8") as f:
                for line in f:
                    try:
                        item = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(item, dict) and isinstance(item.get("text"), str):
                        items.append(item)
        finally:
            os.unlink(taken)
        return items

    # ---- The Codex mailbox ---------------------------------------------------
    def mailbox(self):
        return os.path.join(self.dir, "codex")

    def codex_task(self):
        task = read_json(os.path.join(self.mailbox(), "task.json"))
        return task if isinstance(task, dict) else None

    def codex_send(self, message):
        if not isinstance(message, str) or not message.strip():
            raise ValueError("the task is empty")
        if len(message.encode("utf-8")) > MAX_CODEX_MESSAGE:
            raise ValueError("the task is longer than %d bytes" % MAX_CODEX_MESSAGE)
        private_dir(self.mailbox())
        task = {"id": str(uuid.uuid4()), "message": message, "at": time.time()}
        write_json(os.path.join(self.mailbox(), "task.json"), task)
        return task["id"]

    def codex_result(self, task_id):
        if not valid_cli_id(task_id):
            return None
        result = read_json(os.path.join(self.mailbox(), "result-%s.json" % task_id))
        if isinstance(result, dict):
            return result
        task = self.codex_task()
        if task and task.get("id") == task_id and time.time() - float(task.get("at", 0)) > \
                CODEX_TASK_LIMIT:
            result = {"status": "failed", "answer": "Codex did not answer in time."}
            self.codex_done(task_id, result["status"], result["answer"])
            return result
        return None

    def codex_done(self, task_id, status, answer):
        private_dir(self.mailbox())
        write_json(os.path.join(self.mailbox(), "result-%s.json" % task_id),
                   {"status": status, "answer": answer})
        task = self.codex_task()
        if task and task.get("id") == task_id:
            try:
                os.unlink(os.path.join(self.mailbox(), "task.json"))
            except OSError:
                pass


# ---- The channel server ----------------------------------------------------------
# Claude Code starts it over standard input and output (line-delimited
# JSON-RPC 2.0, the Model Context Protocol). It declares the channel
# capability, keeps the connection's state file alive, sends the texts of
# the inbox as channel notifications and offers the Codex tools when the
# connection has a mailbox.

CODEX_TOOLS = [
    {"name": "send_to_codex",
     "description": "Send one task (at most 8192 bytes) to Codex on the user's computer, "
                    "which works on it in this project's folder there. Returns the task id.",
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}},
                     "required": ["message"]}},
    {"name": "codex_result",
     "description": "Read the result of a task sent with send_to_codex.",
     "inputSchema": {"type": "object", "properties": {"id": {"type": "string"}},
                     "required": ["id"]}},
]


def serve(root, name, heartbeat=5.0, stdin=None, stdout=None):
    stdin = stdin if stdin is not None else sys.stdin.buffer
    stdout = stdout if stdout is not None else sys.stdout.buffer
    conn = Connection(root, name)
    state = conn.state()
    state.update({"pid": os.getpid(), "closed": False, "ready": False})
    state.setdefault("turn_done", 0)
    state.setdefault("approvals", [])
    conn.save(state)

    def send(message):
        stdout.write((json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8"))
        stdout.flush()

    def reply(request_id, result=None, error=None):
        message = {"jsonrpc": "2.0", "id": request_id}
        if error is not None:
            message["error"] = {"code": -32601, "message": error}
        else:
            message["result"] = result
        send(message)

    def text_result(text, failed=False):
        return {"content": [{"type": "text", "text": text}], "isError": failed}

    def call_tool(params):
        tool = params.get("name")
        args = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
        if not conn.state().get("codex"):
            return text_result("Codex is not available in this conversation.", True)
        if tool == "send_to_codex":
            try:
                return text_result(conn.codex_send(args.get("message")))
            except ValueError as err:
                return text_result(str(err), True)
        if tool == "codex_result":
            result = conn.codex_result(args.get("id"))
            if result is None:
                return text_result("pending")
            return text_result(json.dumps(result, ensure_ascii=False),
                               result.get("status") != "completed")
        return None

    buffer = b""
    last_beat = 0.0
    fd = stdin.fileno()
    try:
        while True:
            now = time.time()
            if now - last_beat >= heartbeat:
                current = conn.state()
                current["pid"] = os.getpid()
                conn.save(current)
                last_beat = now
            if conn.state().get("ready"):
                for item in conn.take_inbox():
                    send({"jsonrpc": "2.0", "method": "notifications/claude/channel",
                          "params": {"content": item["text"],
                                     "meta": {"kind": item.get("kind", "message")}}})
            readable, _, _ = select.select([fd], [], [], 0.2)
            if not readable:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                method = message.get("method")
                request_id = message.get("id")
                params = message.get("params") if isinstance(message.get("params"), dict) else {}
                if method == "initialize":
                    reply(request_id, {
                        "protocolVersion": params.get("protocolVersion", "2025-06-18"),
                        "capabilities": {"experimental": {"claude/channel": {}}, "tools": {}},
                        "serverInfo": {"name": name, "version": "1"},
                        "instructions": "Messages from the user's phone arrive as channel events."})
                elif method == "notifications/initialized":
                    conn.update(ready=True, pid=os.getpid(), closed=False)
                elif method == "tools/list":
                    tools = CODEX_TOOLS if conn.state().get("codex") else []
                    reply(request_id, {"tools": tools})
                elif method == "tools/call":
                    result = call_tool(params)
                    if result is None:
                        reply(request_id, error="unknown tool")
                    else:
                        reply(request_id, result)
                elif method == "ping":
                    reply(request_id, {})
                elif request_id is not None:
                    reply(request_id, error="method not found")
    finally:
        conn.update(closed=True, ready=False)
