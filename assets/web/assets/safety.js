// The Safety section: the network gate's state as the status snapshot
// carries it (mode, reason, the exit address and when it was verified),
// running the safety check (POST /api/safety/check, a job whose end opens
// the gate), pausing the network (POST /api/safety/close, asked once more)
// and resuming it, which is a new check.
import { button, confirmButton, el, notice, postJSON, showNotice } from './session.js';
import { describeNetwork, runJob } from './environment.js';

export const TEXT = {
  panel: '安全',
  gate: '外网',
  mode: '联网许可',
  modes: {
    closed: '已关闭',
    checking: '正在检查',
    open: '已开启',
  },
  reason: '原因',
  exitIP: '出口地址',
  verifiedAt: '检查时间',
  check: '运行安全检查',
  checking: '正在运行安全检查…',
  passed: '安全检查已通过',
  pause: '暂停外网',
  confirmPause: '确认暂停外网',
  paused: '外网已暂停',
  resume: '恢复外网',
  lastError: '最近的检查错误',
};

export function mountSafety(win, slot, t, feed) {
  const doc = win.document;
  const section = el(doc, 'section', 'safety-panel');
  const facts = el(doc, 'dl', 'status-list safety-facts');
  const fact = (label, className) => {
    const value = el(doc, 'dd', `status-value ${className}`);
    facts.append(el(doc, 'dt', 'status-label', t(label)), value);
    return value;
  };
  const network = fact(TEXT.gate, 'safety-network');
  const mode = fact(TEXT.mode, 'safety-mode');
  const reason = fact(TEXT.reason, 'safety-reason');
  const exitIP = fact(TEXT.exitIP, 'safety-exit-ip');
  const verified = fact(TEXT.verifiedAt, 'safety-verified');
  const lastError = el(doc, 'p', 'notice notice-bad safety-error');
  const note = notice(doc, 'safety-notice');
  note.tabIndex = -1;
  const check = button(doc, t, TEXT.check, 'safety-check');
  const resume = button(doc, t, TEXT.resume, 'safety-resume');
  const pause = confirmButton(doc, t, TEXT.pause, TEXT.confirmPause, 'safety-pause', async () => {
    const r = await postJSON(win, '/api/safety/close', {});
    if (!r.ok) say(r.message);
    else say(t(TEXT.paused), false);
    await feed.refresh();
  });
  const actions = el(doc, 'div', 'safety-actions');
  actions.append(check, resume, pause);
  section.append(el(doc, 'h2', 'section-title', t(TEXT.panel)), facts, lastError, actions, note);
  slot.append(section);

  const say = (text, bad = true) => {
    showNotice(note, text, bad);
    if (text && bad) note.focus();
  };
  const runCheck = async (b) => {
    b.disabled = true;
    say(t(TEXT.checking), false);
    const r = await runJob(win, feed, '/api/safety/check', {});
    b.disabled = false;
    if (!r.ok) say(r.message);
    else say(t(TEXT.passed), false);
    await feed.refresh();
  };
  check.addEventListener('click', () => runCheck(check));
  resume.addEventListener('click', () => runCheck(resume));
  return feed.subscribe((status) => {
    if (!status) return;
    const safety = status.safety || {};
    const gate = safety.gate || {};
    const n = describeNetwork(status);
    network.textContent = t(n.text);
    network.className = `status-value safety-network status-${n.tone}`;
    mode.textContent = TEXT.modes[gate.mode] ? t(TEXT.modes[gate.mode]) : String(gate.mode || '');
    mode.dataset.mode = gate.mode || '';
    reason.textContent = String(gate.reason || status.network_error || '');
    exitIP.textContent = String(safety.exit_ip || '');
    const at = String(safety.verified_at || '');
    verified.textContent = at.startsWith('0001-') ? '' : at;
    showNotice(lastError, safety.error || '');
    const running = !!(status.job && status.job.running);
    check.hidden = status.network_paused === true;
    resume.hidden = status.network_paused !== true;
    pause.hidden = status.network_paused === true || !status.vm_running;
    check.disabled = running || !status.ready;
    resume.disabled = running || !status.ready;
    section.dataset.loaded = 'true';
  });
}
