// The content of the two files the shell writes for `tolv-client serve
// --managed-config`: managed-tunnel.json (how to reach the workspace's host)
// and tolv-client-config.json (whose path names the client's configuration
// folder), and the origins that may frame the workbench.
#pragma once

#include <expected>
#include <string>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/sidecar/cloud_meta.h"

namespace tolv::shell {

// The shell page's origins, the development server's last.
nlohmann::ordered_json BuildEmbedOrigins();

// The managed tunnel record, or the text of the first missing input (the
// host first, then the key and certificate).
std::expected<nlohmann::ordered_json, std::string> BuildManagedTunnelConfig(
    const ManagedSession& session, const std::string& private_key_path,
    const std::string& certificate_path, const CloudMeta& meta);

// {"managed_cloud": true, "workspace_id", "workspace_slug", "embed_origins"}.
nlohmann::ordered_json BuildClientConfig(const ManagedSession& session);

// The file bytes: two-space indentation, no final line feed, UTF-8 as is.
// A text that is not valid UTF-8 cannot be written and gives the file's
// error text.
std::expected<std::string, std::string> RenderClientConfig(const nlohmann::ordered_json& config);
std::expected<std::string, std::string> RenderTunnelConfig(const nlohmann::ordered_json& config);

}  // namespace tolv::shell
