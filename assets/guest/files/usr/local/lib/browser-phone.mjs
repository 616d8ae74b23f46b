// The phone browsers: for each phone profile one Chromium process with its
// own debugging pipe, its own profile folder and one displayed page, never
// the desktop browser's process, targets or profile. Every connection goes
// through the phone network proxy. At most 8 run at once; one ends after
// 2 minutes without a request; at most 12 operations of a profile wait.
//
// Operations (POST /phone-browser/<op> of the controller): open, frame,
// action, close and history. A refusal keeps its status when it is 403,
// 409, 410 or 503 and is 400 otherwise.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { checkPhoneAddress, publicIPv4, startPhoneProxy } from '/usr/local/lib/browser-phone-network.mjs';
import { PhoneHistory } from '/usr/local/lib/browser-history.mjs';

export const PROFILES_DIR = '/home/tolv-browser/phone-profiles';
const CHROMIUM = '/usr/bin/chromium';
const PROFILE_UNLOCK = '/usr/local/libexec/profile-unlock';

// Removes a profile lock left under the guest's earlier host name, which
// would keep Chromium from starting.
function unlockProfile(program, folder) {
  try {
    execFileSync(program, [folder], { stdio: 'ignore' });
  } catch {
    // no unlocker: Chromium reports the lock itself
  }
}

const MAX_BROWSERS = 8;
const MAX_WAITING = 12;
const IDLE_MS = 2 * 60 * 1000;
const MAX_IMAGE = 2500000;
const MAX_TITLE = 512;
const SESSION = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const PROFILE = /^[0-9a-f]{64}$/;
const KEYS = { Enter: 13, Tab: 9, Escape: 27, Backspace: 8, Delete: 46, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39,
  ArrowDown: 40 };

export const TEXTS = {
  tooMany: '同时打开的远程浏览器数量已达上限',
  busy: '手机浏览器正在处理上一项操作',
  badSession: '手机浏览器会话无效',
  conflict: '手机浏览器会话冲突',
  badProfile: '手机浏览器资料无效',
  badViewport: '手机视口大小无效',
  startFailed: '客机浏览器暂时无法启动，请稍后重新打开',
  ended: '手机浏览器会话已结束，请重新打开',
  tooLarge: '远程画面过大，请减小视口',
  switching: '页面正在切换，请重新读取画面',
  stale: '页面已切换，请重新读取画面',
  errorPage: '网页加载失败，请检查地址或重新载入',
  focusChanged: '输入框已改变，请重新点选',
  outside: '触点不在当前画面内',
  badScroll: '滚动距离无效',
  badAction: '手机浏览器操作无效',
};

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = [403, 409, 410, 503].includes(status) ? status : 400;
  return err;
}

function hex(...parts) {
  return crypto.createHash('sha256').update(parts.join('\0')).digest('hex');
}

function checkViewport(width, height) {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 240 || width > 1440 || height < 160
      || height > 1600) {
    throw failure(TEXTS.badViewport);
  }
}

// The focused editable field of the page and whether it is a password.
const FOCUS_PROBE = `(() => {
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  const editable = !!el && (el.isContentEditable || el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' &&
    !/^(button|submit|reset|checkbox|radio|file|image|range|color|hidden)$/.test(el.type || '')));
  if (!editable || el.disabled || el.readOnly) return { path: '', password: false };
  const path = [];
  for (let n = el; n && n.parentElement; n = n.parentElement) path.unshift(n.tagName + ':' + [...n.parentElement.children].indexOf(n));
  return { path: path.join('/') + '|' + (el.type || '') + '|' + (el.name || el.id || ''), password: el.type === 'password' };
})()`;

export class PhoneBrowsers {
  // options.Pipe is the controller's protocol connection over a child's
  // descriptors 3 and 4; options.spawnBrowser starts a browser process the
  // way the controller starts its own (below the guest's services).
  constructor(options = {}) {
    this.Pipe = options.Pipe;
    this.spawnBrowser = options.spawnBrowser || spawn;
    this.program = options.program || CHROMIUM;
    this.profileUnlock = options.profileUnlock || PROFILE_UNLOCK;
    this.dir = options.dir || PROFILES_DIR;
    this.extraArgs = options.extraArgs || [];
    this.idleMs = options.idleMs || IDLE_MS;
    this.proxyOptions = options.proxy || {};
    this.browsers = new Map(); // profile -> browser
    this.sessions = new Map(); // session id -> profile
    this.history = new PhoneHistory((profile) => path.join(this.dir, profile));
  }

  async request(op, body = {}) {
    if (op === 'history') return this.history.request(body.profile, body);
    if (op === 'open') return this.open(body);
    const b = this.browserOf(body.id);
    return this.queued(b, async () => {
      this.touch(b);
      if (op === 'frame') return this.frame(b, body.after);
      if (op === 'action') return this.action(b, body);
      if (op === 'close') {
        await this.end(b);
        return { ok: true };
      }
      throw failure(TEXTS.badAction);
    });
  }

  browserOf(id) {
    if (typeof id !== 'string' || !SESSION.test(id)) throw failure(TEXTS.badSession);
    const profile = this.sessions.get(id);
    const b = profile && this.browsers.get(profile);
    if (!b || b.session !== id) throw failure(TEXTS.ended, 410);
    return b;
  }

  async queued(b, f) {
    if (b.waiting >= MAX_WAITING) throw failure(TEXTS.busy, 409);
    b.waiting += 1;
    const run = b.queue.catch(() => {}).then(f);
    b.queue = run.catch(() => {});
    try {
      return await run;
    } finally {
      b.waiting -= 1;
    }
  }

  touch(b) {
    clearTimeout(b.timer);
    b.timer = setTimeout(() => this.end(b).catch(() => {}), this.idleMs);
    b.timer.unref?.();
  }

  async open(body) {
    const { id, profile, width, height } = body;
    if (typeof id !== 'string' || !SESSION.test(id)) throw failure(TEXTS.badSession);
    if (typeof profile !== 'string' || !PROFILE.test(profile)) throw failure(TEXTS.badProfile);
    checkViewport(width, height);
    const url = body.url ? checkPhoneAddress(body.url) : 'about:blank';
    const owner = this.sessions.get(id);
    if (owner && owner !== profile) throw failure(TEXTS.conflict, 409);
    let b = this.browsers.get(profile);
    if (!b) {
      if (this.browsers.size >= MAX_BROWSERS) throw failure(TEXTS.tooMany, 409);
      b = { profile, session: id, waiting: 0, queue: Promise.resolve(), timer: null, width, height,
        lastVisit: null, starting: null };
      this.browsers.set(profile, b);
      b.starting = this.start(b).catch(async (e) => {
        await this.end(b);
        throw e;
      });
    }
    if (b.session !== id) this.sessions.delete(b.session);
    b.session = id;
    this.sessions.set(id, profile);
    return this.queued(b, async () => {
      await b.starting;
      this.touch(b);
      await this.resize(b, width, height);
      await this.navigate(b, url);
      return { id };
    });
  }

  async start(b) {
    const folder = path.join(this.dir, b.profile);
    fs.mkdirSync(path.join(folder, 'chromium'), { recursive: true, mode: 0o700 });
    unlockProfile(this.profileUnlock, path.join(folder, 'chromium'));
    try {
      b.proxy = await startPhoneProxy(this.proxyOptions);
      const args = ['--headless=new', '--remote-debugging-pipe', '--user-data-dir=' + path.join(folder, 'chromium'),
        '--no-first-run', '--no-default-browser-check', '--proxy-server=http://127.0.0.1:' + b.proxy.port,
        '--proxy-bypass-list=<-loopback>', '--disable-background-networking', '--hide-scrollbars', ...this.extraArgs,
        'about:blank'];
      b.child = this.spawnBrowser(this.program, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
      b.child.on('error', () => {});
      b.exited = new Promise((resolve) => b.child.on('exit', resolve));
      b.pipe = new this.Pipe(b.child.stdio[3], b.child.stdio[4]);
      await b.pipe.call('Browser.getVersion', {}, undefined, 30000);
      const { targetInfos } = await b.pipe.call('Target.getTargets');
      let page = targetInfos.find((t) => t.type === 'page');
      if (!page) page = { targetId: (await b.pipe.call('Target.createTarget', { url: 'about:blank' })).targetId };
      b.targetId = page.targetId;
      b.sessionId = (await b.pipe.call('Target.attachToTarget', { targetId: b.targetId, flatten: true })).sessionId;
      await b.pipe.call('Page.enable', {}, b.sessionId);
    } catch {
      throw failure(TEXTS.startFailed, 503);
    }
  }

  call(b, method, params) {
    return b.pipe.call(method, params, b.sessionId);
  }

  async resize(b, width, height) {
    checkViewport(width, height);
    b.width = width;
    b.height = height;
    await this.call(b, 'Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: true });
  }

  async navigate(b, url) {
    await this.call(b, 'Page.navigate', { url });
    await new Promise((r) => setTimeout(r, 100));
  }

  async pageState(b) {
    // The three questions go out together: the browser answers them in
    // order without a round trip between them.
    const [{ frameTree }, metrics, { result }] = await Promise.all([
      this.call(b, 'Page.getFrameTree'),
      this.call(b, 'Page.getLayoutMetrics'),
      this.call(b, 'Runtime.evaluate', { expression: 'document.title', returnByValue: true }),
    ]);
    const frame = frameTree.frame;
    const v = metrics.cssVisualViewport || {};
    const url = frame.url === 'about:blank' ? '' : frame.url;
    const document = hex(frame.loaderId, frame.url, b.width, b.height, v.scale || 1, v.pageX || 0, v.pageY || 0)
      .slice(0, 32);
    const errorPage = !!frame.unreachableUrl || String(frame.url).startsWith('chrome-error://');
    return { loaderId: frame.loaderId, url: errorPage ? frame.unreachableUrl || url : url,
      title: String(result.value || '').slice(0, MAX_TITLE), document, errorPage };
  }

  async focusOf(b, state) {
    return this.focusFrom(await this.call(b, 'Runtime.evaluate', { expression: FOCUS_PROBE, returnByValue: true }), state);
  }

  focusFrom({ result }, state) {
    const value = (result && result.value) || { path: '', password: false };
    return { focus: value.path ? hex(state.loaderId, value.path).slice(0, 32) : '', password: !!value.password };
  }

  async frame(b, after) {
    // The state before goes out with the capture; the state after and the
    // focus are asked once the capture has arrived, so a document that
    // changed meanwhile shows. A page that the browser is replacing at that
    // moment (an error page taking a failed load's place, say) has no
    // document to capture: the same switch, told the same way.
    const switching = (e) => {
      if (/Not attached to an active page|Cannot find context with specified id|Execution context was destroyed/
        .test(String(e && e.message))) throw failure(TEXTS.switching, 409);
      throw e;
    };
    const [before, shot] = await Promise.all([
      this.pageState(b),
      this.call(b, 'Page.captureScreenshot', { format: 'jpeg', quality: 70 }),
    ]).catch(switching);
    const [now, probe] = await Promise.all([
      this.pageState(b),
      this.call(b, 'Runtime.evaluate', { expression: FOCUS_PROBE, returnByValue: true }),
    ]).catch(switching);
    if (now.loaderId !== before.loaderId || now.document !== before.document) throw failure(TEXTS.switching, 409);
    if (shot.data.length > MAX_IMAGE) throw failure(TEXTS.tooLarge);
    const focus = this.focusFrom(probe, now);
    const meta = { id: b.session, url: now.url, title: now.title, width: b.width, height: b.height,
      document: now.document, focus: focus.focus, password: focus.password };
    const tag = hex(JSON.stringify(meta), shot.data).slice(0, 32);
    b.current = now;
    await this.recordVisit(b, now);
    if (typeof after === 'string' && after === tag) return { id: b.session, frame_tag: tag, unchanged: true };
    return { ...meta, frame_tag: tag, image: shot.data };
  }

  async recordVisit(b, state) {
    if (state.errorPage || !state.url) return;
    let host;
    try {
      const url = new URL(state.url);
      if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
      host = url.hostname;
    } catch {
      return;
    }
    if (/^[0-9.]+$/.test(host) && !publicIPv4(host)) return;
    const key = state.url + '\0' + state.title;
    if (b.lastVisit === key) return;
    b.lastVisit = key;
    await this.history.record(b.profile, state.url, state.title).catch(() => {});
  }

  async action(b, body) {
    const type = body.type;
    if (type === 'resize') {
      await this.resize(b, body.width, body.height);
    } else if (type === 'navigate') {
      await this.navigate(b, checkPhoneAddress(body.url));
    } else {
      const state = await this.pageState(b);
      if (typeof body.document !== 'string' || body.document !== state.document) throw failure(TEXTS.stale, 409);
      if (type === 'reload') {
        await this.call(b, 'Page.reload', {});
      } else if (type === 'back' || type === 'forward') {
        const { currentIndex, entries } = await this.call(b, 'Page.getNavigationHistory');
        const entry = entries[currentIndex + (type === 'back' ? -1 : 1)];
        if (entry) await this.call(b, 'Page.navigateToHistoryEntry', { entryId: entry.id });
      } else if (state.errorPage) {
        throw failure(TEXTS.errorPage);
      } else if (type === 'text' || type === 'key') {
        const focus = await this.focusOf(b, state);
        if (!focus.focus || body.focus !== focus.focus) throw failure(TEXTS.focusChanged, 409);
        if (type === 'text') {
          if (typeof body.text !== 'string' || !body.text || Buffer.byteLength(body.text) > 8192) throw failure(TEXTS.badAction);
          await this.call(b, 'Input.insertText', { text: body.text });
        } else {
          const code = KEYS[body.key];
          if (!code) throw failure(TEXTS.badAction);
          const down = { type: 'rawKeyDown', key: body.key, code: body.key, windowsVirtualKeyCode: code };
          if (body.key === 'Enter') Object.assign(down, { type: 'keyDown', text: '\r' });
          await this.call(b, 'Input.dispatchKeyEvent', down);
          await this.call(b, 'Input.dispatchKeyEvent', { type: 'keyUp', key: body.key, code: body.key,
            windowsVirtualKeyCode: code });
        }
      } else if (type === 'tap' || type === 'scroll') {
        const { x, y } = body;
        if (typeof x !== 'number' || typeof y !== 'number' || x < 0 || y < 0 || x > b.width || y > b.height) {
          throw failure(TEXTS.outside);
        }
        if (type === 'tap') {
          for (const t of ['mousePressed', 'mouseReleased']) {
            await this.call(b, 'Input.dispatchMouseEvent', { type: t, x, y, button: 'left', clickCount: 1 });
          }
        } else {
          const dx = body.dx || 0;
          const dy = body.dy || 0;
          if (typeof dx !== 'number' || typeof dy !== 'number' || Math.abs(dx) > 3200 || Math.abs(dy) > 3200
              || (dx === 0 && dy === 0)) {
            throw failure(TEXTS.badScroll);
          }
          await this.call(b, 'Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX: dx, deltaY: dy });
        }
      } else {
        throw failure(TEXTS.badAction);
      }
    }
    if (body.return_frame) {
      await new Promise((r) => setTimeout(r, 50));
      try {
        return await this.frame(b);
      } catch {
        return { id: b.session };
      }
    }
    return { id: b.session };
  }

  async end(b) {
    if (this.browsers.get(b.profile) !== b) return;
    this.browsers.delete(b.profile);
    this.sessions.delete(b.session);
    clearTimeout(b.timer);
    if (b.proxy) b.proxy.close();
    if (b.child && b.child.exitCode === null) {
      await Promise.race([b.pipe.call('Browser.close', {}, undefined, 3000).catch(() => {}),
        new Promise((r) => setTimeout(r, 3000))]);
      const kill = setTimeout(() => b.child.kill('SIGKILL'), 3000);
      await b.exited;
      clearTimeout(kill);
    }
  }

  async shutdown() {
    for (const b of [...this.browsers.values()]) await this.end(b);
  }
}
