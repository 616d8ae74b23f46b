// The Host tools and Plugins sections.
//
// Host tools: host mode on or off (POST /api/host-tools {enabled}), the
// built-in tools' standing grant, and the approval questions of agents'
// host-tool calls. Questions reach only the trusted window of the desktop
// shell on this computer: the section listens on the server-sent events of
// GET /api/client/approvals/events, shows each open question with deny,
// once and always, and posts the answer to /api/client/approvals/{id}
// (a page of the desktop entry bound to this computer's environment asks
// that environment's own, /api/host-tools/approvals/..., which the entry
// passes on from its trusted window only). Any
// other window is refused the stream, and the section says where the
// questions are answered instead.
//
// Plugins: the installed plugins with their state, switched on and off
// (POST /api/host-tools {plugin, on}), their settings (stored with
// {plugin, settings}; a secret is never shown, only whether it is set),
// their pages (each view's url, shown in a sandboxed frame whose messages
// plugin-page-host.js answers) and their
// removal ({remove}, asked once more first), and the market (GET
// /api/host-tools/market, fetched anew with ?refresh=1, which also renews
// the catalogue the guest's plugin studio searches) whose entries install
// with POST /api/host-tools {install}. The built-in default plugins are
// marked; a newer built-in copy replaces the installed one ({restore_default,
// replace}, asked once more first), and a removed default plugin is listed
// with its restore ({restore_default}).
import { boundConnection, button, confirmButton, el, getJSON, notice, postJSON, showNotice, withConnection } from './session.js';
import { mountPluginDrafts } from './plugin-drafts.js';
import { attachPageHost } from './plugin-page-host.js';

// Where the questions are read and answered: the environment's own
// approvals for a page bound to a connection, else this service's.
const approvalsPath = (win) => (boundConnection(win) ? '/api/host-tools/approvals' : '/api/client/approvals');

export const TEXT = {
  hostTools: '主机工具',
  plugins: '插件',
  mode: '主机模式',
  modeOn: '已开启',
  modeOff: '已关闭',
  turnOn: '开启主机模式',
  turnOff: '关闭主机模式',
  running: '运行中',
  approvals: '授权请求',
  noApprovals: '没有待处理的授权请求',
  elsewhere: '授权请求只在这台电脑的 Tolv 窗口中处理；请在那里允许或拒绝。',
  deny: '拒绝',
  once: '允许一次',
  always: '始终允许',
  command: '命令',
  tool: '工具',
  directory: '工作文件夹',
  project: '项目',
  arguments: '参数',
  permissions: '授予的权限',
  answered: '已回复授权请求',
  installed: '已安装的插件',
  noPlugins: '还没有插件',
  enable: '启用',
  disable: '停用',
  enabled: '已启用',
  disabled: '已停用',
  alwaysOn: '已始终允许',
  market: '插件市场',
  noMarket: '市场中没有插件',
  install: '安装',
  installedDone: '插件已安装',
  settings: '插件设置',
  saveSettings: '保存插件设置',
  settingsSaved: '插件设置已保存',
  needsSettings: '需要先填写设置',
  secretSet: '已设置，留空则保持不变',
  required: '必填',
  openPage: '打开页面',
  closePage: '关闭页面',
  remove: '移除插件',
  confirmRemove: '确认移除插件',
  removed: '插件已移除',
  readFailed: '无法读取主机工具状态',
  builtInDefault: '默认插件',
  updateTo: '可更新到',
  updateDefault: '更新默认插件',
  confirmUpdateDefault: '确认更新默认插件',
  defaultUpdated: '默认插件已更新',
  dismissedDefaults: '已移除的默认插件',
  restoreDefault: '恢复默认插件',
  defaultRestored: '默认插件已恢复',
  notSupported: '不支持此系统',
  refreshMarket: '刷新插件市场',
  marketFetched: '插件市场更新于',
};

// The server-sent events of a text stream: calls fn(kind, data) for each
// complete event in buffer and gives the rest that is not complete yet.
export function parseEvents(buffer, fn) {
  let rest = buffer.replace(/\r\n/g, '\n');
  for (let end = rest.indexOf('\n\n'); end >= 0; end = rest.indexOf('\n\n')) {
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let kind = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith('event:')) kind = line.slice(6).trim();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (data.length > 0) fn(kind, data.join('\n'));
  }
  return rest;
}

function fact(doc, t, label, value) {
  const line = el(doc, 'p', 'approval-fact');
  line.append(el(doc, 'span', 'status-label', `${t(label)}：`), el(doc, 'span', 'approval-value', String(value)));
  return line;
}

// The approvals part of the Host tools section, in slot.
function mountApprovals(win, slot, t) {
  const doc = win.document;
  const box = el(doc, 'div', 'approvals');
  const list = el(doc, 'div', 'approvals-list');
  const empty = el(doc, 'p', 'notice approvals-empty', t(TEXT.noApprovals));
  const elsewhere = el(doc, 'p', 'notice approvals-elsewhere', t(TEXT.elsewhere));
  elsewhere.hidden = true;
  const note = notice(doc, 'approvals-notice');
  note.tabIndex = -1;
  box.append(el(doc, 'h3', 'section-subtitle', t(TEXT.approvals)), elsewhere, empty, list, note);
  slot.append(box);

  // id -> card, in the order the questions came.
  const open = new Map();
  const sync = () => {
    list.replaceChildren(...open.values());
    empty.hidden = open.size > 0 || !elsewhere.hidden;
  };
  const card = (q) => {
    const c = el(doc, 'div', 'approval');
    c.dataset.id = q.id;
    c.append(el(doc, 'strong', 'approval-kind', t(q.kind === 'command' ? TEXT.command : TEXT.tool)));
    if (q.command) c.append(el(doc, 'pre', 'approval-command', String(q.command)));
    if (q.tool) c.append(fact(doc, t, TEXT.tool, q.plugin ? `${q.plugin} · ${q.tool}` : q.tool));
    if (q.project_name || q.project) c.append(fact(doc, t, TEXT.project, q.project_name || q.project));
    if (q.dir) c.append(fact(doc, t, TEXT.directory, q.dir));
    if (q.arguments) c.append(fact(doc, t, TEXT.arguments, q.arguments));
    if (Array.isArray(q.permissions) && q.permissions.length) {
      c.append(fact(doc, t, TEXT.permissions, q.permissions.join('、')));
    }
    const actions = el(doc, 'div', 'approval-actions');
    const buttons = [];
    const answer = (scope) => async () => {
      for (const b of buttons) b.disabled = true;
      const r = await postJSON(win, `${approvalsPath(win)}/${encodeURIComponent(q.id)}`, { scope });
      if (!r.ok) {
        for (const b of buttons) b.disabled = false;
        showNotice(note, r.message);
        note.focus();
        return;
      }
      showNotice(note, t(TEXT.answered), false);
      open.delete(q.id);
      sync();
    };
    const scopes = [['deny', TEXT.deny], ['once', TEXT.once]];
    if (!q.force_ask) scopes.push(['always', TEXT.always]);
    for (const [scope, label] of scopes) {
      const b = button(doc, t, label, `approval-${scope}`);
      b.addEventListener('click', answer(scope));
      buttons.push(b);
      actions.append(b);
    }
    c.append(actions);
    return c;
  };
  const onEvent = (kind, data) => {
    let record;
    try {
      record = JSON.parse(data);
    } catch {
      return;
    }
    if (!record || typeof record.id !== 'string') return;
    if (kind === 'request' && !open.has(record.id)) {
      open.set(record.id, card(record));
      showNotice(note, '');
    } else if (kind === 'resolved') {
      open.delete(record.id);
    }
    sync();
  };

  let stopped = false;
  let controller = null;
  const listen = async () => {
    if (stopped || typeof win.fetch !== 'function' || typeof win.AbortController !== 'function') return;
    controller = new win.AbortController();
    let res;
    try {
      res = await win.fetch(`${approvalsPath(win)}/events`, {
        credentials: 'same-origin',
        cache: 'no-store',
        headers: withConnection(win, { Accept: 'text/event-stream' }),
        signal: controller.signal,
      });
    } catch {
      res = null;
    }
    if (res && res.status === 403) {
      elsewhere.hidden = false;
      sync();
      return;
    }
    if (res && res.ok && res.body) {
      elsewhere.hidden = true;
      sync();
      const reader = res.body.getReader();
      const decoder = new win.TextDecoder();
      let buffer = '';
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer = parseEvents(buffer + decoder.decode(value, { stream: true }), onEvent);
        }
      } catch {
        // The stream ended; it is opened again below.
      }
    }
    // The stream is opened again while the page is shown.
    if (!stopped && win.document.visibilityState === 'visible') win.setTimeout(listen, 1000);
  };
  listen();
  return () => {
    stopped = true;
    if (controller) controller.abort();
  };
}

export function mountHostTools(win, hostSlot, pluginSlot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'host-tools-panel');
  const modeLine = el(doc, 'p', 'host-tools-mode');
  const toggle = button(doc, t, TEXT.turnOn, 'host-tools-toggle');
  const note = notice(doc, 'host-tools-notice');
  note.tabIndex = -1;
  const problems = el(doc, 'div', 'host-tools-problems');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.hostTools)), modeLine, toggle, problems, note);
  hostSlot.append(section);
  const stopApprovals = mountApprovals(win, section, t);

  const plugins = el(doc, 'section', 'plugins-panel');
  const pluginNote = notice(doc, 'plugins-notice');
  pluginNote.tabIndex = -1;
  const installedList = el(doc, 'ul', 'plugins-list');
  const dismissedTitle = el(doc, 'h3', 'section-subtitle plugins-dismissed-title', t(TEXT.dismissedDefaults));
  const dismissedList = el(doc, 'ul', 'plugins-dismissed');
  dismissedTitle.hidden = true;
  dismissedList.hidden = true;
  const marketList = el(doc, 'ul', 'plugins-market');
  const marketHead = el(doc, 'div', 'plugins-market-head');
  const marketFetched = el(doc, 'span', 'plugins-market-fetched');
  const refreshMarket = button(doc, t, TEXT.refreshMarket, 'plugins-market-refresh');
  marketHead.append(marketFetched, refreshMarket);
  plugins.append(el(doc, 'h2', 'section-title', t(TEXT.plugins)), pluginNote,
    el(doc, 'h3', 'section-subtitle', t(TEXT.installed)), installedList, dismissedTitle, dismissedList,
    el(doc, 'h3', 'section-subtitle', t(TEXT.market)), marketHead, marketList);
  pluginSlot.append(plugins);
  const drafts = mountPluginDrafts(win, plugins, t, (v) => draw(v));

  let view = null;
  const say = (node, text, bad = true) => {
    showNotice(node, text, bad);
    if (text && bad) node.focus();
  };
  const change = async (node, body, done) => {
    const r = await postJSON(win, '/api/host-tools', body);
    if (!r.ok) return say(node, r.message);
    if (r.body && typeof r.body === 'object') draw(r.body);
    if (done) say(node, t(done), false);
    readMarket();
  };
  toggle.addEventListener('click', async () => {
    toggle.disabled = true;
    await change(note, { enabled: !(view && view.enabled) });
    toggle.disabled = false;
  });

  // The pages that are open, by plugin, view and address: a redraw keeps
  // them running in their rows (a frame taken out of the document would
  // lose its page and the calls it has under way).
  const openPages = new Map();
  const pageKey = (p, v) => `${p.name}\n${String(v.id || '')}\n${v.url}`;
  // Puts the nodes of fresh after the kept node in its place inside parent,
  // in their order; kept nodes stay where they are (never detached).
  const merge = (parent, fresh, keptOf) => {
    const keep = new Set();
    for (const n of fresh) {
      const k = keptOf(n);
      if (k) keep.add(k);
    }
    for (const n of [...parent.childNodes]) if (!keep.has(n)) n.remove();
    let cursor = null;
    for (const n of fresh) {
      const k = keptOf(n);
      if (k) {
        cursor = k;
        continue;
      }
      if (cursor) cursor.after(n);
      else parent.prepend(n);
      cursor = n;
    }
  };
  const pluginRow = (p) => {
    const item = el(doc, 'li', 'plugins-item');
    item.dataset.plugin = p.name;
    item.append(el(doc, 'strong', 'plugins-name', String(p.display_name || p.name)));
    if (p.version) item.append(el(doc, 'span', 'plugins-version', String(p.version)));
    item.append(el(doc, 'span', `plugins-state status-${p.enabled ? 'good' : 'idle'}`,
      t(p.enabled ? TEXT.enabled : TEXT.disabled)));
    if (p.default) item.append(el(doc, 'span', 'plugins-default', t(TEXT.builtInDefault)));
    if (p.always) item.append(el(doc, 'span', 'plugins-always', t(TEXT.alwaysOn)));
    if (p.problem) item.append(el(doc, 'span', 'notice notice-bad plugins-problem', String(p.problem)));
    const flip = button(doc, t, p.enabled ? TEXT.disable : TEXT.enable, 'plugins-toggle');
    flip.addEventListener('click', async () => {
      flip.disabled = true;
      await change(pluginNote, { plugin: p.name, on: !p.enabled });
      flip.disabled = false;
    });
    item.append(flip);
    if (p.default && p.default_update) {
      item.append(el(doc, 'span', 'plugins-default-update-version', `${t(TEXT.updateTo)} ${String(p.default_update)}`));
      item.append(confirmButton(doc, t, TEXT.updateDefault, TEXT.confirmUpdateDefault, 'plugins-default-update', () =>
        change(pluginNote, { restore_default: p.name, replace: true }, TEXT.defaultUpdated)));
    }
    const views = p.contributes && Array.isArray(p.contributes.views) ? p.contributes.views : [];
    for (const v of views) if (v && typeof v.url === 'string' && v.url) item.append(pageOpener(p, v));
    if (Array.isArray(p.settings) && p.settings.length > 0) item.append(settingsForm(p));
    if (p.name !== 'commands') {
      item.append(confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'plugins-remove', () =>
        change(pluginNote, { remove: p.name }, TEXT.removed)));
    }
    return item;
  };
  // A plugin page in a frame that may run scripts and nothing else, below
  // its row (a floating view in a panel of its own), shown and hidden; the
  // page host answers the page's messages while it is shown.
  const pageOpener = (p, v) => {
    const floating = v.presentation === 'floating';
    const box = el(doc, 'div', 'plugins-page');
    box.dataset.view = String(v.id || '');
    const open = button(doc, t, TEXT.openPage, 'plugins-page-open');
    const label = el(doc, 'span', 'plugins-page-title', String(v.title || v.id || ''));
    let frame = null;
    let host = null;
    let panel = null;
    let slot = null;
    const key = pageKey(p, v);
    const close = () => {
      host.detach();
      (panel || frame).remove();
      if (!panel) slot.remove();
      frame = null;
      host = null;
      panel = null;
      open.textContent = t(TEXT.openPage);
      if (openPages.get(key) === box) openPages.delete(key);
    };
    box.closePage = () => {
      if (frame) close();
    };
    open.addEventListener('click', () => {
      if (frame) {
        close();
        return;
      }
      frame = el(doc, 'iframe', 'plugins-page-frame');
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.setAttribute('referrerpolicy', 'no-referrer');
      frame.title = String(v.title || v.id || p.name);
      slot = el(doc, 'div', 'plugins-page-host');
      if (floating) {
        panel = el(doc, 'div', 'plugins-page-floating');
        panel.append(el(doc, 'strong', 'plugins-page-floating-title', String(v.title || v.id || '')), frame, slot);
        box.append(panel);
      } else {
        box.append(frame, slot);
        panel = null;
      }
      host = attachPageHost(win, frame, { plugin: p.name, view: v, slot, t });
      frame.src = v.url;
      open.textContent = t(TEXT.closePage);
      openPages.set(key, box);
    });
    box.append(label, open);
    return box;
  };
  // The plugin's declared settings: a text, a switch, a choice or a secret
  // each; a secret left empty stays as it is.
  const settingsForm = (p) => {
    const form = el(doc, 'form', 'plugins-settings');
    form.append(el(doc, 'h4', 'section-subtitle', t(TEXT.settings)));
    if (p.needs_settings) form.append(el(doc, 'p', 'notice notice-bad plugins-needs-settings', t(TEXT.needsSettings)));
    const inputs = [];
    for (const s0 of p.settings) {
      if (!s0 || typeof s0.id !== 'string') continue;
      const label = el(doc, 'label', s0.type === 'boolean' ? 'pref' : 'field');
      const title = `${String(s0.title || s0.id)}${s0.required ? ` (${t(TEXT.required)})` : ''}`;
      label.append(el(doc, 'span', 'field-label', title));
      let input;
      if (s0.type === 'boolean') {
        input = el(doc, 'input', 'field-plugin-setting');
        input.type = 'checkbox';
        input.checked = (s0.value || s0.default) === 'true';
      } else if (s0.type === 'choice') {
        input = el(doc, 'select', 'field-input field-plugin-setting');
        for (const c of Array.isArray(s0.choices) ? s0.choices : []) {
          const o = el(doc, 'option', '', String(c));
          o.value = String(c);
          input.append(o);
        }
        input.value = String(s0.value || s0.default || '');
      } else {
        input = el(doc, 'input', 'field-input field-plugin-setting');
        input.type = s0.type === 'secret' ? 'password' : 'text';
        input.autocomplete = s0.type === 'secret' ? 'new-password' : 'off';
        input.value = s0.type === 'secret' ? '' : String(s0.value || '');
        if (s0.type === 'secret' && s0.set) input.placeholder = t(TEXT.secretSet);
        else if (s0.default) input.placeholder = String(s0.default);
      }
      input.name = `plugin_setting_${s0.id}`;
      label.append(input);
      if (s0.description) label.append(el(doc, 'span', 'field-hint', String(s0.description)));
      form.append(label);
      inputs.push([s0, input]);
    }
    const save = button(doc, t, TEXT.saveSettings, 'plugins-settings-save', 'submit');
    form.append(save);
    form.addEventListener('submit', async (event) => {
      if (event && typeof event.preventDefault === 'function') event.preventDefault();
      const settings = {};
      for (const [s0, input] of inputs) {
        if (s0.type === 'boolean') settings[s0.id] = input.checked ? 'true' : 'false';
        else if (s0.type === 'secret') {
          if (input.value !== '') settings[s0.id] = input.value;
        } else settings[s0.id] = input.value;
      }
      save.disabled = true;
      await change(pluginNote, { plugin: p.name, settings }, TEXT.settingsSaved);
      save.disabled = false;
    });
    return form;
  };
  // A default plugin the user removed, with its restore where it runs.
  const dismissedRow = (d) => {
    const item = el(doc, 'li', 'plugins-dismissed-item');
    item.dataset.plugin = d.name;
    item.append(el(doc, 'strong', 'plugins-name', String(d.display_name || d.name)));
    if (d.version) item.append(el(doc, 'span', 'plugins-version', String(d.version)));
    if (d.description) item.append(el(doc, 'span', 'plugins-description', String(d.description)));
    if (d.supported === false) {
      item.append(el(doc, 'span', 'notice plugins-unsupported', t(TEXT.notSupported)));
    } else {
      const restore = button(doc, t, TEXT.restoreDefault, 'plugins-restore-default');
      restore.addEventListener('click', async () => {
        restore.disabled = true;
        await change(pluginNote, { restore_default: d.name }, TEXT.defaultRestored);
        restore.disabled = false;
      });
      item.append(restore);
    }
    return item;
  };
  const draw = (v) => {
    view = v;
    modeLine.textContent = `${t(TEXT.mode)}：${t(v.enabled ? TEXT.modeOn : TEXT.modeOff)}${v.running ? ` · ${t(TEXT.running)}` : ''}`;
    toggle.textContent = t(v.enabled ? TEXT.turnOff : TEXT.turnOn);
    toggle.hidden = v.available === false;
    problems.replaceChildren(...(Array.isArray(v.problems) ? v.problems : []).map((p) =>
      el(doc, 'p', 'notice notice-bad', String(p))));
    const list = Array.isArray(v.plugins) ? v.plugins : [];
    // Rows with an open page are kept and brought up to date around it.
    const oldRows = new Map();
    for (const li of installedList.children) if (li.dataset.plugin) oldRows.set(li.dataset.plugin, li);
    const wanted = new Set();
    const rows = [];
    if (list.length === 0) rows.push(el(doc, 'li', 'notice', t(TEXT.noPlugins)));
    for (const p of list) {
      if (!p || typeof p.name !== 'string') continue;
      const row = pluginRow(p);
      const views = p.contributes && Array.isArray(p.contributes.views) ? p.contributes.views : [];
      const kept = new Map();
      for (const pv of views) {
        if (!pv || typeof pv.url !== 'string' || !pv.url) continue;
        const open = openPages.get(pageKey(p, pv));
        if (!open) continue;
        const fresh = [...row.children].find((n) => n.classList.contains('plugins-page') &&
          n.dataset.view === String(pv.id || '') && !kept.has(n));
        if (fresh) kept.set(fresh, open);
      }
      const old = oldRows.get(p.name);
      if (kept.size > 0 && old) {
        for (const box of kept.values()) wanted.add(box);
        merge(old, [...row.children], (n) => kept.get(n));
        rows.push(old);
      } else {
        rows.push(row);
      }
    }
    for (const [key, box] of [...openPages]) {
      if (!wanted.has(box)) {
        box.closePage();
        openPages.delete(key);
      }
    }
    merge(installedList, rows, (n) => (n.parentNode === installedList ? n : null));
    const dismissed = (Array.isArray(v.dismissed_defaults) ? v.dismissed_defaults : [])
      .filter((d) => d && typeof d.name === 'string');
    dismissedList.replaceChildren(...dismissed.map(dismissedRow));
    dismissedTitle.hidden = dismissed.length === 0;
    dismissedList.hidden = dismissed.length === 0;
    section.dataset.loaded = 'true';
  };
  const installedNames = () => new Set((view && Array.isArray(view.plugins) ? view.plugins : []).map((p) => p.name));
  const readMarket = async (fresh = false) => {
    const r = await getJSON(win, fresh ? '/api/host-tools/market?refresh=1' : '/api/host-tools/market');
    const market = r.status === 200 && r.body && typeof r.body === 'object' ? r.body : {};
    const entries = Array.isArray(market.entries) ? market.entries : [];
    const have = installedNames();
    const when = typeof market.fetched === 'string' ? new Date(market.fetched) : null;
    marketFetched.textContent = when && !Number.isNaN(when.getTime())
      ? `${t(TEXT.marketFetched)} ${when.toLocaleString()}` : '';
    marketList.replaceChildren();
    if (market.error) marketList.append(el(doc, 'li', 'notice notice-bad', String(market.error)));
    else if (entries.length === 0) marketList.append(el(doc, 'li', 'notice', t(TEXT.noMarket)));
    for (const m of entries) {
      if (!m || typeof m.name !== 'string') continue;
      const item = el(doc, 'li', 'plugins-market-item');
      item.dataset.plugin = m.name;
      item.append(el(doc, 'strong', 'plugins-name', String(m.display_name || m.name)));
      if (m.version) item.append(el(doc, 'span', 'plugins-version', String(m.version)));
      if (m.description) item.append(el(doc, 'span', 'plugins-description', String(m.description)));
      if (!have.has(m.name) && !m.installed_version) {
        const install = button(doc, t, TEXT.install, 'plugins-install');
        install.addEventListener('click', async () => {
          install.disabled = true;
          await change(pluginNote, { install: m.name }, TEXT.installedDone);
          install.disabled = false;
        });
        item.append(install);
      }
      marketList.append(item);
    }
    plugins.dataset.loaded = 'true';
  };
  refreshMarket.addEventListener('click', async () => {
    refreshMarket.disabled = true;
    try {
      await readMarket(true);
    } finally {
      refreshMarket.disabled = false;
    }
  });
  // The view and the market, read at once and again whenever a section is
  // shown (a grant given to a question since then shows up).
  const refresh = async () => {
    const r = await getJSON(win, '/api/host-tools');
    if (r.status === 200 && r.body && typeof r.body === 'object') draw(r.body);
    else modeLine.textContent = t(TEXT.readFailed);
    await Promise.all([readMarket(), drafts.refresh()]);
  };
  const ready = refresh();
  return { ready, refresh, stop: stopApprovals };
}
