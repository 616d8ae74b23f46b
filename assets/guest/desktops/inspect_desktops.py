# The guest's desktop instances as the work user sees them: one compact
# JSON object keyed by instance id ("default" or 24 hexadecimal digits),
# each with its running state, generation (the unit's main process id),
# and for a running one its browser-only mark and reported identity.
import json
import os
import pwd
import re
import subprocess

PROFILE_ID = re.compile(r"[0-9a-f]{24}")
LEGACY_UNIT = "tolv-claude-desktop.service"


def units():
    try:
        out = subprocess.run(
            ["systemctl", "show", "--property=Id,ActiveState,MainPID", "desktop-*.service",
             LEGACY_UNIT],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError):
        out = ""
    found = {}
    for block in out.split("\n\n"):
        props = {}
        for line in block.splitlines():
            key, sep, value = line.partition("=")
            if sep:
                props[key] = value
        unit = props.get("Id", "")
        if unit == LEGACY_UNIT:
            runtime = "desktop-session"
        elif unit.startswith("desktop-") and unit.endswith(".service"):
            runtime = unit[:-len(".service")]
        else:
            continue
        running = props.get("ActiveState") == "active"
        pid = props.get("MainPID", "0")
        generation = int(pid) if running and pid.isdigit() else 0
        if runtime in found and found[runtime][0] and not running:
            continue
        found[runtime] = (running, generation)
    return found


def identity(runtime):
    try:
        with open(os.path.join("/run", runtime, "account.json"), encoding="utf-8") as f:
            value = json.loads(f.read(4096))
    except (OSError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def observe(runtime, state):
    running, generation = state.get(runtime, (False, 0))
    entry = {"generation": generation, "running": running}
    if running:
        entry["browser_only"] = os.path.exists(os.path.join("/run", runtime, "browser-only"))
        found = identity(runtime)
        if found is not None:
            entry["identity"] = found
    return entry


def main():
    home = pwd.getpwuid(os.getuid()).pw_dir
    state = units()
    result = {}
    if os.path.isdir(os.path.join(home, ".config", "Claude")) or \
            state.get("desktop-session", (False, 0))[0]:
        result["default"] = observe("desktop-session", state)
    profiles = os.path.join(home, ".local", "share", "desktop-profiles")
    try:
        names = sorted(os.listdir(profiles))
    except OSError:
        names = []
    for name in names:
        if not PROFILE_ID.fullmatch(name):
            continue
        if not os.path.isfile(os.path.join(profiles, name, "launch.lock")):
            continue
        result[name] = observe("desktop-" + name, state)
    print(json.dumps(result, separators=(",", ":")))


main()
