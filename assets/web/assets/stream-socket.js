// What the page's WebSocket streams into the guest share: the address of a
// stream route on the page's own service, and the pause before a stream
// that ended is opened again (1.5 s, doubling on each attempt up to 30 s).

export const FIRST_RETRY_MS = 1500;
export const LAST_RETRY_MS = 30000;

// The ws: or wss: address of path on the page's own host.
export function socketURL(win, path) {
  const loc = win.location;
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}${path}`;
}

// The pause before reopening after `failures` ended streams in a row.
export function retryDelay(failures) {
  return Math.min(LAST_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.max(0, failures - 1));
}
