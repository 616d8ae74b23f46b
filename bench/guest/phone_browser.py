"""The phone browser frame benchmark (see browser.sh and
phone_browser_frames.mjs).

The controller's modules are written to a scratch folder as the client
carries them and imported at their guest paths through the resolve hook of
the controller's own suite; the controller's desktop Chromium runs on a
private Xvfb display with openbox, as in that suite.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools", "guest-scripts"))

import browser_agent_test as agent  # noqa: E402


def main():
    agent.TOOL = sys.argv[1]
    work = tempfile.mkdtemp(prefix="phone-browser-bench-")
    xvfb = wm = None
    try:
        lib = os.path.join(work, "lib") + "/"
        for path in agent.controller_modules():
            target = os.path.join(lib, path[len(agent.LIB):])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(agent.guest_file(path))
        hook = os.path.join(work, "hook.mjs")
        with open(hook, "w") as f:
            f.write(agent.RESOLVE_HOOK % {"lib": repr(lib)})
        register = os.path.join(work, "register.mjs")
        with open(register, "w") as f:
            f.write(agent.REGISTER % {"hook": repr(hook)})
        xvfb, display = agent.start_display()
        if xvfb is None:
            raise SystemExit("no Xvfb display could be started")
        wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=":" + display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, HOME=work, TMPDIR=work, DISPLAY=":" + display, AGENT_LIB=lib, AGENT_SCRATCH=work)
        r = subprocess.run(["node", "--import", register, os.path.join(HERE, "phone_browser_frames.mjs")],
                           cwd=work, env=env, timeout=600, start_new_session=True)
        if r.returncode != 0:
            raise SystemExit("the phone browser frame benchmark failed")
    finally:
        for p in (wm, xvfb):
            if p:
                p.terminate()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
