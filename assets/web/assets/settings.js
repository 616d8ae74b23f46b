// The environment's settings in the Settings section: the service's view
// of them (GET /api/settings) as a form, saved as a job (POST
// /api/settings with the whole view and the form's changes), the exit a
// proposal would get (POST /api/settings/probe answers the location seen
// through it), the check of its DNS servers (POST /api/settings/dns-check
// answers each server's outcome) and the return to the configuration
// before the last change of the network's identity (POST /api/restore, a
// job, asked once more first).
import { button, confirmButton, el, field, getJSON, notice, postJSON, showNotice, submitForm } from './session.js';
import { runJob } from './environment.js';

export const TEXT = {
  title: '环境设置',
  timezone: '时区',
  autoTimezone: '时区跟随出口位置',
  locale: '区域语言',
  browserLanguage: '浏览器语言',
  autoLanguage: '语言跟随出口位置',
  dnsURL: '加密 DNS',
  dnsFallback: '备用加密 DNS（每行一个）',
  dnsBootstrap: '节点域名解析（每行一个）',
  dnsPublic: '追加公共备用 DNS',
  keyboard: '按键习惯',
  keyboardNative: '原生 Linux',
  keyboardMac: 'Mac',
  mirror: 'Debian 软件源',
  mirrorUnset: '未选择',
  mirrorAuto: '自动（官方源优先）',
  mirrorNju: '南京大学镜像优先',
  mirrorUstc: '中国科大镜像优先',
  mirrorOfficial: '固定官方源',
  clock12: '12 小时制时钟',
  balanced: '均衡画质，优先流畅',
  fileCache: '项目文件夹使用文件缓存',
  claudeCommand: 'Claude 终端命令',
  save: '保存设置',
  saved: '设置已保存',
  probe: '检测出口位置',
  probing: '正在检测出口位置…',
  exit: '出口位置',
  checkDNS: '检查 DNS',
  checkingDNS: '正在检查 DNS…',
  dnsPassed: 'DNS 检查通过',
  dnsFailed: 'DNS 检查未通过',
  restore: '恢复上一次配置',
  confirmRestore: '确认恢复上一次配置',
  restored: '已恢复上一次配置',
  readFailed: '无法读取环境设置',
};

const MIRRORS = [
  ['', TEXT.mirrorUnset],
  ['auto', TEXT.mirrorAuto],
  ['nju', TEXT.mirrorNju],
  ['ustc', TEXT.mirrorUstc],
  ['official', TEXT.mirrorOfficial],
];

// The lines of a DNS list field as a list: trimmed, blank lines dropped.
export function listOf(text) {
  return String(text || '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// The one-line summary of a probed location: address, country, region and
// city as far as known.
export function describeLocation(location) {
  if (!location || typeof location !== 'object') return '';
  const place = [location.country || location.country_code, location.region, location.city]
    .filter((x) => typeof x === 'string' && x)
    .join(' · ');
  const ip = typeof location.ip === 'string' ? location.ip : '';
  return [ip, place].filter(Boolean).join(' — ');
}

function checkbox(doc, t, text, name) {
  const label = el(doc, 'label', 'pref');
  const input = el(doc, 'input', `field-${name}`);
  input.type = 'checkbox';
  input.name = name;
  label.append(el(doc, 'span', '', t(text)), input);
  return [label, input];
}

function select(doc, t, text, name, options) {
  const label = el(doc, 'label', 'field');
  const input = el(doc, 'select', `field-input field-${name}`);
  input.name = name;
  for (const [value, words] of options) {
    const option = el(doc, 'option', '', t(words));
    option.value = value;
    input.append(option);
  }
  label.append(el(doc, 'span', 'field-label', t(text)), input);
  return [label, input];
}

function textarea(doc, t, text, name) {
  const label = el(doc, 'label', 'field');
  const input = el(doc, 'textarea', `field-input field-${name}`);
  input.name = name;
  input.rows = 2;
  label.append(el(doc, 'span', 'field-label', t(text)), input);
  return [label, input];
}

export function mountSettings(win, slot, t, feed) {
  const doc = win.document;
  const panel = el(doc, 'section', 'settings-panel');
  const note = notice(doc, 'settings-notice');
  note.tabIndex = -1;
  const result = el(doc, 'div', 'settings-result');
  result.hidden = true;
  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };
  let view = null;

  const text = (label, name) => field(doc, t, label, name, { autocomplete: 'off' });
  const [tzLabel, timezone] = text(TEXT.timezone, 'timezone');
  const [autoTzLabel, autoTimezone] = checkbox(doc, t, TEXT.autoTimezone, 'auto_timezone');
  const [localeLabel, locale] = text(TEXT.locale, 'locale');
  const [langLabel, browserLanguage] = text(TEXT.browserLanguage, 'browser_language');
  const [autoLangLabel, autoLanguage] = checkbox(doc, t, TEXT.autoLanguage, 'auto_language');
  const [dnsLabel, dnsURL] = text(TEXT.dnsURL, 'dns_url');
  const [fallbackLabel, fallback] = textarea(doc, t, TEXT.dnsFallback, 'dns_fallback_urls');
  const [bootstrapLabel, bootstrap] = textarea(doc, t, TEXT.dnsBootstrap, 'dns_bootstrap_urls');
  const [publicLabel, publicFallback] = checkbox(doc, t, TEXT.dnsPublic, 'dns_public_fallback');
  const [keyboardLabel, keyboard] = select(doc, t, TEXT.keyboard, 'keyboard', [
    ['native', TEXT.keyboardNative],
    ['mac', TEXT.keyboardMac],
  ]);
  const [mirrorLabel, mirror] = select(doc, t, TEXT.mirror, 'debian_mirror', MIRRORS);
  const [clockLabel, clock12] = checkbox(doc, t, TEXT.clock12, 'clock_12_hour');
  const [balancedLabel, balanced] = checkbox(doc, t, TEXT.balanced, 'balanced_display');
  const [cacheLabel, fileCache] = checkbox(doc, t, TEXT.fileCache, 'project_file_cache');
  const [commandLabel, claudeCommand] = text(TEXT.claudeCommand, 'claude_terminal_command');

  // The view with the form's values over it: the proposal every action
  // sends (the routes want every key).
  const proposal = () => ({
    ...(view || {}),
    timezone: timezone.value.trim(),
    auto_timezone: autoTimezone.checked,
    locale: locale.value.trim(),
    browser_language: browserLanguage.value.trim(),
    auto_language: autoLanguage.checked,
    dns_url: dnsURL.value.trim(),
    dns_fallback_urls: listOf(fallback.value),
    dns_bootstrap_urls: listOf(bootstrap.value),
    dns_public_fallback: publicFallback.checked,
    keyboard: keyboard.value,
    debian_mirror: mirror.value,
    clock_12_hour: clock12.checked,
    balanced_display: balanced.checked,
    project_file_cache: fileCache.checked,
    claude_terminal_command: claudeCommand.value,
  });

  const form = submitForm(doc, 'settings-form', async () => {
    if (!view) return;
    result.hidden = true;
    const r = await runJob(win, feed, '/api/settings', proposal());
    if (!r.ok) return say(r.message);
    say(t(TEXT.saved), false);
    await read();
  });
  const probe = button(doc, t, TEXT.probe, 'settings-probe');
  probe.addEventListener('click', async () => {
    if (!view) return;
    probe.disabled = true;
    say(t(TEXT.probing), false);
    result.hidden = true;
    const r = await postJSON(win, '/api/settings/probe', proposal());
    probe.disabled = false;
    if (!r.ok) return say(r.message);
    say('');
    result.replaceChildren(el(doc, 'p', 'settings-exit', `${t(TEXT.exit)}：${describeLocation(r.body)}`));
    result.hidden = false;
  });
  const dns = button(doc, t, TEXT.checkDNS, 'settings-dns-check');
  dns.addEventListener('click', async () => {
    if (!view) return;
    dns.disabled = true;
    say(t(TEXT.checkingDNS), false);
    result.hidden = true;
    const r = await postJSON(win, '/api/settings/dns-check', proposal());
    dns.disabled = false;
    if (!r.ok) return say(r.message);
    const body = r.body && typeof r.body === 'object' ? r.body : {};
    say(body.ok === true ? t(TEXT.dnsPassed) : t(TEXT.dnsFailed), body.ok !== true);
    const lines = el(doc, 'ul', 'settings-dns');
    for (const e of Array.isArray(body.endpoints) ? body.endpoints : []) {
      if (!e || typeof e !== 'object') continue;
      const addresses = Array.isArray(e.addresses) ? e.addresses.join(', ') : '';
      const line = el(doc, 'li', `settings-dns-endpoint settings-dns-${e.status === 'ok' ? 'ok' : 'bad'}`);
      line.textContent = [String(e.host || ''), String(e.status || ''), addresses || String(e.detail || '')]
        .filter(Boolean)
        .join(' · ');
      lines.append(line);
    }
    if (body.node_failure) lines.append(el(doc, 'li', 'settings-dns-endpoint', String(body.node_failure)));
    result.replaceChildren(lines);
    result.hidden = lines.children.length === 0;
  });
  // The restore asks once more; after it ran, the next one asks again.
  const restore = confirmButton(doc, t, TEXT.restore, TEXT.confirmRestore, 'settings-restore', async () => {
    const r = await runJob(win, feed, '/api/restore', {});
    if (!r.ok) return say(r.message);
    say(t(TEXT.restored), false);
    await read();
  });
  const actions = el(doc, 'div', 'settings-actions');
  actions.append(button(doc, t, TEXT.save, 'settings-save', 'submit'), probe, dns, restore);
  form.append(
    tzLabel,
    autoTzLabel,
    localeLabel,
    langLabel,
    autoLangLabel,
    dnsLabel,
    fallbackLabel,
    bootstrapLabel,
    publicLabel,
    keyboardLabel,
    mirrorLabel,
    clockLabel,
    balancedLabel,
    cacheLabel,
    commandLabel,
    actions,
  );
  panel.append(el(doc, 'h2', 'section-title', t(TEXT.title)), note, result, form);
  slot.append(panel);

  const read = async () => {
    const r = await getJSON(win, '/api/settings');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      showNotice(note, t(TEXT.readFailed));
      form.hidden = true;
      return;
    }
    view = r.body;
    form.hidden = false;
    timezone.value = String(view.timezone || '');
    autoTimezone.checked = view.auto_timezone === true;
    locale.value = String(view.locale || '');
    browserLanguage.value = String(view.browser_language || '');
    autoLanguage.checked = view.auto_language === true;
    dnsURL.value = String(view.dns_url || '');
    fallback.value = (Array.isArray(view.dns_fallback_urls) ? view.dns_fallback_urls : []).join('\n');
    bootstrap.value = (Array.isArray(view.dns_bootstrap_urls) ? view.dns_bootstrap_urls : []).join('\n');
    publicFallback.checked = view.dns_public_fallback === true;
    keyboard.value = view.keyboard === 'mac' ? 'mac' : 'native';
    mirror.value = MIRRORS.some(([v]) => v === view.debian_mirror) ? view.debian_mirror : '';
    clock12.checked = view.clock_12_hour === true;
    balanced.checked = view.balanced_display === true;
    fileCache.checked = view.project_file_cache !== false;
    claudeCommand.value = String(view.claude_terminal_command || '');
    panel.dataset.loaded = 'true';
  };
  return read();
}
