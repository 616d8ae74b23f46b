"""Observes which account is signed in to Claude Desktop.

    desktop-identity.py OUTPUT [CONFIG SUBJECT]

reads the application's log on standard input and writes the latest login
to OUTPUT: null (unknown or reset), {"logged_in": false}, or
{"logged_in": true, "email", "organization"}. With CONFIG and SUBJECT, a
login whose identity hash is SUBJECT restores older Desktop history into
CONFIG once.
"""

import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import sys

MAX_LINE = 4096
HISTORY = "/usr/local/lib/desktop-history.py"
COLOUR = re.compile(rb"\x1b\[[0-9;]*[A-Za-z]")
EVENT = re.compile(r"current-account")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
PROPERTY = re.compile(r"^\s+(isLoggedOut|accountUuid|organizationUuid|emailAddress)\s*:\s*(.*?),?\s*$")


def lines(stream):
    """The log's lines without colour codes; a line over the limit comes as
    None (it and its rest are dropped)."""
    while True:
        line = stream.readline(MAX_LINE + 1)
        if not line:
            return
        if len(line) > MAX_LINE and not line.endswith(b"\n"):
            while True:
                rest = stream.readline(65536)
                if not rest or rest.endswith(b"\n"):
                    break
            yield None
            continue
        yield COLOUR.sub(b"", line).decode("utf-8", "replace").rstrip("\r\n")


def value(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"":
        return text[1:-1]
    return text


def publish(output, result, previous):
    if result == previous[0]:
        return
    previous[0] = result
    temp = output + ".tmp"
    old = os.umask(0o077)
    try:
        with open(temp, "w", encoding="utf-8") as f:
            json.dump(result, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, output)
    finally:
        os.umask(old)


def subject(email, organization):
    return hashlib.sha256((email.strip().lower() + "\n" + organization).encode()).hexdigest()


def restore(config, account, organization):
    try:
        loader = importlib.machinery.SourceFileLoader("desktop_history", HISTORY)
        spec = importlib.util.spec_from_loader("desktop_history", loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        module.recover(os.path.expanduser("~"), config, account, organization)
    except Exception:  # noqa: BLE001 - any failure is retried on the next launch
        print("Could not restore Desktop history; will retry on the next launch.", file=sys.stderr)


def result_of(props):
    if props.get("isLoggedOut") == "true":
        return {"logged_in": False}
    if (props.get("isLoggedOut") in (None, "false") and props.get("emailAddress") and
            UUID.match(props.get("accountUuid", "")) and UUID.match(props.get("organizationUuid", ""))):
        return {"logged_in": True, "email": props["emailAddress"], "organization": props["organizationUuid"]}
    return None


def observe(stream, output, config=None, wanted=None):
    previous = [object()]
    block = None  # the properties of the block being read

    def finish(props):
        result = result_of(props)
        fresh = result != previous[0]
        publish(output, result, previous)
        if (fresh and result and result["logged_in"] and config and wanted and
                subject(result["email"], result["organization"]) == wanted):
            restore(config, props["accountUuid"], props["organizationUuid"])

    for line in lines(stream):
        if line is None:
            block = None  # an over-long line cancels the block it is in
            continue
        if block is not None:
            if line.strip().startswith("}"):
                props, block = block, None
                finish(props)
                continue
            m = PROPERTY.match(line)
            if m:
                block[m.group(1)] = value(m.group(2))
            continue
        if not EVENT.search(line):
            continue
        tail = line.split("current-account", 1)[1]
        if "Resetting" in tail:
            publish(output, None, previous)
            continue
        if "{" not in tail:
            continue
        inner = tail.split("{", 1)[1]
        if "}" in inner:
            # A value on one line: only "isLoggedOut: true" is understood.
            body = inner.split("}", 1)[0].strip().rstrip(",")
            if re.match(r"^isLoggedOut\s*:\s*true$", body):
                publish(output, {"logged_in": False}, previous)
            else:
                publish(output, None, previous)
            continue
        block = {}


def main(argv):
    if len(argv) not in (2, 4):
        print("usage: desktop-identity.py OUTPUT [CONFIG SUBJECT]", file=sys.stderr)
        return 2
    config, wanted = (argv[2], argv[3]) if len(argv) == 4 else (None, None)
    observe(sys.stdin.buffer, argv[1], config, wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
