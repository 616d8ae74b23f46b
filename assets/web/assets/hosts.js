// The saved remote hosts of a client-only workbench: the list
// (GET /api/client/hosts), the form that adds or edits one host
// (POST /api/client/hosts, PUT /api/client/hosts/<id>), deleting one after
// a confirmation (DELETE /api/client/hosts/<id>) and the import of hosts
// from the user's SSH configuration (GET and POST /api/client/ssh-config).
//
// A refusal of the service is shown beside the form with the service's own
// words and the form keeps what the user typed. The page keeps no host data
// of its own: every change is followed by a fresh read of the list.
import { button, el, notice, requestJSON, sendJSON as send, showNotice, submitForm } from './session.js';

export const TEXT = {
  hosts: '远程主机',
  empty: '还没有保存的远程主机',
  add: '添加主机',
  importSSH: '从 SSH 配置导入',
  edit: '编辑',
  remove: '删除',
  removeAsk: '确定删除这台主机的连接配置吗？',
  confirmRemove: '确认删除',
  cancel: '取消',
  save: '保存',
  addTitle: '添加远程主机',
  editTitle: '编辑远程主机',
  name: '名称',
  host: '主机地址',
  port: '端口',
  user: '用户名',
  platform: '远程系统',
  auth: '认证方式',
  authKinds: { key_file: '密钥文件', cert: '密钥文件和证书', agent: 'SSH agent' },
  identityFile: '私钥文件路径',
  certFile: '证书文件路径',
  agentSocket: 'agent 套接字路径（留空使用默认 agent）',
  advanced: '高级设置',
  executable: '远程 Tolv 程序',
  configPath: '远程配置文件',
  hostCA: '主机 CA 公钥',
  pinned: '已信任主机密钥',
  readFailed: '无法读取远程主机列表',
  importHint: '选择要导入的主机。导入的主机使用 SSH agent 认证，不会执行配置中的命令。',
  importNone: 'SSH 配置中没有可导入的主机',
  importSkipped: '无法导入的主机',
  importChosen: '导入所选主机',
  imported: '已导入的主机：',
  importKept: '已存在而未重复导入：',
};

// The systems a host may run, with their own names (not translated).
export const PLATFORMS = [
  { id: 'linux', name: 'Linux' },
  { id: 'windows', name: 'Windows' },
];

export const AUTH_KINDS = ['key_file', 'cert', 'agent'];

// Which field of the form a refusal of the service's profile rules is
// about, so that focus can move there. The texts are the service's own.
const REFUSAL_FIELDS = [
  ['远程主机系统需要选择', 'platform'],
  ['请填写有效的主机名称', 'name'],
  ['请填写主机名或 IP 地址', 'host'],
  ['SSH 用户名或端口无效', 'user'],
  ['请选择 SSH 密钥文件、证书或本机 SSH agent', 'kind'],
  ['SSH 密钥文件需要', 'identity_file'],
  ['SSH 证书文件需要', 'cert_file'],
  ['SSH agent 需要', 'agent_socket'],
  ['云端 Tolv 程序需要', 'executable'],
  ['云端配置文件需要', 'config_path'],
  ['SSH 主机 CA 公钥', 'host_ca_public_key'],
];

// The form field a refusal text points at ("" when none); values are the
// form's values (a bad port is the port's fault, not the user name's).
export function refusalField(message, values = {}) {
  const text = String(message || '');
  for (const [start, field] of REFUSAL_FIELDS) {
    if (!text.startsWith(start)) continue;
    if (field === 'user' && !validPortText(values.port)) return 'port';
    return field;
  }
  return '';
}

function validPortText(text) {
  const s = String(text === undefined ? '' : text).trim();
  if (s === '') return true;
  if (!/^[0-9]+$/.test(s)) return false;
  const n = Number(s);
  return n >= 1 && n <= 65535;
}

// The port as the profile carries it: an empty field is 0 (the service
// makes it 22), digits are the number, anything else goes as typed so that
// the service's refusal names it.
export function portValue(text) {
  const s = String(text === undefined ? '' : text).trim();
  if (s === '') return 0;
  return /^[0-9]+$/.test(s) ? Number(s) : s;
}

// The profile to save from the form's values. original is the saved
// profile being edited (null for a new host): whatever the form does not
// show, the pinned host key above all, is sent back unchanged, since a save
// replaces the whole profile.
export function profileFromForm(values, original) {
  const kind = values.kind || 'key_file';
  const auth = { kind };
  if (kind === 'agent') {
    if (values.agent_socket) auth.agent_socket = values.agent_socket;
  } else {
    auth.identity_file = values.identity_file || '';
    if (values.cert_file) auth.cert_file = values.cert_file;
  }
  const profile = {};
  if (original && typeof original === 'object') {
    for (const key of ['id', 'host_key']) {
      if (original[key] !== undefined) profile[key] = original[key];
    }
  }
  Object.assign(profile, {
    name: values.name || '',
    host: values.host || '',
    port: portValue(values.port),
    user: values.user || '',
    platform: values.platform || 'linux',
    auth,
  });
  for (const key of ['executable', 'config_path', 'host_ca_public_key']) {
    if (values[key]) profile[key] = values[key];
  }
  return profile;
}

// "user@host:port" of a profile.
export function hostAddress(profile) {
  const host = String(profile.host || '');
  const shown = host.includes(':') ? `[${host}]` : host;
  return `${profile.user || ''}@${shown}:${profile.port || 22}`;
}

// The saved hosts: {ok, hosts, message}; message is the service's refusal
// (a damaged hosts file, say) as it came, else the page's own text.
export async function readHosts(win) {
  const r = await requestJSON(win, '/api/client/hosts');
  if (r.status !== 200 || !r.body || !Array.isArray(r.body.hosts)) {
    const refusal = r.status >= 400 && r.body === null ? r.text.trim() : '';
    return { ok: false, hosts: [], message: refusal || TEXT.readFailed };
  }
  return { ok: true, hosts: r.body.hosts, message: '' };
}

let fieldIds = 0;

// A labelled field (an input, a select or a text area) of the host form.
function field(doc, t, text, tag, name) {
  const label = el(doc, 'label', `field field-wrap-${name}`);
  label.append(el(doc, 'span', 'field-label', t(text)));
  const node = el(doc, tag, `field-input field-${name}`);
  node.name = name;
  node.id = `host-field-${name}-${++fieldIds}`;
  if (tag === 'input') {
    node.type = 'text';
    node.autocomplete = 'off';
    node.spellcheck = false;
  }
  label.append(node);
  return { label, node };
}

function option(doc, value, text) {
  const o = el(doc, 'option', '', text);
  o.value = value;
  return o;
}

// The add or edit form. original is the saved profile (null for a new
// host); onSaved(profile) runs after a save, onCancel when the user leaves
// the form. The caller places the returned form.
export function hostForm(win, t, original, { onSaved, onCancel }) {
  const doc = win.document;
  const f = submitForm(doc, 'account-form host-form', () => save());
  f.noValidate = true;
  const title = el(doc, 'h3', 'subsection-title', t(original ? TEXT.editTitle : TEXT.addTitle));
  const fields = {};
  const add = (text, tag, name) => (fields[name] = field(doc, t, text, tag, name));
  add(TEXT.name, 'input', 'name');
  add(TEXT.host, 'input', 'host');
  add(TEXT.port, 'input', 'port');
  fields.port.node.inputMode = 'numeric';
  fields.port.node.placeholder = '22';
  add(TEXT.user, 'input', 'user');
  add(TEXT.platform, 'select', 'platform');
  for (const p of PLATFORMS) fields.platform.node.append(option(doc, p.id, p.name));
  add(TEXT.auth, 'select', 'kind');
  for (const kind of AUTH_KINDS) fields.kind.node.append(option(doc, kind, t(TEXT.authKinds[kind])));
  add(TEXT.identityFile, 'input', 'identity_file');
  add(TEXT.certFile, 'input', 'cert_file');
  add(TEXT.agentSocket, 'input', 'agent_socket');
  const advanced = el(doc, 'details', 'host-advanced');
  advanced.append(el(doc, 'summary', 'host-advanced-title', t(TEXT.advanced)));
  add(TEXT.executable, 'input', 'executable');
  fields.executable.node.placeholder = 'tolv';
  add(TEXT.configPath, 'input', 'config_path');
  add(TEXT.hostCA, 'textarea', 'host_ca_public_key');
  fields.host_ca_public_key.node.rows = 2;
  fields.host_ca_public_key.node.spellcheck = false;
  advanced.append(
    fields.executable.label,
    fields.config_path.label,
    fields.host_ca_public_key.label,
  );

  const p = original || {};
  const auth = p.auth || {};
  fields.name.node.value = p.name || '';
  fields.host.node.value = p.host || '';
  fields.port.node.value = p.port ? String(p.port) : '';
  fields.user.node.value = p.user || '';
  fields.platform.node.value = p.platform || 'linux';
  fields.kind.node.value = AUTH_KINDS.includes(auth.kind) ? auth.kind : 'key_file';
  fields.identity_file.node.value = auth.identity_file || '';
  fields.cert_file.node.value = auth.cert_file || '';
  fields.agent_socket.node.value = auth.agent_socket || '';
  fields.executable.node.value = p.executable && p.executable !== 'tolv' ? p.executable : '';
  fields.config_path.node.value = p.config_path || '';
  fields.host_ca_public_key.node.value = p.host_ca_public_key || '';
  if (p.config_path || (p.executable && p.executable !== 'tolv') || p.host_ca_public_key) {
    advanced.open = true;
  }

  // Only the files of the chosen way of authentication are shown.
  const showAuth = () => {
    const kind = fields.kind.node.value;
    fields.identity_file.label.hidden = kind === 'agent';
    fields.cert_file.label.hidden = kind === 'agent';
    fields.agent_socket.label.hidden = kind !== 'agent';
  };
  fields.kind.node.addEventListener('change', showAuth);
  showAuth();

  const note = notice(doc, 'host-form-notice');
  note.id = `host-form-notice-${++fieldIds}`;
  const values = () => {
    const v = {};
    for (const [name, { node }] of Object.entries(fields)) v[name] = String(node.value || '').trim();
    return v;
  };
  const clearInvalid = () => {
    for (const { node } of Object.values(fields)) {
      node.removeAttribute('aria-invalid');
      node.removeAttribute('aria-describedby');
    }
  };
  const save = async () => {
    const v = values();
    const body = profileFromForm(v, original);
    const r = original
      ? await send(win, 'PUT', `/api/client/hosts/${encodeURIComponent(original.id)}`, body)
      : await send(win, 'POST', '/api/client/hosts', body);
    clearInvalid();
    if (!r.ok) {
      showNotice(note, r.message || t(TEXT.readFailed));
      // Focus goes to the field the refusal is about, else to the text.
      const name = refusalField(r.message, v);
      const target = name && fields[name] ? fields[name].node : null;
      if (target) {
        target.setAttribute('aria-invalid', 'true');
        target.setAttribute('aria-describedby', note.id);
        if (advanced.contains(fields[name].label)) advanced.open = true;
        target.focus();
      } else {
        note.tabIndex = -1;
        note.focus();
      }
      return;
    }
    showNotice(note, '');
    await onSaved(r.body);
  };
  const cancel = button(doc, t, TEXT.cancel, 'host-cancel');
  cancel.addEventListener('click', () => onCancel());
  f.addEventListener('keydown', (event) => {
    if (event && event.key === 'Escape') onCancel();
  });
  const actions = el(doc, 'div', 'host-form-actions');
  actions.append(button(doc, t, TEXT.save, 'host-save', 'submit'), cancel);
  f.append(
    title,
    fields.name.label,
    fields.host.label,
    fields.port.label,
    fields.user.label,
    fields.platform.label,
    fields.kind.label,
    fields.identity_file.label,
    fields.cert_file.label,
    fields.agent_socket.label,
    advanced,
    note,
    actions,
  );
  f.focusFirst = () => fields.name.node.focus();
  return f;
}

// The import of hosts from the SSH configuration: the preview with a
// choice per host, the hosts that cannot be imported with their reasons,
// and the import. A changed file (409) opens the preview anew with the
// service's text above it. onImported(reply) runs after an import.
export async function sshImport(win, t, box, { onImported, onClose }) {
  const doc = win.document;
  const open = async (message) => {
    const r = await send(win, 'GET', '/api/client/ssh-config');
    const boxes = [];
    let preview = null;
    const f = submitForm(doc, 'account-form ssh-import', async () => {
      const aliases = boxes.filter((b) => b.checked).map((b) => b.value);
      const res = await send(win, 'POST', '/api/client/ssh-config', {
        aliases,
        revision: preview.revision,
      });
      if (res.status === 409) return open(res.message);
      if (!res.ok) {
        showNotice(note, res.message);
        (boxes[0] || note).focus();
        return undefined;
      }
      return onImported(res.body);
    });
    f.noValidate = true;
    f.append(el(doc, 'h3', 'subsection-title', t(TEXT.importSSH)));
    const note = notice(doc, 'ssh-import-notice');
    if (message) showNotice(note, message);
    const close = button(doc, t, TEXT.cancel, 'ssh-import-cancel');
    close.addEventListener('click', () => onClose());
    f.addEventListener('keydown', (event) => {
      if (event && event.key === 'Escape') onClose();
    });
    if (!r.ok || !r.body || !Array.isArray(r.body.hosts)) {
      if (!message) showNotice(note, r.message || t(TEXT.readFailed));
      f.append(note, close);
      box.replaceChildren(f);
      (note.hidden ? close : note).focus();
      return;
    }
    preview = r.body;
    if (preview.hosts.length === 0) {
      f.append(el(doc, 'p', 'notice ssh-import-none', t(TEXT.importNone)));
    } else {
      f.append(el(doc, 'p', 'notice', t(TEXT.importHint)));
      const list = el(doc, 'div', 'ssh-import-hosts');
      for (const h of preview.hosts) {
        const label = el(doc, 'label', 'ssh-import-host');
        const check = el(doc, 'input', 'ssh-import-check');
        check.type = 'checkbox';
        check.value = String(h.name || '');
        label.append(check, el(doc, 'span', 'ssh-import-name', String(h.name || '')));
        label.append(el(doc, 'span', 'host-address', hostAddress(h)));
        list.append(label);
        boxes.push(check);
      }
      f.append(list);
    }
    const skipped = Array.isArray(preview.skipped) ? preview.skipped : [];
    if (skipped.length) {
      f.append(el(doc, 'h4', 'subsection-title', t(TEXT.importSkipped)));
      const ul = el(doc, 'ul', 'ssh-import-skipped');
      for (const s of skipped) {
        const li = el(doc, 'li', 'ssh-import-skip');
        li.append(
          el(doc, 'span', 'ssh-import-name', String(s.name || '')),
          el(doc, 'span', 'ssh-import-reason', String(s.reason || '')),
        );
        ul.append(li);
      }
      f.append(ul);
    }
    const actions = el(doc, 'div', 'host-form-actions');
    if (boxes.length) actions.append(button(doc, t, TEXT.importChosen, 'ssh-import-submit', 'submit'));
    actions.append(close);
    f.append(note, actions);
    box.replaceChildren(f);
    if (message) {
      note.tabIndex = -1;
      note.focus();
    } else (boxes[0] || close).focus();
  };
  await open('');
}
