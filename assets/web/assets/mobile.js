// The phone page: opens the session with the launch ticket and, for now,
// tells the user that the phone view is not available yet.
import { el, redeemLaunchTicket } from './session.js';

export const TEXT = {
  title: 'Claude Code · Tolv',
  notice: '手机端界面尚未开放，请在电脑上的 QuillBox 中使用工作台。',
};

export async function start(win) {
  const doc = win.document;
  const root = doc.getElementById('root');
  if (!root) return;
  const session = await redeemLaunchTicket(win);
  const panel = el(doc, 'main', 'panel panel-phone');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/assets/logo.png';
  logo.alt = '';
  panel.append(logo, el(doc, 'h1', 'panel-title', TEXT.title), el(doc, 'p', 'notice', TEXT.notice));
  if (!session.ok) panel.append(el(doc, 'p', 'notice notice-bad', session.message));
  root.replaceChildren(panel);
}

export const ready = start(globalThis);
