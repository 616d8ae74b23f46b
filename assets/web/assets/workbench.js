// The workbench page: opens the session with the launch ticket, then shows
// the state of the service and of the connection to a workbench host, in the
// interface language the service keeps. Its own failures go to the service's
// event log (reporter.js). Framed by the desktop shell, it talks to the shell
// through the native bridge (native-bridge.js). In full mode the workbench
// account decides what is shown: its lock screen until the workbench is
// open (account.js), then the workbench with the account and password vault
// panels (vault.js), the Claude accounts (claude-accounts.js), the
// terminals into the guest (terminals.js) and the token usage statistics
// (token-usage.js), the workbench's look (appearance.js), the
// environment browser's display (desktop-view.js), Claude Desktop, the
// desktop instances and the plugin desktop applications (desktops.js), the
// guest's sound and microphone (audio.js) and, in the desktop shell, the
// shared clipboard (clipboard-sync.js, switched to a shown desktop through
// the clipboard slot of desktops.js); any 423 reply of the API brings the
// lock screen back.
import {
  TEXT as SESSION_TEXT,
  bindConnection,
  boundConnection,
  el,
  getJSON,
  onLocked,
  redeemLaunchTicket,
} from './session.js';
import { TEXT as ABOUT_TEXT, mountAbout } from './about.js';
import {
  TEXT as ACCOUNT_TEXT,
  accountAction,
  mountAccountPanel,
  mountLockScreen,
  needsLockScreen,
  readAccount,
} from './account.js';
import { mountVault } from './vault.js';
import { mountClaudeAccounts } from './claude-accounts.js';
import { mountTerminals } from './terminals.js';
import { mountTokenUsage } from './token-usage.js';
import { mountGuestAudio } from './audio.js';
import { createAppearance, mountAppearance } from './appearance.js';
import { mountBrowserDisplay } from './desktop-view.js';
import { clipboardSlot, mountDesktops } from './desktops.js';
import { mountMainRoad } from './connection.js';
import { readHosts } from './hosts.js';
import {
  LANGUAGES,
  SYSTEM,
  activeOf,
  applyDocumentLanguage,
  chooseLanguage,
  loadTranslator,
  readLanguage,
  translator,
} from './i18n.js';
import { installReporter, reportRenderError } from './reporter.js';
import { mountLayout } from './layout.js';
import { createStatusFeed, mountEnvironmentHeader, mountEnvironmentSection } from './environment.js';
import { mountNetwork } from './network.js';
import { mountProjects } from './projects.js';
import { mountSafety } from './safety.js';
import { mountHostTools } from './host-tools.js';
import { mountPhone } from './phone.js';
import { mountMachine } from './machine.js';
import { mountSettings } from './settings.js';
import { mountGuestProfile } from './guest-profile.js';
import { mountDeviceReset } from './device-reset.js';
import { mountBrowserSettings } from './browser-settings.js';
import { mountConversations } from './conversations.js';
import { createNativeBridge } from './native-bridge.js';

const SAVE_FAILED = ABOUT_TEXT.saveFailed;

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
  language: '界面语言',
  followSystem: '跟随系统',
  renderFailed: '界面出现错误，请刷新页面。',
};

// The connection line for a reply of GET /api/client/context: {text, tone},
// and for a remote host also the host's name part and the state's text
// apart, so that only the latter is translated.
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
  const named = (label, tone) => ({ text: name + label, tone, name, label });
  if (state === 'connected') return named(TEXT.connected, 'good');
  if (state === 'connecting') return named(TEXT.connecting, 'busy');
  return named(TEXT.notConnected, 'idle');
}

// The service line for a reply of GET /healthz.
export function describeService(status, body) {
  if (status === 0) return { text: TEXT.unreachable, tone: 'bad' };
  if (status === 200 && body && body.ready === true) return { text: TEXT.running, tone: 'good' };
  return { text: TEXT.notReady, tone: 'bad' };
}

// The service's and the connection's lines, each "checking" until shown.
function statusList(doc, t) {
  const list = el(doc, 'dl', 'status-list');
  const line = (label) => {
    const value = el(doc, 'dd', 'status-value status-busy', t(TEXT.checking));
    list.append(el(doc, 'dt', 'status-label', t(label)), value);
    return value;
  };
  return { list, service: line(TEXT.service), connection: line(TEXT.connection) };
}

function buildView(doc, root, t) {
  const panel = el(doc, 'main', 'panel');
  const header = el(doc, 'header', 'panel-header');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/tolv.svg';
  logo.alt = '';
  header.append(logo, el(doc, 'h1', 'panel-title', t(TEXT.title)));
  const { list, service, connection } = statusList(doc, t);
  const notice = el(doc, 'p', 'notice notice-bad');
  notice.hidden = true;
  panel.append(header, list, notice);
  root.replaceChildren(panel);
  const show = (node, { text, tone, name, label }) => {
    node.textContent = label === undefined ? t(text) : name + t(label);
    node.className = `status-value status-${tone}`;
  };
  return {
    panel,
    service: (d) => show(service, d),
    connection: (d) => show(connection, d),
    notice: (text) => {
      notice.textContent = t(text);
      notice.hidden = false;
    },
  };
}

// The language section: a select of "system" and every supported language;
// choosing one stores it in the service and draws the page anew in it.
function buildLanguage(doc, t, reply, onChoose) {
  const section = el(doc, 'section', 'language');
  const label = el(doc, 'label', 'pref', t(TEXT.language));
  const select = el(doc, 'select', 'language-select');
  const system = el(doc, 'option', '', t(TEXT.followSystem));
  system.value = SYSTEM;
  select.append(system);
  for (const lang of LANGUAGES) {
    const option = el(doc, 'option', '', lang.name);
    option.value = lang.id;
    option.lang = lang.id;
    select.append(option);
  }
  select.value = reply && typeof reply.language === 'string' ? reply.language : SYSTEM;
  const note = el(doc, 'p', 'notice notice-bad');
  note.hidden = true;
  select.addEventListener('change', async () => {
    select.disabled = true;
    const r = await onChoose(select.value);
    if (!r.ok) {
      select.disabled = false;
      note.textContent = r.message || t(SAVE_FAILED);
      note.hidden = false;
    }
  });
  label.append(select);
  section.append(label, note);
  return section;
}

// What the first drawing of the page shows, read at once (the reads do not
// depend on each other): the service's health, the client context and, for
// a service without an account of its own (a client that connects to
// hosts), its saved hosts.
function readState(win, account) {
  return Promise.all([
    getJSON(win, '/healthz'),
    getJSON(win, '/api/client/context'),
    account ? null : readHosts(win),
  ]);
}

// Draws the page in the active language of reply (the language route's
// answer, or null) and fills it from the service; page.account is the
// account's report (null without an account of this service). A
// client-only service also gets the main road: its saved hosts, the
// connection and the remote workbench (connection.js). reads are the
// page's state reads (readState), started by the caller or here. Errors of
// the drawing code are caught here, reported, and leave a notice instead
// of a blank page.
async function render(page, session, reply, reads = readState(page.win, page.account)) {
  const { win, root, account } = page;
  const doc = win.document;
  let t = translator(null);
  // The main road of an earlier drawing stops following the connection.
  if (page.road) page.road.stop();
  page.road = null;
  // So does a display the earlier drawing showed.
  if (page.display) page.display.stop();
  page.display = null;
  if (page.desktops) page.desktops.stop();
  page.desktops = null;
  if (page.feed) page.feed.stop();
  page.feed = null;
  if (page.hostTools) page.hostTools.stop();
  page.hostTools = null;
  if (page.phone) page.phone.stop();
  page.phone = null;
  try {
    const active = activeOf(reply);
    t = await loadTranslator(win, active);
    applyDocumentLanguage(doc, active);
    if (account) return await renderWorkbench(page, session, reply, reads, t);
    const view = buildView(doc, root, t);
    if (!session.ok) view.notice(session.message || SESSION_TEXT.ticketRefused);
    const roadSlot = el(doc, 'div', 'road-slot');
    view.panel.append(roadSlot);
    // The vault's list is read last; its place is kept below the account.
    const vaultSlot = el(doc, 'div', 'vault-slot');
    const claudeSlot = el(doc, 'div', 'claude-slot');
    const terminalsSlot = el(doc, 'div', 'terminals-slot');
    const usageSlot = el(doc, 'div', 'token-usage-slot');
    const appearanceSlot = el(doc, 'div', 'appearance-slot');
    const displaySlot = el(doc, 'div', 'browser-display-slot');
    const desktopsSlot = el(doc, 'div', 'desktops-slot');
    if (account) {
      mountAccountPanel(win, view.panel, t, account, () => page.lock());
      view.panel.append(vaultSlot, claudeSlot, terminalsSlot, displaySlot, desktopsSlot, usageSlot, appearanceSlot);
      page.display = mountBrowserDisplay(win, displaySlot, t);
      page.desktops = mountDesktops(win, desktopsSlot, t, { clipboard: page.clipboard });
      page.desktops.ready.catch(reportRenderError);
    }
    view.panel.append(
      buildLanguage(doc, t, reply, async (language) => {
        const r = await chooseLanguage(win, language);
        if (r.ok) await render(page, { ok: true }, r.reply);
        return r;
      }),
    );
    const [health, context, hosts] = await reads;
    view.service(describeService(health.status, health.body));
    view.connection(describeConnection(context.status, context.body));
    if (context.status === 200) bridge.updateContext(context.body);
    if (context.status === 200 && context.body && context.body.client_only === true) {
      page.road = mountMainRoad(win, roadSlot, t, context.body, {
        hosts,
        onContext: (fresh) => {
          view.connection(describeConnection(200, fresh));
          bridge.updateContext(fresh);
        },
      });
      await page.road.ready;
    }
    await mountAbout(win, view.panel, t);
    if (account) await mountVault(win, vaultSlot, t);
    if (account) await mountClaudeAccounts(win, claudeSlot, t);
    // The terminals and the statistics fill their places when they come;
    // the page does not wait.
    if (account) mountTerminals(win, terminalsSlot, t).catch(reportRenderError);
    if (account) mountTokenUsage(win, usageSlot, t).catch(reportRenderError);
    if (account) mountAppearance(win, appearanceSlot, t, page.look).catch(reportRenderError);
  } catch (err) {
    reportRenderError(err);
    // A lock that came meanwhile keeps its screen.
    if (page.locked) return;
    const notice = el(doc, 'p', 'notice notice-bad', t(TEXT.renderFailed));
    root.replaceChildren(notice);
  }
}

// The open full-mode workbench: the layout's header and sections
// (layout.js), each section filled by its module. The environment's status
// is read by one feed that the header and the sections share.
async function renderWorkbench(page, session, reply, reads, t) {
  const { win, account } = page;
  const doc = win.document;
  const layout = mountLayout(win, page.root, t);
  const go = (id) => layout.show(id, true);
  const s = layout.sections;
  if (!session.ok) {
    const n = el(doc, 'p', 'notice notice-bad', t(session.message || SESSION_TEXT.ticketRefused));
    s.environment.append(n);
  }
  const feed = createStatusFeed(win);
  page.feed = feed;
  // Locking is at hand from every section, beside start and stop.
  const lock = el(doc, 'button', 'header-lock', t(ACCOUNT_TEXT.lock));
  lock.type = 'button';
  const lockNote = el(doc, 'p', 'notice notice-bad header-lock-notice');
  lockNote.hidden = true;
  lockNote.setAttribute('role', 'alert');
  lock.addEventListener('click', async () => {
    lock.disabled = true;
    const r = await accountAction(win, 'lock', {});
    lock.disabled = false;
    if (r.ok) return page.lock();
    lockNote.textContent = r.message || '';
    lockNote.hidden = !r.message;
  });
  mountEnvironmentHeader(win, layout.header, t, feed, [lock]);
  layout.header.append(lockNote);
  mountEnvironmentSection(win, s.environment, t, feed, go);
  const profileSlot = el(doc, 'div', 'guest-profile-slot');
  s.environment.append(profileSlot);
  const deviceSlot = el(doc, 'div', 'device-reset-slot');
  s.environment.append(deviceSlot);
  // The service's own lines stay in the Environment section.
  const { list, service, connection } = statusList(doc, t);
  s.environment.append(list);

  const terminalsSlot = el(doc, 'div', 'terminals-slot');
  s.terminals.append(terminalsSlot);
  const displaySlot = el(doc, 'div', 'browser-display-slot');
  const browserSettingsSlot = el(doc, 'div', 'browser-settings-slot');
  s.browser.append(displaySlot, browserSettingsSlot);
  const desktopsSlot = el(doc, 'div', 'desktops-slot');
  s.desktops.append(desktopsSlot);
  const accountSlot = el(doc, 'div', 'account-slot');
  const vaultSlot = el(doc, 'div', 'vault-slot');
  const claudeSlot = el(doc, 'div', 'claude-slot');
  const usageSlot = el(doc, 'div', 'token-usage-slot');
  s.accounts.append(accountSlot, vaultSlot, claudeSlot, usageSlot);
  const appearanceSlot = el(doc, 'div', 'appearance-slot');
  const machineSlot = el(doc, 'div', 'machine-slot');
  const settingsSlot = el(doc, 'div', 'settings-slot');
  const languageSlot = el(doc, 'div', 'language-slot');
  const aboutSlot = el(doc, 'div', 'about-slot');
  s.settings.append(settingsSlot, machineSlot, appearanceSlot, languageSlot, aboutSlot);

  mountAccountPanel(win, accountSlot, t, account, () => page.lock());
  page.display = mountBrowserDisplay(win, displaySlot, t);
  page.desktops = mountDesktops(win, desktopsSlot, t, { clipboard: page.clipboard });
  page.desktops.ready.catch(reportRenderError);
  mountNetwork(win, s.network, t, feed).ready.catch(reportRenderError);
  mountProjects(win, s.projects, t, feed, go).catch(reportRenderError);
  mountSafety(win, s.safety, t, feed);
  page.hostTools = mountHostTools(win, s['host-tools'], s.plugins, t);
  page.hostTools.ready.catch(reportRenderError);
  for (const id of ['host-tools', 'plugins']) {
    layout.whenShown(id, () => page.hostTools && page.hostTools.refresh().catch(reportRenderError));
  }
  page.phone = mountPhone(win, s.phone, t);
  page.phone.ready.catch(reportRenderError);
  mountMachine(win, machineSlot, t, feed, go).catch(reportRenderError);
  mountSettings(win, settingsSlot, t, feed).catch(reportRenderError);
  mountGuestProfile(win, profileSlot, t, feed).catch(reportRenderError);
  mountDeviceReset(win, deviceSlot, t, feed).catch(reportRenderError);
  const browserSettings = mountBrowserSettings(win, browserSettingsSlot, t);
  browserSettings.ready.catch(reportRenderError);
  layout.whenShown('browser', () => browserSettings.refresh().catch(reportRenderError));
  const conversations = mountConversations(win, s.conversations, t, go);
  conversations.ready.catch(reportRenderError);
  layout.whenShown('conversations', () => conversations.refresh().catch(reportRenderError));
  languageSlot.append(
    buildLanguage(doc, t, reply, async (language) => {
      const r = await chooseLanguage(win, language);
      if (r.ok) await render(page, { ok: true }, r.reply);
      return r;
    }),
  );
  const [health, context] = await reads;
  const show = (node, { text, tone }) => {
    node.textContent = t(text);
    node.className = `status-value status-${tone}`;
  };
  show(service, describeService(health.status, health.body));
  show(connection, describeConnection(context.status, context.body));
  if (context.status === 200) bridge.updateContext(context.body);
  await mountAbout(win, aboutSlot, t);
  await mountVault(win, vaultSlot, t);
  await mountClaudeAccounts(win, claudeSlot, t);
  mountTerminals(win, terminalsSlot, t).catch(reportRenderError);
  mountTokenUsage(win, usageSlot, t).catch(reportRenderError);
  mountAppearance(win, appearanceSlot, t, page.look).catch(reportRenderError);
  await feed.ready;
  page.root.dataset.workbench = 'ready';
}

// Whether the page runs inside the desktop shell's window.
function framedByShell(win) {
  try {
    return win.parent != null && win.parent !== win;
  } catch {
    return false;
  }
}

// The account's report (readAccount). The desktop entry refuses (409) a
// request that names none of its connections; when its current connection
// is this computer's environment, the page binds it, so that every request
// names it (session.js), and reads the report again through it.
async function readEntryAccount(win) {
  const r = await getJSON(win, '/api/account');
  if (r.status === 200 && r.body && typeof r.body === 'object') return r.body;
  if (r.status !== 409 || boundConnection(win)) return null;
  const context = await getJSON(win, '/api/client/context');
  const c = context.status === 200 && context.body && typeof context.body === 'object' ? context.body : {};
  if (c.desktop_gateway !== true || c.mode !== 'local' || typeof c.connection_id !== 'string') return null;
  bindConnection(win, c.connection_id);
  return readAccount(win);
}

// The page of one window: shows the lock screen or the workbench, as the
// account's report says.
function createPage(win, root) {
  const page = {
    win,
    root,
    account: null,
    locked: false,
    road: null,
    display: null,
    desktops: null,
    feed: null,
    hostTools: null,
    phone: null,
    audio: null,
    clipboard: null,
  };
  // The saved look, applied once read and on every save.
  page.look = createAppearance(win);
  // Reads the report and shows what it asks for; session is the outcome
  // of the ticket.
  page.open = async (session) => {
    page.account = await readEntryAccount(win);
    if (needsLockScreen(page.account)) return page.showLock();
    page.locked = false;
    // The guest's sound starts with the user's first gesture in the open
    // workbench; once per page.
    if (page.account && !page.audio) page.audio = mountGuestAudio(win);
    // Framed by the desktop shell, the host clipboard is shared with the
    // guest's default desktops, or with the desktop the page shows.
    if (page.account && !page.clipboard && framedByShell(win) && typeof win.WebSocket === 'function') {
      page.clipboard = clipboardSlot(win, (action, payload) => bridge.call(action, payload));
    }
    // The language and the state are read side by side, once the account
    // has let the page in.
    const language = readLanguage(win);
    const reads = readState(win, page.account);
    const reply = await language;
    if (page.locked) return undefined;
    return render(page, session, reply, reads);
  };
  page.showLock = () => {
    page.locked = true;
    if (page.feed) page.feed.stop();
    page.feed = null;
    if (page.hostTools) page.hostTools.stop();
    page.hostTools = null;
    if (page.phone) page.phone.stop();
    page.phone = null;
    root.className = '';
    delete root.dataset.workbench;
    // The interface language is itself behind the lock: the lock screen is
    // drawn in the default language.
    mountLockScreen(win, root, translator(null), page.account, () => page.open({ ok: true }));
  };
  // The account was locked (here, or a 423 from any route): back to the
  // lock screen, unless it is already shown or the account says the
  // workbench is open after all.
  page.lock = async () => {
    if (page.locked) return;
    page.locked = true;
    const report = await readAccount(win);
    if (!needsLockScreen(report)) {
      page.locked = false;
      return;
    }
    page.account = report;
    page.showLock();
  };
  onLocked(win, () => page.lock());
  return page;
}

// Runs the page in win; resolves when everything is shown.
export async function start(win) {
  const root = win.document.getElementById('root');
  if (!root) return;
  const session = await redeemLaunchTicket(win);
  await createPage(win, root).open(session);
}

installReporter(globalThis);

// The page's native bridge; its screens call the shell through
// bridge.call(action, args).
export const bridge = createNativeBridge(globalThis, {
  readContext: async () => {
    const context = await getJSON(globalThis, '/api/client/context');
    return context.status === 200 ? context.body : null;
  },
});
export const ready = start(globalThis);
