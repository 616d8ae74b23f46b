// The desktop entry's configuration folder and the one-time import of what
// older entries kept in the local environment's folders: saved remote hosts
// and the saved-download records of remote instances.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::hosts::desktopentry {

// config.json in the subfolder desktop-entry of the folder of the given
// configuration file (whatever that file's own name).
std::string DesktopConfigPath(const std::string& config_path);

// The marker whose presence means the saved downloads were imported.
inline constexpr char kDownloadsImportedName[] = "downloads-imported.json";

// Imports into the configuration directory config_dir, once, from source
// (the local environment's configuration directory) and source/client, in
// that order: the saved hosts (the host store's ImportOnce), then the
// saved-download records under remote-downloads/<instance id>, a newer
// saved_at winning over a record already there. A source remote-downloads
// that is not a directory fails with "旧入口下载记录目录无效"; other
// listing, reading and writing failures are returned. Records that cannot
// be read or belong to another instance are skipped.
base::Error ImportDesktopConnections(const std::string& source, const std::string& config_dir);

}  // namespace tolv::hosts::desktopentry
