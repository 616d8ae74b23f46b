#!/usr/bin/env python3
"""Workspace control: an MCP server that reads the workbench's status and
changes a few safe settings through the workspace-control loopback API.

Newline-delimited JSON-RPC 2.0 on standard input and output. The API's
address and token come from WORKSPACE_CONTROL_URL and
WORKSPACE_CONTROL_TOKEN, which the host tools set while the control bridge
runs.
"""

import json
import os
import sys
import urllib.error
import urllib.request

PROTOCOL_VERSION = "2024-11-05"
SERVER_INFO = {"name": "workspace-control", "version": "0.1.0"}
TIMEOUT_SECONDS = 15
MODEL_ONLY = {"ui": {"visibility": ["model"]}}

HEX_COLOUR = {"type": "string", "pattern": "^#[0-9A-Fa-f]{6}$"}

TOOLS = [
    {
        "name": "workspace_list_capabilities",
        "description": "List what this workspace lets you read or change: appearance fields and their ranges, "
        "preference fields and their types, extension actions, and what stays manual.",
        "inputSchema": {"type": "object", "properties": {}, "additionalProperties": False},
    },
    {
        "name": "workspace_get_status",
        "description": "Read the workspace's current status: environment, appearance, preferences and extensions.",
        "inputSchema": {"type": "object", "properties": {}, "additionalProperties": False},
    },
    {
        "name": "workspace_update_appearance",
        "description": "Change the workspace's appearance: colour mode, font sizes, cursors, font smoothing, motion "
        "and accent, surface and ink colours. Give only the fields to change.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "mode": {"type": "string", "enum": ["system", "light", "dark"]},
                "ui_font_size": {"type": "integer", "minimum": 12, "maximum": 24},
                "code_font_size": {"type": "integer", "minimum": 10, "maximum": 24},
                "pointer_cursors": {"type": "boolean"},
                "font_smoothing": {"type": "boolean"},
                "reduced_motion": {"type": "string", "enum": ["system", "on", "off"]},
                "light_accent": HEX_COLOUR,
                "dark_accent": HEX_COLOUR,
                "light_surface": HEX_COLOUR,
                "dark_surface": HEX_COLOUR,
                "light_ink": HEX_COLOUR,
                "dark_ink": HEX_COLOUR,
            },
            "additionalProperties": False,
        },
    },
    {
        "name": "workspace_update_preferences",
        "description": "Change display and behaviour preferences of the workspace. Give only the fields to change.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "balanced_display": {"type": "boolean"},
                "clock_12_hour": {"type": "boolean"},
                "auto_timezone": {"type": "boolean"},
                "auto_language": {"type": "boolean"},
                "project_file_cache": {"type": "boolean"},
                "browser_home_url": {"type": "string", "format": "uri", "pattern": "^https?://"},
                "claude_terminal_command": {"type": "string", "minLength": 1},
            },
            "additionalProperties": False,
        },
    },
    {
        "name": "workspace_manage_extension",
        "description": "Enable or disable an installed extension by name, or reload all extensions. The user "
        "confirms every call.",
        "inputSchema": {
            "type": "object",
            "properties": {
                "action": {"type": "string", "enum": ["enable", "disable", "reload"]},
                "name": {"type": "string"},
            },
            "required": ["action"],
            "additionalProperties": False,
        },
    },
]
for _tool in TOOLS:
    _tool["_meta"] = MODEL_ONLY

CAPABILITIES = {
    "appearance": {
        "mode": ["system", "light", "dark"],
        "ui_font_size": {"type": "integer", "minimum": 12, "maximum": 24},
        "code_font_size": {"type": "integer", "minimum": 10, "maximum": 24},
        "pointer_cursors": "boolean",
        "font_smoothing": "boolean",
        "reduced_motion": ["system", "on", "off"],
        "colours": {
            "fields": ["light_accent", "dark_accent", "light_surface", "dark_surface", "light_ink", "dark_ink"],
            "format": "#RRGGBB",
        },
    },
    "preferences": {
        "balanced_display": "boolean",
        "clock_12_hour": "boolean",
        "auto_timezone": "boolean",
        "auto_language": "boolean",
        "project_file_cache": "boolean",
        "browser_home_url": "http or https URL",
        "claude_terminal_command": "non-empty command",
    },
    "extensions": {
        "actions": ["enable", "disable", "reload"],
        "note": "The user is asked to confirm every extension action.",
    },
    "manual_only": [
        "shared project folders",
        "network and proxy routing rules",
        "always-allow grants",
        "account credentials, passwords and encrypted secrets",
        "uninstalling extensions or changing built-in tools",
    ],
}


class ToolError(Exception):
    pass


def control_request(method, path, body=None):
    base = os.environ.get("WORKSPACE_CONTROL_URL", "").rstrip("/")
    token = os.environ.get("WORKSPACE_CONTROL_TOKEN", "").strip()
    if not base or not token:
        raise ToolError("control bridge is not configured in this session")
    headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}
    data = None
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(base + path, data=data, headers=headers, method=method)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=TIMEOUT_SECONDS) as response:
            raw = response.read()
    except urllib.error.HTTPError as err:
        text = err.read().decode("utf-8", "replace").strip()
        raise ToolError(text or "request failed with status %d" % err.code)
    except Exception as err:  # connection refused, time-out, bad address
        raise ToolError("control bridge request failed: %s" % err)
    if not raw.strip():
        return {}
    try:
        return json.loads(raw)
    except ValueError as err:
        raise ToolError("control bridge request failed: %s" % err)


def call_tool(name, arguments):
    if name == "workspace_list_capabilities":
        return CAPABILITIES
    if name == "workspace_get_status":
        return control_request("GET", "/status")
    if name == "workspace_update_appearance":
        if not arguments:
            raise ToolError("provide at least one appearance field to update")
        return control_request("POST", "/appearance", arguments)
    if name == "workspace_update_preferences":
        if not arguments:
            raise ToolError("provide at least one preference field to update")
        return control_request("POST", "/preferences", arguments)
    if name == "workspace_manage_extension":
        action = arguments.get("action")
        if action not in ("enable", "disable", "reload"):
            raise ToolError("action must be enable, disable, or reload")
        extension = arguments.get("name") or ""
        if action in ("enable", "disable") and not extension:
            raise ToolError("name is required for enable and disable")
        return control_request("POST", "/extensions", {"action": action, "name": extension})
    raise ToolError("unknown tool: %s" % name)


def text_result(text, is_error=False):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error:
        result["isError"] = True
    return result


def handle(message):
    method = message.get("method")
    params = message.get("params")
    if not isinstance(params, dict):
        params = {}
    if method == "initialize":
        return {
            "protocolVersion": params.get("protocolVersion") or PROTOCOL_VERSION,
            "capabilities": {"tools": {}},
            "serverInfo": SERVER_INFO,
        }, None
    if method == "tools/list":
        return {"tools": TOOLS}, None
    if method == "ping":
        return {}, None
    if method == "tools/call":
        arguments = params.get("arguments")
        if not isinstance(arguments, dict):
            arguments = {}
        try:
            answer = call_tool(params.get("name", ""), arguments)
        except ToolError as err:
            return text_result(str(err), True), None
        return text_result(json.dumps(answer, ensure_ascii=False, indent=2)), None
    return None, {"code": -32601, "message": "method not found"}


def write(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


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
        reply = {"jsonrpc": "2.0", "id": message["id"]}
        if error is not None:
            reply["error"] = error
        else:
            reply["result"] = result
        write(reply)


if __name__ == "__main__":
    main()
