// Sends the page's own failures to the service's event log
// (POST /api/diagnostics/events): uncaught script errors, unhandled promise
// rejections and failed resources as source "frontend", and errors that the
// page's render code catches (reportRenderError) as source "react".
//
// A broken page must not flood the log nor lose its reports while the
// service is briefly away: at most LIMIT reports are taken per WINDOW_MS,
// at most QUEUE_MAX wait, they are posted one at a time in order, and a
// failed or refused post is tried again RETRY_MS later together with the
// ones behind it.

export const LIMIT = 20;
export const WINDOW_MS = 60_000;
export const QUEUE_MAX = 20;
export const RETRY_MS = 5_000;
export const MESSAGE_MAX = 4096;
export const ROUTE = '/api/diagnostics/events';

export const TEXT = {
  opaqueRejection: '异步操作发生异常，未收集原始对象',
  resourceFailed: '界面资源加载失败',
};

function isErrorLike(value) {
  return (
    value instanceof Error ||
    (value !== null &&
      typeof value === 'object' &&
      typeof value.message === 'string' &&
      typeof value.name === 'string')
  );
}

// "<name>: <message>\n<stack>" for an error object.
export function describeError(error) {
  const stack = typeof error.stack === 'string' ? error.stack : '';
  return `${error.name}: ${error.message}\n${stack}`;
}

// The report text for the reason of an unhandled rejection.
export function describeReason(reason) {
  if (isErrorLike(reason)) return describeError(reason);
  if (typeof reason === 'string') return reason;
  return TEXT.opaqueRejection;
}

// The report text for a window "error" event: a script error with its error
// object, else the event's own message (a resource that failed to load has
// none).
export function describeErrorEvent(event) {
  if (event && isErrorLike(event.error)) return describeError(event.error);
  const message = event && typeof event.message === 'string' ? event.message : '';
  return message || TEXT.resourceFailed;
}

// Cuts text to MESSAGE_MAX UTF-16 units and replaces unpaired surrogates,
// which JSON readers refuse: a report the service can never accept would
// otherwise hold up every report behind it.
export function clip(text) {
  let out = String(text);
  if (out.length > MESSAGE_MAX) out = out.slice(0, MESSAGE_MAX);
  return out.replace(
    /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g,
    '\uFFFD',
  );
}

// A reporter for win. options.now and options.setTimeout replace the clock
// and the timer (tests).
export function createReporter(win, options = {}) {
  const now = options.now || (() => Date.now());
  const setTimer = options.setTimeout || ((fn, ms) => win.setTimeout(fn, ms));
  const queue = [];
  let windowStart = null;
  let taken = 0;
  let sending = false;
  let retryPending = false;

  async function post(report) {
    try {
      const res = await win.fetch(ROUTE, {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(report),
      });
      return res.ok;
    } catch {
      return false;
    }
  }

  // Posts the queue in order until it is empty or a post fails.
  async function drain() {
    if (sending || retryPending) return;
    sending = true;
    try {
      while (queue.length > 0) {
        if (!(await post(queue[0]))) {
          retryPending = true;
          setTimer(() => {
            retryPending = false;
            drain();
          }, RETRY_MS);
          return;
        }
        queue.shift();
      }
    } finally {
      sending = false;
    }
  }

  // Takes one report; false when the budget or the queue refused it.
  function report(source, message) {
    const t = now();
    if (windowStart === null || t - windowStart > WINDOW_MS) {
      windowStart = t;
      taken = 0;
    }
    if (taken >= LIMIT || queue.length >= QUEUE_MAX) return false;
    taken += 1;
    queue.push({ source, level: 'error', message: clip(message) });
    drain();
    return true;
  }

  return {
    report,
    // What is still waiting to be posted (tests and the page's own checks).
    pending: () => queue.slice(),
    frontendError: (event) => report('frontend', describeErrorEvent(event)),
    frontendRejection: (reason) => report('frontend', describeReason(reason)),
    renderError: (error) => report('react', describeReason(error)),
  };
}

let installed = null;

// Listens for uncaught errors, unhandled rejections and failed resources of
// win (once); gives the reporter.
export function installReporter(win) {
  if (installed) return installed;
  const reporter = createReporter(win);
  // Capturing, so that failed resources (which do not bubble) are seen too.
  win.addEventListener('error', (event) => reporter.frontendError(event), true);
  win.addEventListener('unhandledrejection', (event) => reporter.frontendRejection(event.reason));
  installed = reporter;
  return reporter;
}

// The render boundary: the page's render code calls this from its catch.
export function reportRenderError(error) {
  if (installed) installed.renderError(error);
}
