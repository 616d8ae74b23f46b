/*
 * Edits the comma-joined list of switched-off host plugins as text: it is split, changed and
 * joined again, with no state held between calls. SetHostPluginOn checks the plugin's folder
 * first, so a refused name never reaches the writer; RecordHostPluginOn makes no such check
 * itself. The writer's error is returned unchanged.
 */
#include "internal/tools/hosttools/plugin_off.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/foundation/base/text.h"

namespace tolv::tools::hosttools {

std::vector<std::string> PluginOffEntries(std::string_view off_list) {
  std::vector<std::string> entries;
  if (off_list.empty()) return entries;
  size_t start = 0;
  while (true) {
    // Two commas in a row, or one at either end, give an empty entry: "a,,b" splits into "a", ""
    // and "b".
    size_t comma = off_list.find(',', start);
    entries.emplace_back(
        off_list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return entries;
}

std::string PluginOffList(std::string_view name, bool on, std::string_view off_list) {
  std::vector<std::string> entries = PluginOffEntries(off_list);
  // Removal comes before the append, so switching off a name twice does not list it twice.
  std::erase(entries, std::string(name));
  if (!on) {
    entries.emplace_back(name);
    std::sort(entries.begin(), entries.end());
  }
  return base::JoinStrings(entries, ",");
}

bool ValidPluginName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  // Starting as if after a hyphen lets one test refuse both "-a" and "a--b"; "a-" leaves the flag
  // set and fails at the return.
  bool last_hyphen = true;  // no hyphen first
  for (char c : name) {
    if (c == '-') {
      if (last_hyphen) return false;
      last_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      last_hyphen = false;
    } else {
      return false;
    }
  }
  return !last_hyphen;
}

bool PlainPluginName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.';
}

base::Error CheckHostPlugin(const std::string& config_dir, std::string_view name) {
  if (name == "commands") return {};
  if (!PlainPluginName(name)) {
    return base::Error::New("插件名称无效");
  }
  struct stat st {};
  const std::string dir = config_dir + "/plugins/" + std::string(name);
  // lstat describes a link itself, not its target, so a link to a directory fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("没有找到这个插件");
  }
  return {};
}

base::Error RecordHostPluginOn(std::string_view name, bool on, std::string_view current,
                               const OffListWriter& write) {
  std::string next = PluginOffList(name, on, current);
  // This compares text, not sets of names: switching off "a" in "b,a" still writes "a,b".
  if (next == current) return {};
  return write(next);
}

base::Error SetHostPluginOn(const std::string& config_dir, std::string_view name, bool on,
                            std::string_view current, const OffListWriter& write) {
  if (base::Error err = CheckHostPlugin(config_dir, name)) return err;
  return RecordHostPluginOn(name, on, current, write);
}

}  // namespace tolv::tools::hosttools
