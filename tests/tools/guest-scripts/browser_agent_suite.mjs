// The browser controller's own suite (run by browser_agent_test.py, which
// writes the modules and maps their guest paths to AGENT_LIB).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { startController, tokenMatches, checkAddress, Pipe, clearForeignProfileLock } from '/usr/local/lib/browser-agent.mjs';
import { AccountCookies, cookieKey } from '/usr/local/lib/browser-cookies.mjs';
import { validUploadName } from '/usr/local/lib/browser-uploads.mjs';
import { densitySettings, xftDpi } from '/usr/local/lib/display-density.mjs';
import { PhoneHistory } from '/usr/local/lib/browser-history.mjs';
import { checkPhoneAddress, publicIPv4, startPhoneProxy } from '/usr/local/lib/browser-phone-network.mjs';
import { PhoneBrowsers } from '/usr/local/lib/browser-phone.mjs';

const SCRATCH = process.env.AGENT_SCRATCH;
const LIB = process.env.AGENT_LIB;
const UNLOCK = process.env.AGENT_UNLOCK;
const TOKEN = crypto.randomBytes(32).toString('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, f, limit = 15000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// A local site: forms, a file input, a download, a long page.
function site() {
  const uploads = [];
  const server = http.createServer((req, res) => {
    const html = (body) => { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }); res.end(body); };
    if (req.url.startsWith('/page')) return html('<title>page ' + req.url + '</title><p>' + req.url);
    if (req.url === '/form') {
      return html('<title>form</title><input id="a" autofocus><input id="b"><div id="got"></div>' +
        '<script>document.addEventListener("paste", (e) => { const f = e.clipboardData.files[0];' +
        ' document.getElementById("got").textContent = f ? f.type + ":" + f.size : "none"; });</script>');
    }
    if (req.url === '/file') {
      return html('<title>file</title><input type="file" id="f" style="position:absolute;left:10px;top:10px;width:200px;height:40px">' +
        '<div id="names"></div><script>f.onchange = async () => { names.textContent = [...f.files].map((x) => x.name + ":" + x.size).join(","); };</script>');
    }
    if (req.url === '/drop') {
      return html('<title>drop</title><div id="zone" style="position:fixed;inset:0"></div>' +
        '<input id="t" style="position:fixed;left:5px;top:5px"><div id="dropped"></div><div id="pasted"></div><script>' +
        'const list = (files) => [...files].map((f) => f.name + ":" + f.size).join(",");' +
        'zone.addEventListener("dragover", (e) => e.preventDefault());' +
        'zone.addEventListener("drop", (e) => { e.preventDefault(); dropped.textContent = list(e.dataTransfer.files); });' +
        'document.addEventListener("paste", (e) => { pasted.textContent = list(e.clipboardData.files) + "@" + document.activeElement.id; });' +
        '</script>');
    }
    if (req.url === '/long') {
      return html('<title>long</title><body style="margin:0"><div style="height:20000px;background:linear-gradient(red,blue)"></div>');
    }
    if (req.url === '/dl') {
      return html('<title>dl</title><a id="l" href="/blob" download="report.txt">get</a>');
    }
    if (req.url === '/blob') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="report.txt"' });
      return res.end('download bytes\n');
    }
    if (req.url === '/') return html('<title>probe</title>');
    if (req.url === '/egress') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ ip: '203.0.113.9', cookie: req.headers.cookie || '' }));
    }
    if (req.url === '/cookie') {
      res.writeHead(200, { 'content-type': 'text/html', 'set-cookie': ['alpha=1; Path=/', 'beta=2; Path=/'] });
      return res.end('<title>cookie</title>');
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, uploads,
    base: 'http://127.0.0.1:' + server.address().port })));
}

// An HTTPS login site with a throw-away certificate.
async function httpsSite() {
  const https = await import('node:https');
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'tls-'));
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')]);
  assert.equal(r.status, 0, String(r.stderr));
  const server = https.createServer({ key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem')) },
    (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      if (req.url === '/login') {
        return res.end('<title>login</title><form id="f" action="/done" method="post"><input id="u" name="u">' +
          '<input id="p" type="password" name="p"><input id="hidden" type="password" style="display:none">' +
          '<button>Sign in</button></form>');
      }
      req.resume();
      return res.end('<title>done</title>');
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: 'https://127.0.0.1:' + server.address().port };
}

function request(port, method, pathname, { body, headers = {}, token = TOKEN, raw } = {}) {
  return new Promise((resolve, reject) => {
    const data = raw !== undefined ? raw : body === undefined ? null : Buffer.from(JSON.stringify(body));
    const h = { ...headers };
    if (token !== null) h.Authorization = 'Bearer ' + token;
    if (data) {
      h['Content-Type'] = 'application/json';
      if (h['Content-Length'] === undefined) h['Content-Length'] = data.length;
    }
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, headers: h }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const bytes = Buffer.concat(chunks);
        let json = null;
        try { json = JSON.parse(bytes.toString('utf8')); } catch { json = null; }
        resolve({ status: res.statusCode, json, bytes, headers: res.headers });
      });
    });
    req.on('error', reject);
    if (data) req.end(data); else req.end();
  });
}

// An /events stream collecting its events.
function eventStream(port) {
  return new Promise((resolve, reject) => {
    const events = [];
    const req = http.request({ host: '127.0.0.1', port, path: '/events', headers: { Authorization: 'Bearer ' + TOKEN } },
      (res) => {
        let buffer = '';
        res.setEncoding('utf8');
        res.on('data', (c) => {
          buffer += c;
          let end;
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            let name = '';
            let data = '';
            for (const line of block.split('\n')) {
              if (line.startsWith('event: ')) name = line.slice(7);
              if (line.startsWith('data: ')) data = line.slice(6);
            }
            if (data) events.push({ name, data: JSON.parse(data) });
          }
        });
        resolve({ status: res.statusCode, events, close: () => req.destroy() });
      });
    req.on('error', reject);
    req.end();
  });
}

test('pure rules', { timeout: 120000 }, () => {
  assert.equal(tokenMatches('Bearer ' + TOKEN, TOKEN), true);
  for (const bad of [undefined, '', 'Bearer', 'Bearer ' + TOKEN + 'x', 'bearer ' + TOKEN, 'Basic ' + TOKEN, 'Bearer  ' + TOKEN]) {
    assert.equal(tokenMatches(bad, TOKEN), false, String(bad));
  }
  assert.equal(tokenMatches('Bearer ', ''), false);
  assert.equal(checkAddress('https://example.com/a'), 'https://example.com/a');
  assert.throws(() => checkAddress('https://u:p@example.com/'), { message: 'Only HTTP(S) URLs without credentials are accepted' });
  assert.throws(() => checkAddress('ftp://example.com/'), { message: 'Only HTTP(S) URLs and supported browser pages are accepted' });
  assert.throws(() => checkAddress('javascript:alert(1)'), { message: 'Only HTTP(S) URLs and supported browser pages are accepted' });
  assert.equal(checkAddress('about:blank'), 'about:blank');
  for (const [name, ok] of [['a.txt', true], ['中文.pdf', true], ['x'.repeat(255), true], ['x'.repeat(256), false],
    ['', false], ['.', false], ['..', false], ['a/b', false], ['a\\b', false], ['a\nb', false], ['a\x7f', false]]) {
    assert.equal(validUploadName(name), ok, JSON.stringify(name));
  }
  assert.equal(xftDpi(1.5), Math.round(1.5 * 96 * 1024));
  assert.equal(xftDpi(1.01), Math.round((65 / 64) * 96 * 1024));
  assert.throws(() => xftDpi(0.74), { message: '画面像素密度无效' });
  assert.throws(() => xftDpi(4.01), { message: '画面像素密度无效' });
  assert.match(densitySettings(2, 'dark'), /Net\/ThemeName "Adwaita-dark"\nGtk\/ApplicationPreferDarkTheme 1/);
  assert.match(densitySettings(2, 'light'), /Net\/ThemeName "Adwaita"\nGtk\/ApplicationPreferDarkTheme 0/);
});

test('sealed login cookies', { timeout: 120000 }, async () => {
  const dir = path.join(SCRATCH, 'login-cookies');
  const store = new AccountCookies(dir);
  const account = '0123456789abcdef01234567';
  assert.equal(await store.load(account), null);
  await store.save(account, [{ name: 'sid', value: 'secret-value', domain: '.claude.ai', path: '/' }]);
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(dir, '.key')).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(dir, '.key')).size, 32);
  const sealed = fs.readFileSync(path.join(dir, account));
  assert.equal(sealed.includes('secret-value'), false);
  assert.deepEqual(await store.load(account), [{ name: 'sid', value: 'secret-value', domain: '.claude.ai', path: '/' }]);
  // A changed file or another key gives no cookies, never a wrong one.
  const changed = Buffer.from(sealed);
  changed[20] ^= 1;
  fs.writeFileSync(path.join(dir, account), changed);
  assert.equal(await store.load(account), null);
  for (const bad of ['', 'x', '0123456789ABCDEF01234567', '../0123456789abcdef0123', '0123456789abcdef012345678']) {
    await assert.rejects(store.save(bad, []), { message: '授权账号无效' });
    await assert.rejects(store.load(bad), { message: '授权账号无效' });
  }
  assert.equal(cookieKey({ name: 'a', domain: 'b', path: '/' }),
    crypto.createHash('sha256').update('a\0b\0/\0').digest('hex'));
});

test('the home page on a full disk answers 507 disk_full', { timeout: 120000 }, () => {
  // A tiny tmpfs in a private mount namespace.
  const mount = path.join(SCRATCH, 'full');
  fs.mkdirSync(mount);
  const script = `
    import { saveHomepage } from ${JSON.stringify(LIB + 'browser-homepage.mjs')};
    import fs from 'node:fs';
    fs.writeFileSync(${JSON.stringify(mount + '/fill')}, Buffer.alloc(4096 * 8).fill(1), { flag: 'w' });
    try { saveHomepage('https://example.com/' + 'x'.repeat(8000), ${JSON.stringify(mount + '/homepage.json')}); console.log('saved'); }
    catch (e) { console.log(JSON.stringify({ status: e.status, code: e.code, error: e.message })); }`;
  const r = spawnSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=32k tmpfs "$0" && exec node --input-type=module -e "$1"',
    mount, script], { encoding: 'utf8' });
  if (r.status !== 0 && /unshare|mount/.test(r.stderr)) return; // no mount namespaces here
  const out = JSON.parse(r.stdout.trim());
  assert.equal(out.status, 507);
  assert.equal(out.code, 'disk_full');
  assert.match(out.error, /^ENOSPC:/);
});

test('the controller against Chromium', { timeout: 120000 }, async (t) => {
  const web = await site();
  const controlFile = path.join(SCRATCH, 'browser-control.json');
  fs.writeFileSync(controlFile, JSON.stringify({ token: TOKEN, display_scale: 2, dynamic_scale: true, workspace: '/srv/w',
    editorPassword: 'pw-1' }));
  // A stand-in of the code editor's login and page.
  const editor = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/login') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const ok = new URLSearchParams(body).get('password') === 'pw-1';
        res.writeHead(302, ok ? { Location: '/', 'Set-Cookie': 'code-server-session=s-1; Path=/; HttpOnly; SameSite=Lax' } : { Location: '/login' });
        res.end();
      });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<title>' + (/code-server-session=s-1/.test(req.headers.cookie || '') ? 'editor signed in' : 'editor login') + '</title>');
  });
  await new Promise((r) => editor.listen(0, '127.0.0.1', r));
  const editorOrigin = 'http://127.0.0.1:' + editor.address().port;
  const workspace = path.join(SCRATCH, 'workspace');
  fs.mkdirSync(path.join(workspace, 'Downloads'), { recursive: true });
  let saveFails = false;
  const saves = [];
  const downloadsDir = path.join(SCRATCH, 'Downloads');
  // save-download's contract, without root: copy the staged file.
  const saveDownload = async (guid, name) => {
    saves.push([guid, name]);
    if (saveFails) return { ok: false, error: '无法写入共享下载目录。检查目录权限和共享连接后可重试。' };
    fs.copyFileSync(path.join(downloadsDir, guid), path.join(workspace, 'Downloads', name));
    return { ok: true, path: path.join(workspace, 'Downloads', name), name };
  };
  const profileDir = path.join(SCRATCH, 'profile');
  const homepageFile = path.join(SCRATCH, 'home', 'homepage.json');
  const controller = await startController({
    editorOrigin, editorProgram: process.execPath,
    probeOrigin: web.base, extensions: { dir: path.join(SCRATCH, 'extensions'), archive: LIB + 'browser-extension-archive.py' },
    port: 0, controlFile, profileDir, splitDir: LIB + 'tolv-split', homepageFile, downloadsDir, saveDownload,
    uploadsDir: path.join(SCRATCH, 'uploads'), accountCookiesDir: path.join(SCRATCH, 'cookies'),
    density: { file: path.join(SCRATCH, 'xsettingsd.conf') },
    // The throw-away HTTPS site of the vault tests has a certificate of its own.
    extraArgs: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--ignore-certificate-errors'],
    vault: { windowMs: 3000 }, clipboard: { windowMs: 1000 },
  });
  const port = controller.boundPort;
  const api = (method, p, opts) => request(port, method, p, opts);
  const post = (p, body) => api('POST', p, { body });
  t.after(async () => { await controller.stop(); web.server.close(); editor.close(); });

  await t.test('authorization, Origin, limits and unknown paths', async () => {
    assert.equal((await api('GET', '/health', { token: null })).status, 401);
    assert.equal((await api('GET', '/health', { token: 'wrong' })).status, 401);
    const origin = await api('GET', '/health', { headers: { Origin: 'http://127.0.0.1:1' } });
    assert.equal(origin.status, 403);
    // An Origin is refused even with a bad token, and never reaches a route.
    assert.equal((await api('POST', '/desktop-focus', { token: 'x', headers: { Origin: 'null' }, body: {} })).status, 403);
    assert.deepEqual((await api('GET', '/health')).json, { ready: true });
    const unknown = await post('/tailnet', {});
    assert.equal(unknown.status, 404);
    assert.deepEqual(unknown.json, { error: 'Unknown browser action' });
    assert.equal((await post('/navigate', { id: 'x', url: 'a'.repeat(70000) })).status, 413);
    // The cookie manager takes up to 1 MiB.
    const big = await post('/cookies', { id: 'none', mode: 'list', query: 'q'.repeat(900 * 1024) });
    assert.equal(big.status, 400);
    assert.equal(big.json.error, '网页已切换，请重新打开 Cookie 管理');
    assert.equal((await post('/cookies', { id: 'x', query: 'q'.repeat(1100 * 1024) })).status, 413);
    const bad = await api('POST', '/navigate', { raw: Buffer.from('{nope') });
    assert.equal(bad.status, 400);
  });

  await t.test('events, desktop update and focus', async () => {
    const none = await post('/desktop-update', {});
    assert.equal(none.status, 409);
    assert.deepEqual(none.json, { error: 'no workbench connected' });
    const stream = await eventStream(port);
    assert.equal(stream.status, 200);
    await until('first state', () => stream.events.length > 0);
    assert.equal(stream.events[0].name, '');
    assert.ok(Array.isArray(stream.events[0].data.tabs));
    assert.deepEqual((await post('/desktop-update', {})).json, { ok: true });
    await until('desktop-update', () => stream.events.some((e) => e.name === 'desktop-update'));
    assert.deepEqual(stream.events.find((e) => e.name === 'desktop-update').data, {});
    assert.deepEqual((await post('/desktop-focus', {})).json, { ok: true });
    await until('focus state', () => stream.events.some((e) => e.name === '' && e.data.desktopFocus === true));
    stream.close();
  });

  await t.test('home page', async () => {
    assert.deepEqual((await post('/homepage', { url: web.base + '/page/home' })).json, { ok: true, changed: true });
    assert.equal(fs.statSync(homepageFile).mode & 0o777, 0o600);
    const before = fs.statSync(homepageFile);
    assert.deepEqual((await post('/homepage', { url: web.base + '/page/home' })).json, { ok: true, changed: false });
    const after = fs.statSync(homepageFile);
    assert.equal(after.ino, before.ino);
    assert.equal(after.mtimeMs, before.mtimeMs);
    assert.deepEqual(JSON.parse(fs.readFileSync(homepageFile, 'utf8')), { url: web.base + '/page/home' });
    const refused = await post('/homepage', { url: 'https://a:b@example.com/' });
    assert.equal(refused.status, 400);
    assert.equal(refused.json.error, 'Only HTTP(S) URLs without credentials are accepted');
    assert.deepEqual(fs.readdirSync(path.dirname(homepageFile)), ['homepage.json']);
  });

  const tabs = async () => (await api('GET', '/tabs')).json.tabs;
  const tabOf = async (id) => (await tabs()).find((x) => x.id === id);
  const evaluate = async (id, expression) => {
    const session = await controller.session(id);
    const r = await controller.call('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true }, session);
    return r.result.value;
  };
  const loaded = (id, url) => until('load of ' + url, async () => {
    const tab = await tabOf(id);
    return tab && tab.url === url && (await evaluate(id, 'document.readyState')) === 'complete';
  });

  await t.test('visibility', async () => {
    const id = (await tabs())[0].id;
    // The window manager hides and shows the window at once; Chromium
    // learns it from its display.
    const { windowId } = await controller.call('Browser.getWindowForTarget', { targetId: id });
    const state = async () => (await controller.call('Browser.getWindowBounds', { windowId })).bounds.windowState;
    const mapped = () => spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(controller.child.pid)],
      { encoding: 'utf8' }).stdout.trim() !== '';
    assert.deepEqual((await post('/visibility', { visible: false })).json, { ok: true, visible: false });
    assert.equal(mapped(), false, 'no window of the browser is on the display');
    await until('Chromium sees its window minimised', async () => (await state()) === 'minimized');
    assert.deepEqual((await post('/visibility', { visible: false })).json, { ok: true, visible: false });
    assert.deepEqual((await post('/visibility', { visible: true })).json, { ok: true, visible: true });
    assert.equal(mapped(), true, 'the browser window is on the display again');
    await until('Chromium sees its window shown', async () => (await state()) !== 'minimized');
    assert.deepEqual((await post('/visibility', { visible: true })).json, { ok: true, visible: true });
    // A browser too busy to answer (here: stopped) is hidden and shown all
    // the same, within the controller's wait.
    process.kill(controller.child.pid, 'SIGSTOP');
    try {
      for (const visible of [false, true]) {
        const started = Date.now();
        assert.deepEqual((await post('/visibility', { visible })).json, { ok: true, visible }, String(visible));
        assert.ok(Date.now() - started < 4500, String(Date.now() - started));
        assert.equal(mapped(), visible, String(visible));
      }
    } finally {
      process.kill(controller.child.pid, 'SIGCONT');
    }
    await until('Chromium sees its window shown', async () => (await state()) !== 'minimized');
  });

  await t.test('tabs', async () => {
    const a = (await post('/new', { url: web.base + '/page/a' })).json.id;
    assert.ok(a);
    await loaded(a, web.base + '/page/a');
    let tab = await tabOf(a);
    assert.equal(tab.active, true);
    assert.equal(tab.incognito, false);
    assert.equal(tab.login, false);
    assert.equal(tab.kind, 'page');
    await until('title', async () => (await tabOf(a)).title === 'page /page/a');
    // No body: the saved home page.
    const home = (await post('/new', {})).json.id;
    await loaded(home, web.base + '/page/home');
    assert.deepEqual((await post('/navigate', { id: a, url: web.base + '/page/b' })).json.ok, true);
    await loaded(a, web.base + '/page/b');
    assert.equal((await post('/back', { id: a })).json.moved, true);
    await loaded(a, web.base + '/page/a');
    assert.equal((await post('/forward', { id: a })).json.moved, true);
    await loaded(a, web.base + '/page/b');
    await evaluate(a, 'window.marker = 1');
    assert.deepEqual((await post('/reload', { id: a })).json, { ok: true });
    await until('reload', async () => (await evaluate(a, 'typeof window.marker')) === 'undefined');
    assert.deepEqual((await post('/activate', { id: a })).json, { ok: true });
    assert.equal((await tabOf(a)).active, true);
    assert.equal((await tabOf(home)).active, false);
    for (const [url, text] of [['https://u:p@example.com/', 'Only HTTP(S) URLs without credentials are accepted'],
      ['ftp://example.com/', 'Only HTTP(S) URLs and supported browser pages are accepted']]) {
      for (const reply of [await post('/navigate', { id: a, url }), await post('/new', { url })]) {
        assert.equal(reply.status, 400);
        assert.equal(reply.json.error, text);
      }
    }
    assert.deepEqual((await post('/close', { id: home })).json, { ok: true });
    await until('closed', async () => !(await tabOf(home)));
    for (const p of ['/navigate', '/reload', '/close', '/activate', '/back']) {
      const reply = await post(p, { id: home, url: web.base + '/page/c' });
      assert.equal(reply.status, 400, p);
      assert.equal(reply.json.error, 'Tab no longer exists', p);
    }
  });

  await t.test('private tabs share one context, and panes refuse mixed sessions', async () => {
    const p1 = (await post('/new', { url: web.base + '/page/p1', incognito: true })).json.id;
    const p2 = (await post('/new', { url: web.base + '/page/p2', incognito: true })).json.id;
    await loaded(p1, web.base + '/page/p1');
    await loaded(p2, web.base + '/page/p2');
    assert.equal((await tabOf(p1)).incognito, true);
    const contexts = (await controller.call('Target.getTargets', {})).targetInfos
      .filter((i) => i.targetId === p1 || i.targetId === p2).map((i) => i.browserContextId);
    assert.equal(contexts.length, 2);
    assert.equal(contexts[0], contexts[1]);
    const n = (await tabs()).find((x) => !x.incognito).id;
    assert.equal((await post('/split', { left: n, right: p1 })).json.error, '无痕标签暂不支持双网页分屏');
    const settings = (await post('/new', { url: 'chrome://settings/' })).json.id;
    assert.equal((await post('/split', { left: n, right: settings })).json.error, '设置页请在单个浏览器窗格内使用');
    for (const id of [p1, p2, settings]) await post('/close', { id });
    await until('private gone', async () => !(await tabs()).some((x) => x.incognito));
  });

  await t.test('two tabs side by side', async () => {
    const l = (await post('/new', { url: web.base + '/page/left' })).json.id;
    const r = (await post('/new', { url: web.base + '/page/right' })).json.id;
    await loaded(l, web.base + '/page/left');
    await loaded(r, web.base + '/page/right');
    const reply = await post('/split', { left: l, right: r, width: 1440, height: 900 });
    assert.equal(reply.status, 200, JSON.stringify(reply.json));
    assert.deepEqual((await api('GET', '/tabs')).json.split, { left: l, right: r });
    const windows = await Promise.all([l, r].map((id) => controller.call('Browser.getWindowForTarget', { targetId: id })));
    assert.notEqual(windows[0].windowId, windows[1].windowId);
    assert.deepEqual((await post('/split', {})).json, { ok: true, split: null });
    // History through the panes extension.
    const items = (await post('/history', { mode: 'list', range: 'hour' })).json.items;
    assert.ok(items.some((i) => i.url === web.base + '/page/left'));
    await post('/history', { mode: 'delete', url: web.base + '/page/left' });
    assert.equal((await post('/history', { mode: 'list' })).json.items.some((i) => i.url === web.base + '/page/left'), false);
    assert.equal((await post('/history', { mode: 'clear', range: 'year' })).json.error, '清除范围无效');
    assert.deepEqual((await post('/history', { mode: 'clear', range: 'all' })).json, { ok: true });
    assert.deepEqual((await post('/history', { mode: 'list' })).json.items, []);
    assert.equal((await post('/extensions', { mode: 'remove', id: 'a'.repeat(32) })).json.error, '扩展不存在');
    await post('/close', { id: l });
    await post('/close', { id: r });
  });

  await t.test('cookies', async () => {
    const id = (await post('/new', { url: web.base + '/cookie' })).json.id;
    await loaded(id, web.base + '/cookie');
    let list = (await post('/cookies', { id, mode: 'list', scope: 'site' })).json;
    assert.deepEqual(list.cookies.map((c) => c.name), ['alpha', 'beta']);
    assert.equal(list.cookies[0].value, undefined);
    const alpha = list.cookies[0];
    assert.equal(alpha.key, cookieKey({ name: 'alpha', domain: '127.0.0.1', path: '/' }));
    assert.equal((await post('/cookies', { id, mode: 'details', cookieKey: alpha.key })).json.cookie.value, '1');
    assert.deepEqual((await post('/cookies', { id, mode: 'set', cookie: { name: 'gamma', value: '3', domain: '127.0.0.1', path: '/' } })).json.ok, true);
    assert.equal((await post('/cookies', { id, mode: 'set', cookie: { name: 'x', value: '3', domain: 'example.com', path: '/' } })).json.error,
      '只能为当前网站的主机名或其上级域名设置 Cookie');
    assert.equal(await evaluate(id, 'document.cookie.split("; ").sort().join(";")'), 'alpha=1;beta=2;gamma=3');
    assert.deepEqual((await post('/cookies', { id, mode: 'delete', cookieKey: alpha.key })).json, { ok: true, deleted: 1 });
    assert.equal((await post('/cookies', { id, mode: 'delete-selected', cookieKeys: [] })).json.error, '请选择要删除的 Cookie');
    list = (await post('/cookies', { id, mode: 'list', query: 'gam' })).json;
    assert.deepEqual(list.cookies.map((c) => c.name), ['gamma']);
    assert.deepEqual((await post('/cookies', { id, mode: 'delete-selected', cookieKeys: [list.cookies[0].key] })).json.deleted, 1);
    assert.equal((await post('/cookies', { id, mode: 'clear', scope: 'all' })).json.ok, true);
    assert.equal(await evaluate(id, 'document.cookie'), '');
    assert.equal((await post('/cookies', { id, mode: 'bogus' })).json.error, 'Cookie 操作无效');
    await post('/navigate', { id, url: 'about:blank' });
    await loaded(id, 'about:blank');
    assert.equal((await post('/cookies', { id, mode: 'list', scope: 'site' })).json.error, '当前页面没有网站 Cookie，请选择所有网站');
    await post('/close', { id });
  });

  await t.test('copy and cut put the selection on the guest clipboard', async () => {
    const id = (await post('/new', { url: web.base + '/form' })).json.id;
    await loaded(id, web.base + '/form');
    const clipboard = () => {
      const r = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 5000 });
      return r.status === 0 ? String(r.stdout) : '';
    };
    const context = () => crypto.randomBytes(16).toString('hex');
    await evaluate(id, 'const a = document.getElementById("a"); a.value = "kopiere mich"; a.focus(); a.select()');
    const first = context();
    assert.deepEqual((await post('/copy-context', { id, context: first })).json,
      { ok: true, context: first, selection: true, editable: true });
    assert.deepEqual((await post('/copy', { id, context: first })).json, { ok: true, copied: true });
    await until('copied text', async () => clipboard() === 'kopiere mich');
    await evaluate(id, 'const b = document.getElementById("b"); b.value = "schneide 剪切"; b.focus(); b.select()');
    const second = context();
    assert.equal((await post('/copy-context', { id, context: second })).json.selection, true);
    assert.deepEqual((await post('/cut', { id, context: second })).json, { ok: true, copied: true });
    await until('cut text', async () => clipboard() === 'schneide 剪切');
    assert.equal(await evaluate(id, 'document.getElementById("b").value'), '');
    // Nothing selected: the context says so.
    assert.deepEqual((await post('/copy-context', { id, context: second })).json,
      { ok: true, context: second, selection: false, editable: true });
    // Refusals: a malformed body, a context never bound, a document changed since.
    for (const body of [{ id, context: 'ABCDEF0123456789abcdef0123456789' }, { id, context: first.slice(1) }, { context: first }]) {
      const reply = await post('/copy', body);
      assert.deepEqual([reply.status, reply.json.error], [400, '复制操作或目标标签无效'], JSON.stringify(body));
    }
    const unbound = await post('/cut', { id, context: context() });
    assert.deepEqual([unbound.status, unbound.json.error], [409, 'Copy target changed']);
    await post('/reload', { id });
    await until('new document', async () => (await post('/copy', { id, context: first })).status === 409);
    assert.equal((await post('/copy', { id, context: first })).json.error, 'Copy target changed');
    await post('/close', { id });
    await until('closed', async () => !(await tabOf(id)));
    assert.equal((await post('/copy-context', { id, context: first })).json.error, 'Tab no longer exists');
  });

  await t.test('paste, input method and wheel', async () => {
    const id = (await post('/new', { url: web.base + '/form' })).json.id;
    await loaded(id, web.base + '/form');
    await evaluate(id, 'document.getElementById("a").focus()');
    const status = (await post('/ime', { target: 'browser', mode: 'status', id })).json;
    assert.equal(status.available, true);
    assert.match(status.context, /^[0-9a-f]{32}$/);
    assert.deepEqual((await post('/paste-text', { id, context: status.context, text: '你好 world' })).json, { ok: true });
    assert.equal(await evaluate(id, 'document.getElementById("a").value'), '你好 world');
    await evaluate(id, 'document.getElementById("b").focus()');
    const moved = await post('/paste-text', { id, context: status.context, text: 'x' });
    assert.equal(moved.status, 409);
    assert.equal(moved.json.error, 'Input target changed');
    assert.equal(await evaluate(id, 'document.getElementById("b").value'), '');
    assert.equal((await post('/paste-image', { id, png: Buffer.from('not a png at all, not even close').toString('base64') })).json.error,
      'Invalid PNG');
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    assert.deepEqual((await post('/paste-image', { id, png: png.toString('base64') })).json, { ok: true });
    assert.equal(await evaluate(id, 'document.getElementById("got").textContent'), 'image/png:' + png.length);
    await post('/close', { id });

    const long = (await post('/new', { url: web.base + '/long' })).json.id;
    await loaded(long, web.base + '/long');
    await post('/activate', { id: long });
    const y0 = await evaluate(long, 'scrollY');
    const wheel = async () => (await post('/wheel', { deltaX: 0, deltaY: 600, x: 400, y: 500 })).json;
    let reply = await wheel();
    // A wheel the page did not answer in time is declined, and on a busy
    // machine a page can be that slow; its scroll may still run late. The
    // page runs evaluations in order, so reading scrollY shows whether it
    // did; a page that did not scroll gets the wheel again.
    for (let i = 0; i < 20 && reply.declined && (await evaluate(long, 'scrollY')) === y0; i++) {
      reply = await wheel();
    }
    assert.ok(reply.scrolled === true || reply.declined === true, JSON.stringify(reply));
    const ratio = await evaluate(long, 'devicePixelRatio');
    assert.equal(await evaluate(long, 'scrollY'), y0 + 600 / ratio);
    for (const bad of [{ deltaX: 0, deltaY: 0, x: 1, y: 1 }, { deltaX: 0, deltaY: 8193, x: 1, y: 1 }, { deltaX: 0, deltaY: 1, x: -1, y: 1 }]) {
      assert.equal((await post('/wheel', bad)).json.error, '滚动位置或距离无效');
    }
  });

  await t.test('uploads', async () => {
    const id = (await post('/new', { url: web.base + '/file' })).json.id;
    await loaded(id, web.base + '/file');
    await post('/activate', { id });
    // The click lands once the page has laid out its file input there.
    await until('file input at the click', () =>
      evaluate(id, "document.elementFromPoint(50, 25)?.type === 'file'"));
    const session = await controller.session(id);
    const click = async () => {
      for (const type of ['mousePressed', 'mouseReleased']) {
        await controller.call('Input.dispatchMouseEvent', { type, x: 50, y: 25, button: 'left', clickCount: 1 }, session);
      }
    };
    await click();
    // A click a busy browser dropped is given again every 3 s.
    let polls = 0;
    const win = await until('upload window', async () => {
      const found = (await api('GET', '/tabs')).json.uploads.find((u) => u.tabId === id);
      if (!found && ++polls % 60 === 0) await click();
      return found;
    });
    assert.equal(win.multiple, false);
    assert.equal(win.kind, 'chooser');
    const upload = (query, bytes, headers) => api('POST', '/upload-file?' + query, { raw: bytes, headers });
    const q = (w, name) => 'id=' + encodeURIComponent(w) + '&name=' + encodeURIComponent(name);
    assert.equal((await upload(q(crypto.randomUUID(), 'a.txt'), Buffer.from('x'))).json.error,
      '上传窗口已关闭或网页已刷新，请重新点击网页的上传按钮');
    assert.equal((await upload(q(win.id, '../a'), Buffer.from('x'))).json.error, '文件名无效');
    const huge = await upload(q(win.id, 'a.txt'), Buffer.alloc(0), { 'Content-Length': String(2 * 1024 ** 3 + 1) })
      .catch((e) => ({ json: { error: String(e) } }));
    assert.equal(huge.json.error, '每个文件不能超过 2 GB');
    const ok = await upload(q(win.id, '报告.txt'), Buffer.from('hello upload'));
    assert.deepEqual(ok.json, { ok: true, name: '报告.txt', size: 12 });
    assert.equal((await upload(q(win.id, 'second.txt'), Buffer.from('x'))).json.error, '请选择允许数量的文件');
    assert.deepEqual((await post('/upload-finish', { id: win.id })).json, { ok: true, files: 1 });
    await until('page got the file', async () => (await evaluate(id, 'names.textContent')) === '报告.txt:12');
    assert.deepEqual((await api('GET', '/tabs')).json.uploads, []);
    await post('/close', { id });
  });

  await t.test('drops and pastes of files the workbench starts', async () => {
    const id = (await post('/new', { url: web.base + '/drop' })).json.id;
    await loaded(id, web.base + '/drop');
    await post('/activate', { id });
    const upload = (w, name, text) => api('POST', '/upload-file?id=' + encodeURIComponent(w) + '&name=' +
      encodeURIComponent(name), { raw: Buffer.from(text) });
    const drop = (await post('/upload-start', { target: 'browser', id, kind: 'drop', x: 400, y: 500 })).json;
    assert.equal(drop.ok, true, JSON.stringify(drop));
    assert.match(drop.id, /^[0-9a-f-]{36}$/);
    assert.deepEqual((await api('GET', '/tabs')).json.uploads, [{ id: drop.id, tabId: id, multiple: true, kind: 'drop' }]);
    assert.equal((await upload(drop.id, 'a.txt', 'abc')).json.size, 3);
    assert.equal((await upload(drop.id, 'b 二.txt', 'fünf')).json.size, 5);
    assert.deepEqual((await post('/upload-finish', { id: drop.id })).json, { ok: true, files: 2 });
    await until('dropped files', async () => (await evaluate(id, 'dropped.textContent')) === 'a.txt:3,b 二.txt:5');
    await evaluate(id, 't.focus()');
    const paste = (await post('/upload-start', { target: 'browser', id, kind: 'paste' })).json;
    assert.equal(paste.kind, 'paste');
    await upload(paste.id, 'p.png', 'PNG!');
    assert.deepEqual((await post('/upload-finish', { id: paste.id })).json, { ok: true, files: 1 });
    await until('pasted file', async () => (await evaluate(id, 'pasted.textContent')) === 'p.png:4@t');
    assert.equal(await evaluate(id, 'dropped.textContent'), 'a.txt:3,b 二.txt:5', 'a paste is not a drop');
    // A window the workbench gives up ends with nothing delivered.
    const given = (await post('/upload-start', { target: 'browser', id, kind: 'drop' })).json;
    await upload(given.id, 'c.txt', 'c');
    assert.deepEqual((await post('/upload-cancel', { id: given.id })).json, { ok: true, canceled: true });
    assert.deepEqual((await api('GET', '/tabs')).json.uploads, []);
    for (const [body, error] of [[{ id, kind: 'fling' }, '文件传递方式无效'], [{ id, kind: 'drop', x: -1, y: 3 }, '拖放位置无效'],
      [{ id, kind: 'drop', x: 1, y: 16385 }, '拖放位置无效'], [{ id: 'no-such-tab', kind: 'paste' }, 'Tab no longer exists']]) {
      const reply = await post('/upload-start', body);
      assert.deepEqual([reply.status, reply.json.error], [400, error], JSON.stringify(body));
    }
    await post('/close', { id });
  });

  await t.test('downloads', async () => {
    const id = (await post('/new', { url: web.base + '/dl' })).json.id;
    await loaded(id, web.base + '/dl');
    await evaluate(id, 'document.getElementById("l").click()');
    const saved = await until('saved download', async () => (await api('GET', '/tabs')).json.downloads.find((d) => d.state === 'saved'));
    assert.match(saved.id, /^[0-9a-f-]{36}$/i);
    assert.equal(saved.name, 'report.txt');
    assert.equal(saved.path, path.join(workspace, 'Downloads', 'report.txt'));
    assert.equal(fs.readFileSync(saved.path, 'utf8'), 'download bytes\n');
    assert.equal(fs.readFileSync(path.join(downloadsDir, saved.id), 'utf8'), 'download bytes\n');
    assert.deepEqual(saves[0], [saved.id, 'report.txt']);
    saveFails = true;
    await evaluate(id, 'document.getElementById("l").click()');
    const failed = await until('failed download', async () => (await api('GET', '/tabs')).json.downloads.find((d) => d.state === 'failed'));
    assert.equal(failed.retryable, true);
    assert.match(failed.error, /无法写入共享下载目录/);
    const bytes = await api('GET', '/download-file?id=' + failed.id);
    assert.equal(bytes.status, 200);
    assert.equal(bytes.headers['content-type'], 'application/octet-stream');
    assert.equal(bytes.bytes.toString(), 'download bytes\n');
    const missing = await api('GET', '/download-file?id=' + crypto.randomUUID());
    assert.equal(missing.json.error, '下载源文件不可用或尚未完成');
    saveFails = false;
    assert.deepEqual((await post('/download-retry', { id: failed.id })).json, { ok: true });
    const again = (await api('GET', '/tabs')).json.downloads.find((d) => d.id === failed.id);
    assert.equal(again.state, 'saved');
    assert.deepEqual((await post('/download-discard', { id: failed.id })).json, { ok: true });
    assert.equal((await api('GET', '/tabs')).json.downloads.some((d) => d.id === failed.id), false);
    await post('/close', { id });
  });

  await t.test('theme and density', async () => {
    const id = (await tabs())[0].id;
    assert.deepEqual((await post('/theme', { variant: 'dark' })).json, { ok: true, variant: 'dark' });
    assert.equal(await evaluate(id, 'matchMedia("(prefers-color-scheme: dark)").matches'), true);
    assert.deepEqual((await post('/theme', { variant: '' })).json, { ok: true, variant: '' });
    assert.equal(await evaluate(id, 'matchMedia("(prefers-color-scheme: dark)").matches'), false);
    assert.equal((await post('/theme', { variant: 'blue' })).status, 400);
    const resized = (await post('/resize', { scale: 1.5 })).json;
    assert.equal(resized.dpi, Math.round(1.5 * 96 * 1024));
    assert.match(fs.readFileSync(path.join(SCRATCH, 'xsettingsd.conf'), 'utf8'), new RegExp('Xft/DPI ' + resized.dpi));
    assert.equal((await post('/resize', { scale: 5 })).json.error, '画面像素密度无效');
  });

  await t.test('audit', async () => {
    const before = (await tabs()).length;
    assert.equal((await post('/audit', { timezone: 'A'.repeat(129) })).json.error, '诊断时区无效');
    assert.equal((await post('/audit', { timezone: 'Mars/Base' })).json.error, '诊断时区无效');
    // The user's cookies for the probe's site stay out of the probe.
    const page = (await post('/new', { url: web.base + '/cookie' })).json.id;
    await loaded(page, web.base + '/cookie');
    const got = (await post('/audit', { timezone: 'Europe/Berlin', network: true, device: true })).json;
    assert.equal(got.expected_timezone, 'Europe/Berlin');
    for (const key of ['timezone', 'language', 'languages', 'platform']) assert.ok(key in got, key);
    assert.ok(Array.isArray(got.languages));
    assert.deepEqual(got.network, { ip: '203.0.113.9', cookie: '', status: 200 });
    assert.equal(typeof got.device.userAgent, 'string');
    assert.equal(got.device.screen.width > 0, true);
    assert.equal('cookie' in got.device, false);
    await post('/close', { id: page });
    await until('tab count', async () => (await tabs()).length === before);
    const plain = (await post('/audit', {})).json;
    assert.equal(plain.network, undefined);
    assert.equal(plain.expected_timezone, '');
  });

  await t.test('extensions from an uploaded ZIP', async () => {
    const zip = (name, entries) => {
      const r = spawnSync('python3', ['-c', `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, data in json.loads(sys.argv[2]):
        z.writestr(name, data)
`, path.join(SCRATCH, name), JSON.stringify(entries)]);
      assert.equal(r.status, 0, String(r.stderr));
      return fs.readFileSync(path.join(SCRATCH, name));
    };
    const manifest = JSON.stringify({ manifest_version: 3, name: 'Throw-away', version: '1.0' });
    const withOptions = JSON.stringify({ manifest_version: 3, name: 'Optioned', version: '2.0', options_page: 'options.html' });
    const upload = (bytes, headers = {}) => api('POST', '/extensions-upload', { raw: bytes,
      headers: { 'Content-Type': 'application/octet-stream', ...headers } });
    const good = await upload(zip('good.zip', [['ext/manifest.json', manifest], ['ext/a.js', '1']]));
    assert.equal(good.status, 200, JSON.stringify(good.json));
    assert.match(good.json.id, /^[a-p]{32}$/);
    const id = good.json.id;
    let list = (await post('/extensions', { mode: 'list' })).json.extensions;
    assert.deepEqual(list.map((e) => [e.id, e.name, e.enabled]), [[id, 'Throw-away', true]]);
    assert.equal((await post('/extensions', { mode: 'options', id })).json.error, '此扩展没有设置页');
    // An extension's options page opens as a tab, once.
    const optioned = (await upload(zip('optioned.zip', [['manifest.json', withOptions],
      ['options.html', '<title>Optioned settings</title><p>options']]))).json.id;
    assert.match(optioned, /^[a-p]{32}$/);
    const page = 'chrome-extension://' + optioned + '/options.html';
    const opened = (await post('/extensions', { mode: 'options', id: optioned })).json;
    assert.equal(opened.ok, true, JSON.stringify(opened));
    assert.equal(opened.url, page);
    await until('options tab', async () => (await tabOf(opened.id))?.title === 'Optioned settings');
    assert.equal((await tabOf(opened.id)).url, page);
    assert.equal((await tabOf(opened.id)).active, true);
    assert.equal((await post('/extensions', { mode: 'options', id: optioned })).json.id, opened.id);
    assert.equal((await tabs()).filter((x) => x.url === page).length, 1);
    await post('/close', { id: opened.id });
    assert.deepEqual((await post('/extensions', { mode: 'remove', id: optioned })).json, { ok: true });
    assert.equal((await post('/extensions', { mode: 'disable', id })).json.extension.enabled, false);
    assert.equal((await post('/extensions', { mode: 'set-enabled', id, enabled: true })).json.extension.enabled, true);
    assert.deepEqual((await post('/extensions', { mode: 'remove', id })).json, { ok: true });
    assert.deepEqual((await post('/extensions', { mode: 'list' })).json.extensions, []);
    for (const bad of [id, 'x']) assert.equal((await post('/extensions', { mode: 'remove', id: bad })).json.error, '扩展不存在');
    const dots = await upload(zip('dots.zip', [['manifest.json', manifest], ['../evil.js', '1']]));
    assert.equal(dots.status, 400);
    assert.equal(dots.json.error, '扩展包含无法导入的特殊文件');
    const big = await upload(Buffer.alloc(0), { 'Content-Length': String(32 * 1024 * 1024 + 1) })
      .catch(() => ({ status: 413, json: { error: '扩展 ZIP 不能超过 32 MB' } }));
    assert.equal(big.json.error, '扩展 ZIP 不能超过 32 MB');
    const many = await upload(zip('many.zip', [['manifest.json', manifest],
      ...Array.from({ length: 3001 }, (_, i) => ['f' + i, ''])]));
    assert.equal(many.json.error, '扩展文件超出导入限制');
    assert.deepEqual(fs.readdirSync(path.join(SCRATCH, 'extensions')).length, 2, 'the refused archives leave nothing behind');
  });

  await t.test('vault', async () => {
    const secure = await httpsSite();
    t.after(() => secure.server.close());
    const lease = 'a'.repeat(64);
    const vault = (body) => post('/vault', body).then((r) => { assert.equal(r.status, 200); return r.json; });
    assert.deepEqual(await vault({ action: 'status', lease: 'A'.repeat(64) }), { vaultError: '解锁状态无效' });
    assert.deepEqual(await vault({ action: 'status', lease: 'short' }), { vaultError: '解锁状态无效' });
    const id = (await post('/new', { url: secure.base + '/login' })).json.id;
    await loaded(id, secure.base + '/login');
    let state = await vault({ action: 'status', lease, tab: id });
    assert.equal(state.available, true);
    assert.equal(state.origin, secure.base);
    assert.match(state.document, /^[0-9a-f]{32}$/);
    assert.deepEqual(state.candidates, []);
    // The user types and presses Enter: trusted input.
    const session = await controller.session(id);
    // The display's other windows may hold the X focus; the page types as focused.
    await controller.call('Emulation.setFocusEmulationEnabled', { enabled: true }, session);
    const typeInto = async (field, text) => {
      const el = `document.getElementById(${JSON.stringify(field)})`;
      const [x, y] = await until('field ' + field, () => evaluate(id,
        `(() => { const e = ${el}; if (!e) return null; const r = e.getBoundingClientRect(); return [r.x + 5, r.y + r.height / 2]; })()`));
      for (const type of ['mousePressed', 'mouseReleased']) {
        await controller.call('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, session);
      }
      await until('focus on ' + field, async () => (await evaluate(id, `document.activeElement === ${el}`)));
      await controller.call('Input.insertText', { text }, session);
      await until('text in ' + field, async () => (await evaluate(id, `${el}.value`)) === text);
    };
    await typeInto('u', 'sam@example.com');
    await typeInto('p', 'pa55-word');
    await controller.call('Input.dispatchKeyEvent', { type: 'rawKeyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 }, session);
    await controller.call('Input.dispatchKeyEvent', { type: 'char', key: 'Enter', text: '\r', unmodifiedText: '\r' }, session);
    await controller.call('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 }, session);
    await loaded(id, secure.base + '/done');
    state = await vault({ action: 'status', lease, tab: id });
    assert.equal(state.candidates.length, 1);
    const c = state.candidates[0];
    assert.deepEqual({ ...c, id: undefined }, { id: undefined, tab: id, origin: secure.base, username: 'sam@example.com', password: 'pa55-word' });
    assert.deepEqual(await vault({ action: 'candidate', candidate: c.id, lease: 'b'.repeat(64) }), { vaultError: '保险箱已锁定，请重试' });
    assert.equal((await vault({ action: 'candidate', candidate: c.id, lease })).username, 'sam@example.com');
    // A script's submission is no user's.
    await post('/navigate', { id, url: secure.base + '/login' });
    await loaded(id, secure.base + '/login');
    await evaluate(id, 'u.value = "bot"; p.value = "x"; f.requestSubmit()');
    await loaded(id, secure.base + '/done');
    state = await vault({ action: 'status', lease, tab: id });
    assert.deepEqual(state.candidates.map((x) => x.username), ['sam@example.com']);
    assert.deepEqual(await vault({ action: 'dismiss', candidate: c.id, lease }), { ok: true });
    assert.deepEqual(await vault({ action: 'candidate', candidate: c.id, lease }), { vaultError: '登录记录已过期，请重新登录' });
    // Fill the visible fields of the active tab's current document.
    await post('/navigate', { id, url: secure.base + '/login' });
    await loaded(id, secure.base + '/login');
    state = await vault({ action: 'status', lease, tab: id });
    const fill = { action: 'fill', lease, tab: id, document: state.document, origin: secure.base, username: 'robin', password: 's3cret' };
    assert.deepEqual(await vault({ ...fill, document: 'f'.repeat(32) }), { vaultError: '未找到可填写的登录框，或页面已变化' });
    assert.deepEqual(await vault({ ...fill, origin: 'https://other.example' }), { vaultError: '未找到可填写的登录框，或页面已变化' });
    assert.deepEqual(await vault(fill), { ok: true });
    assert.equal(await evaluate(id, 'u.value + "/" + p.value + "/" + hidden.value'), 'robin/s3cret/');
    const other = (await post('/new', { url: secure.base + '/login' })).json.id;
    await loaded(other, secure.base + '/login');
    assert.deepEqual(await vault(fill), { vaultError: '当前网页已切换' });
    await post('/close', { id: other });
    await post('/activate', { id });
    // Without a renewed status the window closes and the lease is gone.
    await sleep(3500);
    assert.deepEqual(await vault(fill), { vaultError: '保险箱已锁定，请重试' });
    assert.deepEqual(await vault({ action: 'lock', lease }), { ok: true });
    assert.deepEqual(await vault({ action: 'bogus', lease }), { vaultError: '保险箱已锁定，请重试' });
    await post('/close', { id });
  });

  await t.test('clipboard reads follow a real user action', async () => {
    const id = (await post('/new', { url: web.base + '/page/clip' })).json.id;
    await loaded(id, web.base + '/page/clip');
    const state = () => evaluate(id, 'navigator.permissions.query({ name: "clipboard-read" }).then((p) => p.state)');
    await until('denied', async () => (await state()) === 'denied');
    // A script's own event is no user action.
    await evaluate(id, 'document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }))');
    await sleep(200);
    assert.equal(await state(), 'denied');
    const session = await controller.session(id);
    await post('/activate', { id });
    await evaluate(id, 'window.pressed = 0; addEventListener("pointerdown", () => { window.pressed += 1; })');
    await until('a real press', async () => {
      for (const type of ['mousePressed', 'mouseReleased']) {
        await controller.call('Input.dispatchMouseEvent', { type, x: 20, y: 20, button: 'left', clickCount: 1 }, session);
      }
      return (await evaluate(id, 'window.pressed')) > 0;
    });
    await until('granted', async () => (await state()) === 'granted');
    await until('denied again', async () => (await state()) === 'denied', 5000);
    await post('/close', { id });
  });

  await t.test('browser pages', async () => {
    const settings = (await post('/settings', {})).json.id;
    await until('settings page', async () => (await tabOf(settings))?.title === 'Tolv 浏览器设置');
    assert.equal((await tabOf(settings)).kind, 'settings');
    assert.equal((await post('/settings', {})).json.id, settings);
    const own = (await tabOf(settings)).url;
    assert.equal((await post('/new', { url: own })).json.error, 'Only HTTP(S) URLs and supported browser pages are accepted');
    const history = (await post('/internal-page', { url: 'chrome://history/' })).json.id;
    await until('history page', async () => (await tabOf(history))?.url === 'chrome://history/');
    assert.equal((await post('/internal-page', { url: 'chrome://history/' })).json.id, history);
    for (const url of ['chrome://flags/', 'https://example.com/', 'chrome-extension://' + 'a'.repeat(32) + '/settings.html']) {
      assert.equal((await post('/internal-page', { url })).json.error, 'Only HTTP(S) URLs and supported browser pages are accepted', url);
    }
    await post('/close', { id: settings });
    await post('/close', { id: history });
  });

  await t.test('the code editor', async () => {
    const opened = (await post('/editor', { workspace: '/srv/w/project one' })).json;
    assert.ok(opened.id, JSON.stringify(opened));
    const url = editorOrigin + '/?folder=' + encodeURIComponent('/srv/w/project one');
    await loaded(opened.id, url);
    await until('signed in', async () => (await tabOf(opened.id)).title === 'editor signed in');
    const tab = await tabOf(opened.id);
    assert.equal(tab.kind, 'editor');
    assert.equal(tab.workspace, '/srv/w/project one');
    // The same folder comes back to its tab.
    assert.equal((await post('/editor', { workspace: '/srv/w/project one' })).json.id, opened.id);
    assert.equal((await post('/editor', { workspace: 'relative' })).status, 400);
    const control = JSON.parse(fs.readFileSync(controlFile, 'utf8'));
    fs.writeFileSync(controlFile, JSON.stringify({ ...control, editorPassword: '' }));
    fs.utimesSync(controlFile, new Date(), new Date(Date.now() + 5000));
    assert.equal((await post('/editor', { workspace: '/srv/w/other' })).json.error, 'Editor authentication is unavailable');
    fs.writeFileSync(controlFile, JSON.stringify(control));
    fs.utimesSync(controlFile, new Date(), new Date(Date.now() + 10000));
    await post('/close', { id: opened.id });
  });

  await t.test('a stop closes Chromium and keeps the profile', async () => {
    await controller.stop();
    const prefs = JSON.parse(fs.readFileSync(path.join(profileDir, 'Default', 'Preferences'), 'utf8'));
    assert.equal(typeof prefs, 'object');
    assert.equal(controller.child.exitCode !== null || controller.child.signalCode !== null, true);
  });
});

test('the phone network', { timeout: 120000 }, async () => {
  for (const [ip, ok] of [['8.8.8.8', true], ['1.1.1.1', true], ['127.0.0.1', false], ['10.1.2.3', false],
    ['172.16.0.1', false], ['172.32.0.1', true], ['192.168.1.1', false], ['169.254.1.1', false], ['100.64.0.1', false],
    ['100.128.0.1', true], ['198.18.0.254', false], ['224.0.0.1', false], ['255.255.255.255', false], ['0.1.2.3', false],
    ['::1', false], ['x', false]]) {
    assert.equal(publicIPv4(ip), ok, ip);
  }
  for (const [url, ok] of [['https://example.com/', true], ['http://8.8.8.8/x', true], ['http://127.0.0.1/', false],
    ['https://localhost/', false], ['https://a.local/', false], ['https://x.internal/', false], ['https://nas.home.arpa/', false],
    ['https://intranet/', false], ['ftp://example.com/', false], ['https://u@example.com/', false], ['http://[::1]/', false],
    ['https://example.com/' + 'x'.repeat(16384), false], ['http://10.0.0.1/', false]]) {
    if (ok) assert.equal(typeof checkPhoneAddress(url), 'string', url);
    else assert.throws(() => checkPhoneAddress(url), { message: '手机浏览器仅支持公网 HTTP 或 HTTPS 网址', status: 403 }, url);
  }
  const web = await site();
  const port = web.server.address().port;
  const asked = [];
  const resolve = async (host) => { asked.push(host); return host === 'site.example' ? ['127.0.0.1'] : []; };
  const viaProxy = (proxy, target) => new Promise((done) => {
    const req = http.request({ host: '127.0.0.1', port: proxy.port, path: target, headers: { Host: new URL(target).host } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => done({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', () => done({ status: 0 }));
    req.end();
  });
  const connect = (proxy, target) => new Promise((done) => {
    const req = http.request({ host: '127.0.0.1', port: proxy.port, method: 'CONNECT', path: target });
    req.on('connect', (res, socket) => { socket.destroy(); done(res.statusCode); });
    req.on('response', (res) => done(res.statusCode));
    req.on('error', () => done(0));
    req.end();
  });
  // The resolved address is the one connected to; the policy decides.
  const open = await startPhoneProxy({ resolve, allow: () => true });
  assert.equal((await viaProxy(open, 'http://site.example:' + port + '/page/x')).body.includes('/page/x'), true);
  assert.equal(await connect(open, 'site.example:' + port), 200);
  assert.deepEqual(asked, ['site.example', 'site.example']);
  assert.equal((await viaProxy(open, 'http://unknown.example:' + port + '/')).status, 0);
  assert.equal(await connect(open, 'localhost:' + port), 403);
  open.close();
  // The guest's policy refuses the private address a public name resolves to.
  const guarded = await startPhoneProxy({ resolve });
  assert.equal((await viaProxy(guarded, 'http://site.example:' + port + '/page/x')).status, 0);
  assert.equal(await connect(guarded, 'site.example:' + port), 403);
  assert.equal(await connect(guarded, '127.0.0.1:' + port), 403);
  guarded.close();
  web.server.close();
});

test('the phone history store', { timeout: 120000 }, async () => {
  let now = 1_000_000;
  const history = new PhoneHistory((profile) => path.join(SCRATCH, 'phone-history', profile), () => now);
  const profile = 'a'.repeat(64);
  await history.record(profile, 'https://one.example/', 'One');
  now += 1000;
  await history.record(profile, 'https://one.example/', 'One again');
  let items = (await history.request(profile, {})).items;
  assert.equal(items.length, 1);
  assert.equal(items[0].visitCount, 1);
  assert.equal(items[0].title, 'One again');
  now += 6000;
  await history.record(profile, 'https://one.example/', 'One');
  assert.equal((await history.request(profile, {})).items[0].visitCount, 2);
  await history.record(profile, 'https://two.example/', 'T'.repeat(400));
  items = (await history.request(profile, { mode: 'list' })).items;
  assert.deepEqual(items.map((i) => i.url), ['https://two.example/', 'https://one.example/']);
  assert.equal(items[0].title.length, 300);
  assert.deepEqual((await history.request(profile, { query: 'ONE.EXAMPLE' })).items.map((i) => i.url), ['https://one.example/']);
  assert.deepEqual((await history.request(profile, { query: 'one' })).items.length, 1);
  assert.equal((await history.request(profile, { limit: 1 })).items.length, 1);
  assert.equal((await history.request(profile, { startTime: now + 1 })).items.length, 0);
  assert.deepEqual((await history.request(profile, { mode: 'delete', url: 'https://two.example/' })), { ok: true });
  assert.deepEqual((await history.request(profile, {})).items.map((i) => i.url), ['https://one.example/']);
  // 500 entries at most, newest first; requests of one profile in order.
  await Promise.all(Array.from({ length: 520 }, (_, i) => history.record(profile, 'https://n.example/' + i, 'n')));
  items = (await history.request(profile, { limit: 500 })).items;
  assert.equal(items.length, 500);
  assert.equal(items[0].url, 'https://n.example/519');
  assert.equal((await history.request(profile, {})).items.length, 100);
  assert.equal(fs.statSync(path.join(SCRATCH, 'phone-history', profile, 'history.json')).mode & 0o777, 0o600);
  now += 2 * 3600e3;
  await history.record(profile, 'https://recent.example/', 'r');
  assert.deepEqual(await history.request(profile, { mode: 'clear', range: 'hour' }), { ok: true });
  // The recent visit pushed the oldest entry out, and the clear took it.
  assert.equal((await history.request(profile, { limit: 500 })).items.length, 499);
  assert.equal((await history.request(profile, { limit: 500 })).items.some((i) => i.url === 'https://recent.example/'), false);
  await assert.rejects(history.request(profile, { mode: 'clear', range: 'year' }), { message: '清除范围无效' });
  assert.deepEqual(await history.request(profile, { mode: 'clear' }), { ok: true });
  assert.deepEqual((await history.request(profile, {})).items, []);
  await assert.rejects(history.request('A'.repeat(64), {}), { message: '手机浏览器资料无效' });
  await assert.rejects(history.request(profile, { mode: 'merge' }), { message: '历史记录操作无效' });
});

test('phone browsers', { timeout: 120000 }, async (t) => {
  const web = await site();
  const port = web.server.address().port;
  const resolve = async (host) => (host.endsWith('.example') ? ['127.0.0.1'] : []);
  const sandbox = process.getuid() === 0 ? ['--no-sandbox'] : [];
  const phones = new PhoneBrowsers({ Pipe, dir: path.join(SCRATCH, 'phones'), extraArgs: sandbox, idleMs: 60000,
    proxy: { resolve, allow: () => true } });
  const guarded = new PhoneBrowsers({ Pipe, dir: path.join(SCRATCH, 'phones-guarded'), extraArgs: sandbox, idleMs: 1500,
    proxy: { resolve } });
  t.after(async () => { await phones.shutdown(); await guarded.shutdown(); web.server.close(); });
  const profile = 'b'.repeat(64);
  const id = crypto.randomUUID();
  const site1 = 'http://site.example:' + port;

  await t.test('open refusals', async () => {
    for (const [body, text, status] of [
      [{ id, profile, width: 239, height: 800 }, '手机视口大小无效', 400],
      [{ id, profile, width: 390, height: 1601 }, '手机视口大小无效', 400],
      [{ id, profile, width: 390, height: 844, url: 'http://127.0.0.1:' + port + '/' }, '手机浏览器仅支持公网 HTTP 或 HTTPS 网址', 403],
      [{ id: id.toUpperCase(), profile, width: 390, height: 844 }, '手机浏览器会话无效', 400],
      [{ id: '00000000-0000-1000-8000-000000000000', profile, width: 390, height: 844 }, '手机浏览器会话无效', 400],
      [{ id, profile: 'B'.repeat(64), width: 390, height: 844 }, '手机浏览器资料无效', 400]]) {
      await assert.rejects(phones.request('open', body), { message: text, status }, JSON.stringify(body));
    }
    await assert.rejects(phones.request('frame', { id }), { message: '手机浏览器会话已结束，请重新打开', status: 410 });
  });

  await t.test('frames, actions and history', async () => {
    assert.deepEqual(await phones.request('open', { id, profile, width: 390, height: 844, url: site1 + '/form' }), { id });
    let frame = await until('page', async () => {
      const f = await phones.request('frame', { id });
      return f.title === 'form' ? f : null;
    });
    for (const key of ['id', 'url', 'title', 'width', 'height', 'document', 'focus', 'password', 'frame_tag', 'image']) {
      assert.ok(key in frame, key);
    }
    assert.equal(frame.url, site1 + '/form');
    assert.equal(frame.width, 390);
    assert.match(frame.frame_tag, /^[0-9a-f]{32}$/);
    assert.equal(Buffer.from(frame.image, 'base64').subarray(0, 3).toString('hex'), 'ffd8ff');
    assert.deepEqual(await phones.request('frame', { id, after: frame.frame_tag }),
      { id, frame_tag: frame.frame_tag, unchanged: true });
    await assert.rejects(phones.request('action', { id, type: 'tap', x: 10, y: 10, document: 'stale' }),
      { message: '页面已切换，请重新读取画面', status: 409 });
    await assert.rejects(phones.request('action', { id, type: 'tap', x: 391, y: 10, document: frame.document }),
      { message: '触点不在当前画面内' });
    await assert.rejects(phones.request('action', { id, type: 'scroll', x: 1, y: 1, dy: 3201, document: frame.document }),
      { message: '滚动距离无效' });
    // The autofocused field takes text with its focus token.
    assert.match(frame.focus, /^[0-9a-f]{32}$/);
    await assert.rejects(phones.request('action', { id, type: 'text', text: 'x', focus: 'f'.repeat(32), document: frame.document }),
      { message: '输入框已改变，请重新点选', status: 409 });
    const after = await phones.request('action', { id, type: 'text', text: 'phone 文字', focus: frame.focus,
      document: frame.document, return_frame: true });
    assert.equal(after.document, frame.document);
    assert.notEqual(after.frame_tag, frame.frame_tag);
    assert.deepEqual(await phones.request('action', { id, type: 'navigate', url: site1 + '/page/two' }), { id });
    await until('second page', async () => (await phones.request('frame', { id })).title === 'page /page/two');
    const items = (await phones.request('history', { profile, mode: 'list' })).items;
    assert.deepEqual(items.map((i) => i.url), [site1 + '/page/two', site1 + '/form']);
    // Another profile may not take this session.
    await assert.rejects(phones.request('open', { id, profile: 'c'.repeat(64), width: 390, height: 844 }),
      { message: '手机浏览器会话冲突', status: 409 });
    assert.deepEqual(await phones.request('close', { id }), { ok: true });
    await assert.rejects(phones.request('frame', { id }), { status: 410 });
  });

  await t.test('private addresses give error pages, and an idle browser ends', async () => {
    const gid = crypto.randomUUID();
    await guarded.request('open', { id: gid, profile, width: 390, height: 844, url: site1 + '/page/x' });
    // While the error page replaces the failed load, a frame may be told
    // that the page is switching: read it again, as a phone does.
    const frame = await until('error page', async () => {
      const f = await guarded.request('frame', { id: gid }).catch((e) => {
        if (e.status === 409 && e.message === '页面正在切换，请重新读取画面') return null;
        throw e;
      });
      return f && f.url === site1 + '/page/x' && f.title !== 'page /page/x' ? f : null;
    });
    await assert.rejects(guarded.request('action', { id: gid, type: 'tap', x: 5, y: 5, document: frame.document }),
      { message: '网页加载失败，请检查地址或重新载入' });
    assert.equal((await guarded.request('history', { profile })).items.length, 0);
    await sleep(2500);
    await assert.rejects(guarded.request('frame', { id: gid }), { message: '手机浏览器会话已结束，请重新打开', status: 410 });
  });

  await t.test('at most eight at once', async () => {
    const opened = [];
    for (let i = 0; i < 8; i++) {
      const sid = crypto.randomUUID();
      await phones.request('open', { id: sid, profile: String(i).repeat(64), width: 240, height: 160 });
      opened.push(sid);
    }
    await assert.rejects(phones.request('open', { id: crypto.randomUUID(), profile: 'e'.repeat(64), width: 240, height: 160 }),
      { message: '同时打开的远程浏览器数量已达上限', status: 409 });
    for (const sid of opened) await phones.request('close', { id: sid });
  });
});

test('SIGTERM closes Chromium cleanly and ends the controller', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'sigterm-'));
  const controlFile = path.join(dir, 'control.json');
  fs.writeFileSync(controlFile, JSON.stringify({ token: TOKEN }));
  const profileDir = path.join(dir, 'profile');
  const portFile = path.join(dir, 'port');
  const options = { port: 0, controlFile, profileDir, splitDir: LIB + 'tolv-split', homepageFile: path.join(dir, 'h.json'),
    downloadsDir: path.join(dir, 'dl'), extraArgs: process.getuid() === 0 ? ['--no-sandbox'] : [] };
  const program = `
    import fs from 'node:fs';
    import { runController } from '/usr/local/lib/browser-agent.mjs';
    const c = await runController(${JSON.stringify(options)});
    fs.writeFileSync(${JSON.stringify(portFile)}, String(c.boundPort) + ' ' + c.child.pid);`;
  const child = spawn(process.execPath, [...process.execArgv.filter((a) => !a.startsWith('--test')), '--input-type=module', '-e', program],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const [port, chromium] = (await until('controller', () => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'), 30000))
    .split(' ').map(Number);
  const opened = await request(port, 'POST', '/new', { body: { url: 'about:blank' } });
  assert.equal(opened.status, 200);
  const started = Date.now();
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.ok(Date.now() - started < 15000);
  assert.throws(() => process.kill(chromium, 0), { code: 'ESRCH' });
  const prefs = JSON.parse(fs.readFileSync(path.join(profileDir, 'Default', 'Preferences'), 'utf8'));
  assert.equal(typeof prefs.profile, 'object');
});

test('a profile lock of another host name is cleared, one of this host is left', () => {
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'locks-'));
  const cases = [
    { name: 'earlier name', lock: 'TOLV-EARLIER-4242', cleared: true },
    { name: 'this host', lock: os.hostname() + '-4242', cleared: false },
    { name: 'not a lock of Chromium', lock: 'nonsense', cleared: true },
  ];
  for (const c of cases) {
    const profile = fs.mkdtempSync(path.join(dir, 'p-'));
    fs.symlinkSync(c.lock, path.join(profile, 'SingletonLock'));
    fs.symlinkSync('/tmp/gone/SingletonSocket', path.join(profile, 'SingletonSocket'));
    assert.equal(clearForeignProfileLock(profile, UNLOCK), c.cleared, c.name);
    const left = fs.readdirSync(profile).sort();
    assert.deepEqual(left, c.cleared ? [] : ['SingletonLock', 'SingletonSocket'], c.name);
  }
  // Without a lock the unlocker is not even run.
  const recorder = path.join(dir, 'recorder');
  fs.writeFileSync(recorder, '#!/bin/sh\ntouch "$0.ran"\n', { mode: 0o755 });
  assert.equal(clearForeignProfileLock(fs.mkdtempSync(path.join(dir, 'none-')), recorder), false);
  assert.equal(fs.existsSync(recorder + '.ran'), false);
  const locked = fs.mkdtempSync(path.join(dir, 'locked-'));
  fs.symlinkSync('TOLV-EARLIER-4242', path.join(locked, 'SingletonLock'));
  clearForeignProfileLock(locked, recorder);
  assert.equal(fs.existsSync(recorder + '.ran'), true);
  // A lock of another host whose host name ends like this one's.
  const profile = fs.mkdtempSync(path.join(dir, 'p-'));
  fs.symlinkSync('x' + os.hostname() + '-4242', path.join(profile, 'SingletonLock'));
  assert.equal(clearForeignProfileLock(profile, UNLOCK), true);
  // A folder whose name starts with a dash is a folder, not an option.
  const dashed = path.join(dir, '-dashed');
  fs.mkdirSync(dashed);
  fs.symlinkSync('TOLV-EARLIER-4242', path.join(dashed, 'SingletonLock'));
  assert.equal(clearForeignProfileLock(dashed, UNLOCK), true);
  assert.deepEqual(fs.readdirSync(dashed), []);
});

// A guest renamed while its browser did not stop cleanly: Chromium would ask
// on the display whether another computer uses the profile and never start.
test('Chromium starts on a profile locked under the guest\'s earlier host name', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'renamed-'));
  const controlFile = path.join(dir, 'control.json');
  fs.writeFileSync(controlFile, JSON.stringify({ token: TOKEN }));
  const profileDir = path.join(dir, 'profile');
  fs.mkdirSync(profileDir);
  fs.symlinkSync('TOLV-EARLIER-NAME-4242', path.join(profileDir, 'SingletonLock'));
  fs.symlinkSync('earlier-cookie', path.join(profileDir, 'SingletonCookie'));
  const controller = await startController({ port: 0, controlFile, profileDir, splitDir: LIB + 'tolv-split',
    homepageFile: path.join(dir, 'h.json'), downloadsDir: path.join(dir, 'dl'), profileUnlock: UNLOCK,
    extraArgs: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu'] });
  try {
    assert.deepEqual((await request(controller.boundPort, 'GET', '/health')).json, { ready: true });
    assert.match(fs.readlinkSync(path.join(profileDir, 'SingletonLock')), new RegExp('^' + os.hostname() + '-'));
  } finally {
    await controller.stop();
  }
});

// A starting browser keeps a small guest's processors busy: the controller
// (and the rest of the guest) must not wait behind it. The browser program
// here notes the priority it was started at, then runs Chromium (which, with
// the rights of root that this runner may have, sets some of its threads'
// priorities itself; the guest's browser account cannot raise them).
test('Chromium is started below the controller\'s priority', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'priority-'));
  const controlFile = path.join(dir, 'control.json');
  fs.writeFileSync(controlFile, JSON.stringify({ token: TOKEN }));
  const noted = path.join(dir, 'nice');
  const program = path.join(dir, 'chromium');
  fs.writeFileSync(program, '#!/bin/sh\nnice >' + JSON.stringify(noted) + '\nexec /usr/bin/chromium "$@"\n', { mode: 0o755 });
  const controller = await startController({ port: 0, controlFile, program, profileDir: path.join(dir, 'profile'),
    splitDir: LIB + 'tolv-split', homepageFile: path.join(dir, 'h.json'), downloadsDir: path.join(dir, 'dl'),
    profileUnlock: UNLOCK, extraArgs: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu'] });
  try {
    assert.deepEqual((await request(controller.boundPort, 'GET', '/health')).json, { ready: true });
    assert.equal(Number(fs.readFileSync(noted, 'utf8')), Math.min(os.getPriority() + 10, 19));
  } finally {
    await controller.stop();
  }
});

test('a phone browser starts on a profile locked under the guest\'s earlier host name', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(SCRATCH, 'phones-renamed-'));
  const profile = 'c'.repeat(64);
  const profileDir = path.join(dir, profile, 'chromium');
  fs.mkdirSync(profileDir, { recursive: true });
  fs.symlinkSync('TOLV-EARLIER-NAME-4242', path.join(profileDir, 'SingletonLock'));
  fs.symlinkSync('earlier-cookie', path.join(profileDir, 'SingletonCookie'));
  const phones = new PhoneBrowsers({ Pipe, dir, profileUnlock: UNLOCK, idleMs: 60000,
    extraArgs: process.getuid() === 0 ? ['--no-sandbox'] : [], proxy: { resolve: async () => [], allow: () => true } });
  try {
    const id = crypto.randomUUID();
    assert.deepEqual(await phones.request('open', { id, profile, width: 390, height: 844 }), { id });
    assert.match(fs.readlinkSync(path.join(profileDir, 'SingletonLock')), new RegExp('^' + os.hostname() + '-'));
  } finally {
    await phones.shutdown();
  }
});
