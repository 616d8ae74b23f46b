// A guest display in the page: the RFB client of Debian's noVNC
// (novnc/core/rfb.js, embedded with the page) on a display stream of the
// service (a WebSocket that carries the raw bytes of a VNC connection in
// the guest; /api/vnc for the environment browser's display). A display
// that asks for a password gets it from an optional credentials route
// (GET, answering {"password"}). With an optional resize route the guest
// display follows the view: after the view's size changes (debounced, and
// only when the asked size changed) the page posts {width, height, scale}:
// the view's CSS size times the device pixel ratio, within the sizes the
// service takes, and that ratio as the density. A stream that ends is
// opened again after a pause that starts at 1.5 s and doubles up to 30 s.
// Texts from the service are shown as text. The workbench's section of the
// environment browser's display shows it on demand: the guest shows a
// display only while somebody watches it.
import { button, el, getJSON, postJSON } from './session.js';
import { retryDelay, socketURL } from './stream-socket.js';

export { retryDelay } from './stream-socket.js';

export const TEXT = {
  browserDisplay: '环境浏览器画面',
  show: '显示画面',
  hide: '隐藏画面',
  connecting: '正在连接画面…',
  reconnecting: '画面连接已断开，正在重新连接…',
  passwordFailed: '无法读取画面密码',
};

export const RESIZE_DEBOUNCE_MS = 300;
const MIN_WIDTH = 320;
const MIN_HEIGHT = 240;
const MAX_SIDE = 8192;

// The resize body for a view of cssWidth x cssHeight CSS pixels at this
// device pixel ratio, or null for a view that shows nothing (hidden).
export function displaySize(cssWidth, cssHeight, ratio) {
  if (!(cssWidth > 0) || !(cssHeight > 0)) return null;
  const r = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  const scale = Math.min(4, Math.max(0.75, Math.round(r * 100) / 100));
  const side = (v, min) => Math.min(MAX_SIDE, Math.max(min, Math.round(v * r)));
  return { width: side(cssWidth, MIN_WIDTH), height: side(cssHeight, MIN_HEIGHT), scale };
}

// Shows the display stream at options.path (default /api/vnc) in slot.
// options: credentialsPath, resizePath, viewOnly, RFB (the client class;
// noVNC's by default). Gives {view, state, stop}; state.connected is true
// while the display shows.
export async function mountDesktopView(win, slot, t, options = {}) {
  const doc = win.document;
  const path = options.path || '/api/vnc';
  const RFB = options.RFB || (await import('./novnc/core/rfb.js')).default;
  const view = el(doc, 'div', 'desktop-view');
  const screen = el(doc, 'div', 'desktop-view-screen');
  const status = el(doc, 'p', 'desktop-view-status', t(TEXT.connecting));
  view.append(screen, status);
  slot.append(view);

  const state = {
    rfb: null,
    connected: false,
    failures: 0,
    stopped: false,
    retryTimer: null,
    resizeTimer: null,
    asked: null, // the last resize body sent, as JSON text
    observer: null,
  };

  const askResize = async () => {
    state.resizeTimer = null;
    if (!options.resizePath || state.stopped) return;
    const rect = screen.getBoundingClientRect();
    const body = displaySize(rect.width, rect.height, win.devicePixelRatio);
    if (!body) return;
    const text = JSON.stringify(body);
    if (text === state.asked) return;
    state.asked = text;
    const r = await postJSON(win, options.resizePath, body);
    // A refused size is asked again with the next change.
    if (!r.ok && state.asked === text) state.asked = null;
  };
  const resized = () => {
    if (state.resizeTimer) win.clearTimeout(state.resizeTimer);
    state.resizeTimer = win.setTimeout(askResize, RESIZE_DEBOUNCE_MS);
  };

  const connect = () => {
    state.retryTimer = null;
    if (state.stopped) return;
    const rfb = new RFB(screen, socketURL(win, path), { shared: true });
    state.rfb = rfb;
    rfb.scaleViewport = true;
    rfb.resizeSession = false;
    rfb.viewOnly = options.viewOnly === true;
    rfb.addEventListener('connect', () => {
      if (state.rfb !== rfb) return;
      state.connected = true;
      state.failures = 0;
      status.hidden = true;
      // The guest display takes the view's size once it shows.
      state.asked = null;
      resized();
    });
    rfb.addEventListener('disconnect', () => {
      if (state.rfb !== rfb) return;
      state.rfb = null;
      state.connected = false;
      if (state.stopped) return;
      state.failures += 1;
      status.textContent = t(TEXT.reconnecting);
      status.hidden = false;
      state.retryTimer = win.setTimeout(connect, retryDelay(state.failures));
    });
    rfb.addEventListener('credentialsrequired', async () => {
      if (!options.credentialsPath) return rfb.disconnect();
      const r = await getJSON(win, options.credentialsPath);
      if (state.rfb !== rfb) return undefined;
      if (r.status !== 200 || !r.body || typeof r.body.password !== 'string') {
        status.textContent = t(TEXT.passwordFailed);
        status.hidden = false;
        return rfb.disconnect();
      }
      return rfb.sendCredentials({ password: r.body.password });
    });
  };

  if (options.resizePath && typeof win.ResizeObserver === 'function') {
    state.observer = new win.ResizeObserver(resized);
    state.observer.observe(screen);
  }
  connect();
  return {
    view,
    state,
    stop() {
      state.stopped = true;
      if (state.retryTimer) win.clearTimeout(state.retryTimer);
      if (state.resizeTimer) win.clearTimeout(state.resizeTimer);
      if (state.observer) state.observer.disconnect();
      const rfb = state.rfb;
      state.rfb = null;
      state.connected = false;
      if (rfb) rfb.disconnect();
      view.remove();
    },
  };
}

// The section of the environment browser's display (/api/vnc) in slot: a
// button shows the display and hides it again. Gives {section, view(),
// stop()}; stop() ends a shown display.
export function mountBrowserDisplay(win, slot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'browser-display-panel');
  const toggle = button(doc, t, TEXT.show, 'browser-display-toggle');
  const holder = el(doc, 'div', 'browser-display-view');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.browserDisplay)), toggle, holder);
  slot.append(section);
  let shown = null;
  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    try {
      if (shown) {
        shown.stop();
        shown = null;
        toggle.textContent = t(TEXT.show);
      } else {
        shown = await mountDesktopView(win, holder, t, { path: '/api/vnc' });
        toggle.textContent = t(TEXT.hide);
      }
    } finally {
      toggle.disabled = false;
    }
  });
  return {
    section,
    view: () => shown,
    stop() {
      if (shown) shown.stop();
      shown = null;
    },
  };
}
