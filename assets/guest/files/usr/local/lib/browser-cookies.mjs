// Cookies of the guest browser.
//
// The cookie manager of the workbench lists, shows, sets and deletes the
// cookies of a tab's site or of all sites of its browser context; a cookie
// is named by its key, the SHA-256 over its name, domain, path and
// partition. Values are only sent by "details".
//
// Account logins keep their cookies between logins in one sealed file per
// account (24 lower-case hexadecimal digits) in a folder of mode 0700:
// AES-256-GCM with a 12-byte nonce in front and the tag at the end, under
// the 32-byte key file .key (0600), which is created exclusively on first
// use. Nothing here logs a cookie.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const ACCOUNT_COOKIES_DIR = '/home/tolv-browser/.local/share/workbench/login-cookies';
const ACCOUNT = /^[0-9a-f]{24}$/;
const KEY = /^[0-9a-f]{64}$/;
const PAGE_SIZE = 50;
const MAX_SEALED = 4 * 1024 * 1024;
const MODES = new Set(['list', 'details', 'delete', 'delete-selected', 'clear', 'set']);

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

export function cookieKey(cookie) {
  const partition = cookie.partitionKey ? JSON.stringify(cookie.partitionKey) : '';
  return crypto.createHash('sha256')
    .update([cookie.name || '', cookie.domain || '', cookie.path || '', partition].join('\0'))
    .digest('hex');
}

// The sealed per-account store that LoginBrowser loads and saves.
export class AccountCookies {
  constructor(dir = ACCOUNT_COOKIES_DIR) {
    this.dir = dir;
  }

  folder() {
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    const st = fs.lstatSync(this.dir);
    if (!st.isDirectory()) throw failure('授权账号无效');
    if ((st.mode & 0o777) !== 0o700) fs.chmodSync(this.dir, 0o700);
    return this.dir;
  }

  key() {
    const file = path.join(this.folder(), '.key');
    let fd;
    try {
      fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
        fs.constants.O_NOFOLLOW, 0o600);
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      const rd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      try {
        const key = Buffer.alloc(33);
        const n = fs.readSync(rd, key, 0, 33, 0);
        if (n !== 32) throw new Error('cookie key file is damaged');
        return key.subarray(0, 32);
      } finally {
        fs.closeSync(rd);
      }
    }
    try {
      const key = crypto.randomBytes(32);
      fs.writeSync(fd, key);
      fs.fsyncSync(fd);
      return key;
    } finally {
      fs.closeSync(fd);
    }
  }

  fileOf(account) {
    if (typeof account !== 'string' || !ACCOUNT.test(account)) throw failure('授权账号无效');
    return path.join(this.folder(), account);
  }

  async load(account) {
    const file = this.fileOf(account);
    let sealed;
    try {
      const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      try {
        if (fs.fstatSync(fd).size > MAX_SEALED) return null;
        sealed = fs.readFileSync(fd);
      } finally {
        fs.closeSync(fd);
      }
    } catch (e) {
      if (e.code === 'ENOENT') return null;
      throw e;
    }
    if (sealed.length < 12 + 16) return null;
    try {
      const decipher = crypto.createDecipheriv('aes-256-gcm', this.key(), sealed.subarray(0, 12));
      decipher.setAAD(Buffer.from(account));
      decipher.setAuthTag(sealed.subarray(sealed.length - 16));
      const plain = Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
      const cookies = JSON.parse(plain.toString('utf8'));
      return Array.isArray(cookies) ? cookies : null;
    } catch {
      return null; // a file sealed under another key or changed: no cookies
    }
  }

  async save(account, cookies) {
    const file = this.fileOf(account);
    const nonce = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', this.key(), nonce);
    cipher.setAAD(Buffer.from(account));
    const body = Buffer.concat([cipher.update(JSON.stringify(cookies || []), 'utf8'), cipher.final()]);
    const temp = file + '.' + crypto.randomBytes(6).toString('hex') + '.tmp';
    const fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
      fs.constants.O_NOFOLLOW, 0o600);
    try {
      fs.writeSync(fd, Buffer.concat([nonce, body, cipher.getAuthTag()]));
      fs.fsyncSync(fd);
    } catch (e) {
      fs.closeSync(fd);
      fs.rmSync(temp, { force: true });
      throw e;
    }
    fs.closeSync(fd);
    fs.renameSync(temp, file);
  }

  async remove(account) {
    fs.rmSync(this.fileOf(account), { force: true });
  }
}

function summary(cookie) {
  const out = { key: cookieKey(cookie), name: cookie.name, domain: cookie.domain, path: cookie.path,
    secure: !!cookie.secure, httpOnly: !!cookie.httpOnly, session: !!cookie.session, size: cookie.size || 0 };
  if (cookie.sameSite) out.sameSite = cookie.sameSite;
  if (!cookie.session && typeof cookie.expires === 'number' && cookie.expires > 0) out.expires = cookie.expires;
  if (cookie.partitionKey) out.partitioned = true;
  return out;
}

// Whether a cookie domain is the page's host or one of its parent domains.
function domainOfPage(domain, host) {
  const bare = domain.startsWith('.') ? domain.slice(1) : domain;
  if (!bare || bare.includes('..')) return false;
  return host === bare || host.endsWith('.' + bare);
}

function siteCookie(cookie, host) {
  return domainOfPage(cookie.domain || '', host);
}

// One cookies request for the tab `tab` ({id, url, login, incognito}) in
// the browser context `contextId` (undefined for the default one). `call`
// is the browser's protocol call; `tabCall(method, params)` one into the
// tab's own session.
export async function cookiesAction(body, tab, contextId, call, tabCall) {
  const mode = body.mode || 'list';
  const scope = body.scope || 'site';
  if (!MODES.has(mode) || (scope !== 'site' && scope !== 'all')) throw failure('Cookie 操作无效');
  if (!tab) throw failure('网页已切换，请重新打开 Cookie 管理');
  if (tab.login) throw failure('当前标签不可管理 Cookie');
  let host = '';
  try {
    const url = new URL(tab.url);
    if (url.protocol === 'http:' || url.protocol === 'https:') host = url.hostname;
  } catch {
    // no site
  }
  if (scope === 'site' && !host) throw failure('当前页面没有网站 Cookie，请选择所有网站');
  const params = contextId ? { browserContextId: contextId } : {};
  const { cookies: all } = await call('Storage.getCookies', params);
  const query = String(body.query || '').trim().toLowerCase();
  const matched = all.filter((c) => (scope === 'all' || siteCookie(c, host))
    && (!query || c.name.toLowerCase().includes(query) || c.domain.toLowerCase().includes(query)))
    .sort((a, b) => a.domain.localeCompare(b.domain) || a.name.localeCompare(b.name) || a.path.localeCompare(b.path));
  const byKey = new Map(matched.map((c) => [cookieKey(c), c]));
  const remove = async (c) => {
    const params = { name: c.name, domain: c.domain, path: c.path };
    if (c.partitionKey) params.partitionKey = c.partitionKey;
    await tabCall('Network.deleteCookies', params);
  };
  switch (mode) {
    case 'list': {
      const page = Number.isInteger(body.page) && body.page > 0 ? body.page : 0;
      const items = matched.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE).map(summary);
      return { cookies: items, total: matched.length, page, pageSize: PAGE_SIZE, site: host };
    }
    case 'details': {
      const c = byKey.get(body.cookieKey);
      if (!c) throw failure('Cookie 操作无效');
      return { cookie: { ...summary(c), value: c.value } };
    }
    case 'delete': {
      const c = byKey.get(body.cookieKey);
      if (!c) throw failure('Cookie 操作无效');
      await remove(c);
      return { ok: true, deleted: 1 };
    }
    case 'delete-selected': {
      const keys = Array.isArray(body.cookieKeys) ? body.cookieKeys : [];
      if (!keys.length) throw failure('请选择要删除的 Cookie');
      if (!keys.every((k) => typeof k === 'string' && KEY.test(k))) throw failure('Cookie 操作无效');
      let deleted = 0;
      for (const k of keys) {
        const c = byKey.get(k);
        if (c) {
          await remove(c);
          deleted += 1;
        }
      }
      return { ok: true, deleted };
    }
    case 'clear': {
      for (const c of matched) await remove(c);
      return { ok: true, deleted: matched.length };
    }
    default: {
      const c = body.cookie;
      if (!c || typeof c !== 'object' || !host) throw failure('Cookie 操作无效');
      if (!domainOfPage(String(c.domain || ''), host)) throw failure('只能为当前网站的主机名或其上级域名设置 Cookie');
      if (body.cookieKey) {
        const old = byKey.get(body.cookieKey);
        if (old) await remove(old);
      }
      const cookie = { name: String(c.name), value: String(c.value ?? ''), domain: String(c.domain),
        path: String(c.path || '/'), secure: !!c.secure, httpOnly: !!c.httpOnly };
      if (c.sameSite) cookie.sameSite = c.sameSite;
      if (typeof c.expires === 'number' && c.expires > 0) cookie.expires = c.expires;
      const set = await tabCall('Network.setCookie', cookie);
      if (set && set.success === false) throw failure('Cookie 操作无效');
      return { ok: true, key: cookieKey(cookie) };
    }
  }
}
