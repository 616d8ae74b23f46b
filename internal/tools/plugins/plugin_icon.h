// A plugin's icon: the file its manifest names, read from the plugin folder,
// and the content type an icon is served with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::tools::plugins {

// The most an icon may hold.
inline constexpr int64_t kMaxIconBytes = 256LL << 10;

struct Icon {
  std::string bytes;
  std::string content_type;
};

// "image/svg+xml" when the extension of the last path element (from its
// last ".", any case) is ".svg"; "image/png" for anything else, also for no
// extension.
std::string IconType(std::string_view path);

// The icon the manifest of the plugin folder names: a regular file of at
// most kMaxIconBytes, every element below the plugin folder reached without
// following a link. A manifest naming no icon, or a file that fails these
// checks, gives base::ErrNotExist(); a manifest that cannot be loaded gives
// its error.
base::Result<Icon> ReadIcon(const std::string& plugin_dir);

}  // namespace tolv::tools::plugins
