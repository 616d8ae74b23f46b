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

// The redemption that boot.js started for a window, until the page takes it.
const started = new WeakMap();

// Starts opening the session of win (redeemLaunchTicket) at once, before
// the page's other scripts have arrived; the page's own call then takes
// this redemption instead of starting another.
export function startTicketRedemption(win) {
  if (!started.has(win)) started.set(win, redeem(win));
  return started.get(win);
}

// Opens the session: posts the ticket from the address fragment to
// /api/session, which sets the session cookie, and then replaces the address
// by the bare path, so that neither the launch marker nor the ticket stays in
// the address bar or the history. A page without a ticket keeps the session
// it already has. Resolves to {ok, redeemed, message}.
export function redeemLaunchTicket(win) {
  const early = started.get(win);
  if (early) {
    started.delete(win);
    return early;
  }
  return redeem(win);
}

async function redeem(win) {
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

// Who hears of a 423 reply, per window: the workbench account is locked or
// not created yet, so the page goes back to its lock screen.
const lockListeners = new WeakMap();

// Adds fn(path) to the listeners of win's 423 replies; gives a function that
// removes it again.
export function onLocked(win, fn) {
  let set = lockListeners.get(win);
  if (!set) lockListeners.set(win, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

// The connection a page of the desktop entry goes through when it shows
// this computer's environment: the entry forwards each request by its
// X-Tolv-Connection header. Other pages bind none.
const boundConnections = new WeakMap();

export function bindConnection(win, id) {
  if (typeof id === 'string' && id) boundConnections.set(win, id);
  else boundConnections.delete(win);
}

// The bound connection's id, or '' when none is bound.
export function boundConnection(win) {
  return boundConnections.get(win) || '';
}

// headers (a plain object, may be undefined) with the bound connection's
// header added, unless the caller names one itself.
export function withConnection(win, headers) {
  const id = boundConnections.get(win);
  if (!id) return headers;
  return { 'X-Tolv-Connection': id, ...headers };
}

// The page's one way to the workbench API: win.fetch, and every 423 reply
// told to the lock listeners before the caller sees it. Rejects as fetch
// does when the service cannot be reached.
export async function apiFetch(win, path, init) {
  const res = await win.fetch(path, { ...init, headers: withConnection(win, init && init.headers) });
  if (res.status === 423) {
    for (const fn of [...(lockListeners.get(win) || [])]) fn(path);
  }
  return res;
}

// Sends a request to a JSON route. Resolves to {status, body, text}:
// status 0 when the service could not be reached, body null when the reply
// was not JSON, text the reply as it came (a refusal's words).
export async function requestJSON(win, path, init) {
  try {
    const res = await apiFetch(win, path, {
      credentials: 'same-origin',
      cache: 'no-store',
      ...init,
      headers: { Accept: 'application/json', ...(init && init.headers) },
    });
    const text = await res.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    return { status: res.status, body, text };
  } catch {
    return { status: 0, body: null, text: '' };
  }
}

// Sends a request with a JSON body (none when body is undefined) and
// optional extra headers. Resolves to {ok, status, body, message}: ok for a
// 2xx reply; message is the service's refusal text as it came (or the
// unreachable text).
export async function sendJSON(win, method, path, body, headers) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await requestJSON(win, path, init);
  const ok = r.status >= 200 && r.status < 300;
  let message = '';
  if (!ok) message = r.status === 0 ? TEXT.unreachable : r.text.trim() || `HTTP ${r.status}`;
  return { ok, status: r.status, body: r.body, message };
}

// POSTs body as JSON to path (sendJSON).
export function postJSON(win, path, body) {
  return sendJSON(win, 'POST', path, body === undefined ? {} : body);
}

// GETs a JSON route. Resolves to {status, body}: status 0 when the service
// could not be reached, body null when the reply was not JSON.
export async function getJSON(win, path) {
  let res;
  try {
    res = await apiFetch(win, path, {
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

// A form whose submit (a button or Enter) runs action once at a time: its
// buttons are disabled meanwhile.
export function submitForm(doc, className, action) {
  const f = el(doc, 'form', className);
  let busy = false;
  f.addEventListener('submit', async (event) => {
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    if (busy) return;
    busy = true;
    const buttons = [...(f.querySelectorAll ? f.querySelectorAll('button') : [])];
    buttons.forEach((b) => (b.disabled = true));
    try {
      await action();
    } finally {
      busy = false;
      buttons.forEach((b) => (b.disabled = false));
    }
  });
  return f;
}

// Creates an element with a class and optional text.
export function el(doc, tag, className, text) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A button showing t(text); type is "button" unless it submits a form.
export function button(doc, t, text, className, type = 'button') {
  const b = el(doc, 'button', className, t(text));
  b.type = type;
  return b;
}

// A button that asks once more before it acts: the first click shows
// t(confirmText) on it, the next runs action, with the button disabled
// until action is done (then done(), when given, runs). A button that
// loses the focus while it asks goes back to its own text and asks again.
export function confirmButton(doc, t, text, confirmText, className, action, { done } = {}) {
  const b = button(doc, t, text, className);
  let armed = false;
  b.addEventListener('blur', () => {
    if (!armed) return;
    armed = false;
    b.textContent = t(text);
  });
  b.addEventListener('click', async () => {
    if (!armed) {
      armed = true;
      b.textContent = t(confirmText);
      return;
    }
    // One confirmation is good for one action: the next click asks again.
    armed = false;
    b.disabled = true;
    try {
      await action();
    } finally {
      b.disabled = false;
      b.textContent = t(text);
      if (done) done();
    }
  });
  return b;
}

// A labelled input named name; gives [label, input]. A password field is
// never filled in from the browser's saved logins ("new-password"); other
// fields take autocomplete as given (none when undefined), and value when
// one is given.
export function field(doc, t, text, name, { type = 'text', autocomplete, value } = {}) {
  const label = el(doc, 'label', 'field');
  label.append(el(doc, 'span', 'field-label', t(text)));
  const input = el(doc, 'input', `field-input field-${name}`);
  input.type = type;
  input.name = name;
  const complete = type === 'password' ? 'new-password' : autocomplete;
  if (complete !== undefined) input.autocomplete = complete;
  if (value !== undefined) input.value = value;
  label.append(input);
  return [label, input];
}

// A hidden notice for refusals, with its extra classes; role "alert" (the
// default) has screen readers read it out as soon as it shows a text.
export function notice(doc, className = '', role = 'alert') {
  const n = el(doc, 'p', `notice notice-bad ${className}`.trim());
  n.hidden = true;
  if (role) n.setAttribute('role', role);
  return n;
}

// Shows text in a notice as bad or good news, keeping its other classes;
// an empty text hides it.
export function showNotice(node, text, bad = true) {
  node.textContent = text || '';
  node.className = node.className
    .split(' ')
    .filter((c) => c !== 'notice-bad' && c !== 'notice-good')
    .concat(bad ? 'notice-bad' : 'notice-good')
    .join(' ');
  node.hidden = !text;
}
