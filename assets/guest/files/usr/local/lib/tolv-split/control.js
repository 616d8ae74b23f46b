// The browser-panes extension's control page. The browser controller opens
// control.html as a hidden debugging target and calls these functions with
// Runtime.evaluate; the page never attaches a debugger itself and takes no
// messages from web pages. Every function returns a promise of plain JSON.
'use strict';

const HISTORY_RANGES = { hour: 3600e3, day: 86400e3, week: 7 * 86400e3, all: null };
const EXTENSION_ID = /^[a-p]{32}$/;

function rangeStart(range) {
  if (!Object.prototype.hasOwnProperty.call(HISTORY_RANGES, range)) throw new Error('Invalid history range');
  const span = HISTORY_RANGES[range];
  return span === null ? 0 : Date.now() - span;
}

async function extension(id) {
  if (typeof id !== 'string' || !EXTENSION_ID.test(id)) throw new Error('扩展不存在');
  try {
    return await chrome.management.get(id);
  } catch {
    throw new Error('扩展不存在');
  }
}

function describe(info) {
  return {
    id: info.id,
    name: info.name,
    version: info.version,
    enabled: info.enabled,
    description: info.description || '',
    optionsUrl: info.optionsUrl || '',
    mayDisable: info.mayDisable !== false,
    installType: info.installType,
  };
}

globalThis.tolv = {
  // The tab of a debugging target, or null for a target that is no tab.
  async tabOf(targetId) {
    const targets = await chrome.debugger.getTargets();
    const found = targets.find((t) => t.id === targetId);
    return found && typeof found.tabId === 'number' ? found.tabId : null;
  },

  // Debugging target ids to tab ids, for every tab.
  async tabMap() {
    const out = {};
    for (const t of await chrome.debugger.getTargets()) {
      if (typeof t.tabId === 'number') out[t.id] = t.tabId;
    }
    return out;
  },

  // Two tabs side by side: each in a window of its own, the left one in the
  // left half of the screen area and the right one in the right half.
  async split(leftTab, rightTab, area) {
    const { left, top, width, height } = area;
    const half = Math.floor(width / 2);
    const placed = [];
    for (const [tabId, x, w] of [[leftTab, left, half], [rightTab, left + half, width - half]]) {
      const tab = await chrome.tabs.get(tabId);
      let windowId = tab.windowId;
      const siblings = await chrome.tabs.query({ windowId });
      if (siblings.length > 1 && placed.length === 1) {
        windowId = (await chrome.windows.create({ tabId, focused: false })).id;
      }
      await chrome.windows.update(windowId, { state: 'normal' });
      await chrome.windows.update(windowId, { left: x, top, width: w, height });
      placed.push({ tabId, windowId });
    }
    return placed;
  },

  // Ends a split: the tabs come back into the first one's window.
  async unsplit(tabIds) {
    const [first, ...rest] = tabIds;
    const base = await chrome.tabs.get(first);
    for (const tabId of rest) {
      const tab = await chrome.tabs.get(tabId);
      if (tab.windowId !== base.windowId) await chrome.tabs.move(tabId, { windowId: base.windowId, index: -1 });
    }
    await chrome.windows.update(base.windowId, { state: 'maximized' });
    return { windowId: base.windowId };
  },

  // A pane's favicon as a data address (empty when the browser has none).
  async favicon(pageUrl, size) {
    const url = new URL(chrome.runtime.getURL('/_favicon/'));
    url.searchParams.set('pageUrl', pageUrl);
    url.searchParams.set('size', String(size || 32));
    const reply = await fetch(url.href);
    if (!reply.ok) return '';
    const bytes = new Uint8Array(await reply.arrayBuffer());
    let text = '';
    for (const b of bytes) text += String.fromCharCode(b);
    return 'data:' + (reply.headers.get('content-type') || 'image/png') + ';base64,' + btoa(text);
  },

  history: {
    async list(range, text, limit) {
      const items = await chrome.history.search({
        text: text || '', startTime: rangeStart(range || 'all'), maxResults: Math.min(Math.max(limit || 100, 1), 1000),
      });
      // This extension's own pages are no part of the user's history.
      const own = chrome.runtime.getURL('');
      return items.filter((i) => !i.url.startsWith(own))
        .map((i) => ({ url: i.url, title: i.title || '', lastVisitTime: i.lastVisitTime || 0 }));
    },
    async delete(urls) {
      for (const url of urls) await chrome.history.deleteUrl({ url });
      return { deleted: urls.length };
    },
    async clear(range) {
      const startTime = rangeStart(range);
      if (startTime === 0) await chrome.history.deleteAll();
      else await chrome.history.deleteRange({ startTime, endTime: Date.now() });
      return { ok: true };
    },
  },

  extensions: {
    async list() {
      const own = chrome.runtime.id;
      return (await chrome.management.getAll())
        .filter((e) => e.id !== own && e.type === 'extension')
        .map(describe);
    },
    async setEnabled(id, enabled) {
      await extension(id);
      await chrome.management.setEnabled(id, Boolean(enabled));
      return describe(await chrome.management.get(id));
    },
    // Removal is the controller's own (Extensions.uninstall over the
    // debugging pipe): the browser confirms an uninstall asked by another
    // extension with a dialog. It checks the id here first.
    async exists(id) {
      return describe(await extension(id));
    },
    async options(id) {
      const info = await extension(id);
      if (!info.optionsUrl) throw new Error('此扩展没有设置页');
      return { url: info.optionsUrl };
    },
  },
};
