// The guest browser controller.
//
// One Node process that starts Debian's Chromium with the browser-panes
// extension and the profile in the browser account's home, drives it over
// the DevTools protocol on inherited pipes (descriptors 3 and 4, JSON
// messages ended by NUL; never a debugging port), and serves the guest API
// on 127.0.0.1:18500 over HTTP/1.1.
//
// Every request carries "Authorization: Bearer <token>" with the token of
// /etc/workbench/browser-control.json, compared in constant time; without
// it the answer is 401. A request that carries an Origin header (a web
// page) is refused with 403. JSON bodies are at most 65536 bytes (1 MiB
// for /cookies); file bodies are streamed. A success is 200 with a JSON
// object; anything else is {"error": text} (with "code" where one exists)
// and its status. An unknown path answers {"error": "Unknown browser action"}.
//
// The browser state, sent in full by /tabs and as the data of every
// unnamed event on /events (a named event, such as "desktop-update", is
// something else):
//   {
//     "ready": bool,               Chromium and the controller are up
//     "tabs": [{
//       "id": text,                the tab's debugging target id
//       "title": text,
//       "url": text,               only the origin for login tabs
//       "active": bool,
//       "incognito": bool,         a private tab (or a private login)
//       "login": bool,             a login tab (title "账号授权")
//       "kind": "page" | "editor" | "settings",
//       "workspace": text          editor tabs only: the guest folder
//       "resumeAuthorization": bool, "routeScoped": bool   login tabs only
//     }],
//     "uploads": [{"id", "tabId", "multiple",
//                  "kind": "chooser" | "drop" | "paste"}],
//     "downloads": [{"id", "name", "state", "receivedBytes", "totalBytes",
//                    "updatedAt", "path"?, "retryable"?, "error"?}],
//     "split": null | {"left": tab id, "right": tab id},
//     "desktopFocus": bool,        set by /desktop-focus until a tab acts
//     "theme": "" | "light" | "dark"
//   }
// Download states: downloading, saving, then saved, failed or canceled.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, spawnBrowser } from '/usr/local/lib/browser-launch.mjs';
import { isClaudeSignIn, LoginBrowser } from '/usr/local/lib/browser-login.mjs';
import { nativeInput } from '/usr/local/lib/native-input.mjs';
import { phoneDesktop } from '/usr/local/lib/browser-phone-desktop.mjs';
import { saveHomepage, loadHomepage, HOMEPAGE_FILE } from '/usr/local/lib/browser-homepage.mjs';
import { ReturnTargets, setBrowserWindowsVisible, XDisplay } from '/usr/local/lib/browser-visibility.mjs';
import { Wheel } from '/usr/local/lib/browser-wheel.mjs';
import { Density } from '/usr/local/lib/display-density.mjs';
import { PrivateContext } from '/usr/local/lib/browser-private.mjs';
import { AccountCookies, cookiesAction, ACCOUNT_COOKIES_DIR } from '/usr/local/lib/browser-cookies.mjs';
import { Uploads, UPLOADS_DIR, TOO_LARGE } from '/usr/local/lib/browser-uploads.mjs';
import { Downloads, DOWNLOADS_DIR, runSaveDownload } from '/usr/local/lib/browser-downloads.mjs';
import { Audit } from '/usr/local/lib/browser-audit.mjs';
import { Extensions } from '/usr/local/lib/browser-extensions.mjs';
import { Vault } from '/usr/local/lib/browser-vault.mjs';
import { ClipboardGuard } from '/usr/local/lib/browser-clipboard.mjs';

export { BROWSER_NICE, chromiumArgs, clearForeignProfileLock, PROFILE_UNLOCK, spawnBrowser } from '/usr/local/lib/browser-launch.mjs';

export const CONTROL_FILE = '/etc/workbench/browser-control.json';
export const PORT = 18500;
const SPLIT_DIR = '/usr/local/lib/tolv-split';
const LOGIN_MODE_FILE = '/etc/workbench/login-browser-mode';
const EDITOR_ORIGIN = 'http://127.0.0.1:18080';
const EDITOR_PROGRAM = '/usr/bin/code-server';
const EDITOR_RESTART_MS = 30000;
const JSON_LIMIT = 65536;
const COOKIES_LIMIT = 1024 * 1024;
const REPLY_LIMIT = 1024 * 1024 - 4096;
const CALL_LIMIT_MS = 30000;
const MAX_TEXT = 8192;
const HEX32 = /^[0-9a-f]{32}$/;

export const UNKNOWN_ACTION = 'Unknown browser action';
export const TAB_GONE = 'Tab no longer exists';
export const STARTING = 'Browser is starting';
export const WITH_CREDENTIALS = 'Only HTTP(S) URLs without credentials are accepted';
export const NOT_HTTP = 'Only HTTP(S) URLs and supported browser pages are accepted';
export const INPUT_CHANGED = 'Input target changed';
export const COPY_CHANGED = 'Copy target changed';
const DELIVERY_INVALID = '文件传递方式无效';
const DROP_POINT_INVALID = '拖放位置无效';
const MAX_DROP_POINT = 16384;
const COPY_INVALID = '复制操作或目标标签无效';
const COPY_CONTEXTS = 32;
const COPY_CONTEXT_MS = 5 * 60 * 1000;
export const IMAGE_CHANGED = 'Image target changed';
export const INVALID_PNG = 'Invalid PNG';
export const IMAGE_TOO_LARGE = 'Image too large';
export const NO_WINDOW_OPEN = 'Failed to open new tab - no browser is open';
export const SPLIT_UNAVAILABLE = 'Split controller unavailable';
const MAX_IMAGE = 16 * 1024 * 1024;

// The browser pages a tab may show besides http(s) sites.
const BROWSER_PAGES = new Set(['about:blank', 'chrome://settings/', 'chrome://history/', 'chrome://downloads/',
  'chrome://extensions/', 'chrome://newtab/']);

export function failure(message, status = 400, code) {
  const err = new Error(message);
  err.status = status;
  if (code) err.code = code;
  return err;
}

// The id Chromium gives an unpacked extension: the first 32 hexadecimal
// digits of the SHA-256 of its folder, written with the letters a to p.
export function unpackedExtensionId(folder) {
  const hex = crypto.createHash('sha256').update(folder).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// The bearer token check: both sides hashed to the same length, compared
// in constant time.
export function tokenMatches(header, token) {
  const m = /^Bearer ([^\s]+)$/.exec(typeof header === 'string' ? header : '');
  const given = crypto.createHash('sha256').update(m ? m[1] : '').digest();
  const want = crypto.createHash('sha256').update(typeof token === 'string' ? token : '').digest();
  const same = crypto.timingSafeEqual(given, want);
  return same && m !== null && typeof token === 'string' && token.length > 0;
}

// An address a tab may open: http(s) without credentials, or one of the
// supported browser pages.
export function checkAddress(address) {
  if (typeof address !== 'string' || address.length === 0 || address.length > 16384) throw failure(NOT_HTTP);
  let url;
  try {
    url = new URL(address);
  } catch {
    throw failure(NOT_HTTP);
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    if (url.username || url.password) throw failure(WITH_CREDENTIALS);
    return url.href;
  }
  if (BROWSER_PAGES.has(url.href)) return url.href;
  throw failure(NOT_HTTP);
}

// The DevTools protocol over a browser's pipes.
export class Pipe {
  constructor(write, read) {
    this.write = write;
    this.next = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.closed = false;
    let buffer = Buffer.alloc(0);
    read.on('data', (chunk) => {
      buffer = buffer.length ? Buffer.concat([buffer, chunk]) : chunk;
      let end;
      while ((end = buffer.indexOf(0)) >= 0) {
        const text = buffer.subarray(0, end).toString('utf8');
        buffer = buffer.subarray(end + 1);
        let message;
        try {
          message = JSON.parse(text);
        } catch {
          continue;
        }
        this.dispatch(message);
      }
    });
    read.on('close', () => this.fail());
    read.on('error', () => this.fail());
    write.on('error', () => this.fail());
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.error) waiter.reject(new Error(message.error.message || 'protocol error'));
      else waiter.resolve(message.result || {});
      return;
    }
    for (const f of this.listeners.get(message.method) || []) {
      try {
        f(message.params || {}, message.sessionId);
      } catch (e) {
        process.stderr.write('browser event handler failed: ' + (e && e.message) + '\n');
      }
    }
  }

  fail() {
    if (this.closed) return;
    this.closed = true;
    for (const waiter of this.pending.values()) {
      clearTimeout(waiter.timer);
      waiter.reject(new Error('browser connection closed'));
    }
    this.pending.clear();
    for (const f of this.listeners.get('closed') || []) f();
  }

  call(method, params = {}, sessionId, limit = CALL_LIMIT_MS) {
    if (this.closed) return Promise.reject(new Error('browser connection closed'));
    return new Promise((resolve, reject) => {
      const id = this.next++;
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(method + ' timed out'));
      }, limit);
      this.pending.set(id, { resolve, reject, timer });
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      this.write.write(JSON.stringify(message) + '\0');
    });
  }

  on(method, f) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(f);
  }
}

function readControl(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

// Reads a request body up to a limit; a longer body is refused with 413.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(failure('Request body too large', 413));
      return;
    }
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (c) => {
      if (over) return;
      size += c.length;
      if (size > limit) {
        over = true;
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => (over ? reject(failure('Request body too large', 413)) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
  });
}

function parseJson(bytes) {
  if (bytes.length === 0) return {};
  let value;
  try {
    value = JSON.parse(bytes.toString('utf8'));
  } catch {
    throw failure('Invalid JSON body');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw failure('Invalid JSON body');
  return value;
}

function send(res, status, value) {
  let text = JSON.stringify(value);
  if (Buffer.byteLength(text) > REPLY_LIMIT) {
    status = 500;
    text = JSON.stringify({ error: 'Browser reply too large' });
  }
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store' });
  res.end(text);
}

function sendError(res, err) {
  const status = Number.isInteger(err && err.status) && err.status >= 400 && err.status < 600 ? err.status : 500;
  const body = { error: err && err.status ? err.message : 'Browser action failed' };
  if (err && typeof err.code === 'string' && err.status) body.code = err.code;
  if (status === 500 && !(err && err.status)) process.stderr.write('browser action failed: ' + (err && err.message) + '\n');
  send(res, status, body);
}

// The fields of the focused editable element, in a page, and a token that
// names it: a different element, document or field gives another token.
const FOCUS_PROBE = `(() => {
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  const editable = !!el && (el.isContentEditable || (el.tagName === 'TEXTAREA' && !el.readOnly && !el.disabled) ||
    (el.tagName === 'INPUT' && !el.readOnly && !el.disabled &&
      /^(text|search|url|tel|email|number|)$/.test(el.type || '')));
  if (!editable) return { available: false, path: '' };
  const path = [];
  for (let n = el; n && n.parentElement; n = n.parentElement) {
    path.unshift(n.tagName + ':' + [...n.parentElement.children].indexOf(n) + ':' + (n.id || '') + ':' + (n.name || ''));
  }
  return { available: true, path: path.join('/') + '|' + (el.type || '') };
})()`;

// Runs on a file input holding the pasted files: the focused element gets
// a paste event that carries them.
const PASTE_FILES = `function () {
  const data = new DataTransfer();
  for (const f of this.files) data.items.add(f);
  let el = document.activeElement || document.body;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  return el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
}`;

// Whether the page has a selection (in a text field or the document) and
// whether the focus is an editable field.
const COPY_PROBE = `(() => {
  let el = document.activeElement;
  while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
  const field = !!el && (el.tagName === 'TEXTAREA' || el.tagName === 'INPUT');
  const editable = !!el && (el.isContentEditable || (field && !el.readOnly && !el.disabled));
  let selection = String(window.getSelection() || '').length > 0;
  if (field) {
    try { selection = el.selectionEnd > el.selectionStart; } catch (e) { selection = false; }
  }
  return { selection, editable };
})()`;

export class Controller {
  constructor(options = {}) {
    this.options = options;
    this.controlFile = options.controlFile || CONTROL_FILE;
    this.port = options.port === undefined ? PORT : options.port;
    this.splitDir = options.splitDir || SPLIT_DIR;
    this.extensionId = unpackedExtensionId(this.splitDir);
    this.infos = new Map();    // target id -> target info, in creation order
    this.sessions = new Map(); // target id -> session id
    this.targetsBySession = new Map();
    this.copyContexts = new Map(); // copy context -> {tabId, document, at}, oldest first
    this.hiddenContexts = new Set();
    this.hiddenTargets = new Set();
    this.active = null;
    this.ready = false;
    this.desktopFocus = false;
    this.split = null;
    this.theme = '';
    this.streams = new Set();
    this.stateTimer = null;
    this.returns = new ReturnTargets();
    this.uploads = new Uploads(options.uploadsDir || UPLOADS_DIR);
    this.downloads = new Downloads({ dir: options.downloadsDir || DOWNLOADS_DIR, onChange: () => this.changed(),
      save: options.saveDownload || runSaveDownload });
    this.density = new Density(options.density || {});
    this.homepageFile = options.homepageFile || HOMEPAGE_FILE;
    this.accountCookies = new AccountCookies(options.accountCookiesDir || ACCOUNT_COOKIES_DIR);
    this.control = readControl(this.controlFile);
    this.controlStamp = 0;
  }

  // The control file is read again when it changes (a new start writes it).
  token() {
    try {
      const st = fs.statSync(this.controlFile);
      if (st.mtimeMs !== this.controlStamp) {
        this.controlStamp = st.mtimeMs;
        this.control = readControl(this.controlFile);
      }
    } catch {
      this.control = {};
      this.controlStamp = 0;
    }
    return typeof this.control.token === 'string' ? this.control.token : '';
  }

  call(method, params, sessionId, limit) {
    if (!this.pipe) return Promise.reject(failure(STARTING, 503));
    return this.pipe.call(method, params, sessionId, limit);
  }

  async startBrowser() {
    // The entry may have started Chromium already, while this module loaded.
    const launched = this.options.launched || launchBrowser(this.options);
    this.options.launched = null;
    this.child = launched.child;
    this.exited = launched.exited;
    this.pipe = new Pipe(this.child.stdio[3], this.child.stdio[4]);
    const pipe = this.pipe;
    pipe.on('closed', () => {
      this.ready = false;
      if (!this.stopping && this.options.onBrowserExit) this.options.onBrowserExit();
    });
    pipe.on('Target.targetCreated', ({ targetInfo }) => this.targetSeen(targetInfo));
    pipe.on('Target.targetInfoChanged', ({ targetInfo }) => this.targetSeen(targetInfo));
    pipe.on('Target.targetDestroyed', ({ targetId }) => this.targetGone(targetId));
    pipe.on('Target.attachedToTarget', (p) => this.attached(p));
    pipe.on('Target.detachedFromTarget', ({ sessionId }) => {
      const id = this.targetsBySession.get(sessionId);
      this.targetsBySession.delete(sessionId);
      if (id && this.sessions.get(id) === sessionId) this.sessions.delete(id);
    });
    pipe.on('Runtime.bindingCalled', ({ name, payload }, sessionId) => {
      const id = this.targetsBySession.get(sessionId);
      if (this.vault) this.vault.captured(id, name, payload);
      if (this.clipboard && this.infos.has(id)) this.clipboard.action(this.infos.get(id), name).catch(() => {});
    });
    pipe.on('Page.fileChooserOpened', (p, sessionId) => this.fileChooser(p, sessionId));
    pipe.on('Page.frameNavigated', ({ frame }, sessionId) => {
      if (frame && !frame.parentId) {
        const id = this.targetsBySession.get(sessionId);
        if (id && this.uploads.tabGone(id)) this.changed();
        this.wheel.forget(sessionId);
      }
    });
    // Titles change without a target event: a page's load refreshes its
    // target's information.
    for (const event of ['Page.loadEventFired', 'Page.domContentEventFired', 'Page.navigatedWithinDocument']) {
      pipe.on(event, (p, sessionId) => this.refresh(this.targetsBySession.get(sessionId)));
    }
    pipe.on('Browser.downloadWillBegin', (p) => {
      if (!this.downloads.begin(p.guid, p.suggestedFilename)) {
        this.call('Browser.cancelDownload', { guid: p.guid }).catch(() => {});
      }
    });
    pipe.on('Browser.downloadProgress', (p) => {
      this.downloads.progress(p.guid, p.state, p.receivedBytes, p.totalBytes).catch(() => {});
    });
    await this.call('Browser.getVersion', {}, undefined, 60000);
    this.wheel = new Wheel((m, p, s) => this.call(m, p, s));
    this.privateContext = new PrivateContext((m, p, s) => this.call(m, p, s));
    this.login = new LoginBrowser((m, p, s) => this.call(m, p, s), this.accountCookies);
    this.audit = new Audit((m, p, s) => this.call(m, p, s), {
      add: (id) => this.hiddenContexts.add(id),
      remove: (id) => setTimeout(() => this.hiddenContexts.delete(id), 1000),
    }, { probeOrigin: this.options.probeOrigin });
    this.audit.prepare();
    this.vault = new Vault((m, p, s) => this.call(m, p, s), {
      tab: (id) => {
        const info = this.infos.get(id);
        return info && this.isTab(info) ? this.tabObject(info) : null;
      },
      session: (id) => this.session(id),
    }, this.options.vault || {});
    this.clipboard = new ClipboardGuard((m, p, s) => this.call(m, p, s), this.options.clipboard || {});
    this.extensions = new Extensions((m, p, s) => this.call(m, p, s), (e) => this.extensionCall(e),
      this.options.extensions || {});
    fs.mkdirSync(this.downloads.dir, { recursive: true, mode: 0o700 });
    // Sent together, in this order: while it starts, Chromium answers each
    // of them late, and one after the other they would wait in turn.
    const [, , , { targetInfos }] = await Promise.all([
      this.call('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: this.downloads.dir,
        eventsEnabled: true }),
      this.call('Target.setDiscoverTargets', { discover: true }),
      this.call('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true }),
      this.call('Target.getTargets', {}),
    ]);
    for (const info of targetInfos) this.targetSeen(info);
    const first = this.tabInfos()[0];
    if (first) this.active = first.targetId;
    this.ready = true;
    this.changed();
  }

  // Opens the extension's control page as a hidden target, loading the
  // extension over the pipe when the command line did not.
  async controlPage() {
    if (this.controlSession) return this.controlSession;
    const url = 'chrome-extension://' + this.extensionId + '/control.html';
    const open = async () => {
      const { targetId } = await this.call('Target.createTarget', { url, background: true, hidden: true })
        .catch(() => this.call('Target.createTarget', { url, background: true }));
      this.hiddenTargets.add(targetId);
      const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
      for (let i = 0; i < 100; i++) {
        const r = await this.call('Runtime.evaluate', { expression: 'typeof tolv === "object"', returnByValue: true },
          sessionId).catch(() => null);
        if (r && r.result && r.result.value === true) return { targetId, sessionId };
        await new Promise((res) => setTimeout(res, 50));
      }
      await this.call('Target.closeTarget', { targetId }).catch(() => {});
      return null;
    };
    let page = await open();
    if (!page) {
      const loaded = await this.call('Extensions.loadUnpacked', { path: this.splitDir }).catch(() => null);
      if (loaded && loaded.id) {
        this.extensionId = loaded.id;
        page = await open();
      }
    }
    if (!page) throw failure(SPLIT_UNAVAILABLE, 503);
    this.controlSession = page;
    this.changed();
    return page;
  }

  async extensionCall(expression) {
    const page = await this.controlPage();
    const r = await this.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true },
      page.sessionId);
    if (r.exceptionDetails) {
      const text = r.exceptionDetails.exception?.description || r.exceptionDetails.text || '';
      throw failure(text.replace(/^Error: /, '').split('\n')[0] || SPLIT_UNAVAILABLE);
    }
    return r.result.value;
  }

  isControlUrl(url) {
    return typeof url === 'string' && url.startsWith('chrome-extension://' + this.extensionId + '/control.html');
  }

  isTab(info) {
    return info && info.type === 'page' && !this.hiddenTargets.has(info.targetId)
      && !this.hiddenContexts.has(info.browserContextId) && !this.isControlUrl(info.url)
      && !String(info.url || '').startsWith('devtools://');
  }

  tabInfos() {
    return [...this.infos.values()].filter((i) => this.isTab(i));
  }

  targetSeen(info) {
    if (!info || !info.targetId) return;
    const before = this.infos.get(info.targetId);
    this.infos.set(info.targetId, { ...before, ...info });
    if (!before && info.openerId) this.returns.opened(info.targetId, info.openerId);
    if (!before && this.isTab(info) && this.ready && info.openerId) this.active = info.targetId;
    if (this.clipboard && this.isTab(info) && (!before || before.url !== info.url)) {
      this.clipboard.seen(this.infos.get(info.targetId)).catch(() => {});
    }
    const shown = (i) => i && [i.title, i.url, i.browserContextId, i.type].join('\0');
    if (this.isTab(info) && shown(before) !== shown(info)) {
      if (this.login) this.login.tab(info);
      this.changed();
    }
  }

  refresh(id) {
    if (!id || !this.infos.has(id)) return;
    this.call('Target.getTargetInfo', { targetId: id })
      .then(({ targetInfo }) => this.targetSeen(targetInfo))
      .catch(() => {});
  }

  // The tab list as the browser has it now (titles included).
  async refreshAll() {
    const { targetInfos } = await this.call('Target.getTargets', {});
    for (const info of targetInfos) if (this.infos.has(info.targetId)) this.targetSeen(info);
  }

  targetGone(id) {
    const info = this.infos.get(id);
    if (!info) return;
    this.infos.delete(id);
    this.hiddenTargets.delete(id);
    this.sessions.delete(id);
    if (this.uploads.tabGone(id)) this.changed();
    if (this.login) this.login.targetClosed(id).catch(() => {});
    if (this.split && (this.split.left === id || this.split.right === id)) this.split = null;
    if (!this.isTab(info) && info.type !== 'page') return;
    const rest = this.tabInfos().map((t) => ({ id: t.targetId, context: t.browserContextId }));
    const next = this.returns.next(id, info.browserContextId, rest);
    if (this.active === id) {
      this.active = next;
      if (next) this.call('Target.activateTarget', { targetId: next }).catch(() => {});
    }
    if (this.privateContext) this.privateContext.release(this.tabInfos()).catch(() => {});
    this.changed();
  }

  async attached({ sessionId, targetInfo }) {
    if (!targetInfo || targetInfo.type !== 'page') return;
    this.targetSeen(targetInfo);
    this.sessions.set(targetInfo.targetId, sessionId);
    this.targetsBySession.set(sessionId, targetInfo.targetId);
    if (!this.isTab(targetInfo)) return;
    try {
      await this.call('Page.enable', {}, sessionId);
      await this.call('Page.setInterceptFileChooserDialog', { enabled: true }, sessionId);
      if (this.vault) await this.vault.attach(sessionId);
      if (this.clipboard) await this.clipboard.attach(sessionId);
      if (this.theme) await this.applyTheme(sessionId);
    } catch {
      // the page went away meanwhile
    }
  }

  async session(id) {
    const info = typeof id === 'string' ? this.infos.get(id) : null;
    if (!info || !this.isTab(info)) throw failure(TAB_GONE);
    const known = this.sessions.get(id);
    if (known) return known;
    const { sessionId } = await this.call('Target.attachToTarget', { targetId: id, flatten: true })
      .catch(() => { throw failure(TAB_GONE); });
    this.sessions.set(id, sessionId);
    this.targetsBySession.set(sessionId, id);
    return sessionId;
  }

  tab(id) {
    const info = this.infos.get(id);
    if (!info || !this.isTab(info)) throw failure(TAB_GONE);
    return info;
  }

  tabObject(info) {
    const url = String(info.url || '');
    const out = { id: info.targetId, title: info.title || '', url, active: info.targetId === this.active,
      incognito: !!(this.privateContext && this.privateContext.owns(info.browserContextId)), login: false,
      kind: 'page' };
    if (url.startsWith('chrome-extension://' + this.extensionId + '/settings.html') || url.startsWith('chrome://')) {
      out.kind = 'settings';
    }
    const editor = url.startsWith((this.options.editorOrigin || EDITOR_ORIGIN) + '/');
    if (editor) {
      out.kind = 'editor';
      try {
        out.workspace = new URL(url).searchParams.get('folder') || '';
      } catch {
        out.workspace = '';
      }
    }
    const login = this.login ? this.login.tab(info, out) : null;
    return login ? { ...out, ...login } : out;
  }

  state() {
    return {
      ready: this.ready,
      tabs: this.tabInfos().map((i) => this.tabObject(i)),
      uploads: this.uploads.list(),
      downloads: this.downloads.list(),
      split: this.split,
      desktopFocus: this.desktopFocus,
      theme: this.theme,
    };
  }

  changed() {
    if (this.stateTimer) return;
    this.stateTimer = setTimeout(() => {
      this.stateTimer = null;
      this.broadcast(null, this.state());
    }, 25);
  }

  broadcast(name, data) {
    const text = (name ? 'event: ' + name + '\n' : '') + 'data: ' + JSON.stringify(data) + '\n\n';
    for (const res of this.streams) res.write(text);
  }

  events(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
    res.write('data: ' + JSON.stringify(this.state()) + '\n\n');
    this.streams.add(res);
    const keep = setInterval(() => res.write(': keep-alive\n\n'), 15000);
    const end = () => {
      clearInterval(keep);
      this.streams.delete(res);
    };
    req.on('close', end);
    res.on('error', end);
  }

  // --- tabs ---

  // own: a page of the panes extension, which no request names itself.
  async openTab(address, { incognito = false, activate = true, own = false } = {}) {
    const url = own ? address : checkAddress(address);
    const params = { url };
    if (incognito) params.browserContextId = await this.privateContext.get();
    let made;
    try {
      made = await this.call('Target.createTarget', params);
    } catch (e) {
      if (/no browser is open/i.test(String(e.message))) throw failure(NO_WINDOW_OPEN);
      throw e;
    }
    if (!this.infos.has(made.targetId)) {
      this.targetSeen({ targetId: made.targetId, type: 'page', url, title: '', browserContextId: params.browserContextId });
    }
    if (activate) await this.activate(made.targetId);
    return { id: made.targetId };
  }

  async activate(id) {
    this.tab(id);
    await this.call('Target.activateTarget', { targetId: id }).catch(() => { throw failure(TAB_GONE); });
    this.active = id;
    this.desktopFocus = false;
    this.changed();
    return { ok: true };
  }

  loginOptions(body, external) {
    const loginPrivate = !external && !fs.existsSync(this.options.loginModeFile || LOGIN_MODE_FILE);
    return { external, route: body.route || '', account: body.account || '', private: loginPrivate,
      explicitLogin: true };
  }

  async openLogin(body, external) {
    const id = typeof body.login === 'string' && body.login ? body.login : crypto.randomUUID();
    const opened = await this.login.open(id, body.url, (target) => this.activate(target).catch(() => {}),
      this.loginOptions(body, external));
    this.changed();
    return { ok: true, id: opened.id, login: id };
  }

  claudeHome(address) {
    try {
      const url = new URL(address);
      return url.protocol === 'https:' && url.hostname === 'claude.ai' && (url.pathname === '/' || url.pathname === '/new')
        && !url.search;
    } catch {
      return false;
    }
  }

  async actionNew(body) {
    const url = typeof body.url === 'string' && body.url ? body.url : (loadHomepage(this.homepageFile) || 'about:blank');
    const signIn = typeof url === 'string' && isClaudeSignIn(url, false);
    if (body.route || (body.account && this.claudeHome(url)) || signIn) {
      return this.openLogin({ ...body, url }, !signIn);
    }
    return this.openTab(url, { incognito: !!body.incognito });
  }

  async actionNavigate(body) {
    const url = checkAddress(body.url);
    const session = await this.session(body.id);
    const r = await this.call('Page.navigate', { url }, session).catch(() => { throw failure(TAB_GONE); });
    return { ok: true, id: body.id, errorText: r.errorText || undefined };
  }

  async actionHistoryStep(body, step) {
    const session = await this.session(body.id);
    const { currentIndex, entries } = await this.call('Page.getNavigationHistory', {}, session);
    const entry = entries[currentIndex + step];
    if (!entry) return { ok: true, moved: false };
    await this.call('Page.navigateToHistoryEntry', { entryId: entry.id }, session);
    return { ok: true, moved: true };
  }

  async actionClose(body) {
    this.tab(body.id);
    await this.call('Target.closeTarget', { targetId: body.id }).catch(() => { throw failure(TAB_GONE); });
    return { ok: true };
  }

  // --- input ---

  async focusToken(session) {
    const r = await this.call('Runtime.evaluate', { expression: FOCUS_PROBE, returnByValue: true }, session);
    const value = r.result && r.result.value ? r.result.value : { available: false, path: '' };
    if (!value.available) return { available: false, context: '' };
    const { frameTree } = await this.call('Page.getFrameTree', {}, session);
    const context = crypto.createHash('sha256').update(frameTree.frame.loaderId + '\0' + value.path).digest('hex')
      .slice(0, 32);
    return { available: true, context };
  }

  async actionPasteText(body) {
    if (typeof body.text !== 'string' || body.text.length === 0 || Buffer.byteLength(body.text) > MAX_TEXT) {
      throw failure('输入文字或目标标签无效');
    }
    const session = await this.session(body.id);
    const focus = await this.focusToken(session);
    if (!focus.available || (body.context && focus.context !== body.context)) throw failure(INPUT_CHANGED, 409);
    await this.call('Input.insertText', { text: body.text }, session);
    return { ok: true };
  }

  async actionPasteImage(body) {
    const png = typeof body.png === 'string' ? Buffer.from(body.png, 'base64') : Buffer.alloc(0);
    if (png.length > MAX_IMAGE) throw failure(IMAGE_TOO_LARGE, 413);
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    if (png.length < 33 || !png.subarray(0, 8).equals(signature) || png.toString('latin1', 12, 16) !== 'IHDR') {
      throw failure(INVALID_PNG);
    }
    const session = await this.session(body.id);
    const focus = await this.focusToken(session);
    if (!focus.available || (body.context && focus.context !== body.context)) throw failure(IMAGE_CHANGED, 409);
    const name = typeof body.transfer === 'string' && HEX32.test(body.transfer) ? body.transfer + '.png' : 'image.png';
    const expression = `(() => {
      const bytes = Uint8Array.from(atob(${JSON.stringify(png.toString('base64'))}), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], ${JSON.stringify(name)}, { type: 'image/png' }));
      let el = document.activeElement;
      return el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    })()`;
    await this.call('Runtime.evaluate', { expression, returnByValue: true }, session);
    return { ok: true };
  }

  async actionIme(body) {
    if (body.target === 'desktop') return nativeInput(body);
    if (body.target !== 'browser') throw failure('输入法组合状态无效');
    const session = await this.session(body.id);
    const focus = await this.focusToken(session);
    if (body.mode === 'status') return { available: focus.available, context: focus.context };
    if (!focus.available || (body.context && focus.context !== body.context)) throw failure(INPUT_CHANGED, 409);
    const text = typeof body.text === 'string' ? body.text : '';
    if (body.mode === 'begin' || body.mode === 'update') {
      const start = Number.isInteger(body.selectionStart) ? body.selectionStart : text.length;
      const end = Number.isInteger(body.selectionEnd) ? body.selectionEnd : text.length;
      await this.call('Input.imeSetComposition', { text, selectionStart: start, selectionEnd: end }, session);
    } else if (body.mode === 'commit') {
      await this.call('Input.insertText', { text }, session);
    } else if (body.mode === 'cancel') {
      await this.call('Input.imeSetComposition', { text: '', selectionStart: 0, selectionEnd: 0 }, session);
    } else {
      throw failure('输入法组合状态无效');
    }
    return { ok: true, context: focus.context, sequence: body.sequence || 0 };
  }

  // --- copy ---
  //
  // copy-context {id, context} binds the caller's 32-digit context to the
  // tab's current document and tells whether it has a selection and an
  // editable focus; copy and cut with that context then run the page's own
  // copy or cut command, which puts the selection on the guest clipboard
  // (the shared clipboard takes it from there). A context that was never
  // bound, is older than 5 minutes, or whose tab has since shown another
  // document answers "Copy target changed".

  checkCopyBody(body) {
    if (typeof body.id !== 'string' || !body.id || typeof body.context !== 'string' || !HEX32.test(body.context)) {
      throw failure(COPY_INVALID);
    }
    this.tab(body.id);
  }

  async documentOf(session) {
    const { frameTree } = await this.call('Page.getFrameTree', {}, session);
    return frameTree.frame.loaderId;
  }

  async actionCopyContext(body) {
    this.checkCopyBody(body);
    const session = await this.session(body.id);
    const document = await this.documentOf(session);
    const r = await this.call('Runtime.evaluate', { expression: COPY_PROBE, returnByValue: true }, session);
    const value = r.result && r.result.value ? r.result.value : { selection: false, editable: false };
    this.copyContexts.delete(body.context);
    this.copyContexts.set(body.context, { tabId: body.id, document, at: Date.now() });
    while (this.copyContexts.size > COPY_CONTEXTS) this.copyContexts.delete(this.copyContexts.keys().next().value);
    return { ok: true, context: body.context, selection: !!value.selection, editable: !!value.editable };
  }

  async actionCopy(body, command) {
    this.checkCopyBody(body);
    const session = await this.session(body.id);
    const bound = this.copyContexts.get(body.context);
    if (!bound || bound.tabId !== body.id || Date.now() - bound.at > COPY_CONTEXT_MS
        || bound.document !== await this.documentOf(session)) {
      throw failure(COPY_CHANGED, 409);
    }
    // The page's command needs a focused page: the view's window may not
    // hold the display's focus while the workbench asks.
    await this.call('Emulation.setFocusEmulationEnabled', { enabled: true }, session);
    try {
      const r = await this.call('Runtime.evaluate', { expression: `document.execCommand(${JSON.stringify(command)})`,
        userGesture: true, returnByValue: true }, session);
      return { ok: true, copied: !!(r.result && r.result.value === true) };
    } finally {
      await this.call('Emulation.setFocusEmulationEnabled', { enabled: false }, session).catch(() => {});
    }
  }

  async actionInsertText(body) {
    if (typeof body.text !== 'string' || body.text.length === 0 || Buffer.byteLength(body.text) > MAX_TEXT) {
      throw failure('输入文字或目标标签无效');
    }
    const session = await this.session(body.id);
    await this.call('Input.insertText', { text: body.text }, session);
    return { ok: true };
  }

  // --- uploads ---

  fileChooser(p, sessionId) {
    const tabId = this.targetsBySession.get(sessionId);
    if (!tabId) return;
    this.uploads.open(tabId, { multiple: p.mode === 'selectMultiple', kind: 'chooser', backendNodeId: p.backendNodeId,
      frameId: p.frameId });
    this.changed();
  }

  async uploadFile(req, res, url) {
    const declared = req.headers['content-length'] === undefined ? NaN : Number(req.headers['content-length']);
    try {
      const result = await this.uploads.receive(url.searchParams.get('id') || '', url.searchParams.get('name') || '',
        declared, req);
      send(res, 200, result);
    } catch (e) {
      req.resume();
      if (e && e.message === TOO_LARGE) res.setHeader('Connection', 'close');
      sendError(res, e);
    }
  }

  // A drop or paste the workbench starts on a tab: an upload window for up
  // to 100 files, delivered to the page when the window is finished. A drop
  // lands at x, y (display pixels of the view, as the wheel takes them).
  async actionUploadStart(body) {
    if (body.kind !== 'drop' && body.kind !== 'paste') throw failure(DELIVERY_INVALID);
    const tabId = typeof body.id === 'string' ? body.id : '';
    this.tab(tabId);
    let point;
    if (body.kind === 'drop') {
      const x = body.x === undefined ? 0 : body.x;
      const y = body.y === undefined ? 0 : body.y;
      if (!Number.isFinite(x) || !Number.isFinite(y) || x < 0 || y < 0 || x > MAX_DROP_POINT || y > MAX_DROP_POINT) {
        throw failure(DROP_POINT_INVALID);
      }
      const m = await this.wheel.pageMetrics(await this.session(tabId));
      point = { x: Math.max(0, x / m.ratio - m.left - m.sides / 2), y: Math.max(0, y / m.ratio - m.top - m.chrome) };
    }
    const id = this.uploads.open(tabId, { multiple: true, kind: body.kind, point });
    this.changed();
    return { ok: true, id, tabId, kind: body.kind };
  }

  // The files of a drop window, dropped on the page at its point as a real
  // drag of files.
  async deliverDrop(w, session) {
    const data = { items: [], files: w.files, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await this.call('Input.dispatchDragEvent', { type, x: w.point.x, y: w.point.y, data }, session);
    }
  }

  // The files of a paste window, given to the focused element as a paste
  // event: a detached file input holds them for the page.
  async deliverPaste(w, session) {
    const { result } = await this.call('Runtime.evaluate', {
      expression: '(() => { const i = document.createElement("input"); i.type = "file"; i.multiple = true; return i; })()',
    }, session);
    try {
      await this.call('DOM.setFileInputFiles', { files: w.files, objectId: result.objectId }, session);
      await this.call('Runtime.callFunctionOn', { objectId: result.objectId, functionDeclaration: PASTE_FILES,
        returnByValue: true }, session);
    } finally {
      await this.call('Runtime.releaseObject', { objectId: result.objectId }, session).catch(() => {});
    }
  }

  async actionUploadFinish(body) {
    const w = this.uploads.take(typeof body.id === 'string' ? body.id : '');
    this.changed();
    try {
      const session = await this.session(w.tabId);
      if (w.kind === 'drop' && w.files.length) {
        await this.deliverDrop(w, session);
      } else if (w.kind === 'paste' && w.files.length) {
        await this.deliverPaste(w, session);
      } else if (w.backendNodeId && w.files.length) {
        await this.call('DOM.setFileInputFiles', { files: w.files, backendNodeId: w.backendNodeId }, session);
      }
    } catch (e) {
      this.uploads.release(w, 0);
      if (e && e.message === TAB_GONE) throw failure('文件接收网页已切换，请返回原网页重试', 409);
      throw e;
    }
    this.uploads.release(w);
    return { ok: true, files: w.files.length };
  }

  actionUploadCancel(body) {
    const dropped = this.uploads.drop(typeof body.id === 'string' ? body.id : '');
    this.changed();
    return { ok: true, canceled: dropped };
  }

  downloadFile(req, res, url) {
    let opened;
    try {
      opened = this.downloads.openStaged(url.searchParams.get('id') || '');
    } catch (e) {
      sendError(res, e);
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': opened.size });
    if (opened.size === 0) {
      fs.closeSync(opened.fd);
      res.end();
      return;
    }
    const stream = fs.createReadStream(null, { fd: opened.fd, start: 0, end: opened.size - 1 });
    stream.pipe(res);
    req.on('close', () => stream.destroy());
  }

  // --- window, theme, density ---

  async actionVisibility(body) {
    if (typeof body.visible !== 'boolean') throw failure('Invalid visibility');
    if (!this.child || !this.child.pid) throw failure(NO_WINDOW_OPEN);
    if (!this.display) this.display = this.options.xDisplay || new XDisplay();
    try {
      return await setBrowserWindowsVisible(this.display, this.child.pid, body.visible, { noWindow: NO_WINDOW_OPEN });
    } catch (e) {
      if (e.status) throw e;
      // The display connection failed: the next call opens a new one.
      this.display.close();
      throw failure('Browser window did not change state');
    }
  }

  async applyTheme(sessionId) {
    const features = this.theme ? [{ name: 'prefers-color-scheme', value: this.theme }] : [];
    await this.call('Emulation.setEmulatedMedia', { features }, sessionId);
  }

  async actionTheme(body) {
    const variant = body.variant === undefined ? '' : body.variant;
    if (variant !== '' && variant !== 'light' && variant !== 'dark') throw failure('Invalid theme variant');
    this.theme = variant;
    for (const info of this.tabInfos()) {
      const session = this.sessions.get(info.targetId);
      if (session) await this.applyTheme(session).catch(() => {});
    }
    if (this.control.dynamic_scale) {
      try {
        this.density.apply(undefined, variant);
      } catch {
        // density is best effort for the theme
      }
    }
    this.changed();
    return { ok: true, variant };
  }

  async actionResize(body) {
    const scale = body.scale === undefined || body.scale === 0 ? Number(this.control.display_scale) || 1 : body.scale;
    return this.density.apply(scale, undefined);
  }

  // A page of the browser itself: the panes extension's settings page, or
  // one of the supported browser pages; an open one comes to the front.
  async openPage(address, own = false) {
    const open = this.tabInfos().find((i) => i.url === address);
    if (open) {
      await this.activate(open.targetId);
      return { ok: true, id: open.targetId };
    }
    return this.openTab(address, { own });
  }

  async actionInternalPage(body) {
    const address = typeof body.url === 'string' ? body.url : '';
    if (!address.startsWith('chrome://') || !BROWSER_PAGES.has(checkAddress(address))) throw failure(NOT_HTTP);
    return this.openPage(checkAddress(address));
  }

  // --- the code editor ---

  // Signs the browser in to the local editor with the editor password of
  // the control file: the editor's login answer sets its session cookie.
  editorLogin() {
    const password = typeof this.control.editorPassword === 'string' ? this.control.editorPassword : '';
    if (!password) return Promise.reject(failure('Editor authentication is unavailable'));
    const origin = new URL(this.options.editorOrigin || EDITOR_ORIGIN);
    const body = 'password=' + encodeURIComponent(password);
    return new Promise((resolve, reject) => {
      const req = http.request({ host: origin.hostname, port: origin.port, method: 'POST', path: '/login',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
        timeout: 5000 }, (res) => {
        res.resume();
        const cookies = [].concat(res.headers['set-cookie'] || []);
        const session = cookies.map((c) => /^([^=;]+)=([^;]*)/.exec(c)).find((m) => m && m[1] === 'code-server-session');
        if (!session) {
          reject(failure('Editor authentication is unavailable'));
          return;
        }
        resolve({ name: session[1], value: session[2], url: origin.origin + '/', httpOnly: true, sameSite: 'Lax' });
      });
      req.on('timeout', () => req.destroy(new Error('editor timed out')));
      req.on('error', () => reject(failure('Editor authentication is unavailable')));
      req.end(body);
    });
  }

  async actionEditor(body) {
    if (!fs.existsSync(this.options.editorProgram || EDITOR_PROGRAM)) throw failure('Editor is not installed');
    const workspace = typeof body.workspace === 'string' && body.workspace ? body.workspace
      : String(this.control.workspace || '');
    if (!workspace.startsWith('/') || workspace.includes('\0')) throw failure('Invalid editor workspace');
    this.token(); // the control file as it is now
    const cookie = await this.editorLogin();
    await this.call('Storage.setCookies', { cookies: [cookie] });
    const origin = (this.options.editorOrigin || EDITOR_ORIGIN) + '/';
    const address = origin + '?folder=' + encodeURIComponent(workspace);
    const open = this.tabInfos().find((i) => this.tabObject(i).kind === 'editor' && this.tabObject(i).workspace === workspace);
    if (open) {
      await this.activate(open.targetId);
      return { ok: true, id: open.targetId };
    }
    return this.openTab(address);
  }

  async actionEditorRestart(body) {
    await new Promise((resolve, reject) => {
      const child = spawn('sudo', ['-n', '/usr/bin/systemctl', 'restart', 'code-editor.service'], { stdio: 'ignore' });
      child.on('error', () => reject(failure('Editor is not installed')));
      child.on('close', (code) => (code === 0 ? resolve() : reject(failure('Editor is not installed'))));
    });
    const deadline = Date.now() + EDITOR_RESTART_MS;
    for (;;) {
      try {
        await this.editorLogin();
        break;
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 500));
      }
    }
    return this.actionEditor(body);
  }

  // --- panes, history, extensions ---

  async actionSplit(body) {
    if (!body.left && !body.right) {
      if (this.split) {
        const ids = [this.split.left, this.split.right].filter((id) => this.infos.has(id));
        const map = await this.extensionCall('tolv.tabMap()');
        const tabIds = ids.map((id) => map[id]).filter((n) => typeof n === 'number');
        if (tabIds.length) await this.extensionCall('tolv.unsplit(' + JSON.stringify(tabIds) + ')');
      }
      this.split = null;
      this.changed();
      return { ok: true, split: null };
    }
    const left = this.tab(body.left);
    const right = this.tab(body.right);
    const a = this.tabObject(left);
    const b = this.tabObject(right);
    if (a.kind === 'settings' || b.kind === 'settings') throw failure('设置页请在单个浏览器窗格内使用');
    if (a.incognito || b.incognito) throw failure('无痕标签暂不支持双网页分屏');
    if (left.browserContextId !== right.browserContextId || a.login || b.login) throw failure('不同浏览会话不能分屏');
    const map = await this.extensionCall('tolv.tabMap()');
    if (typeof map[left.targetId] !== 'number' || typeof map[right.targetId] !== 'number') throw failure(SPLIT_UNAVAILABLE);
    const area = { left: 0, top: 0, width: Number(body.width) || 1440, height: Number(body.height) || 900 };
    await this.extensionCall('tolv.split(' + map[left.targetId] + ', ' + map[right.targetId] + ', ' +
      JSON.stringify(area) + ')');
    this.split = { left: left.targetId, right: right.targetId };
    this.changed();
    return { ok: true, split: this.split };
  }

  async actionHistory(body) {
    const mode = body.mode || 'list';
    if (mode === 'list') {
      const items = await this.extensionCall('tolv.history.list(' + JSON.stringify(body.range || 'all') + ', ' +
        JSON.stringify(String(body.query || '')) + ', ' + (Number.isInteger(body.limit) && body.limit > 0 ? body.limit : 100) + ')');
      const start = Number(body.startTime) || 0;
      const end = Number(body.endTime) || 0;
      return { items: items.filter((i) => (!start || i.lastVisitTime >= start) && (!end || i.lastVisitTime <= end)) };
    }
    if (mode === 'delete') {
      if (typeof body.url !== 'string' || !body.url) throw failure('历史记录地址无效');
      await this.extensionCall('tolv.history.delete([' + JSON.stringify(body.url) + '])');
      return { ok: true };
    }
    if (mode === 'clear') {
      const range = body.range || 'all';
      if (!['hour', 'day', 'week', 'all'].includes(range)) throw failure('清除范围无效');
      await this.extensionCall('tolv.history.clear(' + JSON.stringify(range) + ')');
      return { ok: true };
    }
    throw failure('历史记录操作无效');
  }

  // --- requests ---

  routes() {
    const b = (f) => f.bind(this);
    const needBrowser = (f) => async (body) => {
      if (!this.ready) throw failure(STARTING, 503);
      return f.call(this, body);
    };
    return new Map([
      ['/health', async () => ({ ready: this.ready })],
      ['/homepage', async (body) => saveHomepage(body.url, this.homepageFile)],
      ['/tabs', needBrowser(async () => {
        await this.refreshAll();
        return this.state();
      })],
      ['/info', needBrowser(async (body) => this.tabObject(this.tab(body.id)))],
      ['/new', needBrowser(b(this.actionNew))],
      ['/login-open', needBrowser(async (body) => this.openLogin(body, !isClaudeSignIn(String(body.url || ''), false)))],
      ['/login-finish', needBrowser(async (body) => {
        if (typeof body.login !== 'string' || !body.login) throw failure('登录任务无效');
        await this.login.finish(body.login);
        this.changed();
        return { ok: true };
      })],
      ['/resume-authorization', needBrowser(async (body) => {
        await this.login.resumeAuthorization(body.id);
        return { ok: true };
      })],
      ['/navigate', needBrowser(b(this.actionNavigate))],
      ['/reload', needBrowser(async (body) => {
        await this.call('Page.reload', {}, await this.session(body.id));
        return { ok: true };
      })],
      ['/back', needBrowser(async (body) => this.actionHistoryStep(body, -1))],
      ['/forward', needBrowser(async (body) => this.actionHistoryStep(body, 1))],
      ['/close', needBrowser(b(this.actionClose))],
      ['/activate', needBrowser(async (body) => this.activate(body.id))],
      ['/desktop-focus', async () => {
        this.desktopFocus = true;
        this.broadcast(null, this.state());
        return { ok: true };
      }],
      ['/desktop-update', async () => {
        if (this.streams.size === 0) throw failure('no workbench connected', 409);
        this.broadcast('desktop-update', {});
        return { ok: true };
      }],
      ['/wheel', needBrowser(async (body) => {
        const id = this.active && this.infos.has(this.active) ? this.active : this.tabInfos()[0]?.targetId;
        return this.wheel.scroll(await this.session(id), body);
      })],
      ['/visibility', needBrowser(b(this.actionVisibility))],
      ['/theme', needBrowser(b(this.actionTheme))],
      ['/resize', b(this.actionResize)],
      ['/split', needBrowser(b(this.actionSplit))],
      ['/history', needBrowser(b(this.actionHistory))],
      ['/extensions', needBrowser(async (body) => {
        const reply = await this.extensions.action(body);
        // An extension's options page opens in a tab of its own (or the
        // tab that already shows it comes to the front).
        if (body.mode === 'options') return { ok: true, id: (await this.openPage(reply.url, true)).id, url: reply.url };
        return reply;
      })],
      ['/audit', needBrowser(async (body) => this.audit.run(body))],
      ['/editor', needBrowser(b(this.actionEditor))],
      ['/settings', needBrowser(async () => {
        await this.controlPage();
        return this.openPage('chrome-extension://' + this.extensionId + '/settings.html', true);
      })],
      ['/internal-page', needBrowser(b(this.actionInternalPage))],
      ['/editor-restart', needBrowser(b(this.actionEditorRestart))],
      ['/vault', async (body) => (this.ready ? this.vault.request(body) : { vaultError: STARTING })],
      ['/cookies', needBrowser(async (body) => {
        const info = typeof body.id === 'string' ? this.infos.get(body.id) : null;
        const tab = info && this.isTab(info) ? this.tabObject(info) : null;
        const session = tab ? await this.session(body.id) : null;
        return cookiesAction(body, tab, info && info.browserContextId, (m, p) => this.call(m, p),
          (m, p) => this.call(m, p, session));
      })],
      ['/paste-text', needBrowser(b(this.actionPasteText))],
      ['/paste-image', needBrowser(b(this.actionPasteImage))],
      ['/insert-text', needBrowser(b(this.actionInsertText))],
      ['/copy-context', needBrowser(b(this.actionCopyContext))],
      ['/copy', needBrowser(async (body) => this.actionCopy(body, 'copy'))],
      ['/cut', needBrowser(async (body) => this.actionCopy(body, 'cut'))],
      ['/ime', async (body) => {
        if (body.target === 'desktop') return nativeInput(body);
        if (!this.ready) throw failure(STARTING, 503);
        return this.actionIme(body);
      }],
      ['/upload-start', needBrowser(b(this.actionUploadStart))],
      ['/upload-finish', needBrowser(b(this.actionUploadFinish))],
      ['/upload-cancel', needBrowser(b(this.actionUploadCancel))],
      ['/download-retry', needBrowser(async (body) => this.downloads.retry(body.id))],
      ['/download-discard', needBrowser(async (body) => this.downloads.discard(body.id))],
      ...['open', 'frame', 'action', 'close', 'history'].map((op) => ['/phone-browser/' + op, async (body) => {
        const phones = await this.phoneBrowsers();
        try {
          return await phones.request(op, body);
        } catch (e) {
          if (e && e.status) throw e;
          throw failure('手机浏览器操作未完成');
        }
      }]),
      ...['open', 'frame', 'action', 'close'].map((op) => ['/phone-desktop/' + op, async (body) => {
        try {
          return await phoneDesktop(op, body);
        } catch (e) {
          const err = failure('{}', e && Number.isInteger(e.status) ? e.status : 503);
          err.raw = true;
          throw err;
        }
      }]),
    ]);
  }

  // The phone browsers' module is loaded on first use.
  async phoneBrowsers() {
    if (!this.phones) {
      this.phones = import('/usr/local/lib/browser-phone.mjs')
        .then(({ PhoneBrowsers }) => new PhoneBrowsers({ ...this.options.phone, Pipe, spawnBrowser }));
    }
    return this.phones;
  }

  async handle(req, res) {
    if (req.headers.origin !== undefined) {
      req.resume();
      send(res, 403, { error: 'Forbidden' });
      return;
    }
    if (!tokenMatches(req.headers.authorization, this.token())) {
      req.resume();
      send(res, 401, { error: 'Unauthorized' });
      return;
    }
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      req.resume();
      send(res, 400, { error: 'Invalid request' });
      return;
    }
    const path = url.pathname;
    try {
      if (path === '/events' && req.method === 'GET') return this.events(req, res);
      if (path === '/upload-file' && req.method === 'POST') return await this.uploadFile(req, res, url);
      if (path === '/download-file' && req.method === 'GET') return this.downloadFile(req, res, url);
      if (path === '/extensions-upload' && req.method === 'POST') {
        if (!this.ready) throw failure(STARTING, 503);
        const declared = req.headers['content-length'] === undefined ? NaN : Number(req.headers['content-length']);
        try {
          send(res, 200, await this.extensions.upload(req, declared, url.searchParams.get('upload') || ''));
        } catch (e) {
          req.resume();
          res.setHeader('Connection', 'close');
          throw e;
        }
        return;
      }
      const route = this.routesTable.get(path);
      if (!route) {
        req.resume();
        send(res, 404, { error: UNKNOWN_ACTION });
        return;
      }
      const body = req.method === 'GET' ? (req.resume(), {})
        : parseJson(await readBody(req, path === '/cookies' ? COOKIES_LIMIT : JSON_LIMIT));
      send(res, 200, await route(body));
    } catch (e) {
      if (e && e.raw) {
        res.writeHead(e.status, { 'Content-Type': 'application/json', 'Content-Length': 2 });
        res.end('{}');
        return;
      }
      sendError(res, e);
    }
  }

  async listen() {
    this.routesTable = this.routes();
    this.server = http.createServer((req, res) => {
      this.handle(req, res).catch((e) => {
        if (!res.headersSent) sendError(res, e);
        else res.destroy();
      });
    });
    this.server.requestTimeout = 0;
    this.server.headersTimeout = 30000;
    this.server.keepAliveTimeout = 30000;
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', resolve);
    });
    return this.server.address().port;
  }

  // Closes Chromium cleanly so that the tabs and the profile are flushed.
  async stop() {
    this.stopping = true;
    this.ready = false;
    for (const res of this.streams) res.end();
    this.streams.clear();
    if (this.server) this.server.close();
    if (this.login) await this.login.shutdown().catch(() => {});
    if (this.phones) await (await this.phones).shutdown().catch(() => {});
    this.density.stop();
    if (this.display) this.display.close();
    if (this.child && this.child.exitCode === null) {
      await Promise.race([this.call('Browser.close', {}, undefined, 5000).catch(() => {}),
        new Promise((r) => setTimeout(r, 5000))]);
      const kill = setTimeout(() => this.child.kill('SIGKILL'), 8000);
      await this.exited;
      clearTimeout(kill);
    }
  }
}

export async function startController(options = {}) {
  const controller = new Controller(options);
  const port = await controller.listen();
  controller.boundPort = port;
  await controller.startBrowser();
  return controller;
}

// The controller as its unit runs it: SIGTERM (the unit's mixed kill
// mode) closes Chromium cleanly, so that tabs and the profile are flushed,
// and exits 0; Chromium ending by itself ends the controller with 1, and
// the unit starts both again.
export async function runController(options = {}) {
  let controller;
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    if (controller) await controller.stop().catch(() => {});
    process.exit(code);
  };
  process.on('SIGTERM', () => stop(0));
  process.on('SIGINT', () => stop(0));
  try {
    controller = await startController({ ...options, onBrowserExit: () => {
      process.stderr.write('Chromium ended; the controller restarts with it\n');
      stop(1);
    } });
  } catch (e) {
    process.stderr.write('browser controller could not start: ' + (e && e.message) + '\n');
    // A Chromium the entry started ends with the controller that could not start.
    if (options.launched && options.launched.child.exitCode === null) options.launched.child.kill('SIGTERM');
    await stop(1);
  }
  return controller;
}

if (process.argv[1] && fs.existsSync(process.argv[1]) &&
    fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url))) {
  runController();
}
