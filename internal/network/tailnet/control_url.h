// The tailnet's control server: the default service or a self-hosted
// compatible server, kept in tailscale.json of the profile (present only
// for a self-hosted one), and the check of the login address the guest
// program hands out.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::network::tailnet {

// The settings of the default service and the example of the messages.
struct ServiceSettings {
  std::string_view control_host;
  std::string_view login_host;
  std::string_view example_url;
};
const ServiceSettings& DefaultService();

inline constexpr std::string_view kConfigFile = "tailscale.json";
inline constexpr int64_t kMaxConfigBytes = 16384;

// "https://" and the lower-cased host (IPv6 in brackets), with ":port" when
// the port is not 443; "" (no error) for the default service.
base::Result<std::string> NormalizeControlURL(std::string_view text);
// The saved address ("" for the default service). The file is examined
// without following links; a damaged one gives "Tailscale 控制服务器配置无效".
base::Result<std::string> LoadConfig(const std::string& profile);
// Saves the normalised address privately and atomically; the default
// service removes the file.
base::Error SaveConfig(const std::string& profile, std::string_view address);
// Whether the login address belongs to the control server in use.
bool ValidAuthURLFor(std::string_view auth_url, std::string_view saved);

}  // namespace tolv::network::tailnet
