#!/usr/bin/python3 -I
"""Waits until the browser controller on the guest's loopback port 18500
reports itself ready, asking with the token of browser-control.json and
never through a proxy."""

import http.client
import json
import os
import sys
import time

CONTROL = "/etc/workbench/browser-control.json"
PORT = 18500
LIMIT_SECONDS = 180
try:
    LIMIT_SECONDS = max(1, int(os.environ.get("TOLV_TEST_WAIT_SECONDS", "180")))
except ValueError:
    pass


def token():
    with open(CONTROL, encoding="utf-8") as f:
        value = json.load(f).get("token")
    if not isinstance(value, str) or not value:
        raise ValueError("browser-control.json holds no token")
    return value


# Often enough that the start reports the browser soon after it is ready;
# each question is one small request.
POLL_SECONDS = 0.25


def ready(bearer):
    # A direct connection: proxy variables never apply to the loopback.
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
    try:
        conn.request("GET", "/health", headers={"Authorization": "Bearer " + bearer})
        reply = conn.getresponse()
        body = reply.read(65536)
        if reply.status != 200:
            return False
        value = json.loads(body)
        return isinstance(value, dict) and value.get("ready") is True
    except (OSError, ValueError, http.client.HTTPException):
        return False
    finally:
        conn.close()


def main():
    deadline = time.monotonic() + LIMIT_SECONDS
    bearer = None
    while True:
        if bearer is None:
            try:
                bearer = token()
            except (OSError, ValueError):
                bearer = None
        if bearer is not None and ready(bearer):
            return 0
        if time.monotonic() >= deadline:
            sys.stderr.write("Tolv browser did not become ready within %d seconds. "
                             "Inspect the guest service logs and retry.\n" % LIMIT_SECONDS)
            return 1
        time.sleep(POLL_SECONDS)


if __name__ == "__main__":
    sys.exit(main())
