#!/usr/bin/python3
"""Relays an MCP client on standard input and output to an HTTP endpoint.

Usage: relay.py ENDPOINT_FILE

The endpoint file is a JSON object with "url" and "headers". Each input line
is one JSON-RPC message: "initialize" is sent and answered before the next
line is read, every other message on a thread of its own. Replies, plain
JSON or server-sent events, are written out one compact JSON line at a time.
A request that cannot be sent is answered with -32000 "server unavailable:
..."; a notification that cannot be sent is dropped. Headers are never
written anywhere.
"""
import http.client
import json
import sys
import threading
import urllib.parse

write_lock = threading.Lock()
state_lock = threading.Lock()
state = {"session": None, "version": None}


def emit(message):
    line = json.dumps(message, separators=(",", ":"), ensure_ascii=False)
    with write_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def events(text):
    """The JSON messages of a text/event-stream body."""
    out = []
    data = []
    for line in text.replace("\r\n", "\n").split("\n"):
        if line == "":
            if data:
                out.append("\n".join(data))
                data = []
        elif line.startswith("data:"):
            data.append(line[5:][1:] if line[5:].startswith(" ") else line[5:])
    if data:
        out.append("\n".join(data))
    return out


def post(endpoint, message):
    url = urllib.parse.urlsplit(endpoint["url"])
    headers = dict(endpoint.get("headers") or {})
    headers["Content-Type"] = "application/json"
    headers["Accept"] = "application/json, text/event-stream"
    with state_lock:
        if state["session"]:
            headers["Mcp-Session-Id"] = state["session"]
        if state["version"]:
            headers["MCP-Protocol-Version"] = state["version"]
    path = url.path or "/"
    if url.query:
        path += "?" + url.query
    if url.scheme == "https":
        conn = http.client.HTTPSConnection(url.hostname, url.port)
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port)
    try:
        conn.request("POST", path, body=json.dumps(message).encode("utf-8"), headers=headers)
        resp = conn.getresponse()
        body = resp.read().decode("utf-8", "replace")
        session = resp.getheader("Mcp-Session-Id")
        ctype = (resp.getheader("Content-Type") or "").split(";")[0].strip().lower()
        status = resp.status
    finally:
        conn.close()
    if session:
        with state_lock:
            state["session"] = session
    if status >= 400 and ctype != "application/json":
        raise OSError("HTTP status %d" % status)
    replies = []
    if ctype == "text/event-stream":
        for data in events(body):
            try:
                replies.append(json.loads(data))
            except ValueError:
                pass
    elif ctype == "application/json" and body.strip():
        replies.append(json.loads(body))
    return replies


def relay(endpoint, message):
    try:
        replies = post(endpoint, message)
    except Exception as e:  # the endpoint is down or answered badly
        if "id" in message and "method" in message:
            emit({"jsonrpc": "2.0", "id": message["id"],
                  "error": {"code": -32000, "message": "server unavailable: %s" % e}})
        return
    for reply in replies:
        if message.get("method") == "initialize" and isinstance(reply, dict):
            version = (reply.get("result") or {}).get("protocolVersion")
            if isinstance(version, str) and version:
                with state_lock:
                    state["version"] = version
        emit(reply)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: relay.py ENDPOINT_FILE\n")
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        endpoint = json.load(f)
    threads = []
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if isinstance(message, dict) and message.get("method") == "initialize":
            relay(endpoint, message)
            continue
        t = threading.Thread(target=relay, args=(endpoint, message))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
