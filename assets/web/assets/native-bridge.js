// The workbench's side of the desktop shell's native bridge. Inside the
// shell the workbench is framed by the shell's own page; it cannot reach the
// operating system itself, so it asks the page with window messages: a
// "native-request" posted to its parent window, answered by a
// "native-response". The page also pushes "workspace-meta" with the cloud
// workspace's quota facts.
//
// Trust rests on origins: a message is posted only to origins the service
// names as allowed to frame the workbench (the client context's
// embed_origins, else the shell's own origins for a managed cloud
// connection), and only messages from the parent window on such an origin
// are read.
//
// Everything takes the window it works on, so that the module can also be
// exercised outside a browser.

export const TEXT = {
  invalidCall: '无效的原生调用',
  noHost: '未配置可信桌面宿主来源',
  postFailed: '无法将请求发送至桌面宿主',
  timedOut: '桌面宿主响应超时',
  failed: '操作失败',
  connectionChanged: '工作环境已切换，请在当前环境重新操作。',
};

export const CONNECTION_CHANGED = 'connection_changed';

// The message sources of the two sides.
export const HOST_SOURCE = 'plumo-cloud-host';
export const WORKBENCH_SOURCE = 'plumo-cloud-workbench';

// The desktop shell's custom scheme.
export const SHELL_SCHEME = 'quillbox';

// The origins of the shell's own page, trusted for a managed cloud
// connection when the service names none: the local asset host over http
// and https, the custom scheme, and the development servers of the shell
// (1435) and of the client (1430). internal/foundation/url/shell_origins.h holds the
// same values for the programs; a test keeps the two equal.
export const SHELL_ORIGINS = Object.freeze([
  'http://quillbox.localhost',
  'https://quillbox.localhost',
  'quillbox://localhost',
  'http://127.0.0.1:1430',
  'http://127.0.0.1:1435',
]);

// Actions that wait for the user (dialogs) or for a long transfer get the
// long timer; every other action gets the short one.
export const LONG_ACTIONS = Object.freeze(
  new Set([
    'shareLocalProject',
    'chooseFolder',
    'chooseGuestMedia',
    'chooseUploadFiles',
    'uploadHostFiles',
    'saveBrowserDownload',
    'browserDownloadAction',
    'desktopFileAction',
    'exportDiagnostics',
    'importTheme',
    'exportTheme',
    'saveRecoveryKey',
    'clipboardSyncRead',
    'clipboardSyncWrite',
  ]),
);

// Answered at once, without asking the shell.
const LOCAL_ACTIONS = new Set(['workbenchReady', 'appearance']);

export const SHORT_TIMEOUT_MS = 30_000;
export const LONG_TIMEOUT_MS = 1_800_000;

const UNSAFE_ORIGIN = /[\s;,'"*]/u;

// The normalised form of an origin ("scheme://host[:port]", host lower
// cased and in its ASCII form, default port dropped), or "" when value is
// not an acceptable origin: not text, empty, holding white space, ";", ",",
// a quote or "*", another scheme than http, https or the shell's, no host,
// user information, a query, a fragment or a path other than "/".
export function normalizeOrigin(value) {
  if (typeof value !== 'string') return '';
  const text = value.trim();
  if (!text || UNSAFE_ORIGIN.test(text) || text.includes('?') || text.includes('#')) return '';
  if (!/^[a-z][a-z0-9+.-]*:\/\//iu.test(text)) return '';
  let u;
  try {
    u = new URL(text);
  } catch {
    return '';
  }
  const scheme = u.protocol.slice(0, -1);
  if (scheme !== 'http' && scheme !== 'https' && scheme !== SHELL_SCHEME) return '';
  if (!u.host || u.username || u.password || u.search || u.hash) return '';
  if (u.pathname !== '' && u.pathname !== '/') return '';
  // The parser keeps "/." and "/.." away from pathname; refuse any path
  // written after the authority other than a lone "/".
  const afterScheme = text.slice(text.indexOf(':') + 3);
  const slash = afterScheme.search(/[/\\]/u);
  if (slash >= 0 && afterScheme.slice(slash) !== '/') return '';
  return `${scheme}://${u.host}`;
}

// The normalised origin of a whole address (a referrer), or "".
function originOfAddress(address) {
  if (typeof address !== 'string' || !address) return '';
  try {
    const u = new URL(address);
    return normalizeOrigin(`${u.protocol}//${u.host}`);
  } catch {
    return '';
  }
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The origins allowed to talk to the workbench for a client context: its
// embed_origins when it names any, else the shell's own origins when its
// cloud meta says managed_cloud, else none.
export function allowedOrigins(context) {
  const out = [];
  const add = (o) => {
    const n = normalizeOrigin(o);
    if (n && !out.includes(n)) out.push(n);
  };
  if (!isObject(context)) return out;
  const listed = Array.isArray(context.embed_origins) ? context.embed_origins : [];
  if (listed.length > 0) {
    listed.forEach(add);
  } else if (isObject(context.cloud_meta) && context.cloud_meta.managed_cloud === true) {
    SHELL_ORIGINS.forEach(add);
  }
  return out;
}

// An Error with the shell's (or the bridge's) text as its message.
function bridgeError(message, code) {
  const err = new Error(message);
  if (code) err.code = code;
  return err;
}

// Creates the bridge of one page. options:
//   readContext: async () => the client context object, or null when it
//                could not be read (used after each answer to see whether
//                the connection changed).
//   timeouts:    {short, long} in milliseconds (defaults 30 s and 30 min).
export function createNativeBridge(win, options = {}) {
  const readContext = options.readContext || (async () => null);
  const timers = {
    short: SHORT_TIMEOUT_MS,
    long: LONG_TIMEOUT_MS,
    ...(options.timeouts || {}),
  };
  let context = null;
  let allowed = [];
  let parentOrigin = '';
  let cloudMeta = null;
  let metaMerged = false;
  let listening = false;
  let installed = false;
  let sequence = 0;
  const pending = new Map();
  const metaListeners = new Set();

  const framed = () => {
    try {
      return win.parent != null && win.parent !== win;
    } catch {
      return false;
    }
  };
  const managed = () => metaMerged || (isObject(cloudMeta) && cloudMeta.managed_cloud === true);
  const hasOwnBridge = () =>
    win.tolvNativeBridge != null ||
    (win.webkit != null &&
      win.webkit.messageHandlers != null &&
      win.webkit.messageHandlers.tolv != null);

  function recomputeOrigins() {
    allowed = allowedOrigins(context);
    if (parentOrigin && !allowed.includes(parentOrigin)) parentOrigin = '';
    if (!parentOrigin && win.document) {
      const referrer = originOfAddress(win.document.referrer);
      if (referrer && allowed.includes(referrer)) parentOrigin = referrer;
    }
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    win.clearTimeout(call.timer);
    if (ok) {
      call.resolve(value);
    } else {
      call.reject(bridgeError(value));
    }
  }

  function onMessage(event) {
    if (!event || event.source !== win.parent) return;
    const origin = normalizeOrigin(event.origin);
    if (!origin || !allowed.includes(origin)) return;
    const data = event.data;
    if (!isObject(data) || data.source !== HOST_SOURCE) return;
    parentOrigin = origin;
    if (data.type === 'workspace-meta') {
      if (!isObject(data.payload)) return;
      const before = isObject(cloudMeta) ? cloudMeta : {};
      cloudMeta = { ...before, ...data.payload, managed_cloud: true };
      metaMerged = true;
      for (const listener of metaListeners) {
        try {
          listener({ ...cloudMeta });
        } catch {
          // A failing listener must not keep the others from hearing.
        }
      }
      install();
    } else if (data.type === 'native-response') {
      if (typeof data.id !== 'string') return;
      if (data.ok === true) {
        settle(data.id, true, data.result);
      } else {
        const text = typeof data.error === 'string' && data.error ? data.error : TEXT.failed;
        settle(data.id, false, text);
      }
    }
  }

  // Sends one call to the shell's page; resolves with the action's result.
  function post(call) {
    if (isObject(call) && LOCAL_ACTIONS.has(call.action)) return Promise.resolve(true);
    if (!isObject(call) || typeof call.action !== 'string' || !call.action) {
      return Promise.reject(bridgeError(TEXT.invalidCall));
    }
    const targets = parentOrigin ? [parentOrigin] : [...allowed];
    if (targets.length === 0) return Promise.reject(bridgeError(TEXT.noHost));
    const { action, ...payload } = call;
    sequence += 1;
    const id = `lm-${sequence}-${Date.now()}`;
    const limit = LONG_ACTIONS.has(action) ? timers.long : timers.short;
    return new Promise((resolve, reject) => {
      const timer = win.setTimeout(() => settle(id, false, TEXT.timedOut), limit);
      pending.set(id, { resolve, reject, timer });
      const message = { source: WORKBENCH_SOURCE, type: 'native-request', id, action, payload };
      let posted = 0;
      for (const target of targets) {
        try {
          win.parent.postMessage(message, target);
          posted += 1;
        } catch {
          // A target that cannot be posted to (or a payload that cannot be
          // cloned) counts as not sent.
        }
      }
      if (posted === 0) settle(id, false, TEXT.postFailed);
    });
  }

  // Adds the listener and the bridge once the page is framed and its
  // connection is a managed cloud one.
  function install() {
    if (!framed() || !managed()) return;
    if (!listening && typeof win.addEventListener === 'function') {
      win.addEventListener('message', onMessage);
      listening = true;
    }
    if (!installed && !hasOwnBridge()) {
      win.tolvNativeBridge = Object.freeze({ postMessage: post });
      installed = true;
    }
  }

  // Takes a fresh client context (the reply of GET /api/client/context, or
  // null when it could not be read).
  function updateContext(next) {
    context = isObject(next) ? next : null;
    if (!metaMerged) {
      cloudMeta = context && isObject(context.cloud_meta) ? { ...context.cloud_meta } : null;
    }
    recomputeOrigins();
    install();
  }

  const connectionId = () =>
    context && typeof context.connection_id === 'string' ? context.connection_id : '';

  // Reads the context again and fails when the connection is no longer
  // the one a call began on.
  async function expectConnection(id) {
    const fresh = await readContext();
    if (isObject(fresh)) updateContext(fresh);
    if (connectionId() !== id) throw bridgeError(TEXT.connectionChanged, CONNECTION_CHANGED);
  }

  // Whether the page shows the service's own environment (not a client
  // that has no environment of its own).
  const ownLocalEnvironment = () =>
    context !== null && context.connection_id === 'local' && context.client_only !== true;

  // Locks the local account before the shell quits; a service that is
  // already locked answers 423.
  async function suspendLocalAccount() {
    let res;
    try {
      res = await win.fetch('/api/account/suspend', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: '{}',
      });
    } catch {
      throw bridgeError(TEXT.failed);
    }
    if (res.ok || res.status === 423) return;
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch {
      text = '';
    }
    throw bridgeError(text || TEXT.failed);
  }

  // What the workbench's screens use: calls the bridge with the current
  // connection id and drops an answer that arrives after the connection
  // changed.
  async function call(action, args = {}) {
    const id = connectionId();
    if (action === 'quitNow' && ownLocalEnvironment()) {
      await suspendLocalAccount();
      await expectConnection(id);
    }
    const bridge = win.tolvNativeBridge;
    if (!bridge || typeof bridge.postMessage !== 'function') throw bridgeError(TEXT.noHost);
    const result = await bridge.postMessage({
      ...(isObject(args) ? args : {}),
      action,
      connection_id: id,
    });
    await expectConnection(id);
    return result;
  }

  return {
    updateContext,
    call,
    post,
    // Listens for merged workspace meta; returns the function that stops.
    onWorkspaceMeta(listener) {
      metaListeners.add(listener);
      return () => metaListeners.delete(listener);
    },
    cloudMeta: () => (isObject(cloudMeta) ? { ...cloudMeta } : null),
    allowed: () => [...allowed],
    parentOrigin: () => parentOrigin,
    installed: () => installed,
    pendingCount: () => pending.size,
    // Shortens the timers. Only script of the workbench's own origin can
    // reach this (the page's policy admits no other script), and such
    // script could post and answer messages itself; nothing the address,
    // storage or a message carries leads here. Tests use it to see the
    // timers fire without waiting half a minute.
    setTimeouts({ short, long } = {}) {
      if (Number.isFinite(short) && short > 0) timers.short = short;
      if (Number.isFinite(long) && long > 0) timers.long = long;
    },
  };
}
