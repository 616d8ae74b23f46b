// The "Token 用量统计" panel of an open workbench: how many tokens Claude
// Code used in the guest, by day, model, login and client, with totals; the
// switch that pauses the statistics, a refresh, and a clear from now on
// (after a confirmation).
//
// GET /api/token-usage reads the view; every change is one POST of that
// route with its action. The service's refusals and the labels of the logins
// ("sources") are shown as they come, as text.
import { button, confirmButton, el, getJSON, notice, postJSON, showNotice } from './session.js';

export const TEXT = {
  panel: 'Token 用量统计',
  enabled: '启用',
  refresh: '刷新统计',
  clear: '清除统计',
  confirmClear: '确认清除',
  readFailed: '无法读取用量统计',
  unavailable: '环境未就绪，暂时无法刷新统计',
  empty: '还没有用量记录',
  pending: '还有记录未读完，下次刷新时继续',
  updated: '统计时间',
  cutoff: '统计起点',
  invalid: '无法识别的记录',
  total: '合计',
  columns: {
    date: '日期',
    model: '模型',
    source: '登录',
    client: '运行入口',
    input: '输入',
    output: '输出',
    cacheRead: '缓存读取',
    cacheWrite: '缓存写入',
    requests: '请求数',
  },
  clients: {
    terminal: '终端',
    desktop_code: '桌面版 Claude Code',
    cowork: '协作',
    ide: '编辑器',
    automation: '自动化',
    remote: '远程',
    other: '其他',
    unknown: '未知',
  },
};

export const PATH = '/api/token-usage';

const COUNTERS = [
  ['input_tokens', 'input'],
  ['output_tokens', 'output'],
  ['cache_read_input_tokens', 'cacheRead'],
  ['cache_creation_input_tokens', 'cacheWrite'],
  ['requests', 'requests'],
];

const pad = (n) => String(n).padStart(2, '0');

// Unix seconds (with fractions) in the viewer's local time; "" for 0.
export function formatTime(seconds) {
  if (typeof seconds !== 'number' || !(seconds > 0)) return '';
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The sums of the days' five counters.
export function totals(days) {
  const out = {};
  for (const [key] of COUNTERS) out[key] = 0;
  for (const day of Array.isArray(days) ? days : []) {
    for (const [key] of COUNTERS) out[key] += Number(day && day[key]) || 0;
  }
  return out;
}

// The label of a login: the service's label, else the source as it is.
export function sourceLabel(sources, source) {
  return sources && typeof sources[source] === 'string' ? sources[source] : String(source || '');
}

// Adds the panel to slot and fills it; resolves once the first view shows.
export async function mountTokenUsage(win, slot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'token-usage-panel');
  const controls = el(doc, 'div', 'token-usage-controls');
  const status = el(doc, 'div', 'token-usage-status');
  const table = el(doc, 'div', 'token-usage-table');
  const note = notice(doc, 'token-usage-notice', '');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), controls, status, table, note);
  slot.append(section);

  let view = null;
  const act = async (body) => {
    const r = await postJSON(win, PATH, body);
    if (!r.ok) {
      showNotice(note, r.message);
      // A refused change may still have stored something (a clear).
      await read(false);
      return;
    }
    showNotice(note, '');
    show(r.body);
  };

  const drawControls = () => {
    const label = el(doc, 'label', 'token-usage-switch');
    const box = el(doc, 'input', 'token-usage-enabled');
    box.type = 'checkbox';
    box.checked = view.enabled !== false;
    box.addEventListener('change', () => act({ action: 'configure', enabled: box.checked }));
    label.append(box, el(doc, 'span', '', t(TEXT.enabled)));
    const refresh = button(doc, t, TEXT.refresh, 'token-usage-refresh');
    refresh.disabled = view.enabled === false || view.available !== true;
    refresh.addEventListener('click', async () => {
      refresh.disabled = true;
      try {
        await act({ action: 'refresh' });
      } finally {
        refresh.disabled = view.enabled === false || view.available !== true;
      }
    });
    const clear = confirmButton(doc, t, TEXT.clear, TEXT.confirmClear, 'token-usage-clear', () =>
      act({ action: 'clear' }),
    );
    controls.replaceChildren(label, refresh, clear);
  };

  const drawStatus = () => {
    const snapshot = view.snapshot || {};
    const lines = [];
    if (view.available !== true) lines.push(el(doc, 'p', 'notice token-usage-unavailable', t(TEXT.unavailable)));
    const updated = formatTime(snapshot.updated_at);
    if (updated) lines.push(el(doc, 'p', 'token-usage-updated', `${t(TEXT.updated)}：${updated} ${String(snapshot.timezone || '')}`.trim()));
    const cutoff = formatTime(view.cutoff);
    if (cutoff) lines.push(el(doc, 'p', 'token-usage-cutoff', `${t(TEXT.cutoff)}：${cutoff}`));
    if (snapshot.pending === true) lines.push(el(doc, 'p', 'notice token-usage-pending', t(TEXT.pending)));
    if (Number(snapshot.invalid_records) > 0) {
      lines.push(el(doc, 'p', 'token-usage-invalid', `${t(TEXT.invalid)}：${Number(snapshot.invalid_records)}`));
    }
    status.replaceChildren(...lines);
  };

  const drawTable = () => {
    const days = view.snapshot && Array.isArray(view.snapshot.days) ? view.snapshot.days : [];
    if (days.length === 0) {
      table.replaceChildren(el(doc, 'p', 'token-usage-empty', t(TEXT.empty)));
      return;
    }
    const grid = el(doc, 'table', 'token-usage-days');
    const head = el(doc, 'tr');
    for (const key of ['date', 'model', 'source', 'client']) head.append(el(doc, 'th', '', t(TEXT.columns[key])));
    for (const [, key] of COUNTERS) head.append(el(doc, 'th', '', t(TEXT.columns[key])));
    grid.append(head);
    for (const day of days) {
      const row = el(doc, 'tr', 'token-usage-day');
      const client = String(day.client || 'unknown');
      row.append(
        el(doc, 'td', 'token-usage-date', String(day.date || '')),
        el(doc, 'td', 'token-usage-model', String(day.model || '')),
        el(doc, 'td', 'token-usage-source', sourceLabel(view.sources, day.source)),
        el(doc, 'td', 'token-usage-client', TEXT.clients[client] ? t(TEXT.clients[client]) : client),
      );
      for (const [key] of COUNTERS) row.append(el(doc, 'td', 'token-usage-count', String(Number(day[key]) || 0)));
      grid.append(row);
    }
    const sums = totals(days);
    const total = el(doc, 'tr', 'token-usage-total');
    const label = el(doc, 'td', '', t(TEXT.total));
    label.colSpan = 4;
    total.append(label);
    for (const [key] of COUNTERS) total.append(el(doc, 'td', 'token-usage-count', String(sums[key])));
    grid.append(total);
    table.replaceChildren(grid);
  };

  const show = (body) => {
    if (!body || typeof body !== 'object') return;
    view = body;
    drawControls();
    drawStatus();
    drawTable();
  };

  const read = async (report = true) => {
    const r = await getJSON(win, PATH);
    if (r.status === 200 && r.body) {
      show(r.body);
      return;
    }
    if (report) showNotice(note, t(TEXT.readFailed));
  };
  await read();
}
