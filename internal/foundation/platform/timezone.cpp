/*
 * Accepts UTC without any zone data, refuses names that could leave the zone folder, then looks
 * for a regular file of that name in three folders in turn.
 */
#include "internal/foundation/platform/timezone.h"

#include <sys/stat.h>

#include <string>

namespace tolv::platform {

bool TimezoneKnown(std::string_view name) {
  if (name == "UTC") return true;
  // An embedded NUL would cut the path short at c_str(), so a longer name could pass as the zone
  // before it.
  if (name.empty() || name == "Local" || name.front() == '/' ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  for (const char* dir :
       {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"}) {
    struct stat st {};
    // A region such as "Europe" is a directory, so S_ISREG keeps it from counting as a zone.
    if (::stat((std::string(dir) + std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      return true;
  }
  return false;
}

}  // namespace tolv::platform
