// The workbench's look: the saved appearance record (GET /api/appearance)
// applied to the page (mode, the light or dark theme's colours and fonts,
// font sizes and switches), and the "外观" section of an open workbench,
// which shows mode, sizes and switches, saves the record (POST
// /api/appearance), saves, applies and deletes custom themes, and offers a
// record built from the local Codex settings (GET /api/appearance/codex)
// to look at and save. While the guest theme sync is on, the page reports
// its effective variant (light or dark) through POST
// /api/appearance/guest-theme whenever it changes, also when the system's
// colour scheme changes under mode "system". The service's refusals and
// every name from a record are shown as text.
import { button, el, getJSON, notice, postJSON, requestJSON, showNotice } from './session.js';

export const TEXT = {
  section: '外观',
  mode: '外观模式',
  modes: { system: '跟随系统', light: '浅色', dark: '深色' },
  uiFontSize: '界面字号',
  codeFontSize: '代码字号',
  pointerCursors: '按钮使用手形指针',
  fontSmoothing: '字体平滑',
  reducedMotion: '减少动态效果',
  motions: { system: '跟随系统', on: '开启', off: '关闭' },
  syncGuestTheme: '将浅色或深色同步到环境',
  blurStatusNetwork: '模糊状态栏中的网络信息',
  save: '保存外观',
  saved: '外观设置已保存',
  importCodex: '从 Codex 导入',
  imported: '已载入本机 Codex 外观，保存后生效',
  customThemes: '自定义主题',
  themeName: '主题名称',
  saveTheme: '保存为自定义主题',
  applyTheme: '使用',
  deleteTheme: '删除',
  readFailed: '无法读取外观设置',
};

export const PATH = '/api/appearance';
export const CODEX_PATH = '/api/appearance/codex';
export const GUEST_THEME_PATH = '/api/appearance/guest-theme';
const MODES = ['system', 'light', 'dark'];
const MOTIONS = ['system', 'on', 'off'];
const SWITCHES = ['pointerCursors', 'fontSmoothing', 'syncGuestTheme', 'blurStatusNetwork'];
const COLOUR = /^#[0-9a-fA-F]{6}$/u;
// Font names as the service keeps them: no character that could end a
// declaration.
const FONT = /^[^;{}<>\r\n]{1,200}$/u;

// Whether the system asks for a dark scheme.
function systemDark(win) {
  try {
    return !!(win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)').matches);
  } catch {
    return false;
  }
}

// "light" or "dark": the record's mode, or for "system" the system's.
export function effectiveVariant(record, dark) {
  if (record && record.mode === 'light') return 'light';
  if (record && record.mode === 'dark') return 'dark';
  return dark ? 'dark' : 'light';
}

// The page's style properties for a record and its variant: property name
// to value (a value of "" removes the property).
export function styleOf(record, variant) {
  const theme = (record && (variant === 'dark' ? record.darkTheme : record.lightTheme)) || {};
  const colour = (value) => (typeof value === 'string' && COLOUR.test(value) ? value : '');
  const surface = colour(theme.surface);
  const ink = colour(theme.ink);
  // Contrast 0-100 sets how far the page's ground lies from its panels.
  const contrast = Number.isInteger(theme.contrast) ? Math.min(100, Math.max(0, theme.contrast)) : 50;
  const style = {
    'color-scheme': variant,
    '--panel': surface,
    '--bg': surface && ink ? `color-mix(in srgb, ${ink} ${Math.round(contrast / 10)}%, ${surface})` : '',
    '--text': ink,
    '--muted': surface && ink ? `color-mix(in srgb, ${ink} 65%, ${surface})` : '',
    '--border': surface && ink ? `color-mix(in srgb, ${ink} ${10 + Math.round(contrast / 5)}%, ${surface})` : '',
    '--accent': colour(theme.accent),
    'font-size': Number.isInteger(record && record.uiFontSize) ? `${record.uiFontSize}px` : '',
    '--code-font-size': Number.isInteger(record && record.codeFontSize) ? `${record.codeFontSize}px` : '',
  };
  const fonts = theme.fonts || {};
  style['--font-ui'] = typeof fonts.ui === 'string' && FONT.test(fonts.ui) ? fonts.ui : '';
  style['--font-code'] = typeof fonts.code === 'string' && FONT.test(fonts.code) ? fonts.code : '';
  style['font-family'] = style['--font-ui'] ? 'var(--font-ui)' : '';
  for (const [key, value] of Object.entries(theme.colors || {})) {
    if (/^[a-zA-Z]{1,40}$/u.test(key) && colour(value)) style[`--color-${key}`] = value;
  }
  return style;
}

// A custom theme's id: letters, digits, "-" and "_", new among ids.
export function newThemeId(ids, now = Date.now(), random = Math.random) {
  for (;;) {
    const id = `theme-${now.toString(36)}-${Math.floor(random() * 36 ** 6).toString(36)}`;
    if (!ids.includes(id)) return id;
  }
}

// Applies records to the page and reports the effective variant while the
// sync is on. apply(record) draws one; the system's scheme changes are
// followed for mode "system".
export function createAppearance(win) {
  const doc = win.document;
  const state = { record: null, variant: null, reported: null, style: [] };
  const report = () => {
    if (!state.record || state.record.syncGuestTheme !== true) return;
    if (state.reported === state.variant) return;
    state.reported = state.variant;
    // A failed report is tried again with the next change.
    postJSON(win, GUEST_THEME_PATH, { variant: state.variant }).then((r) => {
      if (!r.ok && state.reported === state.variant) state.reported = null;
    });
  };
  const draw = () => {
    const root = doc.documentElement;
    const record = state.record;
    state.variant = effectiveVariant(record, systemDark(win));
    const style = styleOf(record, state.variant);
    for (const name of state.style) if (!(name in style)) root.style.removeProperty(name);
    state.style = Object.keys(style);
    for (const [name, value] of Object.entries(style)) {
      if (value) root.style.setProperty(name, value);
      else root.style.removeProperty(name);
    }
    root.dataset.theme = state.variant;
    root.dataset.reducedMotion = MOTIONS.includes(record.reducedMotion) ? record.reducedMotion : 'system';
    root.dataset.pointerCursors = record.pointerCursors === true ? 'on' : 'off';
    root.style.setProperty('-webkit-font-smoothing', record.fontSmoothing === false ? 'none' : 'antialiased');
    report();
  };
  try {
    const query = win.matchMedia && win.matchMedia('(prefers-color-scheme: dark)');
    if (query && typeof query.addEventListener === 'function') {
      query.addEventListener('change', () => state.record && draw());
    }
  } catch {
    // No colour scheme queries here: the mode "system" reads as light.
  }
  return {
    state,
    apply(record) {
      if (!record || typeof record !== 'object') return;
      // A sync switched on again reports the variant anew.
      if (!state.record || state.record.syncGuestTheme !== true) state.reported = null;
      state.record = record;
      draw();
    },
  };
}

// Reads the saved record and applies it; the reply of the read.
export async function loadAppearance(win, look) {
  const r = await getJSON(win, PATH);
  if (r.status === 200 && r.body) look.apply(r.body);
  return r;
}

function select(doc, t, className, values, labels, value) {
  const node = el(doc, 'select', className);
  for (const v of values) {
    const option = el(doc, 'option', '', t(labels[v]));
    option.value = v;
    node.append(option);
  }
  node.value = value;
  return node;
}

function labelled(doc, t, text, control) {
  const label = el(doc, 'label', 'pref');
  label.append(el(doc, 'span', 'field-label', t(text)), control);
  return label;
}

// Adds the section to slot; look is the page's createAppearance. Resolves
// once the record shows.
export async function mountAppearance(win, slot, t, look) {
  const doc = win.document;
  const section = el(doc, 'section', 'appearance-panel');
  const form = el(doc, 'div', 'appearance-form');
  const themes = el(doc, 'div', 'appearance-themes');
  const note = notice(doc, 'appearance-notice');
  section.append(el(doc, 'h2', 'section-title', t(TEXT.section)), form, themes, note);
  slot.append(section);

  const r = await loadAppearance(win, look);
  if (r.status !== 200 || !r.body) {
    showNotice(note, t(TEXT.readFailed));
    return;
  }
  // The record as the form shows it; saved on "保存外观".
  let record = r.body;

  const save = async (next) => {
    const reply = await postJSON(win, PATH, next);
    if (!reply.ok) {
      showNotice(note, reply.message);
      return false;
    }
    record = reply.body && typeof reply.body === 'object' ? reply.body : next;
    look.apply(record);
    draw();
    showNotice(note, t(TEXT.saved), false);
    return true;
  };

  const draw = () => {
    const mode = select(doc, t, 'appearance-mode', MODES, TEXT.modes, record.mode);
    const size = (className, value, min, max) => {
      const input = el(doc, 'input', className);
      input.type = 'number';
      input.min = String(min);
      input.max = String(max);
      input.value = String(value);
      return input;
    };
    const ui = size('appearance-ui-font-size', record.uiFontSize, 12, 24);
    const code = size('appearance-code-font-size', record.codeFontSize, 10, 24);
    const motion = select(doc, t, 'appearance-reduced-motion', MOTIONS, TEXT.motions, record.reducedMotion);
    const boxes = {};
    const switches = SWITCHES.map((key) => {
      const label = el(doc, 'label', 'appearance-switch');
      const box = el(doc, 'input', `appearance-${key}`);
      box.type = 'checkbox';
      box.checked = record[key] === true;
      boxes[key] = box;
      label.append(box, el(doc, 'span', '', t(TEXT[key])));
      return label;
    });
    const edited = () => {
      const next = { ...record, mode: mode.value, reducedMotion: motion.value };
      // A size that is not a whole number goes as it is and the service
      // says what it takes.
      next.uiFontSize = Number(ui.value);
      next.codeFontSize = Number(code.value);
      for (const key of SWITCHES) next[key] = boxes[key].checked;
      return next;
    };
    const saveButton = button(doc, t, TEXT.save, 'appearance-save');
    saveButton.addEventListener('click', async () => {
      saveButton.disabled = true;
      try {
        await save(edited());
      } finally {
        saveButton.disabled = false;
      }
    });
    const codex = button(doc, t, TEXT.importCodex, 'appearance-import-codex');
    codex.addEventListener('click', async () => {
      const got = await requestJSON(win, CODEX_PATH, {});
      if (got.status !== 200 || !got.body || typeof got.body !== 'object') {
        // The service's refusal as it said it.
        showNotice(note, (got.status !== 200 && got.text.trim()) || t(TEXT.readFailed));
        return;
      }
      // Shown and applied, kept only when saved; the custom themes stay.
      const customThemes = record.customThemes;
      record = { ...got.body };
      if (customThemes) record.customThemes = customThemes;
      else delete record.customThemes;
      look.apply(record);
      draw();
      showNotice(note, t(TEXT.imported), false);
    });
    form.replaceChildren(
      labelled(doc, t, TEXT.mode, mode),
      labelled(doc, t, TEXT.uiFontSize, ui),
      labelled(doc, t, TEXT.codeFontSize, code),
      labelled(doc, t, TEXT.reducedMotion, motion),
      ...switches,
      saveButton,
      codex,
    );
    drawThemes();
  };

  const drawThemes = () => {
    const list = el(doc, 'ul', 'appearance-theme-list');
    const saved = Array.isArray(record.customThemes) ? record.customThemes : [];
    for (const theme of saved) {
      const row = el(doc, 'li', 'appearance-theme');
      row.dataset.themeId = String(theme.id);
      const use = button(doc, t, TEXT.applyTheme, 'appearance-theme-apply');
      use.addEventListener('click', () =>
        save({ ...record, lightTheme: theme.lightTheme, darkTheme: theme.darkTheme }),
      );
      const drop = button(doc, t, TEXT.deleteTheme, 'appearance-theme-delete');
      drop.addEventListener('click', () => {
        const rest = saved.filter((x) => x !== theme);
        const next = { ...record, customThemes: rest };
        if (rest.length === 0) delete next.customThemes;
        return save(next);
      });
      row.append(el(doc, 'span', 'appearance-theme-name', String(theme.name)), use, drop);
      list.append(row);
    }
    const name = el(doc, 'input', 'appearance-theme-name-input');
    name.type = 'text';
    name.maxLength = 80;
    name.placeholder = t(TEXT.themeName);
    const add = button(doc, t, TEXT.saveTheme, 'appearance-theme-save');
    add.addEventListener('click', async () => {
      const theme = {
        id: newThemeId(saved.map((x) => x.id)),
        name: name.value,
        lightTheme: record.lightTheme,
        darkTheme: record.darkTheme,
      };
      await save({ ...record, customThemes: [...saved, theme] });
    });
    themes.replaceChildren(el(doc, 'h3', 'section-subtitle', t(TEXT.customThemes)), list, name, add);
  };

  draw();
}
