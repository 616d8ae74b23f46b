// The cloud workspace's quota facts as the shell hands them to tolv-client
// (inside managed-tunnel.json and in the quota post), and the session fields
// that the managed tunnel file is built from.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::shell {

struct CloudMeta {
  bool managed_cloud = false;
  std::string isp_region;
  int64_t validity_days = 0;
  std::string expires_at;
  double traffic_used_gib = 0;
  double traffic_limit_gib = 0;
};

// {"managed_cloud", "isp_region", "validity_days", "expires_at",
// "traffic_used_gib", "traffic_limit_gib"} in this order; a number that is
// not finite becomes null.
nlohmann::ordered_json CloudMetaJson(const CloudMeta& meta);

// What the managed tunnel file reads of the signed-in workspace session.
struct ManagedSession {
  std::string workspace_id;
  std::string workspace_slug;
  std::string ssh_host;
  int64_t ssh_port = 0;
  std::string ssh_user;
  int64_t ssh_tolv_port = 0;
  std::string ssh_host_ca_public_key;
  std::string ssh_host_key_algorithm;
  std::string ssh_host_key_fingerprint;
  std::string ssh_private_key_pem;
  std::string ssh_certificate;
};

}  // namespace tolv::shell
