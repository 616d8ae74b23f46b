/*
 * Derives the paths and the name of an instance in either direction: from a configuration file
 * down to the instance folder, or from that folder back up. Both are string work on
 * <config>/state/vuvu/<name>, and neither creates anything.
 */
#include "internal/vm/instance/layout.h"

#include <cstdlib>

#include "internal/guest/environment/records.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::vm::instance {

Layout LayoutFor(const std::string& config_path, std::string_view fixed_name) {
  Layout l;
  l.config_path = config_path;
  l.config_dir = platform::DirOf(config_path);
  l.vuvu_home = l.config_dir + "/state/vuvu";
  l.name = fixed_name.empty()
               ? guest::environment::InstanceName(l.config_dir, guest::environment::EnvironmentDir(l.config_dir))
               : std::string(fixed_name);
  l.dir = l.vuvu_home + "/" + l.name;
  return l;
}

Layout LayoutOfDir(const std::string& instance_dir) {
  // Trailing slashes go first so that the last component is the name; a lone "/" is kept.
  std::string dir = instance_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Layout l;
  l.dir = dir;
  l.name = platform::BaseOf(dir);
  l.vuvu_home = platform::DirOf(dir);
  // For /c/state/vuvu/box the vuvu home is /c/state/vuvu, and two more steps up give /c.
  l.config_dir = platform::DirOf(platform::DirOf(l.vuvu_home));
  l.config_path = l.config_dir + "/config.json";
  if (const char* set = std::getenv("TOLV_CONFIG"); set != nullptr && *set != '\0') {
    // The folders are compared as text, so a TOLV_CONFIG that spells the same folder differently
    // is ignored and config.json stays.
    if (platform::DirOf(set) == l.config_dir) l.config_path = set;
  }
  return l;
}

}  // namespace tolv::vm::instance
