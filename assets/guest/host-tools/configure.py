# The guest's client configuration for the host-tools endpoint. The service
# runs it as the guest user with "exec python3 - <server> add|remove"; its
# standard input starts with the lines ENTRY = ..., RELAY = ... and
# HOST_MODE = ..., then this text. It adds (or takes back) the server entry
# in every Claude Code profile, the relay entry in every Claude Desktop
# folder, and the permission rule that keeps agents on the host tools.
# Python 3 standard library only; a run that changes nothing writes nothing.
import errno
import fcntl
import json
import os
import sys
import tempfile

NAME = sys.argv[1]
ACTION = sys.argv[2]
HOME = os.path.expanduser("~")
ENTRY_VALUE = json.loads(ENTRY)  # noqa: F821 (set by the input's first line)
DENY_RULE = "mcp__terminal__run_in_terminal"
LEGACY_RULE = "Bash"
NOT_READ = object()


class Failure(Exception):
    pass


def home(*parts):
    return os.path.join(HOME, *parts)


def data_root():
    current = home(".local", "share", "workbench")
    former = home(".local", "share", "tolv")
    if not os.path.lexists(current) and os.path.isdir(former):
        return former
    return current


def subfolders(path):
    try:
        names = sorted(os.listdir(path))
    except OSError:
        return []
    return [n for n in names if os.path.isdir(os.path.join(path, n))]


def code_profiles():
    out = [home(".claude.json")]
    accounts = os.path.join(data_root(), "claude-accounts")
    for n in subfolders(accounts):
        config = os.path.join(accounts, n, "config")
        if os.path.isdir(config):
            out.append(os.path.join(config, ".claude.json"))
    profiles = home(".local", "share", "desktop-profiles")
    for n in subfolders(profiles):
        code = os.path.join(profiles, n, "code")
        if os.path.isdir(code):
            out.append(os.path.join(code, ".claude.json"))
    return out


def desktop_folders():
    out = []
    default = home(".config", "Claude")
    if os.path.isdir(default):
        out.append(default)
    profiles = home(".local", "share", "desktop-profiles")
    for n in subfolders(profiles):
        data = os.path.join(profiles, n, "data")
        if os.path.isdir(data):
            out.append(data)
    return out


RELAY_PATH = home(".local", "share", "mcp-relay", "relay.py")
RELAY_DIR = home(".config", "mcp-relay")
ENDPOINT_PATH = os.path.join(RELAY_DIR, NAME + ".json")
JOURNAL = os.path.join(RELAY_DIR, "host-mode.json")
MIGRATION = os.path.join(RELAY_DIR, "host-mode-bash-migration.json")


def relay_entry():
    return {"command": "/usr/bin/python3", "args": [RELAY_PATH, ENDPOINT_PATH]}


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_file(path, data, expected=NOT_READ):
    """Replaces the file in one step; False when nothing changed."""
    current = read_bytes(path)
    if expected is not NOT_READ and current != expected:
        raise Failure("client settings changed during synchronization")
    if current == data:
        return False
    parent = os.path.dirname(path)
    os.makedirs(parent, mode=0o700, exist_ok=True)
    mode = 0o600
    if current is not None:
        mode = os.stat(path).st_mode & 0o7777
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=parent)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            os.fsync(f.fileno())
        if current is None:
            try:
                os.link(tmp, path)
            except FileExistsError:
                raise Failure("client settings changed during synchronization")
        else:
            os.replace(tmp, path)
    finally:
        if os.path.lexists(tmp):
            os.unlink(tmp)
    return True


def json_bytes(value):
    return (json.dumps(value, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def read_json_object(path):
    """(raw bytes, object); the object is None when the file is to be skipped."""
    raw = read_bytes(path)
    if raw is None:
        return None, {}
    try:
        doc = json.loads(raw)
    except ValueError:
        return raw, None
    if not isinstance(doc, dict):
        return raw, None
    return raw, doc


def add_server(path, entry, ours):
    raw, doc = read_json_object(path)
    if doc is None:
        return
    servers = doc.get("mcpServers")
    if not isinstance(servers, dict):
        servers = {}
    current = servers.get(NAME)
    if current is not None and (current == entry or not ours(current)):
        return
    servers[NAME] = entry
    doc["mcpServers"] = servers
    write_file(path, json_bytes(doc), raw)


def remove_server(path, ours):
    raw, doc = read_json_object(path)
    if doc is None or raw is None:
        return
    servers = doc.get("mcpServers")
    if not isinstance(servers, dict) or NAME not in servers or not ours(servers[NAME]):
        return
    del servers[NAME]
    if not servers:
        del doc["mcpServers"]
    write_file(path, json_bytes(doc), raw)


def code_ours(value):
    return isinstance(value, dict) and value.get("url") == ENTRY_VALUE.get("url")


def desktop_ours(value):
    return isinstance(value, dict) and value.get("args") == relay_entry()["args"]


def server_of(path):
    _, doc = read_json_object(path)
    if not doc:
        return None
    servers = doc.get("mcpServers")
    if not isinstance(servers, dict):
        return None
    return servers.get(NAME)


# ---- Journals ----------------------------------------------------------------


def check_no_link(path):
    """The path and every folder on the way from the home folder are no links."""
    rel = os.path.relpath(path, HOME)
    at = HOME
    for part in rel.split(os.sep):
        at = os.path.join(at, part)
        if os.path.islink(at):
            raise Failure("Invalid host permission journal path")


def load_journal(path, key):
    raw = read_bytes(path)
    if raw is None:
        return {key: {}}, None
    try:
        doc = json.loads(raw)
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or not isinstance(doc.get(key, {}), dict):
        raise Failure("Invalid host permission journal path")
    doc.setdefault(key, {})
    return doc, raw


def store_journal(path, doc, key, raw):
    if not doc[key]:
        if raw is not None or os.path.lexists(path):
            os.unlink(path)
        return None
    data = json_bytes(doc)
    write_file(path, data, raw)
    return data


def settings_of(profile):
    if profile == home(".claude.json"):
        return home(".claude", "settings.json")
    return os.path.join(os.path.dirname(profile), "settings.json")


def desktop_counterpart(profile):
    if profile == home(".claude.json"):
        return home(".config", "Claude")
    parent = os.path.dirname(profile)
    profiles = home(".local", "share", "desktop-profiles")
    if os.path.basename(parent) == "code" and os.path.dirname(os.path.dirname(parent)) == profiles:
        return os.path.join(os.path.dirname(parent), "data")
    return None


def wanted_rules(profile, host_mode):
    if not host_mode or server_of(profile) != ENTRY_VALUE:
        return []
    counterpart = desktop_counterpart(profile)
    if counterpart is not None and os.path.isdir(counterpart):
        if server_of(os.path.join(counterpart, "claude_desktop_config.json")) != relay_entry():
            return []
    return [DENY_RULE]


def settings_doc(path, owned):
    """(raw, doc); doc None: skip the file (nothing of ours in it)."""
    raw, doc = read_json_object(path)
    if doc is None and owned:
        try:
            json.loads(raw)
        except ValueError:
            raise Failure("Client settings are being written; retry permission cleanup")
        raise Failure("Cannot clean up invalid client permissions")
    return raw, doc


def rule_list(doc, kind, owned):
    perms = doc.get("permissions", {})
    if not isinstance(perms, dict):
        if owned:
            raise Failure("Cannot clean up invalid client permissions")
        return None
    rules = perms.get(kind, [])
    if not isinstance(rules, list):
        if owned:
            raise Failure("Cannot clean up invalid client permission rules")
        return None
    return rules


def put_rules(doc, kind, rules):
    perms = doc.get("permissions")
    if not isinstance(perms, dict):
        perms = {}
    if rules:
        perms[kind] = rules
    else:
        perms.pop(kind, None)
    if perms:
        doc["permissions"] = perms
    else:
        doc.pop("permissions", None)


class FolderLock:
    def __init__(self, path, wait=True):
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        flags = fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB
        try:
            fcntl.flock(self.fd, flags)
        except OSError:
            os.close(self.fd)
            raise

    def release(self):
        os.close(self.fd)


def try_file_lock(path):
    """An exclusive lock without waiting on an existing file; None when held."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
    except FileNotFoundError:
        return -1
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    return fd


def legacy_targets():
    """The settings files whose "Bash" denial older versions may have added."""
    out = {home(".claude", "settings.json"): "permissions"}
    profiles = home(".local", "share", "desktop-profiles")
    for n in subfolders(profiles):
        out[os.path.join(profiles, n, "code", "settings.json")] = "permissions"
    for root in (home(".local", "share", "workbench"), home(".local", "share", "tolv")):
        accounts = os.path.join(root, "claude-accounts")
        for n in subfolders(accounts):
            out[os.path.join(accounts, n, "config", "settings.json")] = "permissions"
            out[os.path.join(accounts, n, "shared-settings.json")] = "keys"
    return out


def path_has_link(path):
    rel = os.path.relpath(path, HOME)
    if rel.startswith(".."):
        return True
    at = HOME
    for part in rel.split(os.sep):
        at = os.path.join(at, part)
        if os.path.islink(at):
            return True
    return False


def migrate_legacy(journal):
    """Moves "Bash" ownership out of the journal and takes each such denial back."""
    migration, mraw = load_journal(MIGRATION, "targets")
    supported = legacy_targets()
    for path in list(journal["rules"]):
        owned = journal["rules"][path]
        deny = owned.get("deny", []) if isinstance(owned, dict) else []
        if LEGACY_RULE in deny:
            if path in supported and path not in migration["targets"]:
                migration["targets"][path] = {"layout": supported[path]}
            owned["deny"] = [r for r in deny if r != LEGACY_RULE]
            if not owned["deny"]:
                owned.pop("deny")
            if not owned:
                del journal["rules"][path]
    if not migration["targets"]:
        if mraw is not None:
            os.unlink(MIGRATION)
        return
    mraw = store_journal(MIGRATION, migration, "targets", mraw)
    locks = []
    try:
        for root in (home(".local", "share", "workbench"), home(".local", "share", "tolv")):
            fd = try_file_lock(os.path.join(root, "claude-shared", "resources.lock"))
            if fd is None:
                return  # a client holds its resources: postponed to a later run
            if fd >= 0:
                locks.append(fd)
        for path in list(migration["targets"]):
            target = migration["targets"][path]
            if path_has_link(path) or not os.path.exists(path):
                del migration["targets"][path]
                continue
            raw, doc = settings_doc(path, True)
            holder = doc
            if target.get("layout") == "keys":
                holder = doc.get("keys")
                if not isinstance(holder, dict):
                    raise Failure("Cannot clean up invalid client permissions")
            deny = rule_list(holder, "deny", True)
            count = deny.count(LEGACY_RULE)
            remain = target.get("remaining")
            if remain is None:
                remain = max(count - 1, 0)
                target["remaining"] = remain
                mraw = store_journal(MIGRATION, migration, "targets", mraw)
            if count > remain:
                deny = list(deny)
                deny.remove(LEGACY_RULE)
                put_rules(holder, "deny", deny)
                write_file(path, json_bytes(doc), raw)
            del migration["targets"][path]
            mraw = store_journal(MIGRATION, migration, "targets", mraw)
    finally:
        for fd in locks:
            os.close(fd)


def sync_host_mode(host_mode):
    check_no_link(JOURNAL)
    check_no_link(MIGRATION)
    if not host_mode and not os.path.lexists(JOURNAL) and not os.path.lexists(MIGRATION):
        return
    os.makedirs(RELAY_DIR, mode=0o700, exist_ok=True)
    check_no_link(JOURNAL)
    lock = FolderLock(RELAY_DIR)
    try:
        journal, jraw = load_journal(JOURNAL, "rules")
        migrate_legacy(journal)
        jraw = store_journal(JOURNAL, journal, "rules", jraw)
        for profile in code_profiles():
            path = settings_of(profile)
            owned_entry = journal["rules"].get(path, {})
            owned = list(owned_entry.get("deny", [])) if isinstance(owned_entry, dict) else []
            wanted = wanted_rules(profile, host_mode)
            if not wanted and not owned:
                continue
            raw, doc = settings_doc(path, owned)
            if doc is None:
                continue
            deny = rule_list(doc, "deny", owned)
            if deny is None:
                continue
            new_deny = list(deny)
            for rule in owned:
                if rule not in wanted and rule in new_deny:
                    new_deny.remove(rule)
            new_owned = [r for r in owned if r in wanted and r in deny]
            for rule in wanted:
                if rule not in new_deny:
                    new_deny.append(rule)
                    new_owned.append(rule)
            if new_owned:
                journal["rules"][path] = {"deny": new_owned}
            else:
                journal["rules"].pop(path, None)
            jraw = store_journal(JOURNAL, journal, "rules", jraw)
            if new_deny != deny:
                put_rules(doc, "deny", new_deny)
                write_file(path, json_bytes(doc), raw)
        for path in list(journal["rules"]):
            if not os.path.exists(path):
                del journal["rules"][path]
        store_journal(JOURNAL, journal, "rules", jraw)
    finally:
        lock.release()


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def remove_empty(path):
    try:
        os.rmdir(path)
    except OSError:
        pass


def add():
    for profile in code_profiles():
        add_server(profile, ENTRY_VALUE, code_ours)
    folders = desktop_folders()
    if folders:
        write_file(RELAY_PATH, RELAY.encode("utf-8"))  # noqa: F821
        endpoint = {"url": ENTRY_VALUE.get("url"), "headers": ENTRY_VALUE.get("headers", {})}
        write_file(ENDPOINT_PATH, json_bytes(endpoint))
        for folder in folders:
            add_server(os.path.join(folder, "claude_desktop_config.json"), relay_entry(), desktop_ours)
    sync_host_mode(HOST_MODE)  # noqa: F821


def remove():
    for profile in code_profiles():
        remove_server(profile, code_ours)
    sync_host_mode(False)
    for folder in desktop_folders():
        remove_server(os.path.join(folder, "claude_desktop_config.json"), desktop_ours)
    remove_file(ENDPOINT_PATH)
    remove_file(RELAY_PATH)
    if os.path.lexists(MIGRATION):
        raise Failure("Could not finish restoring the previous Bash settings")
    remove_empty(RELAY_DIR)
    remove_empty(os.path.dirname(RELAY_PATH))


def main():
    try:
        if ACTION == "add":
            add()
        elif ACTION == "remove":
            remove()
        else:
            raise Failure("unknown action " + ACTION)
    except Failure as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (e.filename or "", e.strerror or e))
        return 1
    return 0


sys.exit(main())
