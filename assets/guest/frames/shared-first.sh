@dir /usr/local/libexec
@file /usr/local/bin/client_runtime.py CLIENT_RUNTIME 0644
@include desktop-bridges
@file /usr/local/lib/desktop-start.sh DESKTOP_START
@dir /etc/workbench
sudo /usr/bin/python3 -I - <<'TOLV_DESKTOP_DOWNLOAD_CONFIG'
import json
import os

source = "/etc/workbench/browser-control.json"
target = "/etc/workbench/desktop-downloads.json"
try:
    with open(source, encoding="utf-8") as f:
        control = json.load(f)
except FileNotFoundError:
    raise SystemExit(0)
workspace = control.get("workspace") if isinstance(control, dict) else None
temp = target + ".tmp"
with open(temp, "w", encoding="utf-8") as f:
    json.dump({"workspace": workspace}, f)
    f.write("\n")
    f.flush()
    os.fsync(f.fileno())
os.chmod(temp, 0o644)
os.replace(temp, target)
TOLV_DESKTOP_DOWNLOAD_CONFIG
