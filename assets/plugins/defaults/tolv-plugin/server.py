#!/usr/bin/env python3
"""The plugin studio's MCP server over standard input and output.

Newline-delimited JSON-RPC 2.0. This form answers the protocol's base
methods and offers no tools yet.
"""

import json
import sys

PROTOCOL_VERSION = "2024-11-05"
SERVER_INFO = {"name": "plugin-studio", "version": "0.1.1"}


def reply(message_id, result=None, error=None):
    message = {"jsonrpc": "2.0", "id": message_id}
    if error is not None:
        message["error"] = error
    else:
        message["result"] = result
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def handle(message):
    method = message.get("method")
    params = message.get("params") or {}
    if method == "initialize":
        version = params.get("protocolVersion") if isinstance(params, dict) else None
        return {
            "protocolVersion": version or PROTOCOL_VERSION,
            "capabilities": {"tools": {}},
            "serverInfo": SERVER_INFO,
        }, None
    if method == "tools/list":
        return {"tools": []}, None
    if method == "ping":
        return {}, None
    return None, {"code": -32601, "message": "method not found"}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "id" not in message:
            continue
        result, error = handle(message)
        reply(message["id"], result, error)


if __name__ == "__main__":
    main()
