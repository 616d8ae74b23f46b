// Uploads into the guest browser. A page's file chooser becomes an upload
// window; the workbench streams each file into a new private file in the
// window's own folder, then finishes the window, which hands the files to
// the page's file input, or cancels it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const UPLOADS_DIR = '/home/tolv-browser/.cache/workbench/uploads';
export const MAX_FILE = 2 * 1024 * 1024 * 1024;
const MAX_FILES = 100;

export const TOO_LARGE = '每个文件不能超过 2 GB';
export const NO_WINDOW = '上传窗口已关闭或网页已刷新，请重新点击网页的上传按钮';
export const BAD_NAME = '文件名无效';
export const TOO_MANY = '请选择允许数量的文件';
export const CANCELED = '上传已取消';

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// 1 to 255 bytes, a bare name without slash, backslash or control
// characters, and not "." or "..".
export function validUploadName(name) {
  if (typeof name !== 'string' || name === '.' || name === '..') return false;
  const size = Buffer.byteLength(name, 'utf8');
  if (size < 1 || size > 255) return false;
  // eslint-disable-next-line no-control-regex
  return !/[/\\\u0000-\u001f\u007f]/.test(name) && !name.includes('\ufffd');
}

export class Uploads {
  constructor(dir = UPLOADS_DIR) {
    this.dir = dir;
    this.windows = new Map(); // id -> {id, tabId, multiple, kind, backendNodeId, files, busy, folder}
  }

  list() {
    return [...this.windows.values()].map((w) => ({ id: w.id, tabId: w.tabId, multiple: w.multiple, kind: w.kind }));
  }

  // kind: "chooser" (a page's file chooser, its input's backendNodeId),
  // "drop" (files dropped at point, page coordinates) or "paste" (files
  // pasted into the focused element).
  open(tabId, { multiple = false, kind = 'chooser', backendNodeId, frameId, point } = {}) {
    // One window per tab: a new chooser replaces the old one.
    for (const w of this.windows.values()) if (w.tabId === tabId) this.drop(w.id);
    const id = crypto.randomUUID();
    this.windows.set(id, { id, tabId, multiple: !!multiple, kind, backendNodeId, frameId, point, files: [], busy: false,
      folder: null });
    return id;
  }

  get(id) {
    return this.windows.get(id) || null;
  }

  folderOf(w) {
    if (!w.folder) {
      fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
      w.folder = fs.mkdtempSync(path.join(this.dir, 'w-'));
    }
    return w.folder;
  }

  // Receives one file from a request stream; answers {ok, name, size}.
  async receive(id, name, declared, stream) {
    const w = this.windows.get(id);
    if (Number.isFinite(declared) && declared > MAX_FILE) throw failure(TOO_LARGE);
    if (!w) throw failure(NO_WINDOW);
    if (!validUploadName(name)) throw failure(BAD_NAME);
    if (w.busy || w.files.length >= (w.multiple ? MAX_FILES : 1)) throw failure(TOO_MANY);
    w.busy = true;
    const folder = path.join(this.folderOf(w), String(w.files.length));
    fs.mkdirSync(folder, { mode: 0o700 });
    const file = path.join(folder, name);
    const fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
      fs.constants.O_NOFOLLOW, 0o600);
    let size = 0;
    try {
      for await (const chunk of stream) {
        if (!this.windows.has(id)) throw failure(CANCELED);
        size += chunk.length;
        if (size > MAX_FILE) throw failure(TOO_LARGE);
        let off = 0;
        while (off < chunk.length) off += fs.writeSync(fd, chunk, off);
      }
      fs.closeSync(fd);
    } catch (e) {
      try { fs.closeSync(fd); } catch { /* closed */ }
      fs.rmSync(folder, { recursive: true, force: true });
      w.busy = false;
      throw e.status ? e : failure(CANCELED);
    }
    w.busy = false;
    if (!this.windows.has(id)) {
      fs.rmSync(folder, { recursive: true, force: true });
      throw failure(CANCELED);
    }
    w.files.push(file);
    return { ok: true, name, size };
  }

  // Takes a window out for finishing: the files are the caller's.
  take(id) {
    const w = this.windows.get(id);
    if (!w) throw failure(NO_WINDOW);
    if (w.busy) throw failure(TOO_MANY);
    this.windows.delete(id);
    return w;
  }

  drop(id) {
    const w = this.windows.get(id);
    if (!w) return false;
    this.windows.delete(id);
    if (w.folder) fs.rmSync(w.folder, { recursive: true, force: true });
    return true;
  }

  // A tab navigated or closed: its windows end.
  tabGone(tabId) {
    let changed = false;
    for (const w of [...this.windows.values()]) if (w.tabId === tabId) changed = this.drop(w.id) || changed;
    return changed;
  }

  // The folder of finished windows, removed once the page has its files.
  release(w, delayMs = 10 * 60 * 1000) {
    if (!w.folder) return;
    const t = setTimeout(() => fs.rmSync(w.folder, { recursive: true, force: true }), delayMs);
    t.unref?.();
  }
}
