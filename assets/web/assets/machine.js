// The environment's part of the Settings section: where its storage lives
// (GET /api/environment/storage; moving it is a job, POST with the folder
// and what the page saw) and the resources it gets (GET
// /api/environment/resources; POST {allocation} saves a choice, POST {}
// applies the saved one by restarting the environment, as a job). The move
// and the restart each ask once more first. A storage with a problem (one
// that waits for its recovery, was deleted, or whose record cannot be read)
// points to its rebuild, in the device panel of the Environment section.
import { button, el, field, getJSON, notice, postJSON, showNotice, submitForm } from './session.js';
import { runJob } from './environment.js';

export const TEXT = {
  storage: '存储位置',
  directory: '当前目录',
  newDirectory: '新的存储目录',
  move: '迁移存储',
  confirmMove: '确认迁移存储',
  moved: '存储已迁移',
  resources: '资源',
  automatic: '自动分配',
  memory: '内存（GiB）',
  cpus: 'CPU 核心数',
  disk: '硬盘上限（GiB）',
  limits: '可用上限',
  saveResources: '保存资源设置',
  savedResources: '资源设置已保存',
  applyResources: '应用并重启环境',
  confirmApply: '确认应用并重启环境',
  appliedResources: '资源配置已应用',
  readFailed: '无法读取环境设置',
  recoveryPending: '环境存储待恢复',
  rebuildPointer: '环境存储有问题且无法恢复时，可以在“环境”分区的设备面板中重建环境存储。',
  goRebuild: '前往重建环境存储',
};

function numberField(doc, t, label, name) {
  const [lab, input] = field(doc, t, label, name, { type: 'number' });
  input.min = '0';
  return [lab, input];
}

// go(id) shows a section of the workbench.
export function mountMachine(win, slot, t, feed, go) {
  const doc = win.document;
  const say = (node, text, bad = true) => {
    showNotice(node, text, bad);
    if (text && bad) node.focus();
  };

  // Storage.
  const storage = el(doc, 'section', 'storage-panel');
  const where = el(doc, 'p', 'storage-directory');
  const storageNote = notice(doc, 'storage-notice');
  storageNote.tabIndex = -1;
  let location = null;
  let moveArmed = false;
  const moveForm = submitForm(doc, 'storage-move', async () => {
    if (!location) return;
    if (!moveArmed) {
      moveArmed = true;
      moveButton.textContent = t(TEXT.confirmMove);
      return;
    }
    moveArmed = false;
    moveButton.textContent = t(TEXT.move);
    const r = await runJob(win, feed, '/api/environment/storage', {
      directory: target.value.trim(),
      previous: location.directory || '',
      migrate: location.has_environment === true,
      missing: location.missing === true,
    });
    if (!r.ok) return say(storageNote, r.message);
    say(storageNote, t(TEXT.moved), false);
    await readStorage();
  });
  const [targetLabel, target] = field(doc, t, TEXT.newDirectory, 'storage_directory', { autocomplete: 'off' });
  const moveButton = button(doc, t, TEXT.move, 'storage-move-submit', 'submit');
  moveForm.append(targetLabel, moveButton);
  // A changed folder asks again.
  target.addEventListener('input', () => {
    moveArmed = false;
    moveButton.textContent = t(TEXT.move);
  });
  const rebuildPointer = el(doc, 'div', 'storage-rebuild-pointer');
  rebuildPointer.hidden = true;
  const goRebuild = button(doc, t, TEXT.goRebuild, 'storage-rebuild-go');
  goRebuild.addEventListener('click', () => {
    if (typeof go === 'function') go('environment');
    // The rebuild's own button, where the device panel offers it.
    const rebuild = typeof doc.querySelector === 'function' ? doc.querySelector('.device-rebuild-execute') : null;
    if (rebuild) rebuild.focus();
  });
  rebuildPointer.append(el(doc, 'p', 'storage-rebuild-help', t(TEXT.rebuildPointer)), goRebuild);
  storage.append(el(doc, 'h2', 'section-title', t(TEXT.storage)), where, storageNote, rebuildPointer, moveForm);

  // Resources.
  const resources = el(doc, 'section', 'resources-panel');
  const limits = el(doc, 'p', 'resources-limits');
  const resourceNote = notice(doc, 'resources-notice');
  resourceNote.tabIndex = -1;
  const autoLabel = el(doc, 'label', 'pref');
  const auto = el(doc, 'input', 'field-resources_automatic');
  auto.type = 'checkbox';
  auto.name = 'resources_automatic';
  autoLabel.append(el(doc, 'span', '', t(TEXT.automatic)), auto);
  const [memLabel, memory] = numberField(doc, t, TEXT.memory, 'memory_gib');
  const [cpuLabel, cpus] = numberField(doc, t, TEXT.cpus, 'cpus');
  const [diskLabel, disk] = numberField(doc, t, TEXT.disk, 'disk_gib');
  const manual = el(doc, 'div', 'resources-manual');
  manual.append(memLabel, cpuLabel, diskLabel);
  const sync = () => {
    manual.hidden = auto.checked;
  };
  auto.addEventListener('change', sync);
  const saveForm = submitForm(doc, 'resources-form', async () => {
    const allocation = {
      automatic: auto.checked,
      memory_gib: Number(memory.value) || 0,
      cpus: Number(cpus.value) || 0,
      disk_gib: Number(disk.value) || 0,
    };
    const r = await postJSON(win, '/api/environment/resources', { allocation });
    if (!r.ok) return say(resourceNote, r.message);
    say(resourceNote, t(TEXT.savedResources), false);
    await readResources();
  });
  saveForm.append(autoLabel, manual, button(doc, t, TEXT.saveResources, 'resources-save', 'submit'));
  const apply = button(doc, t, TEXT.applyResources, 'resources-apply');
  let applyArmed = false;
  apply.addEventListener('click', async () => {
    if (!applyArmed) {
      applyArmed = true;
      apply.textContent = t(TEXT.confirmApply);
      return;
    }
    applyArmed = false;
    apply.textContent = t(TEXT.applyResources);
    apply.disabled = true;
    const r = await runJob(win, feed, '/api/environment/resources', {});
    apply.disabled = false;
    if (!r.ok) return say(resourceNote, r.message);
    say(resourceNote, t(TEXT.appliedResources), false);
    await readResources();
  });
  resources.append(el(doc, 'h2', 'section-title', t(TEXT.resources)), limits, saveForm, apply, resourceNote);
  slot.append(storage, resources);

  const readStorage = async () => {
    const r = await getJSON(win, '/api/environment/storage');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      where.textContent = t(TEXT.readFailed);
      // The service answers 400 when the storage's record cannot be read.
      rebuildPointer.hidden = r.status !== 400;
      return;
    }
    const recovery = r.body.recovery;
    if (recovery && typeof recovery === 'object') {
      // The storage waits for its recovery: there is no location to move.
      location = null;
      where.textContent = '';
      showNotice(storageNote, String(recovery.error || t(TEXT.recoveryPending)));
      rebuildPointer.hidden = recovery.required !== true;
      storage.dataset.loaded = 'true';
      return;
    }
    location = r.body;
    where.textContent = `${t(TEXT.directory)}：${location.directory || ''}`;
    if (location.error) showNotice(storageNote, String(location.error));
    rebuildPointer.hidden = !location.error && location.missing !== true;
    if (!target.value && location.suggested_directory) target.value = location.suggested_directory;
    storage.dataset.loaded = 'true';
  };
  const readResources = async () => {
    const r = await getJSON(win, '/api/environment/resources');
    if (r.status !== 200 || !r.body || typeof r.body !== 'object') {
      limits.textContent = t(TEXT.readFailed);
      return;
    }
    const v = r.body;
    auto.checked = v.automatic !== false;
    memory.value = String(v.memory_gib || '');
    cpus.value = String(v.cpus || '');
    disk.value = String(v.disk_gib || '');
    sync();
    const caps = [];
    if (v.max_memory_gib) caps.push(`${t(TEXT.memory)} ≤ ${v.max_memory_gib}`);
    if (v.max_cpus) caps.push(`${t(TEXT.cpus)} ≤ ${v.max_cpus}`);
    if (v.max_disk_gib) caps.push(`${t(TEXT.disk)} ${v.min_disk_gib || 0}–${v.max_disk_gib}`);
    limits.textContent = caps.length ? `${t(TEXT.limits)}：${caps.join('，')}` : '';
    if (v.resource_error) showNotice(resourceNote, String(v.resource_error));
    resources.dataset.loaded = 'true';
  };
  return Promise.all([readStorage(), readResources()]);
}
