// The guest's device in the Environment section: the identity it presents
// and its host name (GET /api/environment/device-reset, POST .../hostname),
// the quick device reset "重置环境与换机" with a preview of a fresh identity
// (POST .../preview, nothing stored) and the reset itself, a job that asks
// first (POST .../execute), the device check (POST
// /api/environment/device-check) and the guest disk space with its
// clean-up, which asks first too (POST /api/environment/disk-space).
// When the environment's storage is broken beyond its recovery, the
// rebuild "重建环境存储" sets the storage records aside and leaves a fresh
// storage that the next start sets up again (POST .../execute with
// {"rebuild": true}, a job that asks first).
// Refusals are shown in the service's words where the person acted, with
// the focus on them.
import { button, confirmButton, el, field, notice, postJSON, requestJSON, showNotice, submitForm } from './session.js';
import { runJob } from './environment.js';
import { profileLines } from './guest-profile.js';

export const TEXT = {
  title: '设备身份与重置',
  readFailed: '无法读取设备身份',
  noIdentity: '还没有保存的客机身份：首次启动环境时生成。',
  machineName: '虚拟机硬件主机名',
  newHostname: '新主机名',
  changeHostname: '修改主机名',
  hostnameChanged: '主机名已修改，下次启动环境时生效',
  resetTitle: '重置环境与换机',
  resetHelp: '为客机换一个新身份：主机名、硬件标识、音频设备和显示尺寸重新生成，账户、主目录和磁盘中的文件保留。环境须先停止。',
  preview: '预览新身份',
  previewNote: '预览仅供参考：执行重置时会重新生成。',
  execute: '重置环境与换机',
  executeConfirm: '确认重置？旧身份不会保留',
  resetDone: '设备已重置',
  archivesTitle: '旧环境归档',
  checkTitle: '设备检查',
  check: '检查设备',
  checkOk: '设备状态正常',
  checkWarning: '设备有需要注意的地方',
  checkError: '设备有异常',
  statusOk: '正常',
  statusWarning: '注意',
  statusError: '异常',
  available: '可用 {free}，共 {total}',
  diskTitle: '磁盘空间',
  diskShow: '查看磁盘空间',
  diskClean: '清理磁盘空间',
  diskCleanConfirm: '确认清理？将删除软件包下载缓存和已归档的系统日志',
  diskFreed: '已释放 {freed}',
  diskItem: '{label}：{size}',
  rebuildTitle: '重建环境存储',
  rebuildHelp: '环境存储损坏且无法恢复时使用：存储记录移到配置目录中的归档文件夹，自定义存储文件夹中的数据保留在原处，下次启动环境时重新安装。环境须先停止。',
  rebuildProblem: '存储问题：{problem}',
  rebuild: '重建环境存储',
  rebuildConfirm: '确认重建？下次启动将重新安装环境',
  rebuildDone: '环境存储已重建，可以启动环境重新安装',
};

// A byte count as the page shows it: B, KiB, MiB or GiB with one decimal.
export function bytesText(n) {
  const v = Number(n);
  if (!Number.isFinite(v) || v < 0) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let x = v;
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024;
    i += 1;
  }
  return i === 0 ? `${Math.round(x)} B` : `${x.toFixed(1)} ${units[i]}`;
}

const fill = (text, values) => text.replace(/\{(\w+)\}/g, (_, k) => (k in values ? String(values[k]) : ''));

const STATUS = { ok: TEXT.statusOk, warning: TEXT.statusWarning, error: TEXT.statusError };
const OVERALL = { ok: TEXT.checkOk, warning: TEXT.checkWarning, error: TEXT.checkError };

export function mountDeviceReset(win, slot, t, feed) {
  const doc = win.document;
  const panel = el(doc, 'section', 'device-reset-panel');
  // One notice per place the person acts, focused when it holds a refusal.
  const place = (className) => {
    const note = notice(doc, className);
    note.tabIndex = -1;
    return (text, bad = true) => {
      showNotice(note, text, bad);
      if (text && bad) note.focus();
      return note;
    };
  };
  const block = (className, title, ...children) => {
    const b = el(doc, 'div', `device-reset-block ${className}`);
    b.append(el(doc, 'h3', 'device-reset-subtitle', t(title)), ...children);
    return b;
  };

  // ---- The identity and its host name ----
  const state = el(doc, 'p', 'device-reset-state');
  const shown = el(doc, 'dl', 'device-reset-lines');
  const showLines = (node, lines) => {
    node.replaceChildren();
    for (const [label, value] of lines) {
      node.append(el(doc, 'dt', 'device-reset-label', t(label)), el(doc, 'dd', 'device-reset-value', value));
    }
    node.hidden = node.children.length === 0;
  };
  const sayHost = place('device-reset-hostname-notice');
  const [hostLabel, hostInput] = field(doc, t, TEXT.newHostname, 'device_hostname', { autocomplete: 'off' });
  const hostForm = submitForm(doc, 'device-reset-hostname-form', async () => {
    const r = await postJSON(win, '/api/environment/device-reset/hostname', { hostname: hostInput.value.trim() });
    if (!r.ok) return sayHost(r.message);
    show(r.body);
    hostInput.value = '';
    sayHost(t(TEXT.hostnameChanged), false);
  });
  hostForm.append(hostLabel, button(doc, t, TEXT.changeHostname, 'device-reset-hostname-save', 'submit'));

  // ---- The quick device reset ----
  const blocked = el(doc, 'p', 'device-reset-blocked');
  const previewLines = el(doc, 'dl', 'device-reset-preview-lines');
  previewLines.hidden = true;
  const previewNote = el(doc, 'p', 'device-reset-preview-note', t(TEXT.previewNote));
  previewNote.hidden = true;
  const progress = el(doc, 'p', 'device-reset-progress');
  progress.hidden = true;
  progress.setAttribute('role', 'status');
  const sayReset = place('device-reset-notice');
  const previewButton = button(doc, t, TEXT.preview, 'device-reset-preview');
  previewButton.addEventListener('click', async () => {
    previewButton.disabled = true;
    const r = await postJSON(win, '/api/environment/device-reset/preview', {});
    previewButton.disabled = false;
    if (!r.ok || !r.body || typeof r.body.identity !== 'object') return sayReset(r.message);
    showLines(previewLines, profileLines(r.body.identity));
    previewNote.hidden = false;
    sayReset('');
  });
  // Where the running job's progress is shown: the quick reset's, or the
  // rebuild's while that runs.
  let jobProgress = progress;
  const execute = confirmButton(doc, t, TEXT.execute, TEXT.executeConfirm, 'device-reset-execute', async () => {
    const r = await runJob(win, feed, '/api/environment/device-reset/execute', {});
    progress.hidden = true;
    if (!r.ok) return sayReset(r.message);
    previewLines.hidden = true;
    previewNote.hidden = true;
    sayReset(t(TEXT.resetDone), false);
    await read();
  });
  const actions = el(doc, 'div', 'device-reset-actions');
  actions.append(previewButton, execute);
  // The running reset's progress, as the status feed reports it; the view
  // is read again when the environment starts or stops.
  let wasRunning = null;
  if (feed && typeof feed.subscribe === 'function') {
    feed.subscribe((status) => {
      const running = !!(status && status.vm_running);
      if (wasRunning !== null && running !== wasRunning) read().catch(() => {});
      wasRunning = running;
      const job = status && status.job;
      if (job && job.running && typeof job.kind === 'string' && job.kind.startsWith('device-reset')) {
        jobProgress.textContent = job.message || '';
        jobProgress.hidden = !job.message;
      } else {
        jobProgress.hidden = true;
      }
    });
  }
  const archives = el(doc, 'p', 'device-reset-archives');

  // ---- The rebuild of a broken storage ----
  const rebuildProblem = el(doc, 'p', 'device-rebuild-problem');
  rebuildProblem.hidden = true;
  const rebuildBlocked = el(doc, 'p', 'device-rebuild-blocked');
  rebuildBlocked.hidden = true;
  const rebuildProgress = el(doc, 'p', 'device-rebuild-progress');
  rebuildProgress.hidden = true;
  rebuildProgress.setAttribute('role', 'status');
  const sayRebuild = place('device-rebuild-notice');
  const rebuild = confirmButton(doc, t, TEXT.rebuild, TEXT.rebuildConfirm, 'device-rebuild-execute', async () => {
    jobProgress = rebuildProgress;
    const r = await runJob(win, feed, '/api/environment/device-reset/execute', { rebuild: true });
    rebuildProgress.hidden = true;
    jobProgress = progress;
    if (!r.ok) return sayRebuild(r.message);
    sayRebuild(t(TEXT.rebuildDone), false);
    await read();
  });
  const rebuildBlock = block('device-rebuild', TEXT.rebuildTitle,
    el(doc, 'p', 'device-rebuild-help', t(TEXT.rebuildHelp)), rebuildProblem, rebuildBlocked, rebuild, rebuildProgress,
    sayRebuild('', false));

  // ---- The device check ----
  const checkState = el(doc, 'p', 'device-check-state');
  checkState.hidden = true;
  const checkList = el(doc, 'ul', 'device-check-items');
  checkList.hidden = true;
  const sayCheck = place('device-check-notice');
  const checkButton = button(doc, t, TEXT.check, 'device-check-run');
  checkButton.addEventListener('click', async () => {
    checkButton.disabled = true;
    const r = await postJSON(win, '/api/environment/device-check', {});
    checkButton.disabled = false;
    if (!r.ok || !r.body || !Array.isArray(r.body.items)) {
      checkState.hidden = true;
      checkList.hidden = true;
      return sayCheck(r.message);
    }
    sayCheck('');
    checkState.textContent = t(OVERALL[r.body.status] || TEXT.checkWarning);
    checkState.dataset.status = String(r.body.status || '');
    checkState.hidden = false;
    checkList.replaceChildren();
    for (const item of r.body.items) {
      if (!item || typeof item !== 'object') continue;
      const li = el(doc, 'li', `device-check-item device-check-${String(item.status || '')}`);
      li.dataset.id = String(item.id || '');
      li.append(
        el(doc, 'span', 'device-check-label', String(item.label || '')),
        el(doc, 'span', 'device-check-status', t(STATUS[item.status] || TEXT.statusWarning)),
      );
      if (Number(item.total_bytes) > 0) {
        const sizes = { free: bytesText(item.available_bytes), total: bytesText(item.total_bytes) };
        li.append(el(doc, 'span', 'device-check-size', fill(t(TEXT.available), sizes)));
      }
      if (item.detail) li.append(el(doc, 'span', 'device-check-detail', String(item.detail)));
      checkList.append(li);
    }
    checkList.hidden = false;
  });

  // ---- The disk space ----
  const diskState = el(doc, 'p', 'disk-space-state');
  diskState.hidden = true;
  const diskList = el(doc, 'ul', 'disk-space-items');
  diskList.hidden = true;
  const sayDisk = place('disk-space-notice');
  const showDisk = (body) => {
    const report = body.after || body.before || {};
    diskState.textContent = fill(t(TEXT.available), {
      free: bytesText(report.available_bytes),
      total: bytesText(report.total_bytes),
    });
    diskState.hidden = false;
    diskList.replaceChildren();
    for (const item of Array.isArray(report.items) ? report.items : []) {
      if (!item || typeof item !== 'object') continue;
      const li = el(doc, 'li', 'disk-space-item', fill(t(TEXT.diskItem), { label: String(item.label || ''), size: bytesText(item.bytes) }));
      li.dataset.id = String(item.id || '');
      diskList.append(li);
    }
    diskList.hidden = diskList.children.length === 0;
  };
  const disk = async (clean) => {
    const r = await postJSON(win, '/api/environment/disk-space', { clean });
    if (!r.ok || !r.body || typeof r.body !== 'object') return sayDisk(r.message);
    showDisk(r.body);
    sayDisk(clean ? fill(t(TEXT.diskFreed), { freed: bytesText(r.body.freed) }) : '', false);
  };
  const diskButton = button(doc, t, TEXT.diskShow, 'disk-space-show');
  diskButton.addEventListener('click', async () => {
    diskButton.disabled = true;
    await disk(false);
    diskButton.disabled = false;
  });
  const diskClean = confirmButton(doc, t, TEXT.diskClean, TEXT.diskCleanConfirm, 'disk-space-clean', () => disk(true));
  const diskActions = el(doc, 'div', 'device-reset-actions');
  diskActions.append(diskButton, diskClean);

  const resetHelp = el(doc, 'p', 'device-reset-help', t(TEXT.resetHelp));
  panel.append(
    el(doc, 'h2', 'section-title', t(TEXT.title)),
    state,
    shown,
    hostForm,
    sayHost('', false),
    block('device-reset-reset', TEXT.resetTitle, resetHelp, blocked, actions, progress, previewNote, previewLines, sayReset('', false)),
    rebuildBlock,
    block('device-reset-archive', TEXT.archivesTitle, archives),
    block('device-check', TEXT.checkTitle, checkButton, checkState, checkList, sayCheck('', false)),
    block('disk-space', TEXT.diskTitle, diskActions, diskState, diskList, sayDisk('', false)),
  );
  slot.append(panel);

  function show(v) {
    const identity = v && v.identity && typeof v.identity === 'object' ? v.identity : null;
    const lines = profileLines(identity);
    const machine = v && v.machine && typeof v.machine === 'object' ? v.machine : {};
    if (machine.hostname && (!identity || machine.hostname !== identity.hostname)) {
      lines.push([TEXT.machineName, String(machine.hostname)]);
    }
    showLines(shown, lines);
    state.textContent = identity ? '' : t(TEXT.noIdentity);
    state.hidden = !!identity;
    blocked.textContent = (v && v.blocked_by) || '';
    blocked.hidden = !(v && v.blocked_by);
    archives.textContent = (v && v.archives_message) || '';
    const job = v && v.job;
    if (job && job.running) {
      progress.textContent = job.message || '';
      progress.hidden = !job.message;
    }
    panel.dataset.canReset = v && v.can_reset ? 'true' : 'false';
    // The rebuild is offered only for a broken storage.
    const problem = (v && v.storage_problem) || '';
    rebuildProblem.textContent = problem ? fill(t(TEXT.rebuildProblem), { problem }) : '';
    rebuildProblem.hidden = !problem;
    rebuildBlock.hidden = !problem;
    rebuildBlocked.textContent = problem && v.rebuild_blocked_by ? v.rebuild_blocked_by : '';
    rebuildBlocked.hidden = !rebuildBlocked.textContent;
    panel.dataset.canRebuild = v && v.can_rebuild ? 'true' : 'false';
  }

  async function read() {
    const r = await requestJSON(win, '/api/environment/device-reset');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      state.textContent = (r.status >= 400 && r.text.trim()) || t(TEXT.readFailed);
      state.hidden = false;
      shown.hidden = true;
      panel.dataset.loaded = 'true';
      return;
    }
    show(r.body);
    panel.dataset.loaded = 'true';
  }
  return read();
}
