// The page's side of the shared clipboard: the host clipboard (read and
// written through the desktop shell's native actions clipboardSyncRead and
// clipboardSyncWrite) and the guest's displays (through the clipboard
// channel, GET /api/clipboard) are kept equal for text, PNG pictures and
// file selections. The page numbers its messages from 1, waits up to 8 s
// for the bridge's `ack`, closes the channel on an `error`, accepts only a
// hello of version 1 from a known system with a session, all three formats
// and `available` true, starts over when the session changes, and reopens
// a channel that closed after a pause of 1.5 s that doubles on each
// attempt up to 30 s. Every text from the guest goes to the clipboard as it
// is; nothing of it is shown.
//
// Pictures travel as standard base64 under `png` both ways. Files never
// cross the channel: a file selection is an id of the service's clipboard
// archives (its bytes move through the `clipboard-files` command that the
// shell runs), so the host's reply may name one under `files` and a guest
// copy reaches the shell as that id. A selection that the clipboards no
// longer hold is handed back through clipboardSyncRelease, so that the
// guest can remove its copy; the ids of an earlier bridge session are gone
// already and are only forgotten. A shell that keeps text only answers
// these keys with its revision alone, and the guest's copy then stays in
// the guest.

import { retryDelay, socketURL } from './stream-socket.js';

export { retryDelay } from './stream-socket.js';
export const ACK_TIMEOUT_MS = 8000;
export const POLL_MS = 1000;
// The longest picture shared, in base64: a 20 MiB PNG fits, and the
// message stays under the channel's 30 MiB frame limit.
export const PNG_LIMIT = 28 * 1024 * 1024;
const SYSTEMS = ['linux', 'windows', 'darwin'];
const FORMATS = ['text', 'png', 'files'];
const SELECTION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/iu;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/u;

// Whether value names a file selection of the clipboard archives.
export function isSelectionId(value) {
  return typeof value === 'string' && SELECTION_ID.test(value);
}

// Whether value is a picture the channel can carry: non-empty standard
// base64 within PNG_LIMIT.
export function isPicture(value) {
  return (
    typeof value === 'string' &&
    value.length > 0 &&
    value.length <= PNG_LIMIT &&
    value.length % 4 === 0 &&
    BASE64.test(value)
  );
}

// The one message that shares a host clipboard reply, or null when it
// holds nothing to share: a file selection first, then a picture, then
// the text (also an empty one).
export function hostContent(read) {
  if (!read || typeof read !== 'object') return null;
  if (isSelectionId(read.files)) return { files: read.files };
  if (isPicture(read.png)) return { png: read.png };
  if (typeof read.text === 'string') return { text: read.text };
  return null;
}

// What a guest message asks the host clipboard to take, as the payload of
// clipboardSyncWrite, or null when it carries no content the page takes.
export function guestContent(message) {
  if (typeof message.files === 'string') return isSelectionId(message.files) ? { files: message.files } : null;
  if (typeof message.png === 'string') return isPicture(message.png) ? { png: message.png } : null;
  if (typeof message.text === 'string') return { text: message.text };
  return null;
}

// Whether a hello opens the channel for sharing.
export function acceptHello(hello) {
  return (
    !!hello &&
    typeof hello === 'object' &&
    hello.version === 1 &&
    SYSTEMS.includes(hello.os) &&
    typeof hello.session === 'string' &&
    hello.session !== '' &&
    Array.isArray(hello.formats) &&
    FORMATS.every((f) => hello.formats.includes(f)) &&
    hello.available === true
  );
}


// Runs the clipboard channel of one desktop (path: its channel route) for
// as long as the page shows it. call(action, payload) is the native
// bridge's call. Returns {stop}.
export function startClipboardSync(win, call, path = '/api/clipboard') {
  const state = {
    socket: null,
    session: '',
    open: false, // a hello was accepted
    serial: 0,
    pendingAck: null, // {serial, timer}
    revision: null, // the host clipboard revision last shared or written
    failures: 0,
    stopped: false,
    pollTimer: null,
    retryTimer: null,
    // The file selection the clipboards hold now (host or guest copy) and
    // the bridge session it belongs to.
    selection: null, // {id, session}
  };

  // The clipboards now hold content, a message's content keys: a file
  // selection they held before and no longer hold is handed back, unless
  // its bridge session ended (its id is gone with it).
  const holding = (content) => {
    const before = state.selection;
    const now = content && typeof content.files === 'string' ? content.files : null;
    state.selection = now ? { id: now, session: state.session } : null;
    if (!before || before.id === now || before.session !== state.session) return;
    call('clipboardSyncRelease', { files: before.id }).catch(() => {
      // The selection ends with its channel or its session anyway.
    });
  };

  const send = (message) => {
    state.serial += 1;
    const serial = state.serial;
    state.socket.send(JSON.stringify({ ...message, serial }));
    if (state.pendingAck) win.clearTimeout(state.pendingAck.timer);
    // A message the bridge does not take in time is a broken channel.
    state.pendingAck = { serial, timer: win.setTimeout(() => close(), ACK_TIMEOUT_MS) };
  };

  // Shares the host clipboard when it changed since it was last shared.
  const poll = async () => {
    state.pollTimer = null;
    if (!state.open || state.stopped) return;
    try {
      const read = await call('clipboardSyncRead', { formats: FORMATS });
      const content = hostContent(read);
      if (state.open && content && read.revision !== state.revision) {
        state.revision = read.revision;
        send(content);
        holding(content);
      }
    } catch {
      // The shell's clipboard is unavailable for now; the next poll tries again.
    }
    if (state.open && !state.stopped) state.pollTimer = win.setTimeout(poll, POLL_MS);
  };

  const onMessage = async (event) => {
    if (typeof event.data !== 'string') return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return close();
    }
    if (!message || typeof message !== 'object') return close();
    if ('hello' in message) {
      if (!acceptHello(message.hello)) return close();
      if (message.hello.session !== state.session) {
        // A new bridge session: everything shared before is gone, its
        // file selections with it.
        state.session = message.hello.session;
        state.revision = null;
        state.selection = null;
      }
      state.failures = 0;
      if (!state.open) {
        // A channel starts by sending the current host clipboard.
        state.open = true;
        state.revision = null;
        poll();
      }
      return undefined;
    }
    if ('error' in message) return close();
    if ('ack' in message) {
      if (state.pendingAck && state.pendingAck.serial === message.ack) {
        win.clearTimeout(state.pendingAck.timer);
        state.pendingAck = null;
      }
      return undefined;
    }
    const content = guestContent(message);
    if (content && state.open) {
      try {
        const written = await call('clipboardSyncWrite', content);
        // The guest's copy is now the host's: it is not sent back.
        if (written && 'revision' in written) state.revision = written.revision;
        holding(content);
      } catch {
        // The host clipboard could not take it; the guest keeps its copy.
      }
    }
    return undefined;
  };

  const connect = () => {
    state.retryTimer = null;
    if (state.stopped) return;
    const socket = new win.WebSocket(socketURL(win, path));
    state.socket = socket;
    state.serial = 0;
    socket.onmessage = (event) => {
      if (state.socket === socket) onMessage(event);
    };
    socket.onclose = () => {
      if (state.socket === socket) close();
    };
    socket.onerror = socket.onclose;
  };

  function close() {
    const socket = state.socket;
    if (!socket) return;
    state.socket = null;
    state.open = false;
    if (state.pendingAck) win.clearTimeout(state.pendingAck.timer);
    state.pendingAck = null;
    if (state.pollTimer) win.clearTimeout(state.pollTimer);
    state.pollTimer = null;
    // The service drops a channel's file selections with it.
    state.selection = null;
    socket.close();
    if (state.stopped) return;
    state.failures += 1;
    state.retryTimer = win.setTimeout(connect, retryDelay(state.failures));
  }

  connect();
  return {
    state,
    stop() {
      state.stopped = true;
      if (state.retryTimer) win.clearTimeout(state.retryTimer);
      close();
    },
  };
}
