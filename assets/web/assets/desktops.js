// The desktops panel of an open workbench: Claude Desktop in the guest
// (its state, install, update, open and close), the desktop instances of
// the catalogue (the default session, one per Claude account and the
// pending one: create, rename, delete, restore the default, and an
// instance's start, stop and account-browser actions), and the desktop
// applications that guest plugins contribute (state, install, update or
// repair, removal, open and close).
//
// Long actions run as jobs on the service's one job slot; the panel shows
// the progress of the jobs of these kinds as GET /api/status reports them:
// the job's message, its error and its log. The panel reads /api/status
// every POLL_MS while it is visible: a new desktop_catalog_revision reloads
// the catalogue, a new environment state or the end of a job reads every
// part again, and an application that is being opened or closed is asked
// for its state again.
//
// One desktop at a time is shown through desktop-view.js (its display
// stream, credentials and resize routes); while it is shown the shared
// clipboard follows it through the clipboard slot that the workbench
// hands in (clipboardSlot below; none outside the desktop shell). Every
// text of the guest, the accounts registry or a plugin is shown as text.
import { button, confirmButton, el, field, getJSON, notice, postJSON, sendJSON, showNotice } from './session.js';
import { TEXT as VIEW_TEXT, mountDesktopView } from './desktop-view.js';
import { startClipboardSync } from './clipboard-sync.js';

export const TEXT = {
  panel: '桌面与应用',
  operation: '当前操作',
  details: '操作详情',
  claudeDesktop: 'Claude Desktop',
  checking: '正在读取…',
  notInstalled: '未安装',
  installed: '已安装',
  running: '运行中',
  stopped: '未运行',
  failed: '运行失败',
  oomKilled: '内存不足，已被系统结束',
  install: '安装',
  update: '更新',
  repair: '更新 / 修复安装',
  open: '打开',
  close: '结束运行',
  remove: '卸载',
  confirmRemove: '确认卸载',
  instances: 'Desktop 实例',
  readFailed: '无法读取 Desktop 列表',
  unsupported: '此环境尚未支持独立 Desktop',
  owner: '所属账号',
  pending: '待登录 Desktop',
  create: '新建 Desktop',
  rename: '重命名',
  name: 'Desktop 名称',
  save: '保存',
  cancel: '取消',
  delete: '删除',
  confirmDelete: '确认删除',
  restoreDefault: '恢复默认 Desktop',
  confirmRestore: '确认恢复',
  manualNetwork: '已有手动网络',
  accountExit: '账号独立出口',
  browserOnly: '仅账号浏览器',
  browser: '打开账号浏览器',
  browserIP: '查看出口 IP',
  browserClaude: '登录 Claude 网页',
  apps: '插件桌面应用',
  noApps: '没有启用的插件桌面应用',
};

export const CATALOGUE_PATH = '/api/desktop-instances';
export const CLAUDE_DESKTOP_PATH = '/api/claude-desktop';
export const DEFAULT_CLIPBOARD_PATH = '/api/clipboard';
// How often a visible panel reads the service's status.
export const POLL_MS = 2000;
// The job kinds whose progress the panel shows.
export const JOB_PREFIXES = ['claude-desktop-', 'desktop-instance-', 'desktop-app-'];

export function isPanelJob(job) {
  return !!job && typeof job.kind === 'string' && JOB_PREFIXES.some((p) => job.kind.startsWith(p));
}

// The routes of a desktop below base: its display stream, credentials,
// resize, clipboard channel, and the route of an action ("start", "stop",
// "status", ...).
function routesUnder(base, clipboardPath = `${base}/clipboard`) {
  return {
    path: `${base}/vnc`,
    credentialsPath: `${base}/vnc-credentials`,
    resizePath: `${base}/resize`,
    clipboardPath,
    action: (action) => `${base}/${action}`,
  };
}

// The routes of an instance; the default session is Claude Desktop's own,
// on the default desktops' clipboard channel.
export function instanceRoutes(id) {
  if (id === 'default') return routesUnder(CLAUDE_DESKTOP_PATH, DEFAULT_CLIPBOARD_PATH);
  return routesUnder(`${CATALOGUE_PATH}/${encodeURIComponent(id)}`);
}

// The routes of a plugin desktop application.
export function appRoutes(plugin, app) {
  return routesUnder(`/api/desktop-apps/${encodeURIComponent(plugin)}/${encodeURIComponent(app)}`);
}

// The desktop applications of the switched-on guest plugins in a reply of
// GET /api/host-tools: [{plugin, id, title}], in the reply's order.
export function pluginApps(reply) {
  const out = [];
  const plugins = reply && Array.isArray(reply.plugins) ? reply.plugins : [];
  for (const p of plugins) {
    if (!p || p.kind !== 'guest' || p.enabled === false || typeof p.name !== 'string') continue;
    const apps = p.contributes && Array.isArray(p.contributes.desktop_apps) ? p.contributes.desktop_apps : [];
    for (const a of apps) {
      if (!a || typeof a.id !== 'string' || !a.id) continue;
      out.push({ plugin: p.name, id: a.id, title: typeof a.title === 'string' && a.title ? a.title : a.id });
    }
  }
  return out;
}

// The network note of a catalogue entry: a manual network for a dedicated
// instance without an exit node, the account's own exit with one; "" for
// the shared network.
export function networkNote(entry) {
  if (!entry || entry.dedicated !== true) return '';
  return entry.proxy_node_id ? TEXT.accountExit : TEXT.manualNetwork;
}

// The state line of Claude Desktop or an application's state record:
// [text, tone], with the version after the installed text.
export function describeState(t, state) {
  if (!state || typeof state !== 'object') return [t(TEXT.checking), 'busy'];
  if (state.running === true) return [t(TEXT.running), 'good'];
  if (state.failed === true) {
    return [t(state.failure_reason === 'oom-kill' ? TEXT.oomKilled : TEXT.failed), 'bad'];
  }
  if (state.installed !== true) return [t(TEXT.notInstalled), 'idle'];
  const version = typeof state.version === 'string' && state.version ? ` ${state.version}` : '';
  return [`${t(TEXT.installed)}${version} · ${t(TEXT.stopped)}`, 'idle'];
}

// The shared clipboard of the page (inside the desktop shell: call is the
// native bridge's call): one channel at a time, the default desktops' one
// unless a shown desktop asks for its own. use(path) switches the channel
// to that desktop and gives the function that hands it back; with nobody
// asking, the default desktops' channel is open again.
export function clipboardSlot(win, call, start = startClipboardSync) {
  let current = null; // {path, sync}
  let users = [];
  const open = (path) => {
    if (current && current.path === path) return;
    if (current) current.sync.stop();
    current = { path, sync: start(win, call, path) };
  };
  open(DEFAULT_CLIPBOARD_PATH);
  return {
    path: () => (current ? current.path : ''),
    use(path) {
      const user = { path };
      users.push(user);
      open(path);
      return () => {
        if (!users.includes(user)) return;
        users = users.filter((u) => u !== user);
        if (current) open(users.length ? users[users.length - 1].path : DEFAULT_CLIPBOARD_PATH);
      };
    },
    stop() {
      if (current) current.sync.stop();
      current = null;
      users = [];
    },
  };
}

// Adds the panel to slot and fills it from the service. options.clipboard
// is the page's clipboard slot (or none). Gives {section, shown(), stop()}:
// shown() is the desktop on view ({key, view} or null), stop() ends the
// polling and a shown display.
export function mountDesktops(win, slot, t, options = {}) {
  const doc = win.document;
  const section = el(doc, 'section', 'desktops-panel');
  const jobBox = el(doc, 'div', 'desktops-job');
  jobBox.hidden = true;
  const jobLine = el(doc, 'p', 'desktops-job-message status-value');
  const jobError = notice(doc, 'desktops-job-error');
  const jobDetails = el(doc, 'details', 'desktops-job-details');
  const jobLog = el(doc, 'pre', 'desktops-job-log');
  jobDetails.append(el(doc, 'summary', '', t(TEXT.details)), jobLog);
  jobDetails.hidden = true;
  jobBox.append(el(doc, 'span', 'status-label', `${t(TEXT.operation)}：`), jobLine, jobError, jobDetails);

  const claude = el(doc, 'div', 'desktops-claude');
  const claudeState = el(doc, 'p', 'desktops-claude-state status-value status-busy', t(TEXT.checking));
  const claudeActions = el(doc, 'div', 'desktops-actions desktops-claude-actions');
  const claudeNote = notice(doc, 'desktops-claude-notice');
  claude.append(el(doc, 'h3', 'subsection-title', t(TEXT.claudeDesktop)), claudeState, claudeActions, claudeNote);

  const instances = el(doc, 'div', 'desktops-instances');
  // Refusals of the create and restore actions, and a list that cannot be
  // read, each in a notice of its own: a later reading of the list does
  // not hide a refusal.
  const instancesNote = notice(doc, 'desktops-instances-notice');
  const catalogueNote = notice(doc, 'desktops-catalogue-notice');
  const list = el(doc, 'div', 'desktops-list');
  const createBox = el(doc, 'div', 'desktops-create');
  const restoreBox = el(doc, 'div', 'desktops-restore');
  instances.append(el(doc, 'h3', 'subsection-title', t(TEXT.instances)), list, createBox, restoreBox, instancesNote,
    catalogueNote);

  const apps = el(doc, 'div', 'desktops-apps');
  const appList = el(doc, 'div', 'desktops-app-list');
  apps.append(el(doc, 'h3', 'subsection-title', t(TEXT.apps)), appList);

  const viewer = el(doc, 'div', 'desktops-viewer');
  viewer.hidden = true;
  const viewerHead = el(doc, 'div', 'desktops-viewer-head');
  const viewerTitle = el(doc, 'span', 'desktops-viewer-title');
  const viewerHide = button(doc, t, VIEW_TEXT.hide, 'desktops-viewer-hide');
  viewerHead.append(viewerTitle, viewerHide);
  const viewerHolder = el(doc, 'div', 'desktops-viewer-view');
  viewer.append(viewerHead, viewerHolder);

  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), jobBox, claude, instances, apps, viewer);
  slot.append(section);

  const state = {
    stopped: false,
    claude: null, // the state record, or {refused} with the service's refusal
    catalogue: null,
    apps: [], // [{plugin, id, title, routes, state}]
    revision: null,
    ready: null,
    job: null, // the last job of the panel's kinds
    tracked: '', // the id of a job started here
    renaming: '', // the instance whose name is being edited
    shown: null, // {key, view, release, cancelled}
    timer: null,
  };

  // The refusal shown in a row outlives the row's next drawing: a notice
  // made with a key shows the last text said to that key.
  const kept = new Map(); // key -> text
  const keptNotice = (className, key) => {
    const n = notice(doc, className);
    n.dataset.key = key;
    if (kept.has(key)) showNotice(n, kept.get(key));
    return n;
  };
  const say = (node, text) => {
    const key = node.dataset ? node.dataset.key : undefined;
    if (key && text) kept.set(key, text);
    else if (key) kept.delete(key);
    showNotice(node, text);
  };

  // ---- Jobs -----------------------------------------------------------------

  const showJob = (job) => {
    state.job = job;
    jobBox.hidden = false;
    const failed = !!job.error;
    jobLine.textContent = String(job.message || '');
    jobLine.className = `desktops-job-message status-value status-${job.running ? 'busy' : failed ? 'bad' : 'good'}`;
    showNotice(jobError, failed ? String(job.error) : '');
    const log = typeof job.log === 'string' ? job.log : '';
    jobLog.textContent = log;
    jobDetails.hidden = !log;
  };
  // Starts a job through a POST of an empty object; its refusal goes to
  // note.
  const runJob = async (path, note) => {
    const r = await postJSON(win, path, {});
    if (!r.ok || !r.body || typeof r.body.id !== 'string') {
      say(note, r.message || '');
      return false;
    }
    say(note, '');
    state.tracked = r.body.id;
    showJob(r.body);
    return true;
  };
  // A button that starts the job at path; disabled once the job is on its
  // way (the next drawing brings it back).
  const jobButton = (text, className, path, note) => {
    const b = button(doc, t, text, className);
    b.addEventListener('click', async () => {
      b.disabled = true;
      if (!(await runJob(path, note))) b.disabled = false;
    });
    return b;
  };

  // ---- The shown desktop ----------------------------------------------------

  const hide = () => {
    const shown = state.shown;
    state.shown = null;
    viewer.hidden = true;
    if (!shown) return;
    if (shown.release) shown.release();
    if (shown.view) shown.view.stop();
    else shown.cancelled = true;
  };
  viewerHide.addEventListener('click', () => {
    hide();
    draw();
  });
  // Shows a desktop ({key, title, routes}); a second click on the same
  // desktop hides it again.
  const show = async (desktop) => {
    const again = state.shown && state.shown.key === desktop.key;
    hide();
    if (again) return draw();
    const shown = { key: desktop.key, view: null, release: null, cancelled: false };
    state.shown = shown;
    viewerTitle.textContent = desktop.title;
    viewer.hidden = false;
    draw();
    const r = desktop.routes;
    let view;
    try {
      view = await mountDesktopView(win, viewerHolder, t, {
        path: r.path,
        credentialsPath: r.credentialsPath,
        resizePath: r.resizePath,
        RFB: options.RFB,
      });
    } catch (err) {
      // The viewer could not start (its client failed to load): the
      // failure goes to the page's reporter.
      if (state.shown === shown) hide();
      draw();
      throw err;
    }
    if (shown.cancelled || state.stopped) {
      view.stop();
      return undefined;
    }
    shown.view = view;
    if (options.clipboard) shown.release = options.clipboard.use(r.clipboardPath);
    return undefined;
  };
  const viewButton = (desktop) => {
    const on = !!state.shown && state.shown.key === desktop.key;
    const b = button(doc, t, on ? VIEW_TEXT.hide : VIEW_TEXT.show, 'desktops-view-toggle');
    b.addEventListener('click', () => show(desktop));
    return b;
  };
  // A shown desktop of this kind ("instance:" or "app:") that no longer
  // runs, or is gone, is hidden.
  const keepShown = (kind, live) => {
    if (state.shown && state.shown.key.startsWith(kind) && !live.has(state.shown.key)) hide();
  };

  // ---- Claude Desktop ---------------------------------------------------------

  const drawClaude = () => {
    const s = state.claude;
    if (s && typeof s.refused === 'string') {
      claudeState.textContent = s.refused;
      claudeState.className = 'desktops-claude-state status-value status-idle';
      claudeActions.replaceChildren();
      return;
    }
    const [text, tone] = describeState(t, s);
    claudeState.textContent = text;
    claudeState.className = `desktops-claude-state status-value status-${tone}`;
    if (!s) return claudeActions.replaceChildren();
    const act = (text, action) =>
      jobButton(text, `desktops-claude-${action}`, `${CLAUDE_DESKTOP_PATH}/${action}`, claudeNote);
    const parts = [];
    parts.push(s.installed ? act(TEXT.update, 'update') : act(TEXT.install, 'install'));
    parts.push(s.running ? act(TEXT.close, 'stop') : act(TEXT.open, 'start'));
    if (s.running) {
      parts.push(viewButton({ key: 'instance:default', title: t(TEXT.claudeDesktop), routes: instanceRoutes('default') }));
    }
    claudeActions.replaceChildren(...parts);
  };
  const readClaude = async () => {
    const r = await sendJSON(win, 'GET', CLAUDE_DESKTOP_PATH);
    if (state.stopped) return;
    state.claude = r.ok && r.body && typeof r.body === 'object' ? r.body : { refused: r.message || '' };
    drawClaude();
  };

  // ---- Instances --------------------------------------------------------------

  const instanceRow = (entry) => {
    const id = String(entry.id || '');
    const routes = instanceRoutes(id);
    const row = el(doc, 'div', 'desktops-instance');
    row.dataset.id = id;
    const info = el(doc, 'div', 'desktops-instance-info');
    const number = Number(entry.number) || 0;
    if (number > 0) info.append(el(doc, 'span', 'desktops-number', `#${number}`));
    info.append(
      el(doc, 'span', 'desktops-label', String(entry.label || '')),
      el(doc, 'span', `desktops-running status-${entry.running ? 'good' : 'idle'}`,
        t(entry.running ? TEXT.running : TEXT.stopped)),
    );
    if (entry.browser_only) info.append(el(doc, 'span', 'desktops-browser-only', t(TEXT.browserOnly)));
    const network = networkNote(entry);
    if (network) info.append(el(doc, 'span', 'desktops-network', t(network)));

    const actions = el(doc, 'div', 'desktops-actions desktops-instance-actions');
    const note = keptNotice('desktops-instance-notice', `instance:${id}`);
    const job = (text, action) => jobButton(text, `desktops-instance-${action}`, routes.action(action), note);
    const key = `instance:${id}`;
    if (entry.running && !entry.browser_only) {
      actions.append(viewButton({ key, title: String(entry.label || ''), routes }));
    }
    actions.append(entry.running ? job(TEXT.close, 'stop') : job(TEXT.open, 'start'));
    if (id !== 'default' && entry.browser_profile) {
      actions.append(job(TEXT.browser, 'browser'), job(TEXT.browserIP, 'browser-ip'),
        job(TEXT.browserClaude, 'browser-claude'));
    }
    const extra = el(doc, 'div', 'desktops-instance-extra');
    const rename = button(doc, t, TEXT.rename, 'desktops-instance-rename');
    rename.addEventListener('click', () => {
      state.renaming = id;
      const [nameLabel, input] = field(doc, t, TEXT.name, 'desktop_label', { autocomplete: 'off', value: entry.label || '' });
      const form = el(doc, 'form', 'account-form desktops-rename-form');
      form.addEventListener('submit', async (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        const r = await postJSON(win, `${CATALOGUE_PATH}/${encodeURIComponent(id)}/metadata`, { label: input.value });
        if (!r.ok || !r.body || typeof r.body !== 'object') return say(note, r.message || '');
        // The renamed entry shows at once; the running state stays the
        // catalogue's.
        state.renaming = '';
        replaceEntry(id, r.body);
        return undefined;
      });
      const cancel = button(doc, t, TEXT.cancel, 'desktops-rename-cancel');
      cancel.addEventListener('click', () => {
        state.renaming = '';
        extra.replaceChildren();
      });
      form.append(nameLabel, button(doc, t, TEXT.save, 'desktops-rename-save', 'submit'), cancel);
      extra.replaceChildren(form);
    });
    actions.append(rename);
    actions.append(
      confirmButton(doc, t, TEXT.delete, TEXT.confirmDelete, 'desktops-instance-delete', async () => {
        const r = await sendJSON(win, 'DELETE', `${CATALOGUE_PATH}/${encodeURIComponent(id)}`);
        if (!r.ok) return say(note, r.message || '');
        say(note, '');
        if (state.shown && state.shown.key === key) hide();
        return readCatalogue();
      }),
    );
    row.append(info, actions, extra, note);
    return row;
  };

  const replaceEntry = (id, entry) => {
    const c = state.catalogue;
    if (!c || !Array.isArray(c.instances)) return;
    c.instances = c.instances.map((e) =>
      e.id === id ? { ...entry, running: e.running, generation: e.generation, browser_only: e.browser_only } : e);
    drawInstances();
  };

  const drawCreate = () => {
    const c = state.catalogue;
    const label = el(doc, 'label', 'field');
    label.append(el(doc, 'span', 'field-label', t(TEXT.owner)));
    const select = el(doc, 'select', 'field-input field-desktop_account');
    select.name = 'desktop_account';
    const pending = el(doc, 'option', '', t(TEXT.pending));
    pending.value = '';
    select.append(pending);
    for (const a of Array.isArray(c.accounts) ? c.accounts : []) {
      const id = String(a.account_id || a.id || '');
      if (!id) continue;
      const number = Number(a.number) || 0;
      const option = el(doc, 'option', '', `${number > 0 ? `#${number} ` : ''}${String(a.label || '')}`);
      option.value = id;
      select.append(option);
    }
    label.append(select);
    const create = button(doc, t, TEXT.create, 'desktops-create-button');
    create.addEventListener('click', async () => {
      create.disabled = true;
      try {
        const r = await postJSON(win, CATALOGUE_PATH, { account_id: select.value });
        showNotice(instancesNote, r.ok ? '' : r.message || '');
        if (r.ok) await readCatalogue();
      } finally {
        create.disabled = false;
      }
    });
    createBox.replaceChildren(label, create);
  };

  const drawRestore = () => {
    const c = state.catalogue;
    const redirected = c.redirects && typeof c.redirects === 'object' && c.redirects.default;
    if (!c.default_removed && !redirected) return restoreBox.replaceChildren();
    const restore = confirmButton(doc, t, TEXT.restoreDefault, TEXT.confirmRestore, 'desktops-restore-button', async () => {
      const r = await postJSON(win, `${CATALOGUE_PATH}/restore-default`, { confirm: true });
      showNotice(instancesNote, r.ok ? '' : r.message || '');
      if (r.ok) await readCatalogue();
    });
    restoreBox.replaceChildren(restore);
  };

  function drawInstances() {
    const c = state.catalogue;
    if (!c) return;
    const entries = Array.isArray(c.instances) ? c.instances.filter((e) => e && typeof e.id === 'string') : [];
    const live = new Set(entries.filter((e) => e.running && !e.browser_only).map((e) => `instance:${e.id}`));
    // The default session's display is shown from Claude Desktop's state too.
    if (state.claude && state.claude.running === true) live.add('instance:default');
    keepShown('instance:', live);
    if (c.supported === false) {
      list.replaceChildren(el(doc, 'p', 'notice desktops-unsupported', t(TEXT.unsupported)));
      createBox.replaceChildren();
      restoreBox.replaceChildren();
      return;
    }
    // A name being edited keeps its form until it is saved or cancelled.
    if (!state.renaming || !entries.some((e) => e.id === state.renaming)) {
      state.renaming = '';
      list.replaceChildren(...entries.map(instanceRow));
    }
    drawCreate();
    drawRestore();
  }
  const readCatalogue = async () => {
    const r = await sendJSON(win, 'GET', CATALOGUE_PATH);
    if (state.stopped) return;
    if (!r.ok || !r.body || typeof r.body !== 'object') {
      showNotice(catalogueNote, r.message || t(TEXT.readFailed));
      return;
    }
    showNotice(catalogueNote, '');
    state.catalogue = r.body;
    drawInstances();
  };

  // ---- Plugin desktop applications ---------------------------------------------

  const appRow = (app) => {
    const row = el(doc, 'div', 'desktops-app');
    row.dataset.plugin = app.plugin;
    row.dataset.app = app.id;
    const s = app.state;
    const info = el(doc, 'div', 'desktops-app-info');
    info.append(el(doc, 'span', 'desktops-app-title', app.title));
    const note = keptNotice('desktops-app-notice', `app:${app.plugin}/${app.id}`);
    const actions = el(doc, 'div', 'desktops-actions desktops-app-actions');
    if (!s || typeof s.refused === 'string') {
      info.append(el(doc, 'span', 'desktops-app-state status-idle', s ? s.refused : t(TEXT.checking)));
      row.append(info, actions, note);
      return row;
    }
    const [text, tone] = describeState(t, s);
    info.append(el(doc, 'span', `desktops-app-state status-${tone}`, text));
    if (s.busy && s.message) info.append(el(doc, 'span', 'desktops-app-message status-busy', String(s.message)));
    if (s.error) showNotice(note, String(s.error));
    const job = (text, action) => jobButton(text, `desktops-app-${action}`, app.routes.action(action), note);
    // Opening and closing are operations of their own, outside the job slot.
    const operate = (text, name, action) => {
      const b = button(doc, t, text, `desktops-app-${name}`);
      b.disabled = s.busy === true;
      b.addEventListener('click', async () => {
        b.disabled = true;
        const r = await postJSON(win, app.routes.action(action), {});
        if (!r.ok) {
          b.disabled = false;
          return say(note, r.message || '');
        }
        say(note, '');
        if (r.body && typeof r.body.message === 'string') {
          app.state = { ...app.state, busy: true, action, message: r.body.message, error: '' };
          redrawApp(app);
        }
        return undefined;
      });
      return b;
    };
    if (s.running) {
      actions.append(viewButton({ key: `app:${app.plugin}/${app.id}`, title: app.title, routes: app.routes }));
      actions.append(operate(TEXT.close, 'stop', 'stop'));
    } else if (s.installed) {
      actions.append(operate(TEXT.open, 'start', 'start'));
    }
    actions.append(s.installed ? job(TEXT.repair, 'update') : job(TEXT.install, 'install'));
    if (s.installed) {
      actions.append(confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'desktops-app-remove', () =>
        runJob(app.routes.action('remove'), note)));
    }
    row.append(info, actions, note);
    return row;
  };
  const rows = new Map(); // app key -> row
  const redrawApp = (app) => {
    const key = `${app.plugin}/${app.id}`;
    const old = rows.get(key);
    if (!old || typeof old.replaceWith !== 'function' || !old.isConnected) return drawApps();
    keepShownApp();
    const row = appRow(app);
    rows.set(key, row);
    old.replaceWith(row);
    return undefined;
  };
  const keepShownApp = () =>
    keepShown('app:', new Set(state.apps.filter((a) => a.state && a.state.running === true).map((a) => `app:${a.plugin}/${a.id}`)));
  function drawApps() {
    keepShownApp();
    if (!state.apps.length) {
      rows.clear();
      appList.replaceChildren(el(doc, 'p', 'notice desktops-no-apps', t(TEXT.noApps)));
      return;
    }
    appList.replaceChildren(
      ...state.apps.map((a) => {
        const row = appRow(a);
        rows.set(`${a.plugin}/${a.id}`, row);
        return row;
      }),
    );
  }
  const readAppState = async (app) => {
    const r = await sendJSON(win, 'GET', app.routes.action('status'));
    app.state = r.ok && r.body && typeof r.body === 'object' ? r.body : { refused: r.message || '' };
  };
  const readApps = async () => {
    const r = await getJSON(win, '/api/host-tools');
    if (state.stopped) return;
    if (r.status !== 200) {
      state.apps = [];
      drawApps();
      return;
    }
    const known = new Map(state.apps.map((a) => [`${a.plugin}/${a.id}`, a]));
    state.apps = pluginApps(r.body).map((a) => {
      const key = `${a.plugin}/${a.id}`;
      const before = known.get(key);
      return { ...a, routes: appRoutes(a.plugin, a.id), state: before ? before.state : null };
    });
    drawApps();
    await Promise.all(state.apps.map(readAppState));
    if (!state.stopped) drawApps();
  };
  const readBusyApps = async () => {
    const busy = state.apps.filter((a) => a.state && a.state.busy === true);
    if (!busy.length) return;
    await Promise.all(busy.map(readAppState));
    if (!state.stopped) busy.forEach(redrawApp);
  };

  function draw() {
    drawClaude();
    drawInstances();
    if (state.apps.length) drawApps();
  }

  // ---- The status poll ----------------------------------------------------------

  // One read at a time: a slow guest makes the next tick wait its turn.
  let ticking = false;
  const tick = async () => {
    if (ticking) return;
    ticking = true;
    try {
      await readStatus();
    } finally {
      ticking = false;
    }
  };
  const readStatus = async () => {
    const r = await getJSON(win, '/api/status');
    if (state.stopped || r.status !== 200 || !r.body || typeof r.body !== 'object') return;
    const status = r.body;
    const reads = [];
    const ready = status.ready === true;
    const readyChanged = state.ready !== null && state.ready !== ready;
    state.ready = ready;
    const job = status.job;
    let ended = false;
    if (isPanelJob(job) || (job && job.id && job.id === state.tracked)) {
      const before = state.job;
      ended = !job.running && !!before && before.id === job.id && before.running === true;
      showJob(job);
    }
    const revision = status.desktop_catalog_revision;
    const revised = state.revision !== null && revision !== state.revision;
    state.revision = revision;
    if (readyChanged || ended) {
      reads.push(readClaude(), readCatalogue(), readApps());
    } else {
      if (revised) reads.push(readCatalogue());
      reads.push(readBusyApps());
    }
    await Promise.all(reads);
  };

  // A panel taken off the page (a lock, a new drawing) stops; a hidden
  // page skips its reads.
  const stopPolling = () => {
    if (state.timer !== null) win.clearInterval(state.timer);
    state.timer = null;
  };
  const startPolling = () => {
    if (state.timer !== null || state.stopped || typeof win.setInterval !== 'function') return;
    state.timer = win.setInterval(() => {
      if (section.isConnected !== true) return stop();
      if (doc.visibilityState === 'hidden') return undefined;
      return tick();
    }, POLL_MS);
  };
  function stop() {
    state.stopped = true;
    stopPolling();
    hide();
  }

  const ready = Promise.all([readClaude(), readCatalogue(), readApps(), tick()]).then(() => {
    startPolling();
    return section;
  });
  return {
    section,
    ready,
    shown: () => state.shown,
    stop,
  };
}
