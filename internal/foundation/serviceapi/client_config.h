// The client configuration directory of a service: in a desktop entry, that
// of the local environment's configuration file the entry was started with;
// else the configuration directory. Local plugins and their pages live there.
#pragma once

#include <string>

#include "internal/foundation/serviceapi/service.h"

namespace tolv::serviceapi {

inline std::string ClientConfigDir(bool desktop_entry, const std::string& app_update_config_path,
                                   const std::string& profile) {
  if (desktop_entry && !app_update_config_path.empty()) {
    const size_t slash = app_update_config_path.rfind('/');
    if (slash != std::string::npos && slash > 0) return app_update_config_path.substr(0, slash);
  }
  return profile;
}

inline std::string ClientConfigDir(const Facts& f) {
  return ClientConfigDir(f.desktop_entry, f.app_update_config_path, f.profile);
}

}  // namespace tolv::serviceapi
