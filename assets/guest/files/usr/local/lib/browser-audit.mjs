// The browser audit behind the controller's /audit: in a blank page of a
// disposable browser context, kept out of the tab list, it reads the
// browser's time zone (and the browser's canonical name of the expected
// one), its languages and platform and, when asked, the device
// observation. The network probe runs in that same fresh context, which
// never held the user's cookies: a browser context and its first page
// cost seconds on a slow guest, and the whole audit has to answer within
// the service's bound, so the next audit's context is made ahead of it.
import { OBSERVATION_EXPRESSION } from '/usr/local/lib/device-observation.mjs';

export const PROBE_ORIGIN = 'http://198.18.0.254';
const MAX_ZONE = 128;
const NAVIGATION_MS = 15000;
const FETCH_MS = 14000;

export const BAD_ZONE = '诊断时区无效';
export const NOT_DONE = '浏览器配置诊断未完成';

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

export function checkZone(zone) {
  if (zone === undefined || zone === '') return '';
  // eslint-disable-next-line no-control-regex
  if (typeof zone !== 'string' || zone.length > MAX_ZONE || /[\u0000-\u001f\u007f]/.test(zone)) throw failure(BAD_ZONE);
  return zone;
}

// hidden: { add(contextId), remove(contextId) } keeps the pages out of the
// tab list.
export class Audit {
  constructor(call, hidden, options = {}) {
    this.call = call;
    this.hidden = hidden;
    this.probeOrigin = options.probeOrigin || PROBE_ORIGIN;
    this.spare = null;  // a promise of the next audit's { browserContextId, sessionId }
  }

  // A fresh context with its blank page, kept out of the tab list.
  async open() {
    const { browserContextId } = await this.call('Target.createBrowserContext', { disposeOnDetach: false });
    this.hidden.add(browserContextId);
    try {
      const { targetId } = await this.call('Target.createTarget', { url: 'about:blank', browserContextId,
        background: true });
      const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
      return { browserContextId, sessionId };
    } catch (err) {
      await this.dispose(browserContextId);
      throw err;
    }
  }

  async dispose(browserContextId) {
    await this.call('Target.disposeBrowserContext', { browserContextId }).catch(() => {});
    this.hidden.remove(browserContextId);
  }

  // Makes the next audit's context and page ahead of it: on a slow guest
  // they take most of an audit's time. Each one serves a single audit and
  // is disposed after it, like one made on demand.
  prepare() {
    if (this.spare) return;
    const made = this.open();
    this.spare = made;
    made.catch(() => { if (this.spare === made) this.spare = null; });
  }

  async withPage(f) {
    let page = null;
    if (this.spare) {
      const ready = this.spare;
      this.spare = null;
      page = await ready.catch(() => null);
    }
    if (!page) page = await this.open();
    try {
      return await f(page.sessionId);
    } finally {
      await this.dispose(page.browserContextId);
      this.prepare();
    }
  }

  async evaluate(sessionId, expression, limit) {
    const r = await this.call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, timeout: limit },
      sessionId);
    if (r.exceptionDetails) throw failure(NOT_DONE);
    return r.result.value;
  }

  async run(body = {}) {
    const zone = checkZone(body.timezone);
    return this.withPage(async (session) => {
      const expression = `(() => {
        let expected = '';
        const zone = ${JSON.stringify(zone)};
        if (zone) {
          try { expected = new Intl.DateTimeFormat('en-US', { timeZone: zone }).resolvedOptions().timeZone; }
          catch (e) { return { badZone: true }; }
        }
        return { timezone: Intl.DateTimeFormat().resolvedOptions().timeZone, expected_timezone: expected,
          language: navigator.language, languages: [...navigator.languages], platform: navigator.platform };
      })()`;
      const value = await this.evaluate(session, expression, 5000).catch(() => null);
      if (!value || typeof value !== 'object') throw failure(NOT_DONE);
      if (value.badZone) throw failure(BAD_ZONE);
      if (body.device) value.device = await this.evaluate(session, OBSERVATION_EXPRESSION, 5000).catch(() => null);
      if (body.network) value.network = await this.probe(session);
      return value;
    });
  }

  // The check channel's exit answer, asked by the page of the audit's
  // context once it stands on the channel's origin.
  async probe(session) {
    try {
      await this.call('Page.enable', {}, session);
      let timer;
      const nav = await Promise.race([this.call('Page.navigate', { url: this.probeOrigin + '/' }, session),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('navigation timed out')), NAVIGATION_MS); })])
        .finally(() => clearTimeout(timer));
      if (nav.errorText) throw new Error(nav.errorText);
      const expression = `(async () => {
        const ctl = new AbortController();
        const timer = setTimeout(() => ctl.abort(), ${FETCH_MS});
        try {
          const r = await fetch('/egress', { cache: 'no-store', credentials: 'omit', signal: ctl.signal });
          const body = await r.json();
          return { ...(body && typeof body === "object" && !Array.isArray(body) ? body : {}), status: r.status };
        } finally { clearTimeout(timer); }
      })()`;
      const value = await this.evaluate(session, expression, FETCH_MS + 1000);
      if (!value || typeof value.status !== 'number') throw new Error('no probe answer');
      return value;
    } catch {
      return { status: 0, error: 'probe_unavailable' };
    }
  }
}
