#!/usr/bin/python3 -I
"""Link browser of the guest's account and application desktops.

    desktop-auth-browser.py URL
    desktop-auth-browser.py --serve browser|start
    desktop-auth-browser.py --account-id ID [--login-id ID] (URL | --stdin | --finish-login)

Opens links inside the desktop's own display and network with Chromium:
sign-in pages in a throw-away profile that the desktop removes when it
stops, other pages in the regular profile of the home. --serve runs the
account browser, which opens each address sent to account-browser.sock in
the runtime directory as a new window of the regular profile. Invalid input
exits 2, a failed hand-over exits 1.
"""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse

GUEST_SETTINGS = None  # filled in by the client

LINK_LIMIT = 8192
ID = re.compile(r"[0-9a-f]{24}\Z")
LOGIN_ID = re.compile(r"[0-9a-f-]{16,64}\Z")
LANGUAGE = re.compile(r"([A-Za-z]{2,3})(?:[_-]([A-Za-z]{2,3}))?(?:[.@][^\s]*)?\Z")
LOCALE = re.compile(r"[A-Za-z0-9-]+\Z")
SIGN_IN_PATHS = ("/login", "/auth", "/oauth", "/sso", "/sso-callback", "/magic-link", "/desktop/authorize",
                 "/desktop/callback", "/api/auth")
# The identity providers in the order of the setting: the single-sign-on
# host, then the OAuth host, each with its sign-in path.
PROVIDER_PATHS = ("/sso/", "/o/oauth2/")
ACCOUNT_FAILED = "账号浏览器未能打开页面，请先打开此配置。"
BROWSER_ENV = "/etc/workbench/browser.env"
LOGIN_MODE = "/etc/workbench/login-browser-mode"
SOCKET_NAME = "account-browser.sock"
FLAGS = ("--no-first-run", "--no-default-browser-check", "--disable-quic",
         "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
         "--disable-blink-features=AutomationControlled")


class Invalid(Exception):
    """Invalid input: exit 2."""


# --- language ----------------------------------------------------------------

def language_tag(value):
    """The language of a locale or tag value ("zh_CN.UTF-8" -> "zh-CN"), or
    None when the value is not a language tag."""
    if not isinstance(value, str):
        return None
    m = LANGUAGE.match(value.strip())
    if not m or value.strip().upper() in ("C", "POSIX"):
        return None
    return m.group(1).lower() + ("-" + m.group(2).upper() if m.group(2) else "")


def env_file_value(path, key):
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, sep, value = line.strip().partition("=")
                if sep and name.strip() == key:
                    return value.strip().strip("'\"")
    except (OSError, UnicodeDecodeError):
        pass
    return None


def browser_language(runtime, environ):
    candidates = []
    if runtime:
        try:
            with open(os.path.join(runtime, "browser-language"), encoding="utf-8") as f:
                candidates.append(f.read(256))
        except (OSError, UnicodeDecodeError):
            pass
    candidates.append(environ.get("BROWSER_LANG"))
    candidates.append(env_file_value(BROWSER_ENV, "BROWSER_LANG"))
    candidates.append(environ.get("LC_ALL"))
    candidates.append(environ.get("LANG"))
    for value in candidates:
        tag = language_tag(value) if value else None
        if tag:
            return tag
    return "en-US"


def set_profile_language(profile, language):
    """Writes the languages into the profile's Default/Preferences through
    Preferences.tmp (0600), keeping everything else in the file."""
    folder = os.path.join(profile, "Default")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "Preferences")
    prefs = {}
    try:
        with open(path, encoding="utf-8") as f:
            loaded = json.load(f)
        if isinstance(loaded, dict):
            prefs = loaded
    except (OSError, ValueError):
        pass
    intl = prefs.get("intl") if isinstance(prefs.get("intl"), dict) else {}
    intl["accept_languages"] = language
    intl["selected_languages"] = language
    prefs["intl"] = intl
    temp = os.path.join(folder, "Preferences.tmp")
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(prefs, f)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(temp, 0o600)
    os.replace(temp, path)


# --- links -------------------------------------------------------------------

def split(link):
    try:
        parts = urllib.parse.urlsplit(link)
        port = parts.port
    except ValueError:
        return None, None
    return parts, port


def web_link(link):
    """http or https with a host, at most 8192 characters, no control
    characters."""
    if not link or len(link) > LINK_LIMIT or any(ord(c) < 32 or ord(c) == 127 for c in link):
        return False
    parts, _ = split(link)
    return parts is not None and parts.scheme in ("http", "https") and bool(parts.hostname)


def official(parts, port):
    return (parts is not None and parts.scheme == "https" and parts.username is None
            and parts.password is None and port in (None, 443)
            and parts.hostname in GUEST_SETTINGS["claude_sign_in_hosts"])


def sign_in_link(link):
    """The sign-in rule of the desktop link browser: an official host's
    sign-in path (a leading /cai/ removed), or an identity provider's
    sign-in path whose only redirect_uri leads to an official host."""
    parts, port = split(link)
    if parts is None or parts.scheme != "https" or parts.username is not None or parts.password is not None:
        return False
    if port not in (None, 443):
        return False
    host = parts.hostname or ""
    path = parts.path
    if host in GUEST_SETTINGS["claude_sign_in_hosts"]:
        if path.startswith("/cai/"):
            path = path[4:]
        return any(path == p or path.startswith(p + "/") for p in SIGN_IN_PATHS)
    providers = GUEST_SETTINGS["identity_provider_hosts"]
    for provider, prefix in zip(providers, PROVIDER_PATHS):
        if host == provider and path.startswith(prefix):
            redirects = urllib.parse.parse_qs(parts.query, keep_blank_values=True).get("redirect_uri", [])
            if len(redirects) != 1:
                return False
            return official(*split(redirects[0]))
    return False


def update_link(link):
    """A Claude Desktop update link, the host in any case."""
    if any(c.isspace() for c in link):
        return False
    parts, port = split(link)
    if parts is None or parts.scheme != "https" or parts.username is not None or parts.password is not None:
        return False
    if (parts.hostname or "") != GUEST_SETTINGS["documentation_host"] or port not in (None, 443):
        return False
    if parts.fragment != "update":
        return False
    path = parts.path[:-1] if parts.path.endswith("/") else parts.path
    pieces = path.split("/")
    if pieces[:2] != ["", "docs"] or pieces[-1] != "desktop-linux":
        return False
    return len(pieces) == 3 or (len(pieces) == 4 and LOCALE.match(pieces[2]) is not None)


def servable(address):
    """An address the account browser opens: empty, about:blank, or http or
    https with a host and no user information; no white space or control
    characters."""
    if len(address) > LINK_LIMIT or any(c.isspace() or ord(c) < 32 or ord(c) == 127 for c in address):
        return False
    if address in ("", "about:blank"):
        return True
    parts, _ = split(address)
    return (parts is not None and parts.scheme in ("http", "https") and bool(parts.hostname)
            and parts.username is None and parts.password is None)


# --- Chromium ----------------------------------------------------------------

def chromium():
    return shutil.which("chromium") or shutil.which("google-chrome-stable")


def browser_environment(account_browser=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOLV_")}
    if account_browser:
        env.pop("CLAUDE_CONFIG_DIR", None)
    return env


def command(program, profile, language, *extra):
    return [program, "--user-data-dir=" + profile, *FLAGS, "--lang=" + language,
            "--accept-lang=" + language, *extra]


def regular_profile():
    return os.path.join(os.path.expanduser("~"), ".config", "chromium")


PROFILE_UNLOCK = "/usr/local/libexec/profile-unlock"


def unlock_profile(profile):
    """Removes a lock of the profile left under the guest's earlier host
    name, which would keep Chromium from starting; a lock of this host is
    left to Chromium."""
    try:
        subprocess.run([PROFILE_UNLOCK, profile], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        pass


# --- hand-overs --------------------------------------------------------------

def ask_updater():
    """Hands a Claude Desktop update link to the guest's opener, which asks
    the controller through the open relay's socket: the relay runs in the
    guest's own network, so a desktop in an account network needs no way
    out of it (and gets none: its unit grants no new privileges)."""
    try:
        return subprocess.run(["/usr/local/bin/xdg-open", "--desktop-update"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def send_address(path, address):
    """Sends one address to an account browser socket; True on its "1"."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(address.encode("utf-8"))
            s.shutdown(socket.SHUT_WR)
            return s.recv(16) == b"1"
    except OSError:
        return False


def open_link(link):
    if not web_link(link):
        raise Invalid()
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if update_link(link) and ask_updater():
        return 0
    if runtime and os.path.exists(os.path.join(runtime, "account-browser")):
        if send_address(os.path.join(runtime, SOCKET_NAME), link):
            return 0
        print(ACCOUNT_FAILED)
        return 1
    program = chromium()
    if program is None:
        return 1
    language = browser_language(runtime, os.environ)
    if not sign_in_link(link) or os.path.exists(LOGIN_MODE):
        profile = regular_profile()
        set_profile_language(profile, language)
        unlock_profile(profile)
        os.execve(program, command(program, profile, language, link), browser_environment())
    if not runtime or not os.path.isdir(runtime):
        return 1
    # A throw-away profile for the sign-in; the desktop removes it when it
    # stops.
    profile = tempfile.mkdtemp(prefix="login-", dir=runtime)
    set_profile_language(profile, language)
    try:
        return subprocess.run(command(program, profile, language, link), env=browser_environment()).returncode
    except OSError:
        return 1


# --- account browser ---------------------------------------------------------

class AccountBrowser:
    def __init__(self, mode):
        self.mode = mode
        self.runtime = os.environ.get("XDG_RUNTIME_DIR", "")
        self.program = chromium()
        self.language = browser_language(self.runtime, os.environ)
        self.profile = regular_profile()
        self.windows = []
        self.stopping = False

    def launch(self, *extra):
        unlock_profile(self.profile)
        return subprocess.Popen(command(self.program, self.profile, self.language, *extra),
                                env=browser_environment(True), stdin=subprocess.DEVNULL,
                                start_new_session=True)

    def open_window(self, address):
        p = self.launch("--new-window", *([address] if address else []))
        self.windows.append(p)
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            code = p.poll()
            if code is not None:
                return code == 0
            time.sleep(0.02)
        return True

    def alive(self):
        return any(p.poll() is None for p in self.windows)

    def close_windows(self):
        running = [p for p in self.windows if p.poll() is None]
        # Asked first, so that the profile's cookies are saved.
        for p in running:
            try:
                os.kill(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for grace, sig in ((3, signal.SIGTERM), (2, signal.SIGKILL)):
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline and any(p.poll() is None for p in running):
                time.sleep(0.05)
            for p in running:
                if p.poll() is None:
                    try:
                        os.killpg(p.pid, sig)
                    except ProcessLookupError:
                        pass
        for p in running:
            try:
                p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass

    def serve(self):
        if self.program is None or not self.runtime or not os.path.isdir(self.runtime):
            return 1
        path = os.path.join(self.runtime, SOCKET_NAME)
        set_profile_language(self.profile, self.language)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        old = os.umask(0o177)
        try:
            server.bind(path)
        finally:
            os.umask(old)
        os.chmod(path, 0o600)
        server.listen(8)
        server.settimeout(0.5)

        def stop(*_):
            self.stopping = True

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        try:
            if self.mode == "browser":
                self.open_window("about:blank")
            while not self.stopping:
                if self.mode == "browser" and not self.alive():
                    break
                try:
                    conn, _ = server.accept()
                except socket.timeout:
                    continue
                except OSError:
                    if self.stopping:
                        break
                    raise
                with conn:
                    self.handle(conn)
        finally:
            server.close()
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            self.close_windows()
        return 0

    def handle(self, conn):
        conn.settimeout(5)
        data = b""
        try:
            while len(data) <= LINK_LIMIT:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
                if b"\n" in data:
                    data = data.split(b"\n", 1)[0]
                    break
        except OSError:
            return
        if len(data) > LINK_LIMIT:
            return
        try:
            address = data.decode("utf-8")
        except UnicodeDecodeError:
            return
        if not servable(address):
            return
        if self.open_window(address):
            try:
                conn.sendall(b"1")
            except OSError:
                pass


# --- arguments ---------------------------------------------------------------

def account_request(argv):
    args = list(argv)
    ids = {}
    while len(args) >= 3 and args[0] in ("--account-id", "--login-id"):
        key = args[0]
        if key in ids:
            raise Invalid()
        ids[key] = args[1]
        args = args[2:]
    if "--account-id" not in ids or not ID.match(ids["--account-id"]) or len(args) != 1:
        raise Invalid()
    if "--login-id" in ids and not LOGIN_ID.match(ids["--login-id"]):
        raise Invalid()
    target = args[0]
    if target == "--finish-login":
        return 0  # the account owns its browser
    if target == "--stdin":
        target = sys.stdin.read(LINK_LIMIT + 2)
        if target.endswith("\n"):
            target = target[:-1]
    elif target.startswith("--"):
        raise Invalid()
    if not web_link(target):
        raise Invalid()
    if send_address("/run/desktop-%s/%s" % (ids["--account-id"], SOCKET_NAME), target):
        return 0
    print(ACCOUNT_FAILED)
    return 1


def main(argv):
    try:
        if len(argv) == 2 and argv[0] == "--serve":
            if argv[1] not in ("browser", "start"):
                raise Invalid()
            return AccountBrowser(argv[1]).serve()
        if argv and argv[0] in ("--account-id", "--login-id"):
            return account_request(argv)
        if len(argv) == 1 and not argv[0].startswith("--"):
            return open_link(argv[0])
        raise Invalid()
    except Invalid:
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
