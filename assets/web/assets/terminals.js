// The "终端" panel of an open workbench: one tab per terminal of the
// service, each an xterm.js terminal (Debian's xterm.js, bundled at build
// time into xterm/xterm.js) joined to the terminal's stream.
//
// GET /api/terminals lists the terminals (read again every few seconds, so
// that terminals opened or ended elsewhere show); "新建终端" POSTs
// /api/terminals with the chosen kind: a shell, Claude Code (automatic or a
// named account of the Claude accounts panel) or a Claude login. A tab's
// stream is the WebSocket /api/terminals/{id}/stream: binary messages are
// the output (the replay of the kept history first), decoded with a
// streaming TextDecoder; typed and pasted text goes back as binary
// messages, and the window size as {"type":"resize"} whenever the fit
// add-on changes it. A dropped stream is opened again, and its replay
// draws the screen anew; an ended terminal ({"type":"exit"}) shows as
// ended until it is closed (DELETE /api/terminals/{id}). A view's
// data-stream is "open", "closed" (opening again) or "ended". Output is
// never logged or kept by the page beyond the terminal's own scrollback.
import { button, el, getJSON, notice, postJSON, sendJSON, showNotice } from './session.js';

export const TEXT = {
  panel: '终端',
  create: '新建终端',
  kind: '终端类型',
  kinds: {
    shell: '终端',
    claude: 'Claude Code',
    'claude-login': 'Claude 登录',
  },
  account: 'Claude 账号',
  automatic: '自动选择',
  empty: '还没有打开的终端',
  readFailed: '无法读取终端列表',
  ended: '已结束',
  exitCode: '退出码',
  reconnecting: '连接已断开，正在重新连接…',
  close: '关闭终端',
};

export const PATH = '/api/terminals';
export const POLL_MS = 5000;
// Waits before opening a dropped stream again: the first try comes soon,
// later ones less often.
export const RECONNECT_MS = [500, 1000, 2000, 5000];
// Input typed before a stream is open is held up to this many bytes.
export const MAX_WAITING_INPUT = 1 << 20;
// Input is sent in binary messages of at most this many bytes.
export const INPUT_PIECE = 65536;

const XTERM_SCRIPT = './xterm/xterm.js';
const XTERM_STYLE = '/assets/xterm/xterm.css';

// The stream's address for a terminal id on the page's own origin.
export function streamURL(location, id) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${PATH}/${encodeURIComponent(id)}/stream`;
}

// The label of a named account in the account choice.
export function accountLabel(account) {
  const parts = [`#${Number(account.number) || 0}`, String(account.name || '')];
  if (account.label) parts.push(String(account.label));
  if (account.email) parts.push(String(account.email));
  return parts.filter(Boolean).join(' ');
}

// xterm.js and its style sheet, loaded once per window on first use.
const xtermOf = new WeakMap();
function loadXterm(win) {
  if (!xtermOf.has(win)) {
    const doc = win.document;
    if (!doc.querySelector(`link[href="${XTERM_STYLE}"]`)) {
      const link = doc.createElement('link');
      link.rel = 'stylesheet';
      link.href = XTERM_STYLE;
      doc.head.append(link);
    }
    xtermOf.set(win, import(XTERM_SCRIPT));
  }
  return xtermOf.get(win);
}

// One terminal's view: its xterm.js terminal in container and the stream
// joining it to the service. The stream is opened again after a drop until
// the terminal ends, the view is disposed, or the panel leaves the page.
function createView(win, xterm, container, summary, t, onEnded) {
  const doc = win.document;
  const screen = el(doc, 'div', 'terminal-screen');
  const state = el(doc, 'p', 'notice terminal-state');
  state.hidden = true;
  container.append(screen, state);
  const term = new xterm.Terminal({ scrollback: 5000, cursorBlink: true });
  term.open(screen);
  // Read by the page's own tests (selectAll/getSelection) and the
  // developer console; the screen itself is a canvas.
  container.xtermTerminal = term;

  // An ended terminal's stream still gives its kept output and its exit,
  // so the view opens it once; it is not opened again after that.
  const endedBefore = summary.closed === true;
  const view = { id: summary.id, ended: false, disposed: false, socket: null };
  let tries = 0;
  let timer = 0;
  const encoder = new win.TextEncoder();
  const alive = () => !view.disposed && container.isConnected;
  const showState = (text) => {
    state.textContent = text;
    state.hidden = !text;
  };
  const showEnded = (code) => {
    view.ended = true;
    mark('ended');
    const suffix = Number.isInteger(code) ? `（${t(TEXT.exitCode)} ${code}）` : '';
    showState(t(TEXT.ended) + suffix);
    onEnded(view.id);
  };
  // Input typed while the stream is being opened waits for it (up to a
  // bound), so that no key is lost between a tab's opening and its stream.
  let waiting = [];
  let waitingBytes = 0;
  const flush = () => {
    const s = view.socket;
    for (const data of waiting) s.send(data);
    waiting = [];
    waitingBytes = 0;
  };
  const sendInput = (data) => {
    const s = view.socket;
    if (s && s.readyState === win.WebSocket.OPEN) return s.send(data);
    if (view.ended || waitingBytes + data.length > MAX_WAITING_INPUT) return undefined;
    waiting.push(data);
    waitingBytes += data.length;
    return undefined;
  };
  const sendSize = () => {
    const s = view.socket;
    if (s && s.readyState === win.WebSocket.OPEN) {
      s.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
    }
  };
  const mark = (stream) => {
    container.dataset.stream = stream;
  };

  const connect = () => {
    timer = 0;
    if (!alive() || view.ended) return;
    const socket = new win.WebSocket(streamURL(win.location, view.id));
    socket.binaryType = 'arraybuffer';
    view.socket = socket;
    // Every connection starts with the replay of the kept history, which
    // draws the whole screen again: the old one is cleared first.
    let decoder = null;
    socket.addEventListener('open', () => {
      tries = 0;
      decoder = new win.TextDecoder('utf-8');
      term.reset();
      showState('');
      mark('open');
      sendSize();
      flush();
    });
    socket.addEventListener('message', (event) => {
      if (view.socket !== socket) return;
      if (typeof event.data === 'string') {
        let message = null;
        try {
          message = JSON.parse(event.data);
        } catch {
          message = null;
        }
        if (message && message.type === 'exit') {
          term.write(decoder ? decoder.decode() : '');
          showEnded(message.code);
        }
        return;
      }
      if (decoder) term.write(decoder.decode(new Uint8Array(event.data), { stream: true }));
    });
    socket.addEventListener('close', () => {
      if (view.socket !== socket) return;
      view.socket = null;
      if (decoder) term.write(decoder.decode());
      if (!alive() || view.ended) return;
      if (endedBefore) return showEnded(undefined);
      mark('closed');
      showState(t(TEXT.reconnecting));
      const wait = RECONNECT_MS[Math.min(tries, RECONNECT_MS.length - 1)];
      tries += 1;
      timer = win.setTimeout(connect, wait);
    });
  };

  // A large paste goes in pieces, each well within the service's message
  // limit; the bytes stay in order.
  term.on('data', (data) => {
    const bytes = encoder.encode(data);
    for (let at = 0; at < bytes.length; at += INPUT_PIECE) sendInput(bytes.subarray(at, at + INPUT_PIECE));
  });
  term.on('resize', () => sendSize());

  view.fit = () => {
    if (container.hidden || !container.isConnected) return;
    try {
      xterm.fit.fit(term);
    } catch {
      // A container without a size yet (not laid out) keeps the last size.
    }
  };
  view.show = () => {
    view.fit();
    term.focus();
  };
  view.dispose = () => {
    view.disposed = true;
    if (timer) win.clearTimeout(timer);
    if (view.socket) view.socket.close(1000);
    view.socket = null;
    term.dispose();
    container.remove();
  };
  connect();
  return view;
}

// Adds the panel to slot and fills it from the service; resolves once the
// first listing is shown.
export async function mountTerminals(win, slot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'terminals-panel');
  const toolbar = el(doc, 'div', 'terminals-toolbar');
  const tabs = el(doc, 'div', 'terminals-tabs');
  tabs.setAttribute('role', 'tablist');
  const views = el(doc, 'div', 'terminals-views');
  const empty = el(doc, 'p', 'terminals-empty', t(TEXT.empty));
  const note = notice(doc, 'terminals-notice');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), toolbar, note, tabs, empty, views);
  slot.append(section);

  // The creation choices: the kind, and for Claude Code the account.
  const kindLabel = el(doc, 'label', 'field');
  const kind = el(doc, 'select', 'field-input field-kind');
  kind.name = 'kind';
  for (const [value, text] of Object.entries(TEXT.kinds)) {
    const o = el(doc, 'option', '', t(text));
    o.value = value;
    kind.append(o);
  }
  kindLabel.append(el(doc, 'span', 'field-label', t(TEXT.kind)), kind);
  const accountLabelNode = el(doc, 'label', 'field terminals-account');
  const account = el(doc, 'select', 'field-input field-claude_account_id');
  account.name = 'claude_account_id';
  accountLabelNode.append(el(doc, 'span', 'field-label', t(TEXT.account)), account);
  const create = button(doc, t, TEXT.create, 'terminals-create');
  toolbar.append(kindLabel, accountLabelNode, create);

  const fillAccounts = async () => {
    const chosen = account.value;
    const automatic = el(doc, 'option', '', t(TEXT.automatic));
    automatic.value = '';
    const options = [automatic];
    const r = await getJSON(win, '/api/claude-accounts');
    const list = r.status === 200 && r.body && Array.isArray(r.body.accounts) ? r.body.accounts : [];
    for (const a of list) {
      if (!a || typeof a.id !== 'string') continue;
      const o = el(doc, 'option', '', accountLabel(a));
      o.value = a.id;
      options.push(o);
    }
    account.replaceChildren(...options);
    if (options.some((o) => o.value === chosen)) account.value = chosen;
  };
  const syncKind = () => {
    accountLabelNode.hidden = kind.value !== 'claude';
    if (kind.value === 'claude') fillAccounts();
  };
  kind.addEventListener('change', syncKind);
  accountLabelNode.hidden = true;

  // id -> {summary, tab, container, view}; in the service's order.
  const open = new Map();
  let selected = '';
  let xterm = null;

  const tabText = (entry) => {
    const s = entry.summary;
    const title = TEXT.kinds[s.kind] && s.title === TEXT.kinds[s.kind] ? t(s.title) : String(s.title || '');
    return s.closed ? `${title}（${t(TEXT.ended)}）` : title;
  };
  const markEnded = (id) => {
    const entry = open.get(id);
    if (!entry) return;
    entry.summary = { ...entry.summary, closed: true };
    entry.tab.firstChild.textContent = tabText(entry);
    entry.close.hidden = false;
  };
  const select = async (id) => {
    if (!open.has(id)) return;
    selected = id;
    for (const [key, entry] of open) {
      const on = key === id;
      entry.tab.classList.toggle('terminal-tab-selected', on);
      entry.tab.setAttribute('aria-selected', on ? 'true' : 'false');
      entry.container.hidden = !on;
    }
    const entry = open.get(id);
    if (!entry.view) {
      if (!xterm) xterm = await loadXterm(win);
      if (!entry.view && open.get(id) === entry) {
        entry.view = createView(win, xterm, entry.container, entry.summary, t, markEnded);
      }
    }
    if (selected === id && entry.view) entry.view.show();
  };
  const removeEntry = (id) => {
    const entry = open.get(id);
    if (!entry) return;
    if (entry.view) entry.view.dispose();
    else entry.container.remove();
    entry.tab.remove();
    open.delete(id);
    if (selected === id) selected = '';
  };
  const addEntry = (summary) => {
    const tab = el(doc, 'div', 'terminal-tab');
    tab.setAttribute('role', 'tab');
    tab.dataset.terminalId = summary.id;
    const pick = el(doc, 'button', 'terminal-tab-title');
    pick.type = 'button';
    const close = button(doc, t, TEXT.close, 'terminal-close');
    tab.append(pick, close);
    const container = el(doc, 'div', 'terminal-view');
    container.dataset.terminalId = summary.id;
    container.hidden = true;
    const entry = { summary, tab, container, close, view: null };
    pick.textContent = tabText(entry);
    close.hidden = summary.closed !== true;
    pick.addEventListener('click', () => select(summary.id));
    close.addEventListener('click', async () => {
      close.disabled = true;
      const r = await sendJSON(win, 'DELETE', `${PATH}/${encodeURIComponent(summary.id)}`);
      close.disabled = false;
      // A terminal that is gone already leaves the panel too.
      if (!r.ok && r.status !== 404) {
        showNotice(note, r.message);
        return;
      }
      showNotice(note, '');
      removeEntry(summary.id);
      drawEmpty();
      const first = open.keys().next();
      if (!selected && !first.done) await select(first.value);
    });
    open.set(summary.id, entry);
    tabs.append(tab);
    views.append(container);
    return entry;
  };
  const drawEmpty = () => {
    empty.hidden = open.size > 0;
  };

  // Brings the tabs in line with a listing: new terminals get a tab, gone
  // ones lose theirs, ended ones show as ended.
  const apply = async (list) => {
    const ids = new Set();
    for (const summary of list) {
      if (!summary || typeof summary.id !== 'string' || !summary.id) continue;
      ids.add(summary.id);
      const entry = open.get(summary.id);
      if (!entry) addEntry(summary);
      else if (summary.closed === true && entry.summary.closed !== true) markEnded(summary.id);
    }
    for (const id of [...open.keys()]) if (!ids.has(id)) removeEntry(id);
    // The service's order.
    for (const summary of list) {
      const entry = summary && open.get(summary.id);
      if (entry) tabs.append(entry.tab);
    }
    drawEmpty();
    const first = open.keys().next();
    if (!selected && !first.done) await select(first.value);
  };
  const refresh = async () => {
    const r = await getJSON(win, PATH);
    if (r.status !== 200 || !Array.isArray(r.body)) {
      if (r.status !== 423) showNotice(note, t(TEXT.readFailed));
      return false;
    }
    if (note.textContent === t(TEXT.readFailed)) showNotice(note, '');
    await apply(r.body);
    return true;
  };

  create.addEventListener('click', async () => {
    create.disabled = true;
    try {
      const body = { kind: kind.value };
      if (kind.value === 'claude' && account.value) body.claude_account_id = account.value;
      const r = await postJSON(win, PATH, body);
      if (!r.ok || !r.body || typeof r.body.id !== 'string') {
        showNotice(note, r.message);
        return;
      }
      showNotice(note, '');
      if (!open.has(r.body.id)) addEntry(r.body);
      drawEmpty();
      await select(r.body.id);
    } finally {
      create.disabled = false;
    }
  });

  // The selected terminal follows the window's size.
  const onResize = () => {
    const entry = open.get(selected);
    if (entry && entry.view) entry.view.fit();
  };
  if (typeof win.addEventListener === 'function') win.addEventListener('resize', onResize);
  // The listing is read again while the panel is on the page; a panel
  // taken off it (a lock, a new drawing) lets its terminals go.
  const schedule = () => {
    if (typeof win.setTimeout === 'function') win.setTimeout(poll, POLL_MS);
  };
  const poll = async () => {
    if (section.isConnected !== true) {
      if (typeof win.removeEventListener === 'function') win.removeEventListener('resize', onResize);
      for (const id of [...open.keys()]) removeEntry(id);
      return;
    }
    await refresh();
    schedule();
  };

  drawEmpty();
  await refresh();
  schedule();
  return section;
}
