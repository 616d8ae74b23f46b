// The managed remote-host record (managed-tunnel.json) that the desktop shell
// writes and `serve --managed-config` reads, the quota facts it carries, the
// host profile made from it and the rules for the origins that may frame the
// workbench.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/profile.h"
#include "internal/foundation/url/shell_origins.h"

namespace tolv::hosts::remote {

// The desktop shell serves its own page as <kShellScheme>://localhost or as
// http(s)://<kShellAssetHost>; both programs take these values from
// internal/foundation/url/shell_origins.h.
using url::kShellAssetHost;
using url::kShellScheme;

// Defaults of a record that leaves them out.
inline constexpr std::string_view kManagedDefaultName = "LanternMoth云工作区";
inline constexpr std::string_view kManagedDefaultHostID = "00000000-0000-4000-8000-000000000001";

// The quota facts of a managed cloud workspace. The optional numbers tell
// "absent" from zero; copies of the struct copy them (nothing is shared).
struct CloudMeta {
  bool managed_cloud = false;
  std::string isp_region;
  std::optional<int64_t> validity_days;
  std::string expires_at;
  std::optional<double> traffic_used_gib;
  std::optional<double> traffic_limit_gib;

  friend bool operator==(const CloudMeta&, const CloudMeta&) = default;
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

// The record. The passphrase is a secret: it is used for one connection
// attempt, wiped (WipePassphrase) as soon as the attempt has its own copy,
// and never logged or written back.
struct ManagedTunnelConfig {
  std::string name;
  std::string host_id;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string platform;
  std::string identity_file;
  std::string cert_file;
  std::string agent_socket;
  std::string passphrase;
  std::string host_ca_public_key;
  std::optional<HostKey> host_key;
  std::string executable;
  std::string config_path;
  std::vector<std::string> embed_origins;
  std::optional<CloudMeta> cloud_meta;
  bool reconnect = false;

  // Overwrites the passphrase with zeros and empties it.
  void WipePassphrase();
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

// Reads the record at path leniently (unknown keys ignored, keys matched
// without regard to case, the last duplicate wins). Errors:
// "无法读取托管隧道配置: <cause>" and "托管隧道配置格式无效: <cause>". The
// bytes read are wiped before it returns, since they hold the passphrase.
base::Result<ManagedTunnelConfig> LoadManagedTunnelConfig(const std::string& path);

// The host profile of a record: name, id and platform trimmed with their
// defaults, port 0 as 22; authentication "cert" when a certificate file is
// named, else "key_file" when an identity file is, else "agent". File names
// and the agent socket are passed unchanged. Not validated here.
HostProfile ManagedHostProfile(const ManagedTunnelConfig& cfg);

// The origins a managed cloud record without a list of its own allows.
std::vector<std::string> DefaultEmbedOrigins();

// Checks and normalises embedding origins: each entry is trimmed and must be
// an origin "scheme://host[:port]" of http, https or the shell's scheme, with
// an optional final "/" and no user information, query or fragment;
// duplicates are dropped, the first kept. A bad entry fails with
// "无效的嵌入源站: <entry quoted>". An empty list gives DefaultEmbedOrigins()
// when use_default is set.
base::Result<std::vector<std::string>> ValidateEmbedOrigins(const std::vector<std::string>& origins,
                                                            bool use_default = false);

}  // namespace tolv::hosts::remote
