# The browser profile's language, translation, password and colour-scheme
# preferences. A file that cannot be read as JSON is moved aside.
import json
import os
import tempfile
import time

path = os.path.join(os.path.expanduser("~"), "profile", "Default", "Preferences")
directory = os.path.dirname(path)
os.makedirs(directory, mode=0o700, exist_ok=True)

prefs = {}
try:
    with open(path, encoding="utf-8") as f:
        prefs = json.load(f)
    if not isinstance(prefs, dict):
        raise ValueError("not an object")
except FileNotFoundError:
    prefs = {}
except (OSError, ValueError):
    os.rename(path, "%s.corrupt-%s-%d" % (path, time.strftime("%Y%m%d%H%M%S"), os.getpid()))
    prefs = {}


def section(parent, key):
    value = parent.get(key)
    if not isinstance(value, dict):
        value = {}
        parent[key] = value
    return value


language = os.environ.get("BROWSER_LANG", "")
if language:
    intl = section(prefs, "intl")
    intl["accept_languages"] = language
    intl["selected_languages"] = language
section(prefs, "translate")["enabled"] = False
prefs["credentials_enable_service"] = False
section(prefs, "profile")["password_manager_enabled"] = False
theme = os.environ.get("GUEST_THEME", "")
if theme in ("light", "dark"):
    section(section(prefs, "browser"), "theme")["color_scheme"] = 1 if theme == "light" else 2

fd, tmp = tempfile.mkstemp(prefix=".Preferences-", dir=directory)
try:
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(prefs, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
except BaseException:
    try:
        os.unlink(tmp)
    except OSError:
        pass
    raise
fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
try:
    os.fsync(fd)
finally:
    os.close(fd)
