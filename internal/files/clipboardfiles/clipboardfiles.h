// Files carried through the shared clipboard on this computer: the tar
// archives of copied files and folders, and the per-user cache of selections
// that arrived from the guest. The cache lives only in files and is shared by
// every process of the user; one byte lock serialises its records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/base/stream.h"
#include "internal/foundation/json/codec.h"

namespace tolv::files::clipboardfiles {

// One selection of the cache, as listed.
struct CachedSelection {
  std::string id;
  std::vector<std::string> paths;
  friend bool operator==(const CachedSelection&, const CachedSelection&) = default;
};
constexpr auto JsonFields(const CachedSelection*) {
  return json::Fields(json::Field("cache_id", &CachedSelection::id),
                      json::Field("paths", &CachedSelection::paths));
}

// A request of the clipboard-files cache command.
struct CacheRequest {
  std::string action;
  std::string id;
};
constexpr auto JsonFields(const CacheRequest*) {
  return json::Fields(json::Field("action", &CacheRequest::action),
                      json::Field("cache_id", &CacheRequest::id, json::OmitEmpty));
}

// The record file of one cached selection.
struct CacheRecord {
  std::string id;
  std::vector<std::string> paths;
  std::string directory;
  std::string marker;
  int64_t owner = 0;
  bool published = false;
  bool pending = false;
  int64_t producer = 0;
};
constexpr auto JsonFields(const CacheRecord*) {
  return json::Fields(
      json::Field("cache_id", &CacheRecord::id), json::Field("paths", &CacheRecord::paths),
      json::Field("directory", &CacheRecord::directory),
      json::Field("marker", &CacheRecord::marker), json::Field("owner", &CacheRecord::owner),
      json::Field("published", &CacheRecord::published),
      json::Field("pending", &CacheRecord::pending, json::OmitEmpty),
      json::Field("producer", &CacheRecord::producer, json::OmitEmpty));
}

// The most top-level items one archive carries, and the size of one file.
inline constexpr size_t kMaxItems = 100;
inline constexpr int64_t kMaxFileSize = int64_t{2} << 30;
// The most bytes one arriving archive may unpack in all: the total the
// archive cleaner lets through for one transfer.
inline constexpr int64_t kMaxTotalSize = int64_t{200} << 30;

// The rule for one path component.
bool ValidName(std::string_view name);

// Packs 1 to 100 absolute paths of files and folders into a tar stream on
// `out`: each selected item, then the contents of its folders in byte order
// of their names, links never followed.
base::Error Write(base::Writer& out, const std::vector<std::string>& paths);

// The cache folder of the current user: <cache dir>/tolv/clipboard-ownership.
base::Result<std::string> UserCacheStore();

class CacheStore {
 public:
  explicit CacheStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Where arriving selections are unpacked; the system's temporary folder
  // when empty.
  void set_temp_dir(std::string dir) { temp_dir_ = std::move(dir); }
  // The most bytes one arriving archive may unpack (kMaxTotalSize unless
  // changed).
  void set_max_total_size(int64_t bytes) { max_total_ = bytes; }

  struct Received {
    std::string id;
    std::vector<std::string> paths;
  };
  // Unpacks an arriving archive into a new private temporary folder and
  // records it as a cached selection. A failure leaves neither files nor
  // record behind.
  base::Result<Received> Read(base::Reader& in);
  base::Error Publish(std::string_view id);
  base::Result<std::vector<CachedSelection>> List();
  // Removes the selection's files and its record. An identity without a
  // record is already released.
  base::Error Release(std::string_view id);

  // The cache command: "list", "publish" or "release". The reply object
  // comes with the error in every case.
  std::pair<json::Value, base::Error> Control(std::string_view action, std::string_view id);

 private:
  struct Held;
  base::Result<Held> Hold();
  base::Result<std::string> RecordPath(std::string_view id) const;
  base::Error Save(const CacheRecord& rec);
  base::Result<CacheRecord> Load(std::string_view id);
  base::Result<Received> Register(const std::vector<std::string>& paths, bool pending);

  std::string dir_;
  std::string temp_dir_;
  int64_t max_total_ = kMaxTotalSize;
};

}  // namespace tolv::files::clipboardfiles
