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
import { socketURL } from './stream-socket.js';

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
  workspace: '项目',
  home: '主目录',
  autoHandoff: '额度用尽时',
  autoHandoffs: {
    '': '按账号调度设置',
    true: '自动接续到同组账号',
    false: '等待额度恢复',
  },
  handover: '账号接续',
  policy: '切换授权',
  policies: {
    ask: '每次询问',
    allow: '允许自动接续',
    wait: '等待额度恢复',
  },
  savePolicy: '保存授权',
  target: '接续账号',
  noCandidates: '没有可接续的账号',
  confirm: '确认接续本次会话',
  continueTask: '接续后继续未完成的任务',
  switch: '开始接续',
  retry: '重试接续',
  cancelSwitch: '取消接续',
  phases: {
    preparing: '准备中',
    prepared: '已准备',
    starting: '启动中',
    completed: '已完成',
  },
  unsupported: '此会话不支持账号接续',
  closeDialog: '收起',
  loginLink: '打开登录链接',
  loginLinkOpened: '已在环境浏览器中打开登录链接',
  loginLinkHere: '登录链接：',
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

// The hand-over route of a conversation, asked every INSPECT_MS while
// its terminal is listed and every DIALOG_INSPECT_MS while its dialog is
// open (the asking also carries a started hand-over to its end).
export const INSPECT_MS = 10000;
export const DIALOG_INSPECT_MS = 2000;
export function handoverPath(conversation) {
  return `/api/cli/sessions/${encodeURIComponent(conversation)}/account`;
}

// A labelled choice: the label and its select, whose options are
// [value, text] pairs shown through t.
function choice(doc, t, className, name, label, options = []) {
  const node = el(doc, 'label', `field ${className}`.trim());
  const select = el(doc, 'select', `field-input field-${name}`);
  select.name = name;
  for (const [value, text] of options) {
    const o = el(doc, 'option', '', t(text));
    o.value = value;
    select.append(o);
  }
  node.append(el(doc, 'span', 'field-label', t(label)), select);
  return [node, select];
}

// Fills a select with an option of value "" showing first, then the
// [value, text] entries as text, keeping the choice while it is offered.
function refill(doc, select, first, entries) {
  const chosen = select.value;
  const options = [['', first], ...entries].map(([value, text]) => {
    const o = el(doc, 'option', '', text);
    o.value = value;
    return o;
  });
  select.replaceChildren(...options);
  if (options.some((o) => o.value === chosen)) select.value = chosen;
}

// A random version-4 UUID in canonical lower-case form.
function newRequestID(win) {
  const crypto = win.crypto || globalThis.crypto;
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The account hand-over dialog of a conversation: the hand-over's target,
// phase and error, the switch policy, the candidates, the confirmation
// and the choice to go on with the unfinished task. An attempt keeps its
// request id until it went through or its choices change; a retry resends
// the stored hand-over's id with the current session id; a hand-over
// still preparing can be cancelled.
export function handoverDialog(win, t, conversation, onClose) {
  const doc = win.document;
  const box = el(doc, 'div', 'handover-dialog');
  box.setAttribute('role', 'dialog');
  box.dataset.conversation = conversation;
  const state = el(doc, 'p', 'handover-state');
  const note = notice(doc, 'handover-notice');
  const [policyLabel, policy] = choice(doc, t, '', 'policy', TEXT.policy, Object.entries(TEXT.policies));
  const savePolicy = button(doc, t, TEXT.savePolicy, 'handover-save-policy');
  const [targetLabel, target] = choice(doc, t, '', 'target', TEXT.target);
  const none = el(doc, 'p', 'handover-none', t(TEXT.noCandidates));
  const check = (name, text) => {
    const label = el(doc, 'label', 'field field-check');
    const input = el(doc, 'input', `field-input field-${name}`);
    input.type = 'checkbox';
    input.name = name;
    label.append(input, el(doc, 'span', 'field-label', t(text)));
    return [label, input];
  };
  const [confirmLabel, confirm] = check('confirm', TEXT.confirm);
  const [continueLabel, continueTask] = check('continue', TEXT.continueTask);
  const start = button(doc, t, TEXT.switch, 'handover-switch');
  const retry = button(doc, t, TEXT.retry, 'handover-retry');
  const cancel = button(doc, t, TEXT.cancelSwitch, 'handover-cancel');
  const close = button(doc, t, TEXT.closeDialog, 'handover-close');
  const unsupported = el(doc, 'p', 'handover-unsupported', t(TEXT.unsupported));
  box.append(el(doc, 'h3', 'section-title', t(TEXT.handover)), state, note, policyLabel, savePolicy,
    unsupported, targetLabel, none, confirmLabel, continueLabel, start, retry, cancel, close);

  let last = null;  // the last reply
  let attempt = '';  // the request id of the attempt being made
  let timer = null;
  let closed = false;
  const draw = (reply) => {
    last = reply;
    const sw = reply.session && reply.session.account_switch;
    const phase = sw ? t(TEXT.phases[sw.phase] || sw.phase) : '';
    const loginNote = reply.session && reply.session.account_notice ? String(reply.session.account_notice) : '';
    state.textContent = [sw ? sw.target_label : '', phase, sw ? sw.error || '' : '', loginNote]
      .filter(Boolean).join(' · ');
    state.dataset.phase = sw ? sw.phase : '';
    if (doc.activeElement !== policy) policy.value = reply.switch_policy || 'ask';
    const chosen = target.value;
    const options = (Array.isArray(reply.candidates) ? reply.candidates : []).map((c) => {
      const o = el(doc, 'option', '', String(c.label || c.id));
      o.value = String(c.id);
      return o;
    });
    target.replaceChildren(...options);
    target.value = options.some((o) => o.value === chosen) ? chosen : options.length ? options[0].value : '';
    const unfinished = Boolean(sw) && sw.phase !== 'completed';
    const supported = reply.supported === true;
    unsupported.hidden = supported;
    none.hidden = !supported || options.length > 0 || unfinished;
    targetLabel.hidden = !supported || options.length === 0 || unfinished;
    start.hidden = targetLabel.hidden;
    retry.hidden = !supported || !unfinished || sw.phase === 'starting';
    cancel.hidden = !unfinished || sw.phase !== 'preparing';
    confirmLabel.hidden = continueLabel.hidden = start.hidden && retry.hidden;
    start.disabled = retry.disabled = !confirm.checked;
  };
  const act = async (body) => {
    const r = await postJSON(win, handoverPath(conversation), body);
    if (!r.ok || !r.body) {
      showNotice(note, r.message);
      return false;
    }
    showNotice(note, '');
    draw(r.body);
    return true;
  };
  const inspect = () => act({ action: 'inspect' });
  confirm.addEventListener('change', () => {
    start.disabled = retry.disabled = !confirm.checked;
  });
  // Another choice is another attempt.
  for (const input of [target, continueTask]) input.addEventListener('change', () => { attempt = ''; });
  savePolicy.addEventListener('click', async () => {
    savePolicy.disabled = true;
    await act({ action: 'policy', policy: policy.value });
    savePolicy.disabled = false;
  });
  const send = async (requestID) => {
    start.disabled = retry.disabled = true;
    const ok = await act({
      action: 'switch',
      target: target.value,
      request_id: requestID,
      source_id: last ? String(last.source_id || '') : '',
      confirm: confirm.checked,
      continue: continueTask.checked,
    });
    if (ok) {
      attempt = '';
      confirm.checked = false;
    }
    start.disabled = retry.disabled = !confirm.checked;
  };
  start.addEventListener('click', () => {
    if (!attempt) attempt = newRequestID(win);
    return send(attempt);
  });
  retry.addEventListener('click', () => {
    const sw = last && last.session && last.session.account_switch;
    if (sw && sw.id) return send(sw.id);
    return undefined;
  });
  cancel.addEventListener('click', async () => {
    const sw = last && last.session && last.session.account_switch;
    if (!sw || !sw.id) return;
    cancel.disabled = true;
    await act({ action: 'cancel', request_id: sw.id });
    cancel.disabled = false;
  });
  // Asked at once and again while open; a dialog taken off the page (its
  // owner put it there meanwhile) stops asking.
  const tick = async () => {
    timer = null;
    if (closed) return;
    await inspect();
    if (closed || box.isConnected === false) return;
    if (typeof win.setTimeout === 'function') timer = win.setTimeout(tick, DIALOG_INSPECT_MS);
  };
  const dispose = () => {
    closed = true;
    if (timer) win.clearTimeout(timer);
    timer = null;
  };
  close.addEventListener('click', () => {
    dispose();
    if (onClose) onClose();
  });
  for (const node of [unsupported, targetLabel, none, confirmLabel, continueLabel, start, retry, cancel])
    node.hidden = true;
  const ready = tick();
  return { node: box, dispose, ready };
}

// The stream's address for a terminal id on the page of win, naming the
// page's bound connection (stream-socket.js).
export function streamURL(win, id) {
  return socketURL(win, `${PATH}/${encodeURIComponent(id)}/stream`);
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
    const socket = new win.WebSocket(streamURL(win, view.id));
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
  note.tabIndex = -1;
  // The sign-in link of a login terminal, as the service read it, for a
  // person who signs in from a browser of their own.
  const loginLine = el(doc, 'p', 'terminals-login-link');
  loginLine.hidden = true;
  const dialogs = el(doc, 'div', 'terminals-dialogs');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), toolbar, note, loginLine, dialogs, tabs, empty, views);
  slot.append(section);

  // The creation choices: the kind, and for Claude Code the account.
  const [kindLabel, kind] = choice(doc, t, '', 'kind', TEXT.kind, Object.entries(TEXT.kinds));
  const [accountLabelNode, account] = choice(doc, t, 'terminals-account', 'claude_account_id', TEXT.account);
  // The project a terminal works in (the home folder without one), and
  // for Claude Code in a project, whether its conversation is handed over
  // by itself when the account's quota runs out.
  const [workspaceLabel, workspace] = choice(doc, t, 'terminals-workspace', 'workspace', TEXT.workspace);
  const [handoffLabel, handoff] = choice(doc, t, 'terminals-auto-handoff', 'auto_handoff', TEXT.autoHandoff,
    Object.entries(TEXT.autoHandoffs));
  const create = button(doc, t, TEXT.create, 'terminals-create');
  toolbar.append(kindLabel, workspaceLabel, accountLabelNode, handoffLabel, create);

  const fillWorkspaces = async () => {
    const r = await getJSON(win, '/api/mobile/cli/projects');
    const list = r.status === 200 && r.body && Array.isArray(r.body.projects) ? r.body.projects : [];
    refill(doc, workspace, t(TEXT.home),
      list.filter((p) => p && typeof p.path === 'string' && p.path).map((p) => [p.path, p.path]));
    syncHandoff();
  };
  const syncHandoff = () => {
    handoffLabel.hidden = kind.value !== 'claude' || !workspace.value;
  };
  workspace.addEventListener('change', syncHandoff);

  const fillAccounts = async () => {
    const r = await getJSON(win, '/api/claude-accounts');
    const list = r.status === 200 && r.body && Array.isArray(r.body.accounts) ? r.body.accounts : [];
    refill(doc, account, t(TEXT.automatic),
      list.filter((a) => a && typeof a.id === 'string').map((a) => [a.id, accountLabel(a)]));
  };
  const syncKind = () => {
    accountLabelNode.hidden = kind.value !== 'claude';
    workspaceLabel.hidden = kind.value === 'claude-login';
    if (kind.value === 'claude') fillAccounts();
    // The projects may have changed since the panel was drawn.
    if (kind.value !== 'claude-login') fillWorkspaces();
    syncHandoff();
  };
  kind.addEventListener('change', syncKind);
  accountLabelNode.hidden = true;
  handoffLabel.hidden = true;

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
    if (entry.loginLink) entry.loginLink.hidden = true;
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
    let loginLink = null;
    // A Claude terminal that carries a conversation offers its hand-over.
    const conversation = typeof summary.cli_session_id === 'string' ? summary.cli_session_id : '';
    if (summary.kind === 'claude' && conversation) {
      const handover = button(doc, t, TEXT.handover, 'terminal-handover');
      handover.addEventListener('click', () => openDialog(conversation));
      tab.append(handover);
    }
    // A login terminal opens its sign-in link in the environment's browser
    // and shows it here.
    if (summary.kind === 'claude-login' && summary.closed !== true) {
      const link = button(doc, t, TEXT.loginLink, 'terminal-login-link');
      link.addEventListener('click', async () => {
        link.disabled = true;
        const r = await postJSON(win, `${PATH}/${encodeURIComponent(summary.id)}/login-link`, {});
        link.disabled = false;
        loginLine.replaceChildren();
        loginLine.hidden = true;
        if (!r.ok || !r.body || typeof r.body.url !== 'string') {
          showNotice(note, r.message || t(TEXT.readFailed));
          note.focus();
          return;
        }
        if (r.body.opened === true) {
          showNotice(note, t(TEXT.loginLinkOpened), false);
        } else {
          showNotice(note, String(r.body.error || ''));
          note.focus();
        }
        const a = el(doc, 'a', 'terminals-login-url', r.body.url);
        a.href = r.body.url;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        loginLine.append(t(TEXT.loginLinkHere), a);
        loginLine.hidden = false;
      });
      tab.append(link);
      loginLink = link;
    }
    const container = el(doc, 'div', 'terminal-view');
    container.dataset.terminalId = summary.id;
    container.hidden = true;
    const entry = { summary, tab, container, close, loginLink, view: null, inspected: 0 };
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
      if (dialog && dialog.node.dataset.conversation === conversation) closeDialog();
    });
    open.set(summary.id, entry);
    tabs.append(tab);
    views.append(container);
    return entry;
  };
  const drawEmpty = () => {
    empty.hidden = open.size > 0;
  };
  // One dialog at a time.
  let dialog = null;
  const closeDialog = () => {
    if (dialog) dialog.dispose();
    dialog = null;
    dialogs.replaceChildren();
  };
  const openDialog = (conversation) => {
    closeDialog();
    dialog = handoverDialog(win, t, conversation, closeDialog);
    dialogs.replaceChildren(dialog.node);
    return dialog.ready;
  };
  // The conversations of listed live terminals are asked now and then, so
  // that a hand-over that started reaches its end without the dialog.
  const inspectConversations = () => {
    const now = Date.now();
    for (const entry of open.values()) {
      const conversation = entry.summary.cli_session_id;
      if (entry.summary.kind !== 'claude' || typeof conversation !== 'string' || !conversation) continue;
      if (entry.summary.closed === true || now - entry.inspected < INSPECT_MS) continue;
      if (dialog && dialog.node.dataset.conversation === conversation) continue;
      entry.inspected = now;
      postJSON(win, handoverPath(conversation), { action: 'inspect' });
    }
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
      if (kind.value !== 'claude-login' && workspace.value) body.workspace = workspace.value;
      if (!handoffLabel.hidden && handoff.value) body.auto_handoff = handoff.value === 'true';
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
    inspectConversations();
    schedule();
  };

  drawEmpty();
  fillWorkspaces();
  await refresh();
  schedule();
  return section;
}
