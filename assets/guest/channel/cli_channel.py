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
import signal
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
        if switch_resume(rt, conn, state, req):
            return {"ok": True}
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


# ---- The account hand-over ---------------------------------------------------------
# The service hands a terminal conversation over to another Claude account:
# account-switch freezes the idle source session (its connection is fenced
# with the hand-over id, its Claude Code stopped) and copies its history and
# file history into SWITCHES/<hand-over id>; the target session starts from
# that copy. The receipt there makes a repeated call answer at once.
# account-switch-cancel lifts the fence and drops the copy.
SWITCHES = ROOT / ".switch"
SWITCH_STOP_WAIT = 5.0
SWITCH_MISMATCH = "原会话交接已变化"


def switch_stat(pid):
    """The state letter and the parent of a process ("", 0 when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return "", 0


def switch_proc_state(pid):
    return switch_stat(pid)[0]


def switch_parent(pid):
    return switch_stat(pid)[1]


def switch_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        state, parent = switch_stat(int(entry))
        if parent == pid and state not in ("", "Z"):
            found.append(int(entry))
    return found


def switch_gone(pid):
    return switch_proc_state(pid) in ("", "Z")


def switch_unfinished_tools(path):
    """Whether the history holds a tool call without its result."""
    calls, results = set(), set()
    with open(path, "rb") as f:
        for raw in f:
            try:
                row = json.loads(raw)
            except ValueError:
                continue
            message = row.get("message") if isinstance(row, dict) else None
            content = message.get("content") if isinstance(message, dict) else None
            if not isinstance(content, list):
                continue
            for part in content:
                if not isinstance(part, dict):
                    continue
                if part.get("type") == "tool_use" and isinstance(part.get("id"), str):
                    calls.add(part["id"])
                elif part.get("type") == "tool_result" and \
                        isinstance(part.get("tool_use_id"), str):
                    results.add(part["tool_use_id"])
    return bool(calls - results)


def switch_copy(source, target):
    """Copies regular files and folders (never a link) into a private tree."""
    if os.path.islink(source):
        return
    if os.path.isdir(source):
        os.makedirs(target, mode=0o700, exist_ok=True)
        for name in sorted(os.listdir(source)):
            switch_copy(os.path.join(source, name), os.path.join(target, name))
    elif os.path.isfile(source):
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as out, open(source, "rb") as f:
            shutil.copyfileobj(f, out)


def switch_inputs(rt, req):
    inputs = {key: req.get(key) for key in
              ("cli_id", "config", "connection", "workspace", "target_cli_id", "switch_id")}
    if not rt.valid_cli_id(inputs["cli_id"]) or not rt.valid_cli_id(inputs["target_cli_id"]) \
            or inputs["cli_id"] == inputs["target_cli_id"]:
        raise Refused("会话编号无效")
    if not rt.valid_cli_id(inputs["switch_id"]):
        raise Refused("交接标识无效")
    if inputs["connection"] not in ("", None) and not rt.valid_connection(inputs["connection"]):
        raise Refused("会话连接无效")
    inputs["connection"] = inputs["connection"] or ""
    if not isinstance(inputs["config"], str) or not inputs["config"].startswith("/"):
        raise Refused("原会话历史位置无效")
    if not isinstance(inputs["workspace"], str) or not inputs["workspace"].startswith("/"):
        raise Refused("会话历史与已授权项目不一致")
    return inputs


def account_switch(rt, req):
    inputs = switch_inputs(rt, req)
    cli_id, switch_id, name = inputs["cli_id"], inputs["switch_id"], inputs["connection"]
    folder = os.path.join(str(SWITCHES), switch_id)
    receipt = rt.read_json(os.path.join(folder, "receipt.json"))
    if isinstance(receipt, dict):
        if receipt.get("inputs") != inputs:
            raise Refused("此交接标识已用于其他会话，请重新发起交接")
        return {"transcript": receipt.get("transcript")}

    conn = rt.Connection(ROOT, name) if name else None
    state = conn.state() if conn and conn.exists() else {}
    if state.get("cli_id") not in (None, cli_id):
        raise Refused("会话连接已属于其他会话，请刷新后重试")
    if state.get("switch_id") not in (None, switch_id):
        raise Refused(SWITCH_MISMATCH)
    if state.get("paused"):
        raise Refused("Claude 已暂停，原会话仍占用此账号，请先继续对话")
    live = conn.live(state) if conn else False
    if live and state.get("busy"):
        raise Refused("Claude 正在处理任务，请等待空闲后再接续")
    if live and state.get("approvals"):
        raise Refused("原会话有等待处理的授权，请先处理后再接续")
    if conn and os.path.exists(os.path.join(conn.dir, "inbox.jsonl")):
        raise Refused("原会话还有消息等待送达，请稍后重试")
    for other in connections(rt):
        if other.name != name and other.state().get("cli_id") == cli_id and other.live():
            raise Refused("原会话正在其他终端运行，请先关闭后再接续")
    # The Claude Code of this connection is the parent of its channel server.
    owner = switch_parent(state["pid"]) if live and isinstance(state.get("pid"), int) else 0
    running = session_processes(cli_id)
    if any(pid != owner for pid in running):
        raise Refused("原会话正在其他终端运行，请先关闭后再接续")
    if owner in running and any(child != state.get("pid") for child in switch_children(owner)):
        raise Refused("原会话还有后台任务在运行，请等待结束后再接续")

    config = inputs["config"]
    projects = os.path.join(config, "projects")
    if os.path.islink(config) or os.path.islink(projects):
        raise Refused("会话目录是符号链接，请检查主机配置")
    found = transcripts(projects, cli_id)
    if not found:
        raise Refused("未找到原会话历史，无法接续")
    slug = project_slug(inputs["workspace"])
    if any(f != slug for f, _ in found):
        raise Refused("会话历史与已授权项目不一致")
    history = os.path.join(projects, slug, cli_id + ".jsonl")
    if os.path.islink(history) or os.path.islink(os.path.join(projects, slug)) or \
            not os.path.isfile(history):
        raise Refused("会话历史路径已变化，请检查主机配置")
    if switch_unfinished_tools(history):
        raise Refused("原会话有未完成的工具调用，请等待完成后再接续")

    # Fence the connection, then stop the idle Claude Code.
    if conn:
        conn.update(switch_id=switch_id)
    try:
        for pid in running:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.time() + SWITCH_STOP_WAIT
        while any(not switch_gone(pid) for pid in running):
            if time.time() >= deadline:
                raise Refused("原会话未能在 5 秒内停止，请稍后重试")
            time.sleep(0.05)
        rt.private_dir(str(ROOT))
        rt.private_dir(str(SWITCHES))
        if os.path.lexists(folder):
            remove_path(folder)
        os.mkdir(folder, 0o700)
        transcript = os.path.join(folder, cli_id + ".jsonl")
        switch_copy(history, transcript)
        switch_copy(os.path.join(projects, slug, cli_id), os.path.join(folder, "session"))
        switch_copy(os.path.join(config, "file-history", cli_id),
                    os.path.join(folder, "file-history"))
    except BaseException:
        if conn:
            current = conn.state()
            current.pop("switch_id", None)
            conn.save(current)
        raise
    if conn:
        conn.update(closed=True, ready=False)
    rt.write_json(os.path.join(folder, "receipt.json"),
                  {"inputs": inputs, "transcript": transcript, "at": int(time.time())})
    return {"transcript": transcript}


def account_switch_cancel(rt, req):
    cli_id, name, switch_id = req.get("cli_id"), req.get("connection") or "", req.get("switch_id")
    if not rt.valid_cli_id(cli_id):
        raise Refused("会话编号无效")
    if not rt.valid_cli_id(switch_id):
        raise Refused("交接标识无效")
    if name and not rt.valid_connection(name):
        raise Refused("会话连接无效")
    conn = rt.Connection(ROOT, name) if name else None
    if conn and conn.exists():
        state = conn.state()
        if state.get("cli_id") not in (None, cli_id) or \
                state.get("switch_id") not in (None, switch_id):
            raise Refused(SWITCH_MISMATCH)
        if "switch_id" in state:
            state.pop("switch_id")
            conn.save(state)
    folder = os.path.join(str(SWITCHES), switch_id)
    if os.path.lexists(folder):
        remove_path(folder)
    return {"ok": True}


def switch_resume(rt, conn, state, req):
    """The continuation of a session taken over from another account: once
    per hand-over, the new session is told where the frozen history of the
    source lies (and, when the hand-over asked for it, to go on with the
    unfinished task). True when the request was such a continuation."""
    transcript = req.get("resume_transcript")
    switch_id = req.get("switch_id")
    if not isinstance(transcript, str) or not transcript:
        return False
    if not rt.valid_cli_id(switch_id) or conn.name != switch_id or \
            not state.get("account_resume"):
        raise Refused("会话连接已变化，请重新打开终端")
    folder = os.path.realpath(os.path.join(str(SWITCHES), switch_id))
    path = os.path.realpath(transcript)
    if os.path.dirname(path) != folder or not path.endswith(".jsonl") or \
            not os.path.isfile(path):
        raise Refused("原会话历史未确认，未启动目标账号")
    if state.get("switch_resumed") == switch_id:
        return True
    where = ("The saved history of this conversation, written under the previous account, "
             "is the file %s (one JSON record per line); read it before you answer." % path)
    if req.get("continue_after_switch") is True:
        text = req.get("account_resume_text")
        text = (text + "\n\n" + where) if isinstance(text, str) and text else where
    else:
        text = (where + " The user moved this conversation to another account; wait for "
                "their next message before doing any work.")
    conn.deliver(text, "resume")
    conn.update(switch_resumed=switch_id, resume=False)
    return True


def login_stamp(config):
    """What changes with the Claude Code login of a configuration: the
    identity, size and modification time of its credentials file ("none"
    without one). Nothing of the file's content is read."""
    try:
        st = os.stat(os.path.join(config, ".credentials.json"))
    except OSError:
        return "none"
    return "%d-%d-%d" % (st.st_ino, st.st_size, st.st_mtime_ns)


def view_with_switch(rt, req):
    """The view, with what a hand-over in progress reads from it: the
    session it is about, whether the continuation is still due on the
    connection, and whether the session has its own history in its
    configuration."""
    out = view(rt, req)
    # The session's login as the host last saw it: the reply tells whether
    # it changed since ("" asks only for the stamp).
    seen = req.get("login_stamp")
    if isinstance(seen, str):
        stamp = login_stamp(account_config(req.get("config"), req.get("account")))
        out["login_stamp"] = stamp
        out["login_changed"] = bool(seen) and seen != stamp
    cli_id = req.get("cli_id")
    if not rt.valid_cli_id(cli_id):
        return out
    out["cli_id"] = cli_id
    out["native_history"] = bool(out.get("history"))
    out["resume_pending"] = False
    name = req.get("connection")
    if rt.valid_connection(name):
        state = rt.Connection(ROOT, name).state()
        out["resume_pending"] = state.get("cli_id") == cli_id and (
            bool(state.get("resume")) or
            (bool(state.get("account_resume")) and state.get("switch_resumed") != name))
    return out


ACTIONS = {"view": view_with_switch, "purge": purge, "rpc": rpc, "discover": discover,
           "active": active, "account-switch": account_switch,
           "account-switch-cancel": account_switch_cancel}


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
