// The Conversations section: the Claude Code conversations of the
// workbench's projects (GET /api/cli/sessions, or the archived ones with
// ?archived=1), each opened in a terminal (POST
// /api/cli/sessions/{id}/open, then the Terminals section shows it),
// archived or restored. A conversation that no terminal carries takes a
// message from here, as the phone sends it (POST
// /api/mobile/cli/sessions/{id}/messages), with files attached first (POST
// /api/mobile/cli/sessions/{id}/media?name=..., the file as the body): the
// service cleans each, puts it in the project's media folder and names it
// in the next message.
import { button, el, getJSON, notice, postJSON, requestJSON, showNotice } from './session.js';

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
  compose: '发送消息',
  message: '消息',
  attach: '附加文件',
  attached: '已附加：',
  send: '发送',
  sent: '消息已发送，Claude Code 正在回答',
  answered: 'Claude Code 已回答',
};

// The conversation routes of the phone, which this section shares.
const MOBILE = '/api/mobile/cli/sessions';

// A request id for a message: a version-4 UUID.
function requestID(win) {
  if (win.crypto && typeof win.crypto.randomUUID === 'function') return win.crypto.randomUUID();
  const b = new Uint8Array(16);
  win.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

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
    if (!archived && !c.terminal) item.append(composer(c));
    return item;
  };
  // The message form of a conversation: text, attachments, send; the
  // answer is read back until the turn has ended.
  const composer = (c) => {
    const box = el(doc, 'details', 'conversations-compose');
    box.append(el(doc, 'summary', '', t(TEXT.compose)));
    const boxNote = notice(doc, 'conversations-compose-notice');
    boxNote.tabIndex = -1;
    const tell = (text, bad = true) => {
      showNotice(boxNote, text, bad);
      if (text && bad) boxNote.focus();
    };
    const text = el(doc, 'textarea', 'conversations-message');
    text.setAttribute('aria-label', t(TEXT.message));
    text.rows = 3;
    const picker = el(doc, 'input', 'conversations-attach-input');
    picker.type = 'file';
    picker.multiple = true;
    picker.hidden = true;
    const attach = button(doc, t, TEXT.attach, 'conversations-attach');
    const attachedLine = el(doc, 'p', 'conversations-attached');
    attachedLine.hidden = true;
    const answer = el(doc, 'p', 'conversations-answer');
    answer.hidden = true;
    const send = button(doc, t, TEXT.send, 'conversations-send');
    const names = [];
    const showAttached = () => {
      attachedLine.textContent = names.length ? t(TEXT.attached) + names.join('、') : '';
      attachedLine.hidden = names.length === 0;
    };
    attach.addEventListener('click', () => picker.click());
    picker.addEventListener('change', async () => {
      const files = Array.from(picker.files || []);
      picker.value = '';
      attach.disabled = true;
      tell('');
      for (const file of files) {
        const r = await requestJSON(win, `${MOBILE}/${encodeURIComponent(c.id)}/media?name=${encodeURIComponent(file.name)}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream' },
          body: file,
        });
        if (r.status !== 200 || !r.body || typeof r.body.name !== 'string') {
          tell((r.text || '').trim() || `HTTP ${r.status}`);
          break;
        }
        names.push(r.body.name);
        showAttached();
      }
      attach.disabled = false;
    });
    let id = '';
    let sentText = '';
    const follow = async () => {
      for (let i = 0; i < 600; i++) {
        const r = await getJSON(win, `${MOBILE}/${encodeURIComponent(c.id)}`);
        const turns = r.body && Array.isArray(r.body.turns) ? r.body.turns : [];
        const last = turns.length ? turns[turns.length - 1] : null;
        if (last && last.id === id) {
          answer.textContent = String(last.text || '');
          answer.hidden = !last.text;
          if (last.status !== 'running' && last.status !== 'stopping') {
            if (last.status === 'completed') tell(t(TEXT.answered), false);
            else tell(String(last.error || last.status));
            return;
          }
        }
        await new Promise((resolve) => win.setTimeout(resolve, 1000));
      }
    };
    send.addEventListener('click', async () => {
      const value = text.value;
      // A retry of the same text keeps its request id, so it is sent once.
      if (!id || value !== sentText) id = requestID(win);
      sentText = value;
      send.disabled = true;
      const r = await postJSON(win, `${MOBILE}/${encodeURIComponent(c.id)}/messages`, { request_id: id, text: value });
      send.disabled = false;
      if (!r.ok) return tell(r.message);
      text.value = '';
      names.length = 0;
      showAttached();
      tell(t(TEXT.sent), false);
      await follow();
    });
    const body = el(doc, 'div', 'conversations-compose-body');
    const actions = el(doc, 'div', 'conversations-compose-actions');
    actions.append(attach, send);
    body.append(text, picker, actions, attachedLine, boxNote, answer);
    box.append(body);
    return box;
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
