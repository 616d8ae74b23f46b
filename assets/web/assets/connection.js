// The main road of a client-only workbench: the saved hosts (hosts.js), a
// connection to one of them and the remote workbench it leads to.
//
// Connecting is POST /api/client/connect; the page then follows the client
// context (GET /api/client/context) through "connecting" and its phases to
// "connected" or to the failure. An unknown or changed host key is shown
// with its type and fingerprint and the user may trust it: the key is saved
// into the profile (PUT /api/client/hosts/<id>) and the host connected
// again. A key that needs a passphrase, or a host without the remote
// service, asks the user before the next attempt; the passphrase goes to
// the service with that one request and is not kept by the page.
//
// Once connected, the remote workbench is shown: the remote service's own
// status, read through the gateway with the connection's id
// (X-Tolv-Connection), a way back to the host list and a disconnect. A lost
// connection shows the service's text and offers to reconnect.
import { button, el, notice, requestJSON, sendJSON, showNotice } from './session.js';
import { TEXT as HOST_TEXT, hostAddress, hostForm, readHosts, sshImport } from './hosts.js';

export const TEXT = {
  connect: '连接',
  connecting: '正在连接',
  phases: {
    ssh_auth: '正在准备 SSH 认证',
    ssh_connect: '正在连接 SSH 主机',
    server_handshake: '正在与远程 Tolv 建立连接',
    cloud_detect: '正在检查远程主机上的 Tolv',
    cloud_upload: '正在上传部署包：',
    cloud_install: '正在安装 Tolv',
    cloud_start: '正在启动远程 Tolv 服务',
  },
  errorCode: '错误代码：',
  keyUnknown: '这是第一次连接这台主机。请向主机管理员核对下面的密钥指纹，确认一致后再信任。',
  keyChanged:
    '警告：这台主机的 SSH 密钥已经变化，与已保存的不同。如果主机没有重装或更换密钥，可能有人在冒充它。请先核对指纹，不要轻易信任。',
  keyType: '密钥类型',
  fingerprint: '指纹',
  savedFingerprint: '已保存的指纹',
  trust: '信任此密钥并连接',
  trustNew: '信任新密钥并连接',
  passphrase: 'SSH 密钥口令',
  deploy: '部署并连接',
  openWorkbench: '打开工作台',
  disconnect: '断开连接',
  remoteTitle: '远程工作台',
  backToHosts: '返回主机列表',
  reconnect: '重新连接',
  host: '主机',
  hostKey: '主机密钥',
  remoteService: '远程服务',
  system: '系统',
  instance: '实例',
  environment: '环境',
  ready: '已就绪',
  notReady: '尚未就绪',
  loading: '正在读取…',
  cancel: '取消',
};

// How often the context is read while a connection is being made, and while
// the remote workbench is shown.
export const CONNECTING_POLL_MS = 100;
export const CONNECTED_POLL_MS = 2000;

const same = (text) => text;

// The text of a phase word of a connection attempt, translated by t.
export function phaseText(phase, t = same) {
  const word = String(phase || '');
  const upload = /^cloud_upload_([0-9]{1,3})$/.exec(word);
  if (upload) return `${t(TEXT.phases.cloud_upload)}${upload[1]}%`;
  const known = TEXT.phases[word];
  return known ? t(known) : t(TEXT.connecting);
}

// What a failed attempt asks of the user next: "trust" (a host key to
// confirm), "passphrase", "deploy" or "" (nothing but another try).
export function failurePrompt(state) {
  const code = state && state.error_code;
  if ((code === 'host_key_unknown' || code === 'host_key_changed') && state.host_key) return 'trust';
  if (code === 'passphrase_required' || code === 'identity_invalid') return 'passphrase';
  if (code === 'deployment_required') return 'deploy';
  return '';
}

// The remote workbench's facts from its status reply and the connection's
// manifest: [{label, value}] in the order shown.
export function remoteFacts(context, status, profile, t = same) {
  const c = (context && context.connection) || {};
  const manifest = c.manifest || {};
  const s = status && typeof status === 'object' ? status : {};
  const facts = [];
  const push = (label, value) => {
    if (value !== undefined && value !== null && value !== '') facts.push({ label, value: String(value) });
  };
  push(t(TEXT.host), profile ? hostAddress(profile) : '');
  push(t(TEXT.hostKey), context && context.host_fingerprint);
  push(t(TEXT.remoteService), s.version || manifest.version);
  const platform = s.platform || manifest.platform || (context && context.server_platform);
  const runtime = s.runtime || manifest.runtime;
  push(t(TEXT.system), [platform, runtime].filter(Boolean).join(' · '));
  push(t(TEXT.instance), s.instance_id || c.instance_id);
  if (typeof s.ready === 'boolean') push(t(TEXT.environment), t(s.ready ? TEXT.ready : TEXT.notReady));
  return facts;
}

// Mounts the main road into slot for the context the page read (GET
// /api/client/context). hooks.hosts is the list the page read beside it
// (readHosts), if it did; hooks.onContext(context) hears of every fresh
// context. Gives {stop, ready}: stop ends its timers (the page is drawn
// anew), ready resolves once the first view is shown.
export function mountMainRoad(win, slot, t, context, hooks = {}) {
  const doc = win.document;
  const road = {
    stopped: false,
    timer: null,
    context,
    hosts: [],
    listMessage: '',
    // The attempt the page started or found: {hostId, connectionId, state,
    // connection, message, deploy, passphrase}.
    attempt: null,
    // What the host list shows below its buttons: '' | 'add' | 'import' |
    // a host id being edited.
    editing: '',
    view: 'hosts',
    remote: null,
  };
  const clear = () => {
    if (road.timer !== null) win.clearTimeout(road.timer);
    road.timer = null;
  };
  const later = (fn, ms) => {
    clear();
    if (!road.stopped) road.timer = win.setTimeout(fn, ms);
  };
  const tell = (ctx) => {
    road.context = ctx;
    if (hooks.onContext) hooks.onContext(ctx);
  };
  const readContext = async () => {
    const r = await requestJSON(win, '/api/client/context');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') return null;
    tell(r.body);
    return r.body;
  };
  const profileOf = (id) => road.hosts.find((h) => h.id === id) || null;
  const connectionOf = (ctx) => (ctx && ctx.connection) || { state: 'disconnected' };

  // ---- The host list -------------------------------------------------------

  const section = el(doc, 'section', 'hosts');
  const list = el(doc, 'div', 'host-list');
  const listNote = notice(doc, 'hosts-notice');
  const editor = el(doc, 'div', 'hosts-editor');
  const addButton = button(doc, t, HOST_TEXT.add, 'hosts-add');
  const importButton = button(doc, t, HOST_TEXT.importSSH, 'hosts-import');
  const actions = el(doc, 'div', 'hosts-actions');
  actions.append(addButton, importButton);
  section.append(el(doc, 'h2', 'section-title', t(HOST_TEXT.hosts)), list, actions, editor, listNote);

  const refreshList = async (given) => {
    const r = given || (await readHosts(win));
    road.hosts = r.hosts;
    road.listMessage = r.ok ? '' : r.message;
    drawList();
  };

  const closeEditor = () => {
    road.editing = '';
    editor.replaceChildren();
  };

  const openForm = (profile) => {
    road.editing = profile ? profile.id : 'add';
    const f = hostForm(win, t, profile, {
      onSaved: async () => {
        closeEditor();
        await refreshList();
        focusRow(profile ? profile.id : '');
      },
      onCancel: () => {
        closeEditor();
        (profile ? rowButton(profile.id, 'host-edit') : addButton).focus();
      },
    });
    editor.replaceChildren(f);
    f.focusFirst();
  };
  addButton.addEventListener('click', () => openForm(null));
  importButton.addEventListener('click', async () => {
    road.editing = 'import';
    showNotice(listNote, '');
    await sshImport(win, t, editor, {
      onImported: async (reply) => {
        closeEditor();
        await refreshList();
        const imported = reply && Array.isArray(reply.imported) ? reply.imported.length : 0;
        const kept = reply && typeof reply.skipped === 'number' ? reply.skipped : 0;
        let text = `${t(HOST_TEXT.imported)}${imported}`;
        if (kept > 0) text += ` · ${t(HOST_TEXT.importKept)}${kept}`;
        showNotice(listNote, text, false);
        importButton.focus();
      },
      onClose: () => {
        closeEditor();
        importButton.focus();
      },
    });
  });

  const rowOf = (id) => [...list.querySelectorAll('.host-row')].find((r) => r.dataset.hostId === id);
  const rowButton = (id, className) => {
    const row = rowOf(id);
    return (row && row.querySelector(`.${className}`)) || addButton;
  };
  const focusRow = (id) => {
    const target = id ? rowButton(id, 'host-connect') : list.querySelector('.host-connect');
    if (target) target.focus();
  };

  // The attempt's part of a host's row: its progress, its failure and what
  // it asks of the user.
  const attemptView = (host) => {
    const a = road.attempt;
    const box = el(doc, 'div', 'host-attempt');
    box.setAttribute('aria-live', 'polite');
    if (!a || a.hostId !== host.id) {
      box.hidden = true;
      return box;
    }
    if (a.state === 'starting' || a.state === 'connecting') {
      const phase = a.state === 'starting' ? t(TEXT.connecting) : phaseText(a.connection && a.connection.phase, t);
      box.append(el(doc, 'p', 'notice attempt-phase status-busy', phase));
      return box;
    }
    const failure = notice(doc, 'attempt-message');
    showNotice(failure, a.message);
    const c = a.connection || {};
    const prompt = a.state === 'failed' ? failurePrompt(c) : '';
    if (prompt === 'trust' && c.error_code === 'host_key_changed') {
      box.append(el(doc, 'p', 'notice notice-bad attempt-key-changed', t(TEXT.keyChanged)));
    } else if (prompt === 'trust') {
      box.append(el(doc, 'p', 'notice attempt-key-unknown', t(TEXT.keyUnknown)));
    }
    box.append(failure);
    if (a.state === 'failed' && c.error_code) {
      box.append(el(doc, 'p', 'notice attempt-code', `${t(TEXT.errorCode)}${c.error_code}`));
    }
    const buttons = el(doc, 'div', 'attempt-actions');
    if (prompt === 'trust') {
      const key = el(doc, 'dl', 'status-list attempt-key');
      const line = (label, value, className) => {
        key.append(el(doc, 'dt', 'status-label', t(label)), el(doc, 'dd', `status-value ${className}`, value));
      };
      line(TEXT.keyType, String(c.host_key.algorithm || ''), 'attempt-key-type');
      line(TEXT.fingerprint, String(c.host_key.fingerprint || ''), 'attempt-key-fingerprint');
      if (c.error_code === 'host_key_changed' && host.host_key) {
        line(TEXT.savedFingerprint, String(host.host_key.fingerprint || ''), 'attempt-key-saved');
      }
      box.append(key);
      const changed = c.error_code === 'host_key_changed';
      const trust = button(doc, t, changed ? TEXT.trustNew : TEXT.trust, 'attempt-trust');
      trust.addEventListener('click', () => trustKey(host, c.host_key));
      buttons.append(trust);
    } else if (prompt === 'passphrase') {
      const f = el(doc, 'form', 'account-form attempt-passphrase');
      const label = el(doc, 'label', 'field');
      label.append(el(doc, 'span', 'field-label', t(TEXT.passphrase)));
      const input = el(doc, 'input', 'field-input field-passphrase');
      input.type = 'password';
      input.name = 'passphrase';
      input.autocomplete = 'off';
      label.append(input);
      f.append(label, button(doc, t, TEXT.connect, 'attempt-passphrase-connect', 'submit'));
      f.addEventListener('submit', (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        const passphrase = input.value;
        input.value = '';
        connect(host, { passphrase });
      });
      box.append(f);
    } else if (prompt === 'deploy') {
      const deploy = button(doc, t, TEXT.deploy, 'attempt-deploy');
      deploy.addEventListener('click', () => connect(host, { deploy: true }));
      buttons.append(deploy);
    }
    const dismiss = button(doc, t, TEXT.cancel, 'attempt-dismiss');
    dismiss.addEventListener('click', () => {
      road.attempt = null;
      drawList();
      focusRow(host.id);
    });
    buttons.append(dismiss);
    box.append(buttons);
    return box;
  };

  const row = (host) => {
    const line = el(doc, 'div', 'host-row');
    line.dataset.hostId = host.id;
    const info = el(doc, 'div', 'host-info');
    info.append(el(doc, 'span', 'host-name', String(host.name || '')));
    info.append(el(doc, 'span', 'host-address', hostAddress(host)));
    if (host.host_key) info.append(el(doc, 'span', 'host-pinned', t(HOST_TEXT.pinned)));
    const c = connectionOf(road.context);
    const live = c.host_id === host.id && c.state === 'connected';
    const busy = road.attempt && road.attempt.hostId === host.id &&
      (road.attempt.state === 'starting' || road.attempt.state === 'connecting');
    const buttons = el(doc, 'div', 'host-actions');
    if (live) {
      const open = button(doc, t, TEXT.openWorkbench, 'host-open');
      open.addEventListener('click', () => showRemote());
      const off = button(doc, t, TEXT.disconnect, 'host-disconnect');
      off.addEventListener('click', () => disconnect());
      buttons.append(open, off);
    } else {
      const go = button(doc, t, TEXT.connect, 'host-connect');
      go.disabled = Boolean(busy);
      go.setAttribute('aria-label', `${t(TEXT.connect)} ${host.name || ''}`.trim());
      go.addEventListener('click', () => connect(host, {}));
      buttons.append(go);
    }
    const edit = button(doc, t, HOST_TEXT.edit, 'host-edit');
    edit.setAttribute('aria-label', `${t(HOST_TEXT.edit)} ${host.name || ''}`.trim());
    edit.addEventListener('click', () => openForm(host));
    const remove = button(doc, t, HOST_TEXT.remove, 'host-delete');
    remove.setAttribute('aria-label', `${t(HOST_TEXT.remove)} ${host.name || ''}`.trim());
    const confirm = el(doc, 'div', 'host-confirm');
    confirm.hidden = true;
    remove.addEventListener('click', () => {
      const note = notice(doc, 'host-confirm-notice');
      const yes = button(doc, t, HOST_TEXT.confirmRemove, 'host-confirm-delete');
      const no = button(doc, t, HOST_TEXT.cancel, 'host-confirm-cancel');
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        const r = await sendJSON(win, 'DELETE', `/api/client/hosts/${encodeURIComponent(host.id)}`);
        yes.disabled = false;
        if (!r.ok) {
          showNotice(note, r.message);
          yes.focus();
          return;
        }
        if (road.attempt && road.attempt.hostId === host.id) road.attempt = null;
        await refreshList();
        (list.querySelector('.host-connect') || addButton).focus();
      });
      no.addEventListener('click', () => {
        confirm.hidden = true;
        confirm.replaceChildren();
        remove.focus();
      });
      confirm.replaceChildren(el(doc, 'p', 'notice', t(HOST_TEXT.removeAsk)), yes, no, note);
      confirm.hidden = false;
      no.focus();
    });
    buttons.append(edit, remove);
    line.append(info, buttons, attemptView(host), confirm);
    return line;
  };

  const drawList = () => {
    if (road.stopped) return;
    const rows = road.hosts.map(row);
    const empty = road.listMessage ? [] : [el(doc, 'p', 'notice hosts-empty', t(HOST_TEXT.empty))];
    list.replaceChildren(...(rows.length ? rows : empty));
    list.dataset.loaded = 'true';
    if (road.listMessage) showNotice(listNote, t(road.listMessage));
  };

  // ---- Connecting ----------------------------------------------------------

  const connect = async (host, { passphrase = '', deploy = false }) => {
    road.attempt = { hostId: host.id, state: 'starting', connection: null, message: '' };
    drawList();
    const body = { host_id: host.id };
    if (deploy) body.deploy = true;
    if (passphrase) body.passphrase = passphrase;
    const r = await sendJSON(win, 'POST', '/api/client/connect', body);
    if (road.stopped) return;
    if (!r.ok || !r.body || typeof r.body !== 'object') {
      road.attempt = { hostId: host.id, state: 'refused', connection: null, message: r.message };
      drawList();
      focusAttempt(host.id);
      return;
    }
    road.attempt = {
      hostId: host.id,
      connectionId: String(r.body.connection_id || ''),
      state: 'connecting',
      connection: r.body,
      message: '',
    };
    drawList();
    later(follow, CONNECTING_POLL_MS);
  };

  // Follows the attempt through the client context.
  const follow = async () => {
    const a = road.attempt;
    if (road.stopped || !a || a.state !== 'connecting') return;
    const ctx = await readContext();
    if (road.stopped || road.attempt !== a) return;
    if (!ctx) return later(follow, CONNECTING_POLL_MS);
    const c = connectionOf(ctx);
    if (c.connection_id !== a.connectionId) {
      // Another attempt or a disconnect has taken over.
      road.attempt = null;
      drawList();
      return;
    }
    if (c.state === 'connecting') {
      const before = a.connection && a.connection.phase;
      a.connection = c;
      if (c.phase !== before) drawList();
      return later(follow, CONNECTING_POLL_MS);
    }
    if (c.state === 'connected') {
      road.attempt = null;
      return showRemote();
    }
    a.state = 'failed';
    a.connection = c;
    a.message = c.message || '';
    drawList();
    focusAttempt(a.hostId);
  };

  // Focus moves to what the failure asks of the user; a changed host key
  // to its warning, so that Enter alone never trusts it.
  const focusAttempt = (id) => {
    const r = rowOf(id);
    if (!r) return;
    const target =
      r.querySelector('.attempt-key-changed') ||
      r.querySelector('.attempt-trust') ||
      r.querySelector('.field-passphrase') ||
      r.querySelector('.attempt-deploy') ||
      r.querySelector('.attempt-message');
    if (!target) return;
    if (target.tagName !== 'BUTTON' && target.tagName !== 'INPUT') target.tabIndex = -1;
    target.focus();
  };

  // The user trusts the presented key: it becomes the profile's pin (the
  // rest of the profile as saved), then the host is connected again.
  const trustKey = async (host, key) => {
    await refreshList();
    const saved = profileOf(host.id);
    if (!saved) return;
    const profile = { ...saved, host_key: { algorithm: key.algorithm, fingerprint: key.fingerprint } };
    const r = await sendJSON(win, 'PUT', `/api/client/hosts/${encodeURIComponent(host.id)}`, profile);
    if (!r.ok) {
      road.attempt = { hostId: host.id, state: 'refused', connection: null, message: r.message };
      drawList();
      focusAttempt(host.id);
      return;
    }
    await refreshList();
    await connect(profileOf(host.id) || host, {});
  };

  const disconnect = async () => {
    const c = connectionOf(road.context);
    const r = await sendJSON(win, 'POST', '/api/client/disconnect', {
      connection_id: String(c.connection_id || ''),
    });
    if (r.ok && r.body && typeof r.body === 'object') tell(r.body);
    else await readContext();
    if (!r.ok && road.view === 'remote' && road.remote) {
      road.remote.lost(r.message);
      return;
    }
    await showHosts();
  };

  // ---- The remote workbench ---------------------------------------------------

  const showHosts = async () => {
    clear();
    road.view = 'hosts';
    road.remote = null;
    slot.replaceChildren(section);
    await refreshList();
    const c = connectionOf(road.context);
    focusRow(c.state === 'connected' ? '' : c.host_id || '');
  };

  const showRemote = async () => {
    clear();
    road.view = 'remote';
    const ctx = road.context || {};
    const c = connectionOf(ctx);
    const connectionId = String(c.connection_id || '');
    if (!road.hosts.length) await refreshList();
    const profile = profileOf(c.host_id);
    const box = el(doc, 'section', 'remote-workbench');
    const heading = el(doc, 'h2', 'section-title remote-title', t(TEXT.remoteTitle));
    const name = el(doc, 'p', 'remote-name', String(ctx.name || (profile && profile.name) || ''));
    const facts = el(doc, 'dl', 'status-list remote-facts');
    facts.append(el(doc, 'dt', 'status-label', t(TEXT.remoteService)), el(doc, 'dd', 'status-value status-busy', t(TEXT.loading)));
    const lostNote = notice(doc, 'remote-notice');
    const reconnect = button(doc, t, TEXT.reconnect, 'remote-reconnect');
    reconnect.hidden = true;
    const back = button(doc, t, TEXT.backToHosts, 'remote-back');
    const off = button(doc, t, TEXT.disconnect, 'remote-disconnect');
    const buttons = el(doc, 'div', 'remote-actions');
    buttons.append(reconnect, back, off);
    box.append(heading, name, facts, lostNote, buttons);
    slot.replaceChildren(box);

    const view = { lostText: '' };
    road.remote = view;
    view.lost = (text) => {
      clear();
      view.lostText = text || '';
      showNotice(lostNote, view.lostText);
      reconnect.hidden = false;
      reconnect.focus();
    };
    back.addEventListener('click', () => showHosts());
    off.addEventListener('click', () => disconnect());
    reconnect.addEventListener('click', async () => {
      reconnect.disabled = true;
      const host = profileOf(c.host_id) || { id: c.host_id };
      // The old connection is ended first: a connection whose remote
      // service went away is still "connected" until it is.
      await sendJSON(win, 'POST', '/api/client/disconnect', { connection_id: connectionId });
      await readContext();
      await showHosts();
      await connect(host, {});
    });

    const readStatus = async () => {
      const r = await requestJSON(win, '/api/status', { headers: { 'X-Tolv-Connection': connectionId } });
      if (road.stopped || road.remote !== view) return false;
      if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
        const fresh = await readContext();
        const now = connectionOf(fresh);
        view.lost(now.connection_id === connectionId && now.state === 'failed' && now.message
          ? now.message
          : r.text.trim() || now.message || '');
        return false;
      }
      const shown = remoteFacts(road.context, r.body, profile, t).map(({ label, value }) => [
        el(doc, 'dt', 'status-label', label),
        el(doc, 'dd', 'status-value remote-fact', value),
      ]);
      facts.replaceChildren(...shown.flat());
      box.dataset.loaded = 'true';
      return true;
    };

    // Watches the connection: the context, then the remote status.
    const watch = async () => {
      if (road.stopped || road.remote !== view) return;
      const ctx2 = await readContext();
      if (road.stopped || road.remote !== view) return;
      const now = connectionOf(ctx2);
      if (ctx2 && now.connection_id === connectionId && now.state === 'failed') {
        return view.lost(now.message);
      }
      if (ctx2 && (now.connection_id !== connectionId || now.state === 'disconnected')) {
        return showHosts();
      }
      if (await readStatus()) later(watch, CONNECTED_POLL_MS);
    };

    if (c.state === 'failed') {
      view.lost(c.message);
      return;
    }
    if (await readStatus()) later(watch, CONNECTED_POLL_MS);
  };

  // ---- Start ---------------------------------------------------------------------

  const start = async () => {
    const c = connectionOf(context);
    await refreshList(hooks.hosts || null);
    if (road.stopped) return;
    if (c.state === 'connected' && context.mode === 'remote') return showRemote();
    if (c.state === 'failed' && c.error_code === 'connection_lost') return showRemote();
    slot.replaceChildren(section);
    if (c.state === 'connecting' && c.host_id) {
      road.attempt = {
        hostId: c.host_id,
        connectionId: String(c.connection_id || ''),
        state: 'connecting',
        connection: c,
        message: '',
      };
      drawList();
      later(follow, CONNECTING_POLL_MS);
    } else if (c.state === 'failed' && c.host_id) {
      road.attempt = {
        hostId: c.host_id,
        connectionId: String(c.connection_id || ''),
        state: 'failed',
        connection: c,
        message: c.message || '',
      };
      drawList();
    }
  };

  return {
    stop: () => {
      road.stopped = true;
      clear();
    },
    ready: start(),
  };
}
