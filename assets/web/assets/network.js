// The Network and proxy section: the managed proxy's state (GET /api/proxy),
// its sources with their nodes, adding a source from pasted material (share
// links, a Clash/Mihomo configuration) or an HTTPS subscription address,
// choosing the node the environment goes out through, and deleting a
// source. Every change is a proxy job (POST /api/proxy/{action}); the page
// waits for its end and shows its error, or the refusal's text, where the
// person acted.
import { button, confirmButton, el, field, getJSON, notice, showNotice, submitForm } from './session.js';
import { runJob } from './environment.js';

export const TEXT = {
  panel: '网络与代理',
  state: '代理状态',
  sources: '代理来源',
  noSources: '还没有代理来源',
  add: '添加代理来源',
  name: '名称',
  content: '分享链接、订阅地址或配置内容',
  importing: '正在导入…',
  imported: '代理来源已导入',
  use: '使用此节点',
  inUse: '当前节点',
  applying: '正在应用节点…',
  applied: '节点已应用',
  remove: '删除来源',
  confirmRemove: '确认删除来源',
  nodes: '节点',
  skipped: '未导入的条目',
  readFailed: '无法读取代理状态',
  defaultName: '我的节点',
};

// The body of an import for what was pasted: a single HTTPS address is a
// subscription, anything else is the material itself.
export function importBody(name, text) {
  const value = String(text || '').trim();
  const body = { name: String(name || '').trim() };
  if (/^https:\/\/\S+$/i.test(value)) body.url = value;
  else body.content = value;
  return body;
}

export function mountNetwork(win, slot, t, feed) {
  const doc = win.document;
  const section = el(doc, 'section', 'network-panel');
  const stateLine = el(doc, 'p', 'network-state');
  const coreError = notice(doc, 'network-core-error', '');
  const note = notice(doc, 'network-notice');
  note.tabIndex = -1;

  const form = submitForm(doc, 'network-import', async () => {
    showNotice(note, '');
    showNotice(note, t(TEXT.importing), false);
    const body = importBody(nameInput.value || t(TEXT.defaultName), contentInput.value);
    const r = await runJob(win, feed, '/api/proxy/import', body);
    if (!r.ok) {
      showNotice(note, r.message);
      note.focus();
    } else {
      showNotice(note, t(TEXT.imported), false);
      contentInput.value = '';
    }
    await refresh();
  });
  const [nameLabel, nameInput] = field(doc, t, TEXT.name, 'proxy_name', { autocomplete: 'off' });
  const contentLabel = el(doc, 'label', 'field');
  contentLabel.append(el(doc, 'span', 'field-label', t(TEXT.content)));
  const contentInput = el(doc, 'textarea', 'field-input field-proxy_content');
  contentInput.name = 'proxy_content';
  contentInput.rows = 3;
  contentInput.spellcheck = false;
  contentLabel.append(contentInput);
  form.append(el(doc, 'h3', 'section-subtitle', t(TEXT.add)), nameLabel, contentLabel,
    button(doc, t, TEXT.add, 'network-import-submit', 'submit'));

  const list = el(doc, 'div', 'network-sources');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), stateLine, coreError, note,
    el(doc, 'h3', 'section-subtitle', t(TEXT.sources)), list, form);
  slot.append(section);

  // Runs a proxy change from a button, showing its outcome.
  const change = async (action, body, busy, done) => {
    showNotice(note, t(busy), false);
    const r = await runJob(win, feed, `/api/proxy/${action}`, body);
    if (!r.ok) {
      showNotice(note, r.message);
      note.focus();
    } else {
      showNotice(note, t(done), false);
    }
    await refresh();
  };

  const nodeRow = (node, selected) => {
    const row = el(doc, 'li', 'network-node');
    row.dataset.nodeId = node.id;
    const label = el(doc, 'span', 'network-node-name', String(node.name || node.id));
    const where = node.server ? `${node.type} · ${node.server}:${node.port}` : String(node.type || '');
    row.append(label, el(doc, 'span', 'network-node-type', where));
    if (node.blocked_reason) row.append(el(doc, 'span', 'notice notice-bad', String(node.blocked_reason)));
    if (selected === node.id) {
      row.classList.add('network-node-selected');
      row.append(el(doc, 'span', 'network-node-current status-good', t(TEXT.inUse)));
    } else {
      const use = button(doc, t, TEXT.use, 'network-node-use');
      use.addEventListener('click', async () => {
        use.disabled = true;
        await change('select', { node_id: node.id }, TEXT.applying, TEXT.applied);
      });
      row.append(use);
    }
    return row;
  };

  const draw = (state) => {
    stateLine.textContent = `${t(TEXT.state)}：${state.state_label || state.state || ''}`;
    stateLine.dataset.state = state.state || '';
    showNotice(coreError, state.core_error || '');
    const sources = Array.isArray(state.sources) ? state.sources : [];
    list.replaceChildren();
    if (sources.length === 0) list.append(el(doc, 'p', 'notice network-empty', t(TEXT.noSources)));
    for (const source of sources) {
      const box = el(doc, 'div', 'network-source');
      box.dataset.sourceId = source.id;
      const head = el(doc, 'div', 'network-source-head');
      head.append(el(doc, 'strong', 'network-source-name', String(source.name || source.id)));
      if (source.host) head.append(el(doc, 'span', 'network-source-host', String(source.host)));
      const remove = confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'network-source-remove', () =>
        change('delete', { id: source.id }, TEXT.applying, TEXT.applied));
      head.append(remove);
      box.append(head);
      if (source.error) box.append(el(doc, 'p', 'notice notice-bad', String(source.error)));
      const nodes = el(doc, 'ul', 'network-nodes');
      nodes.setAttribute('aria-label', t(TEXT.nodes));
      for (const node of Array.isArray(source.nodes) ? source.nodes : []) {
        if (node && typeof node.id === 'string') nodes.append(nodeRow(node, state.selected));
      }
      box.append(nodes);
      const skipped = Array.isArray(source.skipped) ? source.skipped : [];
      if (skipped.length > 0) {
        const more = el(doc, 'details', 'network-skipped');
        more.append(el(doc, 'summary', '', `${t(TEXT.skipped)} (${skipped.length})`));
        for (const s of skipped) {
          more.append(el(doc, 'p', 'notice', `${s.name || ''} ${s.reason || ''}`.trim()));
        }
        box.append(more);
      }
      list.append(box);
    }
    section.dataset.loaded = 'true';
  };

  const refresh = async () => {
    const r = await getJSON(win, '/api/proxy');
    if (r.status === 200 && r.body && typeof r.body === 'object') draw(r.body);
    else stateLine.textContent = t(TEXT.readFailed);
  };
  // The state follows the environment: read again when a job ends.
  let lastJob = '';
  const unsubscribe = feed.subscribe((status) => {
    const job = status && status.job;
    const key = job ? `${job.id}:${job.running}` : '';
    if (key !== lastJob) {
      lastJob = key;
      refresh();
    }
  });
  return { ready: refresh(), stop: unsubscribe };
}
