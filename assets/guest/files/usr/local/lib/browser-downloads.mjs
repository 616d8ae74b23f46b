// The guest browser's downloads. Chromium stages every download in the
// browser account's Downloads folder under its GUID; a finished one is
// published into the workspace's Downloads folder by the root helper
// save-download. At most 50 records are kept, at most 50 may be active and
// 50 recoverable (failed with their staged bytes still there). Terminal
// states are saved, failed and canceled.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const DOWNLOADS_DIR = '/home/tolv-browser/Downloads';
export const SAVE_DOWNLOAD = '/usr/local/libexec/save-download';
export const UNAVAILABLE = '下载源文件不可用或尚未完成';
const MAX_HISTORY = 50;
const MAX_ACTIVE = 50;
const MAX_RECOVERABLE = 50;
const GUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const TERMINAL = new Set(['saved', 'failed', 'canceled']);

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// A plain file name for a suggested name; "download" when nothing is left.
export function downloadName(suggested) {
  // eslint-disable-next-line no-control-regex
  let name = String(suggested || '').replace(/[/\\\u0000-\u001f\u007f]/g, '_').trim();
  if (name === '.' || name === '..') name = '';
  while (Buffer.byteLength(name, 'utf8') > 255) name = name.slice(0, -1);
  return name || 'download';
}

// Runs save-download through sudo; resolves to its JSON answer.
export function runSaveDownload(guid, name, program = ['sudo', '-n', SAVE_DOWNLOAD]) {
  return new Promise((resolve) => {
    const [cmd, ...args] = program;
    let child;
    try {
      child = spawn(cmd, [...args, guid, name], { stdio: ['ignore', 'pipe', 'ignore'] });
    } catch {
      resolve({ ok: false });
      return;
    }
    const chunks = [];
    let size = 0;
    child.stdout.on('data', (c) => { size += c.length; if (size <= 65536) chunks.push(c); });
    child.on('error', () => resolve({ ok: false }));
    child.on('close', (code) => {
      let value = {};
      try {
        value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        value = {};
      }
      resolve({ ...value, ok: code === 0 && value && value.ok !== false });
    });
  });
}

export class Downloads {
  constructor(options = {}) {
    this.dir = options.dir || DOWNLOADS_DIR;
    this.save = options.save || runSaveDownload;
    this.onChange = options.onChange || (() => {});
    this.records = new Map(); // guid -> record, oldest first
  }

  list() {
    return [...this.records.values()].reverse().map((r) => {
      const out = { id: r.id, name: r.name, state: r.state, receivedBytes: r.receivedBytes,
        totalBytes: r.totalBytes, updatedAt: r.updatedAt };
      if (r.path) out.path = r.path;
      if (r.retryable) out.retryable = true;
      if (r.error) out.error = r.error;
      return out;
    });
  }

  staged(id) {
    return path.join(this.dir, id);
  }

  // Browser.downloadWillBegin; false when the download must be canceled.
  begin(guid, suggested) {
    if (!GUID.test(guid)) return false;
    const active = [...this.records.values()].filter((r) => !TERMINAL.has(r.state)).length;
    if (active >= MAX_ACTIVE) return false;
    this.records.set(guid, { id: guid, name: downloadName(suggested), state: 'downloading', receivedBytes: 0,
      totalBytes: 0, updatedAt: Date.now(), path: '', retryable: false, error: '' });
    this.trim();
    this.onChange();
    return true;
  }

  // Browser.downloadProgress.
  async progress(guid, state, receivedBytes, totalBytes) {
    const r = this.records.get(guid);
    if (!r || TERMINAL.has(r.state)) return;
    r.receivedBytes = receivedBytes || 0;
    r.totalBytes = totalBytes || 0;
    r.updatedAt = Date.now();
    if (state === 'canceled') {
      r.state = 'canceled';
      fs.rmSync(this.staged(guid), { force: true });
      this.onChange();
      return;
    }
    if (state !== 'completed') {
      this.onChange();
      return;
    }
    await this.publish(r);
  }

  async publish(r) {
    r.state = 'saving';
    r.retryable = false;
    r.error = '';
    this.onChange();
    const answer = await this.save(r.id, r.name);
    r.updatedAt = Date.now();
    if (answer.ok && typeof answer.path === 'string') {
      r.state = 'saved';
      r.path = answer.path;
      if (typeof answer.name === 'string') r.name = answer.name;
      if (typeof answer.warning === 'string') r.error = answer.warning;
    } else {
      r.state = 'failed';
      r.error = typeof answer.error === 'string' ? answer.error : '文件尚未保存到本机。检查共享连接和可用空间后可重试。';
      r.retryable = fs.existsSync(this.staged(r.id));
    }
    this.trim();
    this.onChange();
  }

  async retry(id) {
    const r = this.records.get(id);
    if (!r || r.state !== 'failed' || !r.retryable) throw failure(UNAVAILABLE);
    await this.publish(r);
    return { ok: true };
  }

  discard(id) {
    const r = this.records.get(id);
    if (!r) throw failure(UNAVAILABLE);
    if (!TERMINAL.has(r.state)) throw failure(UNAVAILABLE);
    this.records.delete(id);
    fs.rmSync(this.staged(id), { force: true });
    this.onChange();
    return { ok: true };
  }

  // The staged bytes of a download that finished and is not being saved.
  openStaged(id) {
    const r = typeof id === 'string' ? this.records.get(id) : null;
    if (!r || (r.state !== 'failed' && r.state !== 'saved')) throw failure(UNAVAILABLE);
    let fd;
    try {
      fd = fs.openSync(this.staged(id), fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    } catch {
      throw failure(UNAVAILABLE);
    }
    const st = fs.fstatSync(fd);
    if (!st.isFile()) {
      fs.closeSync(fd);
      throw failure(UNAVAILABLE);
    }
    return { fd, size: st.size };
  }

  trim() {
    const recoverable = [...this.records.values()].filter((r) => r.state === 'failed' && r.retryable);
    while (recoverable.length > MAX_RECOVERABLE) {
      const r = recoverable.shift();
      r.retryable = false;
      fs.rmSync(this.staged(r.id), { force: true });
    }
    for (const r of [...this.records.values()]) {
      if (this.records.size <= MAX_HISTORY) break;
      if (!TERMINAL.has(r.state)) continue;
      this.records.delete(r.id);
      if (r.state === 'failed') fs.rmSync(this.staged(r.id), { force: true });
    }
  }
}
