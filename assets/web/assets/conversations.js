// The Conversations section: the Claude Code conversations of the
// workbench's projects (GET /api/cli/sessions, or the archived ones with
// ?archived=1), each opened in a terminal (POST
// /api/cli/sessions/{id}/open, then the Terminals section shows it),
// archived or restored.
import { button, el, getJSON, notice, postJSON, showNotice } from './session.js';

export const TEXT = {
  panel: '对话',
  empty: '还没有对话',
  emptyArchived: '没有已归档的对话',
  showArchived: '查看已归档',
  showActive: '查看当前对话',
  open: '在终端中打开',
  archive: '归档',
  restore: '恢复',
  running: '进行中',
  turns: '轮次',
  readFailed: '无法读取对话列表',
};

export function mountConversations(win, slot, t, go) {
  const doc = win.document;
  const section = el(doc, 'section', 'conversations-panel');
  const toggle = button(doc, t, TEXT.showArchived, 'conversations-toggle');
  const note = notice(doc, 'conversations-notice');
  note.tabIndex = -1;
  const list = el(doc, 'ul', 'conversations-list');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), toggle, note, list);
  slot.append(section);
  let archived = false;
  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };

  const row = (c) => {
    const item = el(doc, 'li', 'conversations-item');
    item.dataset.id = c.id;
    item.append(el(doc, 'strong', 'conversations-title', String(c.custom_title || c.title || c.id)));
    const facts = [c.workspace, c.updated_at, `${t(TEXT.turns)} ${c.turn_count || 0}`].filter(Boolean);
    item.append(el(doc, 'span', 'conversations-facts', facts.join(' · ')));
    if (c.running) item.append(el(doc, 'span', 'status-busy', t(TEXT.running)));
    if (!archived) {
      const open = button(doc, t, TEXT.open, 'conversations-open');
      open.addEventListener('click', async () => {
        open.disabled = true;
        const r = await postJSON(win, `/api/cli/sessions/${encodeURIComponent(c.id)}/open`, {});
        open.disabled = false;
        if (!r.ok) return say(r.message);
        go('terminals');
      });
      item.append(open);
    }
    const move = button(doc, t, archived ? TEXT.restore : TEXT.archive, 'conversations-move');
    move.addEventListener('click', async () => {
      move.disabled = true;
      const action = archived ? 'restore' : 'archive';
      const r = await postJSON(win, `/api/cli/sessions/${encodeURIComponent(c.id)}/${action}`, {});
      move.disabled = false;
      if (!r.ok) return say(r.message);
      await refresh();
    });
    item.append(move);
    return item;
  };
  const refresh = async () => {
    const r = await getJSON(win, archived ? '/api/cli/sessions?archived=1' : '/api/cli/sessions');
    list.replaceChildren();
    if (r.status !== 200 || !r.body || !Array.isArray(r.body.sessions)) {
      list.append(el(doc, 'li', 'notice notice-bad', t(TEXT.readFailed)));
      return;
    }
    const sessions = r.body.sessions.filter((c) => c && typeof c.id === 'string');
    if (sessions.length === 0) list.append(el(doc, 'li', 'notice', t(archived ? TEXT.emptyArchived : TEXT.empty)));
    for (const c of sessions) list.append(row(c));
    section.dataset.loaded = 'true';
  };
  toggle.addEventListener('click', async () => {
    archived = !archived;
    toggle.textContent = t(archived ? TEXT.showActive : TEXT.showArchived);
    showNotice(note, '');
    await refresh();
  });
  return { ready: refresh(), refresh };
}
