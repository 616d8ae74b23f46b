// The relay between the framed workbench and the shell. The workbench
// cannot call native commands itself; it posts native requests to this
// page, which answers some itself and hands the rest to the shell.
// Only messages from the frame's own window, with the workbench's origin,
// are heard, and every answer is addressed to that origin alone.

import { errorText, invoke } from './ipc.js';

export const WORKBENCH_SOURCE = 'plumo-cloud-workbench';
export const HOST_SOURCE = 'plumo-cloud-host';
export const SESSION_LOST = '工作台会话恢复失败，请重新连接QuillBox。';

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function text(v) {
  return typeof v === 'string' && v !== '' ? v : '';
}

function number(v, fallback) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// What the workbench shows of the workspace and its quota.
export function workspaceMeta(status) {
  const w = status?.workspace ?? {};
  return {
    validity_days: number(w.remainingDays, 0),
    expires_at: typeof w.expiresAt === 'string' ? w.expiresAt : '',
    traffic_used_gib: number(w.trafficUsedGiB, 0),
    traffic_limit_gib: number(w.trafficLimitGiB, 100),
    isp_region: text(w.regionLabel) || text(w.region),
    account_email: typeof status?.account?.email === 'string' ? status.account.email : '',
    sku_name: typeof w.skuName === 'string' ? w.skuName : '',
    bound: Boolean(w.bound),
  };
}

export class Relay {
  constructor(page) {
    this.page = page;
    this.address = '';
    this.origin = '';
    this.onMessage = (event) => this.receive(event);
  }

  // Follows the workbench address: the listener is replaced when it changes
  // and removed when there is none. An address that does not parse
  // disables the relay.
  sync(address) {
    if (address === this.address) return;
    if (this.origin) window.removeEventListener('message', this.onMessage);
    this.address = address;
    this.origin = '';
    if (!address) return;
    try {
      const origin = new URL(address).origin;
      if (origin && origin !== 'null') this.origin = origin;
    } catch {
      return;
    }
    if (this.origin) window.addEventListener('message', this.onMessage);
  }

  frameWindow() {
    return this.page.view.frame()?.contentWindow ?? null;
  }

  receive(event) {
    const frame = this.frameWindow();
    if (!this.origin || event.origin !== this.origin || !frame || event.source !== frame) return;
    const data = event.data;
    if (!isObject(data) || data.source !== WORKBENCH_SOURCE || data.type !== 'native-request') {
      return;
    }
    const id = text(data.id);
    const action = text(data.action);
    if (!id || !action) return;
    const payload = isObject(data.payload) ? data.payload : {};
    this.handle(frame, this.origin, id, action, payload);
  }

  async handle(target, origin, id, action, payload) {
    let answer;
    try {
      answer = { ok: true, result: await this.run(action, payload) };
    } catch (e) {
      answer = { ok: false, error: errorText(e) };
    }
    target.postMessage({ source: HOST_SOURCE, type: 'native-response', id, ...answer }, origin);
  }

  async run(action, payload) {
    switch (action) {
      case 'openExternalUrl':
        return invoke('open_external_url', {
          url: typeof payload.url === 'string' ? payload.url : '',
        });
      case 'refreshSession': {
        const status = await invoke('cloud_workspace_refresh_and_connect');
        this.page.setStatus(status);
        const url = status?.sidecar?.url;
        if (typeof url !== 'string' || url === '') throw SESSION_LOST;
        return { url };
      }
      case 'reconnect':
        this.page.setStatus(await invoke('cloud_workspace_refresh_and_connect'));
        return true;
      default:
        return invoke('cloud_workspace_native_action', { action, payload });
    }
  }

  // Sends the workspace's facts to the framed workbench, when there is one
  // and the status has a workspace.
  pushMeta() {
    const status = this.page.state.status;
    const frame = this.frameWindow();
    if (!this.origin || !frame || !isObject(status?.workspace)) return;
    frame.postMessage(
      { source: HOST_SOURCE, type: 'workspace-meta', payload: workspaceMeta(status) },
      this.origin,
    );
  }
}
