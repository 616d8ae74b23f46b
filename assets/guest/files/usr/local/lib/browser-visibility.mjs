// Which tab to show, and the browser window's visibility.
//
// A tab keeps the tab that opened it as its return target across its own
// navigations; when a tab closes, the tab to show is its opener when that
// is still open in the same browser context, else the first tab left. A
// hidden browser window is minimised so that Chromium throttles its pages.

import fs from 'node:fs';
import net from 'node:net';

export class ReturnTargets {
  constructor() {
    this.openers = new Map(); // tab id -> opener tab id
  }

  opened(id, openerId) {
    if (openerId && !this.openers.has(id)) this.openers.set(id, openerId);
  }

  // The tab to show after `closed` closed; tabs are the remaining tab
  // objects ({id, context}) in their order.
  next(closed, closedContext, tabs) {
    const opener = this.openers.get(closed);
    this.openers.delete(closed);
    for (const [id, target] of this.openers) {
      if (target === closed) this.openers.delete(id);
    }
    const back = opener && tabs.find((t) => t.id === opener && t.context === closedContext);
    if (back) return back.id;
    return tabs.length ? tabs[0].id : null;
  }
}

function failure(message) {
  const err = new Error(message);
  err.status = 409;
  return err;
}

// The service gives a visibility change 5 s in all; the window's answer
// must be back before that, with room for the way over the guest link.
export const VISIBILITY_WAIT_MS = 4500;

// The browser's windows are hidden and shown through the window manager on
// the X display, not through Chromium: a busy browser (one that is starting
// on a small guest) answers its own window calls late, while the display
// server and the window manager answer at once. Chromium sees the change
// on its display and throttles hidden pages as for a minimise of its own.
const ICONIC = 3;

// Iconifies the browser's windows (visible false) or brings them back, and
// waits until the window manager reports the new state for all of them.
// `x` is the display: windows(pid) lists the managed top-level windows of
// the browser process as [{id, iconic}], iconify(id) and activate(id) ask
// the window manager, iconic(ids) reads their states again. The wait runs
// from the start of the call. The clock and the pause between checks may be
// given (tests).
export async function setBrowserWindowsVisible(x, pid, visible, options = {}) {
  const now = options.now || Date.now;
  const pause = options.pause || ((ms) => new Promise((r) => setTimeout(r, ms)));
  const deadline = now() + (options.waitMs ?? VISIBILITY_WAIT_MS);
  const windows = await x.windows(pid);
  if (!windows.length) throw failure(options.noWindow || 'Browser window did not change state');
  const pending = windows.filter((w) => w.iconic === visible).map((w) => w.id);
  for (const id of pending) await (visible ? x.activate(id) : x.iconify(id));
  let left = pending;
  while (left.length) {
    const states = await x.iconic(left);
    left = left.filter((id, i) => states[i] === visible);
    if (!left.length) break;
    if (now() >= deadline) throw failure('Browser window did not change state');
    await pause(50);
  }
  return { ok: true, visible };
}

// A minimal X11 client of one display, over its local socket, with the
// display's MIT cookie from the authority file when there is one. One
// connection is kept and opened again after it failed.
export class XDisplay {
  constructor(options = {}) {
    this.display = options.display ?? process.env.DISPLAY ?? '';
    this.authority = options.authority ?? process.env.XAUTHORITY ?? '';
    this.conn = null;
  }

  number() {
    const m = /^(?:unix)?:(\d+)(?:\.\d+)?$/.exec(this.display);
    if (!m) throw failure('Browser window did not change state');
    return m[1];
  }

  cookie(number) {
    let data;
    try {
      data = fs.readFileSync(this.authority);
    } catch {
      return null;
    }
    let at = 0;
    const field = () => {
      if (at + 2 > data.length) throw new Error('short');
      const n = data.readUInt16BE(at);
      const v = data.subarray(at + 2, at + 2 + n);
      if (v.length !== n) throw new Error('short');
      at += 2 + n;
      return v;
    };
    try {
      while (at < data.length) {
        at += 2; // family
        field(); // address
        const num = field().toString('latin1');
        const name = field().toString('latin1');
        const value = field();
        if (num === number && name === 'MIT-MAGIC-COOKIE-1') return value;
      }
    } catch {
      // a cut-off file: no cookie
    }
    return null;
  }

  async connection() {
    if (this.conn && !this.conn.closed) return this.conn;
    this.conn = await XConnection.open('/tmp/.X11-unix/X' + this.number(), this.cookie(this.number()));
    return this.conn;
  }

  async windows(pid) {
    const c = await this.connection();
    const list = await c.property(c.root, await c.atom('_NET_CLIENT_LIST'));
    const out = [];
    const pidAtom = await c.atom('_NET_WM_PID');
    for (let i = 0; i + 4 <= list.length; i += 4) {
      const id = list.readUInt32LE(i);
      const owner = await c.property(id, pidAtom).catch(() => Buffer.alloc(0));
      if (owner.length !== 4 || owner.readUInt32LE(0) !== pid) continue;
      out.push({ id, iconic: (await this.iconic([id]))[0] });
    }
    return out;
  }

  async iconic(ids) {
    const c = await this.connection();
    const state = await c.atom('WM_STATE');
    const out = [];
    for (const id of ids) {
      const v = await c.property(id, state).catch(() => Buffer.alloc(0));
      out.push(v.length >= 4 && v.readUInt32LE(0) === ICONIC);
    }
    return out;
  }

  async iconify(id) {
    const c = await this.connection();
    await c.clientMessage(id, await c.atom('WM_CHANGE_STATE'), [ICONIC, 0, 0, 0, 0]);
  }

  async activate(id) {
    const c = await this.connection();
    // Source 2: a pager's request, which the window manager always follows.
    await c.clientMessage(id, await c.atom('_NET_ACTIVE_WINDOW'), [2, 0, 0, 0, 0]);
  }

  close() {
    if (this.conn) this.conn.close();
    this.conn = null;
  }
}

const X_REPLY_LIMIT = 1 << 20;
const X_CALL_MS = 3000;

class XConnection {
  static open(path, cookie) {
    return new Promise((resolve, reject) => {
      const c = new XConnection();
      const sock = net.createConnection(path);
      c.sock = sock;
      c.setup = { resolve, reject };
      sock.on('data', (d) => c.data(d));
      sock.on('error', (e) => c.fail(e));
      sock.on('close', () => c.fail(new Error('X display closed')));
      sock.on('connect', () => {
        const name = cookie ? Buffer.from('MIT-MAGIC-COOKIE-1', 'latin1') : Buffer.alloc(0);
        const value = cookie || Buffer.alloc(0);
        const head = Buffer.alloc(12);
        head.write('l', 0, 'latin1');
        head.writeUInt16LE(11, 2);
        head.writeUInt16LE(0, 4);
        head.writeUInt16LE(name.length, 6);
        head.writeUInt16LE(value.length, 8);
        sock.write(Buffer.concat([head, pad4(name), pad4(value)]));
      });
      sock.setTimeout(X_CALL_MS, () => c.fail(new Error('X display did not answer')));
      // A kept connection does not keep the program alive.
      sock.unref();
    });
  }

  constructor() {
    this.buf = Buffer.alloc(0);
    this.seq = 0;
    this.pending = new Map();
    this.atoms = new Map();
    this.closed = false;
    this.root = 0;
  }

  fail(err) {
    if (this.closed) return;
    this.closed = true;
    this.sock.destroy();
    if (this.setup) this.setup.reject(err);
    this.setup = null;
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
  }

  close() {
    this.fail(new Error('X display closed'));
  }

  data(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    if (this.buf.length > X_REPLY_LIMIT + 64) return this.fail(new Error('X reply too large'));
    for (;;) {
      if (this.setup) {
        if (this.buf.length < 8) return;
        const total = 8 + 4 * this.buf.readUInt16LE(6);
        if (this.buf.length < total) return;
        const reply = this.buf.subarray(0, total);
        this.buf = this.buf.subarray(total);
        if (reply[0] !== 1 || total < 44) return this.fail(new Error('X display refused the connection'));
        const vendor = reply.readUInt16LE(24);
        const formats = reply[29];
        const screen = 40 + ((vendor + 3) & ~3) + 8 * formats;
        if (screen + 4 > total) return this.fail(new Error('X display sent no screen'));
        this.root = reply.readUInt32LE(screen);
        this.sock.setTimeout(0);
        const setup = this.setup;
        this.setup = null;
        setup.resolve(this);
        continue;
      }
      if (this.buf.length < 32) return;
      const kind = this.buf[0] & 0x7f;
      const total = kind === 1 || kind === 35 ? 32 + 4 * this.buf.readUInt32LE(4) : 32;
      if (total > X_REPLY_LIMIT) return this.fail(new Error('X reply too large'));
      if (this.buf.length < total) return;
      const msg = this.buf.subarray(0, total);
      this.buf = this.buf.subarray(total);
      const seq = msg.readUInt16LE(2);
      const p = this.pending.get(seq);
      if (kind === 1 && p) {
        this.pending.delete(seq);
        p.resolve(msg);
      } else if (kind === 0 && p) {
        this.pending.delete(seq);
        p.reject(new Error('X error ' + msg[1]));
      }
      // other events and errors of requests without a reply: nothing waits
    }
  }

  // Sends a request; with `reply`, resolves with its reply (or rejects with
  // its error) within X_CALL_MS.
  send(req, reply) {
    if (this.closed) return Promise.reject(new Error('X display closed'));
    this.seq = (this.seq + 1) & 0xffff;
    const seq = this.seq;
    this.sock.write(req);
    if (!reply) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(seq);
        this.fail(new Error('X display did not answer'));
        reject(new Error('X display did not answer'));
      }, X_CALL_MS);
      this.pending.set(seq, {
        resolve: (v) => { clearTimeout(timer); resolve(v); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
    });
  }

  async atom(name) {
    if (this.atoms.has(name)) return this.atoms.get(name);
    const n = Buffer.from(name, 'latin1');
    const req = Buffer.alloc(8);
    req[0] = 16; // InternAtom
    req.writeUInt16LE(2 + ((n.length + 3) >> 2), 2);
    req.writeUInt16LE(n.length, 4);
    const reply = await this.send(Buffer.concat([req, pad4(n)]), true);
    const atom = reply.readUInt32LE(8);
    this.atoms.set(name, atom);
    return atom;
  }

  // The value of a 32-bit property (at most 1024 items), empty when unset.
  async property(window, atom) {
    const req = Buffer.alloc(24);
    req[0] = 20; // GetProperty
    req.writeUInt16LE(6, 2);
    req.writeUInt32LE(window, 4);
    req.writeUInt32LE(atom, 8);
    req.writeUInt32LE(0, 12); // any type
    req.writeUInt32LE(0, 16);
    req.writeUInt32LE(1024, 20);
    const reply = await this.send(req, true);
    if (reply[1] !== 32) return Buffer.alloc(0);
    const items = reply.readUInt32LE(16);
    return Buffer.from(reply.subarray(32, 32 + 4 * items));
  }

  // A client message about `window` to the root window, as the window
  // manager expects its requests; then a round trip, so that it was handled
  // by the display before the call returns.
  async clientMessage(window, type, data) {
    const req = Buffer.alloc(44);
    req[0] = 25; // SendEvent
    req[1] = 0;
    req.writeUInt16LE(11, 2);
    req.writeUInt32LE(this.root, 4);
    req.writeUInt32LE(0x180000, 8); // substructure redirect and notify
    req[12] = 33; // ClientMessage
    req[13] = 32;
    req.writeUInt32LE(window, 16);
    req.writeUInt32LE(type, 20);
    data.forEach((v, i) => req.writeUInt32LE(v >>> 0, 24 + 4 * i));
    await this.send(req, false);
    const sync = Buffer.alloc(4);
    sync[0] = 43; // GetInputFocus
    sync.writeUInt16LE(1, 2);
    await this.send(sync, true);
  }
}

function pad4(b) {
  const extra = (4 - (b.length % 4)) % 4;
  return extra ? Buffer.concat([b, Buffer.alloc(extra)]) : b;
}
