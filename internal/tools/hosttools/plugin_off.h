// The host plugins switched off (the preference host_plugins_off: names
// joined by commas) and the plugin-name rule of plugin folders.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::tools::hosttools {

// The names of an off list, in order (none for an empty list).
std::vector<std::string> PluginOffEntries(std::string_view off_list);

// The off list after switching the plugin on or off: every entry equal to
// the name removed; switched off, the name appended and the list sorted in
// ascending byte order; switched on, the remaining order kept.
std::string PluginOffList(std::string_view name, bool on, std::string_view off_list);

// 1 to 40 characters: lower-case letters and digits in groups joined by
// single hyphens.
bool ValidPluginName(std::string_view name);

// The rule of plugin folder names: not empty, one path element (no "/"),
// not beginning with ".".
bool PlainPluginName(std::string_view name);

// Nothing when the plugin may be switched: "commands" always; any other
// name must be one path element not beginning with "." ("插件名称无效") and
// plugins/<name> a directory of the configuration directory, not a link
// ("没有找到这个插件").
base::Error CheckHostPlugin(const std::string& config_dir, std::string_view name);

// Writes an off list and, once written, stores it in the service's
// preferences; an error leaves the stored list as it was.
using OffListWriter = std::function<base::Error(const std::string& off_list)>;

// Records the plugin on or off: the new off list of the current one, given
// to write only when it changed.
base::Error RecordHostPluginOn(std::string_view name, bool on, std::string_view current,
                               const OffListWriter& write);

// CheckHostPlugin, then RecordHostPluginOn.
base::Error SetHostPluginOn(const std::string& config_dir, std::string_view name, bool on,
                            std::string_view current, const OffListWriter& write);

}  // namespace tolv::tools::hosttools
