// The guest browser's own settings in the Browser section: its home page
// (GET and POST /api/browser/preferences, {browser_home_url}), the
// favorites the workbench keeps for it (GET /api/favorites; POST one change
// {action, id, title, url, folder_id} answers the whole list after it) and
// an extension ZIP installed into it (POST /api/browser/extensions/upload,
// the archive's bytes as they are), either a file the user picks or an
// extension of a browser on this computer (GET
// /api/client/browser-extensions lists their profiles and extensions;
// POST {profile, id, version} answers the extension packed as a ZIP).
import { apiFetch, button, confirmButton, el, field, getJSON, notice, postJSON, requestJSON, showNotice, submitForm } from './session.js';

export const TEXT = {
  home: '浏览器主页',
  homeURL: '主页地址',
  saveHome: '保存主页',
  homeSaved: '主页已保存',
  favorites: '收藏',
  noFavorites: '还没有收藏',
  favoriteTitle: '名称',
  favoriteURL: '网址',
  addFavorite: '添加收藏',
  favoriteAdded: '收藏已添加',
  removeFavorite: '删除收藏',
  confirmRemoveFavorite: '确认删除收藏',
  favoriteRemoved: '收藏已删除',
  extensions: '浏览器扩展',
  extensionFile: '扩展 ZIP 文件',
  installExtension: '安装扩展',
  extensionInstalled: '扩展已安装',
  chooseExtension: '请先选择扩展 ZIP 文件',
  localExtensions: '本机浏览器中的扩展',
  noLocalExtensions: '没有找到本机浏览器中的扩展',
  importExtension: '导入到环境浏览器',
  extensionImported: '扩展已导入环境浏览器',
  incompatible: '只能导入 Manifest V3 扩展',
  readFailed: '无法读取浏览器设置',
};

// Mounts the settings into slot; gives {ready, refresh()}.
export function mountBrowserSettings(win, slot, t) {
  const doc = win.document;
  const say = (node, text, bad = true) => {
    showNotice(node, text, bad);
    if (text && bad) node.focus();
  };
  const focusable = (node) => {
    node.tabIndex = -1;
    return node;
  };

  // Home page.
  const home = el(doc, 'section', 'browser-home-panel');
  const homeNote = focusable(notice(doc, 'browser-home-notice'));
  const homeForm = submitForm(doc, 'browser-home-form', async () => {
    const r = await postJSON(win, '/api/browser/preferences', { browser_home_url: homeURL.value.trim() });
    if (!r.ok) return say(homeNote, r.message);
    if (r.body && typeof r.body.browser_home_url === 'string') homeURL.value = r.body.browser_home_url;
    say(homeNote, t(TEXT.homeSaved), false);
  });
  const [homeLabel, homeURL] = field(doc, t, TEXT.homeURL, 'browser_home_url', { type: 'url', autocomplete: 'off' });
  homeForm.append(homeLabel, button(doc, t, TEXT.saveHome, 'browser-home-save', 'submit'));
  home.append(el(doc, 'h2', 'section-title', t(TEXT.home)), homeForm, homeNote);

  // Favorites.
  const favorites = el(doc, 'section', 'favorites-panel');
  const favoritesNote = focusable(notice(doc, 'favorites-notice'));
  const empty = el(doc, 'p', 'favorites-empty', t(TEXT.noFavorites));
  const list = el(doc, 'ul', 'favorites-list');
  const addForm = submitForm(doc, 'favorites-add', async () => {
    const r = await postJSON(win, '/api/favorites', {
      action: 'save',
      title: title.value.trim(),
      url: address.value.trim(),
      folder_id: '',
    });
    if (!r.ok) return say(favoritesNote, r.message);
    title.value = '';
    address.value = '';
    showFavorites(r.body);
    say(favoritesNote, t(TEXT.favoriteAdded), false);
  });
  const [titleLabel, title] = field(doc, t, TEXT.favoriteTitle, 'favorite_title', { autocomplete: 'off' });
  const [addressLabel, address] = field(doc, t, TEXT.favoriteURL, 'favorite_url', { type: 'url', autocomplete: 'off' });
  addForm.append(titleLabel, addressLabel, button(doc, t, TEXT.addFavorite, 'favorites-add-submit', 'submit'));
  favorites.append(el(doc, 'h2', 'section-title', t(TEXT.favorites)), empty, list, addForm, favoritesNote);

  // One row a favorite: its title as a link, its address, and a removal
  // that asks once more.
  const showFavorites = (doc0) => {
    const items = doc0 && Array.isArray(doc0.items) ? doc0.items : [];
    list.replaceChildren();
    for (const item of items) {
      if (!item || typeof item !== 'object') continue;
      const row = el(doc, 'li', 'favorites-item');
      row.dataset.favorite = String(item.id || '');
      const name = el(doc, 'span', 'favorites-title', String(item.title || ''));
      const url = el(doc, 'span', 'favorites-url', String(item.url || ''));
      const remove = confirmButton(doc, t, TEXT.removeFavorite, TEXT.confirmRemoveFavorite, 'favorites-remove',
        async () => {
          const r = await postJSON(win, '/api/favorites', { action: 'delete', id: String(item.id || '') });
          if (!r.ok) return say(favoritesNote, r.message);
          showFavorites(r.body);
          say(favoritesNote, t(TEXT.favoriteRemoved), false);
        });
      row.append(name, url, remove);
      list.append(row);
    }
    empty.hidden = list.children.length > 0;
  };

  // Extensions.
  const extensions = el(doc, 'section', 'browser-extensions-panel');
  const extensionNote = focusable(notice(doc, 'browser-extensions-notice'));
  // Sends an archive to the guest browser: '' when it took it, else the
  // service's words.
  const upload = async (bytes) => {
    const r = await requestJSON(win, '/api/browser/extensions/upload', {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
    });
    if (r.status >= 200 && r.status < 300) return '';
    return (r.text || '').trim() || `HTTP ${r.status}`;
  };
  const extensionForm = submitForm(doc, 'browser-extensions-form', async () => {
    const file = picker.files && picker.files[0];
    if (!file) return say(extensionNote, t(TEXT.chooseExtension));
    const refused = await upload(file);
    if (refused) return say(extensionNote, refused);
    picker.value = '';
    say(extensionNote, t(TEXT.extensionInstalled), false);
  });
  // The extensions of this computer's browsers, each compatible one with
  // its import.
  const local = el(doc, 'ul', 'local-extensions');
  const localEmpty = el(doc, 'p', 'local-extensions-empty', t(TEXT.noLocalExtensions));
  const importOne = async (profile, ext, b) => {
    b.disabled = true;
    let refused = '';
    try {
      const res = await apiFetch(win, '/api/client/browser-extensions', {
        method: 'POST',
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ profile: String(profile.id || ''), id: String(ext.id || ''), version: String(ext.version || '') }),
      });
      if (res.ok) refused = await upload(await res.blob());
      else refused = (await res.text()).trim() || `HTTP ${res.status}`;
    } catch {
      refused = 'HTTP 0';
    }
    b.disabled = false;
    if (refused) return say(extensionNote, refused);
    return say(extensionNote, t(TEXT.extensionImported), false);
  };
  const showLocal = (body) => {
    const profiles = body && Array.isArray(body.profiles) ? body.profiles : [];
    local.replaceChildren();
    for (const profile of profiles) {
      if (!profile || typeof profile !== 'object') continue;
      for (const ext of Array.isArray(profile.extensions) ? profile.extensions : []) {
        if (!ext || typeof ext.id !== 'string') continue;
        const row = el(doc, 'li', 'local-extension');
        row.dataset.extension = ext.id;
        row.append(
          el(doc, 'strong', 'local-extension-name', String(ext.name || ext.id)),
          el(doc, 'span', 'local-extension-version', String(ext.version || '')),
          el(doc, 'span', 'local-extension-profile', `${String(profile.browser || '')} · ${String(profile.name || profile.id || '')}`),
        );
        if (ext.compatible === true) {
          const b = button(doc, t, TEXT.importExtension, 'local-extension-import');
          b.addEventListener('click', () => importOne(profile, ext, b));
          row.append(b);
        } else {
          row.append(el(doc, 'span', 'local-extension-incompatible', t(TEXT.incompatible)));
        }
        local.append(row);
      }
    }
    localEmpty.hidden = local.children.length > 0;
  };
  const [pickerLabel, picker] = field(doc, t, TEXT.extensionFile, 'browser_extension', { type: 'file' });
  picker.accept = '.zip,application/zip';
  extensionForm.append(pickerLabel, button(doc, t, TEXT.installExtension, 'browser-extensions-install', 'submit'));
  extensions.append(
    el(doc, 'h2', 'section-title', t(TEXT.extensions)),
    extensionForm,
    extensionNote,
    el(doc, 'h3', 'section-subtitle', t(TEXT.localExtensions)),
    localEmpty,
    local,
  );

  slot.append(home, favorites, extensions);

  const refresh = async () => {
    const [prefs, favs, locals] = await Promise.all([
      getJSON(win, '/api/browser/preferences'),
      getJSON(win, '/api/favorites'),
      getJSON(win, '/api/client/browser-extensions'),
    ]);
    showLocal(locals.status === 200 ? locals.body : null);
    if (prefs.status === 200 && prefs.body && typeof prefs.body.browser_home_url === 'string') {
      if (doc.activeElement !== homeURL) homeURL.value = prefs.body.browser_home_url;
    } else {
      showNotice(homeNote, t(TEXT.readFailed));
    }
    if (favs.status === 200 && favs.body && typeof favs.body === 'object') {
      showFavorites(favs.body);
    } else {
      showFavorites(null);
      showNotice(favoritesNote, t(TEXT.readFailed));
    }
    slot.dataset.loaded = 'true';
  };
  return { ready: refresh(), refresh };
}
