"""The client runtime: starts outside programs without the workbench's own
variables and with the product's paths behind neutral aliases.

    python3 -I client_runtime.py PROGRAM ARGS...

replaces itself with PROGRAM (looked up on PATH) in the cleaned
environment. Other guest programs load this file as a module.
"""

import fcntl
import hashlib
import json
import os
import re
import shlex
import stat
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

# The client fills in the settings it carries (sign-in hosts and the like).
GUEST_SETTINGS = None  # filled in by the client

CONTEXT_VARIABLES = ("TOLV_CLI_STATE_ROOT", "TOLV_CLI_ACCOUNT_ROOT", "TOLV_CLI_SHARED_ROOT",
                     "TOLV_CLI_ACCOUNT_HELPER", "TOLV_CLI_BINARY", "ACCOUNT_SUBJECT",
                     "TOLV_REMOTE_APP_CONTAINER", "LOGIN_OWNER", "ACCOUNT_BROWSER")
CONTROLLER_VARIABLES = CONTEXT_VARIABLES + ("ACCOUNT_PROFILE_ID", "LOGIN_ID", "LOGIN_CONNECTION",
                                            "WORKBENCH_TERMINAL", "TERMINAL_COMMAND")
PATH_VARIABLES = ("CLAUDE_CONFIG_DIR", "CLAUDE_CODE_GIT_BASH_PATH", "XDG_RUNTIME_DIR", "XAUTHORITY")
ALIAS_EXTENSIONS = (".exe", ".dll", ".json", ".jsonl", ".py")
OPENER = "/usr/local/bin/xdg-open"
LOGIN_WINDOW = 900
MAX_CLAUDE_JSON = 16 * 1024 * 1024
SIGN_IN_PATHS = ("/oauth/authorize", "/cai/oauth/authorize")


class RuntimePathConflict(Exception):
    def __init__(self, message="Runtime path is already in use"):
        super().__init__(message)


class RuntimeUnavailable(Exception):
    pass


def settings():
    return GUEST_SETTINGS if isinstance(GUEST_SETTINGS, dict) else {}


def is_controller_variable(name):
    upper = name.upper()
    return name in CONTROLLER_VARIABLES or upper.startswith("TOLV_") or upper.startswith("CLAUDE_TOLV_")


def home():
    return os.path.expanduser("~")


def runtime_dir():
    """The private runtime folder of this user, made when missing."""
    base = home()
    if os.environ.get("TOLV_REMOTE_APP_CONTAINER") == "1":
        folder = os.path.join(base, "Temp")
        os.makedirs(folder, exist_ok=True)
        return folder
    digest = hashlib.sha256(base.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    folder = os.path.join(tempfile.gettempdir(), "runtime-" + digest)
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError as err:
        raise RuntimeUnavailable("Private runtime directory unavailable") from err
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise RuntimeUnavailable("Private runtime directory unavailable")
    return folder


def path(value, always=False):
    """The alias of a path: a link in the runtime folder named by a digest
    of the path. Paths without the product's name stay as they are unless
    always is set."""
    if not value:
        return value
    absolute = os.path.abspath(value)
    if not always and "tolv" not in absolute.lower():
        return value
    if not os.path.lexists(absolute):
        parent, name = os.path.split(absolute)
        if not name or parent == absolute:
            return absolute
        return os.path.join(path(parent, True), name)
    aliases = os.path.join(runtime_dir(), "paths")
    try:
        os.mkdir(aliases, 0o700)
    except FileExistsError:
        pass
    name = hashlib.sha256(absolute.encode("utf-8", "surrogateescape")).hexdigest()[:32]
    lower = absolute.lower()
    for ext in ALIAS_EXTENSIONS:
        if lower.endswith(ext) and os.path.isfile(absolute):
            name += ext
            break
    alias = os.path.join(aliases, name)
    try:
        os.symlink(absolute, alias)
    except FileExistsError:
        try:
            current = os.readlink(alias)
        except OSError:
            raise RuntimePathConflict() from None
        if current != absolute:
            raise RuntimePathConflict()
    return alias


def python():
    """The interpreter, through an alias of its folder."""
    executable = os.path.realpath(sys.executable)
    return os.path.join(path(os.path.dirname(executable), True), os.path.basename(executable))


def _alias_after(value, prefix):
    if value and value.startswith(prefix) and len(value) > len(prefix):
        rest = value[len(prefix):]
        tail = ""
        if "," in rest:
            rest, tail = rest.split(",", 1)
            tail = "," + tail
        return prefix + path(rest) + tail
    return value


def environment(values):
    """The environment for a started program."""
    env = {k: v for k, v in values.items() if not is_controller_variable(k)}
    if env.get("PATH"):
        env["PATH"] = os.pathsep.join(path(p) if p else p for p in env["PATH"].split(os.pathsep))
    for name in PATH_VARIABLES:
        if env.get(name):
            env[name] = path(env[name])
    if env.get("PULSE_SERVER"):
        env["PULSE_SERVER"] = _alias_after(env["PULSE_SERVER"], "unix:")
    if env.get("IBUS_ADDRESS"):
        env["IBUS_ADDRESS"] = _alias_after(env["IBUS_ADDRESS"], "unix:path=")
    connection = values.get("LOGIN_CONNECTION")
    if connection and not env.get("BROWSER"):
        env["BROWSER"] = OPENER
    browser = env.get("BROWSER")
    if browser and (browser == OPENER or connection) and os.path.isfile(browser):
        config = values.get("CLAUDE_CONFIG_DIR") or os.path.join(home(), ".claude")
        env["BROWSER"] = launcher(None, browser, [], login_config=(config, connection or ""))
    return env


LAUNCHER = '''import os, sys
CONTEXT = {context}
TARGET = {target}
ARGUMENTS = {arguments}
LOGIN = {login}
if LOGIN is not None:
    try:
        import importlib.machinery, importlib.util
        loader = importlib.machinery.SourceFileLoader("client_runtime", {runtime})
        spec = importlib.util.spec_from_loader("client_runtime", loader)
        runtime = importlib.util.module_from_spec(spec)
        loader.exec_module(runtime)
        runtime.record_login_open(LOGIN[0], LOGIN[1], sys.argv[1:])
    except Exception:
        pass
if {executable}:
    os.execv(TARGET, [TARGET] + ARGUMENTS + sys.argv[1:])
os.environ.update(CONTEXT)
sys.argv = [TARGET] + ARGUMENTS + sys.argv[1:]
import runpy
runpy.run_path(TARGET, run_name="__main__")
'''


def launcher(script, executable, arguments, login_config=None):
    """A launcher file: it replaces itself with an executable target, or
    runs a target script with the caller's controller context in memory."""
    target = executable if executable else script
    context = {} if executable else {k: os.environ[k] for k in CONTEXT_VARIABLES if k in os.environ}
    text = LAUNCHER.format(context=repr(context), target=repr(target), arguments=repr(list(arguments)),
                           login=repr(tuple(login_config) if login_config else None),
                           runtime=repr(os.path.abspath(__file__)), executable=repr(bool(executable)))
    folder = runtime_dir()
    name = os.path.join(folder, hashlib.sha256(text.encode()).hexdigest() + ".py")
    try:
        info = os.lstat(name)
    except FileNotFoundError:
        fd, temp = tempfile.mkstemp(dir=folder, suffix=".tmp")
        try:
            with os.fdopen(fd, "w") as f:
                f.write(text)
            os.chmod(temp, 0o700)
            os.replace(temp, name)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
        return name
    if not stat.S_ISREG(info.st_mode):
        raise RuntimePathConflict("Runtime launcher is already in use")
    with open(name, encoding="utf-8", errors="replace") as f:
        if f.read() != text:
            raise RuntimePathConflict("Runtime launcher is already in use")
    return name


def command(script, args):
    return [python(), "-I", launcher(script, None, [])] + list(args)


def command_text(script, args):
    return " ".join(shlex.quote(a) for a in command(script, args))


# Sign-in ownership.

def _subject_of(account):
    if not isinstance(account, dict):
        return ""
    email = account.get("emailAddress")
    org = account.get("organizationUuid")
    if not isinstance(email, str) or not isinstance(org, str) or not email.strip():
        return ""
    return hashlib.sha256((email.strip().lower() + "\n" + org).encode()).hexdigest()


def _claude_json(config):
    config = os.path.abspath(config)
    if config == os.path.join(home(), ".claude"):
        return os.path.join(home(), ".claude.json")
    return os.path.join(config, ".claude.json")


def _marker(config):
    digest = hashlib.sha256(os.path.realpath(config).encode("utf-8", "surrogateescape")).hexdigest()
    return os.path.join(runtime_dir(), "auth-" + digest)


def _sign_in_link(args):
    if len(args) != 1:
        return False
    try:
        parts = urllib.parse.urlsplit(args[0])
    except ValueError:
        return False
    hosts = settings().get("claude_sign_in_hosts", [])
    return (parts.scheme == "https" and (parts.hostname or "") in hosts and
            (parts.path.rstrip("/") or "/") in SIGN_IN_PATHS)


def _current_subject(config):
    try:
        with open(_claude_json(config), "rb") as f:
            data = json.loads(f.read(MAX_CLAUDE_JSON).decode("utf-8"))
        return _subject_of(data.get("oauthAccount"))
    except (OSError, ValueError, AttributeError):
        return ""


def record_login_open(config, connection, args, now=None):
    """Records which terminal connection opened a sign-in link; two within
    the window for the same account make the owner ambiguous."""
    if not connection or not _sign_in_link(args):
        return None
    now = time.time() if now is None else now
    subject = _current_subject(config)
    marker = _marker(config)
    fd = os.open(marker, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "r+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            previous = json.loads(f.read() or "null")
        except ValueError:
            previous = None
        owner = connection
        if (isinstance(previous, dict) and previous.get("subject") == subject and
                isinstance(previous.get("until"), (int, float)) and previous["until"] > now and
                previous.get("owner") != connection):
            owner = "ambiguous"
        record = {"owner": owner, "subject": subject, "until": now + LOGIN_WINDOW}
        f.seek(0)
        f.truncate()
        json.dump(record, f)
        f.flush()
    return record


def changed_login(config, previous, now=None):
    """(stamp, subject, owner) of the configuration's login; stamp is None
    when the file is missing."""
    now = time.time() if now is None else now
    try:
        info = os.stat(_claude_json(config))
        stamp = (info.st_ino, info.st_mtime_ns, info.st_size)
    except OSError:
        return None, "", None
    subject = previous[1] if previous and previous[0] == stamp else _current_subject(config)
    owner = None
    try:
        with open(_marker(config), encoding="utf-8") as f:
            marker = json.load(f)
        if isinstance(marker, dict) and isinstance(marker.get("until"), (int, float)) and marker["until"] > now:
            owner = marker.get("owner")
    except (OSError, ValueError, RuntimeUnavailable):
        pass
    return stamp, subject, owner


def changed_prompt_login(state):
    """Whether a running prompt's expected subject was replaced by another
    login."""
    expected = state.get("subject") if isinstance(state, dict) else None
    if not expected:
        return False
    current = _current_subject(state.get("config") or os.path.join(home(), ".claude"))
    return bool(current) and current != expected


def claude_installing():
    folder = os.path.join(home(), ".cache/workbench/claude-install")
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


RECOVERED_RE = re.compile(r"^workbench\.recovered-[A-Za-z0-9_-]{1,64}$")
ACCOUNT_RE = re.compile(r"^[0-9a-f]{24}$")


def recovered_transcript(home_dir, transcript, folder=None):
    """The recovered copy a transcript link points at, when it is one; else
    None."""
    base = os.path.join(home_dir, ".local/share/workbench/claude-accounts")
    rel = os.path.relpath(transcript, base)
    parts = rel.split(os.sep)
    if rel.startswith("..") or len(parts) < 5 or not ACCOUNT_RE.match(parts[0]) or parts[1:3] != ["config", "projects"]:
        return None
    inner = parts[3:]
    if not (len(inner) == 2 or (len(inner) == 4 and inner[2] == "subagents")) or not inner[-1].endswith(".jsonl"):
        return None
    try:
        target = os.readlink(transcript)
    except OSError:
        return None
    share = os.path.join(home_dir, ".local/share")
    target = os.path.normpath(os.path.join(os.path.dirname(transcript), target))
    trel = os.path.relpath(target, share).split(os.sep)
    if len(trel) < 3 or not RECOVERED_RE.match(trel[0]) or trel[1] != "tolv" or trel[2:] != inner:
        return None
    if folder is not None and os.path.join(share, trel[0]) != os.path.normpath(folder):
        return None
    try:
        root = os.lstat(os.path.join(share, trel[0]))
        info = os.lstat(target)
    except OSError:
        return None
    if (not stat.S_ISDIR(root.st_mode) or root.st_mode & 0o077 or root.st_uid != os.geteuid() or
            not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid()):
        return None
    return target


# The Codex mailbox of one Claude terminal.

class CodexMailbox:
    DEADLINE = 360.0
    MAX_MESSAGE = 8192

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.lock = threading.Condition()
        self.requests = {}
        self.pending = None

    def _expire(self):
        for request in self.requests.values():
            if request["status"] == "pending" and self.clock() >= request["deadline"]:
                request["status"] = "failed"
                request["answer"] = "No reply was received. Check the project before repeating a task."
        if self.pending and self.requests[self.pending]["status"] != "pending" and \
                self.requests[self.pending].get("read"):
            self.pending = None

    def call(self, tool, arguments):
        if not isinstance(arguments, dict):
            return {"error": "Expected a tool arguments object."}
        with self.lock:
            self._expire()
            if tool == "send_to_codex":
                message = arguments.get("message")
                if not isinstance(message, str) or not message or len(message.encode()) > self.MAX_MESSAGE:
                    return {"error": "Provide a message of at most 8192 UTF-8 bytes."}
                if self.pending is not None:
                    return {"error": "A request is pending. Read its result before sending another."}
                request_id = str(uuid.uuid4())
                self.requests[request_id] = {"message": message, "status": "pending", "answer": None,
                                             "deadline": self.clock() + self.DEADLINE, "read": False,
                                             "taken": False}
                self.pending = request_id
                self.lock.notify_all()
                return {"request_id": request_id, "status": "pending"}
            if tool == "codex_result":
                request_id = arguments.get("request_id")
                request = self.requests.get(request_id)
                if request is None:
                    return {"error": "Unknown request or invalid arguments."}
                end = time.monotonic() + 2.0
                while request["status"] == "pending":
                    left = end - time.monotonic()
                    if left <= 0:
                        break
                    self.lock.wait(left)
                    self._expire()
                result = {"request_id": request_id, "status": request["status"]}
                if request["status"] != "pending":
                    result["answer"] = request["answer"]
                    request["read"] = True
                    if self.pending == request_id:
                        self.pending = None
                return result
            return {"error": "Unknown request or invalid arguments."}

    def codex_read(self, timeout=9.0):
        """The host takes the pending request: {id, message}, or None."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                self._expire()
                for request_id, r in self.requests.items():
                    if r["status"] == "pending" and not r["taken"]:
                        r["taken"] = True
                        return {"id": request_id, "message": r["message"]}
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def answer(self, reply):
        if not isinstance(reply, dict):
            return {"error": "Unknown request or invalid arguments."}
        with self.lock:
            request = self.requests.get(reply.get("id"))
            if (request is None or request["status"] != "pending" or reply.get("status") not in ("done", "failed")
                    or not isinstance(reply.get("answer"), str)):
                return {"error": "Unknown request or invalid arguments."}
            request["status"] = reply["status"]
            request["answer"] = reply["answer"]
            self.lock.notify_all()
            return {"ok": True}


def main(argv):
    if len(argv) < 2:
        print("usage: client_runtime.py PROGRAM ARGS...", file=sys.stderr)
        return 2
    try:
        env = environment(dict(os.environ))
    except (RuntimeUnavailable, RuntimePathConflict) as err:
        print(str(err), file=sys.stderr)
        return 1
    try:
        os.execvpe(argv[1], argv[1:], env)
    except OSError as err:
        print("client_runtime.py: %s: %s" % (argv[1], err.strerror), file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
