// The plugin drafts that agents in the guest submitted, in the Plugins
// section: the list for review (GET /api/host-tools/drafts, each draft as
// the host's snapshot of it with its files and its digest), one file of a
// draft beside the installed copy (GET /api/host-tools/drafts/file?id&path),
// and the install (POST /api/host-tools/drafts/install {id, kind, replace,
// confirm_overwrite, digest}: the digest the user reviewed) and the discard
// (POST /api/host-tools/drafts/discard {id}), each asked once more first.
import { button, confirmButton, el, getJSON, notice, postJSON, showNotice } from './session.js';

export const TEXT = {
  title: '插件草稿',
  none: '没有待审核的插件草稿',
  notReady: '暂时无法读取客机中的草稿',
  permissions: '权限',
  files: '文件',
  warnings: '提醒',
  replaces: '将替换已安装的版本',
  view: '查看',
  changed: '与已安装版本不同',
  notText: '不是文本文件',
  install: '安装草稿',
  confirmInstall: '确认安装草稿',
  installed: '草稿已安装',
  discard: '丢弃草稿',
  confirmDiscard: '确认丢弃草稿',
  discarded: '草稿已丢弃',
  refresh: '刷新草稿',
};

// Mounts the drafts into slot; onInstalled(view) gets the host-tools view
// after an install. Gives {refresh()}, which reads the list (the caller
// reads it first).
export function mountPluginDrafts(win, slot, t, onInstalled) {
  const doc = win.document;
  const panel = el(doc, 'section', 'drafts-panel');
  const note = notice(doc, 'drafts-notice');
  note.tabIndex = -1;
  const list = el(doc, 'ul', 'drafts-list');
  const empty = el(doc, 'p', 'drafts-empty', t(TEXT.none));
  // A draft submitted while the section is shown is read in on request.
  const reread = button(doc, t, TEXT.refresh, 'drafts-refresh');
  panel.append(el(doc, 'h3', 'section-subtitle', t(TEXT.title)), reread, note, empty, list);
  slot.append(panel);
  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };

  const fileLine = (d, f) => {
    const line = el(doc, 'li', 'drafts-file');
    const path = String(f.path || '');
    line.append(el(doc, 'code', 'drafts-file-path', path));
    const show = button(doc, t, TEXT.view, 'drafts-file-view');
    const content = el(doc, 'pre', 'drafts-file-content');
    content.hidden = true;
    const changed = el(doc, 'span', 'drafts-file-changed', t(TEXT.changed));
    changed.hidden = true;
    show.addEventListener('click', async () => {
      if (!content.hidden) {
        content.hidden = true;
        return;
      }
      const q = `id=${encodeURIComponent(d.id)}&path=${encodeURIComponent(path)}`;
      const r = await getJSON(win, `/api/host-tools/drafts/file?${q}`);
      if (r.status !== 200 || !r.body) return say(r.body && r.body.error ? String(r.body.error) : `HTTP ${r.status}`);
      const v = r.body;
      content.textContent = v.text === false ? t(TEXT.notText) : String(v.content || '');
      changed.hidden = v.changed !== true;
      content.hidden = false;
    });
    line.append(show, changed, content);
    return line;
  };
  const row = (d) => {
    const item = el(doc, 'li', 'drafts-item');
    item.dataset.draft = String(d.id || '');
    item.append(el(doc, 'strong', 'drafts-name', String(d.display_name || d.name || d.id)));
    if (d.version) item.append(el(doc, 'span', 'drafts-version', String(d.version)));
    if (d.description) item.append(el(doc, 'p', 'drafts-description', String(d.description)));
    if (d.summary) item.append(el(doc, 'p', 'drafts-summary', String(d.summary)));
    const permissions = Array.isArray(d.permissions) ? d.permissions : [];
    if (permissions.length) item.append(el(doc, 'p', 'drafts-permissions', `${t(TEXT.permissions)}：${permissions.join('、')}`));
    for (const w of Array.isArray(d.warnings) ? d.warnings : []) {
      item.append(el(doc, 'p', 'notice notice-bad drafts-warning', String(w)));
    }
    if (d.exists) item.append(el(doc, 'p', 'drafts-replaces', `${t(TEXT.replaces)}${d.existing_version ? ` ${d.existing_version}` : ''}`));
    const files = el(doc, 'ul', 'drafts-files');
    for (const f of Array.isArray(d.files) ? d.files : []) if (f && typeof f.path === 'string') files.append(fileLine(d, f));
    if (files.children.length) item.append(el(doc, 'span', 'field-label', t(TEXT.files)), files);
    const actions = el(doc, 'div', 'drafts-actions');
    if (d.digest) {
      actions.append(confirmButton(doc, t, TEXT.install, TEXT.confirmInstall, 'drafts-install', async () => {
        const r = await postJSON(win, '/api/host-tools/drafts/install', {
          id: d.id,
          kind: '',
          replace: d.exists === true,
          confirm_overwrite: d.exists === true,
          digest: d.digest,
        });
        if (!r.ok) return say(r.message);
        say(t(TEXT.installed), false);
        if (onInstalled && r.body && typeof r.body === 'object') onInstalled(r.body);
        await refresh();
      }));
    }
    actions.append(confirmButton(doc, t, TEXT.discard, TEXT.confirmDiscard, 'drafts-discard', async () => {
      const r = await postJSON(win, '/api/host-tools/drafts/discard', { id: d.id });
      if (!r.ok) return say(r.message);
      say(t(TEXT.discarded), false);
      await refresh();
    }));
    item.append(actions);
    return item;
  };

  const refresh = async () => {
    const r = await getJSON(win, '/api/host-tools/drafts');
    const v = r.status === 200 && r.body && typeof r.body === 'object' ? r.body : null;
    const drafts = v && Array.isArray(v.drafts) ? v.drafts : [];
    list.replaceChildren(...drafts.filter((d) => d && typeof d.id === 'string').map(row));
    empty.textContent = t(v && v.ready === false ? TEXT.notReady : TEXT.none);
    empty.hidden = list.children.length > 0;
    panel.dataset.loaded = 'true';
  };
  reread.addEventListener('click', async () => {
    reread.disabled = true;
    try {
      await refresh();
    } finally {
      reread.disabled = false;
    }
  });
  return { refresh };
}
