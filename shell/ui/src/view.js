// The page's elements. They are made once; update() shows, hides and fills
// them from the page's state, so fields keep their input and focus across
// updates.

// Relative to this module, so the built page finds its hashed copy.
const ICON = new URL('./quillbox-icon.png', import.meta.url).href;

export const TEXT = {
  connecting: '正在连接QuillBox…',
  booting: '正在恢复本地会话与加密隧道，请稍候。',
  guideLabel: 'QuillBox引导',
  tagline: 'Claude 在线专属工作区 · 预装原装桌面与 CLI',
  steps: [
    '登录LanternMoth账号，或使用恢复密钥找回QuillBox。',
    '打开云端专属工作区，客户端会自动建立加密隧道。',
    '进入工作台，开始使用 Claude。',
  ],
  modeLabel: '开启方式',
  accountTab: '账号登录',
  recoveryTab: '恢复密钥',
  emailLabel: 'LanternMoth邮箱',
  emailPlaceholder: 'name@example.com',
  passwordLabel: '密码',
  passwordPlaceholder: '请输入账号密码',
  signIn: '登录',
  signingIn: '正在登录…',
  recoveryLabel: '已有QuillBox？使用恢复密钥',
  recoveryPlaceholder: 'LMR-XXXX-XXXX-XXXX',
  recover: '使用恢复密钥找回QuillBox',
  twoFactor: '两步验证',
  twoFactorLine: (masked) => `请输入 ${masked || '当前账号'} 的动态验证码。`,
  codeLabel: '6 位动态验证码',
  verify: '验证并登录',
  verifying: '正在验证…',
  backToSignIn: '返回重新登录',
  signedIn: '已登录LanternMoth账号',
  switchAccount: '切换账号',
  openSite: (host) => `打开 ${host} 官网`,
  captchaHeading: '安全人机验证',
  captchaEmbedded: '请完成下方LanternMoth官方人机验证，通过后将自动继续登录。',
  captchaBrowser: '已在系统浏览器打开人机验证页面，完成后请点击页面中的回传按钮，此处将自动继续登录。',
  captchaArea: '内嵌人机验证区域',
  captchaLoading: '正在加载官方人机验证…',
  captchaInside: '请在此完成人机验证；如长时间空白，可使用下方浏览器备用验证。',
  captchaOutside: '验证区域超出当前可视窗口，请调大窗口、滚动至完整可见，或使用下方浏览器备用验证。',
  captchaRetry: '重试内嵌验证',
  browserFallback: '浏览器备用验证',
  browserAgain: '重新打开浏览器验证',
  cancelBack: '取消返回',
  captchaHint: '验证证明仅限本次登录使用，有效期 5 分钟。',
  notConnected: 'QuillBox尚未连接',
  tunnelling: (slug) => `正在为 ${slug} 建立加密隧道，请稍候。`,
  reconnect: '重新连接',
  disconnect: '断开连接',
  leaveWorkspace: '退出此工作区',
};

// Makes an element: h('button.primary', {type: 'button'}, 'text', child...).
function h(spec, attrs = {}, ...children) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag);
  if (classes.length) el.className = classes.join(' ');
  for (const [k, v] of Object.entries(attrs)) {
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v);
  }
  for (const c of children) el.append(c);
  return el;
}

function show(el, on) {
  el.hidden = !on;
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function siteHost(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

export class View {
  constructor(root, workbenchSite) {
    this.root = root;
    this.workbenchSite = workbenchSite;
    this.page = null;
    this.frameEl = null;
    this.frameAddress = '';
  }

  // Builds the elements once; page is the ShellPage they act on.
  build(page) {
    this.page = page;
    const p = page;

    this.overlay = h(
      'div.boot-overlay',
      { role: 'status' },
      h('div.spinner.large'),
      h('p.boot-title', {}, TEXT.connecting),
      h('p.boot-line', {}, TEXT.booting),
    );

    // Workspace panel.
    this.wsConnecting = h(
      'div.ws-connecting',
      {},
      h('div.spinner.large'),
      h('p.ws-connecting-title', {}, TEXT.connecting),
      (this.wsConnectingLine = h('p.muted')),
    );
    this.wsDot = h('span.status-dot');
    this.wsLine = h('p.ws-line');
    this.wsAlert = h('div.alert', { role: 'alert' });
    this.reconnectBtn = h('button.primary', { type: 'button', onclick: () => p.connect() });
    this.reconnectBtn.textContent = TEXT.reconnect;
    this.disconnectBtn = h('button.secondary', { type: 'button', onclick: () => p.disconnect() });
    this.disconnectBtn.textContent = TEXT.disconnect;
    this.leaveBtn = h('button.link', { type: 'button', onclick: () => p.leaveWorkspace() });
    this.leaveBtn.textContent = TEXT.leaveWorkspace;
    this.wsIdle = h(
      'div.ws-idle',
      {},
      h('div.ws-heading', {}, this.wsDot, h('h2', {}, TEXT.notConnected)),
      this.wsLine,
      this.wsAlert,
      h('div.actions', {}, this.reconnectBtn, this.disconnectBtn),
      this.leaveBtn,
    );
    this.workspacePanel = h('section.panel.workspace-panel', {}, this.wsConnecting, this.wsIdle);

    // Guide steps and the alert.
    this.steps = h('ol.steps', {}, ...TEXT.steps.map((t) => h('li', {}, t)));
    this.alert = h('div.alert', { role: 'alert' });

    // Sign-in panel with its two tabs.
    this.accountTab = h('button.tab', {
      type: 'button',
      role: 'tab',
      onclick: () => p.set({ tab: 'account' }),
    });
    this.accountTab.textContent = TEXT.accountTab;
    this.recoveryTab = h('button.tab', {
      type: 'button',
      role: 'tab',
      onclick: () => p.set({ tab: 'recovery' }),
    });
    this.recoveryTab.textContent = TEXT.recoveryTab;
    this.email = h('input', {
      type: 'email',
      name: 'email',
      autocomplete: 'username',
      placeholder: TEXT.emailPlaceholder,
      oninput: (e) => p.set({ email: e.target.value }),
    });
    this.password = h('input', {
      type: 'password',
      name: 'password',
      autocomplete: 'current-password',
      placeholder: TEXT.passwordPlaceholder,
      oninput: (e) => p.set({ password: e.target.value }),
    });
    this.signInBtn = h('button.primary', { type: 'submit' });
    this.accountForm = h(
      'form.form',
      {
        onsubmit: (e) => {
          e.preventDefault();
          p.signInWithAccount();
        },
      },
      h('label', {}, h('span', {}, TEXT.emailLabel), this.email),
      h('label', {}, h('span', {}, TEXT.passwordLabel), this.password),
      this.signInBtn,
    );
    this.recoveryKey = h('input', {
      type: 'text',
      name: 'recoveryKey',
      autocomplete: 'off',
      spellcheck: 'false',
      autocapitalize: 'off',
      placeholder: TEXT.recoveryPlaceholder,
      oninput: (e) => p.set({ recoveryKey: e.target.value }),
    });
    this.recoverBtn = h('button.primary', { type: 'submit' });
    this.recoverBtn.textContent = TEXT.recover;
    this.recoveryForm = h(
      'form.form',
      {
        onsubmit: (e) => {
          e.preventDefault();
          p.recover();
        },
      },
      h('label', {}, h('span', {}, TEXT.recoveryLabel), this.recoveryKey),
      this.recoverBtn,
    );
    this.signInPanel = h(
      'section.panel.signin-panel',
      {},
      h('div.tabs', { role: 'tablist', 'aria-label': TEXT.modeLabel }, this.accountTab, this.recoveryTab),
      this.accountForm,
      this.recoveryForm,
    );

    // Second factor.
    this.totpLine = h('p.muted');
    this.totp = h('input', {
      type: 'text',
      name: 'totpCode',
      inputmode: 'numeric',
      autocomplete: 'one-time-code',
      placeholder: '000000',
      maxlength: '8',
      oninput: (e) => p.set({ totpCode: e.target.value }),
    });
    this.totpBtn = h('button.primary', { type: 'submit' });
    this.totpBack = h('button.link', { type: 'button', onclick: () => p.leaveSecondFactor() });
    this.totpBack.textContent = TEXT.backToSignIn;
    this.twoFactorPanel = h(
      'section.panel.twofactor-panel',
      {},
      h('h2', {}, TEXT.twoFactor),
      this.totpLine,
      h(
        'form.form',
        {
          onsubmit: (e) => {
            e.preventDefault();
            p.submitSecondFactor();
          },
        },
        h('label', {}, h('span', {}, TEXT.codeLabel), this.totp),
        this.totpBtn,
      ),
      this.totpBack,
    );

    // Signed-in account.
    this.accountEmail = h('strong.account-email');
    this.switchBtn = h('button.link', { type: 'button', onclick: () => p.switchAccount() });
    this.switchBtn.textContent = TEXT.switchAccount;
    this.siteBtn = h('button.link.site-link', {
      type: 'button',
      onclick: () => p.openWorkbenchSite(this.workbenchSite),
    });
    this.siteBtn.textContent = TEXT.openSite(siteHost(this.workbenchSite));
    this.accountPanel = h(
      'section.panel.account-panel',
      {},
      h('div.account-row', {}, h('span', {}, TEXT.signedIn), this.accountEmail, this.switchBtn),
      this.siteBtn,
    );

    // Human verification.
    this.captchaLine = h('p.muted');
    this.captchaAreaText = h('p.captcha-area-text');
    this.captchaRetryBtn = h('button.secondary', {
      type: 'button',
      onclick: () => p.retryEmbedded(),
    });
    this.captchaRetryBtn.textContent = TEXT.captchaRetry;
    this.captchaAreaEl = h(
      'div.captcha-area',
      { role: 'region', 'aria-label': TEXT.captchaArea },
      this.captchaAreaText,
      this.captchaRetryBtn,
    );
    this.browserBtn = h('button.secondary', { type: 'button', onclick: () => p.openInBrowser() });
    this.cancelBtn = h('button.link', { type: 'button', onclick: () => p.cancelVerification() });
    this.cancelBtn.textContent = TEXT.cancelBack;
    this.captchaPanel = h(
      'section.panel.captcha-panel',
      {},
      h('h2', {}, TEXT.captchaHeading),
      this.captchaLine,
      this.captchaAreaEl,
      h('div.actions', {}, this.browserBtn, this.cancelBtn),
      h('p.hint', {}, TEXT.captchaHint),
    );

    this.intro = h(
      'div.intro',
      {},
      this.steps,
      this.alert,
      this.captchaPanel,
      this.twoFactorPanel,
      this.accountPanel,
      this.signInPanel,
    );
    this.card = h(
      'main.card',
      { 'aria-label': TEXT.guideLabel },
      h(
        'header.card-header',
        {},
        h('img.card-icon', { src: ICON, width: '64', height: '64', alt: 'QuillBox' }),
        h('h1', {}, 'QuillBox'),
        h('p.tagline', {}, TEXT.tagline),
      ),
      this.workspacePanel,
      this.intro,
    );
    this.cardWrap = h('div.card-wrap', {}, this.card);
    this.root.append(this.cardWrap, this.overlay);
  }

  frame() {
    return this.frameEl;
  }

  captchaArea() {
    return this.captchaAreaEl.hidden || this.captchaPanel.hidden ? null : this.captchaAreaEl;
  }

  update(page) {
    const s = page.state;
    const busy = s.busy !== 'none';
    const address = page.workbenchAddress();

    // The workbench frame replaces everything else while it runs.
    if (address) {
      // A new frame gets its address before it is inserted, so that it
      // starts with the workbench instead of an empty document first.
      if (!this.frameEl) {
        // The shell may have put the frame into the document already, with
        // the first status: then it is loading since the document started.
        const made = this.root.querySelector(':scope > iframe.tolv-frame');
        if (made && made.getAttribute('src') === address) {
          this.frameEl = made;
        } else {
          made?.remove();
          this.frameEl = h('iframe.tolv-frame', { title: 'Tolv' });
          this.frameEl.src = address;
          this.root.prepend(this.frameEl);
        }
        this.frameEl.addEventListener('load', () => page.relay.pushMeta());
        this.frameAddress = address;
      }
      if (this.frameAddress !== address) {
        this.frameAddress = address;
        this.frameEl.src = address;
      }
    } else {
      this.frameEl?.remove();
      this.root.querySelector(':scope > iframe.tolv-frame')?.remove();
      this.frameEl = null;
      this.frameAddress = '';
    }
    show(this.cardWrap, !address);
    show(this.overlay, s.booting && !s.status && !s.bootError);
    if (address) return;

    const status = s.status;
    const workspace =
      status?.workspace && typeof status.workspace === 'object' ? status.workspace : null;
    show(this.workspacePanel, !!workspace);
    show(this.intro, !workspace);

    if (workspace) {
      const connecting = s.busy === 'connect';
      show(this.wsConnecting, connecting);
      show(this.wsIdle, !connecting);
      const slug = typeof workspace.slug === 'string' ? workspace.slug : '';
      setText(this.wsConnectingLine, TEXT.tunnelling(slug));
      this.wsDot.classList.toggle('ready', status.sidecar?.status === 'ready');
      let line = slug;
      const region = workspace.regionLabel || workspace.region;
      if (region) line += ` · ${region}`;
      if (typeof workspace.remainingDays === 'number' && workspace.remainingDays > 0) {
        line += ` · 剩余 ${workspace.remainingDays} 天`;
      }
      setText(this.wsLine, line);
      const wsAlert = status.sidecar?.error || s.error || status.warning || '';
      setText(this.wsAlert, typeof wsAlert === 'string' ? wsAlert : '');
      this.wsAlert.classList.toggle('soft', !status.sidecar?.error && !s.error);
      show(this.wsAlert, !!this.wsAlert.textContent);
      for (const b of [this.reconnectBtn, this.disconnectBtn, this.leaveBtn]) b.disabled = busy;
      return;
    }

    const verifying = !!s.verification;
    show(this.steps, !verifying && !s.secondFactor);
    const alertText = s.error || (status ? '' : s.bootError);
    const warning = !alertText && typeof status?.warning === 'string' ? status.warning : '';
    setText(this.alert, alertText || warning);
    this.alert.classList.toggle('soft', !alertText);
    show(this.alert, !!(alertText || warning));

    const panel = verifying
      ? 'captcha'
      : s.secondFactor
        ? 'twofactor'
        : status?.loggedIn
          ? 'account'
          : 'signin';
    show(this.captchaPanel, panel === 'captcha');
    show(this.twoFactorPanel, panel === 'twofactor');
    show(this.accountPanel, panel === 'account');
    show(this.signInPanel, panel === 'signin');

    // Sign-in panel.
    const accountTab = s.tab !== 'recovery';
    this.accountTab.setAttribute('aria-selected', String(accountTab));
    this.recoveryTab.setAttribute('aria-selected', String(!accountTab));
    show(this.accountForm, accountTab);
    show(this.recoveryForm, !accountTab);
    for (const [el, v] of [
      [this.email, s.email],
      [this.password, s.password],
      [this.recoveryKey, s.recoveryKey],
      [this.totp, s.totpCode],
    ]) {
      if (el.value !== v) el.value = v;
    }
    const signingIn = s.busy === 'signin';
    this.signInBtn.replaceChildren(
      ...(signingIn ? [h('span.spinner'), TEXT.signingIn] : [TEXT.signIn]),
    );
    this.signInBtn.disabled = !page.canSignIn();
    this.recoverBtn.disabled = busy || s.recoveryKey.trim() === '';
    this.accountTab.disabled = busy;
    this.recoveryTab.disabled = busy;

    // Second factor.
    setText(this.totpLine, TEXT.twoFactorLine(s.secondFactor?.maskedEmail ?? ''));
    setText(this.totpBtn, s.busy === 'twofactor' ? TEXT.verifying : TEXT.verify);
    this.totpBtn.disabled = busy || s.totpCode.trim() === '';
    this.totpBack.disabled = busy;

    // Signed-in account.
    setText(this.accountEmail, status?.account?.email ?? '');
    this.switchBtn.disabled = busy;
    this.siteBtn.disabled = busy;

    // Verification.
    setText(this.captchaLine, s.browserMode ? TEXT.captchaBrowser : TEXT.captchaEmbedded);
    show(this.captchaAreaEl, !s.browserMode);
    const areaText = s.captcha.failed
      ? s.captcha.failed
      : s.captcha.text === 'inside'
        ? TEXT.captchaInside
        : s.captcha.text === 'outside'
          ? TEXT.captchaOutside
          : TEXT.captchaLoading;
    setText(this.captchaAreaText, areaText);
    show(this.captchaRetryBtn, !!s.captcha.failed);
    setText(this.browserBtn, s.browserMode ? TEXT.browserAgain : TEXT.browserFallback);
  }
}
