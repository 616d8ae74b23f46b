// The environment of a full-mode workbench as the page follows it: one feed
// of the status snapshot (GET /api/status, read every few seconds, more
// often while a job runs) that every section listens to, the header's
// environment and network lines with the start and stop buttons, and the
// Environment section with the job's progress and the first-run guide.
//
// A start and a stop are jobs: POST /api/start and POST /api/stop answer
// the job record, and the feed shows how it goes. A refusal shows the
// service's own text beside the button, with the focus on it.
import { button, confirmButton, el, getJSON, notice, postJSON, showNotice } from './session.js';

export const TEXT = {
  environment: '环境',
  network: '外网',
  stopped: '未启动',
  starting: '正在启动',
  stopping: '正在停止',
  ready: '已就绪',
  attaching: '正在连接环境',
  failed: '启动失败',
  start: '启动环境',
  stop: '停止环境',
  confirmStop: '确认停止环境',
  netOpen: '已放行',
  netClosed: '未放行',
  netPaused: '已暂停',
  netChecking: '正在检查',
  progress: '进度',
  lastJob: '最近的操作',
  jobFailed: '操作失败',
  jobDone: '已完成',
  needs: '启动前还需要',
  needNode: '选择代理节点',
  needNodeHint: '环境的外网只经过所选代理节点；请先添加代理来源并选择节点。',
  goNetwork: '前往网络与代理',
  haveNode: '代理节点已就绪',
  managedHost: '托管主机已提供网络',
  canStart: '可以启动环境了。',
  guestReady: '客机系统已准备好',
  guestNeeded: '首次启动会准备客机系统，需要一些时间',
  readFailed: '无法读取环境状态',
  versions: '组件与工具版本',
  components: '环境组件',
  versionCurrent: '已是最新',
  versionUpdate: '需要更新',
  versionRecovery: '需要恢复',
  versionUnknown: '无法读取',
  requiredVersion: '所需版本',
  installedVersion: '已安装',
  notInstalled: '未安装',
  updateTools: '更新开发工具',
  updateComponents: '更新环境组件',
  confirmUpdate: '确认更新环境组件',
};

// How long versions that could not be read stand before they are read again.
const REREAD_MS = 10000;

// The versions route's status and how the page names it.
const VERSION_STATES = {
  current: { text: TEXT.versionCurrent, tone: 'good' },
  update_required: { text: TEXT.versionUpdate, tone: 'busy' },
  recovery_required: { text: TEXT.versionRecovery, tone: 'bad' },
  unknown: { text: TEXT.versionUnknown, tone: 'idle' },
};

// How often the snapshot is read: while a job runs, and otherwise.
export const BUSY_MS = 500;
export const IDLE_MS = 3000;

// Job kinds that bring the environment up.
const STARTING = new Set(['start', 'rebuild', 'restore', 'setup']);

// The feed of the status snapshot. subscribe(fn) calls fn(status) with every
// new snapshot (and at once with the current one) and gives the function
// that ends the subscription; refresh() reads at once. The first read
// starts with the feed; it reads every few seconds while the page is shown.
export function createStatusFeed(win) {
  const listeners = new Set();
  const feed = { current: null, error: false };
  let timer = null;
  let stopped = false;
  let reading = null;
  const doc = win.document;
  // A page that is not shown does not poll; it reads again once shown.
  const shown = () => !!doc && doc.visibilityState === 'visible';
  const schedule = () => {
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
    if (stopped || !shown()) return;
    const busy = feed.current && feed.current.job && feed.current.job.running === true;
    timer = win.setTimeout(() => {
      timer = null;
      feed.refresh();
    }, busy ? BUSY_MS : IDLE_MS);
  };
  feed.refresh = () => {
    if (reading) return reading;
    reading = (async () => {
      const r = await getJSON(win, '/api/status');
      reading = null;
      if (stopped) return feed.current;
      if (r.status === 200 && r.body && typeof r.body === 'object') {
        feed.current = r.body;
        feed.error = false;
      } else {
        feed.error = true;
      }
      for (const fn of [...listeners]) fn(feed.current, feed.error);
      schedule();
      return feed.current;
    })();
    return reading;
  };
  feed.subscribe = (fn) => {
    listeners.add(fn);
    if (feed.current) fn(feed.current, feed.error);
    return () => listeners.delete(fn);
  };
  feed.stop = () => {
    stopped = true;
    if (timer !== null) win.clearTimeout(timer);
    listeners.clear();
  };
  const onVisible = () => {
    if (shown() && timer === null) feed.refresh();
  };
  if (doc && typeof doc.addEventListener === 'function') doc.addEventListener('visibilitychange', onVisible);
  const stop = feed.stop;
  feed.stop = () => {
    stop();
    if (doc && typeof doc.removeEventListener === 'function') doc.removeEventListener('visibilitychange', onVisible);
  };
  feed.ready = feed.refresh();
  return feed;
}

// Resolves with the record of job id once it has ended, as the feed sees it.
export function followJob(feed, id) {
  return new Promise((resolve) => {
    let done = false;
    let unsubscribe = () => {};
    unsubscribe = feed.subscribe((status) => {
      const job = status && status.job;
      if (done || !job || job.id !== id || job.running) return;
      done = true;
      // The subscription may still be in its first call.
      Promise.resolve().then(() => unsubscribe());
      resolve(job);
    });
    feed.refresh();
  });
}

// Starts a job with POST path and waits for its end. Resolves to {ok, job,
// message}: message is the refusal's text or the failed job's error.
export async function runJob(win, feed, path, body = {}) {
  const r = await postJSON(win, path, body);
  if (!r.ok || !r.body || typeof r.body.id !== 'string') {
    return { ok: false, job: null, message: r.message || '' };
  }
  const job = await followJob(feed, r.body.id);
  return { ok: !job.error, job, message: job.error || '' };
}

// The environment's state for a snapshot: {text, tone, detail}.
export function describeEnvironment(status) {
  if (!status) return { text: TEXT.stopped, tone: 'idle', detail: '' };
  const job = status.job || {};
  if (job.running && STARTING.has(job.kind)) {
    return { text: TEXT.starting, tone: 'busy', detail: job.message || '' };
  }
  if (job.running && (job.kind === 'stop' || job.kind === 'logout')) {
    return { text: TEXT.stopping, tone: 'busy', detail: job.message || '' };
  }
  if (status.ready) return { text: TEXT.ready, tone: 'good', detail: '' };
  if (!job.running && STARTING.has(job.kind) && job.error) {
    return { text: TEXT.failed, tone: 'bad', detail: job.error };
  }
  if (status.vm_running) return { text: TEXT.attaching, tone: 'busy', detail: '' };
  return { text: TEXT.stopped, tone: 'idle', detail: '' };
}

// The network's state for a snapshot: {text, tone, detail}; detail is the
// gate's reason when it is closed.
export function describeNetwork(status) {
  if (!status) return { text: TEXT.netClosed, tone: 'idle', detail: '' };
  const gate = status.safety && status.safety.gate ? status.safety.gate : null;
  if (status.network_paused) return { text: TEXT.netPaused, tone: 'idle', detail: gate ? gate.reason || '' : '' };
  if (status.network_open) return { text: TEXT.netOpen, tone: 'good', detail: '' };
  if (gate && gate.mode === 'checking') return { text: TEXT.netChecking, tone: 'busy', detail: '' };
  const detail = (gate && gate.reason) || status.network_error || '';
  return { text: TEXT.netClosed, tone: 'bad', detail };
}

// The setup progress of a job as a fraction 0..1, or null when unknown.
export function progressFraction(job) {
  const p = job && job.setup_progress;
  if (!p || typeof p.received !== 'number' || typeof p.total !== 'number' || p.total <= 0) return null;
  return Math.max(0, Math.min(1, p.received / p.total));
}

function stateLine(doc, t, label, className) {
  const line = el(doc, 'div', `header-state ${className}`);
  const value = el(doc, 'span', 'status-value status-idle');
  const detail = el(doc, 'span', 'header-detail');
  line.append(el(doc, 'span', 'status-label', t(label)), value, detail);
  return {
    line,
    show: ({ text, tone, detail: more }) => {
      value.textContent = t(text);
      value.className = `status-value status-${tone}`;
      detail.textContent = more || '';
      detail.hidden = !more;
    },
  };
}

// The header's part: the environment's and the network's state and the
// start and stop buttons (followed by extra, other buttons of the header),
// in slot.
export function mountEnvironmentHeader(win, slot, t, feed, extra = []) {
  const doc = win.document;
  const env = stateLine(doc, t, TEXT.environment, 'header-environment');
  const net = stateLine(doc, t, TEXT.network, 'header-network');
  const start = button(doc, t, TEXT.start, 'environment-start');
  // Stopping asks once more.
  const stop = confirmButton(doc, t, TEXT.stop, TEXT.confirmStop, 'environment-stop', async () => {
    refuse('');
    const r = await runJob(win, feed, '/api/stop', {});
    if (!r.ok) refuse(r.message, r.job ? r.job.id : '');
  });
  const note = notice(doc, 'environment-notice');
  note.tabIndex = -1;
  const actions = el(doc, 'div', 'header-actions');
  actions.append(start, stop, ...extra);
  slot.append(env.line, net.line, actions, note);

  // The job whose failure the notice shows: a later job that ends well
  // takes it away.
  let failedJob = '';
  const refuse = (message, jobId = '') => {
    failedJob = message ? jobId : '';
    showNotice(note, message);
    if (message) note.focus();
  };
  const update = (status) => {
    const job = status && status.job;
    if (failedJob && job && job.id !== failedJob && !job.running && !job.error) refuse('');
    env.show(describeEnvironment(status));
    net.show(describeNetwork(status));
    const running = !!(status && status.job && status.job.running);
    const up = !!(status && (status.ready || status.vm_running));
    start.hidden = up || running;
    stop.hidden = !(up || (running && STARTING.has(status.job.kind)));
    start.disabled = running;
  };
  start.addEventListener('click', async () => {
    refuse('');
    start.disabled = true;
    const r = await runJob(win, feed, '/api/start', {});
    start.disabled = false;
    if (!r.ok) refuse(r.message, r.job ? r.job.id : '');
  });
  return feed.subscribe(update);
}

// The Environment section: the current or last job with its progress, and
// while the environment is down what a start still needs. go(id) shows
// another section.
export function mountEnvironmentSection(win, slot, t, feed, go) {
  const doc = win.document;
  const section = el(doc, 'section', 'environment-panel');
  const jobBox = el(doc, 'div', 'environment-job');
  const jobTitle = el(doc, 'h3', 'section-subtitle', t(TEXT.lastJob));
  const jobLine = el(doc, 'p', 'environment-job-message');
  const jobError = el(doc, 'p', 'notice notice-bad environment-job-error');
  const bar = el(doc, 'progress', 'environment-progress');
  bar.max = 1;
  bar.setAttribute('aria-label', t(TEXT.progress));
  const progressLabel = el(doc, 'p', 'environment-progress-label');
  jobBox.append(jobTitle, jobLine, bar, progressLabel, jobError);

  const guide = el(doc, 'div', 'environment-guide');
  const guideTitle = el(doc, 'h3', 'section-subtitle', t(TEXT.needs));
  const nodeLine = el(doc, 'p', 'environment-guide-node');
  const nodeHint = el(doc, 'p', 'notice environment-guide-hint', t(TEXT.needNodeHint));
  const guestLine = el(doc, 'p', 'environment-guide-guest');
  const goNetwork = button(doc, t, TEXT.goNetwork, 'environment-go-network');
  goNetwork.addEventListener('click', () => go('network'));
  const canStart = el(doc, 'p', 'environment-guide-ready', t(TEXT.canStart));
  guide.append(guideTitle, nodeLine, nodeHint, goNetwork, guestLine, canStart);
  const versions = mountVersions(win, t, feed);
  section.append(el(doc, 'h2', 'section-title', t(TEXT.environment)), guide, jobBox, versions.box);
  slot.append(section);

  let proxyState = null;
  let initialization = null;
  const readProxy = async () => {
    const [r, init] = await Promise.all([
      getJSON(win, '/api/proxy'),
      getJSON(win, '/api/environment/initialization'),
    ]);
    proxyState = r.status === 200 && r.body && typeof r.body === 'object' ? r.body : null;
    initialization = init.status === 200 && init.body && typeof init.body === 'object' ? init.body : null;
  };
  let lastDown = null;
  const update = async (status) => {
    const job = status && status.job;
    jobBox.hidden = !job || !job.id;
    if (job && job.id) {
      const state = job.running ? job.message : job.error ? t(TEXT.jobFailed) : job.message || t(TEXT.jobDone);
      jobLine.textContent = state || '';
      const fraction = job.running ? progressFraction(job) : null;
      bar.hidden = !job.running;
      if (fraction === null) bar.removeAttribute('value');
      else bar.value = fraction;
      const p = job.running && job.setup_progress ? job.setup_progress : null;
      progressLabel.textContent = p ? p.label || '' : '';
      progressLabel.hidden = !p || !p.label;
      showNotice(jobError, job.running ? '' : job.error || '');
    }
    const down = !!status && !status.ready && !status.vm_running;
    guide.hidden = !down;
    if (!down) {
      lastDown = false;
      return;
    }
    // The proxy is read when the environment goes down and after a job.
    const key = `${job ? job.id : ''}:${job ? job.running : ''}`;
    if (lastDown !== key) {
      lastDown = key;
      await readProxy();
    }
    const managed = status.managed_host === true;
    const haveNode = managed || (proxyState && proxyState.state !== 'unconfigured' && !!proxyState.selected);
    nodeLine.textContent = t(managed ? TEXT.managedHost : haveNode ? TEXT.haveNode : TEXT.needNode);
    nodeLine.className = `environment-guide-node status-${haveNode ? 'good' : 'bad'}`;
    nodeHint.hidden = haveNode;
    goNetwork.hidden = haveNode;
    canStart.hidden = !haveNode;
    // The guest system: a start prepares it when it is not there yet.
    guestLine.hidden = !initialization;
    if (initialization) {
      const prepared = initialization.prepared === true;
      guestLine.textContent = t(prepared ? TEXT.guestReady : TEXT.guestNeeded);
      guestLine.className = `environment-guide-guest status-${prepared ? 'good' : 'busy'}`;
    }
  };
  return feed.subscribe((status) => {
    update(status).catch(() => {});
    versions.update(status);
  });
}

// The versions of the guest's components and tools (GET
// /api/environment/versions, read when the environment comes up or goes
// down and after each job), with the tools update and the environment
// update; the environment update restarts the guest's components, so it
// asks once more. A refusal or a failed job shows its text under the
// buttons, with the focus on it.
function mountVersions(win, t, feed) {
  const doc = win.document;
  const box = el(doc, 'div', 'environment-versions');
  const title = el(doc, 'h3', 'section-subtitle', t(TEXT.versions));
  const state = el(doc, 'p', 'environment-versions-state');
  const label = el(doc, 'span', 'status-label', t(TEXT.components));
  const value = el(doc, 'span', 'status-value status-idle environment-versions-status');
  state.append(label, value);
  const message = el(doc, 'p', 'notice environment-versions-message');
  message.hidden = true;
  const table = el(doc, 'table', 'environment-versions-tools');
  const head = el(doc, 'tr');
  head.append(el(doc, 'th', '', ''), el(doc, 'th', '', t(TEXT.requiredVersion)),
    el(doc, 'th', '', t(TEXT.installedVersion)));
  const body = el(doc, 'tbody');
  const thead = el(doc, 'thead');
  thead.append(head);
  table.append(thead, body);
  const tools = button(doc, t, TEXT.updateTools, 'environment-update-tools');
  // Updating the components asks once more; afterwards the buttons follow
  // the environment's state again.
  const components = confirmButton(doc, t, TEXT.updateComponents, TEXT.confirmUpdate, 'environment-update-components',
    () => run('/api/environment/update'), { done: () => sync() });
  const actions = el(doc, 'div', 'environment-versions-actions');
  actions.append(tools, components);
  const note = notice(doc, 'environment-versions-notice');
  note.tabIndex = -1;
  box.append(title, state, message, table, actions, note);

  const refuse = (text) => {
    showNotice(note, text);
    if (text) note.focus();
  };
  const show = (v) => {
    const known = v && VERSION_STATES[v.status] ? v.status : 'unknown';
    const look = VERSION_STATES[known];
    value.textContent = t(look.text);
    value.className = `status-value status-${look.tone} environment-versions-status`;
    value.dataset.status = known;
    message.textContent = (v && v.message) || '';
    message.hidden = !message.textContent;
    const required = (v && v.required_tools) || {};
    const installed = (v && v.installed_tools) || {};
    const names = [...new Set([...Object.keys(required), ...Object.keys(installed)])].sort();
    body.replaceChildren(...names.map((name) => {
      const row = el(doc, 'tr', 'environment-versions-tool');
      row.dataset.tool = name;
      const have = installed[name];
      row.append(el(doc, 'td', '', name), el(doc, 'td', '', required[name] || ''),
        el(doc, 'td', '', have ? have : t(TEXT.notInstalled)));
      return row;
    }));
    table.hidden = names.length === 0;
  };
  let reading = null;
  // While the environment is up but its versions could not be read, they
  // are read again now and then.
  let unreadSince = 0;
  const read = () => {
    if (!reading) {
      reading = getJSON(win, '/api/environment/versions')
        .then((r) => {
          const v = r.status === 200 && r.body && typeof r.body === 'object' ? r.body : null;
          show(v);
          unreadSince = !v || v.status === 'unknown' ? Date.now() : 0;
        })
        .catch(() => {
          show(null);
          unreadSince = Date.now();
        })
        .finally(() => { reading = null; });
    }
    return reading;
  };

  let busy = false;
  let up = false;
  const run = async (path) => {
    refuse('');
    busy = true;
    tools.disabled = true;
    components.disabled = true;
    const r = await runJob(win, feed, path, {});
    busy = false;
    if (!r.ok) refuse(r.message);
    sync();
    await read();
  };
  tools.addEventListener('click', () => run('/api/environment/tools'));

  const sync = (running = false) => {
    tools.disabled = busy || running || !up;
    components.disabled = busy || running || !up;
  };
  let lastKey = null;
  const update = (status) => {
    const job = status && status.job;
    const running = !!(job && job.running);
    up = !!(status && status.ready);
    sync(running);
    const key = `${up}:${job ? job.id : ''}:${running}`;
    if (running) return;
    if (key === lastKey && !(up && unreadSince && Date.now() - unreadSince >= REREAD_MS)) return;
    lastKey = key;
    read();
  };
  show(null);
  return { box, update };
}
