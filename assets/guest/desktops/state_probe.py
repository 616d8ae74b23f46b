# The Claude Desktop state in the guest: one compact JSON object on
# standard output. Runs as the work user, read from standard input.
import json
import os
import re
import subprocess


def run(args):
    try:
        r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return ""
    return r.stdout


def main():
    lines = run(["dpkg-query", "-W", "-f=${Status}\n${Version}\n", "claude-desktop"]).split("\n")
    installed = lines[0] == "install ok installed"
    version = lines[1] if installed and len(lines) > 1 else ""

    state = run(["systemctl", "is-active", "desktop-session.service"]).strip()
    running = state == "active"
    failed = state == "failed"
    failure_reason = ""
    if failed:
        result = run(["systemctl", "show", "--property=Result", "--value",
                      "desktop-session.service"]).strip()
        if result == "oom-kill":
            failure_reason = "oom-kill"

    any_running = running
    if not any_running and os.path.isdir("/run"):
        pattern = re.compile(r"desktop-[0-9a-f]{24}")
        for name in sorted(os.listdir("/run")):
            if not pattern.fullmatch(name):
                continue
            if os.path.isfile(os.path.join("/run", name, "browser-only")):
                continue
            if run(["systemctl", "is-active", name + ".service"]).strip() == "active":
                any_running = True
                break

    managed = os.path.exists("/run/desktop-session/keyring-ready")
    print(json.dumps({
        "installed": installed,
        "version": version,
        "running": running,
        "any_running": any_running,
        "failed": failed,
        "managed": managed,
        "failure_reason": failure_reason,
    }, separators=(",", ":")))


main()
