// The "密码保险箱" panel of an open workbench: the stored website logins
// (origin, user name, time of the last change; never their passwords),
// adding and editing one, deleting one, showing one password after the
// account password was typed again, and the sites the guest browser must
// not offer to save, with "取消屏蔽".
//
// GET /api/vault reads the list; every change is one POST /api/vault. A
// refusal is shown with the service's own words.
import {
  button,
  confirmButton,
  el,
  field,
  getJSON,
  notice,
  postJSON,
  submitForm as form,
} from './session.js';

export const TEXT = {
  vault: '密码保险箱',
  empty: '保险箱中还没有保存的密码',
  origin: '网站地址',
  username: '账号',
  password: '密码',
  keepPassword: '留空则保留原密码',
  updated: '更新时间',
  add: '添加密码',
  edit: '编辑',
  save: '保存',
  cancel: '取消',
  remove: '删除',
  confirmRemove: '确认删除',
  reveal: '显示密码',
  hide: '隐藏密码',
  accountPassword: '请输入账户密码',
  confirm: '确定',
  blocked: '已屏蔽的网站',
  unblock: '取消屏蔽',
  readFailed: '无法读取密码保险箱',
};

// The vault's list (GET /api/vault): {ok, entries, blocked, message}.
export async function readVault(win) {
  const r = await getJSON(win, '/api/vault');
  if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
    return { ok: false, entries: [], blocked: [], message: TEXT.readFailed };
  }
  const list = (v) => (Array.isArray(v) ? v : []);
  return { ok: true, entries: list(r.body.entries), blocked: list(r.body.blocked), message: '' };
}

// Runs one vault action (POST /api/vault); resolves to {ok, body, message}.
export function vaultAction(win, body) {
  return postJSON(win, '/api/vault', body);
}

const pad = (n) => String(n).padStart(2, '0');

// An entry's time ("2026-03-01T08:15:30Z") in the viewer's local time,
// "2026-03-01 16:15"; a text that is no time stays as it is.
export function formatUpdated(text) {
  const when = new Date(text);
  if (typeof text !== 'string' || Number.isNaN(when.getTime())) return String(text || '');
  return (
    `${when.getFullYear()}-${pad(when.getMonth() + 1)}-${pad(when.getDate())} ` +
    `${pad(when.getHours())}:${pad(when.getMinutes())}`
  );
}

// A field of the vault's forms; a text field offers no suggestions.
const input = (doc, t, text, type, name) => field(doc, t, text, name, { type, autocomplete: 'off' });

// Adds the vault panel to panel and fills it from the service; resolves
// once the list is shown.
export async function mountVault(win, panel, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'vault-panel');
  const list = el(doc, 'div', 'vault-list');
  const blocked = el(doc, 'div', 'vault-blocked');
  const editor = el(doc, 'div', 'vault-editor');
  const note = notice(doc, 'vault-notice', '');
  const add = button(doc, t, TEXT.add, 'vault-add');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.vault)), list, add, editor, blocked, note);
  panel.append(section);

  const fail = (message) => {
    note.textContent = message;
    note.hidden = !message;
  };

  // The add and edit form; entry is the entry to edit, or null for a new
  // one. An edit with an empty password keeps the stored one.
  const openEditor = (entry) => {
    const [originLabel, origin] = input(doc, t, TEXT.origin, 'text', 'origin');
    const [userLabel, user] = input(doc, t, TEXT.username, 'text', 'username');
    const [passLabel, pass] = input(doc, t, TEXT.password, 'password', 'password');
    origin.placeholder = 'https://';
    if (entry) {
      origin.value = entry.origin || '';
      user.value = entry.username || '';
      pass.placeholder = t(TEXT.keepPassword);
    }
    const f = form(doc, 'account-form vault-form', async () => {
      const r = await vaultAction(win, {
        action: 'save',
        entry: {
          id: entry ? entry.id : '',
          origin: origin.value,
          username: user.value,
          password: pass.value,
        },
      });
      if (!r.ok) return fail(r.message);
      pass.value = '';
      editor.replaceChildren();
      fail('');
      await refresh();
    });
    const cancel = button(doc, t, TEXT.cancel, 'vault-cancel');
    cancel.addEventListener('click', () => {
      pass.value = '';
      editor.replaceChildren();
    });
    f.append(originLabel, userLabel, passLabel, button(doc, t, TEXT.save, 'vault-save', 'submit'), cancel);
    editor.replaceChildren(f);
  };
  add.addEventListener('click', () => openEditor(null));

  // One line of the list with its actions.
  const row = (entry) => {
    const line = el(doc, 'div', 'vault-entry');
    const info = el(doc, 'div', 'vault-entry-info');
    info.append(
      el(doc, 'span', 'vault-origin', String(entry.origin || '')),
      el(doc, 'span', 'vault-username', String(entry.username || '')),
      el(doc, 'span', 'vault-updated', formatUpdated(entry.updated)),
    );
    const shown = el(doc, 'code', 'vault-password');
    shown.hidden = true;
    const extra = el(doc, 'div', 'vault-entry-extra');

    const edit = button(doc, t, TEXT.edit, 'vault-edit');
    edit.addEventListener('click', () => openEditor(entry));

    // Deleting asks once more on the same button.
    const remove = confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'vault-delete', async () => {
      const r = await vaultAction(win, { action: 'delete', id: entry.id });
      if (!r.ok) return fail(r.message);
      fail('');
      return refresh();
    });

    // Showing the password asks for the account password first; hiding
    // drops it from the page.
    const reveal = button(doc, t, TEXT.reveal, 'vault-reveal');
    const hide = () => {
      shown.textContent = '';
      shown.hidden = true;
      reveal.textContent = t(TEXT.reveal);
    };
    reveal.addEventListener('click', () => {
      if (!shown.hidden) return hide();
      const [askLabel, ask] = input(doc, t, TEXT.accountPassword, 'password', 'account_password');
      ask.autocomplete = 'current-password';
      const f = form(doc, 'account-form vault-reveal-form', async () => {
        const r = await vaultAction(win, {
          action: 'reveal',
          id: entry.id,
          account_password: ask.value,
        });
        ask.value = '';
        if (!r.ok) return fail(r.message);
        fail('');
        extra.replaceChildren();
        shown.textContent = r.body && typeof r.body.password === 'string' ? r.body.password : '';
        shown.hidden = false;
        reveal.textContent = t(TEXT.hide);
      });
      const cancel = button(doc, t, TEXT.cancel, 'vault-cancel');
      cancel.addEventListener('click', () => extra.replaceChildren());
      f.append(askLabel, button(doc, t, TEXT.confirm, 'vault-reveal-confirm', 'submit'), cancel);
      extra.replaceChildren(f);
    });

    const actions = el(doc, 'div', 'vault-entry-actions');
    actions.append(reveal, edit, remove);
    line.append(info, shown, actions, extra);
    return line;
  };

  const refresh = async () => {
    const v = await readVault(win);
    if (!v.ok) {
      list.replaceChildren();
      blocked.replaceChildren();
      return fail(t(v.message));
    }
    list.replaceChildren(
      ...(v.entries.length ? v.entries.map(row) : [el(doc, 'p', 'notice vault-empty', t(TEXT.empty))]),
    );
    blocked.replaceChildren();
    if (v.blocked.length) {
      blocked.append(el(doc, 'h3', 'subsection-title', t(TEXT.blocked)));
      for (const origin of v.blocked) {
        const line = el(doc, 'div', 'vault-blocked-site');
        const unblock = button(doc, t, TEXT.unblock, 'vault-unblock');
        unblock.addEventListener('click', async () => {
          unblock.disabled = true;
          const r = await vaultAction(win, { action: 'unblock', origin });
          unblock.disabled = false;
          if (!r.ok) return fail(r.message);
          fail('');
          await refresh();
        });
        line.append(el(doc, 'span', 'vault-blocked-origin', String(origin)), unblock);
        blocked.append(line);
      }
    }
  };
  await refresh();
  return section;
}
