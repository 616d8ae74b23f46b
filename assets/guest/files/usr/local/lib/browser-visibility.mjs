// Which tab to show, and the browser window's visibility.
//
// A tab keeps the tab that opened it as its return target across its own
// navigations; when a tab closes, the tab to show is its opener when that
// is still open in the same browser context, else the first tab left. A
// hidden browser window is minimised so that Chromium throttles its pages.

export class ReturnTargets {
  constructor() {
    this.openers = new Map(); // tab id -> opener tab id
  }

  opened(id, openerId) {
    if (openerId && !this.openers.has(id)) this.openers.set(id, openerId);
  }

  // The tab to show after `closed` closed; tabs are the remaining tab
  // objects ({id, context}) in their order.
  next(closed, closedContext, tabs) {
    const opener = this.openers.get(closed);
    this.openers.delete(closed);
    for (const [id, target] of this.openers) {
      if (target === closed) this.openers.delete(id);
    }
    const back = opener && tabs.find((t) => t.id === opener && t.context === closedContext);
    if (back) return back.id;
    return tabs.length ? tabs[0].id : null;
  }
}

function failure(message) {
  const err = new Error(message);
  err.status = 409;
  return err;
}

// Minimises the window of a tab (visible false) or brings it back to its
// normal state, and waits until the window reports the new state.
export async function setWindowVisible(call, targetId, visible, waitMs = 3000) {
  const { windowId } = await call('Browser.getWindowForTarget', { targetId });
  const want = visible ? 'normal' : 'minimized';
  const { bounds } = await call('Browser.getWindowBounds', { windowId });
  if (visible && bounds.windowState === 'maximized') return { ok: true, visible };
  await call('Browser.setWindowBounds', { windowId, bounds: { windowState: want } });
  const deadline = Date.now() + waitMs;
  for (;;) {
    const now = await call('Browser.getWindowBounds', { windowId });
    if (now.bounds.windowState === want) break;
    if (Date.now() >= deadline) throw failure('Browser window did not change state');
    await new Promise((r) => setTimeout(r, 50));
  }
  if (visible) {
    // The window manager keeps normal windows maximised.
    await call('Browser.setWindowBounds', { windowId, bounds: { windowState: 'maximized' } }).catch(() => {});
  }
  return { ok: true, visible };
}
