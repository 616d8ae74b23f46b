"""The browser controller (browser-agent.mjs and its modules), as the client
writes them, against Debian's Chromium on an Xvfb display.

The modules are written to a scratch folder and imported at their guest
paths through a module resolve hook; the controller serves its guest API on
a free loopback port with a scratch control file, profile and homes, and
the node test runner drives it over HTTP like the workbench does, with a
local site of forms, file inputs, downloads and scrolling pages.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import guestns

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


def start_display():
    """An Xvfb display on a free number, checked to answer; a number whose
    socket another namespace holds is skipped."""
    for _ in range(8):
        number = str(random.randint(200, 899))
        if os.path.exists("/tmp/.X%s-lock" % number):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":" + number, "-screen", "0", "1440x900x24", "-nolisten", "tcp", "-noreset"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if xvfb.poll() is not None:
                break
            if subprocess.run(["xdpyinfo", "-display", ":" + number], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return xvfb, number
            time.sleep(0.1)
        xvfb.kill()
        xvfb.wait()
    return None, None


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
            for name in ("browser-agent.mjs", "browser-launch.mjs", "browser-homepage.mjs", "browser-cookies.mjs", "browser-uploads.mjs",
                         "browser-downloads.mjs", "browser-wheel.mjs", "display-density.mjs", "browser-private.mjs",
                         "browser-visibility.mjs", "browser-phone.mjs", "browser-phone-network.mjs",
                         "browser-history.mjs", "browser-audit.mjs", "device-observation.mjs",
                         "browser-extensions.mjs", "browser-vault.mjs", "browser-clipboard.mjs"):
                self.assertTrue(os.path.exists(os.path.join(lib, name)), name)
            # The guest's profile unlocker, which the controller and the
            # phone browsers run before they start Chromium.
            unlock = os.path.join(d, "profile-unlock")
            with open(unlock, "wb") as f:
                f.write(guest_file("/usr/local/libexec/profile-unlock"))
            os.chmod(unlock, 0o755)
            hook = os.path.join(d, "hook.mjs")
            with open(hook, "w") as f:
                f.write(RESOLVE_HOOK % {"lib": repr(lib)})
            register = os.path.join(d, "register.mjs")
            with open(register, "w") as f:
                f.write(REGISTER % {"hook": repr(hook)})
            xvfb, display = start_display()
            self.assertIsNotNone(xvfb, "no Xvfb display could be started")
            # A window manager, as in the guest: minimising needs one.
            wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=":" + display),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env = dict(os.environ, HOME=d, TMPDIR=d, DISPLAY=":" + display, AGENT_LIB=lib, AGENT_SCRATCH=d,
                       AGENT_UNLOCK=unlock)
            env.pop("BROWSER_LANG", None)
            cmd = ["node", "--import", register, "--test", "--test-reporter=spec", SUITE]
            # The suite runs in a process group of its own, so that nothing it
            # started outlives it, also when it does not end.
            suite = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=d, env=env,
                                     start_new_session=True)
            try:
                out, err = suite.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                os.killpg(suite.pid, signal.SIGKILL)
                out, err = suite.communicate()
                self.fail("the suite did not end:\n" + out[-12000:] + err[-4000:])
            finally:
                try:
                    os.killpg(suite.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            r = subprocess.CompletedProcess(cmd, suite.returncode, out, err)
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


# The window's visibility against a stand-in of the display's window
# manager and a clock the test moves: each check of the windows' states
# moves it by the pause the module asks for.
VISIBILITY_CASES = r'''
import assert from 'node:assert/strict';
const { setBrowserWindowsVisible, VISIBILITY_WAIT_MS } = await import(process.argv[2]);
function standIn(windows) {
  // windows: id -> {iconic, after}: the states the window manager reports,
  // in turn, once it was asked to change the window.
  const asked = [];
  const w = new Map(Object.entries(windows).map(([id, v]) => [Number(id), { ...v, after: [...(v.after || [])] }]));
  return {
    asked,
    windows: async (pid) => (pid === 42 ? [...w].map(([id, v]) => ({ id, iconic: v.iconic })) : []),
    iconify: async (id) => { asked.push(['iconify', id]); },
    activate: async (id) => { asked.push(['activate', id]); },
    iconic: async (ids) => ids.map((id) => {
      const v = w.get(id);
      if (asked.some((a) => a[1] === id) && v.after.length) v.iconic = v.after.shift();
      return v.iconic;
    }),
  };
}
function clock() {
  let t = 1000;
  return { now: () => t, pause: async (ms) => { t += ms; }, elapsed: () => t - 1000 };
}
const cases = [
  { name: 'shown at once', visible: true, windows: { 7: { iconic: true, after: [false] } },
    asked: [['activate', 7]], ok: true },
  { name: 'shown after a while', visible: true, windows: { 7: { iconic: true, after: Array(40).fill(true).concat([false]) } },
    asked: [['activate', 7]], ok: true },
  { name: 'hidden, only the window still shown is asked', visible: false,
    windows: { 7: { iconic: false, after: [false, true] }, 8: { iconic: true } }, asked: [['iconify', 7]], ok: true },
  { name: 'already shown: nothing asked', visible: true, windows: { 7: { iconic: false } }, asked: [], ok: true },
  { name: 'never shown', visible: true, windows: { 7: { iconic: true, after: [true] } }, asked: [['activate', 7]],
    ok: false, error: 'Browser window did not change state', waited: true },
  { name: 'no window of the browser', visible: false, windows: {}, asked: [], ok: false, error: 'no window' },
];
for (const c of cases) {
  const s = standIn(c.windows), k = clock();
  let result, error;
  try { result = await setBrowserWindowsVisible(s, 42, c.visible, { now: k.now, pause: k.pause, noWindow: 'no window' }); }
  catch (e) { error = e; }
  assert.deepEqual(s.asked, c.asked, c.name);
  if (c.ok) {
    assert.equal(error, undefined, c.name + ': ' + (error && error.message));
    assert.deepEqual(result, { ok: true, visible: c.visible }, c.name);
  } else {
    assert.equal(error && error.status, 409, c.name);
    assert.equal(error.message, c.error, c.name);
    // It gave up only once the whole wait had passed, and within the
    // service's 5 s for the change.
    if (c.waited) assert.ok(k.elapsed() >= VISIBILITY_WAIT_MS, c.name + ' ' + k.elapsed());
  }
}
assert.ok(VISIBILITY_WAIT_MS > 3000 && VISIBILITY_WAIT_MS < 5000, String(VISIBILITY_WAIT_MS));
'''


@unittest.skipUnless(shutil.which("node"), "needs node")
class WindowVisibilityTest(unittest.TestCase):
    def test_states_and_wait(self):
        d = tempfile.mkdtemp(prefix="browser-visibility-")
        try:
            module = os.path.join(d, "browser-visibility.mjs")
            with open(module, "wb") as f:
                f.write(guest_file(LIB + "browser-visibility.mjs"))
            script = os.path.join(d, "cases.mjs")
            with open(script, "w") as f:
                f.write(VISIBILITY_CASES)
            r = subprocess.run(["node", script, module], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            shutil.rmtree(d, True)


# The audit against a recording stand-in for the browser's DevTools calls:
# what it asks of the browser for one audit with the network probe.
AUDIT_DRIVER = r'''
import { Audit } from '/usr/local/lib/browser-audit.mjs';
const calls = [];
let contexts = 0;
const call = async (method, params = {}, session) => {
  calls.push({ method, params, session: session || null });
  switch (method) {
    case 'Target.createBrowserContext': return { browserContextId: 'ctx-' + (++contexts) };
    case 'Target.createTarget': return { targetId: 'target-' + contexts };
    case 'Target.attachToTarget': return { sessionId: 'session-' + contexts };
    case 'Page.navigate': return { frameId: 'f' };
    case 'Runtime.evaluate':
      if (params.expression.includes('/egress')) return { result: { value: { ip: '203.0.113.9', status: 200 } } };
      return { result: { value: { timezone: 'UTC', expected_timezone: 'UTC', language: 'en-US', languages: ['en-US'],
        platform: 'Linux x86_64' } } };
    default: return {};
  }
};
const hidden = new Set();
const audit = new Audit(call, { add: (id) => hidden.add(id), remove: (id) => hidden.delete(id) },
  { probeOrigin: 'http://198.18.0.254' });
const got = await audit.run({ network: true, timezone: 'Etc/UTC' });
// The next audit's context, made ahead of it.
await audit.spare;
const mark = calls.length;
const again = await audit.run({ timezone: 'Etc/UTC' });
await audit.spare;
console.log(JSON.stringify({ got, again, calls, mark, hidden: [...hidden] }));
'''


def write_modules(d):
    lib = os.path.join(d, "lib") + "/"
    for path in controller_modules():
        target = os.path.join(lib, path[len(LIB):])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(guest_file(path))
    hook = os.path.join(d, "hook.mjs")
    with open(hook, "w") as f:
        f.write(RESOLVE_HOOK % {"lib": repr(lib)})
    register = os.path.join(d, "register.mjs")
    with open(register, "w") as f:
        f.write(REGISTER % {"hook": repr(hook)})
    return register


@unittest.skipUnless(shutil.which("node"), "needs node")
class BrowserAuditTest(unittest.TestCase):
    def test_one_disposable_context_serves_the_settings_and_the_network_probe(self):
        import json
        d = tempfile.mkdtemp(prefix="browser-audit-")
        try:
            register = write_modules(d)
            driver = os.path.join(d, "driver.mjs")
            with open(driver, "w") as f:
                f.write(AUDIT_DRIVER)
            r = subprocess.run(["node", "--import", register, driver], capture_output=True, text=True, cwd=d,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            out = json.loads(r.stdout.strip().splitlines()[-1])
            got = out["got"]
            self.assertEqual(got["timezone"], "UTC")
            self.assertEqual(got["network"], {"ip": "203.0.113.9", "status": 200})
            all_methods = [c["method"] for c in out["calls"]]
            first = all_methods.index("Target.disposeBrowserContext") + 1
            methods = all_methods[:first]
            # One fresh context and one page: each costs seconds on a slow
            # guest, and the audit answers within the service's bound.
            self.assertEqual(methods.count("Target.createBrowserContext"), 1, methods)
            self.assertEqual(methods.count("Target.createTarget"), 1, methods)
            self.assertEqual(methods.count("Target.disposeBrowserContext"), 1, methods)
            # After it the next audit's context and page are made ahead, and
            # the next audit uses them (and disposes of them) without making
            # one of its own first.
            ahead = all_methods[first:first + 3]
            self.assertEqual(ahead, ["Target.createBrowserContext", "Target.createTarget", "Target.attachToTarget"],
                             all_methods)
            self.assertEqual(out["mark"], first + 3, all_methods)
            second = all_methods[out["mark"]:]
            self.assertEqual(second[0], "Runtime.evaluate", all_methods)
            self.assertEqual(second.index("Target.disposeBrowserContext"), 1, all_methods)
            disposed = [c["params"]["browserContextId"] for c in out["calls"]
                        if c["method"] == "Target.disposeBrowserContext"]
            self.assertEqual(disposed, ["ctx-1", "ctx-2"], "each context serves one audit")
            self.assertEqual(out["again"]["timezone"], "UTC")
            # The probe runs in that context's page, after the settings were
            # read there, on the check channel's origin.
            settings = next(i for i, c in enumerate(out["calls"]) if c["method"] == "Runtime.evaluate")
            nav = next(i for i, c in enumerate(out["calls"]) if c["method"] == "Page.navigate")
            self.assertLess(settings, nav)
            self.assertEqual(out["calls"][nav]["params"]["url"], "http://198.18.0.254/")
            self.assertEqual(out["calls"][nav]["session"], "session-1")
            self.assertEqual(out["hidden"], ["ctx-3"], "only the prepared context stays out of the tab list")
        finally:
            shutil.rmtree(d, True)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main()
