// The page's channel to the shell: native commands and the shell's events.
//
// A command is a POST of its JSON arguments to ipc://localhost/<command>.
// The shell answers 200 with the command's JSON value, or another status
// with the command's error text as plain text; that text is what the page
// shows (an empty one reads as the generic sentence). Events arrive as DOM events dispatched on the window.

const IPC_BASE = 'ipc://localhost/';

export const GENERIC_ERROR = '操作失败，请稍后重试。';

// Runs a native command; resolves with its value, rejects with its error
// text (or, when the shell could not be reached, with the failure itself).
export async function invoke(command, args = {}) {
  const res = await fetch(IPC_BASE + command, { method: 'POST', body: JSON.stringify(args) });
  const text = await res.text();
  if (!res.ok) throw text || GENERIC_ERROR;
  return text === '' ? null : JSON.parse(text);
}

// Listens to a shell event; returns the function that stops listening.
export function listen(name, handler) {
  const fn = (event) => handler(event.detail ?? null);
  window.addEventListener(name, fn);
  return () => window.removeEventListener(name, fn);
}

// The text shown for a failure: a text as it is, an error's message, else
// the generic sentence.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message) {
    return error.message;
  }
  return GENERIC_ERROR;
}

// The status the shell may hand over with the page, before any script of
// the page runs: taken once, null when there is none.
export function takeFirstStatus() {
  const status = window.quillboxFirstStatus;
  delete window.quillboxFirstStatus;
  return status && typeof status === 'object' ? status : null;
}
