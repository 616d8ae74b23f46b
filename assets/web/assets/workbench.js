// The workbench page: opens the session with the launch ticket, then shows
// the state of the service and of the connection to a workbench host.
import { TEXT as SESSION_TEXT, el, getJSON, redeemLaunchTicket } from './session.js';
import { mountAbout } from './about.js';

export const TEXT = {
  title: 'QuillBox 工作台',
  service: '服务状态',
  connection: '连接状态',
  checking: '正在检查…',
  running: '运行中',
  unreachable: '无法访问',
  notReady: '尚未就绪',
  notConnected: '未连接',
  connecting: '正在连接',
  connected: '已连接',
  local: '本机环境',
  locked: '工作台已锁定',
  sessionExpired: '会话已失效，请从 Tolv 应用重新打开。',
  readFailed: '读取失败',
};

// The connection line for a reply of GET /api/client/context.
export function describeConnection(status, body) {
  if (status === 404) return { text: TEXT.notConnected, tone: 'idle' };
  if (status === 401) return { text: TEXT.sessionExpired, tone: 'bad' };
  if (status === 423) return { text: TEXT.locked, tone: 'idle' };
  if (status !== 200 || !body || typeof body !== 'object') {
    return { text: status === 0 ? TEXT.unreachable : TEXT.readFailed, tone: 'bad' };
  }
  // A client-only service has no environment of its own: "local" there
  // means that no remote host is selected yet.
  if (body.mode === 'local') {
    return body.client_only === true
      ? { text: TEXT.notConnected, tone: 'idle' }
      : { text: TEXT.local, tone: 'good' };
  }
  if (body.mode !== 'remote') return { text: TEXT.notConnected, tone: 'idle' };
  const state = body.connection && body.connection.state;
  const name = typeof body.name === 'string' && body.name ? `${body.name} · ` : '';
  if (state === 'connected') return { text: name + TEXT.connected, tone: 'good' };
  if (state === 'connecting') return { text: name + TEXT.connecting, tone: 'busy' };
  return { text: name + TEXT.notConnected, tone: 'idle' };
}

// The service line for a reply of GET /healthz.
export function describeService(status, body) {
  if (status === 0) return { text: TEXT.unreachable, tone: 'bad' };
  if (status === 200 && body && body.ready === true) return { text: TEXT.running, tone: 'good' };
  return { text: TEXT.notReady, tone: 'bad' };
}

function buildView(doc, root) {
  const panel = el(doc, 'main', 'panel');
  const header = el(doc, 'header', 'panel-header');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/tolv.svg';
  logo.alt = '';
  header.append(logo, el(doc, 'h1', 'panel-title', TEXT.title));
  const list = el(doc, 'dl', 'status-list');
  const line = (label) => {
    const value = el(doc, 'dd', 'status-value status-busy', TEXT.checking);
    list.append(el(doc, 'dt', 'status-label', label), value);
    return value;
  };
  const service = line(TEXT.service);
  const connection = line(TEXT.connection);
  const notice = el(doc, 'p', 'notice notice-bad');
  notice.hidden = true;
  panel.append(header, list, notice);
  root.replaceChildren(panel);
  const show = (node, { text, tone }) => {
    node.textContent = text;
    node.className = `status-value status-${tone}`;
  };
  return {
    panel,
    service: (d) => show(service, d),
    connection: (d) => show(connection, d),
    notice: (text) => {
      notice.textContent = text;
      notice.hidden = false;
    },
  };
}

// Runs the page in win; resolves when everything is shown.
export async function start(win) {
  const root = win.document.getElementById('root');
  if (!root) return;
  const view = buildView(win.document, root);
  const session = await redeemLaunchTicket(win);
  if (!session.ok) {
    view.notice(session.message || SESSION_TEXT.ticketRefused);
  }
  const health = await getJSON(win, '/healthz');
  view.service(describeService(health.status, health.body));
  const context = await getJSON(win, '/api/client/context');
  view.connection(describeConnection(context.status, context.body));
  await mountAbout(win, view.panel);
}

export const ready = start(globalThis);
