// The guest's identity in the Environment section: its two accounts and
// their homes, its host name, its display and first browser window, and the
// audio device its programs see (GET /api/environment/guest-profile, asked
// only in the trusted window of this computer: other views get the
// service's refusal). Before the environment exists the identity can be
// chosen: a draw of the options given (POST
// /api/environment/guest-profile/preview fills in every field left empty),
// and the start that creates the guest with it (POST /api/start
// {guest_profile}, a job).
import { button, el, field, notice, postJSON, requestJSON, showNotice, submitForm } from './session.js';
import { runJob } from './environment.js';

export const TEXT = {
  title: '客机身份',
  hostname: '主机名',
  username: '工作账户',
  workHome: '工作账户主目录',
  browserUsername: '浏览器账户',
  browserHome: '浏览器账户主目录',
  display: '虚拟显示（宽 × 高）',
  browserWindow: '浏览器初始窗口（宽 × 高）',
  width: '宽',
  height: '高',
  audio: '音频设备',
  audioModel: '音频型号',
  audioAny: '随机选择',
  audioName: '音频设备名',
  none: '还没有客机身份：首次启动时随机生成，也可以在下面先选定。',
  locked: '客机身份已确定；重置环境时才会更换。',
  preview: '预览身份',
  previewed: '已生成身份预览，可以修改后再启动',
  startWith: '以此身份启动环境',
  started: '环境已按此身份启动',
  readFailed: '无法读取客机身份',
};

// The text of a width × height pair, '' when either is unknown.
export function sizeText(w, h) {
  return Number(w) > 0 && Number(h) > 0 ? `${Number(w)} × ${Number(h)}` : '';
}

// The lines the profile is shown as: [label, value] pairs.
export function profileLines(p) {
  if (!p || typeof p !== 'object') return [];
  const str = (v) => (typeof v === 'string' ? v : '');
  return [
    [TEXT.hostname, str(p.hostname)],
    [TEXT.username, str(p.username)],
    [TEXT.workHome, str(p.work_home) || (p.username ? `/home/${p.username}` : '')],
    [TEXT.browserUsername, str(p.browser_username)],
    [TEXT.browserHome, str(p.browser_home) || (p.browser_username ? `/home/${p.browser_username}` : '')],
    [TEXT.display, sizeText(p.display_width, p.display_height)],
    [TEXT.browserWindow, sizeText(p.browser_width, p.browser_height)],
    [TEXT.audio, str(p.audio_description)],
    [TEXT.audioName, str(p.audio_name)],
  ].filter(([, v]) => v !== '');
}

export function mountGuestProfile(win, slot, t, feed) {
  const doc = win.document;
  const panel = el(doc, 'section', 'guest-profile-panel');
  const note = notice(doc, 'guest-profile-notice');
  note.tabIndex = -1;
  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };
  const state = el(doc, 'p', 'guest-profile-state');
  const shown = el(doc, 'dl', 'guest-profile-lines');
  const show = (p) => {
    shown.replaceChildren();
    for (const [label, value] of profileLines(p)) {
      shown.append(el(doc, 'dt', 'guest-profile-label', t(label)), el(doc, 'dd', 'guest-profile-value', value));
    }
    shown.hidden = shown.children.length === 0;
  };

  const text = (label, name) => field(doc, t, label, name, { autocomplete: 'off' });
  const [hostLabel, hostname] = text(TEXT.hostname, 'guest_hostname');
  const [userLabel, username] = text(TEXT.username, 'guest_username');
  const [browserUserLabel, browserUsername] = text(TEXT.browserUsername, 'guest_browser_username');
  const size = (label, name) => {
    const box = el(doc, 'fieldset', 'guest-profile-size');
    box.append(el(doc, 'legend', '', t(label)));
    const [wl, w] = field(doc, t, TEXT.width, `${name}_width`, { type: 'number' });
    const [hl, h] = field(doc, t, TEXT.height, `${name}_height`, { type: 'number' });
    box.append(wl, hl);
    return [box, w, h];
  };
  const [displayBox, displayW, displayH] = size(TEXT.display, 'guest_display');
  const [windowBox, windowW, windowH] = size(TEXT.browserWindow, 'guest_browser');
  const audioLabel = el(doc, 'label', 'field');
  const audio = el(doc, 'select', 'field-input field-guest_audio_model');
  audio.name = 'guest_audio_model';
  audioLabel.append(el(doc, 'span', 'field-label', t(TEXT.audioModel)), audio);

  let drawn = null;
  const options = () => {
    const n = (input) => Number(input.value) || 0;
    const o = {
      hostname: hostname.value.trim(),
      username: username.value.trim(),
      browser_username: browserUsername.value.trim(),
      display_width: n(displayW),
      display_height: n(displayH),
      browser_width: n(windowW),
      browser_height: n(windowH),
      audio_model: audio.value,
    };
    // A drawn preview keeps what the fields do not show, as long as the
    // fields still say what it drew.
    if (drawn && Object.keys(o).every((k) => o[k] === (drawn[k] ?? (typeof o[k] === 'number' ? 0 : '')))) {
      return { ...drawn };
    }
    return o;
  };
  const fill = (o) => {
    hostname.value = o.hostname || '';
    username.value = o.username || '';
    browserUsername.value = o.browser_username || '';
    displayW.value = o.display_width ? String(o.display_width) : '';
    displayH.value = o.display_height ? String(o.display_height) : '';
    windowW.value = o.browser_width ? String(o.browser_width) : '';
    windowH.value = o.browser_height ? String(o.browser_height) : '';
    audio.value = o.audio_model || '';
  };

  const form = submitForm(doc, 'guest-profile-form', async () => {
    const r = await postJSON(win, '/api/environment/guest-profile/preview', options());
    if (!r.ok || !r.body || typeof r.body !== 'object') return say(r.message);
    drawn = r.body;
    fill(drawn);
    show(drawn);
    say(t(TEXT.previewed), false);
  });
  const start = button(doc, t, TEXT.startWith, 'guest-profile-start');
  start.addEventListener('click', async () => {
    start.disabled = true;
    const r = await runJob(win, feed, '/api/start', { guest_profile: options() });
    start.disabled = false;
    if (!r.ok) return say(r.message);
    say(t(TEXT.started), false);
    await read();
  });
  form.append(
    hostLabel,
    userLabel,
    browserUserLabel,
    displayBox,
    windowBox,
    audioLabel,
    button(doc, t, TEXT.preview, 'guest-profile-preview', 'submit'),
    start,
  );
  form.hidden = true;
  panel.append(el(doc, 'h2', 'section-title', t(TEXT.title)), state, shown, note, form);
  slot.append(panel);

  const read = async () => {
    const r = await requestJSON(win, '/api/environment/guest-profile');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      // A refusal (another view than the trusted window) is shown in the
      // service's own words.
      state.textContent = (r.status >= 400 && r.text.trim()) || t(TEXT.readFailed);
      form.hidden = true;
      shown.hidden = true;
      panel.dataset.loaded = 'true';
      return;
    }
    const v = r.body;
    const models = Array.isArray(v.audio_models) ? v.audio_models : [];
    audio.replaceChildren();
    const any = el(doc, 'option', '', t(TEXT.audioAny));
    any.value = '';
    audio.append(any);
    for (const m of models) {
      if (!m || typeof m.id !== 'string') continue;
      const o = el(doc, 'option', '', String(m.label || m.id));
      o.value = m.id;
      audio.append(o);
    }
    const profile = v.profile && typeof v.profile === 'object' ? v.profile : null;
    show(profile);
    state.textContent = t(profile ? TEXT.locked : TEXT.none);
    form.hidden = v.editable !== true;
    panel.dataset.loaded = 'true';
  };
  return read();
}
