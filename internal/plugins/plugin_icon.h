// A plugin's icon: the file its manifest names, read from the plugin folder,
// and the content type an icon is served with.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::plugins {

// The most an icon may hold.
inline constexpr int64_t kMaxIconBytes = 256LL << 10;

struct Icon {
  std::string bytes;
  std::string content_type;
};

// "image/svg+xml" for a path ending in ".svg" (any case), else "image/png".
std::string IconType(std::string_view path);

// The icon the manifest of the plugin folder names: a plain file of at most
// 256 KiB, reached without following a link. A manifest naming no icon, or a file that fails these
// checks, gives the not-exist error; a manifest that cannot be loaded gives its error.
base::Result<Icon> ReadIcon(const std::string& plugin_dir);

}  // namespace tolv::plugins
