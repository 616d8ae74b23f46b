// The browser controller's client of the input bridges: the desktop's bridge
// (run as the work account through sudo) and the browser display's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

const BRIDGE = '/usr/local/libexec/native-input';
const BROWSER_SOCKET = '/home/tolv-browser/.cache/input-method/input.sock';
const MAX_RESPONSE = 32768;
const DESKTOP_LIMIT_MS = 3500;
const BROWSER_LIMIT_MS = 3000;
const RELAY_IDLE_MS = 10000;

export const BRIDGE_UNAVAILABLE = 'Desktop input bridge unavailable';
export const TIMED_OUT = 'Input bridge timed out';
export const TOO_LARGE = 'Input response too large';

const INPUT_METHOD_VARIABLES = ['IBUS_ADDRESS', 'GTK_IM_MODULE', 'QT_IM_MODULE', 'XMODIFIERS',
  'DBUS_SESSION_BUS_ADDRESS'];
const GATE_LIMIT = 1024 * 1024;

// Waits until the input session that started this program early
// (INPUT_SESSION_GATE names its gate file) has decided its input method, and
// gives env the environment the programs started after it need: the
// session's as it stands once the input method is ready, or the one the
// session came with when the system has no input method. Without a gate it
// returns at once.
export async function inputSessionReady(env = process.env, { intervalMs = 25, limitMs = 180000 } = {}) {
  const gate = env.INPUT_SESSION_GATE;
  if (!gate) return 'none';
  const deadline = Date.now() + limitMs;
  let words;
  for (;;) {
    try {
      const bytes = fs.readFileSync(gate);
      if (bytes.length > GATE_LIMIT) throw new Error('the input session\'s gate file is too large');
      words = bytes.toString('utf8').split('\0');
      break;
    } catch (e) {
      if (!e || e.code !== 'ENOENT') throw e;
    }
    if (Date.now() >= deadline) throw new Error('the input method did not become ready');
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
  // NUL-terminated words: the last split piece is the empty rest.
  if (words.pop() !== '' || (words[0] !== 'ibus' && words[0] !== 'plain')) {
    throw new Error('the input session\'s gate file is not understood');
  }
  delete env.INPUT_SESSION_GATE;
  if (words[0] === 'ibus') return 'ibus';
  for (const name of INPUT_METHOD_VARIABLES) delete env[name];
  for (const entry of words.slice(1)) {
    const eq = entry.indexOf('=');
    const name = entry.slice(0, eq);
    if (eq > 0 && INPUT_METHOD_VARIABLES.includes(name)) env[name] = entry.slice(eq + 1);
  }
  return 'plain';
}

function desktopCommand(mode) {
  return ['-n', '-H', '-u', 'tolv', BRIDGE, mode];
}

function parseReply(text) {
  if (text.length > MAX_RESPONSE) throw new Error(TOO_LARGE);
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(BRIDGE_UNAVAILABLE);
  }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) throw new Error(BRIDGE_UNAVAILABLE);
  return reply;
}

// One relay process, answering requests in order. It closes its input after
// RELAY_IDLE_MS without a pending request; a request unanswered within
// DESKTOP_LIMIT_MS closes it. onUnusable is called when the relay closed
// before it ever answered.
export function createDesktopRelay(onUnusable = () => {}) {
  let current = null; // { child, pending, buffer, answered, idle }

  const failAll = (state, message) => {
    const waiting = state.pending;
    state.pending = [];
    for (const p of waiting) {
      clearTimeout(p.timer);
      p.reject(new Error(message));
    }
  };
  const close = (state = current) => {
    if (!state || state.closed) return;
    state.closed = true;
    if (current === state) current = null;
    clearTimeout(state.idle);
    state.child.stdin.end();
    setTimeout(() => state.child.kill('SIGKILL'), 1000).unref();
  };
  const armIdle = (state) => {
    clearTimeout(state.idle);
    if (state.pending.length === 0 && !state.closed) {
      state.idle = setTimeout(() => close(state), RELAY_IDLE_MS);
      state.idle.unref();
    }
  };
  const start = () => {
    const child = spawn('sudo', desktopCommand('--relay'), { stdio: ['pipe', 'pipe', 'ignore'] });
    const state = { child, pending: [], buffer: '', answered: false, idle: null, closed: false, ended: false };
    current = state;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      state.buffer += chunk;
      let at;
      while ((at = state.buffer.indexOf('\n')) >= 0) {
        const line = state.buffer.slice(0, at);
        state.buffer = state.buffer.slice(at + 1);
        const p = state.pending.shift();
        if (!p) continue;
        state.answered = true;
        clearTimeout(p.timer);
        try {
          p.resolve(parseReply(line));
        } catch (err) {
          p.reject(err);
        }
      }
      if (state.buffer.length > MAX_RESPONSE) {
        failAll(state, TOO_LARGE);
        close(state);
      }
      armIdle(state);
    });
    const ended = () => {
      if (state.ended) return;
      state.ended = true;
      state.closed = true;
      if (current === state) current = null;
      clearTimeout(state.idle);
      failAll(state, BRIDGE_UNAVAILABLE);
      if (!state.answered) onUnusable();
    };
    child.on('error', ended);
    child.on('close', ended);
    child.stdin.on('error', () => {});
    return state;
  };

  return {
    request(value) {
      return new Promise((resolve, reject) => {
        const state = current || start();
        clearTimeout(state.idle);
        const entry = { resolve, reject, timer: null };
        entry.timer = setTimeout(() => {
          failAll(state, TIMED_OUT);
          close(state);
        }, DESKTOP_LIMIT_MS);
        state.pending.push(entry);
        state.child.stdin.write(`${JSON.stringify(value)}\n`);
      });
    },
    close: () => close(),
  };
}

// One answer for a promise: the first of a reply, an error or the time
// limit settles it and runs cleanup. finish(err, reply) and finishLine(line)
// (parses the reply, or fails) are handed to start.
function settleOnce(limitMs, start, cleanup = () => {}) {
  return new Promise((resolve, reject) => {
    let done = false;
    let timer = null;
    const finish = (err, reply) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      cleanup();
      if (err) reject(err);
      else resolve(reply);
    };
    const finishLine = (line) => {
      try {
        finish(null, parseReply(line));
      } catch (err) {
        finish(err);
      }
    };
    timer = setTimeout(() => finish(new Error(TIMED_OUT)), limitMs);
    start(finish, finishLine);
  });
}

function oneShot(value) {
  let c = null;
  return settleOnce(DESKTOP_LIMIT_MS, (finish, finishLine) => {
    c = spawn('sudo', desktopCommand('--request'), { stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    c.stdout.setEncoding('utf8');
    c.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.length > MAX_RESPONSE + 1) finish(new Error(TOO_LARGE));
    });
    c.on('error', () => finish(new Error(BRIDGE_UNAVAILABLE)));
    c.on('close', (code) => {
      const line = out.split('\n', 1)[0];
      if (code !== 0 || !line) finish(new Error(BRIDGE_UNAVAILABLE));
      else finishLine(line);
    });
    c.stdin.on('error', () => {});
    c.stdin.end(`${JSON.stringify(value)}\n`);
  }, () => {
    if (c && c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
  });
}

function viaSocket(path, value) {
  let sock = null;
  return settleOnce(BROWSER_LIMIT_MS, (finish, finishLine) => {
    sock = net.createConnection(path);
    let out = '';
    sock.setEncoding('utf8');
    sock.on('connect', () => sock.write(`${JSON.stringify(value)}\n`));
    sock.on('data', (chunk) => {
      out += chunk;
      const at = out.indexOf('\n');
      if (at >= 0) finishLine(out.slice(0, at));
      else if (out.length > MAX_RESPONSE) finish(new Error(TOO_LARGE));
    });
    sock.on('error', () => finish(new Error(BRIDGE_UNAVAILABLE)));
    sock.on('close', () => finish(new Error(BRIDGE_UNAVAILABLE)));
  }, () => sock && sock.destroy());
}

let relay = null;
let relayUsable = true;

// Sends one input request; value.target "desktop" goes to the desktop's
// bridge, anything else to the browser display's. A failed status request
// answers {available: false}; other failures are errors.
export async function nativeInput(value) {
  const { target, ...request } = value || {};
  try {
    if (target !== 'desktop') return await viaSocket(BROWSER_SOCKET, request);
    if (relayUsable) {
      if (!relay) relay = createDesktopRelay(() => { relayUsable = false; relay = null; });
      try {
        return await relay.request(request);
      } catch (err) {
        if (relayUsable || err.message === TOO_LARGE) throw err;
      }
    }
    return await oneShot(request);
  } catch (err) {
    if (request.mode === 'status') return { available: false };
    throw err;
  }
}
