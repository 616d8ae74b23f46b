// The Projects section: the project groups of the status snapshot, adding a
// host folder as a project (a folder browser over GET
// /api/projects/directories, then POST /api/projects/open with add), opening
// a shell terminal in a project (POST /api/terminals with its workspace),
// and removing a project (POST /api/projects/remove, asked once more).
import { button, confirmButton, el, getJSON, notice, postJSON, showNotice } from './session.js';

export const TEXT = {
  panel: '项目',
  empty: '还没有项目',
  add: '添加项目文件夹',
  up: '上一级',
  choose: '选择此文件夹',
  cancel: '取消',
  added: '项目已添加',
  terminal: '在此项目中打开终端',
  opened: '终端已打开',
  remove: '移除项目',
  confirmRemove: '确认移除项目',
  removed: '项目已移除',
  noFolders: '此文件夹没有子文件夹',
  readFailed: '无法读取文件夹',
};

export async function mountProjects(win, slot, t, feed, go) {
  const doc = win.document;
  const section = el(doc, 'section', 'projects-panel');
  const note = notice(doc, 'projects-notice');
  note.tabIndex = -1;
  const list = el(doc, 'ul', 'projects-list');
  const addButton = button(doc, t, TEXT.add, 'projects-add');
  const browser = el(doc, 'div', 'projects-browser');
  browser.hidden = true;
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), note, list, addButton, browser);
  slot.append(section);

  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };

  // The folder browser at path ("" for the service's starting folder).
  const browse = async (path) => {
    const query = path ? `?path=${encodeURIComponent(path)}` : '';
    const r = await getJSON(win, `/api/projects/directories${query}`);
    browser.replaceChildren();
    browser.hidden = false;
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      say(r.body && typeof r.body === 'string' ? r.body : t(TEXT.readFailed));
      return;
    }
    const here = r.body;
    const head = el(doc, 'p', 'projects-browser-path', String(here.path || ''));
    const tools = el(doc, 'div', 'projects-browser-tools');
    if (here.parent && here.parent !== here.path) {
      const up = button(doc, t, TEXT.up, 'projects-browser-up');
      up.addEventListener('click', () => browse(here.parent));
      tools.append(up);
    }
    if (here.selectable !== false) {
      const choose = button(doc, t, TEXT.choose, 'projects-browser-choose');
      choose.addEventListener('click', async () => {
        choose.disabled = true;
        const opened = await postJSON(win, '/api/projects/open', { workspace: here.path, add: true });
        choose.disabled = false;
        if (!opened.ok) return say(opened.message);
        browser.hidden = true;
        say(t(TEXT.added), false);
        await feed.refresh();
      });
      tools.append(choose);
    }
    const cancel = button(doc, t, TEXT.cancel, 'projects-browser-cancel');
    cancel.addEventListener('click', () => {
      browser.hidden = true;
      addButton.focus();
    });
    tools.append(cancel);
    const children = el(doc, 'ul', 'projects-browser-folders');
    const dirs = Array.isArray(here.directories) ? here.directories : [];
    if (dirs.length === 0) children.append(el(doc, 'li', 'notice', t(TEXT.noFolders)));
    for (const d of dirs) {
      const item = el(doc, 'li', '');
      const open = el(doc, 'button', 'projects-browser-folder', String(d.name || d.path));
      open.type = 'button';
      open.dataset.path = d.path;
      open.addEventListener('click', () => browse(d.path));
      item.append(open);
      children.append(item);
    }
    browser.append(head, tools, children);
    const first = browser.querySelector('button');
    if (first) first.focus();
  };
  addButton.addEventListener('click', () => {
    say('');
    browse('');
  });

  const row = (group) => {
    const item = el(doc, 'li', 'projects-item');
    item.dataset.workspace = group.workspace;
    const name = el(doc, 'strong', 'projects-name', String(group.name || group.workspace));
    const folders = el(doc, 'span', 'projects-folders',
      (Array.isArray(group.folders) && group.folders.length ? group.folders : [group.workspace]).join('、'));
    const terminal = button(doc, t, TEXT.terminal, 'projects-terminal');
    terminal.addEventListener('click', async () => {
      terminal.disabled = true;
      const r = await postJSON(win, '/api/terminals', { kind: 'shell', workspace: group.workspace });
      terminal.disabled = false;
      if (!r.ok) return say(r.message);
      say(t(TEXT.opened), false);
      go('terminals');
    });
    const remove = confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'projects-remove', async () => {
      const r = await postJSON(win, '/api/projects/remove', { workspace: group.workspace });
      if (!r.ok) return say(r.message);
      say(t(TEXT.removed), false);
      await feed.refresh();
    });
    item.append(name, folders, terminal, remove);
    return item;
  };

  let drawn = '';
  feed.subscribe((status) => {
    if (!status) return;
    const groups = Array.isArray(status.project_groups) ? status.project_groups : [];
    const key = JSON.stringify(groups);
    if (key === drawn) return;
    drawn = key;
    list.replaceChildren();
    if (groups.length === 0) list.append(el(doc, 'li', 'notice projects-empty', t(TEXT.empty)));
    for (const g of groups) if (g && typeof g.workspace === 'string') list.append(row(g));
    section.dataset.loaded = 'true';
  });
  await feed.ready;
}
