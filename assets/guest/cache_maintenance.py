# The cache maintenance program: lists, cleans and restores the guest's
# regenerable caches (Claude Code's per account, the isolated browser's and
# Claude Desktop's web caches) without ever touching logins, sessions,
# projects or settings. It runs as root with one JSON request on standard
# input and writes one JSON reply on standard output:
#
#   {"action": "inspect"}
#   {"action": "clean", "scope": S, "items": [{"id": I, "fingerprint": F}, ...]}
#   {"action": "restore", "batch": B}
#
# A clean moves caches into a recovery batch in the work user's home
# instead of deleting them, and a restore moves a batch back. Nothing is
# ever deleted. Any refusal or error is the reply
# {"version": 1, "error": "operation_refused", "message": ...}.
import ctypes
import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import stat
import subprocess
import sys
import time

HOME = "/home/tolv"
BROWSER_PROFILE = "/home/tolv-browser/profile/Default"
RECOVERY_NAME = ".cache-maintenance-recovery"
LOCK_NAME = ".operation-lock"
RECEIPT_NAME = "receipt.json"

MAX_INPUT = 32768
MAX_RECEIPT = 65536
MAX_ACCOUNTS = 100
MAX_ENTRIES = 50000
MAX_DEPTH = 32
MAX_BATCHES = 20
PS_TIMEOUT = 10

REQUEST_KEYS = {"action", "profile", "scope", "items", "batch"}
ACCOUNT_ID = re.compile(r"[0-9a-f]{24}")
BATCH_ID = re.compile(r"[0-9a-f]{32}")
RECEIPT_STATES = {"pending", "moved", "restored", "failed"}

CACHE_LEAVES = ("Cache", "Code Cache", "GPUCache")
CLAUDE_PROTECTED = (".credentials.json", "settings.json", "projects", "history.jsonl", "skills", "plugins")
WEB_PROTECTED = ("Cookies", "Network", "Local Storage", "IndexedDB", "Sessions", "Session Storage")
PROTECTED_NAMES = {
    ".git", ".claude.json", ".credentials.json", "settings.json", "settings.local.json",
    "history.jsonl", "cookies", "login data", "sessions", "session storage", "local storage",
    "indexeddb", "projects", "file-history", "skills", "plugins", "backups",
}
PROTECTED_SUFFIXES = (".img", ".vhdx", ".vmdk", ".qcow2")

REASONS = {
    "active": "相关客户端正在运行，缓存已保留；正常退出后可重新盘点。",
    "unknown_processes": "无法完整核对运行进程，缓存已保留。",
    "unsafe_path": "目录包含链接、挂载点或特殊文件，已保留。",
    "unavailable": "目录权限或归属无法确认，已保留。",
    "too_large": "文件数量超过本次盘点上限，已保留。",
    "changed": "缓存已变化，请重新盘点。",
    "destination_exists": "原位置已生成新数据，恢复不会覆盖它；原恢复副本已保留。",
    "move_failed": "移动未完成，原文件和恢复批次均已保留，请重新盘点。",
    "protected_data": "目录内发现登录、会话、项目或持久磁盘标记，已保留。",
}
ABSENT_TEXT = "未发现此缓存。"
READY_TEXT = "可再生成缓存；清理会保留恢复副本。"
MOVED_TEXT = "已移入恢复批次，登录和工作资料保留。"
RESTORED_TEXT = "已恢复缓存。"
NOTICE = "仅查看缓存元数据与受保护位置的存在状态，不读取凭据、Cookie 值或会话正文。系统凭据库、项目内容和持久磁盘不参与扫描。"
REFUSED_TEXT = "未能完成缓存操作。请重新盘点；已有数据与恢复副本均保留。"


class Refused(Exception):
    """Refuses the whole request."""


class Blocked(Exception):
    """A target that cannot be taken, with its reason key."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def compact(value):
    return json.dumps(value, ensure_ascii=True, separators=(",", ":"), sort_keys=True)


# ---- Locations and targets -------------------------------------------------


def data_root(home):
    current = os.path.join(home, ".local", "share", "workbench")
    former = os.path.join(home, ".local", "share", "tolv")
    if not os.path.lexists(current) and os.path.isdir(former) and not os.path.islink(former):
        return former
    return current


def accounts_dir(home):
    return os.path.join(data_root(home), "claude-accounts")


def account_ids(home):
    directory = accounts_dir(home)
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return []
    except OSError as error:
        raise Refused("account directory: %s" % error)
    if len(names) > MAX_ACCOUNTS:
        raise Refused("too many account entries")
    return [name for name in sorted(names) if ACCOUNT_ID.fullmatch(name)]


def location(home, path, leaf):
    if path.startswith(home + "/"):
        return "~/" + path[len(home) + 1:]
    return "浏览器专用资料/" + leaf


def targets(home):
    """Every cache target, present or not, in the fixed order."""
    out = []
    path = os.path.join(home, ".claude", "cache")
    out.append({"id": "cli-default", "title": "Claude Code · 默认账户缓存", "path": path,
                "role": "cli", "location": location(home, path, "cache")})
    for number, name in enumerate(account_ids(home), start=1):
        path = os.path.join(accounts_dir(home), name, "config", "cache")
        out.append({"id": "cli-" + name, "title": "Claude Code · 独立账户 %d缓存" % number,
                    "path": path, "role": "cli", "location": location(home, path, "cache")})
    for role, word, base in (("browser", "浏览器", BROWSER_PROFILE),
                             ("desktop", "Claude Desktop", os.path.join(home, ".config", "Claude"))):
        for key, leaf in enumerate(CACHE_LEAVES):
            path = os.path.join(base, leaf)
            out.append({"id": "%s-%d" % (role, key), "title": "%s · %s" % (word, leaf), "path": path,
                        "role": role, "location": location(home, path, leaf)})
    return out


def protected_counts(home):
    """How many protected locations of each category exist; never read."""
    roots = [os.path.join(home, ".claude")]
    roots += [os.path.join(accounts_dir(home), name, "config") for name in account_ids(home)]
    groups = [("账户、会话与自定义设置", [os.path.join(r, n) for r in roots for n in CLAUDE_PROTECTED]),
              ("全局账户配置", [os.path.join(home, ".claude.json")]),
              ("网站登录与会话存储", [os.path.join(b, n) for b in (BROWSER_PROFILE, os.path.join(home, ".config", "Claude"))
                                  for n in WEB_PROTECTED])]
    out = []
    for title, paths in groups:
        present = unknown = 0
        for path in paths:
            try:
                os.lstat(path)
                present += 1
            except FileNotFoundError:
                pass
            except OSError:
                unknown += 1
        out.append({"title": title, "present": present, "unknown": unknown})
    return out


def scope_of(home):
    try:
        st = os.stat(home)
    except OSError as error:
        raise Refused("home: %s" % error)
    text = compact([os.uname().sysname, home, accounts_dir(home), st.st_dev, st.st_ino])
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ---- Paths and snapshots ---------------------------------------------------


def check_path(path):
    """Absolute, without "..", and no existing component a symbolic link."""
    if not os.path.isabs(path) or ".." in path.split("/"):
        raise Blocked("unsafe_path")
    current = "/"
    for part in [p for p in path.split("/") if p]:
        current = os.path.join(current, part)
        try:
            st = os.lstat(current)
        except FileNotFoundError:
            return
        except OSError:
            raise Blocked("unavailable")
        if stat.S_ISLNK(st.st_mode):
            raise Blocked("unsafe_path")


def snapshot(root):
    """None for a missing target, else (fingerprint, bytes, files)."""
    check_path(root)
    try:
        top = os.lstat(root)
    except FileNotFoundError:
        return None
    except OSError:
        raise Blocked("unavailable")
    if not stat.S_ISDIR(top.st_mode):
        raise Blocked("unsafe_path")
    try:
        parent = os.lstat(os.path.dirname(root))
    except OSError:
        raise Blocked("unavailable")
    if parent.st_dev != top.st_dev or os.path.ismount(root):
        raise Blocked("unsafe_path")
    rows = [["", top.st_dev, top.st_ino, top.st_mode, top.st_size, top.st_mtime_ns, 0]]
    total = files = entries = 0
    stack = [("", 0)]
    while stack:
        relative, depth = stack.pop()
        directory = os.path.join(root, relative) if relative else root
        try:
            names = sorted(os.listdir(directory))
        except OSError:
            raise Blocked("unavailable")
        children = []
        for name in names:
            entries += 1
            if entries > MAX_ENTRIES:
                raise Blocked("too_large")
            lowered = name.lower()
            if lowered in PROTECTED_NAMES or lowered.endswith(PROTECTED_SUFFIXES):
                raise Blocked("protected_data")
            child = os.path.join(relative, name) if relative else name
            try:
                st = os.lstat(os.path.join(root, child))
            except OSError:
                raise Blocked("unavailable")
            if st.st_dev != top.st_dev:
                raise Blocked("unsafe_path")
            if stat.S_ISDIR(st.st_mode):
                if depth + 1 > MAX_DEPTH:
                    raise Blocked("too_large")
                if os.path.ismount(os.path.join(root, child)):
                    raise Blocked("unsafe_path")
                children.append((child, depth + 1))
            elif stat.S_ISREG(st.st_mode):
                if st.st_nlink > 1:
                    raise Blocked("unsafe_path")
                total += st.st_size
                files += 1
            else:
                raise Blocked("unsafe_path")
            rows.append([child, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns])
        # Depth first, in name order.
        stack.extend(reversed(children))
    fingerprint = hashlib.sha256(compact(rows).encode("utf-8")).hexdigest()
    return fingerprint, total, files


# ---- Running clients -------------------------------------------------------


def ps(field):
    result = subprocess.run(["ps", "-e", "-o", "pid=,%s=" % field], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=PS_TIMEOUT, check=True)
    out = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if not line:
            continue
        pid, _, rest = line.partition(" ")
        out[pid] = rest.strip()
    return out


def names_claude_code(args):
    if "@anthropic-ai/claude-code" in args:
        return True
    return any(os.path.basename(word) in ("claude", "claude-code") for word in args.split())


def running_roles():
    """The roles in use, or None when the process list cannot be read."""
    try:
        names = ps("comm")
        arguments = ps("args")
    except (OSError, subprocess.SubprocessError):
        return None
    own = {str(os.getpid()), str(os.getppid())}
    roles = set()
    for pid, name in names.items():
        if pid in own:
            continue
        lowered = name.lower()
        if lowered in ("claude", "claude-code", "claude-desktop", "claude desktop") or lowered.startswith("claude helper"):
            roles.update(("cli", "desktop"))
        if any(word in lowered for word in ("chromium", "google chrome", "chrome", "msedge")):
            roles.add("browser")
        if "electron" in lowered:
            roles.add("desktop")
        if lowered in ("node", "bun") and names_claude_code(arguments.get(pid, "")):
            roles.add("cli")
    return roles


# ---- Inventory -------------------------------------------------------------


def inspect_targets(home, roles):
    items = []
    for target in targets(home):
        item = {"id": target["id"], "title": target["title"], "location": target["location"],
                "bytes": 0, "files": 0}
        try:
            snap = snapshot(target["path"])
        except Blocked as blocked:
            snap, refusal = False, blocked.reason
        except OSError:
            snap, refusal = False, "unavailable"
        if snap is None:
            item.update(state="absent", reason=ABSENT_TEXT)
        else:
            if snap:
                item.update(bytes=snap[1], files=snap[2])
            if roles is not None and target["role"] in roles:
                item.update(state="blocked", reason=REASONS["active"])
            elif roles is None:
                item.update(state="blocked", reason=REASONS["unknown_processes"])
            elif snap is False:
                item.update(state="blocked", reason=REASONS[refusal])
            else:
                item.update(state="ready", reason=READY_TEXT, fingerprint=snap[0])
        item["_path"] = target["path"]
        item["_role"] = target["role"]
        items.append(item)
    return items


def public(item):
    return {k: v for k, v in item.items() if not k.startswith("_")}


def recovery_dir(home):
    return os.path.join(home, RECOVERY_NAME)


def batches(home):
    directory = recovery_dir(home)
    try:
        st = os.lstat(directory)
    except OSError:
        return []
    if not stat.S_ISDIR(st.st_mode):
        return []
    out = []
    for name in os.listdir(directory):
        if not BATCH_ID.fullmatch(name):
            continue
        try:
            receipt = read_receipt(os.path.join(directory, name))
        except (Refused, OSError, ValueError):
            continue
        count = 0
        for item in receipt.get("items", []):
            if isinstance(item, dict) and isinstance(item.get("id"), str) and \
                    os.path.lexists(os.path.join(directory, name, item["id"])):
                count += 1
        if count:
            out.append({"id": name, "created_at": int(receipt.get("created_at", 0)), "count": count})
    out.sort(key=lambda b: b["created_at"], reverse=True)
    return out[:MAX_BATCHES]


def inspect(home):
    scope = scope_of(home)
    items = inspect_targets(home, running_roles())
    return {"version": 1, "scope": scope, "platform": "linux", "items": [public(i) for i in items],
            "protected": protected_counts(home), "batches": batches(home), "notice": NOTICE}


# ---- Recovery batches, receipts and the lock --------------------------------


def private_recovery_dir(home):
    directory = recovery_dir(home)
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    st = os.lstat(directory)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise Refused("recovery directory is not private")
    return directory


def lock(directory):
    fd = os.open(os.path.join(directory, LOCK_NAME), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        raise Refused("another cache operation runs")
    return fd


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_receipt(batch_dir, receipt):
    tmp = os.path.join(batch_dir, ".receipt-" + secrets.token_hex(8))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(compact(receipt))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, os.path.join(batch_dir, RECEIPT_NAME))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fsync_dir(batch_dir)


def read_receipt(batch_dir):
    fd = os.open(os.path.join(batch_dir, RECEIPT_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        data = f.read(MAX_RECEIPT + 1)
    if len(data) > MAX_RECEIPT:
        raise Refused("receipt too large")
    receipt = json.loads(data.decode("utf-8"))
    if not isinstance(receipt, dict):
        raise Refused("receipt is not an object")
    return receipt


_libc = None


def rename_no_replace(source, target):
    """Moves source to target, never replacing target. Both directories are
    opened without following links."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    src_fd = os.open(os.path.dirname(source), flags)
    try:
        dst_fd = os.open(os.path.dirname(target), flags)
        try:
            renameat2 = getattr(_libc, "renameat2", None)
            if renameat2 is None:
                raise OSError(errno.ENOSYS, "renameat2 unavailable")
            rc = renameat2(src_fd, os.fsencode(os.path.basename(source)), dst_fd,
                           os.fsencode(os.path.basename(target)), 1)  # RENAME_NOREPLACE
            if rc != 0:
                code = ctypes.get_errno()
                raise OSError(code, os.strerror(code))
            os.fsync(src_fd)
            os.fsync(dst_fd)
        finally:
            os.close(dst_fd)
    finally:
        os.close(src_fd)


def role_failure(role):
    roles = running_roles()
    if roles is None:
        return "unknown_processes"
    if role in roles:
        return "active"
    return None


def snapshot_or_none(path):
    try:
        return snapshot(path)
    except (Blocked, OSError):
        return None


# ---- Clean and restore ------------------------------------------------------


def clean(home, request):
    if request.get("scope") != scope_of(home):
        raise Refused("scope changed")
    selected = request.get("items")
    known = targets(home)
    if not isinstance(selected, list) or not selected or len(selected) > len(known):
        raise Refused("bad selection")
    directory = private_recovery_dir(home)
    lock_fd = lock(directory)
    try:
        current = {i["id"]: i for i in inspect_targets(home, running_roles())}
        chosen, seen = [], set()
        for entry in selected:
            if not isinstance(entry, dict) or set(entry) != {"id", "fingerprint"}:
                raise Refused("bad selection entry")
            item_id, fingerprint = entry["id"], entry["fingerprint"]
            if not isinstance(item_id, str) or not isinstance(fingerprint, str) or item_id in seen:
                raise Refused("bad selection entry")
            item = current.get(item_id)
            if item is None or item["state"] != "ready" or item.get("fingerprint") != fingerprint:
                raise Refused("selection no longer ready")
            seen.add(item_id)
            chosen.append(item)

        batch = secrets.token_hex(16)
        batch_dir = os.path.join(directory, batch)
        os.mkdir(batch_dir, 0o700)
        receipt = {"version": 1, "scope": request["scope"], "created_at": int(time.time()),
                   "items": [{"id": i["id"], "fingerprint": i["fingerprint"], "state": "pending"} for i in chosen]}
        write_receipt(batch_dir, receipt)

        outcomes = []
        for index, item in enumerate(chosen):
            reason = role_failure(item["_role"])
            if reason is None:
                snap = snapshot_or_none(item["_path"])
                if snap is None or snap[0] != item["fingerprint"]:
                    reason = "changed"
            target = os.path.join(batch_dir, item["id"])
            if reason is None:
                try:
                    if os.lstat(item["_path"]).st_dev != os.lstat(batch_dir).st_dev:
                        reason = "move_failed"
                    else:
                        rename_no_replace(item["_path"], target)
                except OSError:
                    reason = "move_failed"
            if reason is None:
                receipt["items"][index]["state"] = "moved"
                write_receipt(batch_dir, receipt)
                moved = snapshot_or_none(target)
                if moved is None or moved[0] != item["fingerprint"]:
                    reason = "changed"
            if reason is not None:
                outcomes.append({"id": item["id"], "state": "failed", "reason": REASONS[reason]})
                break
            outcomes.append({"id": item["id"], "state": "moved", "reason": MOVED_TEXT})
        complete = len(outcomes) == len(chosen) and all(o["state"] == "moved" for o in outcomes)
        return {"version": 1, "batch": batch, "status": "complete" if complete else "partial",
                "outcomes": outcomes}
    finally:
        os.close(lock_fd)


def restore(home, request):
    batch = request.get("batch")
    if not isinstance(batch, str) or not BATCH_ID.fullmatch(batch):
        raise Refused("bad batch id")
    directory = recovery_dir(home)
    batch_dir = os.path.join(directory, batch)
    st = os.lstat(directory)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise Refused("recovery directory is not private")
    lock_fd = lock(directory)
    try:
        receipt = read_receipt(batch_dir)
        known = {t["id"]: t for t in targets(home)}
        items = receipt.get("items")
        if receipt.get("version") != 1 or receipt.get("scope") != scope_of(home) or \
                not isinstance(items, list) or len(items) > len(known):
            raise Refused("bad receipt")
        seen = set()
        for item in items:
            if not isinstance(item, dict) or item.get("id") not in known or item["id"] in seen or \
                    item.get("state") not in RECEIPT_STATES or not isinstance(item.get("fingerprint"), str):
                raise Refused("bad receipt item")
            seen.add(item["id"])

        outcomes = []
        for item in items:
            copy = os.path.join(batch_dir, item["id"])
            if item["state"] == "restored" or not os.path.lexists(copy):
                continue
            target = known[item["id"]]
            destination = target["path"]
            reason = role_failure(target["role"])
            if reason is None:
                try:
                    check_path(destination)
                except Blocked as blocked:
                    reason = blocked.reason
            if reason is None and os.path.lexists(destination):
                reason = "destination_exists"
            if reason is None:
                snap = snapshot_or_none(copy)
                if snap is None or snap[0] != item["fingerprint"]:
                    reason = "changed"
            if reason is None and not os.path.isdir(os.path.dirname(destination)):
                reason = "move_failed"
            if reason is None:
                try:
                    rename_no_replace(copy, destination)
                except OSError as error:
                    reason = "destination_exists" if error.errno == errno.EEXIST else "move_failed"
            if reason is not None:
                outcomes.append({"id": item["id"], "state": "failed", "reason": REASONS[reason]})
                continue
            item["state"] = "restored"
            write_receipt(batch_dir, receipt)
            outcomes.append({"id": item["id"], "state": "restored", "reason": RESTORED_TEXT})
        failed = any(o["state"] == "failed" for o in outcomes)
        return {"version": 1, "status": "partial" if failed else "complete", "outcomes": outcomes}
    finally:
        os.close(lock_fd)


# ---- Request and reply -------------------------------------------------------


def read_request():
    data = sys.stdin.buffer.read(MAX_INPUT + 1)
    if len(data) > MAX_INPUT:
        raise Refused("request too large")
    request = json.loads(data.decode("utf-8"))
    if not isinstance(request, dict) or not set(request) <= REQUEST_KEYS:
        raise Refused("bad request")
    return request


def main():
    try:
        if os.geteuid() != 0:
            raise Refused("not root")
        request = read_request()
        action = request.get("action")
        if action == "inspect":
            reply = inspect(HOME)
        elif action == "clean":
            reply = clean(HOME, request)
        elif action == "restore":
            reply = restore(HOME, request)
        else:
            raise Refused("unknown action")
    except (Refused, OSError, ValueError, KeyError, TypeError):
        reply = {"version": 1, "error": "operation_refused", "message": REFUSED_TEXT}
    sys.stdout.write(json.dumps(reply, ensure_ascii=True, separators=(",", ":")) + "\n")


main()
