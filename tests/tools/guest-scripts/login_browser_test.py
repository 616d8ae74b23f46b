"""The controller's login-tab module (browser-login.mjs), as the client writes it.

Its sign-in rule runs over the shared link table; LoginBrowser runs against
Debian's Chromium, started headless with --remote-debugging-pipe by the
test helper in tests/fixtures/cdp_pipe_browser.
"""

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
TABLE = os.path.join(HERE, "fixtures", "sign-in-links.json")

NODE_SUITE = r'''
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import { isClaudeSignIn, formatCDPDiagnostic, LoginBrowser } from './browser-login.mjs';
import { startBrowser } from '%(helper)s';

const LOGIN = '0123456789abcdef0123';
const ACCOUNT = '0123456789abcdef01234567';

test('one table of sign-in links', () => {
  for (const [link, , login] of JSON.parse(fs.readFileSync('%(table)s', 'utf8'))) {
    assert.equal(isClaudeSignIn(link, false), login, link);
  }
  // An identity provider's sign-in path counts at once for an explicit login.
  assert.equal(isClaudeSignIn('https://accounts.google.com/o/oauth2/v2/auth', true), true);
  assert.equal(isClaudeSignIn('https://accounts.google.com/o/oauth2/v2/auth', false), false);
  assert.equal(isClaudeSignIn('https://accounts.google.com/signin', true), false);
});

test('protocol names keep a slash', () => {
  assert.equal(formatCDPDiagnostic(new Error('Target.createTarget failed after Page.navigate')),
    'Target/createTarget failed after Page/navigate');
  assert.equal(formatCDPDiagnostic('plain text. Next sentence'), 'plain text. Next sentence');
});

test('login tabs against Chromium', async (t) => {
  const browser = await startBrowser();
  const logs = [];
  const stored = new Map([[ACCOUNT, [
    { name: 'host', value: '1', url: 'https://claude.ai/' },
    { name: 'wide', value: '2', domain: '.claude.ai', path: '/', secure: true, expires: 4102444800 },
  ]]]);
  const saved = [];
  const store = { load: async (key) => stored.get(key) || null, save: async (key, cookies) => { saved.push([key, cookies]); } };
  const login = new LoginBrowser(browser.call, store, { navigationWait: 200, log: (l) => logs.push(l) });
  const activated = [];
  const activate = async (id) => { activated.push(id); };
  const contextOf = async (targetId) => {
    const { targetInfos } = await browser.call('Target.getTargets', {});
    return targetInfos.find((i) => i.targetId === targetId)?.browserContextId;
  };
  try {
    await t.test('refusals', async () => {
      await assert.rejects(login.open('short', 'https://claude.ai/login', activate), { message: '登录任务无效' });
      await assert.rejects(login.open('0123456789ABCDEF0123', 'https://claude.ai/login', activate),
        { message: '登录任务无效' });
      await assert.rejects(login.open(LOGIN, 'https://evil.example/login', activate), { message: '仅可打开官方登录地址' });
      await assert.rejects(login.open(LOGIN, 'http://claude.ai/login', activate), { message: '仅可打开官方登录地址' });
      await assert.rejects(login.open(LOGIN, 'https://claude.ai:443/login', activate), { message: '仅可打开官方登录地址' });
      await assert.rejects(login.open(LOGIN, 'https://a@claude.ai/login', activate), { message: '仅可打开官方登录地址' });
      await assert.rejects(login.open(LOGIN, 'https://claude.ai/login', activate, { account: 'x', private: false }),
        { message: '授权账号无效' });
      await assert.rejects(login.open(LOGIN, 'https://claude.ai/login', activate, { route: 'y' }),
        { message: '账号出口无效' });
      assert.deepEqual(activated, []);
    });

    await t.test('private logins get contexts of their own', async () => {
      const a = await login.open(LOGIN + 'aa', 'https://claude.ai/oauth/authorize?client_id=c&state=secret', activate);
      const b = await login.open(LOGIN + 'bb', 'https://claude.ai/login', activate);
      assert.deepEqual(activated, [a.id, b.id]);
      const [ca, cb] = [await contextOf(a.id), await contextOf(b.id)];
      assert.ok(ca && cb && ca !== cb);
      // The host sees the title and the origin only, never the query.
      const shown = login.tab({ targetId: a.id, url: 'https://claude.ai/oauth/authorize?client_id=c&state=secret' });
      assert.deepEqual(shown, { id: a.id, login: true, incognito: true, title: '账号授权', url: 'https://claude.ai',
        resumeAuthorization: false });
      assert.equal(JSON.stringify(shown).includes('secret'), false);
      assert.equal(login.tab({ targetId: a.id, url: 'https://claude.ai/new' }).resumeAuthorization, true);
      assert.equal(login.tab({ targetId: b.id, url: 'https://claude.ai/new' }).resumeAuthorization, false);
      await assert.rejects(login.resumeAuthorization(b.id), { message: '授权页面已关闭' });
      await login.resumeAuthorization(a.id);
      await assert.rejects(login.resumeAuthorization('gone'), { message: '授权页面已关闭' });
      assert.equal(login.tab({ targetId: 'other', url: 'https://claude.ai/' }), null);
      // A tab the login opened is a login tab as well.
      assert.equal(login.tab({ targetId: 'popup', openerId: a.id, url: 'https://claude.ai/x' }).title, '账号授权');
      // Closing a login's last tab finishes it and disposes its context.
      await login.targetClosed('popup');
      await browser.call('Target.closeTarget', { targetId: b.id });
      await login.targetClosed(b.id);
      const { browserContextIds } = await browser.call('Target.getBrowserContexts', {});
      assert.equal(browserContextIds.includes(cb), false);
      assert.equal(browserContextIds.includes(ca), true);
      await login.finish(LOGIN + 'aa');
      assert.equal((await browser.call('Target.getBrowserContexts', {})).browserContextIds.includes(ca), false);
    });

    await t.test('an account login stores its cookies', async () => {
      const opened = await login.open(LOGIN + 'cc', 'https://claude.ai/login', activate,
        { account: ACCOUNT, private: false });
      const context = await contextOf(opened.id);
      // A second login of the account shares its context.
      const again = await login.open(LOGIN + 'dd', 'https://claude.ai/login', activate,
        { account: ACCOUNT, private: false });
      assert.equal(await contextOf(again.id), context);
      assert.equal(login.tab({ targetId: again.id, url: 'https://claude.ai/login' }).incognito, false);
      await login.finish(LOGIN + 'dd');
      assert.equal((await browser.call('Target.getBrowserContexts', {})).browserContextIds.includes(context), true);
      await login.finish(LOGIN + 'cc');
      assert.equal(saved.length, 2);
      const [key, cookies] = saved[1];
      assert.equal(key, ACCOUNT);
      const host = cookies.find((c) => c.name === 'host');
      const wide = cookies.find((c) => c.name === 'wide');
      assert.equal(host.url, 'https://claude.ai/');
      assert.equal(host.domain, undefined);
      assert.equal(host.expires, undefined);
      assert.equal(wide.domain, '.claude.ai');
      assert.ok(wide.expires > Date.now() / 1000, String(wide.expires));  // capped by Chromium, kept
      assert.equal((await browser.call('Target.getBrowserContexts', {})).browserContextIds.includes(context), false);
    });

    await t.test('a failed open undoes what it made', async () => {
      const failing = new LoginBrowser(async (method, params, session) => {
        if (method === 'Target.createTarget') throw new Error('Target.createTarget refused');
        return browser.call(method, params, session);
      }, store, { navigationWait: 200, log: (l) => logs.push(l) });
      const before = (await browser.call('Target.getBrowserContexts', {})).browserContextIds.length;
      await assert.rejects(failing.open(LOGIN + 'ee', 'https://claude.ai/login', activate), { message: '授权页面未能打开' });
      assert.equal((await browser.call('Target.getBrowserContexts', {})).browserContextIds.length, before);
      assert.ok(logs.includes('Login browser open failed (stage=create-target): Target/createTarget refused'), logs.join('\n'));
    });
  } finally {
    await login.shutdown();
    await browser.close();
  }
});
'''


@unittest.skipUnless(shutil.which("node") and os.path.exists("/usr/bin/chromium"), "needs node and Chromium")
class LoginBrowserTest(unittest.TestCase):
    def test_module(self):
        d = tempfile.mkdtemp(prefix="login-browser-")
        try:
            module = subprocess.run([TOOL, "file", "/usr/local/lib/browser-login.mjs"], capture_output=True,
                                    check=True).stdout
            with open(os.path.join(d, "browser-login.mjs"), "wb") as f:
                f.write(module)
            with open(os.path.join(d, "suite.mjs"), "w") as f:
                f.write(NODE_SUITE % {"helper": os.path.abspath(HELPER), "table": TABLE})
            env = dict(os.environ, HOME=d, TMPDIR=d)
            r = subprocess.run(["node", "--test-reporter=spec", os.path.join(d, "suite.mjs")], capture_output=True,
                               text=True, cwd=d, env=env, timeout=240)
            if r.returncode != 0 and "--test-reporter" in r.stderr:
                r = subprocess.run(["node", os.path.join(d, "suite.mjs")], capture_output=True, text=True, cwd=d,
                                   env=env, timeout=240)
            sys.stderr.write(r.stdout[-8000:])
            self.assertEqual(r.returncode, 0, r.stdout[-8000:] + r.stderr[-4000:])
        finally:
            shutil.rmtree(d, True)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    guestns.main()
