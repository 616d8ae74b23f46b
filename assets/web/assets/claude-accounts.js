// The "Claude 账号" panel of an open workbench: the Claude logins of the
// guest in the registry's order (number, command name, label, e-mail, plan,
// status, whether the account takes part in scheduling, hand-over group,
// the five-hour and seven-day windows, the usage status and the account's
// notices), the guest's default login, the scheduling mode and switch
// policy, and the account browsers.
//
// GET /api/claude-accounts reads the panel; every change is one POST of
// that route (or of /api/claude-account-browsers). While the panel is
// visible it asks for the usage pass once and then lists every 10 s with
// ?panel=visible, which keeps the pass alive; it stops when the page is
// hidden. Every text from the registry or the guest is shown as text.
import {
  button,
  confirmButton,
  el,
  field as labelledField,
  getJSON,
  notice,
  postJSON,
} from './session.js';

export const TEXT = {
  panel: 'Claude 账号',
  empty: '还没有 Claude 账号',
  readFailed: '无法读取 Claude 账号',
  defaultLogin: '默认登录',
  detection: {
    offline: '环境未启动',
    update_required: '需要同步环境组件',
    unavailable: '暂时无法读取',
    ready: '已登录',
    signed_out: '未登录',
  },
  status: {
    ready: '可用',
    changed: '登录身份已变化',
    duplicate: '与其他账号重复',
    signed_out: '未登录',
    pending: '待确认',
  },
  scheduling: '调度方式',
  mode: {
    balanced: '均衡分配',
    sequential: '按顺序使用',
  },
  switchPolicy: '额度用尽时',
  policy: {
    ask: '询问后切换',
    allow: '自动切换账号',
    wait: '等待额度恢复',
  },
  saveScheduling: '保存调度设置',
  enabled: '参与分配',
  label: '备注',
  name: '命令名',
  group: '接续分组',
  plan: '套餐',
  fiveHour: '5 小时额度',
  sevenDay: '7 天额度',
  resetsAt: '重置于',
  usage: '额度状态',
  checking: '正在检查额度…',
  moveUp: '上移',
  moveDown: '下移',
  edit: '编辑',
  save: '保存',
  cancel: '取消',
  join: '加入分配',
  refresh: '刷新额度',
  withdraw: '撤销添加',
  remove: '删除',
  confirmRemove: '确认删除',
  addBrowser: '添加账号浏览器',
  browserName: '浏览器名称',
  create: '创建',
};

// The panel route, as the page asks it.
export const PANEL_PATH = '/api/claude-accounts';
// How often a visible panel lists again.
export const POLL_MS = 10000;

const pad = (n) => String(n).padStart(2, '0');

// Unix seconds in the viewer's local time, "2026-03-01 16:15"; "" for 0.
export function formatUnix(seconds) {
  if (typeof seconds !== 'number' || !(seconds > 0)) return '';
  const when = new Date(seconds * 1000);
  return (
    `${when.getFullYear()}-${pad(when.getMonth() + 1)}-${pad(when.getDate())} ` +
    `${pad(when.getHours())}:${pad(when.getMinutes())}`
  );
}

// A window as a line: "42%" and its reset time; "" without a window.
export function formatWindow(t, w) {
  if (!w || typeof w.used_percentage !== 'number') return '';
  const used = `${Math.round(w.used_percentage * 10) / 10}%`;
  const reset = formatUnix(w.resets_at);
  return reset ? `${used} · ${t(TEXT.resetsAt)} ${reset}` : used;
}

// The account ids with the one at index moved by step (-1 up, +1 down);
// null when it cannot move.
export function moved(ids, index, step) {
  const to = index + step;
  if (index < 0 || index >= ids.length || to < 0 || to >= ids.length) return null;
  const out = ids.slice();
  [out[index], out[to]] = [out[to], out[index]];
  return out;
}

// The identity hash of an account, as the service computes it: SHA-256 of
// the trimmed, lower-cased e-mail, a line feed and the trimmed
// organization, in lower-case hexadecimal.
export async function identityOf(win, account) {
  const email = String(account.email || '').trim().toLowerCase();
  const organization = String(account.organization || '').trim();
  const bytes = new win.TextEncoder().encode(`${email}\n${organization}`);
  const digest = await win.crypto.subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// A text field of the panel's forms, filled with value.
const field = (doc, t, text, name, value) =>
  labelledField(doc, t, text, name, { autocomplete: 'off', value: value || '' });

function choice(doc, t, text, name, options, value) {
  const label = el(doc, 'label', 'field');
  label.append(el(doc, 'span', 'field-label', t(text)));
  const select = el(doc, 'select', `field-input field-${name}`);
  select.name = name;
  for (const [key, shown] of Object.entries(options)) {
    const option = el(doc, 'option', '', t(shown));
    option.value = key;
    select.append(option);
  }
  select.value = value;
  label.append(select);
  return [label, select];
}

// Adds the panel to slot, fills it from the service and keeps it current
// while the page is visible; resolves once the first listing is shown.
export async function mountClaudeAccounts(win, slot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'claude-panel');
  const head = el(doc, 'div', 'claude-default');
  const scheduling = el(doc, 'div', 'claude-scheduling');
  const list = el(doc, 'div', 'claude-list');
  const browser = el(doc, 'div', 'claude-browser');
  const note = notice(doc, 'claude-notice', '');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), head, scheduling, list, browser, note);
  slot.append(section);

  let panel = null;
  let editing = false;
  const fail = (message) => {
    note.textContent = message || '';
    note.hidden = !message;
  };
  const show = (body) => {
    if (!body || typeof body !== 'object') return;
    panel = body;
    draw();
  };
  const act = async (body, path = PANEL_PATH) => {
    const r = await postJSON(win, path, body);
    if (!r.ok) {
      fail(r.message);
      return false;
    }
    fail('');
    if (path === PANEL_PATH) show(r.body);
    else await refresh();
    return true;
  };
  const ids = () => (panel && Array.isArray(panel.accounts) ? panel.accounts.map((a) => a.id) : []);
  const currentScheduling = () => ({
    mode: (panel && panel.scheduling && panel.scheduling.mode) || 'balanced',
    switch_policy: (panel && panel.scheduling && panel.scheduling.switch_policy) || 'ask',
  });

  const drawHead = () => {
    const status = String(panel.detection_status || '');
    const line = el(doc, 'p', 'claude-detection');
    const shown = TEXT.detection[status] ? t(TEXT.detection[status]) : status;
    line.append(el(doc, 'span', 'claude-detection-label', `${t(TEXT.defaultLogin)}：`),
      el(doc, 'span', `claude-detection-status claude-detection-${status}`, shown));
    const parts = [line];
    if (panel.detection_error) parts.push(el(doc, 'p', 'notice claude-detection-error', String(panel.detection_error)));
    if (panel.login_notice) parts.push(el(doc, 'p', 'notice claude-login-notice', String(panel.login_notice)));
    if (panel.usage_unavailable_reason) {
      parts.push(el(doc, 'p', 'notice claude-usage-unavailable', String(panel.usage_unavailable_reason)));
    }
    head.replaceChildren(...parts);
  };

  const drawScheduling = () => {
    const current = currentScheduling();
    const [modeLabel, mode] = choice(doc, t, TEXT.scheduling, 'mode', TEXT.mode, current.mode);
    const [policyLabel, policy] = choice(doc, t, TEXT.switchPolicy, 'switch_policy', TEXT.policy,
      current.switch_policy);
    const save = button(doc, t, TEXT.saveScheduling, 'claude-scheduling-save');
    save.addEventListener('click', () =>
      act({ action: 'scheduling', scheduling: { mode: mode.value, switch_policy: policy.value }, order: ids() }));
    scheduling.replaceChildren(modeLabel, policyLabel, save);
  };

  const row = (account, index) => {
    const line = el(doc, 'div', 'claude-account');
    const info = el(doc, 'div', 'claude-account-info');
    const status = String(account.status || '');
    info.append(
      el(doc, 'span', 'claude-number', `#${Number(account.number) || 0}`),
      el(doc, 'span', 'claude-name', String(account.name || '')),
      el(doc, 'span', 'claude-label', String(account.label || '')),
      el(doc, 'span', 'claude-email', String(account.email || '')),
      el(doc, 'span', 'claude-plan', account.plan ? `${t(TEXT.plan)}：${account.plan}` : ''),
      el(doc, 'span', `claude-status claude-status-${status}`, TEXT.status[status] ? t(TEXT.status[status]) : status),
      el(doc, 'span', 'claude-group', account.handoff_group ? `${t(TEXT.group)}：${account.handoff_group}` : ''),
    );
    const quota = account.quota || {};
    const windows = el(doc, 'div', 'claude-windows');
    const five = formatWindow(t, quota.five_hour);
    const seven = formatWindow(t, quota.seven_day);
    if (five) windows.append(el(doc, 'span', 'claude-five-hour', `${t(TEXT.fiveHour)} ${five}`));
    if (seven) windows.append(el(doc, 'span', 'claude-seven-day', `${t(TEXT.sevenDay)} ${seven}`));
    if (account.usage_status) {
      windows.append(el(doc, 'span', 'claude-usage-status', `${t(TEXT.usage)}：${account.usage_status}`));
    }
    if (account.usage_checking) windows.append(el(doc, 'span', 'claude-checking', t(TEXT.checking)));

    const notices = el(doc, 'ul', 'claude-notices');
    for (const n of Array.isArray(account.notices) ? account.notices : []) {
      notices.append(el(doc, 'li', 'claude-account-notice', String(n.message || n.kind || '')));
    }

    // Taking part in scheduling.
    const toggle = el(doc, 'label', 'claude-enabled');
    const box = el(doc, 'input', 'claude-enabled-box');
    box.type = 'checkbox';
    box.checked = account.enabled === true;
    box.addEventListener('change', async () => {
      box.disabled = true;
      const ok = await act({ action: 'update', id: account.id, enabled: box.checked });
      box.disabled = false;
      if (!ok) box.checked = !box.checked;
    });
    toggle.append(box, el(doc, 'span', '', t(TEXT.enabled)));

    const extra = el(doc, 'div', 'claude-account-extra');
    const actions = el(doc, 'div', 'claude-account-actions');
    const up = button(doc, t, TEXT.moveUp, 'claude-up');
    const down = button(doc, t, TEXT.moveDown, 'claude-down');
    const move = (step) => {
      const order = moved(ids(), index, step);
      if (order) act({ action: 'scheduling', scheduling: currentScheduling(), order });
    };
    up.addEventListener('click', () => move(-1));
    down.addEventListener('click', () => move(1));
    up.disabled = index === 0;
    down.disabled = index === ids().length - 1;

    const edit = button(doc, t, TEXT.edit, 'claude-edit');
    edit.addEventListener('click', () => {
      editing = true;
      const [labelLabel, label] = field(doc, t, TEXT.label, 'label', account.label);
      const [nameLabel, name] = field(doc, t, TEXT.name, 'name', account.name);
      const [groupLabel, group] = field(doc, t, TEXT.group, 'handoff_group', account.handoff_group);
      const f = el(doc, 'form', 'account-form claude-edit-form');
      f.addEventListener('submit', async (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        const body = { action: 'update', id: account.id, label: label.value, handoff_group: group.value };
        if (name.value !== account.name) body.name = name.value;
        // A saved change draws the list again without the form.
        editing = false;
        if (!(await act(body))) editing = true;
      });
      const cancel = button(doc, t, TEXT.cancel, 'claude-edit-cancel');
      cancel.addEventListener('click', () => {
        editing = false;
        extra.replaceChildren();
      });
      f.append(labelLabel, nameLabel, groupLabel, button(doc, t, TEXT.save, 'claude-edit-save', 'submit'), cancel);
      extra.replaceChildren(f);
    });

    actions.append(up, down, edit);
    if (account.source === 'default' && !account.enabled && account.email) {
      const join = button(doc, t, TEXT.join, 'claude-join');
      join.addEventListener('click', async () => act({ action: 'join', identity: await identityOf(win, account) }));
      actions.append(join);
    }
    const refreshButton = button(doc, t, TEXT.refresh, 'claude-refresh');
    refreshButton.addEventListener('click', async () =>
      account.source === 'default'
        ? act({ action: 'refresh_default', identity: await identityOf(win, account) })
        : act({ action: 'refresh', id: account.id }));
    actions.append(refreshButton);
    if (!account.email) {
      const withdraw = button(doc, t, TEXT.withdraw, 'claude-withdraw');
      withdraw.addEventListener('click', () => act({ action: 'cancel', id: account.id }));
      actions.append(withdraw);
    }
    // Deleting asks once more on the same button.
    const remove = confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'claude-delete', () =>
      act({ action: 'delete', id: account.id }));
    actions.append(remove);

    line.append(info, toggle, windows, notices, actions, extra);
    return line;
  };

  const drawBrowser = () => {
    const [nameLabel, name] = field(doc, t, TEXT.browserName, 'browser_label', '');
    const f = el(doc, 'form', 'account-form claude-browser-form');
    f.addEventListener('submit', async (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      if (await act({ account_id: '', label: name.value, proxy_node_id: '' }, '/api/claude-account-browsers')) {
        name.value = '';
      }
    });
    f.append(el(doc, 'h3', 'subsection-title', t(TEXT.addBrowser)), nameLabel,
      button(doc, t, TEXT.create, 'claude-browser-create', 'submit'));
    browser.replaceChildren(f);
  };

  function draw() {
    drawHead();
    drawScheduling();
    const accounts = Array.isArray(panel.accounts) ? panel.accounts : [];
    if (!editing) {
      list.replaceChildren(
        ...(accounts.length ? accounts.map(row) : [el(doc, 'p', 'notice claude-empty', t(TEXT.empty))]),
      );
    }
    if (!browser.firstChild) drawBrowser();
  }

  const refresh = async (visible = false) => {
    const r = await getJSON(win, visible ? `${PANEL_PATH}?panel=visible` : PANEL_PATH);
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      if (!panel) fail(t(TEXT.readFailed));
      return;
    }
    show(r.body);
  };

  // The usage pass and the listings of a visible panel.
  let timer = null;
  const hidden = () => doc.visibilityState === 'hidden' || section.isConnected !== true;
  const stop = () => {
    if (timer !== null) win.clearInterval(timer);
    timer = null;
  };
  const start = async () => {
    if (timer !== null || hidden() || typeof win.setInterval !== 'function') return;
    timer = win.setInterval(() => {
      if (hidden()) return stop();
      refresh(true);
    }, POLL_MS);
    const r = await postJSON(win, PANEL_PATH, { action: 'usage_panel' });
    if (r.ok) show(r.body);
  };
  if (typeof doc.addEventListener === 'function') {
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'hidden') stop();
      else start();
    });
  }

  await refresh();
  await start();
  return section;
}
