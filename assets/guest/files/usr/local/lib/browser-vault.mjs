// Website passwords from the host vault. The workbench's vault bridge
// sends {action, tab, id, candidate, document, origin, lease, username,
// password, blocked}; every answer is 200, a failure {"vaultError": text}.
//
// Everything is bound to the lease of the latest "status": a status opens
// (renews) a capture window of 6.5 s; without a further status the
// candidates, the remembered user names and the lease are forgotten. Logins
// submitted on HTTPS pages in the top document of the active tab become
// candidates (120 s each, the newest per tab, at most 8). The page side
// runs in an isolated world ("credential-autofill") of the top document
// with the binding "credentialFormSubmitted"; nothing here logs a
// password.
import crypto from 'node:crypto';

export const WORLD = 'credential-autofill';
export const BINDING = 'credentialFormSubmitted';
const WINDOW_MS = 6500;
const CANDIDATE_MS = 120000;
const MAX_CANDIDATES = 8;
const MAX_PASSWORD = 8192;
const MAX_USERNAME = 1024;
const LEASE = /^[0-9a-f]{64}$/;

export const TEXTS = {
  badLease: '解锁状态无效',
  locked: '保险箱已锁定，请重试',
  expired: '登录记录已过期，请重新登录',
  switched: '当前网页已切换',
  noForm: '未找到可填写的登录框，或页面已变化',
  gone: '登录页面已变化，请稍后重试',
  bad: '密码操作无效',
};

// Runs in the isolated world of every page: reports trusted submissions.
export const CAPTURE_SOURCE = `(() => {
  if (window.top !== window || window.__credentialCapture) return;
  window.__credentialCapture = true;
  const visible = (el) => !!el && !el.disabled && el.getClientRects().length > 0 &&
    getComputedStyle(el).visibility !== 'hidden';
  const userField = (scope, password) => {
    const fields = [...scope.querySelectorAll('input')].filter((i) => visible(i) &&
      /^(text|email|tel|)$/.test(i.type) && i.value);
    const before = fields.filter((i) => i.compareDocumentPosition(password) & Node.DOCUMENT_POSITION_FOLLOWING);
    return (before.length ? before[before.length - 1] : fields[0]) || null;
  };
  const report = (scope) => {
    if (location.protocol !== 'https:') return;
    const password = [...scope.querySelectorAll('input[type=password]')].find((p) => visible(p) && p.value);
    if (!password) return;
    const user = userField(scope, password);
    ${'${BINDING}'}(JSON.stringify({ origin: location.origin, username: user ? user.value : '', password: password.value }));
  };
  // A submission is the user's only under a user activation: the browser
  // marks a script's requestSubmit() trusted as well.
  const byUser = () => !navigator.userActivation || navigator.userActivation.isActive;
  document.addEventListener('submit', (e) => { if (e.isTrusted && byUser()) report(e.target); }, true);
  document.addEventListener('click', (e) => {
    if (!e.isTrusted) return;
    const b = e.target.closest && e.target.closest('button, input[type=submit]');
    if (b && (b.type === 'submit' || b.tagName === 'BUTTON')) report(b.form || document);
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.isTrusted && e.key === 'Enter' && e.target && e.target.tagName === 'INPUT') report(e.target.form || document);
  }, true);
})()`.replace('${BINDING}', BINDING);

// Fills the visible user-name and password fields; true when it did.
function fillSource(username, password) {
  return `(() => {
    const visible = (el) => !!el && !el.disabled && !el.readOnly && el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden';
    const password = [...document.querySelectorAll('input[type=password]')].find(visible);
    if (!password) return false;
    const scope = password.form || document;
    const users = [...scope.querySelectorAll('input')].filter((i) => visible(i) && /^(text|email|tel|)$/.test(i.type) &&
      (i.compareDocumentPosition(password) & Node.DOCUMENT_POSITION_FOLLOWING));
    const set = (el, value) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    };
    const user = users[users.length - 1];
    if (user && ${JSON.stringify(username)}) set(user, ${JSON.stringify(username)});
    set(password, ${JSON.stringify(password)});
    return true;
  })()`;
}

function vaultError(message) {
  const err = new Error(message);
  err.vault = true;
  return err;
}

export class Vault {
  // view.tab(id) gives {id, url, login, incognito, active} or null;
  // view.session(id) the tab's protocol session.
  constructor(call, view, options = {}) {
    this.call = call;
    this.view = view;
    this.windowMs = options.windowMs || WINDOW_MS;
    this.candidateMs = options.candidateMs || CANDIDATE_MS;
    this.lease = null;
    this.blocked = new Set();
    this.candidates = new Map(); // id -> candidate
    this.usernames = new Map(); // tab -> user name seen without a password
    this.timer = null;
  }

  forget() {
    this.lease = null;
    this.candidates.clear();
    this.usernames.clear();
    clearTimeout(this.timer);
    this.timer = null;
  }

  windowOpen() {
    return this.lease !== null && this.timer !== null;
  }

  // Sets up the capture in a tab's session.
  async attach(sessionId) {
    // Bindings are delivered while the page's runtime domain is on.
    await this.call('Runtime.enable', {}, sessionId);
    await this.call('Runtime.addBinding', { name: BINDING, executionContextName: WORLD }, sessionId);
    await this.call('Page.addScriptToEvaluateOnNewDocument', { source: CAPTURE_SOURCE, worldName: WORLD,
      runImmediately: true }, sessionId);
  }

  // Runtime.bindingCalled of a tab.
  captured(tabId, name, payload) {
    if (name !== BINDING || !this.windowOpen()) return;
    const tab = this.view.tab(tabId);
    if (!tab || !tab.active || tab.login || tab.incognito) return;
    let value;
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
    let origin;
    try {
      const url = new URL(tab.url);
      if (url.protocol !== 'https:' || url.origin !== value.origin) return;
      origin = url.origin;
    } catch {
      return;
    }
    const password = typeof value.password === 'string' ? value.password : '';
    let username = typeof value.username === 'string' ? value.username : '';
    if (!password) {
      if (username) this.usernames.set(tabId, username.slice(0, MAX_USERNAME));
      return;
    }
    if (password.length > MAX_PASSWORD || username.length > MAX_USERNAME || this.blocked.has(origin)) return;
    if (!username) username = this.usernames.get(tabId) || '';
    for (const [id, c] of this.candidates) if (c.tab === tabId) this.candidates.delete(id);
    const id = crypto.randomUUID();
    this.candidates.set(id, { id, tab: tabId, origin, username, password, at: Date.now() });
    while (this.candidates.size > MAX_CANDIDATES) this.candidates.delete(this.candidates.keys().next().value);
  }

  live() {
    const now = Date.now();
    for (const [id, c] of this.candidates) if (now - c.at > this.candidateMs) this.candidates.delete(id);
    return [...this.candidates.values()];
  }

  async document(tabId) {
    const session = await this.view.session(tabId);
    const { frameTree } = await this.call('Page.getFrameTree', {}, session);
    return { session, frame: frameTree.frame,
      document: crypto.createHash('sha256').update(frameTree.frame.loaderId).digest('hex').slice(0, 32) };
  }

  async request(body) {
    try {
      return await this.handle(body || {});
    } catch (e) {
      return { vaultError: e && e.vault ? e.message : TEXTS.bad };
    }
  }

  async handle(body) {
    const action = body.action;
    if (action === 'lock') {
      if (body.lease && body.lease === this.lease) this.forget();
      return { ok: true };
    }
    if (action === 'status') {
      if (typeof body.lease !== 'string' || !LEASE.test(body.lease)) throw vaultError(TEXTS.badLease);
      if (this.lease !== body.lease) this.forget();
      this.lease = body.lease;
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.forget(), this.windowMs);
      this.timer.unref?.();
      this.blocked = new Set(Array.isArray(body.blocked) ? body.blocked.filter((o) => typeof o === 'string') : []);
      for (const [id, c] of this.candidates) if (this.blocked.has(c.origin)) this.candidates.delete(id);
      let origin = '';
      let document = '';
      const tab = typeof body.tab === 'string' ? this.view.tab(body.tab) : null;
      if (tab && tab.active && !tab.login && !tab.incognito) {
        try {
          const url = new URL(tab.url);
          if (url.protocol === 'https:') {
            origin = url.origin;
            document = (await this.document(tab.id)).document;
          }
        } catch {
          origin = '';
          document = '';
        }
      }
      const candidates = this.live().map(({ id, tab: t, origin: o, username, password }) => ({ id, tab: t, origin: o,
        username, password }));
      return { available: true, origin, document, candidates, entries: [] };
    }
    if (!this.lease || body.lease !== this.lease) throw vaultError(TEXTS.locked);
    if (action === 'candidate' || action === 'dismiss') {
      const c = this.live().find((x) => x.id === body.candidate);
      if (!c) throw vaultError(TEXTS.expired);
      if (action === 'dismiss') {
        this.candidates.delete(c.id);
        return { ok: true };
      }
      return { id: c.id, tab: c.tab, origin: c.origin, username: c.username, password: c.password };
    }
    if (action === 'fill') {
      const tab = typeof body.tab === 'string' ? this.view.tab(body.tab) : null;
      if (!tab || !tab.active || tab.login || tab.incognito) throw vaultError(TEXTS.switched);
      let current;
      try {
        current = await this.document(tab.id);
      } catch {
        throw vaultError(TEXTS.gone);
      }
      let origin = '';
      try {
        origin = new URL(tab.url).origin;
      } catch {
        origin = '';
      }
      if (origin !== body.origin || current.document !== body.document || typeof body.password !== 'string'
          || !body.password) {
        throw vaultError(TEXTS.noForm);
      }
      let context;
      try {
        context = (await this.call('Page.createIsolatedWorld', { frameId: current.frame.id, worldName: WORLD },
          current.session)).executionContextId;
      } catch {
        throw vaultError(TEXTS.gone);
      }
      const r = await this.call('Runtime.evaluate', { expression: fillSource(String(body.username || ''), body.password),
        contextId: context, returnByValue: true }, current.session).catch(() => null);
      if (!r) throw vaultError(TEXTS.gone);
      if (!r.result || r.result.value !== true) throw vaultError(TEXTS.noForm);
      return { ok: true };
    }
    throw vaultError(TEXTS.bad);
  }
}
