#!/usr/bin/env python3
# The guest account program, installed as /usr/local/libexec/claude-account
# and run as the work user. It keeps the Claude configuration of each login
# profile apart and reports on them; every command prints one JSON value on
# standard output. It reports identities (e-mail, organization, plan) and
# quota windows only: no credential ever leaves it.
#
# Login profiles: "default" is the work user's own Claude configuration
# (~/.claude.json, with the sign-in in ~/.claude/.credentials.json); any
# other profile id (24 lower-case hexadecimal digits) is a private folder
# ~/.local/share/workbench/claude-accounts/<id>, whose "config" folder is
# that login's Claude configuration directory (.claude.json and
# .credentials.json inside it).
#
# What it reads of Claude Code's own files: the signed-in account from the
# "oauthAccount" record of .claude.json ("emailAddress",
# "organizationName"), the plan from "subscriptionType" of the
# "claudeAiOauth" record of .credentials.json, and whether that file holds a
# sign-in at all.
#
# Usage: Claude Code keeps no usage windows on disk. `usage` asks the
# subscription's usage source, the same API that the login's Claude Code
# talks to (ANTHROPIC_BASE_URL of the caller or of the profile's
# settings.json "env", else https://api.anthropic.com), at
# /api/oauth/usage with the login's OAuth access token, through the
# caller's network (its proxy variables apply). The last good reading of
# each identity is kept in the profile (quota.json; default-quota.json of
# the shared area for "default"), and `quotas` reports it.
#
#   quotas ID...                    {id: {five_hour, seven_day, observed_at, identity}}
#   snapshot ID                     {logged_in, email, organization, plan, quota}
#   usage ID IDENTITY               a reading with usage_status and usage_checked_at
#   archive-login NEW SOURCE IDENTITY
#   recover-login TARGET SOURCE IDENTITY
#   discard-login ID                {"removed": true|false}
#   notices ID...                   {id: [notice, ...]}
#   share ID                        {linked, kept, settings}: the shared skills,
#                                   instructions and settings in the profile
#   statusline ID                   one status line for Claude Code (its status
#                                   JSON on standard input)
#   login ID                        the official CLI's sign-in for the profile
#   run ID ARGS...                  the official CLI for the profile, through
#                                   the client runtime, when the profile's
#                                   identity is ACCOUNT_SUBJECT
#   native ID ARGS...               the same, the CLI started as it is
#
# Failures of these print one of the texts below and exit 1 (130 on an
# interruption); a command line it does not know exits 2.
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

HOME = os.path.expanduser("~")
WORKBENCH = os.path.join(HOME, ".local", "share", "workbench")
PROFILES = os.path.join(WORKBENCH, "claude-accounts")
SHARED = os.path.join(WORKBENCH, "claude-shared")
NOTICES = os.path.join(SHARED, "notices")
MAX_FILE = 1 << 20
# Notices of one-off events are listed for three days; conflicts until they
# are resolved (the preparing side removes them then).
ONE_OFF = {"plugins_separate", "removal_blocked", "registry_corrupt"}
EVENT_DAYS = 3


WRAPPER_DIR = "/usr/local/libexec/claude-wrapper"
RUNTIME = os.environ.get("TOLV_CLIENT_RUNTIME") or "/usr/local/bin/client_runtime.py"
INSTALL_LOCK = os.path.join(HOME, ".cache", "workbench", "claude-install")
# The usage source and how long one usage read may take.
USAGE_API = "https://api.anthropic.com"
USAGE_PATH = "/api/oauth/usage"
USAGE_LIMIT = 12
USAGE_BETA = "oauth-2025-04-20"
# A reading that takes longer than this is given up.
READ_LIMIT = int(os.environ.get("TOLV_CLAUDE_ACCOUNT_READ_LIMIT", "20") or "20")

NOT_SELECTED = "此项目未使用所选 Claude 订阅。请检查项目配置和账号登录状态。"
READ_TIMEOUT = "读取 Claude 订阅状态超时，请稍后重试；现有登录信息已保留。"
READ_FAILED = "无法读取 Claude 订阅状态，请确认官方 CLI 可正常运行后重试；现有登录信息已保留。"
INSTALLING = "Claude Code 正在安装或更新，请等待完成后重试。"
NOT_FOUND = "未找到官方 Claude Code CLI，请先在环境中安装后重试。"
PATH_CONFLICT = "终端运行路径发生冲突，原数据已保留，请同步环境组件后重试。"
START_FAILED = "准备终端或启动官方 Claude CLI 失败，请检查目录权限并同步环境组件后重试；现有登录信息已保留。"

# The variables of the caller that name the selection; the CLI never sees
# them.
SELECTION = ("ACCOUNT_SUBJECT", "ACCOUNT_PROFILE_ID", "LOGIN_ID", "LOGIN_OWNER")


class Refused(Exception):
    pass


class Failed(Exception):
    """A failure with one of the texts above."""


class ReadTimeout(Exception):
    pass


def valid_id(pid):
    return isinstance(pid, str) and len(pid) == 24 and all(c in "0123456789abcdef" for c in pid)


def valid_profile(pid):
    return pid == "default" or valid_id(pid)


def valid_subject(s):
    return isinstance(s, str) and len(s) == 64 and all(c in "0123456789abcdef" for c in s)


def profile_dir(pid):
    return os.path.join(PROFILES, pid)


def account_file(pid):
    if pid == "default":
        return os.path.join(HOME, ".claude.json")
    return os.path.join(profile_dir(pid), "config", ".claude.json")


def credential_file(pid):
    if pid == "default":
        return os.path.join(HOME, ".claude", ".credentials.json")
    return os.path.join(profile_dir(pid), "config", ".credentials.json")


def quota_file(pid):
    if pid == "default":
        return os.path.join(SHARED, "default-quota.json")
    return os.path.join(profile_dir(pid), "quota.json")


def read_json(path):
    """A JSON object from a regular file of at most 1 MiB, opened without
    following links; None when there is none or it does not read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > MAX_FILE:
            return None
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(MAX_FILE + 1)
    finally:
        os.close(fd)
    if len(data) > MAX_FILE:
        return None
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def write_private(path, value):
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".claude-account-", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def identity_hash(email, organization):
    text = email.strip().lower() + "\n" + organization.strip()
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def login(pid):
    """(logged_in, email, organization, plan) of a profile."""
    account = read_json(account_file(pid)) or {}
    oauth = account.get("oauthAccount")
    credentials = read_json(credential_file(pid)) or {}
    signed = credentials.get("claudeAiOauth")
    if not isinstance(oauth, dict) or not isinstance(signed, dict):
        return False, "", "", ""
    email = oauth.get("emailAddress")
    if not isinstance(email, str) or not email.strip():
        return False, "", "", ""
    organization = oauth.get("organizationName")
    plan = signed.get("subscriptionType")
    return (True, email, organization if isinstance(organization, str) else "",
            plan if isinstance(plan, str) else "")


def identity(pid):
    logged_in, email, organization, _ = login(pid)
    return identity_hash(email, organization) if logged_in else ""


def saved_quota(pid, subject):
    """The kept reading of the profile when it belongs to that identity."""
    saved = read_json(quota_file(pid))
    if not saved or not subject or saved.get("identity") != subject:
        return None
    quota = {"observed_at": saved.get("observed_at", 0)}
    for window in ("five_hour", "seven_day"):
        if isinstance(saved.get(window), dict):
            quota[window] = saved[window]
    if not isinstance(quota["observed_at"], int) or quota["observed_at"] <= 0:
        return None
    return quota


def reading(pid):
    logged_in, email, organization, plan = login(pid)
    if not logged_in:
        return {"logged_in": False}
    subject = identity_hash(email, organization)
    return {"logged_in": True, "email": email, "organization": organization, "plan": plan,
            "quota": saved_quota(pid, subject)}


def cmd_quotas(ids):
    out = {}
    for pid in ids:
        if not valid_profile(pid):
            raise Refused("quotas: invalid profile id")
        subject = identity(pid)
        quota = saved_quota(pid, subject)
        if quota:
            quota["identity"] = subject
            out[pid] = quota
    return out


def cmd_snapshot(pid):
    if not valid_profile(pid):
        raise Refused("snapshot: invalid profile id")
    return reading(pid)


def settings_file(pid):
    if pid == "default":
        return os.path.join(HOME, ".claude", "settings.json")
    return os.path.join(profile_dir(pid), "config", "settings.json")


def usage_base(pid):
    """The base URL of the login's API: the caller's ANTHROPIC_BASE_URL,
    else the one the profile's Claude settings give the CLI, else the
    public one. Only http and https URLs count."""
    candidates = [os.environ.get("ANTHROPIC_BASE_URL", "")]
    settings = read_json(settings_file(pid)) or {}
    env = settings.get("env")
    if isinstance(env, dict) and isinstance(env.get("ANTHROPIC_BASE_URL"), str):
        candidates.append(env["ANTHROPIC_BASE_URL"])
    for base in candidates:
        base = base.strip()
        parts = urllib.parse.urlsplit(base) if base else None
        if parts and parts.scheme in ("http", "https") and parts.hostname:
            return base.rstrip("/")
    return USAGE_API


def access_token(pid):
    credentials = read_json(credential_file(pid)) or {}
    signed = credentials.get("claudeAiOauth")
    token = signed.get("accessToken") if isinstance(signed, dict) else None
    return token if isinstance(token, str) and token.strip() else ""


class UsageFailed(Exception):
    pass


def reset_time(value):
    """Unix seconds of an ISO 8601 time (or a number of seconds); 0 when
    unknown."""
    if isinstance(value, bool):
        return 0
    if isinstance(value, (int, float)):
        return int(value) if value > 0 else 0
    if not isinstance(value, str) or not value.strip():
        return 0
    import datetime
    text = value.strip().replace("Z", "+00:00")
    try:
        stamp = datetime.datetime.fromisoformat(text)
    except ValueError:
        return 0
    if stamp.tzinfo is None:
        stamp = stamp.replace(tzinfo=datetime.timezone.utc)
    seconds = int(stamp.timestamp())
    return seconds if seconds > 0 else 0


def usage_window(value, now):
    """One window of the source's answer as a kept window, or None."""
    if not isinstance(value, dict):
        return None
    used = value.get("utilization")
    if isinstance(used, bool) or not isinstance(used, (int, float)) or used != used:
        return None
    return {"used_percentage": float(min(100.0, max(0.0, used))),
            "resets_at": reset_time(value.get("resets_at")), "observed_at": now}


def read_usage_source(pid, token):
    """The windows the usage source reports for the login: a dict that may
    hold five_hour and seven_day. Raises UsageFailed."""
    request = urllib.request.Request(usage_base(pid) + USAGE_PATH, headers={
        "Authorization": "Bearer " + token,
        "anthropic-beta": USAGE_BETA,
        "Accept": "application/json",
        "User-Agent": "claude-account",
    })
    deadline = time.monotonic() + USAGE_LIMIT
    try:
        with urllib.request.urlopen(request, timeout=USAGE_LIMIT) as reply:
            data = b""
            while len(data) <= MAX_FILE:
                if time.monotonic() > deadline:
                    raise UsageFailed()
                chunk = reply.read(65536)
                if not chunk:
                    break
                data += chunk
    except (urllib.error.URLError, OSError, ValueError):
        raise UsageFailed()
    if len(data) > MAX_FILE:
        raise UsageFailed()
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise UsageFailed()
    if not isinstance(value, dict):
        raise UsageFailed()
    now = int(time.time())
    windows = {}
    for window in ("five_hour", "seven_day"):
        read = usage_window(value.get(window), now)
        if read is not None:
            windows[window] = read
    return windows


def keep_reading(pid, subject, windows):
    """Keeps the windows just read as the profile's reading of the identity;
    a window not read now stays as it was kept for the same identity. The
    kept reading."""
    now = int(time.time())
    kept = saved_quota(pid, subject) or {}
    quota = {"observed_at": now}
    for window in ("five_hour", "seven_day"):
        if window in windows:
            quota[window] = windows[window]
        elif isinstance(kept.get(window), dict):
            quota[window] = kept[window]
    write_private(quota_file(pid), dict(quota, identity=subject))
    return quota


def cmd_usage(pid, subject):
    if not valid_profile(pid) or not valid_subject(subject):
        raise Refused("usage: invalid arguments")
    before = identity(pid)
    out = reading(pid)
    if before != subject:
        out["usage_checked_at"] = int(time.time())
        out["usage_status"] = "identity_changed"
        return out
    token = access_token(pid)
    status = None
    windows = {}
    if not token:
        status = "not_applicable"
    else:
        try:
            windows = read_usage_source(pid, token)
        except UsageFailed:
            status = "error"
    if identity(pid) != subject:
        out = reading(pid)
        status = "identity_changed"
    elif status is None:
        if windows:
            out["quota"] = keep_reading(pid, subject, windows)
            status = "reported" if len(windows) == 2 else "partial"
        elif out.get("quota"):
            status = "cached"
        else:
            status = "unavailable"
    out["usage_checked_at"] = int(time.time())
    out["usage_status"] = status
    return out


def copy_private(src, dst, overwrite):
    """Copies src to dst as a private file; without overwrite an existing
    dst is kept (the copy is linked in, which fails when dst exists)."""
    os.makedirs(os.path.dirname(dst), mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".claude-account-", dir=os.path.dirname(dst))
    try:
        with os.fdopen(fd, "wb") as out, open(src, "rb") as data:
            shutil.copyfileobj(data, out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(tmp, 0o600)
        if overwrite:
            os.replace(tmp, dst)
            tmp = None
        else:
            try:
                os.link(tmp, dst)
            except FileExistsError:
                return False
        return True
    finally:
        if tmp:
            os.unlink(tmp)


def account_record(pid):
    account = read_json(account_file(pid)) or {}
    oauth = account.get("oauthAccount")
    return {"oauthAccount": oauth} if isinstance(oauth, dict) else {}


def cmd_archive_login(new, source, subject):
    if not valid_id(new) or not valid_profile(source) or new == source or not valid_subject(subject):
        raise Refused("archive-login: invalid arguments")
    if os.path.lexists(profile_dir(new)):
        raise Refused("archive-login: the new profile exists already")
    if identity(source) != subject or not os.path.isfile(credential_file(source)):
        return {"logged_in": False}
    os.makedirs(os.path.join(profile_dir(new), "config"), mode=0o700)
    copy_private(credential_file(source), credential_file(new), overwrite=False)
    write_private(account_file(new), account_record(source))
    return reading(new)


def cmd_recover_login(target, source, subject):
    if target == "default" or source == "default" or target == source:
        raise Refused("recover-login: invalid profiles")
    if not valid_id(target) or not valid_id(source) or not valid_subject(subject):
        raise Refused("recover-login: invalid arguments")
    if identity(target) == subject:
        return reading(target)
    if identity(source) != subject or not os.path.isfile(credential_file(source)):
        return {"logged_in": False}
    os.makedirs(os.path.join(profile_dir(target), "config"), mode=0o700, exist_ok=True)
    copy_private(credential_file(source), credential_file(target), overwrite=False)
    if not account_record(target):
        write_private(account_file(target), account_record(source))
    if identity(target) != subject:
        return {"logged_in": False}
    return reading(target)


def unused(directory):
    """Whether a profile folder was never used: at most a quota file and a
    config folder with the global configuration, the settings file and
    their backups, each at most 1 MiB, none naming an OAuth account, and no
    symbolic links."""
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            return False
        if name == "quota.json" and os.path.isfile(path):
            continue
        if name != "config" or not os.path.isdir(path):
            return False
        for inner in os.listdir(path):
            file = os.path.join(path, inner)
            allowed = inner in (".claude.json", "settings.json") or inner.startswith(
                (".claude.json.backup", "settings.json.backup"))
            if not allowed or os.path.islink(file) or not os.path.isfile(file):
                return False
            if os.path.getsize(file) > MAX_FILE:
                return False
            value = read_json(file)
            if value is None or "oauthAccount" in value:
                return False
    return True


def cmd_discard_login(pid):
    if pid == "default" or not valid_id(pid):
        raise Refused("discard-login: invalid profile id")
    directory = profile_dir(pid)
    if os.path.islink(directory) or not os.path.isdir(directory) or not unused(directory):
        return {"removed": False}
    removed = PROFILES + "-removed"
    os.makedirs(removed, mode=0o700, exist_ok=True)
    if os.path.lexists(os.path.join(removed, pid)):
        return {"removed": False}
    os.rename(directory, os.path.join(removed, pid))
    return {"removed": True}


def cmd_notices(ids):
    out = {}
    now = time.time()
    for pid in ids:
        if not valid_profile(pid):
            raise Refused("notices: invalid profile id")
        try:
            with open(os.path.join(NOTICES, pid + ".json"), encoding="utf-8") as f:
                records = json.load(f)
        except (OSError, ValueError):
            continue
        keep = []
        for r in records if isinstance(records, list) else []:
            if not isinstance(r, dict) or not isinstance(r.get("key"), str):
                continue
            since = r.get("since", 0)
            if r.get("kind") in ONE_OFF and isinstance(since, int) and now - since > EVENT_DAYS * 86400:
                continue
            notice = {"id": hashlib.sha256(r["key"].encode("utf-8")).hexdigest()[:16]}
            for key in ("kind", "item", "local", "shared", "since", "message"):
                if key in r:
                    notice[key] = r[key]
            keep.append(notice)
        if keep:
            out[pid] = keep
    return out


def config_dir(pid):
    if pid == "default":
        return os.path.join(HOME, ".claude")
    return os.path.join(profile_dir(pid), "config")


SHARED_ITEMS = ("skills", "commands", "agents", "CLAUDE.md")


def cmd_share(pid):
    """Links the shared skills and instructions into the profile's
    configuration and adds the shared settings it lacks; what the profile
    has of its own is kept."""
    if not valid_profile(pid):
        raise Refused("share: invalid profile id")
    config = config_dir(pid)
    os.makedirs(config, mode=0o700, exist_ok=True)
    linked, kept = [], []
    for name in SHARED_ITEMS:
        source = os.path.join(SHARED, name)
        if not os.path.lexists(source) or os.path.islink(source):
            continue
        target = os.path.join(config, name)
        if os.path.islink(target) and os.readlink(target) == source:
            linked.append(name)
            continue
        if os.path.lexists(target):
            kept.append(name)
            continue
        os.symlink(source, target)
        linked.append(name)
    added = []
    shared_settings = read_json(os.path.join(SHARED, "settings.json"))
    if shared_settings:
        path = os.path.join(config, "settings.json")
        own = read_json(path)
        if own is None and os.path.lexists(path):
            kept.append("settings.json")
        else:
            own = own or {}
            for key, value in shared_settings.items():
                if key not in own:
                    own[key] = value
                    added.append(key)
            if added:
                write_private(path, own)
    return {"linked": linked, "kept": kept, "settings": added}


def cmd_statusline(pid):
    if not valid_profile(pid):
        raise Refused("statusline: invalid profile id")
    try:
        status = json.loads(sys.stdin.read(65536) or "{}")
    except ValueError:
        status = {}
    model = ""
    if isinstance(status, dict) and isinstance(status.get("model"), dict):
        model = status["model"].get("display_name") or ""
    logged_in, email, _, plan = login(pid)
    if not logged_in:
        account = "未登录"
    else:
        account = "Claude " + plan.capitalize() if plan else "Claude"
    line = " · ".join(part for part in (model, account) if part)
    return line


def official_cli():
    """The official CLI: the first claude on PATH that is not the wrapper,
    else the user's own ~/.local/bin/claude."""
    folders = [p for p in os.environ.get("PATH", "").split(os.pathsep)
               if p and os.path.realpath(p) != os.path.realpath(WRAPPER_DIR)]
    folders.append(os.path.join(HOME, ".local", "bin"))
    for folder in folders:
        candidate = os.path.join(folder, "claude")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def claude_installing(runtime):
    if runtime is not None:
        return runtime.claude_installing()
    try:
        fd = os.open(INSTALL_LOCK, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    import fcntl
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def load_runtime():
    """The client runtime module, or None where the guest has none."""
    if not os.path.isfile(RUNTIME):
        return None
    loader = importlib.machinery.SourceFileLoader("client_runtime", RUNTIME)
    spec = importlib.util.spec_from_loader("client_runtime", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def cli_environment(pid, runtime, through_runtime):
    env = dict(os.environ)
    for name in SELECTION:
        env.pop(name, None)
    if pid == "default":
        env.pop("CLAUDE_CONFIG_DIR", None)
    else:
        env["CLAUDE_CONFIG_DIR"] = config_dir(pid)
    if through_runtime and runtime is not None:
        # The runtime reads the sign-in's connection from the caller's
        # variables and hides the product's paths.
        values = dict(env)
        for name in ("LOGIN_CONNECTION",):
            if name in os.environ:
                values[name] = os.environ[name]
        env = runtime.environment(values)
    else:
        env = {k: v for k, v in env.items()
               if not k.upper().startswith(("TOLV_", "CLAUDE_TOLV_"))}
    return env


def start_cli(pid, args, through_runtime):
    runtime = load_runtime()
    if claude_installing(runtime):
        raise Failed(INSTALLING)
    binary = official_cli()
    if binary is None:
        raise Failed(NOT_FOUND)
    if pid != "default":
        os.makedirs(config_dir(pid), mode=0o700, exist_ok=True)
    try:
        env = cli_environment(pid, runtime, through_runtime)
    except Exception as err:
        if runtime is not None and isinstance(err, runtime.RuntimePathConflict):
            raise Failed(PATH_CONFLICT)
        raise
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(binary, [binary] + list(args), env)


def cmd_login(pid):
    if not valid_profile(pid):
        raise Refused("login: invalid profile id")
    start_cli(pid, ["/login"], True)


def cmd_run(pid, args, native):
    if not valid_profile(pid):
        raise Refused("run: invalid profile id")
    expected = os.environ.get("ACCOUNT_SUBJECT", "")
    if not valid_subject(expected) or identity(pid) != expected:
        raise Failed(NOT_SELECTED)
    start_cli(pid, args, not native)


def on_alarm(signum, frame):
    raise ReadTimeout()


def main(argv):
    if not argv:
        raise Refused("usage: claude-account COMMAND ...")
    command, args = argv[0], argv[1:]
    if command == "quotas" and args:
        return cmd_quotas(args)
    if command == "snapshot" and len(args) == 1:
        return cmd_snapshot(args[0])
    if command == "usage" and len(args) == 2:
        return cmd_usage(*args)
    if command == "archive-login" and len(args) == 3:
        return cmd_archive_login(*args)
    if command == "recover-login" and len(args) == 3:
        return cmd_recover_login(*args)
    if command == "discard-login" and len(args) == 1:
        return cmd_discard_login(args[0])
    if command == "notices" and args:
        return cmd_notices(args)
    if command == "share" and len(args) == 1:
        return cmd_share(args[0])
    raise Refused("claude-account: unknown command or arguments")


def launch(argv):
    """login, run and native: they end by becoming the CLI."""
    command, args = argv[0], argv[1:]
    if command == "login" and len(args) == 1:
        cmd_login(args[0])
    elif command in ("run", "native") and args:
        cmd_run(args[0], args[1:], command == "native")
    else:
        raise Refused("claude-account: unknown command or arguments")


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


if __name__ == "__main__":
    os.umask(0o077)
    argv = sys.argv[1:]
    try:
        if argv and argv[0] in ("login", "run", "native"):
            try:
                launch(argv)
            except (Refused, Failed, KeyboardInterrupt):
                raise
            except Exception as err:
                sys.stderr.write(type(err).__name__ + "\n")
                fail(START_FAILED)
        if argv and argv[0] == "statusline" and len(argv) == 2:
            sys.stdout.write(cmd_statusline(argv[1]) + "\n")
            sys.exit(0)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(READ_LIMIT)
        try:
            result = main(argv)
        except (Refused, KeyboardInterrupt):
            raise
        except ReadTimeout:
            fail(READ_TIMEOUT)
        except (OSError, ValueError):
            fail(READ_FAILED)
        finally:
            signal.alarm(0)
    except Refused as err:
        sys.stderr.write(str(err) + "\n")
        sys.exit(2)
    except Failed as err:
        fail(str(err))
    except KeyboardInterrupt:
        sys.exit(130)
    sys.stdout.write(json.dumps(result, ensure_ascii=False) + "\n")
