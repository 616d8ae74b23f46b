// Clipboard reads in the guest browser follow real user actions only. An
// isolated world of each page ("clipboard-guard") watches trusted pointer
// presses and paste keys and tells the controller through the binding
// "clipboardUserAction" (no data); the controller then lets the page's
// origin read the clipboard for a short window and denies it again after.
// No clipboard content passes through here.
export const WORLD = 'clipboard-guard';
export const BINDING = 'clipboardUserAction';
const WINDOW_MS = 3000;

export const GUARD_SOURCE = `(() => {
  if (window.__clipboardGuard) return;
  window.__clipboardGuard = true;
  const tell = () => { try { ${'${BINDING}'}(''); } catch (e) { /* the controller is gone */ } };
  document.addEventListener('pointerdown', (e) => { if (e.isTrusted) tell(); }, true);
  document.addEventListener('keydown', (e) => {
    if (e.isTrusted && (e.ctrlKey || e.metaKey) && (e.key === 'v' || e.key === 'V')) tell();
  }, true);
})()`.replace('${BINDING}', BINDING);

function originOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : '';
  } catch {
    return '';
  }
}

export class ClipboardGuard {
  constructor(call, options = {}) {
    this.call = call;
    this.windowMs = options.windowMs || WINDOW_MS;
    this.open = new Map(); // origin + context -> timer
  }

  async attach(sessionId) {
    await this.call('Runtime.addBinding', { name: BINDING, executionContextName: WORLD }, sessionId);
    await this.call('Page.addScriptToEvaluateOnNewDocument', { source: GUARD_SOURCE, worldName: WORLD,
      runImmediately: true }, sessionId);
  }

  async set(origin, contextId, setting) {
    const params = { permission: { name: 'clipboard-read' }, setting, origin };
    if (contextId) params.browserContextId = contextId;
    await this.call('Browser.setPermission', params).catch(() => {});
  }

  // A page's origin: reads denied until the user acts.
  async seen(info) {
    const origin = originOf(info && info.url);
    if (!origin || this.open.has(origin + '\0' + (info.browserContextId || ''))) return;
    await this.set(origin, info.browserContextId, 'denied');
  }

  // Runtime.bindingCalled of a tab: a real user action.
  async action(info, name) {
    if (name !== BINDING) return false;
    const origin = originOf(info && info.url);
    if (!origin) return false;
    const key = origin + '\0' + (info.browserContextId || '');
    clearTimeout(this.open.get(key));
    await this.set(origin, info.browserContextId, 'granted');
    const timer = setTimeout(() => {
      this.open.delete(key);
      this.set(origin, info.browserContextId, 'denied');
    }, this.windowMs);
    timer.unref?.();
    this.open.set(key, timer);
    return true;
  }
}
