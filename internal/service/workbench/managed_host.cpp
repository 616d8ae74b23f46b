#include "internal/service/workbench/managed_host.h"

#include <cstdlib>
#include <string>

#include "internal/foundation/base/text.h"
#include "internal/service/workbench/neighbours.h"

namespace tolv::service::workbench {

namespace {

bool SwitchFromEnvironment() {
  const char* value = std::getenv("TOLV_MANAGED_HOST");
  return value != nullptr && ManagedHostSwitch(value);
}

}  // namespace

bool ManagedHostSwitch(std::string_view value) {
  std::string word(base::TrimSpace(value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool ConfigIsManagedHost(const NetworkConfig& config) {
  return config.managed_host || SwitchFromEnvironment();
}

bool IsManagedHost(const Server& s) {
  if (auto config = s.Network().Load(s.config_path); config && *config)
    return ConfigIsManagedHost(**config);
  return ConfigIsManagedHost(NetworkConfig{});
}

}  // namespace tolv::service::workbench
