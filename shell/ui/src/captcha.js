// Placement of the embedded verification view: the shell lays a separate
// web view over the area the page reserves for it, so the page reports the
// area's bounds whenever they may have changed.

import { errorText, invoke } from './ipc.js';

const MIN_WIDTH = 280;
const MIN_HEIGHT = 100;

function modalOpen() {
  return document.querySelector('[aria-modal="true"], dialog[open]') !== null;
}

// The area's bounds in the window's CSS pixels, and whether the view may be
// shown there: wholly inside the window (one pixel of overhang allowed for
// rounding), large enough, no modal dialog over it, the page visible.
export function measureBounds(area) {
  const r = area.getBoundingClientRect();
  const bounds = {
    x: Math.round(r.left),
    y: Math.round(r.top),
    width: Math.floor(r.width),
    height: Math.floor(r.height),
    visible: false,
  };
  bounds.visible =
    document.visibilityState === 'visible' &&
    !modalOpen() &&
    r.top >= 0 &&
    r.left >= 0 &&
    bounds.width >= MIN_WIDTH &&
    bounds.height >= MIN_HEIGHT &&
    r.right <= window.innerWidth + 1 &&
    r.bottom <= window.innerHeight + 1;
  return bounds;
}

export class CaptchaPlacement {
  // handlers.shown(visible) after each answered show call; handlers.failed
  // (text) once when a show call failed (the placement has stopped then).
  constructor(id, area, handlers) {
    this.id = id;
    this.area = area;
    this.handlers = handlers;
    this.last = '';
    this.chain = Promise.resolve();
    this.stopped = false;
    this.frameRequested = false;

    this.schedule = () => this.requestMeasure();
    this.onVisibility = () => this.measure();
    this.resizeObserver = new ResizeObserver(this.schedule);
    this.resizeObserver.observe(area);
    this.mutationObserver = new MutationObserver(this.schedule);
    this.mutationObserver.observe(document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['open', 'aria-modal'],
    });
    window.addEventListener('resize', this.schedule);
    document.addEventListener('scroll', this.schedule, { capture: true, passive: true });
    // Animation frames stop while the page is hidden, so a change of
    // visibility is measured at once.
    document.addEventListener('visibilitychange', this.onVisibility);

    area.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    this.requestMeasure();
  }

  requestMeasure() {
    if (this.stopped || this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.measure();
    });
  }

  measure() {
    if (this.stopped || !this.area.isConnected) return;
    const bounds = measureBounds(this.area);
    const key = JSON.stringify(bounds);
    if (key === this.last) return;
    this.last = key;
    // One show call after another, never two at once.
    this.chain = this.chain.then(() => this.send(bounds));
  }

  async send(bounds) {
    if (this.stopped) return;
    try {
      const reply = await invoke('cloud_workspace_captcha_show', { id: this.id, bounds });
      if (!this.stopped) this.handlers.shown(reply?.visible === true);
    } catch (e) {
      if (this.stopped) return;
      this.detach();
      this.handlers.failed(errorText(e));
      invoke('cloud_workspace_captcha_close', { id: this.id }).catch(() => {});
    }
  }

  detach() {
    this.stopped = true;
    this.resizeObserver.disconnect();
    this.mutationObserver.disconnect();
    window.removeEventListener('resize', this.schedule);
    document.removeEventListener('scroll', this.schedule, { capture: true });
    document.removeEventListener('visibilitychange', this.onVisibility);
  }

  // Stops placing; the show calls still out finish first, then the view is
  // closed.
  leave() {
    const wasStopped = this.stopped;
    this.detach();
    if (wasStopped) return this.chain;
    this.chain = this.chain.then(() =>
      invoke('cloud_workspace_captcha_close', { id: this.id }).catch(() => {}),
    );
    return this.chain;
  }
}
