// Facts about where a folder lives on this computer: the system's own
// directories, and folders that are shares of another computer.
#pragma once

#include <span>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// The directories that hold the operating system itself and are never
// shared into an environment.
std::span<const std::string_view> SystemDirectories();

// The folders of the system's own layout that the environment's system
// uses as they are: temporary files, service data and mount points. A
// folder below one of them may be shared; the folder itself never, as the
// share would take its place (and its owner) in the environment.
std::span<const std::string_view> SystemPlaceFolders();

// Whether the folder lives on a network file system of another computer
// (NFS, SMB or CIFS), by the file-system type that statfs reports.
base::Result<bool> OnNetworkShare(std::string_view folder);

// Whether a statfs file-system type is one of those network file systems.
bool IsNetworkFileSystemType(long type);

}  // namespace tolv::platform
