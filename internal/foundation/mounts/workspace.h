// The rules for a host folder that may be shared into an environment as a
// project: the storage path rules that keep the environment's own data apart
// from projects, the private project directories of a configuration, the
// published workspace root, and the workspace validation that joins them.
//
// Everything here only reads the file system and takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::mounts {

// ---- Storage record ----------------------------------------------------------

// environment-storage.json: the custom storage folder, its id and the
// earlier locations kept after moves (oldest first).
struct StorageRecord {
  std::string directory;
  std::string id;
  std::vector<std::string> backups;
  friend bool operator==(const StorageRecord&, const StorageRecord&) = default;
};

constexpr auto JsonFields(const StorageRecord*) {
  return json::Fields(json::Field("directory", &StorageRecord::directory),
                      json::Field("id", &StorageRecord::id),
                      json::Field("backups", &StorageRecord::backups, json::OmitEmpty));
}

// 32 lower-case hexadecimal digits.
bool ValidStorageID(std::string_view id);

// The storage record of a configuration, read leniently; empty when there is
// none. A record that does not parse, names a relative folder or carries a
// bad id is damaged: "Tolv 环境存储配置损坏，请先恢复配置". Other read errors
// are returned unchanged.
base::Result<StorageRecord> ReadStorageRecord(std::string_view config_dir);

// ---- Storage path rules ----------------------------------------------------

// The anchor of the environment's storage: the folder "state" in the
// configuration directory.
std::string StorageAnchor(std::string_view config_dir);

// The physical path of an absolute path: cleaned and resolved; a path that
// does not exist yet is placed under the physical path of its nearest
// existing ancestor. Fails with "请选择绝对路径" for a relative path and
// with "目录包含无法解析的链接" for a path that exists but does not resolve.
base::Result<std::string> StoragePhysicalPath(std::string_view path);

// Whether path is parent or lies below it, both cleaned as text.
bool StorageContains(std::string_view parent, std::string_view path);

// Whether either path contains the other.
bool StoragePathsOverlap(std::string_view a, std::string_view b);

// The folders that belong to the configuration's storage and must never be
// shared or used as projects: the storage record's backups, its storage
// folder (or the resolved target of a linked anchor), and the target of an
// interrupted move. A damaged storage record fails with
// "Tolv 环境存储配置损坏，请先恢复配置".
base::Result<std::vector<std::string>> StoragePrivatePaths(std::string_view config_dir);

// ---- Private project data ----------------------------------------------------

// The storage's private paths and the configuration directory itself,
// followed by the physical form of each that differs from it.
base::Result<std::vector<std::string>> PrivateProjectDirectories(std::string_view config_dir);

// Refuses a project folder that overlaps the standard configuration's
// private data (when config_dir is another one), that is or contains the
// home directory or the standard configuration, or that lies in a
// repository's own folder.
base::Error ValidateHostProjectData(std::string_view folder, std::string_view config_dir);

// ---- Workspace folders ---------------------------------------------------------

// The published workspace root: $TOLV_PUBLISHED_WORKSPACE_ROOT (trimmed;
// absolute, without NUL, CR, LF or a ".." element, else
// "发布工作区根目录配置无效"), resolved when it resolves; empty for none.
base::Result<std::string> PublishedWorkspaceRoot(std::string_view config_dir);

// "/run/tolv-client-projects/" and 32 lower-case hexadecimal digits
// (backslashes taken as slashes).
bool IsPublishedClientSharePath(std::string_view path);

// Checks a folder chosen as a project against the configuration directory
// and gives its resolved path, or the user's error text. Under a published
// workspace root, the environment directory (plain or resolved) is allowed
// as well.
base::Result<std::string> ValidateWorkspace(std::string_view path, std::string_view config_dir,
                                            std::string_view environment_dir = {});

}  // namespace tolv::mounts
