# The terminal job program of the guest channel: the channel server of one
# conversation terminal. Claude Code in the terminal starts it (its MCP
# configuration names it) as
#   cli_channel_terminal.py CONNECTION JOB
# where JOB is the guest job request as JSON: {cli_id, resume, codex,
# account_resume}. It binds the connection's state to the conversation and
# then serves the channel until Claude Code closes its standard input.
import importlib.util
import json
import os
import sys


def load(suffix, name):
    here = os.path.abspath(__file__)
    base = here[:-len(".terminal.py")] if here.endswith(".terminal.py") else here
    spec = importlib.util.spec_from_file_location(name, base + suffix)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: cli_channel_terminal.py CONNECTION JOB\n")
        return 64
    core = load(".py", "cli_channel")
    rt = load(".runtime.py", "cli_channel_runtime")
    name = argv[0]
    try:
        job = json.loads(argv[1])
    except ValueError:
        job = None
    if not rt.valid_connection(name) or not isinstance(job, dict) or \
            not rt.valid_cli_id(job.get("cli_id")):
        sys.stderr.write("cli channel: invalid connection or job\n")
        return 65
    conn = rt.Connection(core.ROOT, name)
    state = conn.state()
    if conn.live(state) and state.get("cli_id") != job["cli_id"]:
        sys.stderr.write("cli channel: the connection belongs to another session\n")
        return 66
    fresh = state.get("cli_id") != job["cli_id"] or state.get("closed", True)
    state["cli_id"] = job["cli_id"]
    state["codex"] = bool(job.get("codex"))
    state["account_resume"] = bool(job.get("account_resume"))
    if fresh:
        # A continuation is due once per start of a saved conversation.
        state["resume"] = bool(job.get("resume"))
        state["paused"] = False
    state.setdefault("turn_done", 0)
    state.setdefault("approvals", [])
    conn.save(state)
    rt.serve(core.ROOT, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
