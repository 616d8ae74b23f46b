# The guest channel program (core): the actions the service asks of the
# conversations in the guest. The channel loader runs it as
#   cli_channel.py ACTION -
# with the request as one JSON object on standard input; it prints one JSON
# object. Actions:
#   view      {cli_id, config, connection}: the terminal conversation view
#   purge     {cli_id, config, account, workspace, expect_history}: deletes
#             Claude Code's history of the session
#   rpc       {action: resume|continue|codex-read|codex-done, cli_id,
#             connection, ...}
#   discover  {accounts, workspaces[, fresh]}: the conversations that run
#   active    {cli_id, config[, account]}: whether the session runs
# Refusals answer {"error": text}. The state of each connection lives in
# its folder below ROOT (see the runtime program).
import importlib.util
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

ROOT = Path(os.path.expanduser("~")) / ".local" / "share" / "workbench" / "cli-channel" / "state"

HOME = os.path.expanduser("~")
PROFILES = os.path.join(HOME, ".local", "share", "workbench", "claude-accounts")
PROFILE_RE = re.compile(r"^[0-9a-f]{24}$")
MAX_REQUEST = 1 << 20
CODEX_WAIT = 9.0


def load_runtime():
    here = os.path.abspath(__file__)
    path = here[:-3] + ".runtime.py" if here.endswith(".py") else here + ".runtime.py"
    spec = importlib.util.spec_from_file_location("cli_channel_runtime", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Refused(Exception):
    pass


def account_config(config, account):
    if isinstance(config, str) and config:
        return config
    if isinstance(account, str) and PROFILE_RE.match(account):
        return os.path.join(PROFILES, account, "config")
    return os.path.join(HOME, ".claude")


def project_slug(workspace):
    return re.sub(r"[^A-Za-z0-9]", "-", workspace)


def connections(rt):
    try:
        names = sorted(os.listdir(ROOT))
    except OSError:
        return []
    return [rt.Connection(ROOT, n) for n in names if rt.valid_connection(n)]


def session_processes(cli_id):
    """Processes of this user other than this one whose arguments name the
    session."""
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (me, os.getppid()):
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if cli_id.encode() in args:
            found.append(int(entry))
    return found


def transcripts(projects, cli_id):
    found = []
    try:
        folders = os.listdir(projects)
    except FileNotFoundError:
        return found
    for folder in folders:
        path = os.path.join(projects, folder, cli_id + ".jsonl")
        if os.path.lexists(path):
            found.append((folder, path))
    return found


def remove_path(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def view(rt, req):
    cli_id = req.get("cli_id")
    name = req.get("connection")
    out = {"paused": False, "channel_ready": False, "can_send": False, "active": False,
           "connection_notice": "", "terminal_running": False, "running": False,
           "history": False}
    if rt.valid_cli_id(cli_id):
        config = account_config(req.get("config"), req.get("account"))
        out["history"] = bool(transcripts(os.path.join(config, "projects"), cli_id))
    if not rt.valid_connection(name):
        return out
    conn = rt.Connection(ROOT, name)
    if not conn.exists():
        return out
    state = conn.state()
    live = conn.live(state)
    if state.get("cli_id") and state.get("cli_id") != cli_id:
        out["connection_notice"] = "这个终端连接已属于另一段会话，请重新打开终端"
        return out
    out["paused"] = bool(state.get("paused"))
    out["terminal_running"] = out["running"] = live
    out["channel_ready"] = live and bool(state.get("ready"))
    out["active"] = live and bool(state.get("busy"))
    out["can_send"] = out["channel_ready"] and not out["paused"] and not out["active"]
    out["turn_done"] = state.get("turn_done", 0)
    return out


def purge(rt, req):
    cli_id = req.get("cli_id")
    workspace = req.get("workspace")
    if not rt.valid_cli_id(cli_id):
        raise Refused("会话编号无效")
    if not isinstance(workspace, str) or not workspace.startswith("/"):
        raise Refused("会话历史与已授权项目不一致")
    live = [c for c in connections(rt) if c.state().get("cli_id") == cli_id]
    if any(c.live() for c in live):
        raise Refused("会话通道尚未退出，请稍后重试")
    if session_processes(cli_id):
        raise Refused("Claude Code 仍在运行这段会话，请先结束原终端中的 Claude Code")
    config = account_config(req.get("config"), req.get("account"))
    projects = os.path.join(config, "projects")
    if os.path.islink(projects) or os.path.islink(config):
        raise Refused("会话目录是符号链接，请检查主机配置")
    receipts = os.path.join(str(ROOT), ".purged")
    receipt = os.path.join(receipts, cli_id + ".json")
    slug = project_slug(workspace)
    found = transcripts(projects, cli_id)
    for folder, path in found:
        if folder != slug:
            raise Refused("会话历史与已授权项目不一致")
        if os.path.islink(path) or os.path.islink(os.path.join(projects, folder)):
            raise Refused("会话历史路径已变化，请检查主机配置")
    if not found and req.get("expect_history") and not os.path.exists(receipt):
        raise Refused("当前账号配置中未找到原始会话，请核对主机配置后重试")
    rt.private_dir(str(ROOT))
    rt.private_dir(receipts)
    rt.write_json(receipt, {"cli_id": cli_id, "config": config, "workspace": workspace,
                            "at": int(time.time())})
    folder = os.path.join(projects, slug)
    for path in (os.path.join(folder, cli_id + ".jsonl"), os.path.join(folder, cli_id)):
        remove_path(path)
    for conn in live:
        shutil.rmtree(conn.dir, ignore_errors=True)
    return {"ok": True}


def rpc(rt, req):
    action = req.get("action")
    name = req.get("connection")
    cli_id = req.get("cli_id")
    if not rt.valid_connection(name):
        raise Refused("会话连接无效")
    conn = rt.Connection(ROOT, name)
    state = conn.state()
    if not conn.exists() or state.get("cli_id") != cli_id:
        raise Refused("会话连接已变化，请重新打开终端")
    if action == "resume":
        if state.get("paused"):
            raise Refused("Claude 已暂停，请先继续对话")
        if state.get("resume"):
            text = req.get("account_resume_text") if state.get("account_resume") \
                else req.get("resume_text")
            if isinstance(text, str) and text:
                conn.deliver(text, "resume")
            conn.update(resume=False)
        return {"ok": True}
    if action == "continue":
        if state.get("paused"):
            conn.update(paused=False)
        return {"ok": True}
    if action in ("codex-read", "codex-done"):
        if not state.get("codex"):
            raise Refused("此会话没有 Codex 通道")
        if action == "codex-done":
            task_id = req.get("id")
            if not rt.valid_cli_id(task_id) or req.get("status") not in ("completed", "failed") \
                    or not isinstance(req.get("answer"), str):
                raise Refused("Codex 结果无效")
            conn.codex_done(task_id, req["status"], req["answer"])
            return {"ok": True}
        wait = req.get("wait", CODEX_WAIT)
        wait = min(max(float(wait), 0.0), CODEX_WAIT) if isinstance(wait, (int, float)) \
            and not isinstance(wait, bool) else CODEX_WAIT
        deadline = time.time() + wait
        while True:
            task = conn.codex_task()
            if task and rt.valid_cli_id(task.get("id")) and conn.codex_result(task["id"]) is None:
                return {"id": task["id"], "message": task.get("message", "")}
            if time.time() >= deadline or not conn.live():
                return {"ok": True}
            time.sleep(0.1)
    raise Refused("未知的会话操作")


def discover(rt, req):
    running = []
    for conn in connections(rt):
        state = conn.state()
        if conn.live(state) and rt.valid_cli_id(state.get("cli_id")) and \
                state["cli_id"] not in running:
            running.append(state["cli_id"])
    return {"running": running, "desktop": []}


def active(rt, req):
    cli_id = req.get("cli_id")
    if not rt.valid_cli_id(cli_id):
        raise Refused("会话编号无效")
    paused = False
    running = False
    for conn in connections(rt):
        state = conn.state()
        if state.get("cli_id") == cli_id and conn.live(state):
            running = True
            paused = paused or bool(state.get("paused"))
    running = running or bool(session_processes(cli_id))
    return {"cli_id": cli_id, "running": running, "paused": paused}


ACTIONS = {"view": view, "purge": purge, "rpc": rpc, "discover": discover, "active": active}


def main(argv):
    if len(argv) != 2 or argv[0] not in ACTIONS or argv[1] != "-":
        sys.stderr.write("usage: cli_channel.py ACTION -\n")
        return 64
    raw = sys.stdin.buffer.read(MAX_REQUEST + 1)
    if len(raw) > MAX_REQUEST:
        sys.stderr.write("request too large\n")
        return 65
    try:
        req = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        sys.stderr.write("request is not JSON\n")
        return 65
    if not isinstance(req, dict):
        sys.stderr.write("request is not a JSON object\n")
        return 65
    rt = load_runtime()
    try:
        reply = ACTIONS[argv[0]](rt, req)
    except Refused as err:
        reply = {"error": str(err)}
    sys.stdout.write(json.dumps(reply, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
