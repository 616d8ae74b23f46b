// The manifest of a plugin whose pages or desktop applications the
// workbench may show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/tools/plugins/manifest.h"

namespace tolv::tools::plugins {

// Found only when the id is a plain folder name that does not begin with
// a dot, the manifest loads from <base>/plugins/<id> and names the same
// plugin, its platforms are empty or include this platform, it is
// available to this version (nothing in Unavailable), and the id is not in
// the user's switched-off list (comma-separated ids).
std::optional<Manifest> HostViewManifest(const std::string& plugin_base, std::string_view id,
                                         std::string_view version, bool guest_plugins_run,
                                         std::string_view switched_off);

}  // namespace tolv::tools::plugins
