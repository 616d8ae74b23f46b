#include "shell/src/sidecar/tunnel_files.h"

#include "internal/foundation/base/text.h"
#include "internal/foundation/url/shell_origins.h"

namespace tolv::shell {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::expected<std::string, std::string> Render(const nlohmann::ordered_json& j,
                                               std::string_view failure) {
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string(failure));
  }
}

}  // namespace

nlohmann::ordered_json BuildEmbedOrigins() {
  nlohmann::ordered_json origins = nlohmann::ordered_json::array();
  for (std::string_view o : {url::kShellAssetHttpOrigin, url::kShellAssetHttpsOrigin,
                             url::kShellPageOrigin, url::kShellDevOrigin}) {
    origins.push_back(std::string(o));
  }
  return origins;
}

std::expected<nlohmann::ordered_json, std::string> BuildManagedTunnelConfig(
    const ManagedSession& session, const std::string& private_key_path,
    const std::string& certificate_path, const CloudMeta& meta) {
  if (base::TrimSpace(session.ssh_host).empty()) {
    return std::unexpected(std::string("缺少QuillBox SSH 边缘主机地址。"));
  }
  if (base::TrimSpace(session.ssh_private_key_pem).empty() ||
      base::TrimSpace(session.ssh_certificate).empty()) {
    return std::unexpected(std::string("缺少有效的 Ed25519 密钥或 SSH CA 证书。"));
  }
  std::string user = Trimmed(session.ssh_user);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = Trimmed(session.ssh_host);
  j["port"] = session.ssh_port == 0 ? 22 : session.ssh_port;
  j["user"] = user.empty() ? "tolvuser" : user;
  j["platform"] = "linux";
  j["identity_file"] = private_key_path;
  j["cert_file"] = certificate_path;
  j["host_ca_public_key"] = Trimmed(session.ssh_host_ca_public_key);
  j["executable"] = "/usr/local/bin/tolv";
  j["config_path"] = "";
  j["embed_origins"] = BuildEmbedOrigins();
  j["cloud_meta"] = CloudMetaJson(meta);
  if (session.ssh_tolv_port != 0) j["tolv_port"] = session.ssh_tolv_port;
  std::string fingerprint = Trimmed(session.ssh_host_key_fingerprint);
  if (!fingerprint.empty()) {
    std::string algorithm = Trimmed(session.ssh_host_key_algorithm);
    nlohmann::ordered_json key = nlohmann::ordered_json::object();
    key["algorithm"] = algorithm.empty() ? "ssh-ed25519" : algorithm;
    key["fingerprint"] = fingerprint;
    j["host_key"] = std::move(key);
  }
  return j;
}

nlohmann::ordered_json BuildClientConfig(const ManagedSession& session) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["managed_cloud"] = true;
  j["workspace_id"] = session.workspace_id;
  j["workspace_slug"] = session.workspace_slug;
  j["embed_origins"] = BuildEmbedOrigins();
  return j;
}

std::expected<std::string, std::string> RenderClientConfig(const nlohmann::ordered_json& config) {
  return Render(config, "无法序列化 client 配置。");
}

std::expected<std::string, std::string> RenderTunnelConfig(const nlohmann::ordered_json& config) {
  return Render(config, "无法序列化隧道配置。");
}

}  // namespace tolv::shell
