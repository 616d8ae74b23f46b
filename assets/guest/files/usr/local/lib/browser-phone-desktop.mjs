// The browser controller's client of the phone desktop view: one request to
// the root entry point through sudo, one JSON line back.
import { spawn } from 'node:child_process';

const ENTRY = '/usr/local/lib/phone-desktop/control.py';
const TIME_LIMIT_MS = 12500;
const MAX_OUTPUT = 3600000;
const KNOWN_STATUSES = new Set([400, 403, 409, 410, 412, 501, 503]);

export const UNAVAILABLE = '手机 Desktop 服务不可用';
export const NOT_DONE = '手机 Desktop 操作未完成';

function failure(message, status) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// Runs one operation (open, frame, action, close) with the request fields of
// input; resolves to the entry point's reply. Fails with UNAVAILABLE when the
// entry point fails, says nothing or says too much, and with NOT_DONE
// carrying the status when it answers one.
export function phoneDesktop(op, input = {}) {
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn('sudo', ['-n', ENTRY], { stdio: ['pipe', 'pipe', 'ignore'] });
    } catch {
      reject(failure(UNAVAILABLE, 503));
      return;
    }
    const chunks = [];
    let size = 0;
    let overflow = false;
    let done = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), TIME_LIMIT_MS);
    const finish = (err, value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) reject(err);
      else resolve(value);
    };
    child.on('error', () => finish(failure(UNAVAILABLE, 503)));
    child.stdout.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_OUTPUT) {
        overflow = true;
        child.kill('SIGKILL');
        return;
      }
      chunks.push(chunk);
    });
    child.on('close', (code) => {
      if (overflow || code !== 0 || size === 0) {
        finish(failure(UNAVAILABLE, 503));
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      let reply;
      try {
        reply = JSON.parse(text.split('\n', 1)[0]);
      } catch {
        finish(failure(UNAVAILABLE, 503));
        return;
      }
      if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
        finish(failure(UNAVAILABLE, 503));
        return;
      }
      if (Object.hasOwn(reply, 'status')) {
        const status = KNOWN_STATUSES.has(reply.status) ? reply.status : 503;
        finish(failure(NOT_DONE, status));
        return;
      }
      finish(null, reply);
    });
    child.stdin.on('error', () => {});
    child.stdin.end(`${JSON.stringify({ ...input, op })}\n`);
  });
}
