// Browser extensions: listed, enabled or disabled and their options opened
// through the browser-panes extension; removed over the debugging pipe;
// installed from an uploaded ZIP (at most 32 MiB), which
// browser-extension-archive.py unpacks into a new staging folder before the
// browser loads it. Extension ids are 32 letters a to p.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const MAX_ZIP = 32 * 1024 * 1024;
export const ZIP_TOO_LARGE = '扩展 ZIP 不能超过 32 MB';
export const NO_EXTENSION = '扩展不存在';
export const NO_OPTIONS = '此扩展没有设置页';
export const EXTENSIONS_DIR = '/home/tolv-browser/.local/share/workbench/extensions';
const ARCHIVE = '/usr/local/lib/browser-extension-archive.py';
const ID = /^[a-p]{32}$/;

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

function runArchive(zip, parent, program) {
  return new Promise((resolve) => {
    const child = spawn('/usr/bin/python3', ['-I', program, zip, parent], { stdio: ['ignore', 'pipe', 'ignore'] });
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.on('error', () => resolve({ error: '扩展包读取失败，请选择有效的扩展 ZIP' }));
    child.on('close', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      } catch {
        resolve({ error: '扩展包读取失败，请选择有效的扩展 ZIP' });
      }
    });
  });
}

export class Extensions {
  // extensionCall(expression) runs in the panes extension's control page.
  constructor(call, extensionCall, options = {}) {
    this.call = call;
    this.extensionCall = extensionCall;
    this.dir = options.dir || EXTENSIONS_DIR;
    this.archive = options.archive || ARCHIVE;
    this.installing = new Map(); // upload id -> abort flag
  }

  async action(body) {
    const mode = body.mode || 'list';
    const id = typeof body.id === 'string' ? body.id : '';
    if (mode === 'list') return { extensions: await this.extensionCall('tolv.extensions.list()') };
    if (mode !== 'list' && mode !== 'cancel' && !ID.test(id)) throw failure(NO_EXTENSION);
    if (mode === 'enable' || mode === 'disable' || mode === 'set-enabled') {
      const enabled = mode === 'set-enabled' ? !!body.enabled : mode === 'enable';
      return { extension: await this.extensionCall('tolv.extensions.setEnabled(' + JSON.stringify(id) + ', ' +
        enabled + ')') };
    }
    if (mode === 'remove') {
      await this.extensionCall('tolv.extensions.exists(' + JSON.stringify(id) + ')');
      await this.call('Extensions.uninstall', { id });
      return { ok: true };
    }
    if (mode === 'options') {
      // Only the extension's own page opens.
      const { url } = await this.extensionCall('tolv.extensions.options(' + JSON.stringify(id) + ')');
      if (typeof url !== 'string' || !url.startsWith('chrome-extension://' + id + '/')) throw failure(NO_OPTIONS);
      return { url };
    }
    if (mode === 'cancel') {
      const upload = this.installing.get(String(body.upload || ''));
      if (upload) upload.canceled = true;
      return { ok: true, canceled: !!upload };
    }
    throw failure('Unknown browser action', 404);
  }

  // Receives a ZIP from a request stream and installs it.
  async upload(req, declared, uploadId) {
    if (Number.isFinite(declared) && declared > MAX_ZIP) throw failure(ZIP_TOO_LARGE, 413);
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    const work = fs.mkdtempSync(path.join(this.dir, '.upload-'));
    const token = { canceled: false };
    const key = uploadId || crypto.randomUUID();
    this.installing.set(key, token);
    try {
      const zip = path.join(work, 'extension.zip');
      const fd = fs.openSync(zip, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
      let size = 0;
      try {
        for await (const chunk of req) {
          size += chunk.length;
          if (size > MAX_ZIP) throw failure(ZIP_TOO_LARGE, 413);
          let off = 0;
          while (off < chunk.length) off += fs.writeSync(fd, chunk, off);
        }
      } finally {
        fs.closeSync(fd);
      }
      const staged = await runArchive(zip, work, this.archive);
      if (!staged.directory) throw failure(staged.error || '扩展包读取失败，请选择有效的扩展 ZIP');
      if (token.canceled) throw failure('扩展安装已取消');
      // The unpacked folder stays while the extension is installed.
      const home = path.join(this.dir, crypto.randomBytes(8).toString('hex'));
      fs.renameSync(work, home);
      const folder = path.join(home, path.relative(work, staged.directory));
      let loaded;
      try {
        loaded = await this.call('Extensions.loadUnpacked', { path: folder });
      } catch (e) {
        fs.rmSync(home, { recursive: true, force: true });
        throw failure('扩展安装失败：' + String(e.message || e).slice(0, 200));
      }
      return { ok: true, id: loaded.id };
    } finally {
      this.installing.delete(key);
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
}
