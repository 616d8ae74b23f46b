// The browser's home page, kept as {"url": ...} in the browser account's
// home. A save writes a new owner-only file and renames it over the old
// one; an identical saved file is left untouched.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const HOMEPAGE_FILE = '/home/tolv-browser/.config/workbench/homepage.json';
const MAX_URL = 16384;

function failure(message, status = 400, code) {
  const err = new Error(message);
  err.status = status;
  if (code) err.code = code;
  return err;
}

// The home page must be an http(s) address without credentials.
export function checkHomepage(url) {
  if (typeof url !== 'string' || url.length === 0 || url.length > MAX_URL) {
    throw failure('Only HTTP(S) URLs and supported browser pages are accepted');
  }
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    throw failure('Only HTTP(S) URLs and supported browser pages are accepted');
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') {
    throw failure('Only HTTP(S) URLs and supported browser pages are accepted');
  }
  if (parsed.username || parsed.password) throw failure('Only HTTP(S) URLs without credentials are accepted');
  return parsed.href;
}

export function loadHomepage(file = HOMEPAGE_FILE) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value.url === 'string' ? value.url : '';
  } catch {
    return '';
  }
}

// A full disk is answered 507 with the code "disk_full"; the text keeps
// the system's ENOSPC form.
function diskFull(err) {
  return failure('ENOSPC: no space left on device, cannot save the home page', 507, 'disk_full');
}

export function saveHomepage(url, file = HOMEPAGE_FILE) {
  const href = checkHomepage(url);
  const text = JSON.stringify({ url: href }) + '\n';
  try {
    if (fs.readFileSync(file, 'utf8') === text) return { ok: true, changed: false };
  } catch {
    // no saved page yet
  }
  const dir = path.dirname(file);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const temp = path.join(dir, '.homepage-' + crypto.randomBytes(8).toString('hex'));
  let fd = -1;
  try {
    fd = fs.openSync(temp, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
      fs.constants.O_NOFOLLOW, 0o600);
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = -1;
    fs.renameSync(temp, file);
  } catch (e) {
    if (fd >= 0) fs.closeSync(fd);
    fs.rmSync(temp, { force: true });
    if (e && e.code === 'ENOSPC') throw diskFull(e);
    throw e;
  }
  return { ok: true, changed: true };
}
