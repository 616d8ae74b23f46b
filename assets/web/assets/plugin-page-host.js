// The workbench's side of a plugin page.
//
// A plugin page runs in a frame sandboxed to scripts only; it has no
// connection of its own and talks with the workbench by window messages in
// JSON-RPC 2.0. The host answers only its own frame's messages: it relays
// tools/list and tools/call to POST /api/host-tools/call, opens the links
// the view's open_urls allow, asks the user through the workbench's own
// confirmation, copies, shows notices, keeps the page's state in the
// browser's storage (per plugin and view) and sizes floating views. It tells
// the page when the theme changes and when it is shown or hidden.
import { el, postJSON, showNotice } from './session.js';

export const TEXT = {
  confirm: '确定',
  cancel: '取消',
};

export const CALL_PATH = '/api/host-tools/call';
export const MAX_MESSAGE = 1024 * 1024;
export const MAX_IN_FLIGHT = 8;
export const MAX_STATE = 64 * 1024;
export const SIZE = { minWidth: 220, maxWidth: 720, minHeight: 80, maxHeight: 720 };

// Error codes of the page protocol.
export const CODE = {
  parse: -32700,
  invalid: -32600,
  noMethod: -32601,
  params: -32602,
  denied: -32001,
  notAllowed: -32002,
  unavailable: -32003,
  timeout: -32004,
  failed: -32005,
};

const THEME_TOKENS = ['paper', 'ink', 'strong', 'muted', 'line', 'chrome', 'hover', 'selected', 'accent', 'link',
  'focus', 'input', 'button', 'button-ink', 'success', 'danger'];

// The colours a page gets for each scheme; the workbench's own style
// values, where it sets them, take their place.
const PALETTE = {
  light: {
    paper: '#ffffff', ink: '#1f2933', strong: '#0b1117', muted: '#616e7c', line: '#d9e2ec', chrome: '#f5f7fa',
    hover: '#eef2f7', selected: '#e1e8f0', accent: '#2563eb', link: '#1d4ed8', focus: '#2563eb', input: '#ffffff',
    button: '#2563eb', 'button-ink': '#ffffff', success: '#1f7a4d', danger: '#b42318',
  },
  dark: {
    paper: '#1b2027', ink: '#e4e7eb', strong: '#ffffff', muted: '#9aa5b1', line: '#323f4b', chrome: '#111418',
    hover: '#252c35', selected: '#2f3842', accent: '#60a5fa', link: '#93c5fd', focus: '#60a5fa', input: '#111418',
    button: '#3b82f6', 'button-ink': '#ffffff', success: '#5fd39a', danger: '#ff8a80',
  },
};
const STYLE_OF = { paper: '--panel', ink: '--text', muted: '--muted', line: '--border', chrome: '--bg', success: '--good', danger: '--bad' };

class PageError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}
const fail = (code, message) => {
  throw new PageError(code, message);
};

const utf8Length = (text) => (typeof TextEncoder === 'function' ? new TextEncoder().encode(text).length : text.length);
const isText = (v, min, max) => typeof v === 'string' && v.length >= min && v.length <= max;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The page's colour scheme and colours as the workbench shows them now.
export function currentTheme(win) {
  const root = win.document && win.document.documentElement;
  let dark = false;
  if (root && root.dataset && (root.dataset.theme === 'dark' || root.dataset.theme === 'light')) {
    dark = root.dataset.theme === 'dark';
  } else {
    try {
      dark = Boolean(win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch {
      dark = false;
    }
  }
  const scheme = dark ? 'dark' : 'light';
  const tokens = { ...PALETTE[scheme] };
  let style = null;
  try {
    style = root && typeof win.getComputedStyle === 'function' ? win.getComputedStyle(root) : null;
  } catch {
    style = null;
  }
  if (style && typeof style.getPropertyValue === 'function') {
    for (const [token, name] of Object.entries(STYLE_OF)) {
      const value = String(style.getPropertyValue(name) || '').trim();
      if (value) tokens[token] = value;
    }
  }
  return { scheme, tokens: Object.fromEntries(THEME_TOKENS.map((k) => [k, tokens[k]])) };
}

// Whether url may be opened under one open-URL pattern: same scheme and
// host (any case), same port (the scheme's default when absent; "*" any)
// and the same path with query, or one that begins with it when the
// pattern ends in "*". A URL with a user name or password never matches.
export function urlAllowed(pattern, url) {
  const m = /^(https?):\/\/([A-Za-z0-9.-]+)(?::(\*|\d{1,5}))?(\/.*)$/i.exec(String(pattern));
  if (!m) return false;
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.username || u.password) return false;
  const scheme = m[1].toLowerCase();
  if (u.protocol !== `${scheme}:`) return false;
  if (u.hostname.toLowerCase() !== m[2].toLowerCase()) return false;
  const defaultPort = scheme === 'https' ? '443' : '80';
  if (m[3] !== '*' && (u.port || defaultPort) !== String(Number(m[3] || defaultPort))) return false;
  const wanted = m[4];
  const have = u.pathname + u.search;
  return wanted.endsWith('*') ? have.startsWith(wanted.slice(0, -1)) : have === wanted;
}

const clamp = (v, lo, hi) => Math.round(Math.min(hi, Math.max(lo, v)));

// Serves the page in frame, a view of plugin (the view as the host-tools
// reply gives it: id, presentation, open_urls, width, height). slot holds
// the host's confirmations and notices. Gives {detach, themeChanged,
// setVisible, size}.
export function attachPageHost(win, frame, { plugin, view, slot, t = (x) => x }) {
  const doc = win.document;
  const viewId = String(view && view.id ? view.id : '');
  const presentation = view && view.presentation === 'floating' ? 'floating' : 'page';
  const patterns = view && Array.isArray(view.open_urls) ? view.open_urls : [];
  const stateKey = `tolv.plugin-page-state.${plugin}.${viewId}`;
  const size = {
    width: clamp(Number(view && view.width) || 360, SIZE.minWidth, SIZE.maxWidth),
    height: clamp(Number(view && view.height) || 480, SIZE.minHeight, SIZE.maxHeight),
  };
  const note = el(doc, 'p', 'notice plugin-page-notice');
  note.hidden = true;
  note.setAttribute('role', 'status');
  const dialogs = el(doc, 'div', 'plugin-page-dialogs');
  if (slot) slot.append(note, dialogs);
  const applySize = () => {
    if (presentation !== 'floating' || !frame.style) return;
    frame.style.width = `${size.width}px`;
    frame.style.height = `${size.height}px`;
  };
  applySize();

  let initialized = false;
  let inFlight = 0;
  let detached = false;
  let visible = true;
  let lastTheme = JSON.stringify(currentTheme(win));

  const target = () => frame.contentWindow;
  const send = (message) => {
    const w = target();
    if (!w || detached) return;
    try {
      // The frame's origin is opaque (sandboxed without same-origin).
      w.postMessage(message, '*');
    } catch {
      // The frame went away.
    }
  };
  const answer = (id, result) => send({ jsonrpc: '2.0', id, result });
  const refuse = (id, code, message) => send({ jsonrpc: '2.0', id, error: { code, message } });
  const notify = (method, params) => {
    if (initialized) send({ jsonrpc: '2.0', method, params });
  };

  const storage = () => {
    try {
      return win.localStorage || null;
    } catch {
      return null;
    }
  };
  const readState = () => {
    const s = storage();
    if (!s) return null;
    try {
      const text = s.getItem(stateKey);
      return text === null || text === undefined ? null : JSON.parse(text);
    } catch {
      return null;
    }
  };

  // Relays a tool request to the service; its error reply is {code, message}.
  const relay = async (body) => {
    const r = await postJSON(win, CALL_PATH, body);
    if (r.ok) return r.body;
    const b = r.body;
    if (isObject(b) && Number.isInteger(b.code)) fail(b.code, String(b.message || ''));
    return fail(CODE.failed, r.message || 'request failed');
  };

  // The workbench's own question: the page's title and message, its
  // confirming button and a cancel; resolves to whether the user confirmed.
  const ask = ({ title, message, confirmLabel, danger }) =>
    new Promise((resolve) => {
      const box = el(doc, 'div', 'plugin-page-confirm');
      box.setAttribute('role', 'dialog');
      box.append(el(doc, 'strong', 'plugin-page-confirm-title', title), el(doc, 'p', 'plugin-page-confirm-message', message));
      const yes = el(doc, 'button', `plugin-page-confirm-yes${danger ? ' danger' : ''}`, confirmLabel || t(TEXT.confirm));
      yes.type = 'button';
      const no = el(doc, 'button', 'plugin-page-confirm-no', t(TEXT.cancel));
      no.type = 'button';
      const done = (confirmed) => () => {
        box.remove ? box.remove() : dialogs.replaceChildren(...dialogs.children.filter((c) => c !== box));
        resolve(confirmed);
      };
      yes.addEventListener('click', done(true));
      no.addEventListener('click', done(false));
      box.append(yes, no);
      dialogs.append(box);
      if (typeof yes.focus === 'function') yes.focus();
    });

  const methods = {
    async 'ui/initialize'(p) {
      if (p.protocolVersion !== 1) fail(CODE.params, 'unsupported protocolVersion');
      initialized = true;
      return {
        protocolVersion: 1,
        plugin,
        view: viewId,
        presentation,
        theme: currentTheme(win),
        locale: (doc.documentElement && doc.documentElement.lang) || 'zh-CN',
        state: readState(),
      };
    },
    async 'tools/list'() {
      return relay({ plugin, view: viewId, method: 'tools/list' });
    },
    async 'tools/call'(p) {
      if (!isText(p.name, 1, 200) || (p.arguments !== undefined && !isObject(p.arguments))) {
        fail(CODE.params, 'name and an arguments object are expected');
      }
      return relay({ plugin, view: viewId, method: 'tools/call', name: p.name, arguments: p.arguments || {} });
    },
    async 'ui/openUrl'(p) {
      if (!isText(p.url, 1, 4096)) fail(CODE.params, 'url is expected');
      if (!patterns.some((pattern) => urlAllowed(pattern, p.url))) fail(CODE.notAllowed, "url is not in the manifest's openUrls");
      let opened = null;
      try {
        opened = typeof win.open === 'function' ? win.open('about:blank', '_blank') : null;
        if (opened) {
          opened.opener = null;
          opened.location.href = p.url;
        }
      } catch {
        opened = null;
      }
      if (!opened) fail(CODE.failed, 'the page could not be opened');
      return {};
    },
    async 'ui/confirm'(p) {
      if (!isText(p.title, 1, 200) || !isText(p.message, 1, 2000) ||
        (p.confirmLabel !== undefined && !isText(p.confirmLabel, 1, 40))) {
        fail(CODE.params, 'title and message are expected');
      }
      const confirmed = await ask({ title: p.title, message: p.message, confirmLabel: p.confirmLabel, danger: p.danger === true });
      return { confirmed };
    },
    async 'ui/copy'(p) {
      if (typeof p.text !== 'string' || utf8Length(p.text) > MAX_STATE) fail(CODE.params, 'text up to 64 KiB is expected');
      const clipboard = win.navigator && win.navigator.clipboard;
      if (!clipboard || typeof clipboard.writeText !== 'function') fail(CODE.failed, 'request failed');
      await clipboard.writeText(p.text);
      return {};
    },
    async 'ui/notify'(p) {
      if (!isText(p.message, 1, 500) || (p.tone !== undefined && p.tone !== 'info' && p.tone !== 'error')) {
        fail(CODE.params, 'message is expected');
      }
      showNotice(note, p.message, p.tone === 'error');
      return {};
    },
    async 'ui/setState'(p) {
      if (!('state' in p) || p.state === undefined) fail(CODE.params, 'state is expected');
      const text = JSON.stringify(p.state);
      if (utf8Length(text) > MAX_STATE) fail(CODE.notAllowed, 'state is over 64 KiB');
      const s = storage();
      if (!s) fail(CODE.failed, 'request failed');
      s.setItem(stateKey, text);
      return {};
    },
    async 'ui/resize'(p) {
      if (p.width === undefined && p.height === undefined) fail(CODE.params, 'width or height is expected');
      const good = (v) => v === undefined || (typeof v === 'number' && Number.isFinite(v) && v > 0);
      if (!good(p.width) || !good(p.height)) fail(CODE.params, 'width and height must be positive numbers');
      if (p.width !== undefined) size.width = clamp(p.width, SIZE.minWidth, SIZE.maxWidth);
      if (p.height !== undefined) size.height = clamp(p.height, SIZE.minHeight, SIZE.maxHeight);
      applySize();
      return { width: size.width, height: size.height };
    },
  };

  const onMessage = async (event) => {
    if (detached || !event || !target() || event.source !== target()) return;
    let data = event.data;
    let length;
    if (typeof data === 'string') {
      length = utf8Length(data);
      try {
        data = JSON.parse(data);
      } catch {
        // Without a readable id there is no one to answer.
        return;
      }
    } else {
      try {
        length = utf8Length(JSON.stringify(data) ?? '');
      } catch {
        return;
      }
    }
    if (!isObject(data) || data.id === undefined || data.id === null) return;
    // A page's own answers and notifications are no requests.
    if (!('method' in data) && ('result' in data || 'error' in data)) return;
    const id = typeof data.id === 'number' || typeof data.id === 'string' ? data.id : null;
    if (length > MAX_MESSAGE) return refuse(id, CODE.notAllowed, 'message is over 1 MiB');
    if (id === null || data.jsonrpc !== '2.0' || typeof data.method !== 'string' ||
      (data.params !== undefined && data.params !== null && !isObject(data.params))) {
      return refuse(id, CODE.invalid, 'a JSON-RPC 2.0 request is expected');
    }
    const method = methods[data.method];
    if (!Object.hasOwn(methods, data.method)) return refuse(id, CODE.noMethod, `no method ${data.method}`);
    if (!initialized && data.method !== 'ui/initialize') return refuse(id, CODE.notAllowed, 'call ui/initialize first');
    if (inFlight >= MAX_IN_FLIGHT) return refuse(id, CODE.notAllowed, 'too many requests at once');
    inFlight += 1;
    try {
      answer(id, await method(isObject(data.params) ? data.params : {}));
    } catch (err) {
      if (err instanceof PageError) refuse(id, err.code, err.message || 'request failed');
      else refuse(id, CODE.failed, (err && err.message) || 'request failed');
    } finally {
      inFlight -= 1;
    }
  };
  win.addEventListener('message', onMessage);

  const themeChanged = () => {
    const theme = currentTheme(win);
    const text = JSON.stringify(theme);
    if (text === lastTheme) return;
    lastTheme = text;
    notify('ui/themeChanged', theme);
  };
  const setVisible = (on) => {
    if (Boolean(on) === visible) return;
    visible = Boolean(on);
    notify('ui/visibilityChanged', { visible });
  };
  const onVisibility = () => setVisible(doc.visibilityState !== 'hidden');
  if (typeof doc.addEventListener === 'function') doc.addEventListener('visibilitychange', onVisibility);
  let observer = null;
  if (typeof win.MutationObserver === 'function' && doc.documentElement) {
    observer = new win.MutationObserver(themeChanged);
    observer.observe(doc.documentElement, { attributes: true, attributeFilter: ['data-theme', 'style'] });
  }
  let query = null;
  try {
    query = win.matchMedia ? win.matchMedia('(prefers-color-scheme: dark)') : null;
    if (query && typeof query.addEventListener === 'function') query.addEventListener('change', themeChanged);
  } catch {
    query = null;
  }

  return {
    size,
    themeChanged,
    setVisible,
    detach() {
      detached = true;
      if (typeof win.removeEventListener === 'function') win.removeEventListener('message', onMessage);
      if (typeof doc.removeEventListener === 'function') doc.removeEventListener('visibilitychange', onVisibility);
      if (observer) observer.disconnect();
      if (query && typeof query.removeEventListener === 'function') query.removeEventListener('change', themeChanged);
      note.remove ? note.remove() : null;
      dialogs.remove ? dialogs.remove() : null;
    },
  };
}
