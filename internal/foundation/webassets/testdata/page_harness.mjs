// Runs the pages' scripts under node with a small stand-in for the browser
// (document, location, history, fetch) and checks what they request and show.
//
//   node page_harness.mjs DIR CATALOGUE
//
// DIR holds the embedded "assets" folder and a package.json that marks its
// scripts as modules; CATALOGUE is the service's list of supported
// languages. Prints "PASS <case>" per case; exits non-zero on the first
// failure.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const dir = process.argv[2];
const catalogue = JSON.parse(readFileSync(process.argv[3], 'utf8'));
let instance = 0;

// Imports one of the page's modules (the shared instance the pages use).
const assetModule = (name) => import(pathToFileURL(path.join(dir, 'assets', name)).href);

class FakeElement {
  constructor(tag) {
    this.tag = tag;
    this.className = '';
    this.textContent = '';
    this.hidden = false;
    this.children = [];
    this.listeners = {};
    this.attributes = {};
    this.dataset = {};
    // An input's value is a text from the start, as in a browser.
    if (tag === 'input') this.value = '';
  }
  addEventListener(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  removeAttribute(name) {
    delete this.attributes[name];
  }
  focus() {}
  get classList() {
    const names = () => this.className.split(' ').filter(Boolean);
    return {
      contains: (c) => names().includes(c),
      toggle: (c, on = !names().includes(c)) => {
        this.className = names().filter((n) => n !== c).concat(on ? [c] : []).join(' ');
        return on;
      },
    };
  }
  // Runs the listeners of an event and waits for the ones that return a
  // promise.
  async dispatch(type) {
    await Promise.all((this.listeners[type] || []).map((l) => l({ type, target: this })));
  }
  append(...nodes) {
    for (const n of nodes) if (n && n.parentNode && n.parentNode !== this) n.remove();
    this.children.push(...nodes);
    for (const n of nodes) if (n) n.parentNode = this;
  }
  replaceChildren(...nodes) {
    for (const n of this.children) if (n) n.parentNode = null;
    this.children = nodes;
    for (const n of nodes) if (n) n.parentNode = this;
  }
  get childNodes() {
    return this.children;
  }
  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.children;
    const at = siblings.indexOf(this);
    if (at >= 0) siblings.splice(at, 1);
    this.parentNode = null;
  }
  prepend(node) {
    node.remove();
    this.children.unshift(node);
    node.parentNode = this;
  }
  after(node) {
    node.remove();
    const siblings = this.parentNode.children;
    siblings.splice(siblings.indexOf(this) + 1, 0, node);
    node.parentNode = this.parentNode;
  }
  // Every element below this one, depth first.
  *walk() {
    for (const child of this.children) {
      yield child;
      yield* child.walk();
    }
  }
  texts() {
    return [...this.walk()].filter((n) => n.textContent && !n.hidden).map((n) => n.textContent);
  }
  byClass(name) {
    return [...this.walk()].filter((n) => n.className.split(' ').includes(name));
  }
}

// A browser stand-in. routes maps "METHOD path" to {status, body} (body: an
// object for JSON, a string for text) or to 'throw' for a network failure.
function makeWindow(url, routes) {
  const u = new URL(url);
  const events = [];
  const root = new FakeElement('div');
  const win = {
    document: {
      documentElement: { lang: 'zh-CN', dir: '' },
      title: 'QuillBox',
      getElementById: (id) => (id === 'root' ? root : null),
      createElement: (tag) => new FakeElement(tag),
    },
    addEventListener() {},
    location: { pathname: u.pathname, search: u.search, hash: u.hash },
    history: {
      state: null,
      replaceState(state, title, to) {
        events.push({ kind: 'replace', to });
        const next = new URL(to, url);
        win.location = { pathname: next.pathname, search: next.search, hash: next.hash };
        globalThis.location = win.location;
      },
    },
    async fetch(p, init = {}) {
      const method = init.method || 'GET';
      events.push({ kind: 'fetch', method, path: p, init });
      let answer = routes[`${method} ${p}`];
      // A function answers from the request (its parsed JSON body).
      if (typeof answer === 'function') answer = answer(init.body ? JSON.parse(init.body) : undefined);
      if (answer === undefined && method === 'GET' && p.startsWith('/assets/')) {
        // The embedded files themselves, as the service serves them.
        try {
          answer = { status: 200, body: readFileSync(path.join(dir, p), 'utf8') };
        } catch {
          answer = { status: 404, body: '404 page not found\n' };
        }
      }
      if (answer === 'throw' || answer === undefined) throw new TypeError('Failed to fetch');
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      return {
        ok: answer.status >= 200 && answer.status < 300,
        status: answer.status,
        text: async () => text,
        json: async () => JSON.parse(text),
      };
    },
  };
  return { win, events, root };
}

// Lets pending promise callbacks and the page's follow-up requests run.
async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i++) await new Promise((done) => setTimeout(done, 0));
}

// The first element below root with the class, failing when there is none.
function one(root, name) {
  const [node] = root.byClass(name).filter((n) => !n.hidden);
  assert.ok(node, `no visible .${name}`);
  return node;
}

// Fills a form's inputs (by field name) and submits it.
async function submit(root, formClass, values) {
  const form = one(root, formClass);
  for (const [name, value] of Object.entries(values)) one(form, `field-${name}`).value = value;
  await form.dispatch('submit');
  await settle();
}

// An account report as GET /api/account gives it.
function report(fields = {}) {
  return {
    recovery_ready: true,
    exists: true,
    unlocked: true,
    username: 'ada',
    background_running: false,
    device_binding: 'd'.repeat(64),
    require_authentication: false,
    ...fields,
  };
}

// The requests of a window that reached the service, "METHOD path".
const asked = (events) =>
  events.filter((e) => e.kind === 'fetch' && !e.path.startsWith('/assets/')).map((e) => `${e.method} ${e.path}`);
const posted = (events, path) =>
  events.filter((e) => e.kind === 'fetch' && e.method === 'POST' && e.path === path).map((e) => JSON.parse(e.init.body));

const KEY = Array.from({ length: 8 }, (_, i) => `${i}A${i}B${i}C${i}D`.slice(0, 8)).join('-');

// Imports a fresh copy of a page script with win as the global window and
// waits for it to finish.
async function runPage(script, win) {
  for (const key of ['document', 'location', 'history', 'fetch', 'addEventListener', 'navigator', 'FileReader']) {
    Object.defineProperty(globalThis, key, { value: win[key], configurable: true, writable: true });
  }
  const url = pathToFileURL(path.join(dir, 'assets', script)).href + `?instance=${++instance}`;
  const page = await import(url);
  await page.ready;
  return page;
}

// A framed window for the native bridge: its parent records what is posted
// (structured-cloned, as a browser would), timers are fired by hand, and
// fetch answers from routes.
function bridgeWindow({ referrer = '', routes = {} } = {}) {
  const posted = [];
  const listeners = [];
  const timers = new Map();
  const fetched = [];
  const state = { posted, listeners, timers, fetched, lastTimer: 0, onPost: null };
  const parent = {
    postMessage(message, target) {
      posted.push({ message: structuredClone(message), target });
      if (state.onPost) state.onPost(message);
    },
  };
  state.win = {
    parent,
    document: { referrer },
    addEventListener(type, listener) {
      if (type === 'message') listeners.push(listener);
    },
    setTimeout(fn, ms) {
      state.lastTimer += 1;
      timers.set(state.lastTimer, { fn, ms });
      return state.lastTimer;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    async fetch(p, init = {}) {
      const method = init.method || 'GET';
      fetched.push(`${method} ${p} ${init.body}`);
      const answer = routes[`${method} ${p}`];
      if (!answer) throw new TypeError('Failed to fetch');
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      return { ok: answer.status >= 200 && answer.status < 300, status: answer.status, text: async () => text };
    },
  };
  state.deliver = (event) => listeners.forEach((l) => l(event));
  state.fire = (id) => {
    const t = timers.get(id);
    timers.delete(id);
    t.fn();
  };
  return state;
}

const TICKET = 'ab'.repeat(32);
const REFUSED = '访问凭证无效，请从 Tolv 应用重新打开。';

const cases = {
  async 'ticket redeemed before any API call, then dropped from the address'() {
    const { win, events, root } = makeWindow(`http://127.0.0.1:17777/?launch=1a2b3c4d#${TICKET}`, {
      'POST /api/session': { status: 200, body: { ok: true } },
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 404, body: '404 page not found\n' },
    });
    await runPage('workbench.js', win);
    const ordered = events;
    assert.deepEqual(
      ordered.map((e) => (e.kind === 'fetch' ? `${e.method} ${e.path}` : `replace ${e.to}`)),
      [
        'POST /api/session',
        'replace /',
        'GET /api/account',
        'GET /api/client/language',
        'GET /healthz',
        'GET /api/client/context',
        // Without an account of its own the page reads the saved hosts
        // beside the context.
        'GET /api/client/hosts',
        'GET /api/client/about',
        'GET /api/client/notifications',
      ],
    );
    const post = ordered[0].init;
    assert.deepEqual(JSON.parse(post.body), { token: TICKET });
    assert.equal(post.headers['Content-Type'], 'application/json');
    assert.equal(post.credentials, 'same-origin');
    assert.equal(globalThis.location.hash, '');
    assert.equal(globalThis.location.search, '');
    const values = root.byClass('status-value').map((n) => n.textContent);
    assert.deepEqual(values, ['运行中', '未连接']);
    assert.ok(root.texts().includes('QuillBox 工作台'));
    assert.ok(!root.texts().includes(REFUSED));
  },

  async 'the boot script\'s early redemption is the one the page takes'() {
    const { win, events } = makeWindow(`http://127.0.0.1:17777/?launch=1a2b3c4d#${TICKET}`, {
      'POST /api/session': { status: 200, body: { ok: true } },
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 404, body: '404 page not found\n' },
    });
    for (const key of ['location', 'history', 'fetch']) {
      Object.defineProperty(globalThis, key, { value: win[key], configurable: true, writable: true });
    }
    const { startTicketRedemption } = await assetModule('session.js');
    const early = startTicketRedemption(globalThis);
    assert.equal(startTicketRedemption(globalThis), early);
    await runPage('workbench.js', win);
    const posts = events.filter((e) => e.kind === 'fetch' && e.path === '/api/session');
    assert.equal(posts.length, 1);
    assert.deepEqual(await early, { ok: true, redeemed: true, message: '' });
    assert.equal(globalThis.location.hash, '');
  },

  async 'refused ticket shows the service text and is still dropped'() {
    const { win, events, root } = makeWindow(`http://127.0.0.1:17777/?launch=00ff00ff#${TICKET}`, {
      'POST /api/session': { status: 401, body: REFUSED + '\n' },
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 401, body: 'Unauthorized\n' },
    });
    await runPage('workbench.js', win);
    assert.ok(events.some((e) => e.kind === 'replace' && e.to === '/'));
    assert.ok(root.texts().includes(REFUSED));
    const values = root.byClass('status-value').map((n) => n.textContent);
    assert.deepEqual(values, ['运行中', '会话已失效，请从 Tolv 应用重新打开。']);
  },

  async 'without a ticket nothing is posted and the address stays'() {
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': {
        status: 200,
        body: { mode: 'remote', name: 'build-box', connection: { state: 'connected' } },
      },
    });
    await runPage('workbench.js', win);
    assert.deepEqual(
      events.map((e) => e.kind + ' ' + (e.path || e.to)),
      [
        'fetch /api/account',
        'fetch /api/client/language',
        'fetch /healthz',
        'fetch /api/client/context',
        'fetch /api/client/hosts',
        'fetch /api/client/about',
        'fetch /api/client/notifications',
      ],
    );
    const values = root.byClass('status-value').map((n) => n.textContent);
    assert.deepEqual(values, ['运行中', 'build-box · 已连接']);
  },

  async 'the update check runs only when asked; preferences are saved as changed'() {
    const head = 'c'.repeat(40);
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 404, body: '404 page not found\n' },
      'GET /api/client/about': {
        status: 200,
        body: { version: '0.2.5', commit: 'a'.repeat(40), modified: true },
      },
      'GET /api/client/notifications': {
        status: 200,
        body: { turn_completion: 'always', approval: 'off', sound: true },
      },
      'POST /api/client/about': {
        status: 200,
        body: {
          build: { version: '0.2.5', modified: false },
          source: { status: 'available', commit: head, aheadBy: 3 },
          release: { status: 'failed', error: '更新源请求受限，请稍后重试', retryAt: 'x' },
          checkedAt: '2026-05-28T20:26:40Z',
        },
      },
      'POST /api/client/notifications': {
        status: 200,
        body: { turn_completion: 'always', approval: 'unfocused', sound: true },
      },
    });
    await runPage('workbench.js', win);
    const posts = () => events.filter((e) => e.kind === 'fetch' && e.init.method === 'POST');
    assert.deepEqual(posts(), []);
    assert.ok(root.texts().includes('版本 0.2.5 · 提交 aaaaaaaaaaaa（含未提交的修改）'));
    const [turn] = root.byClass('pref-turn_completion');
    const [approval] = root.byClass('pref-approval');
    const [sound] = root.byClass('pref-sound');
    assert.equal(turn.value, 'always');
    assert.equal(approval.value, 'off');
    assert.equal(sound.checked, true);

    const [button] = root.byClass('about-check');
    assert.equal(button.textContent, '检查更新');
    await button.dispatch('click');
    assert.deepEqual(
      posts().map((e) => e.path),
      ['/api/client/about'],
    );
    assert.equal(root.byClass('about-source')[0].textContent, '源码：有新版本 · cccccccccccc · +3');
    assert.equal(
      root.byClass('about-release')[0].textContent,
      '发布版本：检查失败 · 更新源请求受限，请稍后重试',
    );

    approval.value = 'unfocused';
    await approval.dispatch('change');
    sound.checked = false;
    await sound.dispatch('change');
    const saved = posts().filter((e) => e.path === '/api/client/notifications');
    assert.deepEqual(
      saved.map((e) => JSON.parse(e.init.body)),
      [{ approval: 'unfocused' }, { sound: false }],
    );
    assert.equal(approval.value, 'unfocused');
  },

  async 'notification changes are saved one after the other'() {
    const stored = { turn_completion: 'off', approval: 'off', sound: true };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/client/notifications': { status: 200, body: stored },
    });
    // The service answers each save only when the test lets it.
    const held = [];
    const plain = win.fetch;
    win.fetch = (p, init = {}) => {
      if (init.method !== 'POST') return plain(p, init);
      events.push({ kind: 'fetch', method: 'POST', path: p, init });
      return new Promise((resolve) => {
        held.push(() => {
          Object.assign(stored, JSON.parse(init.body));
          const text = JSON.stringify(stored);
          resolve({ ok: true, status: 200, text: async () => text, json: async () => JSON.parse(text) });
        });
      });
    };
    await runPage('workbench.js', win);
    const settle = () => new Promise((done) => setTimeout(done, 0));
    const [turn] = root.byClass('pref-turn_completion');
    const [sound] = root.byClass('pref-sound');
    turn.value = 'always';
    turn.dispatch('change');
    sound.checked = false;
    sound.dispatch('change');
    await settle();
    assert.equal(held.length, 1, 'the second change waits for the first');
    held.shift()();
    await settle();
    // The first reply does not turn the switch back on meanwhile.
    assert.equal(sound.checked, false);
    assert.equal(held.length, 1);
    held.shift()();
    await settle();
    assert.deepEqual(stored, { turn_completion: 'always', approval: 'off', sound: false });
    assert.equal(turn.value, 'always');
    assert.equal(sound.checked, false);
  },

  async 'unreachable service'() {
    const { win, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /healthz': 'throw',
      'GET /api/client/context': 'throw',
    });
    await runPage('workbench.js', win);
    const values = root.byClass('status-value').map((n) => n.textContent);
    assert.deepEqual(values, ['无法访问', '无法访问']);
  },

  async 'connection line for each context reply'() {
    const { win } = makeWindow('http://127.0.0.1:17777/', {});
    const page = await runPage('workbench.js', win);
    const table = [
      [404, null, '未连接'],
      [423, null, '工作台已锁定'],
      [500, null, '读取失败'],
      [200, null, '读取失败'],
      [200, { mode: 'local', connection_id: 'local' }, '本机环境'],
      [200, { client_only: true, mode: 'local', connection_id: 'local' }, '未连接'],
      [200, { mode: 'none' }, '未连接'],
      [200, { mode: 'remote', connection: { state: 'connecting' } }, '正在连接'],
      [200, { mode: 'remote', name: 'h', connection: { state: 'failed' } }, 'h · 未连接'],
    ];
    for (const [status, body, want] of table) {
      assert.equal(page.describeConnection(status, body).text, want, `${status} ${JSON.stringify(body)}`);
    }
    assert.equal(page.describeService(200, { ready: false }).text, '尚未就绪');
  },

  async 'reporter texts: errors, reasons, resources, cut and well-formed'() {
    const r = await assetModule('reporter.js');
    const err = new TypeError('bad value');
    err.stack = 'TypeError: bad value\n    at f (x.js:1:2)';
    const table = [
      [r.describeReason(err), 'TypeError: bad value\nTypeError: bad value\n    at f (x.js:1:2)'],
      [r.describeReason('plain words'), 'plain words'],
      [r.describeReason({ code: 7 }), '异步操作发生异常，未收集原始对象'],
      [r.describeReason(undefined), '异步操作发生异常，未收集原始对象'],
      [r.describeReason(42), '异步操作发生异常，未收集原始对象'],
      [r.describeErrorEvent({ error: err, message: 'Uncaught TypeError' }), r.describeError(err)],
      [r.describeErrorEvent({ error: null, message: 'Script error.' }), 'Script error.'],
      [r.describeErrorEvent({ type: 'error' }), '界面资源加载失败'],
    ];
    for (const [got, want] of table) assert.equal(got, want);

    assert.equal(r.clip('x'.repeat(5000)).length, 4096);
    assert.equal(r.clip('x'.repeat(4096)), 'x'.repeat(4096));
    // A cut through a surrogate pair, and unpaired surrogates anywhere, do
    // not make a body that a JSON reader refuses.
    const cut = r.clip('x'.repeat(4095) + '😀');
    assert.equal(cut.length, 4096);
    assert.equal(cut.at(-1), '\uFFFD');
    assert.equal(r.clip('a\uDC00b\uD800'), 'a\uFFFDb\uFFFD');
    assert.equal(r.clip('ok 😀 ok'), 'ok 😀 ok');
  },

  async 'reporter budget, queue, order and retry'() {
    const r = await assetModule('reporter.js');
    let clock = 1_000_000;
    const timers = [];
    const posted = [];
    let answer = 200;
    const win = {
      async fetch(p, init) {
        assert.equal(p, '/api/diagnostics/events');
        assert.equal(init.method, 'POST');
        assert.equal(init.headers['Content-Type'], 'application/json');
        const body = JSON.parse(init.body);
        posted.push({ body, status: answer });
        if (answer === 'throw') throw new TypeError('Failed to fetch');
        return { ok: answer >= 200 && answer < 300, status: answer };
      },
    };
    const rep = r.createReporter(win, {
      now: () => clock,
      setTimeout: (fn, ms) => timers.push({ fn, ms }),
    });
    const settle = () => new Promise((done) => setTimeout(done, 0));

    // 20 reports in a window are taken and sent in order; the 21st is not.
    for (let i = 0; i < 20; i++) assert.equal(rep.report('frontend', `e${i}`), true);
    assert.equal(rep.report('frontend', 'e20'), false);
    for (let i = 0; i < 25; i++) await settle();
    assert.deepEqual(
      posted.map((p) => p.body.message),
      Array.from({ length: 20 }, (_, i) => `e${i}`),
    );
    assert.deepEqual(posted[0].body, { source: 'frontend', level: 'error', message: 'e0' });
    assert.deepEqual(rep.pending(), []);

    // Exactly 60 s after the window began still counts in it; later opens a
    // new one.
    clock += 60_000;
    assert.equal(rep.report('frontend', 'late'), false);
    clock += 1;
    posted.length = 0;
    answer = 429;
    assert.equal(rep.report('react', 'n0'), true);
    await settle();
    // Refused: kept, one retry planned 5 s later, nothing else sent.
    assert.equal(posted.length, 1);
    assert.equal(timers.length, 1);
    assert.equal(timers[0].ms, 5000);
    answer = 'throw';
    for (let i = 1; i < 25; i++) rep.report('frontend', `n${i}`);
    await settle();
    assert.equal(posted.length, 1, 'nothing is posted while a retry waits');
    // At most 20 wait.
    assert.equal(rep.pending().length, 20);
    assert.equal(rep.pending()[0].source, 'react');

    // The retry meets a network failure: still all kept, one more retry.
    timers.shift().fn();
    await settle();
    assert.equal(posted.length, 2);
    assert.equal(rep.pending().length, 20);
    assert.equal(timers.length, 1);

    // The service is back: the queue goes out in order and empties.
    answer = 200;
    posted.length = 0;
    timers.shift().fn();
    for (let i = 0; i < 25; i++) await settle();
    assert.deepEqual(
      posted.map((p) => p.body.message),
      Array.from({ length: 20 }, (_, i) => `n${i}`),
    );
    assert.deepEqual(rep.pending(), []);
    assert.equal(timers.length, 0);
  },

  async 'language bundles translate every text the pages show'() {
    const { LANGUAGES } = await assetModule('i18n.js');
    assert.deepEqual(
      LANGUAGES.map((l) => [l.id, l.name, l.rtl === true]),
      catalogue.map((l) => [l.id, l.name, l.rtl === true]),
    );
    const texts = new Set();
    const collect = (value) => {
      if (typeof value === 'string') texts.add(value);
      else if (value && typeof value === 'object') Object.values(value).forEach(collect);
    };
    for (const script of [
      'workbench.js',
      'session.js',
      'about.js',
      'account.js',
      'vault.js',
      'claude-accounts.js',
      'terminals.js',
      'token-usage.js',
      'appearance.js',
      'desktop-view.js',
      'desktops.js',
      'hosts.js',
      'connection.js',
      'mobile.js',
      'layout.js',
      'environment.js',
      'network.js',
      'projects.js',
      'safety.js',
      'host-tools.js',
      'phone.js',
      'machine.js',
      'conversations.js',
      'settings.js',
      'guest-profile.js',
      'browser-settings.js',
      'plugin-drafts.js',
      'plugin-page-host.js',
      'device-reset.js',
    ]) {
      const { win } = makeWindow('http://127.0.0.1:17777/', {});
      collect((await runPage(script, win)).TEXT);
    }
    const files = readdirSync(path.join(dir, 'assets', 'locales')).sort();
    const others = LANGUAGES.filter((l) => l.id !== 'zh-CN').map((l) => `${l.id}.json`);
    assert.deepEqual(files, others.sort());
    for (const file of files) {
      const bundle = JSON.parse(readFileSync(path.join(dir, 'assets', 'locales', file), 'utf8'));
      assert.deepEqual(Object.keys(bundle).sort(), [...texts].sort(), file);
      for (const [key, value] of Object.entries(bundle)) {
        assert.equal(typeof value, 'string', `${file}: ${key}`);
        assert.notEqual(value.trim(), '', `${file}: ${key}`);
      }
    }
  },

  async 'host form: the profile it saves and the field a refusal is about'() {
    const { profileFromForm, portValue, refusalField, hostAddress } = await assetModule('hosts.js');
    // The port: empty is the service's default, digits a number, anything
    // else goes as typed so that the service refuses it.
    assert.deepEqual(['', ' 2222 ', '0', 'abc', '22x'].map(portValue), [0, 2222, 0, 'abc', '22x']);
    const values = {
      name: 'box',
      host: 'box.lan',
      port: '2200',
      user: 'ada',
      platform: 'linux',
      kind: 'key_file',
      identity_file: '/home/ada/.ssh/id_ed25519',
      cert_file: '',
      agent_socket: '/tmp/agent.sock',
      executable: '',
      config_path: '/srv/tolv/config.json',
      host_ca_public_key: '',
    };
    assert.deepEqual(profileFromForm(values, null), {
      name: 'box',
      host: 'box.lan',
      port: 2200,
      user: 'ada',
      platform: 'linux',
      auth: { kind: 'key_file', identity_file: '/home/ada/.ssh/id_ed25519' },
      config_path: '/srv/tolv/config.json',
    });
    // An edit sends the pin and the id back: a save replaces the profile.
    const pin = { algorithm: 'ssh-ed25519', fingerprint: 'SHA256:' + 'A'.repeat(43) };
    const saved = { id: 'i'.repeat(36), host_key: pin, executable: 'tolv', name: 'old' };
    const edited = profileFromForm({ ...values, kind: 'agent', executable: '/opt/tolv' }, saved);
    assert.equal(edited.id, saved.id);
    assert.deepEqual(edited.host_key, pin);
    assert.deepEqual(edited.auth, { kind: 'agent', agent_socket: '/tmp/agent.sock' });
    assert.equal(edited.executable, '/opt/tolv');
    assert.equal(edited.name, 'box');
    // Refusals of the profile rules point at their fields.
    const cases = [
      ['请填写有效的主机名称', {}, 'name'],
      ['请填写主机名或 IP 地址', {}, 'host'],
      ['SSH 用户名或端口无效', { port: '22' }, 'user'],
      ['SSH 用户名或端口无效', { port: '70000' }, 'port'],
      ['SSH 用户名或端口无效', { port: 'x' }, 'port'],
      ['SSH 密钥文件需要使用本机绝对路径', {}, 'identity_file'],
      ['SSH 证书文件需要使用本机绝对路径', {}, 'cert_file'],
      ['云端 Tolv 程序需要使用绝对路径或 tolv', {}, 'executable'],
      ['云端配置文件需要使用绝对路径', {}, 'config_path'],
      ['SSH 主机 CA 公钥格式无效', {}, 'host_ca_public_key'],
      ['最多保存 100 台远程主机', {}, ''],
      ['', {}, ''],
    ];
    for (const [message, form, field] of cases) assert.equal(refusalField(message, form), field, message);
    assert.equal(hostAddress({ user: 'ada', host: '::1', port: 22 }), 'ada@[::1]:22');
    assert.equal(hostAddress({ user: 'ada', host: 'box' }), 'ada@box:22');
  },

  async 'connection: phases, what a failure asks, and the remote facts'() {
    const { phaseText, failurePrompt, remoteFacts, TEXT } = await assetModule('connection.js');
    const t = (text) => `<${text}>`;
    assert.equal(phaseText('ssh_auth'), TEXT.phases.ssh_auth);
    assert.equal(phaseText('cloud_upload_42', t), `<${TEXT.phases.cloud_upload}>42%`);
    assert.equal(phaseText('cloud_install', t), `<${TEXT.phases.cloud_install}>`);
    assert.equal(phaseText('something_new'), TEXT.connecting);
    assert.equal(phaseText(undefined), TEXT.connecting);
    const key = { algorithm: 'ssh-ed25519', fingerprint: 'SHA256:x' };
    assert.equal(failurePrompt({ error_code: 'host_key_unknown', host_key: key }), 'trust');
    assert.equal(failurePrompt({ error_code: 'host_key_changed', host_key: key }), 'trust');
    assert.equal(failurePrompt({ error_code: 'host_key_changed' }), '');
    assert.equal(failurePrompt({ error_code: 'passphrase_required' }), 'passphrase');
    assert.equal(failurePrompt({ error_code: 'identity_invalid' }), 'passphrase');
    assert.equal(failurePrompt({ error_code: 'deployment_required' }), 'deploy');
    assert.equal(failurePrompt({ error_code: 'ssh_auth_failed' }), '');
    assert.equal(failurePrompt(null), '');

    const context = {
      host_fingerprint: 'SHA256:pin',
      server_platform: 'linux',
      connection: { instance_id: 'c'.repeat(64), manifest: { version: '1.0', platform: 'linux', runtime: 'container' } },
    };
    const profile = { user: 'ada', host: 'box', port: 22 };
    // The remote status wins over the manifest; an environment flag shows.
    assert.deepEqual(
      remoteFacts(context, { version: '1.1', instance_id: 'd'.repeat(64), ready: false }, profile),
      [
        { label: TEXT.host, value: 'ada@box:22' },
        { label: TEXT.hostKey, value: 'SHA256:pin' },
        { label: TEXT.remoteService, value: '1.1' },
        { label: TEXT.system, value: 'linux · container' },
        { label: TEXT.instance, value: 'd'.repeat(64) },
        { label: TEXT.environment, value: TEXT.notReady },
      ],
    );
    // Without a status of its own the manifest speaks; nothing is invented.
    assert.deepEqual(remoteFacts({ connection: {} }, null, null), []);
    assert.deepEqual(
      remoteFacts(context, {}, null).map((f) => f.value),
      ['SHA256:pin', '1.0', 'linux · container', 'c'.repeat(64)],
    );
  },

  async 'page follows the stored language and switches it'() {
    const reply = (language, active) => ({ status: 200, body: { language, active, system: 'zh-CN' } });
    const routes = {
      'GET /api/client/language': reply('fr', 'fr'),
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 404, body: '404 page not found\n' },
      'GET /api/client/about': { status: 200, body: { version: '0.2.5', modified: false } },
      'GET /api/client/notifications': {
        status: 200,
        body: { turn_completion: 'off', approval: 'off', sound: true },
      },
      'POST /api/client/language': reply('ar', 'ar'),
    };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', routes);
    await runPage('workbench.js', win);
    // The account first, then the language and its bundle (the state reads
    // go out beside them).
    const first = ['/api/account', '/api/client/language', '/assets/locales/fr.json'];
    assert.deepEqual(
      events.map((e) => e.path).filter((p) => first.includes(p)),
      first,
    );
    assert.equal(events[0].path, '/api/account');
    assert.equal(win.document.documentElement.lang, 'fr');
    assert.equal(win.document.documentElement.dir, 'ltr');
    // The document keeps its own title ("QuillBox").
    assert.equal(win.document.title, 'QuillBox');
    assert.ok(root.texts().includes('Atelier QuillBox'));
    assert.ok(root.texts().includes('Version 0.2.5'));
    assert.ok(root.texts().includes('Rechercher des mises à jour'));
    const [select] = root.byClass('language-select');
    assert.equal(select.value, 'fr');
    assert.deepEqual(
      select.children.map((o) => o.value),
      ['system', ...catalogue.map((l) => l.id)],
    );
    assert.equal(select.children[0].textContent, 'Suivre le système');

    select.value = 'ar';
    await select.dispatch('change');
    const post = events.find((e) => e.method === 'POST' && e.path === '/api/client/language');
    assert.deepEqual(JSON.parse(post.init.body), { language: 'ar' });
    assert.equal(win.document.documentElement.lang, 'ar');
    assert.equal(win.document.documentElement.dir, 'rtl');
    assert.ok(root.texts().includes('حالة الخدمة'));
    assert.equal(root.byClass('language-select')[0].value, 'ar');

    // A refused choice keeps the page and shows the service's words.
    routes['POST /api/client/language'] = { status: 400, body: '请选择支持的界面语言。\n' };
    const [again] = root.byClass('language-select');
    again.value = 'ko';
    await again.dispatch('change');
    assert.equal(win.document.documentElement.lang, 'ar');
    assert.ok(root.texts().includes('请选择支持的界面语言。'));

    // "system" is drawn in the language the system gives.
    const sys = makeWindow('http://127.0.0.1:17777/', {
      ...routes,
      'GET /api/client/language': reply('system', 'zh-TW'),
    });
    await runPage('workbench.js', sys.win);
    assert.equal(sys.root.byClass('language-select')[0].value, 'system');
    assert.ok(sys.root.texts().includes('服務狀態'));

    // A host's name stays as it is; its state is translated.
    const remote = makeWindow('http://127.0.0.1:17777/', {
      ...routes,
      'GET /api/client/context': {
        status: 200,
        body: { mode: 'remote', name: 'build-box', connection: { state: 'connecting' } },
      },
    });
    await runPage('workbench.js', remote.win);
    assert.deepEqual(
      remote.root.byClass('status-value').map((n) => n.textContent),
      ['En cours d’exécution', 'build-box · Connexion en cours'],
    );
  },

  async 'render errors are reported as "react" and leave a notice'() {
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/client/context': { status: 404, body: '404 page not found\n' },
      // A commit that is not text breaks the drawing of the build line.
      'GET /api/client/about': { status: 200, body: { version: '1', commit: 5 } },
      'POST /api/diagnostics/events': { status: 200, body: { ok: true } },
    });
    await runPage('workbench.js', win);
    await new Promise((done) => setTimeout(done, 0));
    const reports = events.filter((e) => e.path === '/api/diagnostics/events');
    assert.equal(reports.length, 1);
    const body = JSON.parse(reports[0].init.body);
    assert.equal(body.source, 'react');
    assert.equal(body.level, 'error');
    assert.match(body.message, /^TypeError: /);
    assert.deepEqual(root.texts(), ['界面出现错误，请刷新页面。']);
  },

  async 'the about panel links the diagnostic bundle'() {
    const { win, root } = makeWindow('http://127.0.0.1:17777/', {});
    await runPage('workbench.js', win);
    const [link] = root.byClass('about-export');
    assert.equal(link.tag, 'a');
    assert.equal(link.href, '/api/diagnostics/export');
    assert.equal(link.download, 'tolv-diagnostics.zip');
    assert.equal(link.textContent, '导出诊断包');
  },

  async 'audio worklets: guest sound out, microphone in'() {
    const registered = {};
    globalThis.AudioWorkletProcessor = class {
      constructor() {
        this.port = { posted: [], onmessage: null, postMessage(m) { this.posted.push(m); } };
      }
    };
    globalThis.registerProcessor = (name, cls) => (registered[name] = cls);
    await assetModule('audio-output-worklet.js');
    await assetModule('audio-input-worklet.js');

    // Output: 48 kHz stereo s16le in, planar floats out, once 40 ms are in.
    const out = new registered['tolv-audio-output']();
    const block = () => [[new Float32Array(128), new Float32Array(128)]];
    const pcm = (frames, value) => {
      const buf = new ArrayBuffer(frames * 4 + 3); // a partial frame at the end
      const v = new DataView(buf);
      for (let i = 0; i < frames; i++) {
        v.setInt16(i * 4, value, true);
        v.setInt16(i * 4 + 2, -value, true);
      }
      return buf;
    };
    out.port.onmessage({ data: pcm(1000, 16384) });
    let [o] = block();
    assert.equal(out.process([], [o]), true);
    assert.ok(o[0].every((x) => x === 0), 'waits for 40 ms before playing');
    out.port.onmessage({ data: pcm(1000, 16384) });
    [o] = block();
    out.process([], [o]);
    assert.ok(o[0].every((x) => x === 0.5));
    assert.ok(o[1].every((x) => x === -0.5));
    // Drained: the rest of 2,000 frames, then silence.
    let played = 128;
    for (; played < 2000; played += 128) out.process([], block());
    [o] = block();
    out.process([], [o]);
    assert.ok(o[0].every((x) => x === 0));
    // Far more than fits: the newest 400 ms are kept.
    out.port.onmessage({ data: pcm(48000, 100) });
    assert.equal(out.size, 19200);

    // Input: mono mix, clamped, in 1,920-byte messages.
    const mic = new registered['tolv-audio-input']();
    const left = new Float32Array(128).fill(0.5);
    const right = new Float32Array(128).fill(1.5);
    for (let i = 0; i < 8; i++) mic.process([[left, right]]);
    assert.equal(mic.port.posted.length, 1);
    const frame = new DataView(mic.port.posted[0]);
    assert.equal(frame.byteLength, 1920);
    assert.equal(frame.getInt16(0, true), 32767);
    const quiet = new Float32Array(128).fill(-2);
    for (let i = 0; i < 7; i++) mic.process([[quiet]]);
    assert.equal(mic.port.posted.length, 2);
    assert.equal(new DataView(mic.port.posted[1]).getInt16(1918, true), -32768);
    assert.equal(mic.process([]), true);
  },

  async 'phone page redeems its ticket and shows its notice'() {
    const { win, events, root } = makeWindow(`http://127.0.0.1:17777/mobile.html#${TICKET}`, {
      'POST /api/session': { status: 200, body: { ok: true } },
    });
    const page = await runPage('mobile.js', win);
    assert.deepEqual(
      events.map((e) => e.kind + ' ' + (e.path || e.to)),
      ['fetch /api/session', 'replace /mobile.html', 'fetch /api/client/language'],
    );
    assert.ok(root.texts().includes(page.TEXT.notice));
    assert.ok(root.texts().includes('Claude Code · Tolv'));
  },

  async 'phone page follows the interface language'() {
    const { win, events, root } = makeWindow(`http://127.0.0.1:17777/mobile.html#${TICKET}`, {
      'POST /api/session': { status: 200, body: { ok: true } },
      'GET /api/client/language': {
        status: 200,
        body: { language: 'system', active: 'fa', system: 'fa' },
      },
    });
    await runPage('mobile.js', win);
    assert.ok(events.some((e) => e.path === '/assets/locales/fa.json'));
    assert.equal(win.document.documentElement.dir, 'rtl');
    assert.ok(root.texts().includes('Claude Code · Tolv'));
    assert.ok(
      root.texts().includes(
        'رابط تلفن همراه هنوز در دسترس نیست؛ لطفاً از میز کار در QuillBox روی رایانه استفاده کنید.',
      ),
    );

    // Without a session it asks nothing more and stays in the default.
    const refused = makeWindow(`http://127.0.0.1:17777/mobile.html#${TICKET}`, {
      'POST /api/session': { status: 401, body: REFUSED + '\n' },
    });
    await runPage('mobile.js', refused.win);
    assert.deepEqual(
      refused.events.map((e) => e.kind + ' ' + (e.path || e.to)),
      ['fetch /api/session', 'replace /mobile.html'],
    );
    assert.ok(refused.root.texts().includes(REFUSED));
  },
  async 'no account: the create form, the recovery key once, then the workbench'() {
    let account = report({ exists: false, unlocked: false, username: '', recovery_ready: false });
    const routes = {
      'GET /api/account': () => ({ status: 200, body: account }),
      'POST /api/account/create': (body) => {
        if (body.password !== body.confirm_password) return { status: 400, body: '两次密码不一致\n' };
        account = report();
        return { status: 200, body: { ...account, recovery_key: KEY } };
      },
      'GET /healthz': { status: 200, body: { ready: true } },
      'GET /api/vault': { status: 200, body: { entries: [], blocked: [] } },
    };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', routes);
    await runPage('workbench.js', win);
    // Nothing behind the lock is asked while the account is missing.
    assert.deepEqual(asked(events), ['GET /api/account']);
    assert.equal(one(root, 'panel-title').textContent, '创建工作台账户');

    await submit(root, 'account-create', { username: ' ada ', password: 'pw-1', confirm_password: 'pw-2' });
    assert.ok(root.texts().includes('两次密码不一致'));
    await submit(root, 'account-create', { username: ' ada ', password: 'pw-1', confirm_password: 'pw-1' });
    assert.deepEqual(posted(events, '/api/account/create').at(-1), {
      username: ' ada ',
      password: 'pw-1',
      confirm_password: 'pw-1',
    });
    // The key is shown with its copy button; the workbench waits for
    // "我已保存".
    assert.equal(one(root, 'recovery-key').textContent, KEY);
    let copied = '';
    globalThis.navigator = { clipboard: { writeText: async (text) => (copied = text) } };
    await one(root, 'recovery-copy').dispatch('click');
    assert.equal(copied, KEY);
    assert.ok(root.texts().includes('已复制'));
    assert.ok(!asked(events).includes('GET /healthz'));
    await one(root, 'recovery-saved').dispatch('click');
    await settle();
    assert.equal(one(root, 'panel-title').textContent, 'QuillBox 工作台');
    assert.ok(root.texts().includes('账户'));
    assert.ok(root.texts().includes('密码保险箱'));
    assert.ok(!root.texts().some((text) => text.includes(KEY)), 'the key is gone');
    assert.equal(root.byClass('recovery-key').length, 0);
  },

  async 'locked: unlock, its refusal, and the recovery reset with its new key'() {
    let account = report({ unlocked: false, require_authentication: true });
    const routes = {
      'GET /api/account': () => ({ status: 200, body: account }),
      'POST /api/account/unlock': (body) => {
        if (body.password !== 'right') return { status: 400, body: '密码不正确\n' };
        account = report();
        return { status: 200, body: account };
      },
      'POST /api/account/recovery-reset': (body) =>
        body.recovery_key === KEY
          ? { status: 200, body: { ...account, recovery_key: 'NEW-' + KEY } }
          : { status: 400, body: '恢复密钥不正确或已失效，请核对保存的最新密钥\n' },
    };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', routes);
    await runPage('workbench.js', win);
    assert.equal(one(root, 'panel-title').textContent, '工作台已锁定');
    assert.ok(root.texts().includes('ada'));

    await submit(root, 'account-unlock', { password: 'wrong' });
    assert.ok(root.texts().includes('密码不正确'));
    assert.equal(one(root, 'field-password').value, '', 'the typed password is not kept');

    // The recovery reset: a refusal as the service words it, then the new
    // key once, then the unlock form again (the reset leaves it locked).
    await one(root, 'account-to-reset').dispatch('click');
    assert.equal(one(root, 'panel-title').textContent, '使用恢复密钥重设密码');
    await submit(root, 'account-reset', { recovery_key: 'nope', password: 'n', confirm_password: 'n' });
    assert.ok(root.texts().includes('恢复密钥不正确或已失效，请核对保存的最新密钥'));
    await submit(root, 'account-reset', { recovery_key: KEY, password: 'right', confirm_password: 'right' });
    assert.deepEqual(posted(events, '/api/account/recovery-reset').at(-1), {
      recovery_key: KEY,
      password: 'right',
      confirm_password: 'right',
    });
    assert.equal(one(root, 'recovery-key').textContent, 'NEW-' + KEY);
    await one(root, 'recovery-saved').dispatch('click');
    await settle();
    assert.ok(root.texts().includes('密码已重设，请用新密码解锁。'));
    assert.ok(!root.texts().some((text) => text.includes(KEY)));

    await submit(root, 'account-unlock', { password: 'right' });
    assert.equal(one(root, 'panel-title').textContent, 'QuillBox 工作台');
  },

  async 'a 423 from any route brings the lock screen back'() {
    let account = report();
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/account': () => ({ status: 200, body: account }),
      'GET /api/vault': { status: 200, body: { entries: [], blocked: [] } },
      'GET /api/client/about': () => {
        account = report({ unlocked: false });
        return { status: 423, body: 'Tolv 已锁定，请先登录\n' };
      },
    });
    await runPage('workbench.js', win);
    await settle();
    assert.equal(one(root, 'panel-title').textContent, '工作台已锁定');
    assert.ok(one(root, 'account-unlock'));
    // The vault was not drawn over the lock screen.
    assert.equal(root.byClass('vault-panel').length, 0);

    // A 423 while the report still says "open" (a route refused for another
    // reason) leaves the workbench as it is.
    account = report();
    const again = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/account': () => ({ status: 200, body: account }),
      'GET /api/vault': { status: 200, body: { entries: [], blocked: [] } },
      'GET /api/client/about': { status: 423, body: '请在电脑上使用\n' },
    });
    await runPage('workbench.js', again.win);
    await settle();
    assert.equal(one(again.root, 'panel-title').textContent, 'QuillBox 工作台');
    assert.equal(asked(again.events).filter((r) => r === 'GET /api/account').length, 2);
    assert.ok(!asked(events).includes('POST /api/account/lock'));
  },

  async 'account panel: profile and avatar, password, recovery key, devices, lock'() {
    let account = report({ devices: { biometric: 'b'.repeat(32), automatic: 'a'.repeat(32) } });
    const routes = {
      'GET /api/account': () => ({ status: 200, body: account }),
      'GET /api/vault': { status: 200, body: { entries: [], blocked: [] } },
      'POST /api/account/profile': (body) => {
        account = { ...account, username: body.username.trim(), avatar: body.avatar || undefined };
        return { status: 200, body: account };
      },
      'POST /api/account/password': { status: 400, body: '密码不正确\n' },
      'POST /api/account/recovery-generate': () => ({ status: 200, body: { ...account, recovery_key: KEY } }),
      'POST /api/account/device-revoke': (body) => {
        const devices = { ...account.devices };
        delete devices[body.kind];
        account = { ...account, devices };
        return { status: 200, body: account };
      },
      'POST /api/account/lock': () => {
        account = report({ unlocked: false, require_authentication: true });
        return { status: 200, body: account };
      },
    };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', routes);
    // A file reader that gives the file's own data URL.
    win.FileReader = class {
      readAsDataURL(file) {
        this.result = `data:${file.type};base64,QUJD`;
        queueMicrotask(() => this.onload());
      }
    };
    await runPage('workbench.js', win);
    const panel = one(root, 'account-panel');
    assert.equal(one(panel, 'field-username').value, 'ada');

    // Avatar: a GIF is refused on the page, a PNG is sent as a data URL.
    const file = one(panel, 'field-avatar');
    file.files = [{ type: 'image/gif' }];
    await file.dispatch('change');
    assert.ok(panel.texts().includes('请选择 PNG 或 JPEG 图片'));
    file.files = [{ type: 'image/png' }];
    await file.dispatch('change');
    await settle();
    assert.equal(one(panel, 'account-avatar').src, 'data:image/png;base64,QUJD');
    await submit(root, 'account-profile', { username: 'ada lovelace' });
    assert.deepEqual(posted(events, '/api/account/profile'), [
      { username: 'ada lovelace', avatar: 'data:image/png;base64,QUJD' },
    ]);
    assert.ok(root.texts().includes('已保存'));
    // The redrawn panel shows the stored avatar; removing it sends "".
    assert.equal(one(root, 'account-avatar').src, 'data:image/png;base64,QUJD');
    await one(root, 'account-avatar-remove').dispatch('click');
    assert.equal(root.byClass('account-avatar-remove').filter((n) => !n.hidden).length, 0);
    await submit(root, 'account-profile', {});
    assert.deepEqual(posted(events, '/api/account/profile').at(-1), { username: 'ada lovelace', avatar: '' });
    assert.equal(root.byClass('account-avatar').filter((n) => !n.hidden).length, 0);

    // A refused password change shows the service's words.
    await one(root, 'account-password-open').dispatch('click');
    await submit(root, 'account-password', { old_password: 'x', password: 'y', confirm_password: 'y' });
    assert.deepEqual(posted(events, '/api/account/password'), [
      { password: 'y', confirm_password: 'y', old_password: 'x' },
    ]);
    assert.ok(root.texts().includes('密码不正确'));

    // A new recovery key, shown once.
    await one(root, 'account-recovery-open').dispatch('click');
    await submit(root, 'account-recovery', { password: 'pw' });
    assert.deepEqual(posted(events, '/api/account/recovery-generate'), [{ password: 'pw' }]);
    assert.equal(one(root, 'recovery-key').textContent, KEY);
    await one(root, 'recovery-saved').dispatch('click');
    assert.ok(!root.texts().some((text) => text.includes(KEY)));

    // Devices, each with "关闭".
    assert.deepEqual(
      root.byClass('account-device-kind').map((n) => n.textContent),
      ['指纹登录', '自动登录'],
    );
    await root.byClass('account-device-off')[0].dispatch('click');
    await settle();
    assert.deepEqual(posted(events, '/api/account/device-revoke'), [{ kind: 'biometric' }]);
    assert.deepEqual(
      root.byClass('account-device-kind').map((n) => n.textContent),
      ['自动登录'],
    );

    await one(root, 'account-lock').dispatch('click');
    await settle();
    assert.equal(one(root, 'panel-title').textContent, '工作台已锁定');

    // A password-free account sets its first password without an old one.
    const free = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/account': { status: 200, body: report({ trusted_local: true, recovery_ready: false }) },
      'GET /api/vault': { status: 200, body: { entries: [], blocked: [] } },
      'POST /api/account/password': { status: 200, body: report() },
    });
    await runPage('workbench.js', free.win);
    const open = one(free.root, 'account-password-open');
    assert.equal(open.textContent, '设置密码');
    await open.dispatch('click');
    assert.equal(free.root.byClass('field-old_password').filter((n) => !n.hidden).length, 0);
    await submit(free.root, 'account-password', { password: 'p', confirm_password: 'p' });
    assert.deepEqual(posted(free.events, '/api/account/password'), [{ password: 'p', confirm_password: 'p' }]);
    assert.ok(free.root.texts().includes('密码已修改'));
  },

  async 'vault panel: list, add, edit, reveal, delete, unblock'() {
    const id = (c) => c.repeat(64);
    let vault = {
      entries: [{ id: id('1'), origin: 'https://example.com', username: 'ada', updated: '2026-03-01T08:15:30Z' }],
      blocked: ['https://blocked.example'],
    };
    const routes = {
      'GET /api/account': { status: 200, body: report() },
      'GET /api/vault': () => ({ status: 200, body: vault }),
      'POST /api/vault': (body) => {
        if (body.action === 'reveal') {
          return body.account_password === 'pw'
            ? { status: 200, body: { ok: true, password: 's3cret' } }
            : { status: 400, body: '密码不正确\n' };
        }
        if (body.action === 'save') {
          if (!body.entry.origin.startsWith('https://')) {
            return { status: 400, body: '密码保险箱只支持 HTTPS 网站地址\n' };
          }
          const entry = { ...body.entry, id: body.entry.id || id('2'), updated: '2026-03-02T00:00:00Z' };
          delete entry.password;
          vault = { ...vault, entries: [...vault.entries.filter((e) => e.id !== entry.id), entry] };
        }
        if (body.action === 'delete') vault = { ...vault, entries: vault.entries.filter((e) => e.id !== body.id) };
        if (body.action === 'unblock') vault = { ...vault, blocked: vault.blocked.filter((o) => o !== body.origin) };
        return { status: 200, body: { ok: true } };
      },
    };
    const { win, events, root } = makeWindow('http://127.0.0.1:17777/', routes);
    await runPage('workbench.js', win);
    const origins = () => root.byClass('vault-origin').map((n) => n.textContent);
    assert.deepEqual(origins(), ['https://example.com']);
    assert.deepEqual(root.byClass('vault-username').map((n) => n.textContent), ['ada']);
    assert.match(one(root, 'vault-updated').textContent, /^2026-03-0[12] \d\d:\d\d$/);
    assert.deepEqual(root.byClass('vault-blocked-origin').map((n) => n.textContent), ['https://blocked.example']);

    // Add: a refusal as worded by the service, then a saved entry.
    await one(root, 'vault-add').dispatch('click');
    await submit(root, 'vault-form', { origin: 'http://plain.example', username: 'bob', password: 'pw2' });
    assert.ok(root.texts().includes('密码保险箱只支持 HTTPS 网站地址'));
    await submit(root, 'vault-form', { origin: 'https://new.example', username: 'bob', password: 'pw2' });
    assert.deepEqual(posted(events, '/api/vault').at(-1), {
      action: 'save',
      entry: { id: '', origin: 'https://new.example', username: 'bob', password: 'pw2' },
    });
    assert.deepEqual(origins(), ['https://example.com', 'https://new.example']);
    assert.equal(root.byClass('vault-form').length, 0, 'the form closes');

    // Edit keeps the id; an empty password keeps the stored one.
    await root.byClass('vault-edit')[0].dispatch('click');
    assert.equal(one(root, 'field-origin').value, 'https://example.com');
    await submit(root, 'vault-form', { username: 'ada2' });
    assert.deepEqual(posted(events, '/api/vault').at(-1), {
      action: 'save',
      entry: { id: id('1'), origin: 'https://example.com', username: 'ada2', password: '' },
    });

    // Reveal asks for the account password; a wrong one shows the refusal.
    const row = () => root.byClass('vault-entry').find((r) => r.texts().includes('https://new.example'));
    await one(row(), 'vault-reveal').dispatch('click');
    await submit(row(), 'vault-reveal-form', { account_password: 'bad' });
    assert.ok(root.texts().includes('密码不正确'));
    await submit(row(), 'vault-reveal-form', { account_password: 'pw' });
    assert.deepEqual(posted(events, '/api/vault').at(-1), {
      action: 'reveal',
      id: id('2'),
      account_password: 'pw',
    });
    assert.equal(one(row(), 'vault-password').textContent, 's3cret');
    await one(row(), 'vault-reveal').dispatch('click');
    assert.equal(row().byClass('vault-password')[0].textContent, '', 'hiding drops it');

    // Delete asks once more on the same button.
    const del = one(row(), 'vault-delete');
    await del.dispatch('click');
    assert.equal(del.textContent, '确认删除');
    assert.equal(posted(events, '/api/vault').filter((b) => b.action === 'delete').length, 0);
    await del.dispatch('click');
    await settle();
    assert.deepEqual(posted(events, '/api/vault').at(-1), { action: 'delete', id: id('2') });
    assert.deepEqual(origins(), ['https://example.com']);

    await one(root, 'vault-unblock').dispatch('click');
    await settle();
    assert.deepEqual(posted(events, '/api/vault').at(-1), { action: 'unblock', origin: 'https://blocked.example' });
    assert.equal(root.byClass('vault-blocked-origin').length, 0);
  },

  async 'claude accounts panel: texts as text, join, switch, move, delete, refusals'() {
    const hostile = '<img src=x onerror=alert(1)>';
    const accounts = [
      {
        number: 1, id: 'a'.repeat(24), name: 'dev', label: hostile, source: 'default', enabled: false,
        status: 'ready', email: 'dev@example.com', organization: 'Org A', plan: 'max',
        quota: { five_hour: { used_percentage: 42.5, resets_at: 0 }, observed_at: 1 },
        usage_status: 'reported', notices: [{ id: 'n1', kind: 'link_conflict', message: hostile }],
      },
      { number: 2, id: 'b'.repeat(24), name: 'work', label: 'Work', source: 'managed', enabled: true, status: '' },
    ];
    const panel = () => ({
      scheduling: { mode: 'balanced', switch_policy: 'ask' },
      usage_panel_running: false,
      accounts,
      detection_status: 'unavailable',
      detection_error: hostile,
    });
    const posted = [];
    const routes = {
      'GET /api/claude-accounts': () => ({ status: 200, body: panel() }),
      'POST /api/claude-accounts': (body) => {
        posted.push(body);
        if (body.action === 'delete') return { status: 409, body: '请先结束该账号的登录或工作终端，再删除账号\n' };
        return { status: 200, body: panel() };
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    win.crypto = globalThis.crypto;
    win.TextEncoder = TextEncoder;
    const { mountClaudeAccounts, TEXT } = await runPage('claude-accounts.js', win);
    await mountClaudeAccounts(win, root, (x) => x);
    // Registry and guest texts are text: nothing becomes an element.
    assert.equal(one(root, 'claude-label').textContent, hostile);
    assert.equal(one(root, 'claude-account-notice').textContent, hostile);
    assert.equal(one(root, 'claude-detection-error').textContent, hostile);
    assert.equal([...root.walk()].filter((n) => n.tag === 'img').length, 0);
    assert.match(one(root, 'claude-five-hour').textContent, /42\.5%/);
    assert.equal(root.byClass('claude-account').length, 2);

    // Join sends the identity hash of the default login's account.
    await one(root, 'claude-join').dispatch('click');
    const { createHash } = await import('node:crypto');
    assert.deepEqual(posted.pop(), {
      action: 'join',
      identity: createHash('sha256').update('dev@example.com\nOrg A').digest('hex'),
    });
    // The switch, a move and the delete with its confirmation.
    const box = root.byClass('claude-enabled-box')[1];
    box.checked = false;
    await box.dispatch('change');
    assert.deepEqual(posted.pop(), { action: 'update', id: 'b'.repeat(24), enabled: false });
    await root.byClass('claude-down')[0].dispatch('click');
    await settle();
    assert.deepEqual(posted.pop(), {
      action: 'scheduling',
      scheduling: { mode: 'balanced', switch_policy: 'ask' },
      order: ['b'.repeat(24), 'a'.repeat(24)],
    });
    const remove = root.byClass('claude-delete')[1];
    await remove.dispatch('click');
    assert.equal(remove.textContent, TEXT.confirmRemove);
    assert.equal(posted.length, 0);
    await remove.dispatch('click');
    assert.deepEqual(posted.pop(), { action: 'delete', id: 'b'.repeat(24) });
    // The refusal is shown as the service wrote it.
    assert.equal(one(root, 'claude-notice').textContent, '请先结束该账号的登录或工作终端，再删除账号');
  },

  async 'a confirming button asks again before each action'() {
    const { win, root } = makeWindow('http://127.0.0.1:17777/', {});
    const { confirmButton } = await runPage('session.js', win);
    let ran = 0;
    const b = confirmButton(win.document, (x) => x, 'remove', 'really remove?', 'confirm-test', async () => {
      ran += 1;
    });
    root.append(b);
    await b.dispatch('click');
    assert.equal(b.textContent, 'really remove?');
    assert.equal(ran, 0);
    await b.dispatch('click');
    await settle();
    assert.equal(ran, 1);
    // Once the action has run, the button is back to its own text and the
    // next click only asks again.
    assert.equal(b.textContent, 'remove');
    await b.dispatch('click');
    await settle();
    assert.equal(ran, 1);
    assert.equal(b.textContent, 'really remove?');
    await b.dispatch('click');
    await settle();
    assert.equal(ran, 2);
  },

  async 'token usage panel: days and totals as text, switch, refresh, clear after confirmation'() {
    const hostile = '<img src=x onerror=alert(1)>';
    const acct = 'c'.repeat(24);
    const day = (source, client, input) => ({
      date: '2026-03-04', model: hostile, source, client,
      input_tokens: input, output_tokens: 2, cache_read_input_tokens: 3, cache_creation_input_tokens: 4, requests: 1,
    });
    let enabled = true;
    const view = () => ({
      enabled, cutoff: 0, available: true,
      snapshot: { version: 1, updated_at: 1772625600, timezone: 'UTC', today: '2026-03-04', cutoff: 0,
        pending: true, invalid_records: 2, days: [day('default', 'terminal', 10), day(acct, 'ide', 5)] },
      sources: { default: '默认配置（归属未核验）', unknown: '来源不明（重复历史）', [acct]: hostile },
    });
    const posted = [];
    const routes = {
      'GET /api/token-usage': () => ({ status: 200, body: view() }),
      'POST /api/token-usage': (body) => {
        posted.push(body);
        if (body.action === 'configure') enabled = body.enabled;
        if (body.action === 'refresh') return { status: 400, body: '暂时无法读取 Claude Code 用量，已保存的统计仍然保留\n' };
        return { status: 200, body: view() };
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    const { mountTokenUsage, TEXT } = await runPage('token-usage.js', win);
    await mountTokenUsage(win, root, (x) => x);
    assert.equal(root.byClass('token-usage-day').length, 2);
    assert.equal(root.byClass('token-usage-source')[1].textContent, hostile);
    assert.equal(root.byClass('token-usage-model')[0].textContent, hostile);
    assert.equal([...root.walk()].filter((n) => n.tag === 'img').length, 0);
    assert.equal(root.byClass('token-usage-client')[0].textContent, TEXT.clients.terminal);
    const total = root.byClass('token-usage-total')[0];
    assert.deepEqual(total.byClass('token-usage-count').map((n) => n.textContent), ['15', '4', '6', '8', '2']);
    assert.equal(one(root, 'token-usage-pending').textContent, TEXT.pending);

    const box = one(root, 'token-usage-enabled');
    box.checked = false;
    await box.dispatch('change');
    assert.deepEqual(posted.pop(), { action: 'configure', enabled: false });
    assert.equal(one(root, 'token-usage-refresh').disabled, true);
    const again = one(root, 'token-usage-enabled');
    again.checked = true;
    await again.dispatch('change');
    assert.deepEqual(posted.pop(), { action: 'configure', enabled: true });

    // A refusal is shown as the service wrote it.
    await one(root, 'token-usage-refresh').dispatch('click');
    await settle();
    assert.deepEqual(posted.pop(), { action: 'refresh' });
    assert.equal(one(root, 'token-usage-notice').textContent, '暂时无法读取 Claude Code 用量，已保存的统计仍然保留');

    const clear = one(root, 'token-usage-clear');
    await clear.dispatch('click');
    assert.equal(clear.textContent, TEXT.confirmClear);
    assert.equal(posted.length, 0);
    await clear.dispatch('click');
    assert.deepEqual(posted.pop(), { action: 'clear' });
  },

  async 'machine panel: a storage move and a resource restart each ask once more'() {
    const posted = [];
    const routes = {
      'GET /api/environment/storage': { status: 200, body: { directory: '/srv/old', suggested_directory: '/srv/new' } },
      'GET /api/environment/resources': { status: 200, body: { automatic: true } },
      'POST /api/environment/storage': (body) => {
        posted.push(['storage', body]);
        return { status: 409, body: '环境正在运行，请先停止\n' };
      },
      'POST /api/environment/resources': (body) => {
        posted.push(['resources', body]);
        return { status: 409, body: '环境正在执行其他操作\n' };
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    const { mountMachine, TEXT } = await runPage('machine.js', win);
    await mountMachine(win, root, (x) => x, null);
    const move = one(root, 'storage-move-submit');
    await one(root, 'storage-move').dispatch('submit');
    await settle();
    assert.equal(posted.length, 0);
    assert.equal(move.textContent, TEXT.confirmMove);
    await one(root, 'storage-move').dispatch('submit');
    await settle();
    assert.deepEqual(posted.pop(), ['storage', { directory: '/srv/new', previous: '/srv/old', migrate: false, missing: false }]);
    assert.equal(one(root, 'storage-notice').textContent, '环境正在运行，请先停止');
    assert.equal(move.textContent, TEXT.move);

    const apply = one(root, 'resources-apply');
    await apply.dispatch('click');
    assert.equal(posted.length, 0);
    assert.equal(apply.textContent, TEXT.confirmApply);
    await apply.dispatch('click');
    await settle();
    assert.deepEqual(posted.pop(), ['resources', {}]);
    assert.equal(one(root, 'resources-notice').textContent, '环境正在执行其他操作');
    assert.equal(apply.textContent, TEXT.applyResources);
  },

  async 'machine panel: a storage with a problem points to its rebuild in the Environment section'() {
    const table = [
      { name: 'healthy', reply: { status: 200, body: { directory: '/srv/env' } }, pointed: false, note: '' },
      { name: 'deleted', reply: { status: 200, body: { directory: '/srv/env', missing: true, error: '环境存储目录已被删除' } },
        pointed: true, note: '环境存储目录已被删除' },
      { name: 'missing', reply: { status: 200, body: { directory: '/srv/env', missing: true } }, pointed: true, note: '' },
      { name: 'recovery with its error', reply: { status: 200, body: { recovery: { required: true, error: '存储迁移未完成', repair_allowed: false } } },
        pointed: true, note: '存储迁移未完成' },
      { name: 'recovery', reply: { status: 200, body: { recovery: { required: true, repair_allowed: false } } },
        pointed: true, note: '环境存储待恢复' },
      { name: 'unreadable record', reply: { status: 400, body: '环境存储记录无法读取\n' }, pointed: true, note: '' },
      { name: 'unreachable service', reply: 'throw', pointed: false, note: '' },
    ];
    for (const c of table) {
      const { win, root } = makeWindow('http://127.0.0.1:17777/', {
        'GET /api/environment/storage': c.reply,
        'GET /api/environment/resources': { status: 200, body: { automatic: true } },
      });
      const { mountMachine, TEXT } = await assetModule('machine.js');
      const shown = [];
      await mountMachine(win, root, (x) => x, null, (id) => shown.push(id));
      const pointer = root.byClass('storage-rebuild-pointer')[0];
      assert.ok(pointer, c.name);
      assert.equal(!pointer.hidden, c.pointed, c.name);
      const note = root.byClass('storage-notice')[0];
      assert.equal(note.hidden ? '' : note.textContent, c.note, c.name);
      if (!c.pointed) continue;
      assert.ok(pointer.texts().includes(TEXT.rebuildPointer), c.name);
      const go = one(pointer, 'storage-rebuild-go');
      assert.equal(go.textContent, TEXT.goRebuild, c.name);
      await go.dispatch('click');
      assert.deepEqual(shown, ['environment'], c.name);
    }
  },

  async 'settings panel: the whole view sent with the changes, DNS check, probe, restore asked first'() {
    const view = {
      reuse_claude_login: false, keyboard: 'native', workspace: '', host_tools: true, timezone: 'Etc/UTC',
      locale: 'en_US.UTF-8', browser_language: 'en-US', auto_timezone: true, auto_language: false,
      dns_url: 'https://1.1.1.1/dns-query', dns_fallback_urls: [], dns_bootstrap_urls: ['https://9.9.9.9/dns-query'],
      dns_public_fallback: false, exit_policy: { mode: 'dynamic' }, project_file_cache: true,
      claude_terminal_command: 'claude',
    };
    const posted = [];
    const routes = {
      'GET /api/settings': { status: 200, body: view },
      'POST /api/settings/dns-check': (body) => {
        posted.push(['dns', body]);
        return { status: 200, body: { target: 'example.com', ok: false, endpoints: [
          { host: '1.1.1.1', role: 'primary', status: 'ok', addresses: ['<b>93.184.216.34</b>'], duration_ms: 3 },
          { host: '9.9.9.9', role: 'fallback', status: 'connection', detail: 'refused', duration_ms: 4 },
        ] } };
      },
      'POST /api/settings/probe': (body) => {
        posted.push(['probe', body]);
        return { status: 200, body: { ip: '203.0.113.5', country: 'Japan', city: 'Tokyo' } };
      },
      'POST /api/restore': (body) => {
        posted.push(['restore', body]);
        return { status: 400, body: '没有可恢复的配置\n' };
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    const { mountSettings, TEXT, listOf } = await runPage('settings.js', win);
    await mountSettings(win, root, (x) => x, null);
    assert.equal(one(root, 'settings-panel').dataset.loaded, 'true');
    assert.equal(one(root, 'field-timezone').value, 'Etc/UTC');
    assert.equal(one(root, 'field-dns_bootstrap_urls').value, 'https://9.9.9.9/dns-query');
    assert.deepEqual(listOf(' a \n\n b\n'), ['a', 'b']);

    // The DNS check sends the whole view with the form's changes, and
    // shows each server's outcome as text.
    one(root, 'field-timezone').value = ' Asia/Tokyo ';
    one(root, 'field-dns_fallback_urls').value = 'https://8.8.8.8/dns-query\n\n';
    await one(root, 'settings-dns-check').dispatch('click');
    await settle();
    const [kind, body] = posted.pop();
    assert.equal(kind, 'dns');
    assert.equal(body.timezone, 'Asia/Tokyo');
    assert.deepEqual(body.dns_fallback_urls, ['https://8.8.8.8/dns-query']);
    assert.equal(body.host_tools, true);
    assert.deepEqual(body.exit_policy, { mode: 'dynamic' });
    assert.equal(one(root, 'settings-notice').textContent, TEXT.dnsFailed);
    const lines = root.byClass('settings-dns-endpoint');
    assert.equal(lines.length, 2);
    assert.equal(lines[0].textContent, '1.1.1.1 · ok · <b>93.184.216.34</b>');
    assert.equal(lines[1].textContent, '9.9.9.9 · connection · refused');
    assert.equal([...root.walk()].filter((n) => n.tag === 'b').length, 0);

    await one(root, 'settings-probe').dispatch('click');
    await settle();
    assert.equal(posted.pop()[0], 'probe');
    assert.equal(one(root, 'settings-exit').textContent, `${TEXT.exit}：203.0.113.5 — Japan · Tokyo`);

    // The restore asks once more; its refusal is the service's text.
    const restore = one(root, 'settings-restore');
    await restore.dispatch('click');
    assert.equal(posted.length, 0);
    assert.equal(restore.textContent, TEXT.confirmRestore);
    await restore.dispatch('click');
    await settle();
    assert.deepEqual(posted.pop(), ['restore', {}]);
    assert.equal(one(root, 'settings-notice').textContent, '没有可恢复的配置');
    assert.equal(restore.textContent, TEXT.restore);
  },

  async 'guest profile panel: another view gets the refusal, the trusted one previews'() {
    const refused = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/environment/guest-profile': { status: 403, body: '请在已信任的 Tolv 窗口配置客机\n' },
    });
    const { mountGuestProfile, TEXT, profileLines } = await runPage('guest-profile.js', refused.win);
    await mountGuestProfile(refused.win, refused.root, (x) => x, null);
    assert.equal(one(refused.root, 'guest-profile-state').textContent, '请在已信任的 Tolv 窗口配置客机');
    assert.equal(refused.root.byClass('guest-profile-form')[0].hidden, true);

    const previewed = [];
    const drawn = { hostname: 'desk-7', username: 'robin07', browser_username: 'sage12', display_width: 1920,
      display_height: 1080, browser_width: 1280, browser_height: 720, audio_model: 'ur22c',
      audio_name: 'alsa_output.usb-Steinberg_UR22C_ABCDEFGH-00.analog-stereo', audio_description: 'Steinberg UR22C',
      extension_name: 'Tab Layout', webgl: 'native', canvas: 'native' };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', {
      'GET /api/environment/guest-profile': { status: 200, body: { profile: null, editable: true, container: false,
        audio_models: [{ id: 'ur22c', label: 'Steinberg UR22C' }] } },
      'POST /api/environment/guest-profile/preview': (body) => {
        previewed.push(body);
        return { status: 200, body: drawn };
      },
    });
    await mountGuestProfile(win, root, (x) => x, null);
    assert.equal(one(root, 'guest-profile-state').textContent, TEXT.none);
    one(root, 'field-guest_hostname').value = 'desk-7';
    await one(root, 'guest-profile-form').dispatch('submit');
    await settle();
    assert.equal(previewed.pop().hostname, 'desk-7');
    assert.equal(one(root, 'field-guest_username').value, 'robin07');
    assert.equal(one(root, 'guest-profile-notice').textContent, TEXT.previewed);
    const shown = root.byClass('guest-profile-value').map((n) => n.textContent);
    assert.ok(shown.includes('1920 × 1080'));
    assert.ok(shown.includes('/home/robin07'));
    assert.deepEqual(profileLines(null), []);
  },

  async 'terminals panel: listing, kinds, accounts as text, refusals as they come'() {
    const hostile = '<img src=x onerror=alert(1)>';
    const posted = [];
    let list = { status: 500, body: 'boom\n' };
    const routes = {
      'GET /api/terminals': () => list,
      'GET /api/claude-accounts': {
        status: 200,
        body: { accounts: [{ id: 'a'.repeat(24), number: 2, name: 'work', label: hostile, email: 'w@x.io' }, { number: 3 }] },
      },
      'POST /api/terminals': (body) => {
        posted.push(body);
        return { status: 409, body: '环境尚未就绪\n' };
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    const { mountTerminals, TEXT, streamURL } = await runPage('terminals.js', win);
    await mountTerminals(win, root, (x) => x);
    // A listing that fails says so; one that works shows the empty panel.
    assert.equal(one(root, 'terminals-notice').textContent, TEXT.readFailed);
    assert.equal(one(root, 'terminals-notice').hidden, false);

    list = { status: 200, body: [] };
    const { root: fresh, win: win2 } = makeWindow('http://127.0.0.1:17777/', routes);
    await mountTerminals(win2, fresh, (x) => x);
    assert.equal(fresh.byClass('terminals-notice')[0].hidden, true);
    assert.equal(one(fresh, 'terminals-empty').hidden, false);
    assert.equal(fresh.byClass('terminal-tab').length, 0);

    // The kinds, shell first; the account choice only for Claude Code, its
    // labels as text.
    const kind = one(fresh, 'field-kind');
    assert.deepEqual(kind.children.map((o) => o.value), ['shell', 'claude', 'claude-login']);
    assert.equal(fresh.byClass('terminals-account')[0].hidden, true);
    kind.value = 'claude';
    await kind.dispatch('change');
    await settle();
    assert.equal(one(fresh, 'terminals-account').hidden, false);
    const account = one(fresh, 'field-claude_account_id');
    assert.deepEqual(account.children.map((o) => o.value), ['', 'a'.repeat(24)]);
    assert.equal(account.children[0].textContent, TEXT.automatic);
    assert.equal(account.children[1].textContent, `#2 work ${hostile} w@x.io`);
    assert.equal([...fresh.walk()].filter((n) => n.tag === 'img').length, 0);

    // Creation sends the kind and the named account; a refusal is shown as
    // the service wrote it and adds no tab.
    account.value = 'a'.repeat(24);
    await one(fresh, 'terminals-create').dispatch('click');
    assert.deepEqual(posted.pop(), { kind: 'claude', claude_account_id: 'a'.repeat(24) });
    assert.equal(one(fresh, 'terminals-notice').textContent, '环境尚未就绪');
    assert.equal(fresh.byClass('terminal-tab').length, 0);
    kind.value = 'claude-login';
    await kind.dispatch('change');
    await one(fresh, 'terminals-create').dispatch('click');
    assert.deepEqual(posted.pop(), { kind: 'claude-login' });

    const plain = { location: { protocol: 'http:', host: '127.0.0.1:17777' } };
    assert.equal(streamURL(plain, 'ab12'), 'ws://127.0.0.1:17777/api/terminals/ab12/stream');
    assert.equal(streamURL({ location: { protocol: 'https:', host: 'h' } }, 'ab12'),
      'wss://h/api/terminals/ab12/stream');
    // A page bound to a connection of the desktop entry names it in the
    // stream's address: a WebSocket carries no header of the page's own.
    const session = await import(pathToFileURL(path.join(dir, 'assets', 'session.js')).href);
    const sockets = await import(pathToFileURL(path.join(dir, 'assets', 'stream-socket.js')).href);
    session.bindConnection(plain, 'c 1&x');
    assert.equal(streamURL(plain, 'ab12'), 'ws://127.0.0.1:17777/api/terminals/ab12/stream?connection=c%201%26x');
    assert.equal(sockets.socketURL(plain, '/api/vnc?display=2'), 'ws://127.0.0.1:17777/api/vnc?display=2&connection=c%201%26x');
    session.bindConnection(plain, '');
    assert.equal(sockets.socketURL(plain, '/api/vnc'), 'ws://127.0.0.1:17777/api/vnc');
  },

  async 'terminals panel: a project and its hand-over choice, and the hand-over dialog'() {
    const hiddenOf = (r, name) => r.byClass(name)[0].hidden;
    const conv = '2b000000-0000-4000-8000-000000000001';
    const posted = [];
    const asked = [];
    let reply = {
      session: { id: conv, account_switch: null },
      source_id: '2b000000-0000-4000-8000-0000000000c1',
      switch_policy: 'ask',
      candidates: [{ id: 'b'.repeat(24), label: '<b>目标</b>' }],
      supported: true,
      unopened: false,
    };
    let answer = () => ({ status: 200, body: reply });
    const routes = {
      'GET /api/terminals': { status: 200, body: [] },
      'GET /api/claude-accounts': { status: 200, body: { accounts: [] } },
      'GET /api/mobile/cli/projects': { status: 200, body: { projects: [{ path: '/work/A' }] } },
      'POST /api/terminals': (body) => {
        posted.push(body);
        return { status: 409, body: '环境尚未就绪\n' };
      },
      [`POST /api/cli/sessions/${conv}/account`]: (body) => {
        asked.push(body);
        return answer(body);
      },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    let uuids = 0;
    win.crypto = { randomUUID: () => `00000000-0000-4000-8000-00000000000${++uuids}` };
    const { mountTerminals, handoverDialog, TEXT } = await runPage('terminals.js', win);
    await mountTerminals(win, root, (x) => x);
    await settle();
    // The project list, the home folder first; the hand-over choice only
    // for Claude Code in a project, sent as a boolean when made.
    const kind = one(root, 'field-kind');
    const workspace = one(root, 'field-workspace');
    assert.deepEqual(workspace.children.map((o) => o.value), ['', '/work/A']);
    assert.equal(workspace.children[0].textContent, TEXT.home);
    assert.equal(hiddenOf(root, 'terminals-auto-handoff'), true);
    kind.value = 'claude';
    await kind.dispatch('change');
    await settle();
    assert.equal(hiddenOf(root, 'terminals-auto-handoff'), true);
    workspace.value = '/work/A';
    await workspace.dispatch('change');
    assert.equal(hiddenOf(root, 'terminals-auto-handoff'), false);
    const handoff = one(root, 'field-auto_handoff');
    assert.deepEqual(handoff.children.map((o) => o.value), ['', 'true', 'false']);
    await one(root, 'terminals-create').dispatch('click');
    assert.deepEqual(posted.pop(), { kind: 'claude', workspace: '/work/A' });
    handoff.value = 'false';
    await one(root, 'terminals-create').dispatch('click');
    assert.deepEqual(posted.pop(), { kind: 'claude', workspace: '/work/A', auto_handoff: false });
    handoff.value = 'true';
    kind.value = 'claude-login';
    await kind.dispatch('change');
    assert.equal(hiddenOf(root, 'terminals-workspace'), true);
    await one(root, 'terminals-create').dispatch('click');
    assert.deepEqual(posted.pop(), { kind: 'claude-login' });

    // The dialog of a conversation asks for its state at once.
    let closed = 0;
    const opened = handoverDialog(win, (x) => x, conv, () => { closed += 1; });
    await opened.ready;
    assert.deepEqual(asked.shift(), { action: 'inspect' });
    const dialog = opened.node;
    root.append(dialog);
    assert.equal(dialog.dataset.conversation, conv);
    assert.equal(one(dialog, 'field-policy').value, 'ask');
    const target = one(dialog, 'field-target');
    assert.deepEqual(target.children.map((o) => [o.value, o.textContent]), [['b'.repeat(24), '<b>目标</b>']]);
    assert.equal([...root.walk()].filter((n) => n.tag === 'b').length, 0);
    assert.equal(hiddenOf(dialog, 'handover-retry'), true);
    assert.equal(hiddenOf(dialog, 'handover-cancel'), true);
    // The policy is saved as chosen.
    one(dialog, 'field-policy').value = 'allow';
    reply = { ...reply, switch_policy: 'allow' };
    await one(dialog, 'handover-save-policy').dispatch('click');
    assert.deepEqual(asked.shift(), { action: 'policy', policy: 'allow' });
    // A switch needs the confirmation; a refused attempt sent again keeps
    // its request id, a new choice makes a new one.
    const start = one(dialog, 'handover-switch');
    assert.equal(start.disabled, true);
    one(dialog, 'field-confirm').checked = true;
    await one(dialog, 'field-confirm').dispatch('change');
    assert.equal(start.disabled, false);
    one(dialog, 'field-continue').checked = true;
    answer = () => ({ status: 409, body: '环境正在执行其他操作\n' });
    await start.dispatch('click');
    const first = asked.shift();
    assert.deepEqual(first, { action: 'switch', target: 'b'.repeat(24), request_id: '00000000-0000-4000-8000-000000000001',
      source_id: reply.source_id, confirm: true, continue: true });
    assert.equal(one(dialog, 'handover-notice').textContent, '环境正在执行其他操作');
    await start.dispatch('click');
    assert.equal(asked.shift().request_id, first.request_id);
    await one(dialog, 'field-continue').dispatch('change');
    await start.dispatch('click');
    assert.equal(asked.shift().request_id, '00000000-0000-4000-8000-000000000002');
    // A hand-over still preparing can be cancelled or retried with its own
    // id; one that is starting offers neither.
    answer = () => ({ status: 200, body: reply });
    reply = { ...reply, session: { id: conv, account_switch: { id: 'cccccccc-1111-4222-9333-444444444444',
      phase: 'preparing', target_label: '目标', error: '源账号未暂停' } } };
    await one(dialog, 'handover-save-policy').dispatch('click');
    asked.length = 0;
    assert.equal(one(dialog, 'handover-state').textContent, `目标 · ${TEXT.phases.preparing} · 源账号未暂停`);
    assert.equal(hiddenOf(dialog, 'handover-cancel'), false);
    assert.equal(hiddenOf(dialog, 'handover-retry'), false);
    assert.equal(hiddenOf(dialog, 'handover-switch'), true);
    one(dialog, 'field-confirm').checked = true;
    await one(dialog, 'field-confirm').dispatch('change');
    await one(dialog, 'handover-retry').dispatch('click');
    assert.equal(asked.shift().request_id, 'cccccccc-1111-4222-9333-444444444444');
    await one(dialog, 'handover-cancel').dispatch('click');
    assert.deepEqual(asked.shift(), { action: 'cancel', request_id: 'cccccccc-1111-4222-9333-444444444444' });
    reply = { ...reply, session: { id: conv, account_switch: { ...reply.session.account_switch, phase: 'starting', error: '' } } };
    await one(dialog, 'handover-save-policy').dispatch('click');
    assert.equal(hiddenOf(dialog, 'handover-cancel'), true);
    assert.equal(hiddenOf(dialog, 'handover-retry'), true);
    // A login change of the session is told beside the state.
    reply = { ...reply, session: { id: conv, account_switch: null, account_notice: '登录已变化' } };
    await one(dialog, 'handover-save-policy').dispatch('click');
    assert.equal(one(dialog, 'handover-state').textContent, '登录已变化');
    // A conversation that cannot be handed over says so and offers nothing.
    reply = { ...reply, supported: false, session: { id: conv, account_switch: null } };
    await one(dialog, 'handover-save-policy').dispatch('click');
    assert.equal(hiddenOf(dialog, 'handover-unsupported'), false);
    assert.equal(hiddenOf(dialog, 'handover-switch'), true);
    assert.equal(hiddenOf(dialog, 'handover-retry'), true);
    // Closing hands the dialog back to its owner.
    await one(dialog, 'handover-close').dispatch('click');
    assert.equal(closed, 1);
  },

  async 'claude accounts panel: the usage pass and listings only while visible'() {
    const fetched = [];
    const panel = { scheduling: { mode: 'balanced', switch_policy: 'ask' }, usage_panel_running: true,
      accounts: [], detection_status: 'offline' };
    const routes = {
      'GET /api/claude-accounts': () => { fetched.push('GET'); return { status: 200, body: panel }; },
      'GET /api/claude-accounts?panel=visible': () => { fetched.push('GET visible'); return { status: 200, body: panel }; },
      'POST /api/claude-accounts': (body) => { fetched.push(`POST ${body.action}`); return { status: 200, body: panel }; },
    };
    const { win, root } = makeWindow('http://127.0.0.1:17777/', routes);
    // A connected, visible page with timers fired by hand.
    const make = win.document.createElement;
    win.document.createElement = (tag) => Object.assign(make(tag), { isConnected: true });
    win.document.visibilityState = 'visible';
    const listeners = [];
    win.document.addEventListener = (type, l) => { if (type === 'visibilitychange') listeners.push(l); };
    const timers = new Map();
    let next = 0;
    win.setInterval = (fn, ms) => { timers.set(++next, { fn, ms }); return next; };
    win.clearInterval = (id) => timers.delete(id);
    const { mountClaudeAccounts, POLL_MS } = await runPage('claude-accounts.js', win);
    await mountClaudeAccounts(win, root, (x) => x);
    assert.deepEqual(fetched, ['GET', 'POST usage_panel']);
    assert.equal(timers.size, 1);
    assert.equal([...timers.values()][0].ms, POLL_MS);
    [...timers.values()][0].fn();
    await settle();
    assert.deepEqual(fetched.slice(2), ['GET visible']);
    // Hidden: the listings stop; shown again: one more usage pass.
    win.document.visibilityState = 'hidden';
    listeners.forEach((l) => l());
    assert.equal(timers.size, 0);
    win.document.visibilityState = 'visible';
    listeners.forEach((l) => l());
    await settle();
    assert.equal(timers.size, 1);
    assert.deepEqual(fetched.slice(3), ['POST usage_panel']);
  },

  async 'native bridge: origin normalisation and the allowed set'() {
    const { normalizeOrigin, allowedOrigins, SHELL_ORIGINS } = await assetModule('native-bridge.js');
    const table = [
      ['http://127.0.0.1:1435', 'http://127.0.0.1:1435'],
      ['  https://Quillbox.LOCALHOST/  ', 'https://quillbox.localhost'],
      ['https://a.example:443', 'https://a.example'],
      ['http://a.example:8080/', 'http://a.example:8080'],
      ['quillbox://localhost', 'quillbox://localhost'],
      ['https://bücher.example', 'https://xn--bcher-kva.example'],
      ['http://127.1:9000', 'http://127.0.0.1:9000'],
      ['', ''],
      ['   ', ''],
      [null, ''],
      [42, ''],
      ['*', ''],
      ['http://a.example, http://b.example', ''],
      ['http://a.example;', ''],
      ["http://a'.example", ''],
      ['http://a.example/path', ''],
      ['http://a.example/.', ''],
      ['http://a.example/?', ''],
      ['http://a.example#x', ''],
      ['http://user@a.example', ''],
      ['http://user:pw@a.example', ''],
      ['ftp://a.example', ''],
      ['file:///etc', ''],
      ['http:a.example', ''],
      ['javascript:alert(1)', ''],
    ];
    for (const [input, want] of table) {
      assert.equal(normalizeOrigin(input), want, JSON.stringify(input));
    }
    assert.deepEqual(
      allowedOrigins({ embed_origins: ['https://A.example/', 'https://a.example', 'bad/'] }),
      ['https://a.example'],
    );
    // The listed origins win over the built-in ones.
    assert.deepEqual(
      allowedOrigins({ embed_origins: ['http://127.0.0.1:5000'], cloud_meta: { managed_cloud: true } }),
      ['http://127.0.0.1:5000'],
    );
    assert.deepEqual(allowedOrigins({ embed_origins: [], cloud_meta: { managed_cloud: true } }), [
      ...SHELL_ORIGINS,
    ]);
    assert.deepEqual(allowedOrigins({ cloud_meta: { managed_cloud: 'true' } }), []);
    assert.deepEqual(allowedOrigins(null), []);
  },

  async 'native bridge: installing, posting, answers, timers'() {
    const { createNativeBridge, TEXT, SHORT_TIMEOUT_MS, LONG_TIMEOUT_MS } =
      await assetModule('native-bridge.js');
    const host = bridgeWindow({ referrer: '' });
    const bridge = createNativeBridge(host.win);
    // Not a managed cloud connection: nothing is installed.
    bridge.updateContext({ embed_origins: ['http://127.0.0.1:5000'], connection_id: 'c1' });
    assert.equal(host.win.tolvNativeBridge, undefined);
    assert.equal(host.listeners.length, 0);
    bridge.updateContext({
      embed_origins: ['http://127.0.0.1:5000', 'https://b.example'],
      cloud_meta: { managed_cloud: true },
      connection_id: 'c1',
    });
    bridge.updateContext({
      embed_origins: ['http://127.0.0.1:5000', 'https://b.example'],
      cloud_meta: { managed_cloud: true },
      connection_id: 'c1',
    });
    assert.equal(host.listeners.length, 1);
    const native = host.win.tolvNativeBridge;
    assert.equal(typeof native.postMessage, 'function');

    assert.equal(await native.postMessage({ action: 'workbenchReady' }), true);
    assert.equal(await native.postMessage({ action: 'appearance', x: 1 }), true);
    assert.equal(host.posted.length, 0);
    for (const bad of [{ action: '' }, { action: 7 }, {}, null, 'clipboardRead']) {
      await assert.rejects(native.postMessage(bad), { message: TEXT.invalidCall });
    }

    // No parent known yet: one post per allowed origin, one id.
    const first = native.postMessage({ action: 'clipboardRead', extra: 'kept' });
    assert.equal(host.posted.length, 2);
    assert.deepEqual(
      host.posted.map((p) => p.target),
      ['http://127.0.0.1:5000', 'https://b.example'],
    );
    const msg = host.posted[0].message;
    assert.match(msg.id, /^lm-1-\d{13}$/u);
    assert.deepEqual(msg, {
      source: 'plumo-cloud-workbench',
      type: 'native-request',
      id: msg.id,
      action: 'clipboardRead',
      payload: { extra: 'kept' },
    });
    assert.equal(host.timers.get(host.lastTimer).ms, SHORT_TIMEOUT_MS);

    // Ignored: another window, an origin outside the set, another source,
    // an unknown id.
    const answer = {
      source: 'plumo-cloud-host',
      type: 'native-response',
      id: msg.id,
      ok: true,
      result: 'r',
    };
    host.deliver({ source: {}, origin: 'http://127.0.0.1:5000', data: answer });
    host.deliver({ source: host.win.parent, origin: 'http://127.0.0.1:5001', data: answer });
    host.deliver({
      source: host.win.parent,
      origin: 'http://127.0.0.1:5000',
      data: { ...answer, source: 'plumo-cloud-workbench' },
    });
    host.deliver({
      source: host.win.parent,
      origin: 'http://127.0.0.1:5000',
      data: { ...answer, id: 'lm-9-1' },
    });
    assert.equal(bridge.pendingCount(), 1);
    assert.equal(bridge.parentOrigin(), 'http://127.0.0.1:5000');
    host.deliver({ source: host.win.parent, origin: 'http://127.0.0.1:5000/', data: answer });
    assert.equal(await first, 'r');
    assert.equal(host.timers.size, 0);

    // The parent is now known: one post to it only. Errors fall back to
    // the generic text.
    host.posted.length = 0;
    const second = native.postMessage({ action: 'chooseFolder', purpose: 'p' });
    assert.deepEqual(host.posted.map((p) => p.target), ['http://127.0.0.1:5000']);
    assert.match(host.posted[0].message.id, /^lm-2-/u);
    assert.equal(host.timers.get(host.lastTimer).ms, LONG_TIMEOUT_MS);
    host.deliver({
      source: host.win.parent,
      origin: 'http://127.0.0.1:5000',
      data: { ...answer, id: host.posted[0].message.id, ok: false, error: 7 },
    });
    await assert.rejects(second, { message: TEXT.failed });

    // The timer ends a call; its late answer changes nothing.
    host.posted.length = 0;
    const third = native.postMessage({ action: 'clipboardRevision' });
    host.fire(host.lastTimer);
    await assert.rejects(third, { message: TEXT.timedOut });
    host.deliver({
      source: host.win.parent,
      origin: 'http://127.0.0.1:5000',
      data: { ...answer, id: host.posted[0].message.id },
    });
    assert.equal(bridge.pendingCount(), 0);

    // A payload that cannot be cloned is never sent.
    await assert.rejects(native.postMessage({ action: 'x', f: () => 1 }), { message: TEXT.postFailed });
    assert.equal(bridge.pendingCount(), 0);
    assert.equal(host.timers.size, 0);

    // The remembered parent is dropped when it leaves the set; without
    // any allowed origin nothing can be asked.
    bridge.updateContext({ embed_origins: ['https://b.example'], cloud_meta: { managed_cloud: true } });
    assert.equal(bridge.parentOrigin(), '');
    bridge.updateContext({ cloud_meta: { managed_cloud: false } });
    await assert.rejects(native.postMessage({ action: 'clipboardRead' }), { message: TEXT.noHost });
  },

  async 'native bridge: referrer, own bridges and workspace meta'() {
    const { createNativeBridge } = await assetModule('native-bridge.js');
    const context = {
      embed_origins: ['http://127.0.0.1:5000'],
      cloud_meta: { managed_cloud: true, isp_region: 'a' },
    };
    const referred = bridgeWindow({ referrer: 'http://127.0.0.1:5000/shell/index.html?x=1' });
    const bridge = createNativeBridge(referred.win);
    bridge.updateContext(context);
    assert.equal(bridge.parentOrigin(), 'http://127.0.0.1:5000');
    const other = bridgeWindow({ referrer: 'http://127.0.0.1:6000/' });
    createNativeBridge(other.win).updateContext(context);
    other.win.tolvNativeBridge.postMessage({ action: 'clipboardRead' }).catch(() => {});
    assert.deepEqual(other.posted.map((p) => p.target), ['http://127.0.0.1:5000']);

    // Not framed, or a page with its own bridge: nothing of ours.
    const top = bridgeWindow({});
    top.win.parent = top.win;
    createNativeBridge(top.win).updateContext(context);
    assert.equal(top.win.tolvNativeBridge, undefined);
    const webkit = bridgeWindow({});
    webkit.win.webkit = { messageHandlers: { tolv: {} } };
    createNativeBridge(webkit.win).updateContext(context);
    assert.equal(webkit.win.tolvNativeBridge, undefined);
    assert.equal(webkit.listeners.length, 1);
    const own = bridgeWindow({});
    const theirs = { postMessage: async () => 'theirs' };
    own.win.tolvNativeBridge = theirs;
    createNativeBridge(own.win).updateContext(context);
    assert.equal(own.win.tolvNativeBridge, theirs);

    // workspace-meta merges (managed_cloud forced) and tells listeners.
    const seen = [];
    bridge.onWorkspaceMeta((m) => seen.push(m));
    const meta = (payload) =>
      referred.deliver({
        source: referred.win.parent,
        origin: 'http://127.0.0.1:5000',
        data: { source: 'plumo-cloud-host', type: 'workspace-meta', payload },
      });
    meta([1, 2]);
    meta({ validity_days: 3, managed_cloud: false, isp_region: 'b' });
    assert.deepEqual(seen, [{ managed_cloud: true, isp_region: 'b', validity_days: 3 }]);
    assert.deepEqual(bridge.cloudMeta(), { managed_cloud: true, isp_region: 'b', validity_days: 3 });
  },

  async 'native bridge: the native call and the connection it began on'() {
    const { createNativeBridge, TEXT, CONNECTION_CHANGED } = await assetModule('native-bridge.js');
    const managed = { embed_origins: ['http://127.0.0.1:5000'], cloud_meta: { managed_cloud: true } };
    const run = async ({ context, later, routes = {}, answer = { ok: true, result: 'done' } }) => {
      const host = bridgeWindow({ referrer: 'http://127.0.0.1:5000/', routes });
      const bridge = createNativeBridge(host.win, { readContext: async () => later });
      bridge.updateContext(context);
      host.onPost = (message) =>
        queueMicrotask(() =>
          host.deliver({
            source: host.win.parent,
            origin: 'http://127.0.0.1:5000',
            data: { source: 'plumo-cloud-host', type: 'native-response', id: message.id, ...answer },
          }),
        );
      return { host, result: bridge.call('quitNow', { a: 1, connection_id: 'spoofed' }) };
    };

    // The payload carries the current connection id.
    const remote = { ...managed, mode: 'remote', connection_id: 'conn-1' };
    const same = await run({ context: remote, later: remote });
    assert.equal(await same.result, 'done');
    assert.deepEqual(same.host.posted[0].message.payload, { a: 1, connection_id: 'conn-1' });
    assert.deepEqual(same.host.fetched, []);

    // A changed connection drops the answer.
    const moved = await run({ context: remote, later: { ...remote, connection_id: 'conn-2' } });
    await assert.rejects(moved.result, (err) => {
      assert.equal(err.message, TEXT.connectionChanged);
      assert.equal(err.code, CONNECTION_CHANGED);
      return true;
    });

    // The service's own environment is locked first (423: already locked);
    // a client without an environment of its own is not.
    const local = { ...managed, mode: 'local', connection_id: 'local', client_only: false };
    for (const status of [200, 423]) {
      const locked = await run({
        context: local,
        later: local,
        routes: { 'POST /api/account/suspend': { status, body: {} } },
      });
      assert.equal(await locked.result, 'done');
      assert.deepEqual(locked.host.fetched, ['POST /api/account/suspend {}']);
    }
    const refused = await run({
      context: local,
      later: local,
      routes: { 'POST /api/account/suspend': { status: 500, body: '锁定失败\n' } },
    });
    await assert.rejects(refused.result, { message: '锁定失败' });
    assert.equal(refused.host.posted.length, 0);
    const withoutOwn = { ...local, client_only: true };
    const clientOnly = await run({ context: withoutOwn, later: withoutOwn });
    assert.equal(await clientOnly.result, 'done');
    assert.deepEqual(clientOnly.host.fetched, []);
  },

  // The guest's sound: a stream opens only for the format the worklets play,
  // and the microphone reaches the guest only between demand records true
  // and false.
  'audio opens streams only for the format it plays': async () => {
    const audio = await assetModule('audio.js');
    const world = audioWindow({
      'GET /api/audio': { status: 200, body: { format: 's16le', sample_rate: 44100, channels: 2 } },
      'GET /api/audio/input': { status: 200, body: { format: 'f32le', sample_rate: 48000, channels: 1 } },
    });
    assert.equal(await audio.startGuestSound(world.win), null);
    assert.equal(await audio.startGuestMicrophone(world.win), null);
    assert.equal(world.sockets.length, 0);
    // Before the environment is ready the plain GET is refused: no stream.
    const early = audioWindow({ 'GET /api/audio': { status: 409, body: '请先启动并更新 Tolv 环境\n' } });
    assert.equal(await audio.startGuestSound(early.win), null);
    assert.equal(early.sockets.length, 0);

    const ok = audioWindow({ 'GET /api/audio': { status: 200, body: audio.OUTPUT_FORMAT } });
    const sound = await audio.startGuestSound(ok.win);
    assert.ok(sound);
    assert.deepEqual(ok.sockets.map((s) => s.url), ['ws://127.0.0.1:8123/api/audio']);
    assert.deepEqual(ok.modules, ['/assets/audio-output-worklet.js']);
    const frame = new ArrayBuffer(3840);
    ok.sockets[0].onmessage({ data: '{"format":"s16le","sample_rate":48000,"channels":2}\n' });
    ok.sockets[0].onmessage({ data: frame });
    assert.deepEqual(ok.nodes[0].port.posted, [frame]);
  },

  'audio sends the microphone only while the guest records': async () => {
    const audio = await assetModule('audio.js');
    const world = audioWindow({ 'GET /api/audio/input': { status: 200, body: audio.INPUT_FORMAT } });
    const mic = await audio.startGuestMicrophone(world.win);
    assert.ok(mic);
    const socket = world.sockets[0];
    assert.equal(socket.url, 'ws://127.0.0.1:8123/api/audio/input');
    socket.onmessage({ data: '{"format":"s16le","sample_rate":48000,"channels":1,"demand":false}\n' });
    await settle();
    assert.equal(world.captures, 0, 'no microphone before a demand');
    socket.onmessage({ data: '{"demand":true}\n' });
    await settle();
    assert.equal(world.captures, 1);
    const node = world.nodes.find((n) => n.name === 'tolv-audio-input');
    const one = new ArrayBuffer(1920);
    node.port.onmessage({ data: one });
    socket.onmessage({ data: '{"demand":false}\n' });
    await settle();
    node.port.onmessage({ data: new ArrayBuffer(1920) });
    assert.deepEqual(socket.sent, [one]);
    assert.equal(world.stoppedTracks, 1, 'the microphone closes when the demand ends');
    // A new demand opens it again; the stream's end closes everything.
    socket.onmessage({ data: '{"demand":true}\n' });
    await settle();
    assert.equal(world.captures, 2);
    socket.onclose();
    await settle();
    assert.equal(world.stoppedTracks, 2);
    assert.ok(socket.closed);
  },

  // The clipboard channel: the hello's rules, serials and acks, guest text
  // into the host clipboard without echo, and reopening with a doubling
  // pause.
  'clipboard sync shares text both ways and reopens with a doubling pause': async () => {
    const sync = await assetModule('clipboard-sync.js');
    const hello = { version: 1, os: 'linux', session: 's1', formats: ['text', 'png', 'files'], available: true };
    assert.ok(sync.acceptHello(hello));
    for (const bad of [
      { ...hello, version: 2 },
      { ...hello, os: 'plan9' },
      { ...hello, session: '' },
      { ...hello, formats: ['text', 'png'] },
      { ...hello, available: false },
    ]) {
      assert.equal(sync.acceptHello(bad), false, JSON.stringify(bad));
    }
    assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map(sync.retryDelay), [1500, 3000, 6000, 12000, 24000, 30000, 30000]);

    const world = audioWindow({});
    const timers = [];
    world.win.setTimeout = (fn, ms) => timers.push({ fn, ms }) && timers.length;
    world.win.clearTimeout = (id) => {
      if (timers[id - 1]) timers[id - 1].fn = () => {};
    };
    const host = { revision: 1, text: 'host text', writes: [] };
    const call = async (action, payload) => {
      if (action === 'clipboardSyncRead') return { revision: host.revision, text: host.text };
      if (action === 'clipboardSyncWrite') {
        host.writes.push(payload.text);
        host.text = payload.text;
        host.revision += 1;
        return { revision: host.revision };
      }
      throw new Error(action);
    };
    const channel = sync.startClipboardSync(world.win, call);
    const first = world.sockets[0];
    assert.equal(first.url, 'ws://127.0.0.1:8123/api/clipboard');
    first.onmessage({ data: JSON.stringify({ hello }) });
    await settle();
    assert.deepEqual(first.sent.map((m) => JSON.parse(m)), [{ text: 'host text', serial: 1 }]);
    first.onmessage({ data: '{"ack":1}' });
    // A guest copy reaches the host clipboard and is not sent back.
    first.onmessage({ data: '{"text":"from the guest"}' });
    await settle();
    assert.deepEqual(host.writes, ['from the guest']);
    const last = (ms) => timers.filter((t) => t.ms === ms).pop();
    last(sync.POLL_MS).fn();
    await settle();
    assert.equal(first.sent.length, 1, 'the guest copy is not echoed');
    // A new host copy goes with the next serial.
    host.revision += 1;
    host.text = 'second';
    last(sync.POLL_MS).fn();
    await settle();
    assert.deepEqual(JSON.parse(first.sent[1]), { text: 'second', serial: 2 });
    // No ack within 8 s closes the channel; it reopens after 1.5 s, then 3 s.
    last(sync.ACK_TIMEOUT_MS).fn();
    assert.ok(first.closed);
    const retry = timers.filter((t) => t.ms === 1500);
    assert.equal(retry.length, 1);
    retry[0].fn();
    const second = world.sockets[1];
    second.onmessage({ data: JSON.stringify({ error: '剪贴板内容无法共享。' }) });
    assert.ok(second.closed, 'an error closes the channel');
    timers.find((t) => t.ms === 3000).fn();
    const third = world.sockets[2];
    // A hello the page does not accept closes it too.
    third.onmessage({ data: JSON.stringify({ hello: { ...hello, available: false } }) });
    assert.ok(third.closed);
    assert.ok(timers.some((t) => t.ms === 6000));
    channel.stop();
  },

  // The display viewer: the resize body from the view's size and pixel
  // ratio, asked after a pause and only when it changed, the password from
  // the credentials route, and reopening with a doubling pause.
  'desktop view asks for its size once per change and reopens with a doubling pause': async () => {
    const view = await assetModule('desktop-view.js');
    for (const [w, h, r, want] of [
      [800, 600, 1, { width: 800, height: 600, scale: 1 }],
      [800, 600, 1.5, { width: 1200, height: 900, scale: 1.5 }],
      [100, 50, 1, { width: 320, height: 240, scale: 1 }],
      [5000, 3000, 2, { width: 8192, height: 6000, scale: 2 }],
      [800, 600, 0.5, { width: 400, height: 300, scale: 0.75 }],
      [800, 600, 6, { width: 4800, height: 3600, scale: 4 }],
      [800, 600, undefined, { width: 800, height: 600, scale: 1 }],
      [0, 600, 1, null],
    ]) {
      assert.deepEqual(view.displaySize(w, h, r), want, `${w}x${h}@${r}`);
    }
    assert.deepEqual([1, 2, 3, 6, 7].map(view.retryDelay), [1500, 3000, 6000, 30000, 30000]);

    const resizes = [];
    const { win } = makeWindow('http://127.0.0.1:8123/', {
      'POST /api/claude-desktop/resize': (body) => {
        resizes.push(body);
        return { status: 200, body: { ok: true } };
      },
      'GET /api/claude-desktop/credentials': { status: 200, body: { password: 'secret 1' } },
    });
    win.location = new URL('http://127.0.0.1:8123/');
    win.devicePixelRatio = 2;
    let rect = { width: 640, height: 400 };
    const create = win.document.createElement;
    win.document.createElement = (tag) => {
      const node = create(tag);
      node.getBoundingClientRect = () => rect;
      node.remove = () => {};
      return node;
    };
    const timers = [];
    win.setTimeout = (fn, ms) => timers.push({ fn, ms }) && timers.length;
    win.clearTimeout = (id) => {
      if (timers[id - 1]) timers[id - 1].fn = () => {};
    };
    const observers = [];
    win.ResizeObserver = class {
      constructor(fn) {
        observers.push(fn);
      }
      observe() {}
      disconnect() {}
    };
    const clients = [];
    class FakeRFB {
      constructor(target, url, options) {
        Object.assign(this, { target, url, options, listeners: {}, sent: [], disconnected: false });
        clients.push(this);
      }
      addEventListener(type, fn) {
        (this.listeners[type] ||= []).push(fn);
      }
      emit(type) {
        return Promise.all((this.listeners[type] || []).map((fn) => fn({ type })));
      }
      sendCredentials(c) {
        this.sent.push(c);
      }
      disconnect() {
        this.disconnected = true;
      }
    }
    const shown = await view.mountDesktopView(win, new FakeElement('div'), (x) => x, {
      path: '/api/claude-desktop/vnc',
      credentialsPath: '/api/claude-desktop/credentials',
      resizePath: '/api/claude-desktop/resize',
      RFB: FakeRFB,
    });
    assert.equal(clients[0].url, 'ws://127.0.0.1:8123/api/claude-desktop/vnc');
    assert.equal(clients[0].scaleViewport, true);
    await clients[0].emit('credentialsrequired');
    assert.deepEqual(clients[0].sent, [{ password: 'secret 1' }]);
    await clients[0].emit('connect');
    assert.ok(shown.state.connected);
    // The size is asked after the pause, in device pixels with the ratio.
    const lastTimer = (ms) => timers.filter((x) => x.ms === ms).pop();
    await lastTimer(view.RESIZE_DEBOUNCE_MS).fn();
    await settle();
    assert.deepEqual(resizes, [{ width: 1280, height: 800, scale: 2 }]);
    // An unchanged view asks nothing; a changed one asks once, after the
    // last of several changes.
    observers[0]();
    await lastTimer(view.RESIZE_DEBOUNCE_MS).fn();
    await settle();
    assert.equal(resizes.length, 1);
    rect = { width: 700, height: 500 };
    observers[0]();
    observers[0]();
    for (const x of timers.filter((y) => y.ms === view.RESIZE_DEBOUNCE_MS)) await x.fn();
    await settle();
    assert.deepEqual(resizes.slice(1), [{ width: 1400, height: 1000, scale: 2 }]);
    // The stream ends: reopened after 1.5 s, then 3 s while it fails.
    await clients[0].emit('disconnect');
    assert.equal(shown.state.connected, false);
    lastTimer(1500).fn();
    assert.equal(clients.length, 2);
    await clients[1].emit('disconnect');
    lastTimer(3000).fn();
    assert.equal(clients.length, 3);
    shown.stop();
    assert.ok(clients[2].disconnected);
  },

  // The look: the effective variant, the page's style from a theme, and
  // the guest theme report only while the sync is on and only on a change
  // (also when the system's scheme flips under mode "system").
  'appearance applies the record and reports the variant only when it changes': async () => {
    const look = await assetModule('appearance.js');
    for (const [mode, dark, want] of [
      ['light', true, 'light'],
      ['dark', false, 'dark'],
      ['system', true, 'dark'],
      ['system', false, 'light'],
      ['sepia', false, 'light'],
    ]) {
      assert.equal(look.effectiveVariant({ mode }, dark), want, `${mode} ${dark}`);
    }
    const theme = (surface, ink) => ({
      preset: 'codex', accent: '#339cff', surface, ink, contrast: 60, opaqueWindows: false,
      fonts: { ui: 'Inter', code: 'x;}body{color:red' }, colors: { link: '#00ff00', bad: 'red' },
    });
    const record = {
      mode: 'system', lightTheme: theme('#ffffff', '#1a1c1f'), darkTheme: theme('#181818', '#ffffff'),
      uiFontSize: 16, codeFontSize: 12, pointerCursors: true, fontSmoothing: false,
      reducedMotion: 'on', syncGuestTheme: true, blurStatusNetwork: false,
    };
    const dark = look.styleOf(record, 'dark');
    assert.equal(dark['--panel'], '#181818');
    assert.equal(dark['--text'], '#ffffff');
    assert.equal(dark['color-scheme'], 'dark');
    assert.equal(dark['font-size'], '16px');
    assert.equal(dark['--font-ui'], 'Inter');
    assert.equal(dark['--font-code'], '', 'a font name that could end the declaration is dropped');
    assert.equal(dark['--color-link'], '#00ff00');
    assert.equal(dark['--color-bad'], undefined);
    assert.equal(look.styleOf(record, 'light')['--panel'], '#ffffff');
    const ids = ['theme-a'];
    assert.match(look.newThemeId(ids), /^[a-zA-Z0-9_-]{1,80}$/u);

    // A window with a colour scheme query and a recorded POST route.
    const posts = [];
    let schemeDark = false;
    const listeners = [];
    const props = new Map();
    const win = {
      document: {
        documentElement: {
          dataset: {},
          style: { setProperty: (k, v) => props.set(k, v), removeProperty: (k) => props.delete(k) },
        },
      },
      matchMedia: () => ({ matches: schemeDark, addEventListener: (_e, fn) => listeners.push(fn) }),
      fetch: async (p, init) => {
        posts.push([p, JSON.parse(init.body)]);
        return { status: 200, text: async () => '{"ok":true}' };
      },
    };
    const page = look.createAppearance(win);
    page.apply(record);
    await settle();
    assert.equal(win.document.documentElement.dataset.theme, 'light');
    assert.equal(props.get('--panel'), '#ffffff');
    assert.equal(win.document.documentElement.dataset.reducedMotion, 'on');
    assert.deepEqual(posts, [['/api/appearance/guest-theme', { variant: 'light' }]]);
    // The same variant again: nothing sent.
    page.apply({ ...record });
    await settle();
    assert.equal(posts.length, 1);
    // The system turns dark: the page follows and reports it.
    schemeDark = true;
    listeners.forEach((fn) => fn());
    await settle();
    assert.equal(props.get('--panel'), '#181818');
    assert.deepEqual(posts[1], ['/api/appearance/guest-theme', { variant: 'dark' }]);
    // With the sync off, a change is drawn but not reported.
    page.apply({ ...record, mode: 'light', syncGuestTheme: false });
    await settle();
    assert.equal(win.document.documentElement.dataset.theme, 'light');
    assert.equal(posts.length, 2);
    // Switched on again, the variant is reported anew.
    page.apply({ ...record, mode: 'light' });
    await settle();
    assert.deepEqual(posts[2], ['/api/appearance/guest-theme', { variant: 'light' }]);
  },

  // Pictures and file selections: which host content goes first, what a
  // guest picture or selection asks of the host clipboard, and the
  // hand-back of a selection that the clipboards no longer hold (but not
  // of one whose bridge session ended).
  async 'desktops panel: plugin apps, states, network notes and the clipboard slot'() {
    const { pluginApps, describeState, networkNote, clipboardSlot, instanceRoutes, TEXT } = await assetModule('desktops.js');
    // Only switched-on guest plugins contribute, in the reply's order; an
    // app without an id is skipped and one without a title shows its id.
    const reply = {
      plugins: [
        { name: 'commands', built_in: true },
        { name: 'host-kit', kind: 'host', contributes: { desktop_apps: [{ id: 'x', title: 'X' }] } },
        { name: 'off-kit', kind: 'guest', enabled: false, contributes: { desktop_apps: [{ id: 'y', title: 'Y' }] } },
        { name: 'viewer-kit', kind: 'guest', enabled: true,
          contributes: { desktop_apps: [{ id: 'viewer', title: '<b>V</b>' }, { title: 'no id' }, { id: 'notes' }] } },
      ],
    };
    assert.deepEqual(pluginApps(reply), [
      { plugin: 'viewer-kit', id: 'viewer', title: '<b>V</b>' },
      { plugin: 'viewer-kit', id: 'notes', title: 'notes' },
    ]);
    assert.deepEqual(pluginApps(null), []);
    const t = (x) => x;
    assert.deepEqual(
      [
        null,
        { installed: false, running: false, failed: false },
        { installed: true, version: '1.3', running: false, failed: false },
        { installed: true, version: '', running: false, failed: false },
        { installed: true, running: true, failed: false },
        { installed: true, running: false, failed: true },
        { installed: true, running: false, failed: true, failure_reason: 'oom-kill' },
      ].map((s) => describeState(t, s)),
      [
        [TEXT.checking, 'busy'],
        [TEXT.notInstalled, 'idle'],
        [`${TEXT.installed} 1.3 · ${TEXT.stopped}`, 'idle'],
        [`${TEXT.installed} · ${TEXT.stopped}`, 'idle'],
        [TEXT.running, 'good'],
        [TEXT.failed, 'bad'],
        [TEXT.oomKilled, 'bad'],
      ],
    );
    assert.deepEqual(
      [{ dedicated: false }, { dedicated: true }, { dedicated: true, proxy_node_id: 'n1' }].map(networkNote),
      ['', '已有手动网络', TEXT.accountExit],
    );
    assert.equal(instanceRoutes('default').path, '/api/claude-desktop/vnc');
    assert.equal(instanceRoutes('default').clipboardPath, '/api/clipboard');
    assert.equal(instanceRoutes('ab'.repeat(12)).action('stop'), `/api/desktop-instances/${'ab'.repeat(12)}/stop`);
    // The slot: one channel, the default one unless a shown desktop asks;
    // handing back returns to the latest one still asking.
    const log = [];
    const start = (_win, _call, path) => {
      log.push(`open ${path}`);
      return { stop: () => log.push(`stop ${path}`) };
    };
    const slot = clipboardSlot({}, null, start);
    const a = slot.use('/a');
    const b = slot.use('/b');
    a();
    a();
    assert.equal(slot.path(), '/b');
    b();
    assert.equal(slot.path(), '/api/clipboard');
    slot.use('/api/clipboard')();
    slot.stop();
    assert.deepEqual(log, [
      'open /api/clipboard', 'stop /api/clipboard', 'open /a', 'stop /a', 'open /b',
      'stop /b', 'open /api/clipboard', 'stop /api/clipboard',
    ]);
  },

  'clipboard sync carries pictures and file selections and hands back the old ones': async () => {
    const sync = await assetModule('clipboard-sync.js');
    const idA = '0f8fad5b-d9cb-469f-a165-70867728950e';
    const idB = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
    const png = 'iVBORw0KGgo=';
    for (const [read, want] of [
      [{ revision: 1, text: 'names', files: idA, png }, { files: idA }],
      [{ revision: 1, text: 'alt', png }, { png }],
      [{ revision: 1, text: '', png: 'not base64!' }, { text: '' }],
      [{ revision: 1, text: 'x', files: 'C:\\notes.txt' }, { text: 'x' }],
      [{ revision: 1, png: 'A'.repeat(sync.PNG_LIMIT + 4) }, null],
      [{ revision: 1 }, null],
      [null, null],
    ]) {
      assert.deepEqual(sync.hostContent(read), want, JSON.stringify(read).slice(0, 80));
    }
    for (const [message, want] of [
      [{ files: idB }, { files: idB }],
      [{ files: '../etc' }, null],
      [{ png }, { png }],
      [{ png: 'abc' }, null],
      [{ text: '' }, { text: '' }],
      [{ serial: 3 }, null],
    ]) {
      assert.deepEqual(sync.guestContent(message), want, JSON.stringify(message));
    }

    const world = audioWindow({});
    world.win.setTimeout = () => 0;
    world.win.clearTimeout = () => {};
    const host = { revision: 1, read: { text: 'plain' }, writes: [], released: [], reads: [] };
    const call = async (action, payload) => {
      if (action === 'clipboardSyncRead') {
        host.reads.push(payload);
        return { revision: host.revision, ...host.read };
      }
      if (action === 'clipboardSyncWrite') {
        host.writes.push(payload);
        host.revision += 1;
        return { revision: host.revision };
      }
      if (action === 'clipboardSyncRelease') {
        host.released.push(payload.files);
        return { ok: true };
      }
      throw new Error(action);
    };
    const hello = { version: 1, os: 'linux', session: 's1', formats: ['text', 'png', 'files'], available: true };
    const channel = sync.startClipboardSync(world.win, call);
    const socket = world.sockets[0];
    // The host holds a file selection: the channel starts by sending it.
    host.read = { text: 'notes.txt', files: idA };
    socket.onmessage({ data: JSON.stringify({ hello }) });
    await settle();
    assert.deepEqual(host.reads[0], { formats: ['text', 'png', 'files'] });
    assert.deepEqual(JSON.parse(socket.sent[0]), { files: idA, serial: 1 });
    // A guest picture goes to the host clipboard as it came; the host's
    // selection is no longer held and is handed back.
    socket.onmessage({ data: JSON.stringify({ png }) });
    await settle();
    assert.deepEqual(host.writes, [{ png }]);
    assert.deepEqual(host.released, [idA]);
    // A guest file selection goes to the host clipboard; a later guest text
    // hands it back.
    socket.onmessage({ data: JSON.stringify({ files: idB }) });
    await settle();
    assert.deepEqual(host.writes[1], { files: idB });
    socket.onmessage({ data: JSON.stringify({ text: 'typed in the guest' }) });
    await settle();
    assert.deepEqual(host.writes[2], { text: 'typed in the guest' });
    assert.deepEqual(host.released, [idA, idB]);
    // A selection of a bridge session that ended is only forgotten.
    socket.onmessage({ data: JSON.stringify({ files: idB }) });
    await settle();
    socket.onmessage({ data: JSON.stringify({ hello: { ...hello, session: 's2' } }) });
    await settle();
    socket.onmessage({ data: JSON.stringify({ text: 'after the restart' }) });
    await settle();
    assert.deepEqual(host.released, [idA, idB], 'no hand-back across sessions');
    // A malformed guest selection is not written to the host.
    const before = host.writes.length;
    socket.onmessage({ data: JSON.stringify({ files: 'not-an-id' }) });
    await settle();
    assert.equal(host.writes.length, before);
    channel.stop();
  },
};

// A window with what the audio module uses: fetch answers from routes,
// recorded WebSockets, audio contexts, worklet nodes and a microphone.
function audioWindow(routes) {
  const world = { sockets: [], nodes: [], modules: [], captures: 0, stoppedTracks: 0 };
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.readyState = 1;
      this.closed = false;
      world.sockets.push(this);
    }
    send(data) {
      this.sent.push(data);
    }
    close() {
      this.closed = true;
      this.readyState = 3;
    }
  }
  class FakeContext {
    constructor() {
      this.destination = {};
      this.audioWorklet = { addModule: async (m) => world.modules.push(m) };
    }
    createMediaStreamSource() {
      return { connect() {} };
    }
    close() {}
  }
  class FakeNode {
    constructor(_context, name) {
      this.name = name;
      this.port = { posted: [], postMessage: (d) => this.port.posted.push(d), onmessage: null };
      world.nodes.push(this);
    }
    connect() {}
  }
  world.win = {
    location: new URL('http://127.0.0.1:8123/'),
    async fetch(p) {
      const answer = routes[`GET ${p}`];
      if (!answer) throw new TypeError('Failed to fetch');
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      return { ok: answer.status === 200, status: answer.status, text: async () => text };
    },
    WebSocket: FakeSocket,
    AudioContext: FakeContext,
    AudioWorkletNode: FakeNode,
    navigator: {
      mediaDevices: {
        getUserMedia: async () => {
          world.captures += 1;
          return { getTracks: () => [{ stop: () => (world.stoppedTracks += 1) }] };
        },
      },
    },
  };
  return world;
}

cases['host tools: approval questions in the trusted window, the other views told where they go'] = async () => {
  const { mountHostTools, parseEvents } = await assetModule('host-tools.js');
  // Events split across chunks, with CRLF line ends and a comment.
  const seen = [];
  let rest = parseEvents(': connected\r\n\r\nretry: 500\n\nevent: request\ndata: {"id":"a"}\n\nevent: res', (k, d) =>
    seen.push([k, d]));
  rest = parseEvents(rest + 'olved\ndata: {"id":"a"}\n\n', (k, d) => seen.push([k, d]));
  assert.deepEqual(seen, [['request', '{"id":"a"}'], ['resolved', '{"id":"a"}']]);
  assert.equal(rest, '');

  const view = { available: true, enabled: true, running: true, plugins: [{ name: 'commands', enabled: true }] };
  const answered = [];
  const routes = {
    'GET /api/host-tools': { status: 200, body: view },
    'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
    'POST /api/client/approvals/q1': (body) => {
      answered.push(['q1', body.scope]);
      return { status: 200, body: { ok: true } };
    },
    'POST /api/client/approvals/q2': (body) => {
      answered.push(['q2', body.scope]);
      return body.scope === 'always'
        ? { status: 400, body: '此操作不支持始终允许\n' }
        : { status: 404, body: '该授权请求已结束或不存在\n' };
    },
  };
  const trusted = makeWindow('http://127.0.0.1:17777/', routes);
  // The trusted window's stream: the test hands it events as the service would.
  let push = null;
  const stream = new ReadableStream({ start: (c) => (push = (text) => c.enqueue(new TextEncoder().encode(text))) });
  const plain = trusted.win.fetch;
  trusted.win.fetch = (p, init) =>
    p === '/api/client/approvals/events' ? Promise.resolve({ ok: true, status: 200, body: stream }) : plain(p, init);
  trusted.win.AbortController = AbortController;
  trusted.win.TextDecoder = TextDecoder;
  const hostSlot = new FakeElement('div');
  const pluginSlot = new FakeElement('div');
  const mounted = mountHostTools(trusted.win, hostSlot, pluginSlot, (x) => x);
  await mounted.ready;
  await settle();
  assert.ok(hostSlot.texts().includes('没有待处理的授权请求'));
  assert.ok(!hostSlot.texts().includes('授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。'));
  push(': connected\n\nevent: request\ndata: ' +
    JSON.stringify({ id: 'q1', kind: 'command', target: 'local', command: 'ls -la', dir: '/work', timeout_sec: 120 }) + '\n\n');
  await settle();
  assert.equal(hostSlot.byClass('approval').length, 1);
  assert.equal(one(hostSlot, 'approval-command').textContent, 'ls -la');
  assert.ok(hostSlot.texts().includes('/work'));
  assert.deepEqual(hostSlot.byClass('approval-actions')[0].children.map((b) => b.textContent), ['拒绝', '允许一次', '始终允许']);
  await one(hostSlot, 'approval-once').dispatch('click');
  assert.deepEqual(answered, [['q1', 'once']]);
  assert.equal(hostSlot.byClass('approval').length, 0);
  assert.ok(hostSlot.texts().includes('已回复授权请求'));

  // A question that may not be allowed always offers two answers; a
  // refused answer keeps the question and shows the service's text; the
  // question ended elsewhere goes away.
  push('event: request\ndata: ' + JSON.stringify({ id: 'q2', kind: 'tool', target: 'local', plugin: 'viewer', tool: 'open', force_ask: true }) + '\n\n');
  await settle();
  assert.deepEqual(hostSlot.byClass('approval-actions')[0].children.map((b) => b.textContent), ['拒绝', '允许一次']);
  await one(hostSlot, 'approval-once').dispatch('click');
  assert.ok(hostSlot.texts().includes('该授权请求已结束或不存在'));
  assert.equal(hostSlot.byClass('approval').length, 1);
  push('event: resolved\ndata: {"id":"q2","reason":"expired"}\n\n');
  await settle();
  assert.equal(hostSlot.byClass('approval').length, 0);
  mounted.stop();

  // Any other view is refused the stream and told where to answer.
  const other = makeWindow('http://127.0.0.1:17777/', {
    ...routes,
    'GET /api/client/approvals/events': { status: 403, body: '授权弹窗仅发送到本机 Tolv 窗口\n' },
  });
  other.win.AbortController = AbortController;
  const otherSlot = new FakeElement('div');
  await mountHostTools(other.win, otherSlot, new FakeElement('div'), (x) => x).ready;
  await settle();
  assert.ok(otherSlot.texts().includes('授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。'));
  assert.ok(!otherSlot.texts().includes('没有待处理的授权请求'));
};

// A plugin page's frame and the window that hosts it: the frame records
// what the host posts to it; deliver(data, source) hands the host a message
// as the browser would and waits for its answer.
function pageHostWorld(routes = {}) {
  const w = makeWindow('http://127.0.0.1:17777/', routes);
  const listeners = [];
  w.win.addEventListener = (type, fn) => type === 'message' && listeners.push(fn);
  w.win.removeEventListener = (type, fn) => {
    const i = listeners.indexOf(fn);
    if (i >= 0) listeners.splice(i, 1);
  };
  const stored = new Map();
  w.win.localStorage = { getItem: (k) => (stored.has(k) ? stored.get(k) : null), setItem: (k, v) => stored.set(k, String(v)) };
  const copied = [];
  w.win.navigator = { clipboard: { writeText: async (text) => copied.push(text) } };
  const opened = [];
  w.win.open = (url, name) => {
    const tab = { opener: 'me', location: { href: url } };
    opened.push(tab);
    return tab;
  };
  const got = [];
  const frame = new FakeElement('iframe');
  frame.contentWindow = { postMessage: (message, targetOrigin) => got.push({ message: structuredClone(message), targetOrigin }) };
  const deliver = async (data, source = frame.contentWindow) => {
    const before = got.length;
    await Promise.all(listeners.map((l) => l({ source, data })));
    return got.slice(before).map((g) => g.message);
  };
  let next = 0;
  const call = async (method, params) => (await deliver({ jsonrpc: '2.0', id: ++next, method, params }))[0];
  return { ...w, listeners, stored, copied, opened, got, frame, deliver, call };
}

cases['plugin page host: the page protocol, its relay of tool calls and its refusals'] = async () => {
  const { attachPageHost, urlAllowed } = await assetModule('plugin-page-host.js');
  // Open-URL patterns: scheme, host in any case, port (default or "*"), the
  // path with query exact or as a prefix ending in "*"; no credentials.
  for (const [pattern, url, ok] of [
    ['https://example.com/docs/*', 'https://EXAMPLE.com/docs/a?b=1', true],
    ['https://example.com/docs/*', 'https://example.com/doc', false],
    ['https://example.com/a', 'https://example.com/a?x', false],
    ['https://example.com/a', 'https://example.com:443/a', true],
    ['https://example.com/a', 'https://example.com:8443/a', false],
    ['https://example.com:*/a', 'https://example.com:8443/a', true],
    ['http://127.0.0.1:8080/*', 'http://127.0.0.1:8080/x', true],
    ['http://127.0.0.1:8080/*', 'https://127.0.0.1:8080/x', false],
    ['https://example.com/*', 'https://ada:pw@example.com/x', false],
    ['https://example.com/*', 'https://example.org/x', false],
    ['https://example.com/*', 'not a url', false],
  ]) assert.equal(urlAllowed(pattern, url), ok, `${pattern} ${url}`);

  const calls = [];
  const world = pageHostWorld({
    'POST /api/host-tools/call': (body) => {
      calls.push(body);
      if (body.method === 'tools/list') return { status: 200, body: { tools: [{ name: 'echo', description: 'Echo', inputSchema: { type: 'object' } }] } };
      if (body.name === 'slow') return { status: 504, body: { code: -32004, message: '工具在 60 秒内没有返回结果' } };
      if (body.name === 'broken') return { status: 500, body: 'internal\n' };
      return { status: 200, body: { content: [{ type: 'text', text: JSON.stringify(body.arguments) }], isError: false } };
    },
  });
  const slot = new FakeElement('div');
  const view = { id: 'main', title: 'Main', open_urls: ['https://example.com/docs/*'], presentation: 'floating', width: 300, height: 200 };
  world.frame.style = {};
  const host = attachPageHost(world.win, world.frame, { plugin: 'viewer', view, slot, t: (x) => x });
  assert.deepEqual(world.frame.style, { width: '300px', height: '200px' });

  // Messages from another window, and messages without an id, are ignored.
  assert.deepEqual(await world.deliver({ jsonrpc: '2.0', id: 1, method: 'ui/initialize', params: { protocolVersion: 1 } }, {}), []);
  assert.deepEqual(await world.deliver({ jsonrpc: '2.0', method: 'tools/list' }), []);
  assert.deepEqual(await world.deliver('{not json'), []);
  // Nothing but ui/initialize comes first; malformed and unknown requests.
  assert.deepEqual(await world.call('tools/list'), { jsonrpc: '2.0', id: 1, error: { code: -32002, message: 'call ui/initialize first' } });
  assert.deepEqual((await world.deliver({ jsonrpc: '1.0', id: 'x', method: 'tools/list' }))[0],
    { jsonrpc: '2.0', id: 'x', error: { code: -32600, message: 'a JSON-RPC 2.0 request is expected' } });
  assert.deepEqual((await world.call('ui/fly')).error, { code: -32601, message: 'no method ui/fly' });
  assert.deepEqual((await world.call('ui/initialize', { protocolVersion: 2 })).error, { code: -32602, message: 'unsupported protocolVersion' });
  const init = await world.call('ui/initialize', { protocolVersion: 1 });
  assert.equal(init.result.protocolVersion, 1);
  assert.equal(init.result.plugin, 'viewer');
  assert.equal(init.result.view, 'main');
  assert.equal(init.result.presentation, 'floating');
  assert.equal(init.result.locale, 'zh-CN');
  assert.equal(init.result.state, null);
  assert.equal(init.result.theme.scheme, 'light');
  assert.deepEqual(Object.keys(init.result.theme.tokens), ['paper', 'ink', 'strong', 'muted', 'line', 'chrome', 'hover',
    'selected', 'accent', 'link', 'focus', 'input', 'button', 'button-ink', 'success', 'danger']);
  assert.ok(world.got.every((g) => g.targetOrigin === '*'));

  // A message over 1 MiB is refused, in either form.
  const big = 'x'.repeat(1024 * 1024);
  assert.deepEqual((await world.call('ui/notify', { message: big })).error, { code: -32002, message: 'message is over 1 MiB' });
  assert.deepEqual((await world.deliver(JSON.stringify({ jsonrpc: '2.0', id: 'b', method: 'ui/notify', params: { message: big } })))[0].error,
    { code: -32002, message: 'message is over 1 MiB' });

  // Tools: listed and called through the service, with the route's codes.
  const list = await world.call('tools/list');
  assert.deepEqual(list.result, { tools: [{ name: 'echo', description: 'Echo', inputSchema: { type: 'object' } }] });
  assert.deepEqual(calls.at(-1), { plugin: 'viewer', view: 'main', method: 'tools/list' });
  const echo = await world.call('tools/call', { name: 'echo', arguments: { a: 1 } });
  assert.equal(echo.result.content[0].text, '{"a":1}');
  assert.deepEqual(calls.at(-1), { plugin: 'viewer', view: 'main', method: 'tools/call', name: 'echo', arguments: { a: 1 } });
  await world.call('tools/call', { name: 'echo' });
  assert.deepEqual(calls.at(-1).arguments, {});
  assert.deepEqual((await world.call('tools/call', { name: 'slow' })).error, { code: -32004, message: '工具在 60 秒内没有返回结果' });
  assert.deepEqual((await world.call('tools/call', { name: 'broken' })).error, { code: -32005, message: 'internal' });
  const sent = calls.length;
  for (const params of [{}, { name: '' }, { name: 'x'.repeat(201) }, { name: 'echo', arguments: [1] }, { name: 'echo', arguments: null }]) {
    assert.deepEqual((await world.call('tools/call', params)).error, { code: -32602, message: 'name and an arguments object are expected' });
  }
  assert.equal(calls.length, sent);

  // Links: only those the view's patterns allow, opened without an opener.
  assert.deepEqual((await world.call('ui/openUrl', { url: '' })).error, { code: -32602, message: 'url is expected' });
  assert.deepEqual((await world.call('ui/openUrl', { url: 'https://evil.example/docs/' })).error,
    { code: -32002, message: "url is not in the manifest's openUrls" });
  assert.deepEqual((await world.call('ui/openUrl', { url: 'https://example.com/docs/start' })).result, {});
  assert.deepEqual(world.opened.map((o) => [o.location.href, o.opener]), [['https://example.com/docs/start', null]]);
  const open = world.win.open;
  world.win.open = () => null;
  assert.deepEqual((await world.call('ui/openUrl', { url: 'https://example.com/docs/x' })).error, { code: -32005, message: 'the page could not be opened' });
  world.win.open = open;

  // Confirmation: the workbench's dialog, answered by the user.
  assert.deepEqual((await world.call('ui/confirm', { title: 'T' })).error, { code: -32602, message: 'title and message are expected' });
  const pending = world.deliver({ jsonrpc: '2.0', id: 'c1', method: 'ui/confirm', params: { title: '删除', message: '确定删除吗？' } });
  await settle();
  assert.ok(slot.texts().includes('确定删除吗？'));
  assert.equal(one(slot, 'plugin-page-confirm-yes').textContent, '确定');
  await one(slot, 'plugin-page-confirm-yes').dispatch('click');
  assert.deepEqual((await pending)[0], { jsonrpc: '2.0', id: 'c1', result: { confirmed: true } });
  const pending2 = world.deliver({ jsonrpc: '2.0', id: 'c2', method: 'ui/confirm', params: { title: 'T', message: 'M', confirmLabel: '清除', danger: true } });
  await settle();
  assert.equal(one(slot, 'plugin-page-confirm-yes').textContent, '清除');
  await one(slot, 'plugin-page-confirm-no').dispatch('click');
  assert.deepEqual((await pending2)[0].result, { confirmed: false });

  // Copy, notices.
  assert.deepEqual((await world.call('ui/copy', { text: 'hello' })).result, {});
  assert.deepEqual(world.copied, ['hello']);
  assert.deepEqual((await world.call('ui/copy', { text: 'x'.repeat(64 * 1024 + 1) })).error, { code: -32602, message: 'text up to 64 KiB is expected' });
  assert.deepEqual((await world.call('ui/copy', {})).error.code, -32602);
  assert.deepEqual((await world.call('ui/notify', { message: '已保存' })).result, {});
  assert.ok(slot.texts().includes('已保存'));
  await world.call('ui/notify', { message: '失败了', tone: 'error' });
  assert.ok(one(slot, 'plugin-page-notice').className.includes('notice-bad'));
  assert.deepEqual((await world.call('ui/notify', { message: '' })).error, { code: -32602, message: 'message is expected' });
  assert.deepEqual((await world.call('ui/notify', { message: 'x', tone: 'loud' })).error.code, -32602);

  // State: kept per plugin and view and given to the next page.
  assert.deepEqual((await world.call('ui/setState', {})).error, { code: -32602, message: 'state is expected' });
  assert.deepEqual((await world.call('ui/setState', { state: 'x'.repeat(64 * 1024) })).error, { code: -32002, message: 'state is over 64 KiB' });
  assert.deepEqual((await world.call('ui/setState', { state: { tab: 2 } })).result, {});
  assert.deepEqual((await world.call('ui/initialize', { protocolVersion: 1 })).result.state, { tab: 2 });

  // Size: clamped to whole pixels and applied to the floating panel.
  assert.deepEqual((await world.call('ui/resize', { width: 100, height: 1000.4 })).result, { width: 220, height: 720 });
  assert.deepEqual(world.frame.style, { width: '220px', height: '720px' });
  assert.deepEqual((await world.call('ui/resize', { height: 300.6 })).result, { width: 220, height: 301 });
  assert.deepEqual((await world.call('ui/resize', {})).error, { code: -32602, message: 'width or height is expected' });
  assert.deepEqual((await world.call('ui/resize', { width: -1 })).error, { code: -32602, message: 'width and height must be positive numbers' });
  assert.deepEqual((await world.call('ui/resize', { width: '300' })).error.code, -32602);

  // Notifications: visibility and theme, only on a change.
  world.got.length = 0;
  host.setVisible(false);
  host.setVisible(false);
  world.win.document.documentElement.dataset = { theme: 'dark' };
  host.themeChanged();
  host.themeChanged();
  assert.deepEqual(world.got.map((g) => g.message.method), ['ui/visibilityChanged', 'ui/themeChanged']);
  assert.deepEqual(world.got[0].message.params, { visible: false });
  assert.equal(world.got[1].message.params.scheme, 'dark');
  assert.equal(world.got.every((g) => !('id' in g.message)), true);

  // At most eight requests at once: the ninth waits for none of them.
  const held = [];
  for (let i = 0; i < 8; i++) held.push(world.deliver({ jsonrpc: '2.0', id: `h${i}`, method: 'ui/confirm', params: { title: 'T', message: 'M' } }));
  await settle();
  assert.deepEqual((await world.call('ui/copy', { text: 'y' })).error, { code: -32002, message: 'too many requests at once' });
  assert.equal(slot.byClass('plugin-page-confirm').length, 8);
  for (const b of slot.byClass('plugin-page-confirm-no')) await b.dispatch('click');
  await Promise.all(held);
  assert.deepEqual(world.got.filter((g) => g.message.result && g.message.result.confirmed === false).map((g) => g.message.id).sort(),
    ['h0', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'h7']);
  assert.equal(slot.byClass('plugin-page-confirm').length, 0);
  assert.deepEqual((await world.call('ui/copy', { text: 'y' })).result, {});

  // A page view is not resized; detached, the host answers nothing.
  const other = pageHostWorld({});
  other.frame.style = {};
  const pageHost = attachPageHost(other.win, other.frame, { plugin: 'viewer', view: { id: 'p' }, slot: new FakeElement('div') });
  await other.call('ui/initialize', { protocolVersion: 1 });
  assert.deepEqual((await other.call('ui/resize', { width: 500 })).result, { width: 500, height: 480 });
  assert.deepEqual(other.frame.style, {});
  pageHost.detach();
  assert.equal(other.listeners.length, 0);
  host.detach();
  assert.equal(world.listeners.length, 0);
};

cases['plugins: a page opens in a frame that may only run scripts, with the page host answering it'] = async () => {
  const { mountHostTools } = await assetModule('host-tools.js');
  const view = {
    available: true, enabled: true, plugins: [{
      name: 'viewer', enabled: true,
      contributes: { views: [{ id: 'main', title: 'Main', url: '/plugin-views/viewer/k/main/', open_urls: [] }] },
    }],
  };
  const world = pageHostWorld({
    'GET /api/host-tools': { status: 200, body: view },
    'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
    'GET /api/host-tools/drafts': { status: 200, body: { drafts: [] } },
    'POST /api/host-tools/call': (body) => ({ status: 200, body: { tools: [], asked: body } }),
  });
  world.win.AbortController = AbortController;
  const pluginSlot = new FakeElement('div');
  await mountHostTools(world.win, new FakeElement('div'), pluginSlot, (x) => x).ready;
  await settle();
  await one(pluginSlot, 'plugins-page-open').dispatch('click');
  const frame = one(pluginSlot, 'plugins-page-frame');
  assert.equal(frame.attributes.sandbox, 'allow-scripts');
  assert.equal(frame.attributes.referrerpolicy, 'no-referrer');
  assert.equal(frame.src, '/plugin-views/viewer/k/main/');
  const posted = [];
  frame.contentWindow = { postMessage: (m) => posted.push(m) };
  await Promise.all(world.listeners.map((l) => l({ source: frame.contentWindow, data: { jsonrpc: '2.0', id: 1, method: 'ui/initialize', params: { protocolVersion: 1 } } })));
  await Promise.all(world.listeners.map((l) => l({ source: frame.contentWindow, data: { jsonrpc: '2.0', id: 2, method: 'tools/list' } })));
  assert.equal(posted[0].result.plugin, 'viewer');
  assert.deepEqual(posted[1].result.asked, { plugin: 'viewer', view: 'main', method: 'tools/list' });
};

// A status feed that always shows a ready environment whose last job
// (the one every job route starts) has ended.
const endedJobFeed = () => {
  const feed = { current: { ready: true, vm_running: true, job: { id: 'j1', kind: 'start', running: false } }, error: false };
  feed.subscribe = (fn) => {
    fn(feed.current, false);
    return () => {};
  };
  feed.refresh = async () => feed.current;
  return feed;
};

cases['removals, stop, update, pause and restore ask once more before each action, and again after losing the focus'] = async () => {
  const started = { status: 200, body: { id: 'j1' } };
  const table = [
    {
      module: 'host-tools.js', button: 'plugins-remove', path: 'POST /api/host-tools',
      text: '移除插件', confirm: '确认移除插件',
      routes: {
        'GET /api/host-tools': { status: 200, body: { available: true, enabled: true, plugins: [{ name: 'viewer', enabled: true }] } },
        'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
        'GET /api/host-tools/drafts': { status: 200, body: { drafts: [] } },
        'POST /api/host-tools': { status: 200, body: { available: true, enabled: true, plugins: [{ name: 'viewer', enabled: true }] } },
      },
      mount: (m, win, slot) => m.mountHostTools(win, new FakeElement('div'), slot, (x) => x).ready,
    },
    {
      module: 'network.js', button: 'network-source-remove', path: 'POST /api/proxy/delete',
      text: '删除来源', confirm: '确认删除来源',
      routes: {
        'GET /api/proxy': { status: 200, body: { state: 'ready', sources: [{ id: 's1', name: 'one', nodes: [] }] } },
        'POST /api/proxy/delete': started,
      },
      mount: (m, win, slot) => m.mountNetwork(win, slot, (x) => x, endedJobFeed()).ready,
    },
    {
      module: 'browser-settings.js', button: 'favorites-remove', path: 'POST /api/favorites',
      text: '删除收藏', confirm: '确认删除收藏',
      routes: {
        'GET /api/browser/preferences': { status: 200, body: { browser_home_url: '' } },
        'GET /api/favorites': { status: 200, body: { items: [{ id: 'f1', title: 'one', url: 'https://example.com/' }] } },
        'GET /api/client/browser-extensions': { status: 200, body: { browsers: [] } },
        'POST /api/favorites': { status: 200, body: { items: [{ id: 'f1', title: 'one', url: 'https://example.com/' }] } },
      },
      mount: (m, win, slot) => m.mountBrowserSettings(win, slot, (x) => x).ready,
    },
    {
      module: 'environment.js', button: 'environment-stop', path: 'POST /api/stop',
      text: '停止环境', confirm: '确认停止环境',
      routes: { 'POST /api/stop': started },
      mount: async (m, win, slot) => { m.mountEnvironmentHeader(win, slot, (x) => x, endedJobFeed()); },
    },
    {
      module: 'environment.js', button: 'environment-update-components', path: 'POST /api/environment/update',
      text: '更新环境组件', confirm: '确认更新环境组件',
      routes: {
        'GET /api/environment/versions': { status: 200, body: { status: 'current', required_tools: {}, installed_tools: {} } },
        'POST /api/environment/update': started,
      },
      mount: async (m, win, slot) => { m.mountEnvironmentSection(win, slot, (x) => x, endedJobFeed(), () => {}); },
    },
    {
      // Refused: the row stays, and its button must not keep the answer.
      module: 'phone.js', button: 'phone-remove', path: 'DELETE /api/mobile-pair?id=p1',
      text: '移除设备', confirm: '确认移除设备',
      routes: {
        'GET /api/mobile-pair': { status: 200, body: { devices: [{ id: 'p1', device: { platform: 'ios' } }] } },
        'DELETE /api/mobile-pair?id=p1': { status: 409, body: '配对服务暂不可用\n' },
      },
      mount: async (m, win, slot) => { m.mountPhone(win, slot, (x) => x); },
    },
    {
      module: 'projects.js', button: 'projects-remove', path: 'POST /api/projects/remove',
      text: '移除项目', confirm: '确认移除项目',
      routes: { 'POST /api/projects/remove': { status: 200, body: {} } },
      mount: (m, win, slot) => {
        const feed = endedJobFeed();
        feed.current.project_groups = [{ name: 'one', workspace: '/home/ada/one', folders: ['/home/ada/one'] }];
        return m.mountProjects(win, slot, (x) => x, feed, () => {});
      },
    },
    {
      module: 'safety.js', button: 'safety-pause', path: 'POST /api/safety/close',
      text: '暂停外网', confirm: '确认暂停外网',
      routes: { 'POST /api/safety/close': { status: 200, body: {} } },
      mount: async (m, win, slot) => { m.mountSafety(win, slot, (x) => x, endedJobFeed()); },
    },
    {
      module: 'settings.js', button: 'settings-restore', path: 'POST /api/restore',
      text: '恢复上一次配置', confirm: '确认恢复上一次配置',
      routes: { 'GET /api/settings': { status: 200, body: {} }, 'POST /api/restore': started },
      mount: (m, win, slot) => m.mountSettings(win, slot, (x) => x, endedJobFeed()),
    },
  ];
  for (const c of table) {
    const { win, events } = makeWindow('http://127.0.0.1:17777/', c.routes);
    const m = await assetModule(c.module);
    const slot = new FakeElement('div');
    await c.mount(m, win, slot);
    await settle();
    const sent = () => asked(events).filter((x) => x === c.path).length;
    const b = one(slot, c.button);
    assert.equal(b.textContent, c.text, c.button);
    // The first click only asks.
    await b.dispatch('click');
    assert.equal(b.textContent, c.confirm, c.button);
    assert.equal(sent(), 0, c.button);
    // The second acts.
    await b.dispatch('click');
    await settle();
    assert.equal(sent(), 1, c.button);
    // The button of the next action (the same one, or the redrawn row's)
    // asks again before acting.
    const again = one(slot, c.button);
    assert.equal(again.textContent, c.text, c.button);
    await again.dispatch('click');
    await settle();
    assert.equal(sent(), 1, c.button);
    assert.equal(again.textContent, c.confirm, c.button);
    // Losing the focus takes the question back: the next click asks again.
    await again.dispatch('blur');
    assert.equal(again.textContent, c.text, c.button);
    await again.dispatch('click');
    await settle();
    assert.equal(sent(), 1, c.button);
    await again.dispatch('click');
    await settle();
    assert.equal(sent(), 2, c.button);
  }
};

cases['plugins: an open page keeps running through a redraw of the list'] = async () => {
  const { mountHostTools } = await assetModule('host-tools.js');
  const view = {
    available: true, enabled: true, plugins: [
      { name: 'first', enabled: true },
      { name: 'viewer', enabled: true,
        contributes: { views: [{ id: 'main', title: 'Main', url: '/plugin-views/viewer/k/main/', open_urls: [] }] } },
    ],
  };
  const world = pageHostWorld({
    'GET /api/host-tools': { status: 200, body: view },
    'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
    'GET /api/host-tools/drafts': { status: 200, body: { drafts: [] } },
  });
  world.win.AbortController = AbortController;
  const pluginSlot = new FakeElement('div');
  const tools = mountHostTools(world.win, new FakeElement('div'), pluginSlot, (x) => x);
  await tools.ready;
  await settle();
  await one(pluginSlot, 'plugins-page-open').dispatch('click');
  const frame = one(pluginSlot, 'plugins-page-frame');
  const listening = world.listeners.length;
  assert.ok(listening > 0);
  // The section is shown again: the list is read and drawn anew.
  view.plugins[0].version = '2.0.0';
  await tools.refresh();
  await settle();
  assert.equal(one(pluginSlot, 'plugins-page-frame'), frame);
  assert.equal(pluginSlot.byClass('plugins-page-frame').length, 1);
  assert.equal(world.listeners.length, listening);
  assert.equal(one(pluginSlot, 'plugins-page-open').textContent, '关闭页面');
  assert.ok(pluginSlot.texts().includes('2.0.0'));
  // A plugin whose page is gone closes it.
  view.plugins[1] = { name: 'viewer', enabled: false };
  await tools.refresh();
  await settle();
  assert.equal(pluginSlot.byClass('plugins-page-frame').length, 0);
  assert.ok(world.listeners.length < listening);
};

cases['plugins: default plugins are marked, updated after asking, restored once removed; market and drafts read anew'] = async () => {
  const studio = { name: 'tolv-plugin', display_name: 'Tolv Plugin', version: '0.1.0', enabled: true, default: true,
    default_update: '0.1.1' };
  const control = { name: 'use-tolv', display_name: 'Use Tolv', version: '0.1.0', description: 'control',
    supported: true, kind: 'host' };
  const view = { available: true, enabled: true, plugins: [{ name: 'commands', built_in: true, enabled: true }, studio],
    dismissed_defaults: [control, { name: 'elsewhere', version: '1.0.0', supported: false }] };
  const restored = { available: true, enabled: true,
    plugins: [view.plugins[0], { ...studio, version: '0.1.1', default_update: undefined },
      { name: 'use-tolv', version: '0.1.0', enabled: true, default: true }] };
  let drafts = [];
  const { win, events, root } = makeWindow('http://127.0.0.1:17777/', {
    'GET /api/host-tools': { status: 200, body: view },
    'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
    'GET /api/host-tools/market?refresh=1': { status: 200, body: { entries: [], fetched: '2026-03-04T05:06:07Z' } },
    'GET /api/host-tools/drafts': () => ({ status: 200, body: { ready: true, drafts } }),
    'POST /api/host-tools': () => ({ status: 200, body: restored }),
  });
  win.AbortController = AbortController;
  const { mountHostTools } = await assetModule('host-tools.js');
  const slot = new FakeElement('div');
  root.append(slot);
  await mountHostTools(win, new FakeElement('div'), slot, (x) => x).ready;
  await settle();
  const row = (name) => slot.byClass('plugins-item').find((n) => n.dataset.plugin === name);
  // The studio is marked as a default plugin with its newer built-in copy.
  assert.ok(row('tolv-plugin').texts().includes('默认插件'));
  assert.ok(row('tolv-plugin').texts().includes('可更新到 0.1.1'));
  assert.equal(row('commands').byClass('plugins-default').length, 0);
  // The update replaces the installed copy, asked once more first.
  const update = one(row('tolv-plugin'), 'plugins-default-update');
  await update.dispatch('click');
  assert.equal(posted(events, '/api/host-tools').length, 0);
  assert.equal(update.textContent, '确认更新默认插件');
  await update.dispatch('click');
  await settle();
  assert.deepEqual(posted(events, '/api/host-tools'), [{ restore_default: 'tolv-plugin', replace: true }]);
  assert.equal(one(slot, 'plugins-notice').textContent, '默认插件已更新');
  assert.equal(row('tolv-plugin').byClass('plugins-default-update').length, 0);
  assert.equal(slot.byClass('plugins-dismissed')[0].hidden, true);

  // The removed defaults are listed; one that does not run here offers no
  // restore; the other's restore reinstalls it.
  view.plugins = [view.plugins[0], studio];
  const again = makeWindow('http://127.0.0.1:17777/', {
    'GET /api/host-tools': { status: 200, body: view },
    'GET /api/host-tools/market': { status: 200, body: { entries: [] } },
    'GET /api/host-tools/drafts': () => ({ status: 200, body: { ready: true, drafts } }),
    'GET /api/host-tools/market?refresh=1': { status: 200, body: { entries: [], fetched: '2026-03-04T05:06:07Z' } },
    'POST /api/host-tools': () => ({ status: 200, body: restored }),
  });
  again.win.AbortController = AbortController;
  const slot2 = new FakeElement('div');
  await mountHostTools(again.win, new FakeElement('div'), slot2, (x) => x).ready;
  await settle();
  const gone = slot2.byClass('plugins-dismissed-item');
  assert.deepEqual(gone.map((n) => n.dataset.plugin), ['use-tolv', 'elsewhere']);
  assert.equal(one(slot2, 'plugins-dismissed-title').hidden, false);
  assert.equal(gone[1].byClass('plugins-restore-default').length, 0);
  assert.ok(gone[1].texts().includes('不支持此系统'));
  await one(gone[0], 'plugins-restore-default').dispatch('click');
  await settle();
  assert.deepEqual(posted(again.events, '/api/host-tools'), [{ restore_default: 'use-tolv' }]);
  assert.equal(one(slot2, 'plugins-notice').textContent, '默认插件已恢复');
  assert.equal(slot2.byClass('plugins-dismissed-item').length, 0);
  assert.ok(slot2.byClass('plugins-item').some((n) => n.dataset.plugin === 'use-tolv'));

  // The market is fetched anew on request, and says when.
  assert.equal(asked(again.events).filter((x) => x === 'GET /api/host-tools/market?refresh=1').length, 0);
  await one(slot2, 'plugins-market-refresh').dispatch('click');
  await settle();
  assert.equal(asked(again.events).filter((x) => x === 'GET /api/host-tools/market?refresh=1').length, 1);
  assert.ok(one(slot2, 'plugins-market-fetched').textContent.startsWith('插件市场更新于 '));
  // A draft submitted meanwhile is read in on request.
  drafts = [{ id: 'fresh-tool', name: 'fresh-tool', version: '0.1.0', files: [], digest: 'd'.repeat(64) }];
  assert.equal(slot2.byClass('drafts-item').length, 0);
  await one(slot2, 'drafts-refresh').dispatch('click');
  await settle();
  assert.equal(slot2.byClass('drafts-item').length, 1);
};

cases['device panel: identity, refusals where the person acted, an ask-first reset, the check and the disk'] = async () => {
  const asked = [];
  const view = {
    identity: { hostname: 'DESKTOP-OLD1234', username: 'worker', browser_username: 'kai43', audio_description: 'Focusrite Scarlett Solo USB' },
    machine: { exists: true, hostname: 'DESKTOP-OLD1234', has_identity: true },
    container: false, running: true, can_reset: false, blocked_by: '环境正在运行，请先停止环境再进行此操作',
    archives: [], archives_supported: false, archives_message: '虚拟机环境没有设备重置归档：重置在原处进行，旧身份不保留', job: null,
  };
  const refuse = (path) => (body) => {
    asked.push([path, body]);
    return { status: 409, body: '环境正在运行，请先停止环境再进行此操作\n' };
  };
  const { win, root } = makeWindow('http://127.0.0.1:17777/', {
    'GET /api/environment/device-reset': { status: 200, body: view },
    'POST /api/environment/device-reset/hostname': refuse('hostname'),
    'POST /api/environment/device-reset/execute': refuse('execute'),
    'POST /api/environment/device-reset/preview': (body) => {
      asked.push(['preview', body]);
      return { status: 200, body: { identity: { hostname: 'LAPTOP-NEW5678', username: 'worker' } } };
    },
    'POST /api/environment/device-check': () => ({ status: 200, body: { status: 'warning', items: [
      { id: 'disk', status: 'ok', label: '系统磁盘', total_bytes: 21474836480, available_bytes: 10737418240 },
      { id: 'services', status: 'warning', label: '客机服务', detail: '未正常运行的服务：<b>x</b>' },
    ] } }),
    'POST /api/environment/disk-space': (body) => ({ status: 200, body: { cleaned: body.clean, freed: body.clean ? 1048576 : 0,
      before: { total_bytes: 2048, available_bytes: 1024, items: [{ id: 'apt', label: '软件包下载缓存', bytes: 1536 }] },
      after: body.clean ? { total_bytes: 2048, available_bytes: 2048, items: [{ id: 'apt', label: '软件包下载缓存', bytes: 0 }] } : null } }),
  });
  const { mountDeviceReset, TEXT, bytesText } = await runPage('device-reset.js', win);
  await mountDeviceReset(win, root, (x) => x, null);
  const values = root.byClass('device-reset-value').map((n) => n.textContent);
  assert.ok(values.includes('DESKTOP-OLD1234'));
  assert.ok(values.includes('Focusrite Scarlett Solo USB'));
  assert.equal(one(root, 'device-reset-blocked').textContent, view.blocked_by);
  assert.equal(one(root, 'device-reset-archives').textContent, view.archives_message);

  // A refused host-name change: the service's words, where it was asked.
  one(root, 'field-device_hostname').value = ' STUDIO-PC2 ';
  await one(root, 'device-reset-hostname-form').dispatch('submit');
  await settle();
  assert.deepEqual(asked.pop(), ['hostname', { hostname: 'STUDIO-PC2' }]);
  assert.equal(one(root, 'device-reset-hostname-notice').textContent, '环境正在运行，请先停止环境再进行此操作');

  // The preview shows a drawn identity; the reset asks before it posts.
  await one(root, 'device-reset-preview').dispatch('click');
  await settle();
  assert.ok(root.byClass('device-reset-value').some((n) => n.textContent === 'LAPTOP-NEW5678'));
  assert.equal(one(root, 'device-reset-preview-note').textContent, TEXT.previewNote);
  const execute = one(root, 'device-reset-execute');
  await execute.dispatch('click');
  assert.equal(asked.length, 1);
  assert.equal(execute.textContent, TEXT.executeConfirm);
  await execute.dispatch('click');
  await settle();
  assert.deepEqual(asked.pop(), ['execute', {}]);
  assert.equal(one(root, 'device-reset-notice').textContent, '环境正在运行，请先停止环境再进行此操作');
  assert.equal(execute.textContent, TEXT.execute);

  // The check's lines, the guest's words as text.
  await one(root, 'device-check-run').dispatch('click');
  await settle();
  assert.equal(one(root, 'device-check-state').textContent, TEXT.checkWarning);
  const items = root.byClass('device-check-item');
  assert.equal(items.length, 2);
  assert.equal(one(items[0], 'device-check-size').textContent, '可用 10.0 GiB，共 20.0 GiB');
  assert.equal(one(items[1], 'device-check-status').textContent, TEXT.statusWarning);
  assert.equal(one(items[1], 'device-check-detail').textContent, '未正常运行的服务：<b>x</b>');

  // The disk space, and the clean-up that asks first.
  await one(root, 'disk-space-show').dispatch('click');
  await settle();
  assert.equal(one(root, 'disk-space-state').textContent, '可用 1.0 KiB，共 2.0 KiB');
  assert.equal(one(root, 'disk-space-item').textContent, '软件包下载缓存：1.5 KiB');
  const clean = one(root, 'disk-space-clean');
  await clean.dispatch('click');
  assert.equal(clean.textContent, TEXT.diskCleanConfirm);
  await clean.dispatch('click');
  await settle();
  assert.equal(one(root, 'disk-space-notice').textContent, '已释放 1.0 MiB');
  assert.equal(one(root, 'disk-space-item').textContent, '软件包下载缓存：0 B');
  assert.deepEqual([bytesText(0), bytesText(1023), bytesText(1536), bytesText(-1), bytesText('x')], ['0 B', '1023 B', '1.5 KiB', '', '']);
};

for (const [name, run] of Object.entries(cases)) {
  try {
    await run();
    console.log(`PASS ${name}`);
  } catch (err) {
    console.log(`FAIL ${name}\n${err.stack || err}`);
    process.exit(1);
  }
}
