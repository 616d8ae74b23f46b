"""The browser-panes extension, as the client writes it, in Debian's Chromium.

The extension's files come from the guest-scripts tool (first argument) and
are loaded at run time with Extensions.loadUnpacked over
--remote-debugging-pipe (the test helper in tests/fixtures/cdp_pipe_browser);
its control page is driven as the controller drives it, with
Runtime.evaluate on a hidden target.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import guestns

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = os.path.join(HERE, "..", "..", "fixtures", "cdp_pipe_browser", "cdp-pipe.mjs")
FOLDER = "/usr/local/lib/tolv-split"

NODE_SUITE = r'''
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { startBrowser } from '%(helper)s';

const EXTENSION = %(extension)s;
const OTHER = %(other)s;

async function page(browser, url) {
  const { targetId } = await browser.call('Target.createTarget', { url });
  const { sessionId } = await browser.call('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) => {
    const reply = await browser.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (reply.exceptionDetails) throw new Error(reply.exceptionDetails.exception?.description || reply.exceptionDetails.text);
    return reply.result.value;
  };
  for (let i = 0; i < 100; i++) {
    try {
      if (await evaluate('location.href === ' + JSON.stringify(url) + ' && document.readyState === "complete"')) break;
    } catch {
      // navigating
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { targetId, sessionId, evaluate };
}

test('the control page offers tabs, history and extensions', async (t) => {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<title>page ' + req.url + '</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const site = 'http://127.0.0.1:' + server.address().port;
  const browser = await startBrowser({ args: ['--enable-unsafe-extension-debugging'] });
  t.after(async () => { await browser.close(); server.close(); });

  const { id } = await browser.call('Extensions.loadUnpacked', { path: EXTENSION });
  assert.match(id, /^[a-p]{32}$/);
  const control = await page(browser, 'chrome-extension://' + id + '/control.html');
  assert.equal(await control.evaluate('document.title'), 'Tolv');
  const settings = await page(browser, 'chrome-extension://' + id + '/settings.html');
  assert.equal(await settings.evaluate('document.title'), 'Tolv 浏览器设置');

  // Debugging targets map to tabs.
  const a = await page(browser, site + '/a');
  const b = await page(browser, site + '/b');
  const tabA = await control.evaluate('tolv.tabOf(' + JSON.stringify(a.targetId) + ')');
  assert.equal(typeof tabA, 'number');
  const map = await control.evaluate('tolv.tabMap()');
  assert.equal(map[a.targetId], tabA);
  assert.equal(typeof map[b.targetId], 'number');
  assert.notEqual(map[b.targetId], tabA);
  assert.equal(await control.evaluate('tolv.tabOf("no-such-target")'), null);

  // Two tabs side by side, each in its half, and back in one window.
  const area = { left: 0, top: 0, width: 800, height: 600 };  // the headless screen
  const placed = await control.evaluate('tolv.split(' + tabA + ', ' + map[b.targetId] + ', ' + JSON.stringify(area) + ')');
  assert.equal(placed.length, 2);
  assert.notEqual(placed[0].windowId, placed[1].windowId);
  const bounds = await control.evaluate('Promise.all(' + JSON.stringify(placed.map((p) => p.windowId)) +
    '.map((w) => chrome.windows.get(w)))');
  assert.deepEqual(bounds.map((w) => [w.left, w.width, w.height]), [[0, 400, 600], [400, 400, 600]]);
  const joined = await control.evaluate('tolv.unsplit([' + tabA + ', ' + map[b.targetId] + '])');
  const tabs = await control.evaluate('Promise.all([' + tabA + ', ' + map[b.targetId] + '].map((t) => chrome.tabs.get(t)))');
  assert.deepEqual(tabs.map((t) => t.windowId), [joined.windowId, joined.windowId]);

  // History over the ranges.
  let items = await control.evaluate('tolv.history.list("hour", "", 50)');
  assert.deepEqual(items.map((i) => i.url).sort(), [site + '/a', site + '/b']);
  assert.equal(items.find((i) => i.url === site + '/a').title, 'page /a');
  await control.evaluate('tolv.history.delete([' + JSON.stringify(site + '/a') + '])');
  items = await control.evaluate('tolv.history.list("all", "", 50)');
  assert.deepEqual(items.map((i) => i.url), [site + '/b']);
  await assert.rejects(control.evaluate('tolv.history.list("year")'), /Invalid history range/);
  await control.evaluate('tolv.history.clear("day")');
  assert.deepEqual(await control.evaluate('tolv.history.list("all", "", 50)'), []);

  // Extensions other than itself: list, disable, enable, remove.
  const other = (await browser.call('Extensions.loadUnpacked', { path: OTHER })).id;
  let list = await control.evaluate('tolv.extensions.list()');
  assert.deepEqual(list.map((e) => [e.id, e.name, e.enabled]), [[other, 'Throw-away', true]]);
  let info = await control.evaluate('tolv.extensions.setEnabled(' + JSON.stringify(other) + ', false)');
  assert.equal(info.enabled, false);
  info = await control.evaluate('tolv.extensions.setEnabled(' + JSON.stringify(other) + ', true)');
  assert.equal(info.enabled, true);
  await assert.rejects(control.evaluate('tolv.extensions.options(' + JSON.stringify(other) + ')'), /此扩展没有设置页/);
  assert.equal((await control.evaluate('tolv.extensions.exists(' + JSON.stringify(other) + ')')).id, other);
  await browser.call('Extensions.uninstall', { id: other });
  assert.deepEqual(await control.evaluate('tolv.extensions.list()'), []);
  for (const bad of [other, 'x', 'a'.repeat(32)]) {
    await assert.rejects(control.evaluate('tolv.extensions.setEnabled(' + JSON.stringify(bad) + ', true)'), /扩展不存在/);
    await assert.rejects(control.evaluate('tolv.extensions.exists(' + JSON.stringify(bad) + ')'), /扩展不存在/);
    await assert.rejects(control.evaluate('tolv.extensions.options(' + JSON.stringify(bad) + ')'), /扩展不存在/);
  }
});
'''


@unittest.skipUnless(shutil.which("chromium") and shutil.which("node"), "needs Debian's Chromium and node")
class BrowserPanesTest(unittest.TestCase):
    def test_extension(self):
        folder = tempfile.mkdtemp(prefix="browser-panes-")
        try:
            extension = os.path.join(folder, "tolv-split")
            os.mkdir(extension)
            for name in ("manifest.json", "control.html", "settings.html", "control.js"):
                data = subprocess.run([TOOL, "file", FOLDER + "/" + name], capture_output=True, check=True).stdout
                with open(os.path.join(extension, name), "wb") as f:
                    f.write(data)
            with open(os.path.join(extension, "manifest.json")) as f:
                manifest = json.load(f)
            self.assertEqual((manifest["manifest_version"], manifest["name"], manifest["version"]),
                             (3, "Tolv browser panes", "1.0"))
            self.assertEqual(manifest["permissions"], ["debugger", "tabs", "favicon", "management", "background", "history"])
            other = os.path.join(folder, "other")
            os.mkdir(other)
            with open(os.path.join(other, "manifest.json"), "w") as f:
                json.dump({"manifest_version": 3, "name": "Throw-away", "version": "0.1"}, f)
            suite = os.path.join(folder, "panes.test.mjs")
            with open(suite, "w") as f:
                f.write(NODE_SUITE % {"helper": HELPER, "extension": json.dumps(extension), "other": json.dumps(other)})
            r = subprocess.run(["node", "--test", suite], capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    global TOOL
    TOOL = sys.argv.pop(1)
    guestns.main(verbosity=2)


if __name__ == "__main__":
    main()
