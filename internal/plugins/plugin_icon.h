// An installed plugin's icon: the file its manifest names, served to the
// plugin list, with its content type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tolv::plugins {

// The largest icon, in bytes (also the market's limit).
inline constexpr int64_t kMaxIconBytes = 256LL << 10;

struct PluginIcon {
  std::string bytes;
  std::string content_type;
};

// "image/svg+xml" when the extension of the last path element (from its
// last ".", any case) is ".svg"; "image/png" for anything else, also for no
// extension.
std::string IconType(std::string_view path);

// The icon the manifest of the plugin folder names. The manifest's error is
// returned as it is; no icon, or an icon whose own entry (links not
// followed) is not a regular file of at most kMaxIconBytes, gives
// base::ErrNotExist().
base::Result<PluginIcon> ReadIcon(const std::string& plugin_dir);

}  // namespace tolv::plugins
