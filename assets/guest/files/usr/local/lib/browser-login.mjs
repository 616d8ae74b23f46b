// Login tabs of the guest browser controller.
//
// A login tab opens an official sign-in page in a browser context of its
// own, so that the authorisation stays inside the guest: the host only sees
// the tab's origin under the title "账号授权", never the authorisation query.
// Private logins get a disposable context; a non-private login of an account
// (optionally through the account's route) reuses one context per route and
// account whose cookies are stored when the login finishes.
//
// The module only talks to the browser through the controller's
// browser-protocol call, so it runs against any CDP connection.
import net from 'node:net';

const SETTINGS = { claude_sign_in_hosts: [], identity_provider_hosts: [] }; // filled in by the client

const LOGIN_ID = /^[0-9a-f-]{16,64}$/;
const ID = /^[0-9a-f]{24}$/;
const SIGN_IN_PATHS = ['/login', '/auth', '/oauth', '/sso', '/sso-callback', '/magic-link', '/desktop/authorize',
  '/desktop/callback', '/api/auth'];
// The identity providers in the order of the setting: the single-sign-on
// host, then the OAuth host.
const PROVIDER_PATHS = ['/sso/', '/o/oauth2/'];
const LOGIN_LIFETIME_MS = 15 * 60 * 1000;
const TITLE = '账号授权';
const OPEN_FAILED = '授权页面未能打开';

function parse(address) {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

// The URL parser drops a default port, so a port is looked for in the
// address as written.
function writtenPort(address) {
  const m = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/([^/?#]*)/.exec(String(address));
  if (!m) return false;
  const host = m[1].slice(m[1].lastIndexOf('@') + 1);
  return host.endsWith(']') ? false : host.includes(':');
}

function plainHttps(url, address) {
  return url !== null && url.protocol === 'https:' && !url.username && !url.password && !url.port
    && !writtenPort(address);
}

function officialHost(url) {
  return SETTINGS.claude_sign_in_hosts.includes(url.hostname);
}

function official(address) {
  const url = parse(address);
  return plainHttps(url, address) && officialHost(url);
}

function underCai(path) {
  return path === '/cai' ? '/' : path.startsWith('/cai/') ? path.slice(4) : path;
}

// Whether an address is a Claude sign-in page: an official host's sign-in
// path (optionally under /cai), or an identity provider's sign-in path,
// which counts with explicitLogin, or else only when its single
// redirect_uri leads to an official host.
export function isClaudeSignIn(address, explicitLogin) {
  const url = parse(address);
  if (!plainHttps(url, address)) return false;
  if (officialHost(url)) {
    const path = underCai(url.pathname);
    return SIGN_IN_PATHS.some((p) => path === p || path.startsWith(p + '/'));
  }
  const providers = SETTINGS.identity_provider_hosts;
  for (let i = 0; i < providers.length && i < PROVIDER_PATHS.length; i++) {
    if (url.hostname !== providers[i] || !url.pathname.startsWith(PROVIDER_PATHS[i])) continue;
    if (explicitLogin) return true;
    const redirects = url.searchParams.getAll('redirect_uri');
    return redirects.length === 1 && official(redirects[0]);
  }
  return false;
}

// Browser-protocol names like "Target.createTarget" read as
// "Target/createTarget", so that log redaction keeps them.
export function formatCDPDiagnostic(error) {
  const text = error && typeof error.message === 'string' ? error.message : String(error);
  return text.replace(/\b([A-Z][A-Za-z]*)\.([a-z][A-Za-z]*)\b/g, '$1/$2');
}

function authorizationPage(url) {
  return (url.pathname === '/oauth/authorize' || url.pathname === '/cai/oauth/authorize') && url.search.length > 1;
}

function startPage(url) {
  const hosts = SETTINGS.claude_sign_in_hosts.slice(0, 2);
  if (url === null || url.protocol !== 'https:' || !hosts.includes(url.hostname)) return false;
  const path = underCai(url.pathname);
  return path === '/' || path === '/new' || path === '/new/';
}

function failure(message) {
  return new Error(message);
}

// A host-only cookie is stored under a URL of its scheme and host, so that
// it never widens to subdomains; cookies of opaque partitions are dropped.
function storable(cookie) {
  if (!cookie || cookie.partitionKeyOpaque) return null;
  const out = { name: cookie.name, value: cookie.value, path: cookie.path, secure: !!cookie.secure,
    httpOnly: !!cookie.httpOnly };
  if (cookie.partitionKey) out.partitionKey = cookie.partitionKey;
  if (cookie.sameSite) out.sameSite = cookie.sameSite;
  if (!cookie.session && typeof cookie.expires === 'number' && cookie.expires > 0) out.expires = cookie.expires;
  const domain = String(cookie.domain || '');
  if (domain.startsWith('.')) {
    out.domain = domain;
  } else {
    out.url = (cookie.secure ? 'https://' : 'http://') + domain + (cookie.path || '/');
  }
  return out;
}

export class LoginBrowser {
  constructor(call, cookies, limits = {}) {
    this.call = call;
    this.cookies = cookies;
    this.limits = { command: 12000, navigation: 30000, navigationWait: 3000, ...limits };
    this.logins = new Map();   // login id -> login
    this.contexts = new Map(); // context key -> {id, logins: Set, proxy}
    this.log = limits.log || ((line) => process.stderr.write(line + '\n'));
  }

  async send(method, params = {}, sessionId) {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(failure(method + ' timed out')), this.limits.command);
    });
    try {
      return await Promise.race([this.call(method, params, sessionId), limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  loginOfTarget(id) {
    for (const login of this.logins.values()) {
      if (login.targets.has(id)) return login;
    }
    return null;
  }

  async open(loginId, address, activate, options = {}) {
    if (typeof loginId !== 'string' || !LOGIN_ID.test(loginId)) throw failure('登录任务无效');
    const url = parse(address);
    const external = !!options.external;
    const account = options.account || '';
    const route = options.route || '';
    if (account && !ID.test(account)) throw failure('授权账号无效');
    if (route && !ID.test(route)) throw failure('账号出口无效');
    if (!plainHttps(url, address) || !(officialHost(url) || isClaudeSignIn(address, !!options.explicitLogin)
        || (external && route))) {
      throw failure('仅可打开官方登录地址');
    }
    const isPrivate = options.private !== false || (!account && !route);
    let stage = 'finish-previous';
    let context = null;
    let created = false;
    let targetId = null;
    try {
      if (this.logins.has(loginId)) await this.finish(loginId);
      const key = isPrivate ? null : (route || 'shared') + ':' + account;
      if (key && this.contexts.has(key)) {
        context = this.contexts.get(key);
      } else {
        let proxy = null;
        if (route) {
          stage = 'account-proxy';
          proxy = await routeProxy(route);
        }
        stage = 'create-context';
        const params = { disposeOnDetach: false };
        if (proxy) {
          params.proxyServer = 'socks5://127.0.0.1:' + proxy.port;
          params.proxyBypassList = '<-loopback>';
        }
        let made;
        try {
          made = await this.send('Target.createBrowserContext', params);
        } catch (e) {
          if (proxy) proxy.close();
          throw e;
        }
        context = { id: made.browserContextId, logins: new Set(), proxy, key, account, isPrivate };
        created = true;
        if (key) {
          stage = 'load-cookies';
          const stored = account ? await this.cookies.load(account) : null;
          if (Array.isArray(stored) && stored.length) {
            await this.send('Storage.setCookies', { browserContextId: context.id, cookies: stored });
          }
          this.contexts.set(key, context);
        }
      }
      stage = 'create-target';
      const target = await this.send('Target.createTarget', { url: 'about:blank', browserContextId: context.id });
      targetId = target.targetId;
      stage = 'activate-target';
      if (activate) await activate(targetId);
      const login = { id: loginId, context, targets: new Set([targetId]), external, route, account,
        isPrivate, authorization: null, timer: null };
      if (!external && authorizationPage(url)) login.authorization = address;
      if (!external) {
        login.timer = setTimeout(() => { this.finish(loginId).catch(() => {}); }, LOGIN_LIFETIME_MS);
        login.timer.unref?.();
      }
      context.logins.add(loginId);
      this.logins.set(loginId, login);
      stage = 'navigate';
      await this.navigate(targetId, address);
      return { id: targetId };
    } catch (e) {
      this.log('Login browser open failed (stage=' + stage + '): ' + formatCDPDiagnostic(e));
      const login = this.logins.get(loginId);
      if (login && login.targets.has(targetId)) {
        clearTimeout(login.timer);
        this.logins.delete(loginId);
        context.logins.delete(loginId);
      }
      if (targetId) await this.send('Target.closeTarget', { targetId }).catch(() => {});
      if (created) {
        if (context.key) this.contexts.delete(context.key);
        await this.send('Target.disposeBrowserContext', { browserContextId: context.id }).catch(() => {});
        if (context.proxy) context.proxy.close();
      }
      throw failure(OPEN_FAILED);
    }
  }

  // Navigates a tab; the navigation is awaited for the wait limit and then
  // left running, its later failure only logged.
  async navigate(targetId, address) {
    const attached = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const going = this.send('Page.navigate', { url: address }, attached.sessionId)
      .then((r) => {
        if (r && r.errorText) this.log('Login browser navigation failed: ' + r.errorText);
      })
      .catch((e) => this.log('Login browser navigation failed: ' + formatCDPDiagnostic(e)))
      .finally(() => this.send('Target.detachFromTarget', { sessionId: attached.sessionId }).catch(() => {}));
    await Promise.race([going, new Promise((r) => setTimeout(r, this.limits.navigationWait).unref?.())]);
  }

  // How the controller presents a tab: login tabs (and the tabs they
  // opened) as "账号授权" with only the page's origin; null for other tabs.
  tab(raw, previous) {
    if (!raw || typeof raw.targetId !== 'string') return null;
    let login = this.loginOfTarget(raw.targetId);
    if (!login && raw.openerId) {
      login = this.loginOfTarget(raw.openerId);
      if (login) login.targets.add(raw.targetId);
    }
    if (!login) return null;
    const base = previous && typeof previous === 'object' ? { ...previous } : {};
    if (login.external) return { ...base, id: raw.targetId, routeScoped: true };
    const url = parse(raw.url || '');
    return {
      ...base,
      id: raw.targetId,
      login: true,
      incognito: login.isPrivate,
      title: TITLE,
      url: url && url.origin !== 'null' ? url.origin : '',
      resumeAuthorization: !!login.authorization && startPage(url),
    };
  }

  async resumeAuthorization(id) {
    const login = this.loginOfTarget(id);
    if (!login || !login.authorization) throw failure('授权页面已关闭');
    try {
      await this.navigate(id, login.authorization);
    } catch (e) {
      this.log('Login browser resume failed: ' + formatCDPDiagnostic(e));
      throw failure(OPEN_FAILED);
    }
  }

  async targetClosed(id) {
    const login = this.loginOfTarget(id);
    if (!login) return;
    login.targets.delete(id);
    if (login.targets.size === 0) await this.finish(login.id);
  }

  async finish(loginId) {
    const login = this.logins.get(loginId);
    if (!login) return;
    this.logins.delete(loginId);
    clearTimeout(login.timer);
    const context = login.context;
    context.logins.delete(loginId);
    if (!context.isPrivate && context.account) {
      try {
        const got = await this.send('Storage.getCookies', { browserContextId: context.id });
        const cookies = (got.cookies || []).map(storable).filter(Boolean);
        await this.cookies.save(context.account, cookies);
      } catch (e) {
        this.log('Login browser cookie save failed: ' + formatCDPDiagnostic(e));
      }
    }
    if (context.logins.size === 0) {
      if (context.key) this.contexts.delete(context.key);
      await this.send('Target.disposeBrowserContext', { browserContextId: context.id }).catch(() => {});
      if (context.proxy) context.proxy.close();
    } else {
      for (const targetId of login.targets) {
        await this.send('Target.closeTarget', { targetId }).catch(() => {});
      }
    }
  }

  async shutdown() {
    for (const id of [...this.logins.keys()]) await this.finish(id);
  }
}

// A loopback listener whose only upstream is the route's browser socket,
// which speaks SOCKS itself.
function routeProxy(route) {
  const upstream = '/run/account-routes/' + route + '/browser.sock';
  return new Promise((resolve, reject) => {
    const server = net.createServer((client) => {
      const remote = net.connect(upstream);
      client.pipe(remote);
      remote.pipe(client);
      const end = () => { client.destroy(); remote.destroy(); };
      client.on('error', end);
      remote.on('error', end);
      client.on('close', end);
      remote.on('close', end);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolve({ port: server.address().port, close: () => server.close() });
    });
  });
}
