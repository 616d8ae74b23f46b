// Runs the pages' scripts under node with a small stand-in for the browser
// (document, location, history, fetch) and checks what they request and show.
//
//   node page_harness.mjs DIR
//
// DIR holds the embedded "assets" folder and a package.json that marks its
// scripts as modules. Prints "PASS <case>" per case; exits non-zero on the
// first failure.
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const dir = process.argv[2];
let instance = 0;

class FakeElement {
  constructor(tag) {
    this.tag = tag;
    this.className = '';
    this.textContent = '';
    this.hidden = false;
    this.children = [];
    this.listeners = {};
  }
  addEventListener(type, listener) {
    (this.listeners[type] ||= []).push(listener);
  }
  // Runs the listeners of an event and waits for the ones that return a
  // promise.
  async dispatch(type) {
    await Promise.all((this.listeners[type] || []).map((l) => l({ type, target: this })));
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  replaceChildren(...nodes) {
    this.children = nodes;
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
      getElementById: (id) => (id === 'root' ? root : null),
      createElement: (tag) => new FakeElement(tag),
    },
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
      const answer = routes[`${method} ${p}`];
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

// Imports a fresh copy of a page script with win as the global window and
// waits for it to finish.
async function runPage(script, win) {
  for (const key of ['document', 'location', 'history', 'fetch']) {
    Object.defineProperty(globalThis, key, { value: win[key], configurable: true, writable: true });
  }
  const url = pathToFileURL(path.join(dir, 'assets', script)).href + `?instance=${++instance}`;
  const page = await import(url);
  await page.ready;
  return page;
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
        'GET /healthz',
        'GET /api/client/context',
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
        'fetch /healthz',
        'fetch /api/client/context',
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

  async 'phone page redeems its ticket and shows its notice'() {
    const { win, events, root } = makeWindow(`http://127.0.0.1:17777/mobile.html#${TICKET}`, {
      'POST /api/session': { status: 200, body: { ok: true } },
    });
    const page = await runPage('mobile.js', win);
    assert.deepEqual(
      events.map((e) => e.kind + ' ' + (e.path || e.to)),
      ['fetch /api/session', 'replace /mobile.html'],
    );
    assert.ok(root.texts().includes(page.TEXT.notice));
    assert.ok(root.texts().includes('Claude Code · Tolv'));
  },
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
