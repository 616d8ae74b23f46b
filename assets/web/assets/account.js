// The workbench account on the page: the lock screen (create the account,
// unlock it, or set a new password with the recovery key) and the "账户"
// panel of an open workbench (name and avatar, lock, password, recovery key,
// quick-login devices).
//
// Every action is one POST /api/account/{action}; a refusal is shown with
// the service's own words. A recovery key is shown once, right after the
// service made it, and dropped from the page when the user confirms that it
// is saved.
import {
  button,
  el,
  field as labelledField,
  getJSON,
  notice as hiddenNotice,
  postJSON,
  showNotice,
  submitForm as form,
} from './session.js';

export const TEXT = {
  createTitle: '创建工作台账户',
  createHint: '账户保护本机环境和密码保险箱。请设置用户名和密码。',
  unlockTitle: '工作台已锁定',
  unlockHint: '请输入账户密码解锁。',
  resetTitle: '使用恢复密钥重设密码',
  username: '用户名',
  password: '密码',
  confirmPassword: '确认密码',
  oldPassword: '当前密码',
  newPassword: '新密码',
  recoveryKey: '恢复密钥',
  create: '创建账户',
  unlock: '解锁',
  reset: '重设密码',
  back: '返回',
  keyTitle: '请保存恢复密钥',
  keyHint: '忘记密码时，只能用恢复密钥重设密码。此密钥只显示这一次，请复制或抄写后妥善保存。',
  copy: '复制',
  copied: '已复制',
  copyFailed: '无法复制，请手动抄写',
  saved: '我已保存',
  resetDone: '密码已重设，请用新密码解锁。',
  account: '账户',
  avatar: '头像',
  chooseAvatar: '选择头像',
  removeAvatar: '移除头像',
  avatarType: '请选择 PNG 或 JPEG 图片',
  avatarUnreadable: '无法读取所选图片',
  saveProfile: '保存',
  profileSaved: '已保存',
  lock: '锁定',
  changePassword: '修改密码',
  setPassword: '设置密码',
  passwordChanged: '密码已修改',
  renewRecovery: '更换恢复密钥',
  renewHint: '更换后，之前的恢复密钥将失效。请输入账户密码。',
  confirm: '确定',
  cancel: '取消',
  devices: '快捷登录设备',
  noDevices: '未启用快捷登录设备',
  turnOff: '关闭',
  deviceKinds: { automatic: '自动登录', biometric: '指纹登录' },
};

// The account's report (GET /api/account), or null when the service gave
// none (a service without a workbench account of its own).
export async function readAccount(win) {
  const r = await getJSON(win, '/api/account');
  return r.status === 200 && r.body && typeof r.body === 'object' ? r.body : null;
}

// Runs one account action. Resolves to {ok, body, message} (postJSON).
export function accountAction(win, action, body) {
  return postJSON(win, `/api/account/${action}`, body || {});
}

// Whether a report leaves the workbench closed: no account yet, or one
// that is locked for this page.
export function needsLockScreen(report) {
  return report !== null && (report.exists !== true || report.unlocked !== true);
}

// A labelled input; gives [label, input].
const field = (doc, t, text, type, name) => labelledField(doc, t, text, name, { type });

// The account forms' notice, a plain paragraph rather than an alert.
const notice = (doc) => hiddenNotice(doc, '', '');

// The recovery key, shown once: the key, a copy button and "我已保存".
// onSaved runs when the user confirms; the key leaves the page then.
export function recoveryKeyView(win, t, key, onSaved) {
  const doc = win.document;
  const box = el(doc, 'section', 'recovery-key-view');
  box.append(el(doc, 'h2', 'section-title', t(TEXT.keyTitle)));
  box.append(el(doc, 'p', 'notice', t(TEXT.keyHint)));
  const code = el(doc, 'code', 'recovery-key', key);
  const copy = button(doc, t, TEXT.copy, 'recovery-copy');
  const copied = el(doc, 'p', 'notice');
  copied.hidden = true;
  const saved = button(doc, t, TEXT.saved, 'recovery-saved');
  copy.addEventListener('click', async () => {
    let ok = false;
    try {
      const clipboard = win.navigator && win.navigator.clipboard;
      if (clipboard && typeof clipboard.writeText === 'function') {
        await clipboard.writeText(code.textContent);
        ok = true;
      }
    } catch {
      ok = false;
    }
    copied.textContent = t(ok ? TEXT.copied : TEXT.copyFailed);
    copied.hidden = false;
  });
  saved.addEventListener('click', () => {
    code.textContent = '';
    box.replaceChildren();
    box.hidden = true;
    onSaved();
  });
  box.append(code, copy, copied, saved);
  return box;
}

// Draws the lock screen into root for report: the create form without an
// account, else the unlock form with the way to the recovery reset.
// onOpen runs once the workbench is open.
export function mountLockScreen(win, root, t, report, onOpen) {
  const doc = win.document;
  const panel = el(doc, 'main', 'panel panel-lock');
  const header = el(doc, 'header', 'panel-header');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/tolv.svg';
  logo.alt = '';
  const title = el(doc, 'h1', 'panel-title');
  header.append(logo, title);
  const body = el(doc, 'div', 'lock-body');
  panel.append(header, body);
  root.replaceChildren(panel);

  // The key replaces the form until the user has saved it.
  const showKey = (key, then) => {
    title.textContent = t(TEXT.keyTitle);
    body.replaceChildren(recoveryKeyView(win, t, key, then));
  };

  const createForm = () => {
    title.textContent = t(TEXT.createTitle);
    const [nameLabel, name] = field(doc, t, TEXT.username, 'text', 'username');
    name.autocomplete = 'username';
    const [passLabel, pass] = field(doc, t, TEXT.password, 'password', 'password');
    const [confLabel, conf] = field(doc, t, TEXT.confirmPassword, 'password', 'confirm_password');
    const note = notice(doc);
    const f = form(doc, 'account-form account-create', async () => {
      const r = await accountAction(win, 'create', {
        username: name.value,
        password: pass.value,
        confirm_password: conf.value,
      });
      if (!r.ok) return showNotice(note, r.message);
      pass.value = '';
      conf.value = '';
      const key = r.body && typeof r.body.recovery_key === 'string' ? r.body.recovery_key : '';
      if (r.body) delete r.body.recovery_key;
      showKey(key, onOpen);
    });
    f.append(
      el(doc, 'p', 'notice', t(TEXT.createHint)),
      nameLabel,
      passLabel,
      confLabel,
      button(doc, t, TEXT.create, 'account-submit', 'submit'),
      note,
    );
    body.replaceChildren(f);
  };

  const unlockForm = (message = '') => {
    title.textContent = t(TEXT.unlockTitle);
    const who = report.username ? el(doc, 'p', 'lock-user', report.username) : null;
    const [passLabel, pass] = field(doc, t, TEXT.password, 'password', 'password');
    pass.autocomplete = 'current-password';
    const note = notice(doc);
    if (message) showNotice(note, message, false);
    const f = form(doc, 'account-form account-unlock', async () => {
      const r = await accountAction(win, 'unlock', { password: pass.value });
      pass.value = '';
      if (!r.ok) return showNotice(note, r.message);
      onOpen();
    });
    const toReset = button(doc, t, TEXT.resetTitle, 'link-button account-to-reset');
    toReset.addEventListener('click', () => resetForm());
    f.append(
      ...(who ? [who] : []),
      el(doc, 'p', 'notice', t(TEXT.unlockHint)),
      passLabel,
      button(doc, t, TEXT.unlock, 'account-submit', 'submit'),
      note,
      toReset,
    );
    body.replaceChildren(f);
  };

  const resetForm = () => {
    title.textContent = t(TEXT.resetTitle);
    const [keyLabel, key] = field(doc, t, TEXT.recoveryKey, 'text', 'recovery_key');
    key.autocomplete = 'off';
    key.spellcheck = false;
    const [passLabel, pass] = field(doc, t, TEXT.newPassword, 'password', 'password');
    const [confLabel, conf] = field(doc, t, TEXT.confirmPassword, 'password', 'confirm_password');
    const note = notice(doc);
    const f = form(doc, 'account-form account-reset', async () => {
      const r = await accountAction(win, 'recovery-reset', {
        recovery_key: key.value,
        password: pass.value,
        confirm_password: conf.value,
      });
      if (!r.ok) return showNotice(note, r.message);
      key.value = '';
      pass.value = '';
      conf.value = '';
      const next = r.body && typeof r.body.recovery_key === 'string' ? r.body.recovery_key : '';
      if (r.body) delete r.body.recovery_key;
      // The reset leaves the account locked: unlock with the new password.
      showKey(next, () => unlockForm(t(TEXT.resetDone)));
    });
    const back = button(doc, t, TEXT.back, 'link-button account-back');
    back.addEventListener('click', () => unlockForm());
    f.append(
      keyLabel,
      passLabel,
      confLabel,
      button(doc, t, TEXT.reset, 'account-submit', 'submit'),
      note,
      back,
    );
    body.replaceChildren(f);
  };

  if (report.exists === true) unlockForm();
  else createForm();
  return panel;
}

// Reads a chosen image file as a data URL; resolves to {url} or {error}.
function readImage(win, file, t) {
  return new Promise((resolve) => {
    if (!file || (file.type !== 'image/png' && file.type !== 'image/jpeg')) {
      resolve({ error: t(TEXT.avatarType) });
      return;
    }
    const reader = new win.FileReader();
    reader.onload = () => resolve({ url: String(reader.result) });
    reader.onerror = () => resolve({ error: t(TEXT.avatarUnreadable) });
    reader.readAsDataURL(file);
  });
}

// Adds the "账户" panel for an open workbench to panel. onLock runs after
// the account was locked here; the panel redraws itself after the other
// actions from the service's report.
export function mountAccountPanel(win, panel, t, report, onLock) {
  const doc = win.document;
  const section = el(doc, 'section', 'account-panel');
  panel.append(section);

  // Draws the panel from a report; message is a success line to show.
  const draw = (rep, message = '') => {
    section.replaceChildren(el(doc, 'h2', 'section-title', t(TEXT.account)));
    const note = notice(doc);

    // Name and avatar: the avatar is sent as the data URL of a PNG or JPEG
    // file; the service converts and checks it.
    let avatar = typeof rep.avatar === 'string' ? rep.avatar : '';
    const picture = el(doc, 'img', 'account-avatar');
    picture.alt = '';
    picture.hidden = !avatar;
    if (avatar) picture.src = avatar;
    const [nameLabel, name] = field(doc, t, TEXT.username, 'text', 'username');
    name.value = rep.username || '';
    const [fileLabel, file] = field(doc, t, TEXT.chooseAvatar, 'file', 'avatar');
    file.accept = 'image/png,image/jpeg';
    file.addEventListener('change', async () => {
      const chosen = file.files && file.files[0];
      if (!chosen) return;
      const image = await readImage(win, chosen, t);
      if (image.error) return showNotice(note, image.error);
      avatar = image.url;
      picture.src = avatar;
      picture.hidden = false;
      remove.hidden = false;
      showNotice(note, '');
    });
    const remove = button(doc, t, TEXT.removeAvatar, 'account-avatar-remove');
    remove.hidden = !avatar;
    remove.addEventListener('click', () => {
      avatar = '';
      picture.hidden = true;
      picture.src = '';
      remove.hidden = true;
    });
    const profile = form(doc, 'account-form account-profile', async () => {
      const r = await accountAction(win, 'profile', { username: name.value, avatar });
      if (r.ok) draw(r.body, t(TEXT.profileSaved));
      else showNotice(note, r.message);
    });
    profile.append(
      picture,
      nameLabel,
      fileLabel,
      remove,
      button(doc, t, TEXT.saveProfile, 'account-profile-save', 'submit'),
    );

    const lock = button(doc, t, TEXT.lock, 'account-lock');
    lock.addEventListener('click', async () => {
      lock.disabled = true;
      const r = await accountAction(win, 'lock', {});
      lock.disabled = false;
      if (r.ok) onLock();
      else showNotice(note, r.message);
    });

    // Changing the password; a password-free account sets its first one
    // without an old password.
    const passwordFree = rep.trusted_local === true;
    const toggle = button(
      doc,
      t,
      passwordFree ? TEXT.setPassword : TEXT.changePassword,
      'account-password-open',
    );
    const [oldLabel, old] = field(doc, t, TEXT.oldPassword, 'password', 'old_password');
    old.autocomplete = 'current-password';
    const [newLabel, next] = field(doc, t, TEXT.newPassword, 'password', 'password');
    const [confLabel, conf] = field(doc, t, TEXT.confirmPassword, 'password', 'confirm_password');
    const passwordForm = form(doc, 'account-form account-password', async () => {
      const body = { password: next.value, confirm_password: conf.value };
      if (!passwordFree) body.old_password = old.value;
      const r = await accountAction(win, 'password', body);
      if (!r.ok) return showNotice(note, r.message);
      old.value = '';
      next.value = '';
      conf.value = '';
      draw(r.body, t(TEXT.passwordChanged));
    });
    passwordForm.hidden = true;
    passwordForm.append(
      ...(passwordFree ? [] : [oldLabel]),
      newLabel,
      confLabel,
      button(doc, t, TEXT.confirm, 'account-password-save', 'submit'),
    );
    toggle.addEventListener('click', () => (passwordForm.hidden = !passwordForm.hidden));

    // A new recovery key, after the password; shown once.
    const renew = button(doc, t, TEXT.renewRecovery, 'account-recovery-open');
    const [renewLabel, renewPass] = field(doc, t, TEXT.password, 'password', 'password');
    renewPass.autocomplete = 'current-password';
    const keySlot = el(doc, 'div', 'account-recovery-slot');
    const renewForm = form(doc, 'account-form account-recovery', async () => {
      const r = await accountAction(win, 'recovery-generate', { password: renewPass.value });
      renewPass.value = '';
      if (!r.ok) return showNotice(note, r.message);
      renewForm.hidden = true;
      const key = r.body && typeof r.body.recovery_key === 'string' ? r.body.recovery_key : '';
      if (r.body) delete r.body.recovery_key;
      showNotice(note, '');
      keySlot.replaceChildren(recoveryKeyView(win, t, key, () => keySlot.replaceChildren()));
    });
    renewForm.hidden = true;
    renewForm.append(
      el(doc, 'p', 'notice', t(TEXT.renewHint)),
      renewLabel,
      button(doc, t, TEXT.confirm, 'account-recovery-save', 'submit'),
    );
    renew.addEventListener('click', () => (renewForm.hidden = !renewForm.hidden));

    // Quick-login devices: the desktop enrols them; here they can be
    // turned off.
    const devices = el(doc, 'div', 'account-devices');
    devices.append(el(doc, 'h3', 'subsection-title', t(TEXT.devices)));
    const kinds = Object.keys(rep.devices && typeof rep.devices === 'object' ? rep.devices : {});
    if (kinds.length === 0) devices.append(el(doc, 'p', 'notice account-no-devices', t(TEXT.noDevices)));
    for (const kind of kinds) {
      const row = el(doc, 'div', 'account-device');
      const label = TEXT.deviceKinds[kind] ? t(TEXT.deviceKinds[kind]) : kind;
      const off = button(doc, t, TEXT.turnOff, 'account-device-off');
      off.addEventListener('click', async () => {
        off.disabled = true;
        const r = await accountAction(win, 'device-revoke', { kind });
        off.disabled = false;
        if (r.ok) draw(r.body);
        else showNotice(note, r.message);
      });
      row.append(el(doc, 'span', 'account-device-kind', label), off);
      devices.append(row);
    }

    const actions = el(doc, 'div', 'account-actions');
    actions.append(lock, toggle, renew);
    section.append(profile, actions, passwordForm, renewForm, keySlot, devices, note);
    if (message) showNotice(note, message, false);
  };
  draw(report);
  return section;
}
