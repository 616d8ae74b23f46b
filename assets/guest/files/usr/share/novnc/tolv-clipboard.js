// The host clipboard bar of the web viewer. Two buttons move text between
// the clipboard of the computer showing this page and the guest display:
// the host clipboard is read or written only inside the click handler of
// a real user press, never on its own, and nothing is kept after a
// transfer but the viewer's own clipboard panel.
import UI from './app/ui.js';

const LIMIT = 1024 * 1024;

const bar = document.createElement('div');
bar.id = 'tolv_clipboard_bar';
bar.setAttribute('role', 'toolbar');
bar.style.cssText = 'position:fixed;right:8px;bottom:8px;z-index:100;display:flex;gap:6px;align-items:center;' +
  'padding:4px 6px;border-radius:6px;background:rgba(40,40,40,0.85);color:#fff;font:12px sans-serif';

function button(id, label) {
  const b = document.createElement('button');
  b.id = id;
  b.type = 'button';
  b.textContent = label;
  b.style.cssText = 'font:inherit;padding:2px 8px;border:1px solid #888;border-radius:4px;background:#333;color:#fff;cursor:pointer';
  bar.appendChild(b);
  return b;
}

const pasteButton = button('tolv_clipboard_paste', '粘贴本机剪贴板');
const copyButton = button('tolv_clipboard_copy', '复制到本机');
const status = document.createElement('span');
status.id = 'tolv_clipboard_status';
status.setAttribute('aria-live', 'polite');
bar.appendChild(status);

let statusTimer = null;
function show(text) {
  status.textContent = text;
  if (statusTimer) clearTimeout(statusTimer);
  statusTimer = setTimeout(() => { status.textContent = ''; }, 3000);
}

function connected() {
  return UI.rfb && UI.connected;
}

// The guest's latest clipboard text, as the viewer's clipboard panel holds it.
function panel() {
  return document.getElementById('noVNC_clipboard_text');
}

function giveBackFocus() {
  if (connected()) UI.rfb.focus();
}

pasteButton.addEventListener('click', async (event) => {
  if (!event.isTrusted) return;
  if (!connected()) { show('远程桌面未连接'); return; }
  if (!navigator.clipboard || !navigator.clipboard.readText) { show('无法读取本机剪贴板'); return; }
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    show('无法读取本机剪贴板');
    giveBackFocus();
    return;
  }
  if (text.length > LIMIT) { show('剪贴板内容过大'); giveBackFocus(); return; }
  if (!connected()) { show('远程桌面未连接'); return; }
  UI.rfb.clipboardPasteFrom(text);
  const field = panel();
  if (field) field.value = text;
  show(text ? '已粘贴到远程桌面' : '本机剪贴板为空');
  giveBackFocus();
});

copyButton.addEventListener('click', async (event) => {
  if (!event.isTrusted) return;
  const field = panel();
  const text = field ? field.value : '';
  if (!text) { show('远程桌面剪贴板为空'); giveBackFocus(); return; }
  if (!navigator.clipboard || !navigator.clipboard.writeText) { show('无法写入本机剪贴板'); return; }
  try {
    await navigator.clipboard.writeText(text);
    show('已复制到本机');
  } catch {
    show('无法写入本机剪贴板');
  }
  giveBackFocus();
});

function attach() {
  if (!document.body.contains(bar)) document.body.appendChild(bar);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', attach);
} else {
  attach();
}
