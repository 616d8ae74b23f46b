// The layout of the open full-mode workbench: a header with the
// environment's and the network's state and the start and stop buttons, a
// navigation of sections, and one section shown at a time. The shown
// section is kept in the address as "?section=<id>" (not in the fragment,
// which carries the launch ticket), so a reload shows it again.
import { el } from './session.js';

export const TEXT = {
  title: 'QuillBox 工作台',
  navigation: '工作台分区',
  sections: {
    environment: '环境',
    terminals: '终端',
    conversations: '对话',
    projects: '项目',
    desktops: '桌面',
    browser: '浏览器',
    network: '网络与代理',
    safety: '安全',
    'host-tools': '主机工具',
    plugins: '插件',
    accounts: '账号',
    phone: '手机',
    settings: '设置',
  },
};

// The sections in the navigation's order.
export const SECTIONS = Object.keys(TEXT.sections);
export const DEFAULT_SECTION = 'environment';

// The section the address names, or the default.
export function sectionOf(location) {
  let id = '';
  try {
    id = new URLSearchParams(location.search || '').get('section') || '';
  } catch {
    id = '';
  }
  return SECTIONS.includes(id) ? id : DEFAULT_SECTION;
}

// Draws the layout into root. Gives {header, sections, show(id), current()}:
// header is the slot of the header's state part, sections maps every id to
// its slot.
export function mountLayout(win, root, t) {
  const doc = win.document;
  const shell = el(doc, 'div', 'workbench');
  const header = el(doc, 'header', 'workbench-header');
  const brand = el(doc, 'div', 'workbench-brand');
  const logo = el(doc, 'img', 'panel-logo');
  logo.src = '/tolv.svg';
  logo.alt = '';
  brand.append(logo, el(doc, 'h1', 'panel-title', t(TEXT.title)));
  const state = el(doc, 'div', 'workbench-state');
  header.append(brand, state);

  const nav = el(doc, 'nav', 'workbench-nav');
  nav.setAttribute('aria-label', t(TEXT.navigation));
  const main = el(doc, 'main', 'workbench-main');
  const sections = {};
  const links = {};
  for (const id of SECTIONS) {
    const link = el(doc, 'button', 'workbench-nav-item', t(TEXT.sections[id]));
    link.type = 'button';
    link.dataset.section = id;
    link.addEventListener('click', () => layout.show(id, true));
    nav.append(link);
    links[id] = link;
    const slot = el(doc, 'div', `workbench-section workbench-section-${id}`);
    slot.dataset.section = id;
    slot.hidden = true;
    main.append(slot);
    sections[id] = slot;
  }
  const body = el(doc, 'div', 'workbench-body');
  body.append(nav, main);
  shell.append(header, body);
  root.replaceChildren(shell);
  root.className = 'workbench-root';

  let current = '';
  // id -> functions called whenever the section is shown.
  const onShown = {};
  const layout = {
    header: state,
    sections,
    current: () => current,
    // Shows section id; fromUser: the address gets it and the focus goes
    // to the section.
    show(id, fromUser = false) {
      if (!SECTIONS.includes(id)) id = DEFAULT_SECTION;
      current = id;
      for (const key of SECTIONS) {
        const on = key === id;
        sections[key].hidden = !on;
        links[key].setAttribute('aria-current', on ? 'page' : 'false');
      }
      if (fromUser) {
        const search = id === DEFAULT_SECTION ? '' : `?section=${encodeURIComponent(id)}`;
        win.history.replaceState(win.history.state, '', `${win.location.pathname}${search}`);
      }
      shell.dataset.section = id;
      // What a hidden section holds could not measure itself (terminals
      // fit their screens to their box): it does so once shown.
      if (typeof win.dispatchEvent === 'function' && typeof win.Event === 'function') {
        win.dispatchEvent(new win.Event('resize'));
      }
      for (const fn of onShown[id] || []) fn();
    },
    // Calls fn whenever section id is shown (a section reads its state anew).
    whenShown(id, fn) {
      (onShown[id] ||= []).push(fn);
    },
  };
  layout.show(sectionOf(win.location));
  return layout;
}
