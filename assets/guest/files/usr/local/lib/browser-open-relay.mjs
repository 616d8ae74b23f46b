// Link-opening relay of the guest browser.
//
// Desktop users may not use sudo, so their link opener hands its request to
// this program through /run/browser-open-relay/relay.sock; the socket unit
// starts one instance per connection as tolv-browser, with the connection
// as standard input and output. The opener also runs it directly (as
// tolv-browser) when no relay socket is usable.
//
// Request: one JSON object of at most 16384 bytes, ended by a line break or
// by the end of the input: {path, url, login, route, account}, path one of
// the controller's five open paths. Reply: one line, "OK", or "ERR:" with
// the controller's status and up to 256 characters of its reply text, or
// "ERR:0" and a message. Any error ends the program with status 1.
import fs from 'node:fs';
import http from 'node:http';

const LIMIT = 16384;
const PATHS = new Set(['/new', '/login-open', '/login-finish', '/desktop-focus', '/desktop-update']);
const CONTROL = '/etc/workbench/browser-control.json';
const CONTROLLER_PORT = 18500;
const TIMEOUT_MS = 15000;

let answered = false;

function answer(line, code) {
  if (answered) return;
  answered = true;
  process.stdout.write(line + '\n', () => process.exit(code));
}

function refuse(message) {
  answer('ERR:0 ' + message, 1);
}

function collapse(text) {
  return String(text).replace(/\s+/g, ' ').trim().slice(0, 256);
}

function readRequest() {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      process.stdin.pause();
      resolve(value);
    };
    process.stdin.on('data', (chunk) => {
      const end = chunk.indexOf(10);
      const part = end >= 0 ? chunk.subarray(0, end) : chunk;
      size += part.length;
      if (size > LIMIT) return finish(null);
      chunks.push(part);
      if (end >= 0) finish(Buffer.concat(chunks));
    });
    process.stdin.on('end', () => finish(Buffer.concat(chunks)));
    process.stdin.on('error', () => finish(Buffer.concat(chunks)));
  });
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

function token() {
  const control = JSON.parse(fs.readFileSync(CONTROL, 'utf8'));
  if (!control || typeof control.token !== 'string' || !control.token) throw new Error('no token');
  return control.token;
}

function post(path, body, bearer) {
  return new Promise((resolve) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port: CONTROLLER_PORT, path, method: 'POST',
      headers: { 'Authorization': 'Bearer ' + bearer, 'Content-Type': 'application/json',
        'Content-Length': data.length },
    }, (res) => {
      const parts = [];
      let size = 0;
      res.on('data', (chunk) => {
        if (size < 4096) parts.push(chunk);
        size += chunk.length;
      });
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(parts).toString('utf8') }));
      res.on('error', () => resolve({ status: 0, text: 'browser controller unavailable' }));
    });
    req.setTimeout(TIMEOUT_MS, () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({
      status: 0, text: e.message === 'timeout' ? 'browser controller timeout' : 'browser controller unavailable' }));
    req.end(data);
  });
}

async function main() {
  const raw = await readRequest();
  if (raw === null) return refuse('request too large');
  let request;
  try {
    request = JSON.parse(raw.toString('utf8'));
  } catch {
    return refuse('invalid relay request');
  }
  if (!request || typeof request !== 'object' || Array.isArray(request)) return refuse('invalid relay request');
  if (!PATHS.has(request.path)) return refuse('invalid relay path');
  let bearer;
  try {
    bearer = token();
  } catch {
    return refuse('browser controller unavailable');
  }
  const body = { url: text(request.url), login: text(request.login) };
  if (text(request.route)) body.route = text(request.route);
  if (text(request.account)) body.account = text(request.account);
  const reply = await post(request.path, body, bearer);
  if (reply.status >= 200 && reply.status < 300) return answer('OK', 0);
  answer('ERR:' + reply.status + ' ' + collapse(reply.text), 1);
}

main().catch(() => refuse('relay failed'));
