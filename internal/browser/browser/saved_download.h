// Saved downloads: where on this computer a guest browser download was
// saved.
//
// One private record per download lives at
// <profile>/browser-downloads/<id>.json, where <profile> is a profile
// directory: the folder of the service's configuration for the local
// environment, or remote-downloads/<instance id> under it for a remote
// instance, so records of different instances never mix.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/file_lock.h"

namespace tolv::browser::browser {

struct SavedDownload {
  // The remote instance whose download this is; empty for the local
  // environment.
  std::string instance_id;
  // The download id (UUID form); equals the record file's base name.
  std::string id;
  std::string name;
  // Absolute host path of the saved file.
  std::string path;
  // When the record was written: UTC, RFC 3339 with fractional seconds.
  std::string saved_at;
};

constexpr auto JsonFields(const SavedDownload*) {
  return json::Fields(
      json::Field("instance_id", &SavedDownload::instance_id, json::OmitEmpty),
      json::Field("id", &SavedDownload::id), json::Field("name", &SavedDownload::name),
      json::Field("path", &SavedDownload::path), json::Field("saved_at", &SavedDownload::saved_at));
}

// The folder of the records under a profile directory.
inline constexpr std::string_view kSavedDownloadsDir = "browser-downloads";
// The most bytes of a record that are decoded.
inline constexpr int64_t kSavedDownloadMaxBytes = 16384;

// True for the 8-4-4-4-12 hexadecimal form of a UUID, either letter case.
bool IsDownloadID(std::string_view id);
// The name rule of download names and ids: 1 to 1024 bytes, neither "." nor
// "..", and none of '/', '\\', NUL, CR or LF.
bool IsDownloadName(std::string_view name);

// <profile>/browser-downloads/<id>.json.
std::string SavedDownloadPath(const std::string& profile, std::string_view id);

// Reads the record of id under the profile directory. An id that is not a
// UUID gives "下载标识无效"; a record that is not private, cannot be opened
// (a missing one satisfies base::Is(err, base::ErrNotExist())) or does not
// decode gives that error unchanged; a record whose id differs from the
// asked one (byte for byte), whose path is not absolute or whose name
// breaks the name rule gives "下载位置记录无效". Unknown members are ignored.
base::Result<SavedDownload> ReadSavedDownload(const std::string& profile, std::string_view id);

// Writes record under the profile directory, stamped with the current time,
// while holding the store's lock file (browser-downloads/.lock, retried for
// about a second: "下载位置正在更新，请重试"). With keep_existing, a valid
// record already stored for the id is left as it is.
base::Error RememberDownload(const std::string& profile, bool keep_existing, SavedDownload record);

// The store's lock held: RememberDownload in two steps, for a writer that
// must know it may write the record before it changes anything else.
class DownloadListLock {
 public:
  // Takes the lock as RememberDownload does ("下载位置正在更新，请重试"
  // when it stays held elsewhere).
  static base::Result<DownloadListLock> Take(const std::string& profile);
  // Closing the lock file (when the holder ends) releases the lock.
  // RememberDownload's write, under this lock.
  base::Error Remember(bool keep_existing, SavedDownload record) const;

 private:
  DownloadListLock() = default;
  std::string profile_;
  platform::FileLock lock_;
};

// Writes record as it is (its saved_at kept) to its place under the profile
// directory, making the folders. Used to copy records between stores.
base::Error WriteSavedDownload(const std::string& profile, const SavedDownload& record);

}  // namespace tolv::browser::browser
