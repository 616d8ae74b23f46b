// The browser favorites: favorites.json in the configuration directory, read
// and changed by the web workbench and by a paired phone.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/browser/browser/inputs.h"
#include "internal/foundation/json/codec.h"

namespace tolv::browser::phone {

struct Favorite {
  std::string id;
  std::string title;
  std::string url;
  std::string folder_id;
};
constexpr auto JsonFields(const Favorite*) {
  return json::Fields(json::Field("id", &Favorite::id), json::Field("title", &Favorite::title),
                      json::Field("url", &Favorite::url),
                      json::Field("folder_id", &Favorite::folder_id));
}

struct FavoriteFolder {
  std::string id;
  std::string title;
};
constexpr auto JsonFields(const FavoriteFolder*) {
  return json::Fields(json::Field("id", &FavoriteFolder::id),
                      json::Field("title", &FavoriteFolder::title));
}

struct Favorites {
  std::vector<Favorite> items;
  std::vector<FavoriteFolder> folders;
};
constexpr auto JsonFields(const Favorites*) {
  return json::Fields(json::Field("items", &Favorites::items),
                      json::Field("folders", &Favorites::folders));
}

// The body of a change: the browser's input record, which the agent
// interface's schema shares.
using FavoriteChange = browser::FavoriteChange;

// The store over one file. Lock order: the account lock, the pairing lock,
// then this store's mu.
class FavoriteStore {
 public:
  // new_id: 24 lower-case hexadecimal digits for a new entry.
  FavoriteStore(std::string file, std::function<std::string()> new_id)
      : file_(std::move(file)), new_id_(std::move(new_id)) {}

  base::Result<Favorites> Read();
  // Applies change (none: only reads) and returns the document after it.
  base::Result<Favorites> Change(const std::optional<FavoriteChange>& change);

 private:
  base::Result<Favorites> ReadLocked();
  std::mutex mu_;
  std::string file_;
  std::function<std::string()> new_id_;
};

}  // namespace tolv::browser::phone
