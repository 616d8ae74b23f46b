// Where the environment's storage lives. The anchor "state" in the
// configuration directory is a real folder (default storage), a link into
// the "state" folder of a custom storage folder named by
// environment-storage.json (custom storage), or a link the user made
// (manual link). This file reads that location; storage_lock.h guards it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/codec.h"
#include "internal/mounts/workspace.h"

namespace tolv::environment {

using mounts::StorageRecord;

inline constexpr std::string_view kStorageRecordName = "environment-storage.json";
inline constexpr std::string_view kPendingMoveName = "environment-storage-pending.json";
inline constexpr std::string_view kStorageLockName = "environment-storage.lock";
inline constexpr std::string_view kStorageMarkerName = ".tolv-storage-id";

// The storage record (see mounts::ReadStorageRecord).
base::Result<StorageRecord> ReadStorageRecord(std::string_view config_dir);

// Writes bytes to path durably: through ".storage-config-<random>" beside it,
// synced, closed, renamed with platform::RenameStorage; mode 0600. The
// temporary file never stays behind.
base::Error WriteStorageBytes(const std::string& path, std::string_view bytes);

// A value as compact JSON through WriteStorageBytes.
template <class T>
base::Error WriteStorageJSON(const std::string& path, const T& value) {
  auto text = json::Encode(value);
  if (!text) return text.error();
  return WriteStorageBytes(path, *text);
}

// The location reply.
struct StorageLocation {
  std::string directory;
  bool custom = false;
  bool has_environment = false;
  std::string backup;
  bool missing = false;
  friend bool operator==(const StorageLocation&, const StorageLocation&) = default;
};

constexpr auto JsonFields(const StorageLocation*) {
  using L = StorageLocation;
  return json::Fields(json::Field("directory", &L::directory), json::Field("custom", &L::custom),
                      json::Field("has_environment", &L::has_environment),
                      json::Field("backup", &L::backup, json::OmitEmpty),
                      json::Field("missing", &L::missing, json::OmitEmpty));
}

// "环境存储目录已不存在": the custom storage folder was deleted or emptied.
const base::Error& ErrStorageDeleted();

// A location and the error of reading it (the reply keeps what was read).
struct LocationRead {
  StorageLocation location;
  base::Error error;
};

// The location, read without the storage lock (the caller holds it).
LocationRead ReadStorageLocation(std::string_view config_dir);

// Two paths equal after cleaning, byte for byte (paths::Equal).
bool SameStoragePath(std::string_view a, std::string_view b);

// The folder of the running program's installation: the nearest ancestor
// named "*.app", else the parent of a "resources" folder, else the
// program's own folder.
base::Result<std::string> RunningApplicationDir();
// The same rule for a resolved program path.
std::string ApplicationDirOf(std::string_view program);

}  // namespace tolv::environment
