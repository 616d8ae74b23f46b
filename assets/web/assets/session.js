// Shared by the workbench and phone pages: opening the session with the
// launch ticket, and reading the workbench API.
//
// Every function takes the window it works on, so that the pages can be
// exercised outside a browser.

export const TEXT = {
  ticketRefused: '访问凭证无效，请从 Tolv 应用重新打开。',
  unreachable: '无法连接工作台服务，请确认 Tolv 正在运行。',
};

// The launch ticket carried in the address fragment ("#<ticket>"), or "".
export function launchTicket(win) {
  const hash = win.location.hash || '';
  return hash.startsWith('#') ? hash.slice(1) : hash;
}

// Opens the session: posts the ticket from the address fragment to
// /api/session, which sets the session cookie, and then replaces the address
// by the bare path, so that neither the launch marker nor the ticket stays in
// the address bar or the history. A page without a ticket keeps the session
// it already has. Resolves to {ok, redeemed, message}.
export async function redeemLaunchTicket(win) {
  const ticket = launchTicket(win);
  if (!ticket) return { ok: true, redeemed: false, message: '' };
  let result;
  try {
    const res = await win.fetch('/api/session', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      cache: 'no-store',
      body: JSON.stringify({ token: ticket }),
    });
    if (res.ok) {
      result = { ok: true, redeemed: true, message: '' };
    } else {
      const text = (await res.text()).trim();
      result = { ok: false, redeemed: false, message: text || TEXT.ticketRefused };
    }
  } catch {
    result = { ok: false, redeemed: false, message: TEXT.unreachable };
  }
  // A ticket is spent once posted, whether or not it was accepted.
  win.history.replaceState(win.history.state, '', win.location.pathname);
  return result;
}

// GETs a JSON route. Resolves to {status, body}: status 0 when the service
// could not be reached, body null when the reply was not JSON.
export async function getJSON(win, path) {
  let res;
  try {
    res = await win.fetch(path, {
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { Accept: 'application/json' },
    });
  } catch {
    return { status: 0, body: null };
  }
  let body = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  return { status: res.status, body };
}

// Creates an element with a class and optional text.
export function el(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}
