"""The browser controller (browser-agent.mjs and its modules), as the client
writes them, against Debian's Chromium on an Xvfb display.

The modules are written to a scratch folder and imported at their guest
paths through a module resolve hook; the controller serves its guest API on
a free loopback port with a scratch control file, profile and homes, and
the node test runner drives it over HTTP like the workbench does, with a
local site of forms, file inputs, downloads and scrolling pages.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = os.path.join(HERE, "browser_agent_suite.mjs")
LIB = "/usr/local/lib/"

RESOLVE_HOOK = r'''
import { pathToFileURL } from 'node:url';
const LIB = %(lib)s;
export async function resolve(specifier, context, next) {
  if (specifier.startsWith('/usr/local/lib/')) {
    return next(pathToFileURL(LIB + specifier.slice('/usr/local/lib/'.length)).href, context);
  }
  return next(specifier, context);
}
'''

REGISTER = r'''
import { register } from 'node:module';
import { pathToFileURL } from 'node:url';
register(pathToFileURL(%(hook)s).href);
'''


def guest_file(path):
    return subprocess.run([TOOL, "file", path], capture_output=True, check=True).stdout


def controller_modules():
    listed = subprocess.run([TOOL, "files"], capture_output=True, check=True, text=True).stdout.split()
    return [p for p in listed if p.startswith(LIB) and (p.endswith(".mjs") or p.startswith(LIB + "tolv-split/")
                                                        or p == LIB + "browser-extension-archive.py")]


@unittest.skipUnless(shutil.which("node") and os.path.exists("/usr/bin/chromium") and shutil.which("Xvfb")
                     and shutil.which("openbox"), "needs node, Debian's Chromium, Xvfb and openbox")
class BrowserAgentTest(unittest.TestCase):
    def test_controller(self):
        d = tempfile.mkdtemp(prefix="browser-agent-")
        xvfb = None
        wm = None
        try:
            lib = os.path.join(d, "lib") + "/"
            for path in controller_modules():
                target = os.path.join(lib, path[len(LIB):])
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(guest_file(path))
            for name in ("browser-agent.mjs", "browser-homepage.mjs", "browser-cookies.mjs", "browser-uploads.mjs",
                         "browser-downloads.mjs", "browser-wheel.mjs", "display-density.mjs", "browser-private.mjs",
                         "browser-visibility.mjs", "browser-phone.mjs", "browser-phone-network.mjs",
                         "browser-history.mjs", "browser-audit.mjs", "device-observation.mjs",
                         "browser-extensions.mjs", "browser-vault.mjs", "browser-clipboard.mjs"):
                self.assertTrue(os.path.exists(os.path.join(lib, name)), name)
            hook = os.path.join(d, "hook.mjs")
            with open(hook, "w") as f:
                f.write(RESOLVE_HOOK % {"lib": repr(lib)})
            register = os.path.join(d, "register.mjs")
            with open(register, "w") as f:
                f.write(REGISTER % {"hook": repr(hook)})
            read, write = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1440x900x24", "-nolisten",
                                     "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            os.close(write)
            display = os.read(read, 32).decode().strip()
            os.close(read)
            self.assertTrue(display.isdigit(), "Xvfb gave no display")
            self.assertIsNone(xvfb.poll(), "Xvfb ended")
            # A window manager, as in the guest: minimising needs one.
            wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=":" + display),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env = dict(os.environ, HOME=d, TMPDIR=d, DISPLAY=":" + display, AGENT_LIB=lib, AGENT_SCRATCH=d)
            env.pop("BROWSER_LANG", None)
            cmd = ["node", "--import", register, "--test", "--test-reporter=spec", SUITE]
            try:
                r = subprocess.run(cmd, capture_output=True, text=True, cwd=d, env=env, timeout=500)
            except subprocess.TimeoutExpired as e:
                self.fail("the suite did not end:\n" + str(e.stdout or "")[-12000:] + str(e.stderr or "")[-4000:])
            sys.stderr.write(r.stdout[-12000:])
            self.assertEqual(r.returncode, 0, r.stdout[-12000:] + r.stderr[-6000:])
        finally:
            if wm:
                wm.terminate()
                wm.wait()
            if xvfb:
                xvfb.terminate()
                xvfb.wait()
            shutil.rmtree(d, True)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
