// The phone browsers' network: a loopback HTTP proxy through which every
// connection of a phone browser goes (pages, redirects and subresources).
// Each host is resolved by the guest resolver to IPv4 addresses, the first
// address outside the private and reserved ranges is taken, and the
// connection goes to that address only, so that a name cannot be made to
// point somewhere else between the check and the connection. The guest's
// network gate still applies to what leaves.
import dns from 'node:dns';
import http from 'node:http';
import net from 'node:net';

export const NOT_PUBLIC = '手机浏览器仅支持公网 HTTP 或 HTTPS 网址';
const MAX_URL = 16384;

// [first address, prefix length] of the refused IPv4 ranges.
const REFUSED = [
  ['0.0.0.0', 8], ['10.0.0.0', 8], ['100.64.0.0', 10], ['127.0.0.0', 8], ['169.254.0.0', 16],
  ['172.16.0.0', 12], ['192.0.0.0', 24], ['192.0.2.0', 24], ['192.88.99.0', 24], ['192.168.0.0', 16],
  ['198.18.0.0', 15], ['198.51.100.0', 24], ['203.0.113.0', 24], ['224.0.0.0', 4], ['240.0.0.0', 4],
];

function toNumber(ip) {
  return ip.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

// Whether an IPv4 address is public: outside every refused range.
export function publicIPv4(ip) {
  if (net.isIPv4(ip) !== true) return false;
  const n = toNumber(ip);
  return !REFUSED.some(([base, bits]) => {
    const size = 2 ** (32 - bits);
    const start = toNumber(base);
    return n >= start && n < start + size;
  });
}

function localName(host) {
  const h = host.toLowerCase().replace(/\.$/, '');
  return h === 'localhost' || h.endsWith('.localhost') || h.endsWith('.local') || h.endsWith('.internal')
    || h === 'home.arpa' || h.endsWith('.home.arpa');
}

function failure(message, status) {
  const err = new Error(message);
  err.status = status;
  return err;
}

// The address rule of a phone browser: http or https, at most 16384
// characters, no user information, and a host that is a public IPv4
// address or a dotted DNS name outside the local names.
export function checkPhoneAddress(address) {
  let url;
  try {
    if (typeof address !== 'string' || address.length === 0 || address.length > MAX_URL) throw new Error();
    url = new URL(address);
  } catch {
    throw failure(NOT_PUBLIC, 403);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) {
    throw failure(NOT_PUBLIC, 403);
  }
  const host = url.hostname;
  if (host.startsWith('[')) throw failure(NOT_PUBLIC, 403);
  if (net.isIPv4(host)) {
    if (!publicIPv4(host)) throw failure(NOT_PUBLIC, 403);
  } else if (!/^[a-z0-9-]+(\.[a-z0-9-]+)+\.?$/i.test(host) || localName(host) || /^[0-9.]+$/.test(host)) {
    throw failure(NOT_PUBLIC, 403);
  }
  return url.href;
}

function guestResolver() {
  const resolver = new dns.promises.Resolver({ timeout: 5000, tries: 2 });
  return (host) => resolver.resolve4(host);
}

// Resolves a host to the one public address a connection may use.
export async function pinnedAddress(host, resolve, allow) {
  const bare = host.replace(/^\[|\]$/g, '');
  if (net.isIP(bare)) {
    if (net.isIPv4(bare) && allow(bare)) return bare;
    throw failure(NOT_PUBLIC, 403);
  }
  if (localName(bare)) throw failure(NOT_PUBLIC, 403);
  let addresses;
  try {
    addresses = await resolve(bare);
  } catch {
    throw failure('name not resolved', 502);
  }
  const found = (addresses || []).find((a) => net.isIPv4(a) && allow(a));
  if (!found) throw failure(NOT_PUBLIC, 403);
  return found;
}

// Starts the proxy on a free loopback port. options.resolve (host ->
// IPv4 addresses) and options.allow (address -> bool) are for tests; the
// guest always uses the guest resolver and the refusals above.
export function startPhoneProxy(options = {}) {
  const resolve = options.resolve || guestResolver();
  const allow = options.allow || publicIPv4;
  const server = http.createServer(async (req, res) => {
    let url;
    try {
      url = new URL(req.url);
      if (url.protocol !== 'http:') throw new Error();
    } catch {
      res.writeHead(400, { 'Content-Type': 'text/plain' });
      res.end('bad proxy request');
      return;
    }
    let address;
    try {
      address = await pinnedAddress(url.hostname, resolve, allow);
    } catch {
      // The browser shows its own error page for a dropped connection.
      req.socket.destroy();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-connection'];
    delete headers['proxy-authorization'];
    const upstream = http.request({ host: address, port: url.port || 80, method: req.method,
      path: url.pathname + url.search, headers, setHost: false }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(upstream);
  });
  server.on('connect', async (req, client, head) => {
    client.on('error', () => {});
    const m = /^(\[[^\]]+\]|[^:]+):(\d{1,5})$/.exec(req.url || '');
    if (!m) {
      client.end('HTTP/1.1 400 Bad Request\r\n\r\n');
      return;
    }
    let address;
    try {
      address = await pinnedAddress(m[1], resolve, allow);
    } catch (e) {
      client.end((e.status === 403 ? 'HTTP/1.1 403 Forbidden' : 'HTTP/1.1 502 Bad Gateway') + '\r\n\r\n');
      return;
    }
    const remote = net.connect(Number(m[2]), address, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) remote.write(head);
      client.pipe(remote);
      remote.pipe(client);
    });
    remote.on('error', () => client.destroy());
    client.on('close', () => remote.destroy());
  });
  return new Promise((resolveStart, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolveStart({ port: server.address().port, server, close: () => server.close() });
    });
  });
}
