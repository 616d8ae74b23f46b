// The phone browser frame benchmark's node side (see phone_browser.py).
//
// Ours: the browser controller on a free loopback port; the median time of
// POST /phone-browser/frame for a 390x844 phone browser (capture at JPEG
// quality 70, the SHA-256 frame tag, Base64 JSON over HTTP). The
// reference: a second Chromium started the same way (the same arguments and
// a phone network proxy with the same policy) shows the same content, and a
// minimal pipe client times a bare Page.captureScreenshot (JPEG, quality
// 70) of the same viewport, in the same run. The phone network refuses local
// addresses, so both show the error page of the same refused address.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { startController } from '/usr/local/lib/browser-agent.mjs';
import { startPhoneProxy } from '/usr/local/lib/browser-phone-network.mjs';

const SCRATCH = process.env.AGENT_SCRATCH;
const LIB = process.env.AGENT_LIB;
const RUNS = Number(process.env.PHONE_BENCH_RUNS || '30');
const GOAL = 1.3;
const WIDTH = 390;
const HEIGHT = 844;
const ADDRESS = 'http://bench.example/';
const TOKEN = crypto.randomBytes(32).toString('hex');
const sandbox = process.getuid() === 0 ? ['--no-sandbox'] : [];
// The name resolves to a loopback address, which the guest's policy refuses.
const proxyOptions = { resolve: async () => ['127.0.0.1'] };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const now = () => Number(process.hrtime.bigint()) / 1e6;

function post(port, pathname, body) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: pathname, agent: keepAlive,
      headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json', 'Content-Length': data.length } },
    (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}
const keepAlive = new http.Agent({ keepAlive: true, maxSockets: 1 });

// A minimal DevTools client on a Chromium's pipe: JSON messages ended by NUL.
function pipeClient(child) {
  const pending = new Map();
  let next = 1;
  let buffer = Buffer.alloc(0);
  child.stdio[4].on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    let end;
    while ((end = buffer.indexOf(0)) >= 0) {
      const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
      buffer = buffer.subarray(end + 1);
      const waiter = message.id !== undefined && pending.get(message.id);
      if (waiter) {
        pending.delete(message.id);
        if (message.error) waiter.reject(new Error(message.error.message));
        else waiter.resolve(message.result);
      }
    }
  });
  return (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });
}

async function reference() {
  const proxy = await startPhoneProxy(proxyOptions);
  const folder = fs.mkdtempSync(path.join(SCRATCH, 'reference-'));
  const args = ['--headless=new', '--remote-debugging-pipe', '--user-data-dir=' + path.join(folder, 'chromium'),
    '--no-first-run', '--no-default-browser-check', '--proxy-server=http://127.0.0.1:' + proxy.port,
    '--proxy-bypass-list=<-loopback>', '--disable-background-networking', '--hide-scrollbars', ...sandbox,
    'about:blank'];
  const child = spawn('/usr/bin/chromium', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  try {
    const call = pipeClient(child);
    await call('Browser.getVersion');
    const { targetInfos } = await call('Target.getTargets');
    const page = targetInfos.find((t) => t.type === 'page');
    const { sessionId } = await call('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    await call('Page.enable', {}, sessionId);
    await call('Emulation.setDeviceMetricsOverride', { width: WIDTH, height: HEIGHT, deviceScaleFactor: 1, mobile: true },
      sessionId);
    await call('Page.navigate', { url: ADDRESS }, sessionId);
    await sleep(1500);
    const times = [];
    let bytes = 0;
    for (let i = 0; i < RUNS + 3; i++) {
      const start = now();
      const shot = await call('Page.captureScreenshot', { format: 'jpeg', quality: 70 }, sessionId);
      if (i >= 3) times.push(now() - start);
      bytes = shot.data.length;
    }
    return { median: median(times), bytes };
  } finally {
    child.kill('SIGKILL');
    proxy.close();
  }
}

async function ours() {
  const controlFile = path.join(SCRATCH, 'browser-control.json');
  fs.writeFileSync(controlFile, JSON.stringify({ token: TOKEN }));
  const controller = await startController({
    port: 0, controlFile, profileDir: path.join(SCRATCH, 'profile'), splitDir: LIB + 'tolv-split',
    homepageFile: path.join(SCRATCH, 'homepage.json'), downloadsDir: path.join(SCRATCH, 'Downloads'),
    uploadsDir: path.join(SCRATCH, 'uploads'), accountCookiesDir: path.join(SCRATCH, 'cookies'),
    density: { file: path.join(SCRATCH, 'xsettingsd.conf') }, extraArgs: [...sandbox, '--disable-gpu'],
    phone: { dir: path.join(SCRATCH, 'phones'), extraArgs: sandbox, proxy: proxyOptions },
  });
  try {
    const port = controller.boundPort;
    const id = crypto.randomUUID();
    const opened = await post(port, '/phone-browser/open', { id, profile: 'c'.repeat(64), width: WIDTH, height: HEIGHT,
      url: ADDRESS });
    if (opened.status !== 200) throw new Error('phone browser open: ' + JSON.stringify(opened.json));
    await sleep(1500);
    const times = [];
    let bytes = 0;
    for (let i = 0; i < RUNS + 3; i++) {
      const start = now();
      const frame = await post(port, '/phone-browser/frame', { id });
      if (frame.status !== 200 || !frame.json.image) throw new Error('phone browser frame: ' + JSON.stringify(frame.json));
      if (i >= 3) times.push(now() - start);
      bytes = frame.json.image.length;
    }
    await post(port, '/phone-browser/close', { id });
    return { median: median(times), bytes };
  } finally {
    await controller.stop();
    keepAlive.destroy();
  }
}

const a = await ours();
const b = await reference();
process.stdout.write(`phone browser frame (${WIDTH}x${HEIGHT}, JPEG quality 70, ${RUNS} frames): ` +
  `/phone-browser/frame ${a.median.toFixed(2)} ms (${a.bytes} Base64 bytes), ` +
  `bare Page.captureScreenshot ${b.median.toFixed(2)} ms (${b.bytes} Base64 bytes), ` +
  `ratio ${(a.median / b.median).toFixed(2)} (goal <= ${GOAL})\n`);
process.exit(0);
