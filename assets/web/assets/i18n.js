// The interface language of the page. The page's texts are written in
// Simplified Chinese, the default language; every other language has a
// bundle in locales/<id>.json that maps each of those texts to its
// translation. The choice itself lives in the service (GET and POST
// /api/client/language), so that every window and the desktop shell follow
// it.
import { requestJSON as fetchJSON } from './session.js';

// The supported languages in the service's order: id, the language's own
// name, and whether it is written right to left.
export const LANGUAGES = [
  { id: 'zh-CN', name: '简体中文' },
  { id: 'zh-TW', name: '繁體中文' },
  { id: 'ru', name: 'Русский' },
  { id: 'ar', name: 'العربية', rtl: true },
  { id: 'fa', name: 'فارسی', rtl: true },
  { id: 'ko', name: '한국어' },
  { id: 'es', name: 'Español' },
  { id: 'my', name: 'မြန်မာဘာသာ' },
  { id: 'be', name: 'Беларуская' },
  { id: 'ps', name: 'پښتو', rtl: true },
  { id: 'prs', name: 'دری', rtl: true },
  { id: 'am', name: 'አማርኛ' },
  { id: 'so', name: 'Soomaali' },
  { id: 'ti', name: 'ትግርኛ' },
  { id: 'fr', name: 'Français' },
];

export const DEFAULT_LANGUAGE = 'zh-CN';
// The preference that follows the system's language.
export const SYSTEM = 'system';

function known(id) {
  return LANGUAGES.find((l) => l.id === id) || null;
}

// The path of the bundle of a language other than the default.
export function bundlePath(id) {
  return `/assets/locales/${id}.json`;
}

// A translation function over a bundle: the text's translation, or the text
// itself when the bundle has none.
export function translator(messages) {
  const table = messages && typeof messages === 'object' ? messages : {};
  return (text) => {
    const value = table[text];
    return typeof value === 'string' && value !== '' ? value : text;
  };
}

// The language in effect for a reply of the language route: its `active`
// when that is a supported language, else the default.
export function activeOf(reply) {
  const id = reply && typeof reply.active === 'string' ? reply.active : '';
  return known(id) ? id : DEFAULT_LANGUAGE;
}

// Reads the choice: {language, active, system}, or null when the service
// did not answer it.
export async function readLanguage(win) {
  const r = await fetchJSON(win, '/api/client/language');
  return r.status === 200 && r.body && typeof r.body === 'object' ? r.body : null;
}

// Stores a choice ("system" or a language id). Resolves to {ok, reply,
// message}: the service's reply on success, else its refusal text ("" when
// it could not be reached).
export async function chooseLanguage(win, language) {
  const r = await fetchJSON(win, '/api/client/language', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ language }),
  });
  if (r.status === 200 && r.body && typeof r.body === 'object') {
    return { ok: true, reply: r.body, message: '' };
  }
  return { ok: false, reply: null, message: r.status === 0 ? '' : r.text.trim() };
}

// The translation function for a language: loads its bundle (the default
// language needs none). A bundle that cannot be loaded leaves the texts in
// the default language.
export async function loadTranslator(win, id) {
  if (!known(id) || id === DEFAULT_LANGUAGE) return translator(null);
  const r = await fetchJSON(win, bundlePath(id));
  return translator(r.status === 200 ? r.body : null);
}

// Marks the document with the language and its writing direction.
export function applyDocumentLanguage(doc, id) {
  const lang = known(id) || known(DEFAULT_LANGUAGE);
  const html = doc.documentElement;
  if (!html) return;
  html.lang = lang.id;
  html.dir = lang.rtl ? 'rtl' : 'ltr';
}
