/*
 * Keeps the favorites document in one private file and applies one change at a time. Change holds
 * the mutex over the whole read, edit and write, so two changes in this process cannot overwrite
 * each other's result. Every refusal returns before the write and leaves the file as it was.
 */
#include "internal/browser/phone/favorites.h"

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/foundation/records/private.h"
#include "internal/foundation/url/url.h"

namespace tolv::browser::phone {
namespace {

constexpr std::string_view kTitleText = "请输入名称；名称过长时请缩短后重试";

// The limit counts bytes, not characters: 333 Chinese characters at three UTF-8 bytes each make
// 999 and pass, 334 make 1002 and fail.
bool ValidTitle(std::string_view t) { return !t.empty() && t.size() <= 1000; }

bool ValidAddress(std::string_view address) {
  // Checked first, so an overlong address is never parsed.
  if (address.size() > 16384) return false;
  auto u = url::Parse(address);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty() && !u->has_user &&
         !u->has_password;
}

}  // namespace

base::Result<Favorites> FavoriteStore::Read() {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

// Expects mu_ to be held. Change calls this form because std::mutex is not recursive and Read
// would lock it twice.
base::Result<Favorites> FavoriteStore::ReadLocked() {
  auto bytes = records::ReadPrivateBytes(file_, -1);
  if (!bytes) {
    // Only a missing file counts as an empty document. Other read errors must stay errors, or the
    // next save would replace favorites that merely could not be read.
    if (base::Is(bytes.error(), base::ErrNotExist())) return Favorites{};
    return base::Fail("无法读取收藏，请检查配置目录权限");
  }
  Favorites doc;
  if (json::DecodeLenient(*bytes, doc))
    return base::Fail("收藏文件无法读取，请保留文件并修复后重试");
  return doc;
}

base::Result<Favorites> FavoriteStore::Change(const std::optional<FavoriteChange>& request) {
  std::lock_guard lock(mu_);
  auto doc = ReadLocked();
  if (!doc || !request) return doc;
  FavoriteChange c = *request;
  c.title = std::string(base::TrimSpace(c.title));
  c.url = std::string(base::TrimSpace(c.url));
  // Both iterators are looked up before anything is edited; each branch uses them before changing
  // the vector they point into.
  auto item = std::find_if(doc->items.begin(), doc->items.end(),
                           [&](const Favorite& f) { return f.id == c.id; });
  auto folder = std::find_if(doc->folders.begin(), doc->folders.end(),
                             [&](const FavoriteFolder& f) { return f.id == c.id; });
  if (c.action == "delete") {
    // An unknown id is no error: the document is written back unchanged and returned.
    if (item != doc->items.end()) doc->items.erase(item);
  } else if (c.action == "delete_folder") {
    if (folder != doc->folders.end()) {
      doc->folders.erase(folder);
      // Compares with c.id, the request's copy, because folder is invalid once erased. The
      // folder's favorites are kept and lose only their folder.
      for (Favorite& f : doc->items)
        if (f.folder_id == c.id) f.folder_id.clear();
    }
  } else if (c.action == "save_folder") {
    if (!ValidTitle(c.title)) return base::Fail(std::string(kTitleText));
    if (c.id.empty()) {
      doc->folders.push_back({new_id_(), c.title});
    } else if (folder == doc->folders.end()) {
      return base::Fail("收藏夹已不存在，请重新打开收藏夹");
    } else {
      folder->title = c.title;
    }
  } else if (c.action == "save") {
    if (!ValidTitle(c.title)) return base::Fail(std::string(kTitleText));
    if (!ValidAddress(c.url)) return base::Fail("收藏地址须为不含用户名和密码的 HTTP(S) 网址");
    if (!c.folder_id.empty() &&
        std::none_of(doc->folders.begin(), doc->folders.end(),
                     [&](const FavoriteFolder& f) { return f.id == c.folder_id; })) {
      return base::Fail("所选收藏夹已不存在，请重新选择");
    }
    if (c.id.empty()) {
      // Saving without an id an address already stored replaces that entry's title and folder and
      // keeps its id, so no second entry appears. The match is on the exact trimmed text.
      auto same = std::find_if(doc->items.begin(), doc->items.end(),
                               [&](const Favorite& f) { return f.url == c.url; });
      if (same != doc->items.end()) {
        *same = {same->id, c.title, c.url, c.folder_id};
      } else {
        doc->items.push_back({new_id_(), c.title, c.url, c.folder_id});
      }
    } else if (item == doc->items.end()) {
      return base::Fail("收藏已不存在，请重新打开收藏夹");
    } else {
      *item = {item->id, c.title, c.url, c.folder_id};
    }
  } else {
    return base::Fail("未知收藏操作");
  }
  if (records::WritePrivate(file_, *doc))
    return base::Fail("收藏未能保存，请检查磁盘空间和权限后重试");
  return doc;
}

}  // namespace tolv::browser::phone
