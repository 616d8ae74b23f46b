// The phone page: opens the session with the launch ticket and, for now,
// tells the user, in the interface language, that the phone view is not
// available yet.
import { el, redeemLaunchTicket } from './session.js';
import { activeOf, applyDocumentLanguage, loadTranslator, readLanguage } from './i18n.js';

// The product's name, the same in every language.
export const TITLE = 'Claude Code · Tolv';

export const TEXT = {
  notice: '手机端界面尚未开放，请在电脑上的 QuillBox 中使用工作台。',
};

export async function start(win) {
  const doc = win.document;
  const root = doc.getElementById('root');
  if (!root) return;
  const session = await redeemLaunchTicket(win);
  const active = activeOf(session.ok ? await readLanguage(win) : null);
  const t = await loadTranslator(win, active);
  applyDocumentLanguage(doc, active);
  const panel = el(doc, 'main', 'panel panel-phone');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/assets/logo.png';
  logo.alt = '';
  panel.append(logo, el(doc, 'h1', 'panel-title', TITLE), el(doc, 'p', 'notice', t(TEXT.notice)));
  if (!session.ok) panel.append(el(doc, 'p', 'notice notice-bad', t(session.message)));
  root.replaceChildren(panel);
}

export const ready = start(globalThis);
