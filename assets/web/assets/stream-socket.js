// What the page's WebSocket streams into the guest share: the address of a
// stream route on the page's own service, and the pause before a stream
// that ended is opened again (1.5 s, doubling on each attempt up to 30 s).
//
// A WebSocket cannot carry the connection header that names the desktop
// entry's connection (session.js), so a page bound to one names it in the
// address instead, as the query parameter "connection".
import { boundConnection } from './session.js';

export const FIRST_RETRY_MS = 1500;
export const LAST_RETRY_MS = 30000;

// path with the page's bound connection added as its "connection" query
// parameter; path unchanged when the page is bound to none.
export function withConnectionQuery(win, path) {
  const id = boundConnection(win);
  if (!id) return path;
  const hash = path.indexOf('#');
  const head = hash < 0 ? path : path.slice(0, hash);
  const tail = hash < 0 ? '' : path.slice(hash);
  const sep = head.includes('?') ? '&' : '?';
  return `${head}${sep}connection=${encodeURIComponent(id)}${tail}`;
}

// The ws: or wss: address of path on the page's own host, naming the
// page's bound connection.
export function socketURL(win, path) {
  const loc = win.location;
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}${withConnectionQuery(win, path)}`;
}

// The pause before reopening after `failures` ended streams in a row.
export function retryDelay(failures) {
  return Math.min(LAST_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.max(0, failures - 1));
}
