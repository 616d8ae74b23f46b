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

// The service gives a visibility change 5 s in all; the window's answer
// must be back before that, with room for the way over the guest link.
export const VISIBILITY_WAIT_MS = 4500;

// Minimises the window of a tab (visible false) or brings it back, and
// waits until the window reports the new state: any state but minimised
// counts as shown (the window manager may maximise a restored window before
// its normal state is ever reported). The wait runs from the start of the
// call. The clock and the pause between checks may be given (tests).
export async function setWindowVisible(call, targetId, visible, options = {}) {
  const now = options.now || Date.now;
  const pause = options.pause || ((ms) => new Promise((r) => setTimeout(r, ms)));
  const deadline = now() + (options.waitMs ?? VISIBILITY_WAIT_MS);
  const reached = (state) => (visible ? state !== 'minimized' : state === 'minimized');
  const { windowId } = await call('Browser.getWindowForTarget', { targetId });
  const { bounds } = await call('Browser.getWindowBounds', { windowId });
  if (visible && (bounds.windowState === 'maximized' || bounds.windowState === 'fullscreen')) {
    return { ok: true, visible };
  }
  if (!visible && bounds.windowState === 'minimized') return { ok: true, visible };
  await call('Browser.setWindowBounds', { windowId, bounds: { windowState: visible ? 'normal' : 'minimized' } });
  for (;;) {
    const current = await call('Browser.getWindowBounds', { windowId });
    if (reached(current.bounds.windowState)) break;
    if (now() >= deadline) throw failure('Browser window did not change state');
    await pause(50);
  }
  if (visible) {
    // The window manager keeps normal windows maximised.
    await call('Browser.setWindowBounds', { windowId, bounds: { windowState: 'maximized' } }).catch(() => {});
  }
  return { ok: true, visible };
}
