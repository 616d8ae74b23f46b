// Drives the patched noVNC client's clipboard exchange without a page:
// node novnc_clipboard_check.mjs VIEWER_ROOT prints one JSON report of the
// client-to-server clipboard messages a fixed sequence of pastes and server
// messages produced. The viewer root must hold a package.json that marks
// its .js files as modules.
import { constants, deflateSync, inflateSync } from 'node:zlib';
import { pathToFileURL } from 'node:url';

// The few browser globals noVNC's modules touch when they load.
globalThis.window = globalThis;
globalThis.addEventListener = () => {};
const element = () => ({ style: {}, appendChild() {}, removeChild() {}, getContext: () => null,
  addEventListener() {}, setAttribute() {} });
globalThis.document = { documentElement: {}, body: element(), createElement: element };
globalThis.MutationObserver = class { observe() {} disconnect() {} };
globalThis.WebSocket = { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 };
globalThis.RTCDataChannel = { CONNECTING: 'connecting', OPEN: 'open', CLOSING: 'closing', CLOSED: 'closed' };
Object.defineProperty(globalThis, 'navigator', { value: { userAgent: 'node', platform: 'Linux', maxTouchPoints: 0 },
  configurable: true });
console.log = () => {};
console.error = () => {};
console.warn = () => {};

const root = pathToFileURL(process.argv[2] + '/').href;
const { default: RFB } = await import(root + 'core/rfb.js');
const { default: Websock } = await import(root + 'core/websock.js');

const CAPS = 1 << 24, REQUEST = 1 << 25, PEEK = 1 << 26, NOTIFY = 1 << 27, PROVIDE = 1 << 28, TEXT = 1;
const NAMES = { [REQUEST]: 'request', [PEEK]: 'peek', [NOTIFY]: 'notify', [PROVIDE]: 'provide', [CAPS]: 'caps' };

const sent = [];
const sock = new Websock();
sock.init();
sock._websocket = { readyState: 1, send(bytes) { sent.push(Uint8Array.from(bytes)); } };

const rfb = Object.create(RFB.prototype);
Object.assign(rfb, {
  _listeners: new Map(), _rfbConnectionState: 'connected', _viewOnly: false, _sock: sock, _clipboardText: null,
  _clipboardServerCapabilitiesFormats: { [TEXT]: true },
  _clipboardServerCapabilitiesActions: { [REQUEST]: true, [NOTIFY]: true, [PROVIDE]: true, [PEEK]: true },
});
const received = [];
rfb.addEventListener('clipboard', (e) => received.push(e.detail.text));

function u32(n) { return [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]; }

// One extended ServerCutText, after its message type.
function server(actions, payload = []) {
  const body = [...u32(actions | TEXT), ...payload];
  const bytes = [0, 0, 0, ...u32(-body.length >>> 0), ...body];
  sock._rQ.set(bytes, 0);
  sock._rQi = 0;
  sock._rQlen = bytes.length;
  rfb._handleServerCutText();
}

function providePayload(text) {
  const utf8 = Buffer.from(text + '\0', 'utf8');
  return [...deflateSync(Buffer.concat([Buffer.from(u32(utf8.length)), utf8]))];
}

// What the client sent since the last look: the action and, for Provide,
// the text.
function take() {
  const out = sent.splice(0).map((m) => {
    const actions = ((m[8] << 24) >>> 0) & 0xff000000;
    const name = NAMES[actions] || String(actions);
    if (actions !== PROVIDE) return name;
    const raw = inflateSync(Buffer.from(m.subarray(12)), { finishFlush: constants.Z_SYNC_FLUSH });
    return name + ':' + raw.subarray(4, 4 + raw.readUInt32BE(0) - 1).toString('utf8');
  });
  return out;
}

const report = {};
rfb.clipboardPasteFrom('eins');
rfb.clipboardPasteFrom('zwei');
report.twoPastes = take();
// The guest's own clipboard changes meanwhile: the client fetches it and
// keeps its own text for the server's request.
server(NOTIFY);
report.serverNotify = take();
server(PROVIDE, providePayload('gast ü'));
report.received = received.slice();
report.afterServerText = take();
server(REQUEST);
report.firstRequest = take();
server(REQUEST);
report.secondRequest = take();
server(REQUEST);
report.nothingPending = take();
// A server that never asks: the next text goes after 2 s.
rfb.clipboardPasteFrom('drei');
rfb.clipboardPasteFrom('vier');
report.beforeTimeout = take();
await new Promise((resolve) => setTimeout(resolve, 2300));
report.afterTimeout = take();
rfb._tolvClipboardDone?.();
process.stdout.write(JSON.stringify(report) + '\n');
process.exit(0);
