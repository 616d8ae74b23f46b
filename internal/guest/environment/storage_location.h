// Where the environment's storage lives. The anchor "state" in the
// configuration directory is a real folder (default storage), a link into
// the "state" folder of a custom storage folder named by
// environment-storage.json (custom storage), or a link the user made
// (manual link). This file reads that location; storage_lock.h guards it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mounts/workspace.h"

namespace tolv::guest::environment {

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

// ---- The first storage folder of a desktop installation ------------------------------------

// The text that a desktop installation's Tolv.install-id holds.
inline constexpr std::string_view kDesktopInstallID = "tolv-desktop-install-1";

// The folder a first storage is suggested in for the running program, or ""
// (on this platform never one: the suggestion is a Windows installation's).
std::string InitialStorageDirectory(std::string_view program);

// The steps, with the operating system and the host's facts given.
using EnvLookup = std::function<std::string(std::string_view name)>;
// The physical path of a path, or nullopt when it does not resolve.
using PathResolver = std::function<std::optional<std::string>(const std::string& path)>;
struct InstallProbe {
  // The whole content of a file, or nullopt.
  std::function<std::optional<std::string>(const std::string& path)> read;
  std::function<bool(const std::string& path)> regular_file;
};

// LOCALAPPDATA, APPDATA, USERPROFILE\AppData and SystemRoot\Temp, where set.
std::vector<std::string> windowsTargetStorageExcludedRoots(const EnvLookup& env);
// The target roots, then the system temporary folder, TEMP and TMP.
std::vector<std::string> windowsInitialStorageExcludedRoots(const EnvLookup& env,
                                                            std::string_view system_temp);
// Whether the path lies within a root (or the physical form of one), itself
// or through its physical path (its parent's when it does not resolve).
bool windowsStoragePathExcluded(std::string_view path, const std::vector<std::string>& roots,
                                const PathResolver& physical);
// The installation's TolvData folder when the folder is a desktop
// installation (its Tolv.install-id and Tolv.exe), else "".
std::string windowsApplicationDataDirectory(std::string_view install_dir, std::string_view os,
                                            const InstallProbe& probe);
std::string initialStorageDirectory(std::string_view program, std::string_view os,
                                    const std::vector<std::string>& excluded,
                                    const PathResolver& physical, const InstallProbe& probe);

}  // namespace tolv::guest::environment
