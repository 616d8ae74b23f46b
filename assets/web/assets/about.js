// The about panel and the notification preferences: the build record, a
// button that runs the update check (only when pressed: the page never
// reaches the release source by itself), a link that downloads the
// diagnostic bundle, the two notification selects and the sound switch.
import { apiFetch, el, getJSON } from './session.js';

export const TEXT = {
  about: '关于',
  version: '版本',
  commit: '提交',
  modified: '（含未提交的修改）',
  check: '检查更新',
  checking: '正在检查…',
  source: '源码：',
  release: '发布版本：',
  export: '导出诊断包',
  notifications: '通知',
  turnCompletion: '回合完成',
  approval: '等待批准',
  sound: '提示音',
  saveFailed: '保存失败',
  modes: { off: '关闭', unfocused: '窗口不在前台时', always: '总是' },
  status: {
    current: '已是最新',
    available: '有新版本',
    ahead: '比发布版本更新',
    diverged: '与主分支不同',
    unknown: '无法比较',
    missing: '暂无发布版本',
    failed: '检查失败',
  },
};

// The download of the diagnostic bundle.
export const EXPORT_PATH = '/api/diagnostics/export';

const same = (text) => text;

// One line of the check's result for an item ({status, version, commit,
// aheadBy, error, retryAt}), translated by t.
export function describeItem(item, t = same) {
  if (!item || typeof item !== 'object') return t(TEXT.status.failed);
  const status = TEXT.status[item.status];
  const parts = [status ? t(status) : String(item.status || '')];
  if (item.version) parts.push(item.version);
  if (item.commit) parts.push(item.commit.slice(0, 12));
  if (item.aheadBy) parts.push(`+${item.aheadBy}`);
  if (item.error) parts.push(item.error);
  return parts.join(' · ');
}

async function send(win, method, path, body) {
  try {
    const res = await apiFetch(win, path, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    return { status: res.status, body: data };
  } catch {
    return { status: 0, body: null };
  }
}

// Adds both sections to panel; resolves once the build record and the
// preferences are shown.
export async function mountAbout(win, panel, t = same) {
  const doc = win.document;
  const about = el(doc, 'section', 'about');
  about.append(el(doc, 'h2', 'section-title', t(TEXT.about)));
  const build = el(doc, 'p', 'about-build', '');
  const button = el(doc, 'button', 'about-check', t(TEXT.check));
  button.type = 'button';
  const source = el(doc, 'p', 'about-item about-source', '');
  const release = el(doc, 'p', 'about-item about-release', '');
  const download = el(doc, 'a', 'about-export', t(TEXT.export));
  download.href = EXPORT_PATH;
  download.download = 'tolv-diagnostics.zip';
  about.append(build, button, source, release, download);

  button.addEventListener('click', async () => {
    button.disabled = true;
    source.textContent = t(TEXT.checking);
    release.textContent = '';
    const r = await send(win, 'POST', '/api/client/about');
    const result = r.body || {};
    source.textContent = t(TEXT.source) + describeItem(result.source, t);
    release.textContent = t(TEXT.release) + describeItem(result.release, t);
    button.disabled = false;
  });

  const prefs = el(doc, 'section', 'notification-prefs');
  prefs.append(el(doc, 'h2', 'section-title', t(TEXT.notifications)));
  const note = el(doc, 'p', 'notice notice-bad');
  note.hidden = true;
  const controls = {};
  // Changes are saved one after the other: the service reads the stored
  // record, applies the change and writes it back, so two changes in flight
  // at once could undo each other. The controls take the saved record only
  // when no later change waits, so they do not flicker back meanwhile.
  let saving = Promise.resolve();
  let waiting = 0;
  const save = (change) => {
    waiting += 1;
    saving = saving.then(async () => {
      const r = await send(win, 'POST', '/api/client/notifications', change);
      waiting -= 1;
      note.hidden = r.status === 200;
      if (r.status !== 200) note.textContent = t(TEXT.saveFailed);
      if (r.status === 200 && r.body && waiting === 0) show(r.body);
    });
    return saving;
  };
  for (const key of ['turn_completion', 'approval']) {
    const label = el(doc, 'label', 'pref', t(key === 'approval' ? TEXT.approval : TEXT.turnCompletion));
    const select = el(doc, 'select', `pref-${key}`);
    for (const mode of ['off', 'unfocused', 'always']) {
      const option = el(doc, 'option', '', t(TEXT.modes[mode]));
      option.value = mode;
      select.append(option);
    }
    select.addEventListener('change', () => save({ [key]: select.value }));
    label.append(select);
    prefs.append(label);
    controls[key] = select;
  }
  const soundLabel = el(doc, 'label', 'pref', t(TEXT.sound));
  const sound = el(doc, 'input', 'pref-sound');
  sound.type = 'checkbox';
  sound.addEventListener('change', () => save({ sound: sound.checked }));
  soundLabel.append(sound);
  prefs.append(soundLabel, note);
  const show = (p) => {
    controls.turn_completion.value = p.turn_completion;
    controls.approval.value = p.approval;
    sound.checked = p.sound === true;
  };
  panel.append(about, prefs);

  const record = await getJSON(win, '/api/client/about');
  if (record.status === 200 && record.body) {
    const b = record.body;
    build.textContent =
      `${t(TEXT.version)} ${b.version}` +
      (b.commit ? ` · ${t(TEXT.commit)} ${b.commit.slice(0, 12)}` : '') +
      (b.modified ? t(TEXT.modified) : '');
  }
  const current = await getJSON(win, '/api/client/notifications');
  if (current.status === 200 && current.body) show(current.body);
}
