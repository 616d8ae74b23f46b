// The shell page's state and its operations. Everything is in memory; the
// view draws from the state after every change (render), and the relay and
// the embedded verification follow it.

import { errorText, invoke, listen } from './ipc.js';
import { CaptchaPlacement } from './captcha.js';
import { Relay } from './relay.js';

export const TEXT = {
  unsupportedProvider: (provider) => `当前主站人机验证方式（${provider}）暂不支持桌面端直接验证。`,
  verificationExpired: '人机验证已过期，请重新点击登录。',
  codeRejected: '验证码未被接受，请确认后重试。',
};

// While this long after the user started a disconnect or a leave, the
// shell's state events do not trigger a status refresh: they are the stop
// the user asked for, and a refresh with auto-connect would undo it.
export const EVENT_PAUSE_MS = 1500;
const POLL_MS = 1000;

const PROOF_KEYS = ['turnstileToken', 'tencentCaptchaTicket', 'tencentCaptchaRandstr'];

export class ShellPage {
  constructor(view) {
    this.view = view;
    this.state = {
      status: null,
      booting: true,
      bootError: '',
      busy: 'none', // none | signin | twofactor | switch | recovery | connect | disconnect | leave
      error: '',
      secondFactor: null, // {tempToken, maskedEmail}
      verification: null, // {id, url, expiresIn, presentation}
      browserMode: false,
      tab: 'account',
      email: '',
      password: '',
      recoveryKey: '',
      totpCode: '',
      // The embedded verification area: its text, or a failure with retry.
      captcha: { text: '', failed: '' },
    };
    // The e-mail and password of a sign-in waiting for its verification.
    this.kept = null;
    this.pauseUntil = 0;
    this.closing = false;
    this.pollTimer = 0;
    this.polling = false;
    this.placement = null;
    this.relay = new Relay(this);
    this.unlisten = null;
  }

  // The address of the running workbench, or '' when none is ready.
  workbenchAddress() {
    const sidecar = this.state.status?.sidecar;
    if (sidecar?.status !== 'ready' || typeof sidecar.url !== 'string') return '';
    return sidecar.url;
  }

  render() {
    this.view.update(this);
    this.relay.sync(this.workbenchAddress());
    this.syncVerification();
  }

  set(changes) {
    Object.assign(this.state, changes);
    // The boot error stays in the alert until the user starts something.
    if (changes.busy && changes.busy !== 'none') this.state.bootError = '';
    this.render();
  }

  // Stores a status object; anything else leaves the state as it was.
  setStatus(status) {
    if (!status || typeof status !== 'object') return;
    const changed = JSON.stringify(status) !== JSON.stringify(this.state.status);
    this.state.status = status;
    this.render();
    if (changed) this.relay.pushMeta();
  }

  // Shows the first status: the one the shell handed over with the page
  // (first), or else the answer of asking for it, with the boot overlay
  // meanwhile.
  async start(first = null) {
    window.addEventListener('pagehide', () => this.close());
    if (first && typeof first === 'object') {
      this.state.booting = false;
      this.setStatus(first);
      if (!this.closing) this.unlisten = listen('cloud-workspace-state', () => this.onStateEvent());
      return;
    }
    this.render();
    try {
      const status = await invoke('cloud_workspace_get_status', { refresh: true, autoConnect: true });
      this.state.error = '';
      this.setStatus(status);
    } catch (e) {
      this.state.bootError = errorText(e);
    }
    this.state.booting = false;
    this.render();
    if (!this.closing) this.unlisten = listen('cloud-workspace-state', () => this.onStateEvent());
  }

  async onStateEvent() {
    if (this.closing || performance.now() < this.pauseUntil) return;
    try {
      this.setStatus(
        await invoke('cloud_workspace_get_status', { refresh: true, autoConnect: true }),
      );
    } catch {
      // A refresh triggered by an event fails silently; the next event retries.
    }
  }

  close() {
    if (this.closing) return;
    this.closing = true;
    if (this.unlisten) this.unlisten();
    this.stopPolling();
    if (this.placement) {
      this.placement.leave();
      this.placement = null;
    }
    invoke('cloud_workspace_captcha_cancel', {}).catch(() => {});
  }

  // --- Sign-in with the maker account ---

  canSignIn() {
    const s = this.state;
    return s.busy === 'none' && s.email.trim() !== '' && s.password !== '';
  }

  async signInWithAccount() {
    if (!this.canSignIn()) return;
    const email = this.state.email.trim();
    const password = this.state.password;
    this.set({ busy: 'signin', error: '' });
    try {
      const config = await invoke('cloud_workspace_captcha_config');
      if (config?.required === false) {
        await this.signIn(email, password, null);
        return;
      }
      if (config?.supported === false) {
        this.set({ busy: 'none', error: TEXT.unsupportedProvider(config.provider) });
        return;
      }
      const verification = await invoke('cloud_workspace_captcha_start', {
        provider: config.provider,
        verifyBaseUrl: config.verifyBaseUrl,
      });
      this.kept = { email, password };
      this.state.captcha = { text: '', failed: '' };
      this.set({ verification, browserMode: false, busy: 'none' });
      this.startPolling();
    } catch (e) {
      this.kept = null;
      this.set({ busy: 'none', error: errorText(e) });
    }
  }

  async signIn(email, password, proof) {
    this.set({ busy: 'signin' });
    const args = { email, password };
    if (proof && typeof proof === 'object') {
      for (const key of PROOF_KEYS) {
        if (typeof proof[key] === 'string') args[key] = proof[key];
      }
    }
    try {
      const reply = await invoke('cloud_workspace_lm_login', args);
      if (reply?.requires2fa === true) {
        this.state.secondFactor = {
          tempToken: reply.tempToken ?? '',
          maskedEmail: reply.maskedEmail ?? '',
        };
        this.state.totpCode = '';
      } else {
        this.state.secondFactor = null;
        this.state.password = '';
      }
      this.setStatus(reply?.status);
    } catch (e) {
      this.state.error = errorText(e);
    } finally {
      this.kept = null;
      this.set({ busy: 'none' });
    }
  }

  async submitSecondFactor() {
    const s = this.state;
    const code = s.totpCode.trim();
    if (s.busy !== 'none' || code === '' || !s.secondFactor) return;
    this.set({ busy: 'twofactor', error: '' });
    try {
      const reply = await invoke('cloud_workspace_lm_login', {
        email: '',
        password: '',
        totpCode: code,
        tempToken: s.secondFactor.tempToken,
      });
      if (reply?.requires2fa === true) {
        // The control plane may hand out a fresh token with the new question.
        if (reply.tempToken) s.secondFactor = { ...s.secondFactor, tempToken: reply.tempToken };
        s.error = TEXT.codeRejected;
      } else {
        s.secondFactor = null;
        s.totpCode = '';
        s.password = '';
        this.setStatus(reply?.status);
      }
    } catch (e) {
      s.error = errorText(e);
    } finally {
      this.set({ busy: 'none' });
    }
  }

  leaveSecondFactor() {
    this.set({ secondFactor: null, error: '', totpCode: '' });
  }

  // --- Human verification ---

  startPolling() {
    this.stopPolling();
    this.pollTimer = setInterval(() => this.poll(), POLL_MS);
  }

  stopPolling() {
    if (this.pollTimer) clearInterval(this.pollTimer);
    this.pollTimer = 0;
  }

  endVerification() {
    this.stopPolling();
    this.set({ verification: null, browserMode: false });
  }

  async poll() {
    const verification = this.state.verification;
    if (this.polling || !verification) return;
    this.polling = true;
    const id = verification.id;
    try {
      let reply;
      try {
        reply = await invoke('cloud_workspace_captcha_status', { id });
      } catch (e) {
        if (this.state.verification?.id !== id) return;
        this.kept = null;
        this.state.error = errorText(e);
        this.endVerification();
        return;
      }
      if (this.state.verification?.id !== id) return;
      const status = reply?.status;
      if (status === 'complete' && reply.proof && typeof reply.proof === 'object') {
        const kept = this.kept;
        this.endVerification();
        if (kept) await this.signIn(kept.email, kept.password, reply.proof);
      } else if (status === 'expired') {
        this.kept = null;
        this.state.error = TEXT.verificationExpired;
        this.endVerification();
      } else if (status === 'cancelled') {
        this.kept = null;
        this.endVerification();
      }
    } finally {
      this.polling = false;
    }
  }

  async openInBrowser() {
    const verification = this.state.verification;
    if (!verification) return;
    this.set({ error: '', browserMode: true });
    try {
      await invoke('cloud_workspace_captcha_browser', { id: verification.id });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  cancelVerification() {
    const verification = this.state.verification;
    if (!verification) return;
    this.kept = null;
    this.endVerification();
    invoke('cloud_workspace_captcha_cancel', { id: verification.id }).catch(() => {});
  }

  retryEmbedded() {
    this.state.captcha = { text: '', failed: '' };
    if (this.placement) {
      this.placement.leave();
      this.placement = null;
    }
    this.render();
  }

  // Keeps the embedded verification view placed while the embedded mode of
  // a verification is on screen, and closes it when that ends.
  syncVerification() {
    const v = this.state.verification;
    const want =
      v && !this.state.browserMode && !this.closing && !this.state.captcha.failed ? v.id : '';
    if (this.placement && this.placement.id !== want) {
      this.placement.leave();
      this.placement = null;
    }
    if (want && !this.placement) {
      const area = this.view.captchaArea();
      if (!area) return;
      this.placement = new CaptchaPlacement(want, area, {
        shown: (visible) => {
          this.state.captcha = { text: visible ? 'inside' : 'outside', failed: '' };
          this.view.update(this);
        },
        failed: (text) => {
          this.state.captcha = { text: '', failed: text };
          this.placement = null;
          this.view.update(this);
        },
      });
    }
  }

  // --- Other operations ---

  async run(op, command) {
    if (this.state.busy !== 'none') return;
    this.set({ busy: op, error: '' });
    try {
      this.setStatus(await invoke(command));
    } catch (e) {
      this.state.error = errorText(e);
    } finally {
      this.set({ busy: 'none' });
    }
  }

  switchAccount() {
    this.state.secondFactor = null;
    return this.run('switch', 'cloud_workspace_lm_logout');
  }

  async recover() {
    const key = this.state.recoveryKey.trim();
    if (this.state.busy !== 'none' || key === '') return;
    this.set({ busy: 'recovery', error: '' });
    try {
      this.setStatus(await invoke('cloud_workspace_login_recovery', { recoveryKey: key }));
      this.state.recoveryKey = '';
    } catch (e) {
      this.state.error = errorText(e);
    } finally {
      this.set({ busy: 'none' });
    }
  }

  connect() {
    return this.run('connect', 'cloud_workspace_refresh_and_connect');
  }

  disconnect() {
    if (this.state.busy !== 'none') return Promise.resolve();
    this.pauseUntil = performance.now() + EVENT_PAUSE_MS;
    return this.run('disconnect', 'cloud_workspace_disconnect');
  }

  leaveWorkspace() {
    if (this.state.busy !== 'none') return Promise.resolve();
    this.pauseUntil = performance.now() + EVENT_PAUSE_MS;
    return this.run('leave', 'cloud_workspace_logout_workspace');
  }

  async openWorkbenchSite(url) {
    this.set({ error: '' });
    try {
      await invoke('open_external_url', { url });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }
}
