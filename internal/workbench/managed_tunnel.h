// The managed remote-host record (managed-tunnel.json) that the desktop shell
// writes and `serve --managed-config` reads, and the rules for the origins
// that may frame the workbench.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/codec.h"

namespace tolv::workbench {

// The pinned host key of a managed host.
struct ManagedHostKey {
  std::string algorithm;
  std::string fingerprint;
};

constexpr auto JsonFields(const ManagedHostKey*) {
  return json::Fields(json::Field("algorithm", &ManagedHostKey::algorithm),
                      json::Field("fingerprint", &ManagedHostKey::fingerprint));
}

// The quota facts of a managed cloud workspace. The optional numbers tell
// "absent" from zero.
struct CloudMeta {
  bool managed_cloud = false;
  std::string isp_region;
  std::optional<int64_t> validity_days;
  std::string expires_at;
  std::optional<double> traffic_used_gib;
  std::optional<double> traffic_limit_gib;
};

constexpr auto JsonFields(const CloudMeta*) {
  return json::Fields(
      json::Field("managed_cloud", &CloudMeta::managed_cloud),
      json::Field("isp_region", &CloudMeta::isp_region, json::OmitEmpty),
      json::Field("validity_days", &CloudMeta::validity_days, json::OmitEmpty),
      json::Field("expires_at", &CloudMeta::expires_at, json::OmitEmpty),
      json::Field("traffic_used_gib", &CloudMeta::traffic_used_gib, json::OmitEmpty),
      json::Field("traffic_limit_gib", &CloudMeta::traffic_limit_gib, json::OmitEmpty));
}

struct ManagedTunnelConfig {
  std::string name;
  std::string host_id;
  std::string host;
  int port = 0;
  std::string user;
  std::string platform;
  std::string identity_file;
  std::string cert_file;
  std::string agent_socket;
  std::string passphrase;
  std::string host_ca_public_key;
  std::optional<ManagedHostKey> host_key;
  std::string executable;
  std::string config_path;
  std::vector<std::string> embed_origins;
  std::optional<CloudMeta> cloud_meta;
  bool reconnect = false;
};

constexpr auto JsonFields(const ManagedTunnelConfig*) {
  using M = ManagedTunnelConfig;
  return json::Fields(json::Field("name", &M::name, json::OmitEmpty),
                      json::Field("host_id", &M::host_id, json::OmitEmpty),
                      json::Field("host", &M::host), json::Field("port", &M::port),
                      json::Field("user", &M::user),
                      json::Field("platform", &M::platform, json::OmitEmpty),
                      json::Field("identity_file", &M::identity_file, json::OmitEmpty),
                      json::Field("cert_file", &M::cert_file, json::OmitEmpty),
                      json::Field("agent_socket", &M::agent_socket, json::OmitEmpty),
                      json::Field("passphrase", &M::passphrase, json::OmitEmpty),
                      json::Field("host_ca_public_key", &M::host_ca_public_key, json::OmitEmpty),
                      json::Field("host_key", &M::host_key, json::OmitEmpty),
                      json::Field("executable", &M::executable, json::OmitEmpty),
                      json::Field("config_path", &M::config_path, json::OmitEmpty),
                      json::Field("embed_origins", &M::embed_origins, json::OmitEmpty),
                      json::Field("cloud_meta", &M::cloud_meta, json::OmitEmpty),
                      json::Field("reconnect", &M::reconnect, json::OmitEmpty));
}

// Reads the record at path leniently (unknown keys ignored). Errors:
// "无法读取托管隧道配置: <cause>" and "托管隧道配置格式无效: <cause>"; the
// record is empty on error.
base::Result<ManagedTunnelConfig> LoadManagedTunnelConfig(const std::string& path);

// Checks and normalises embedding origins: each entry is trimmed and must be
// an http or https origin ("scheme://host[:port]", an optional final "/",
// no user information, query or fragment); duplicates are dropped, the
// first kept. A bad entry fails with "无效的嵌入源站: <entry quoted>".
//
// The default origins of a managed cloud record name the desktop shell's
// own page, which this build does not have; an empty list stays empty.
base::Result<std::vector<std::string>> ValidateEmbedOrigins(
    const std::vector<std::string>& origins);

}  // namespace tolv::workbench
