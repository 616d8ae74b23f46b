// Exact scrolling for the display viewer: a distance in framebuffer pixels
// at a framebuffer point scrolls the element under the pointer by exactly
// that distance (in the page's pixels, the display's scale taken out).
// Pages that cannot take a distance decline it, and the viewer then sends
// ordinary wheel steps.
export const MAX_STEP = 8192;
// How long the page metrics and the pointer's element stay valid, and when
// a scroll that has not moved counts as stalled.
export const METRICS_MS = 500;
export const POINTER_MS = 300;
export const STALLED_MS = 400;

function failure(message) {
  const err = new Error(message);
  err.status = 400;
  return err;
}

export function checkWheel(body) {
  const ints = ['deltaX', 'deltaY', 'x', 'y'].every((k) => Number.isInteger(body?.[k]));
  if (!ints || body.x < 0 || body.x > MAX_STEP || body.y < 0 || body.y > MAX_STEP
      || Math.abs(body.deltaX) > MAX_STEP || Math.abs(body.deltaY) > MAX_STEP
      || (body.deltaX === 0 && body.deltaY === 0)) {
    throw failure('滚动位置或距离无效');
  }
}

// Runs in the page: finds the scrollable element under the point (CSS
// pixels of the viewport) and scrolls it; null when nothing can scroll.
const PAGE_SCROLL = `(function (x, y, dx, dy) {
  const canScroll = (el, ax) => {
    if (!el || el.nodeType !== 1) return false;
    const style = getComputedStyle(el);
    const overflow = ax === 'x' ? style.overflowX : style.overflowY;
    const room = ax === 'x' ? el.scrollWidth - el.clientWidth : el.scrollHeight - el.clientHeight;
    const root = el === document.scrollingElement;
    return room > 0 && (root || overflow === 'auto' || overflow === 'scroll' || overflow === 'overlay');
  };
  let el = document.elementFromPoint(x, y);
  const axis = Math.abs(dy) >= Math.abs(dx) ? 'y' : 'x';
  while (el && !canScroll(el, axis)) el = el.parentElement;
  if (!el) el = document.scrollingElement;
  if (!el || !canScroll(el, axis)) return null;
  const before = [el.scrollLeft, el.scrollTop];
  el.scrollBy({ left: dx, top: dy, behavior: 'instant' });
  return { moved: el.scrollLeft !== before[0] || el.scrollTop !== before[1] };
})`;

export class Wheel {
  constructor(call) {
    this.call = call;
    this.metrics = new Map(); // session -> {at, value}
  }

  async pageMetrics(sessionId) {
    const cached = this.metrics.get(sessionId);
    if (cached && Date.now() - cached.at < METRICS_MS) return cached.value;
    const { result } = await this.call('Runtime.evaluate', {
      expression: 'JSON.stringify([devicePixelRatio, screenX, screenY, outerWidth - innerWidth, outerHeight - innerHeight])',
      returnByValue: true,
    }, sessionId);
    const [ratio, left, top, sides, chrome] = JSON.parse(result.value);
    const value = { ratio: ratio || 1, left, top, sides, chrome };
    this.metrics.set(sessionId, { at: Date.now(), value });
    return value;
  }

  forget(sessionId) {
    this.metrics.delete(sessionId);
  }

  // Scrolls the page of a session; answers {ok, scrolled} or {ok, declined}.
  async scroll(sessionId, body) {
    checkWheel(body);
    const m = await this.pageMetrics(sessionId);
    const x = body.x / m.ratio - m.left - m.sides / 2;
    const y = body.y / m.ratio - m.top - m.chrome;
    const dx = body.deltaX / m.ratio;
    const dy = body.deltaY / m.ratio;
    const run = this.call('Runtime.evaluate', {
      expression: `${PAGE_SCROLL}(${x}, ${y}, ${dx}, ${dy})`, returnByValue: true,
    }, sessionId);
    let timer;
    const stalled = new Promise((resolve) => { timer = setTimeout(() => resolve(null), STALLED_MS); });
    try {
      const got = await Promise.race([run, stalled]);
      const value = got && got.result ? got.result.value : null;
      if (!value) return { ok: true, declined: true };
      return { ok: true, scrolled: value.moved };
    } finally {
      clearTimeout(timer);
    }
  }
}
