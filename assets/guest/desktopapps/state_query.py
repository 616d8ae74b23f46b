# The state of one plugin desktop application in the guest: its record
# and its session unit, as one JSON object.
#   python3 - ID
import json
import re
import subprocess
import sys

app_id = sys.argv[1] if len(sys.argv) > 1 else ""
if not re.fullmatch(r"[0-9a-f]{24}", app_id):
    sys.exit(1)
unit = "desktop-%s.service" % app_id


def output(*args):
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, timeout=5, check=False)
    except (OSError, subprocess.SubprocessError):
        return ""
    return done.stdout.strip()


try:
    with open("/usr/local/lib/desktop-apps/%s/app.json" % app_id, encoding="utf-8") as f:
        record = json.load(f)
except (OSError, ValueError):
    record = {}
if not isinstance(record, dict):
    record = {}


def text(key):
    value = record.get(key)
    return value if isinstance(value, str) else ""


state = output("systemctl", "is-active", unit)
result = output("systemctl", "show", "--property=Result", "--value", unit) if state == "failed" else ""
print(json.dumps({
    "id": app_id,
    "installed": bool(record.get("command")),
    "version": text("version"),
    "previous_version": text("previous_version"),
    "running": state == "active",
    "failed": state == "failed",
    "failure_reason": "oom-kill" if result == "oom-kill" else "",
}))
