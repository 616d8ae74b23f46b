# Publishes what the browser's control service and the desktop downloads
# read: the control token (kept across starts), the display scale, the
# workspace and the editor password.
import grp
import json
import os
import secrets
import tempfile

base = "/etc/workbench"
os.makedirs(base, mode=0o755, exist_ok=True)
browser_gid = grp.getgrnam('tolv-browser').gr_gid
control_path = os.path.join(base, "browser-control.json")


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def publish(path, text, mode, gid=0):
    fd, tmp = tempfile.mkstemp(prefix=".publish-", dir=os.path.dirname(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.chown(tmp, 0, gid)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fsync_dir(os.path.dirname(path))


token = ""
try:
    with open(control_path, encoding="utf-8") as f:
        previous = json.load(f)
    if isinstance(previous, dict) and isinstance(previous.get("token"), str):
        token = previous["token"]
except (OSError, ValueError):
    pass
if not token:
    token = secrets.token_hex(32)

scale = 1.5 if os.environ.get("TOLV_DISPLAY_SCALE") == "1.5" else 2
workspace = os.environ.get("TOLV_WORKSPACE", "")

password = ""
editor_config = os.path.join(os.environ.get("TOLV_USER_HOME", ""), ".config", "workbench", "code-server.yaml")
try:
    with open(editor_config, encoding="utf-8") as f:
        for line in f:
            if line.startswith("password:"):
                password = line[len("password:"):].strip()
                break
except OSError:
    pass

control = {
    "token": token,
    "display_scale": scale,
    "dynamic_scale": os.path.exists("/usr/bin/xsettingsd"),
    "workspace": workspace,
    "editorPassword": password,
}
publish(control_path, json.dumps(control), 0o640, browser_gid)
publish(os.path.join(base, "display-scale"), "%s\n" % scale, 0o644)
publish(os.path.join(base, "desktop-downloads.json"), json.dumps({"workspace": workspace}), 0o644)
