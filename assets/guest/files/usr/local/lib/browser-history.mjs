// The phone browsers' history: per phone profile the file history.json in
// the profile's folder, at most 500 entries, newest visit first, each with
// id, url, title (at most 300 characters), lastVisitTime (milliseconds
// since the Unix epoch) and visitCount. Requests of one profile run one at
// a time. (The desktop browser's own history is the browser's, reached
// through the browser-panes extension.)
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const MAX_ENTRIES = 500;
const MAX_TITLE = 300;
const SAME_VISIT_MS = 5000;
const PROFILE = /^[0-9a-f]{64}$/;
const RANGES = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3 };
export const BAD_PROFILE = '手机浏览器资料无效';

function failure(message, status = 400) {
  const err = new Error(message);
  err.status = status;
  return err;
}

export class PhoneHistory {
  // folderOf(profile) gives the profile's folder.
  constructor(folderOf, now = () => Date.now()) {
    this.folderOf = folderOf;
    this.now = now;
    this.queues = new Map();
  }

  // Runs f after the profile's earlier requests.
  serial(profile, f) {
    if (typeof profile !== 'string' || !PROFILE.test(profile)) return Promise.reject(failure(BAD_PROFILE));
    const before = this.queues.get(profile) || Promise.resolve();
    const run = before.catch(() => {}).then(f);
    const tail = run.catch(() => {});
    this.queues.set(profile, tail);
    tail.then(() => { if (this.queues.get(profile) === tail) this.queues.delete(profile); });
    return run;
  }

  file(profile) {
    return path.join(this.folderOf(profile), 'history.json');
  }

  read(profile) {
    try {
      const fd = fs.openSync(this.file(profile), fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
      try {
        const value = JSON.parse(fs.readFileSync(fd, 'utf8'));
        return Array.isArray(value) ? value.filter((e) => e && typeof e.url === 'string') : [];
      } finally {
        fs.closeSync(fd);
      }
    } catch {
      return [];
    }
  }

  write(profile, entries) {
    const dir = this.folderOf(profile);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const temp = path.join(dir, '.history-' + crypto.randomBytes(6).toString('hex'));
    fs.writeFileSync(temp, JSON.stringify(entries.slice(0, MAX_ENTRIES)), { mode: 0o600, flag: 'wx' });
    fs.renameSync(temp, this.file(profile));
  }

  // A visit seen in a frame (the caller records only public addresses).
  record(profile, url, title) {
    return this.serial(profile, () => {
      const entries = this.read(profile);
      const now = this.now();
      const cut = String(title || '').slice(0, MAX_TITLE);
      const at = entries.findIndex((e) => e.url === url);
      let entry;
      if (at >= 0) {
        [entry] = entries.splice(at, 1);
        if (now - entry.lastVisitTime >= SAME_VISIT_MS) entry.visitCount = (entry.visitCount || 0) + 1;
        entry.title = cut;
        entry.lastVisitTime = now;
      } else {
        entry = { id: crypto.randomBytes(8).toString('hex'), url, title: cut, lastVisitTime: now, visitCount: 1 };
      }
      entries.unshift(entry);
      this.write(profile, entries);
      return entry;
    });
  }

  // One history request: list, delete or clear.
  request(profile, body = {}) {
    return this.serial(profile, () => {
      const mode = body.mode || 'list';
      const entries = this.read(profile);
      if (mode === 'list') {
        const limit = Number.isInteger(body.limit) && body.limit > 0 ? Math.min(body.limit, MAX_ENTRIES) : 100;
        const start = Number(body.startTime) || 0;
        const end = Number(body.endTime) || 0;
        const query = String(body.query || '').toLowerCase();
        const items = entries.filter((e) => (!start || e.lastVisitTime >= start) && (!end || e.lastVisitTime <= end)
          && (!query || (e.title + ' ' + e.url).toLowerCase().includes(query)));
        return { items: items.slice(0, limit) };
      }
      if (mode === 'delete') {
        if (typeof body.url !== 'string' || !body.url) throw failure('历史记录地址无效');
        this.write(profile, entries.filter((e) => e.url !== body.url));
        return { ok: true };
      }
      if (mode === 'clear') {
        const range = body.range || 'all';
        if (range === 'all') {
          this.write(profile, []);
        } else if (RANGES[range]) {
          const since = this.now() - RANGES[range];
          this.write(profile, entries.filter((e) => e.lastVisitTime < since));
        } else {
          throw failure('清除范围无效');
        }
        return { ok: true };
      }
      throw failure('历史记录操作无效');
    });
  }
}
