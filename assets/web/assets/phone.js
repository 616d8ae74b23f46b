// The Phone section: the paired phones (GET /api/mobile-pair), pairing a
// new one (POST /api/mobile-pair answers the pairing code as a QR image and
// its manual form; the section reads the state again while the attempt
// lasts, until the phone is paired), and removing a phone (DELETE
// /api/mobile-pair?id=..., asked once more).
import { button, confirmButton, el, getJSON, notice, postJSON, sendJSON, showNotice } from './session.js';

export const TEXT = {
  panel: '手机',
  pair: '配对手机',
  pairing: '用手机扫描二维码，或在手机上输入下面的配对码',
  code: '配对码',
  expires: '有效期至',
  devices: '已配对的设备',
  none: '还没有配对的手机',
  unknownDevice: '未知设备',
  pairedAt: '配对时间',
  remove: '移除设备',
  confirmRemove: '确认移除设备',
  readFailed: '无法读取手机配对状态',
};

// How often the state is read while a pairing attempt lasts.
export const PAIRING_POLL_MS = 1000;

export function mountPhone(win, slot, t) {
  const doc = win.document;
  const section = el(doc, 'section', 'phone-panel');
  const status = el(doc, 'p', 'phone-status');
  const pair = button(doc, t, TEXT.pair, 'phone-pair');
  const note = notice(doc, 'phone-notice');
  note.tabIndex = -1;
  const attempt = el(doc, 'div', 'phone-attempt');
  attempt.hidden = true;
  const list = el(doc, 'ul', 'phone-devices');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), status, pair, note, attempt,
    el(doc, 'h3', 'section-subtitle', t(TEXT.devices)), list);
  slot.append(section);

  let timer = null;
  let stopped = false;
  const deviceRow = (d) => {
    const item = el(doc, 'li', 'phone-device');
    item.dataset.id = d.id;
    const what = d.device && (d.device.model || d.device.platform)
      ? [d.device.platform, d.device.model].filter(Boolean).join(' · ')
      : t(TEXT.unknownDevice);
    item.append(el(doc, 'strong', 'phone-device-name', String(what)));
    if (d.paired_at && !String(d.paired_at).startsWith('0001-')) {
      item.append(el(doc, 'span', 'phone-device-time', `${t(TEXT.pairedAt)}：${d.paired_at}`));
    }
    const remove = confirmButton(doc, t, TEXT.remove, TEXT.confirmRemove, 'phone-remove', async () => {
      const r = await sendJSON(win, 'DELETE', `/api/mobile-pair?id=${encodeURIComponent(d.id)}`);
      if (!r.ok) {
        showNotice(note, r.message);
        note.focus();
        return;
      }
      await refresh();
    });
    item.append(remove);
    return item;
  };
  const draw = (state) => {
    status.textContent = String(state.status || '');
    status.hidden = !state.status;
    const devices = Array.isArray(state.devices) ? state.devices : [];
    list.replaceChildren();
    if (devices.length === 0) list.append(el(doc, 'li', 'notice', t(TEXT.none)));
    for (const d of devices) if (d && typeof d.id === 'string') list.append(deviceRow(d));
    if (state.mobile_access_blocked) {
      showNotice(note, String(state.mobile_access_reason || ''));
    }
    section.dataset.loaded = 'true';
  };
  const refresh = async () => {
    const r = await getJSON(win, '/api/mobile-pair');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      status.textContent = t(TEXT.readFailed);
      status.hidden = false;
      return null;
    }
    draw(r.body);
    return r.body;
  };
  // While the attempt lasts, the state is read again until a phone is
  // paired or the code has expired.
  const follow = (expires, before) => {
    if (timer !== null) win.clearTimeout(timer);
    timer = win.setTimeout(async () => {
      timer = null;
      if (stopped) return;
      const state = await refresh();
      const count = state && Array.isArray(state.devices) ? state.devices.length : 0;
      const changed = state && (count !== before || state.status !== '等待扫码');
      if (changed) {
        attempt.hidden = true;
        return;
      }
      if (Date.now() < expires) follow(expires, before);
      else attempt.hidden = true;
    }, PAIRING_POLL_MS);
  };
  pair.addEventListener('click', async () => {
    pair.disabled = true;
    showNotice(note, '');
    const r = await postJSON(win, '/api/mobile-pair', {});
    pair.disabled = false;
    if (!r.ok || !r.body) {
      showNotice(note, r.message);
      note.focus();
      return;
    }
    const code = r.body;
    attempt.replaceChildren(el(doc, 'p', 'notice', t(TEXT.pairing)));
    if (typeof code.image === 'string' && code.image.startsWith('data:image/')) {
      const img = el(doc, 'img', 'phone-qr');
      img.src = code.image;
      img.alt = t(TEXT.code);
      attempt.append(img);
    }
    const manual = el(doc, 'p', 'phone-manual');
    manual.append(el(doc, 'span', 'status-label', `${t(TEXT.code)}：`), el(doc, 'code', 'phone-code', String(code.manual || '')));
    attempt.append(manual);
    if (code.expires) attempt.append(el(doc, 'p', 'phone-expires', `${t(TEXT.expires)}：${code.expires}`));
    attempt.hidden = false;
    const before = Array.isArray(code.devices) ? code.devices.length : 0;
    const expires = Date.parse(code.expires) || Date.now() + 120000;
    await refresh();
    follow(expires, before);
  });
  return {
    ready: refresh(),
    stop: () => {
      stopped = true;
      if (timer !== null) win.clearTimeout(timer);
    },
  };
}
