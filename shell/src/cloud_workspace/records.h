// The sign-in records the shell keeps: the maker-account session, the
// cloud-workspace session and the bundle that holds both with their
// generation counters, plus the last workspace record fetched from the
// control plane. Their JSON forms (file form and integrity form) belong to
// the credential file code; here they are plain values.
//
// Texts are kept exactly as received (untrimmed); a reader trims where it
// tests for blankness.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

namespace tolv::shell {

// A user text on failure. Every operation of the cloud sign-in answers with
// one of these; the page shows the text as it is.
template <typename T>
using TextResult = std::expected<T, std::string>;
using TextStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> TextError(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// The maker account's session. Member order is the stored order.
struct AccountSession {
  std::string access_token;  // secret
  std::string email;
  std::string user_id;
  std::string base_url;
  uint64_t session_generation = 0;

  bool operator==(const AccountSession&) const = default;
};

// The cloud workspace's session. Member order is the stored order.
struct CloudWorkspaceSession {
  std::string control_plane_url;
  std::string access_token;   // secret
  std::string refresh_token;  // secret
  int64_t expires_at = 0;     // Unix seconds
  std::string recovery_key;   // secret
  std::string workspace_id;
  std::string workspace_slug;
  std::string region;
  std::string region_label;
  std::string sku_name;
  std::string spec_label;
  std::string ssh_host;
  uint16_t ssh_port = 0;
  uint16_t ssh_tolv_port = 0;
  std::string ssh_user;
  std::string ssh_ca_public_key;
  std::string ssh_host_ca_public_key;
  std::string ssh_host_key_algorithm;
  std::string ssh_host_key_fingerprint;
  std::string ssh_private_key_pem;  // secret
  std::string ssh_public_key;
  std::string ssh_certificate;
  int64_t ssh_cert_valid_before = 0;  // Unix seconds; 0 = none
  std::string web_url;
  std::string bound_lm_user_id;
  std::string bound_lm_email;
  std::string bound_lm_username;
  uint64_t session_generation = 0;

  bool operator==(const CloudWorkspaceSession&) const = default;
};

// The whole stored document.
struct SecretBundle {
  std::optional<AccountSession> account;
  std::optional<CloudWorkspaceSession> cloud_workspace;
  uint64_t next_account_generation = 0;
  uint64_t next_cloud_generation = 0;
  std::string integrity_mac;  // recomputed on every write

  bool operator==(const SecretBundle&) const = default;
};

// True when the text has something other than white space.
bool NotBlank(std::string_view text);

// A session counts only with a workspace id and at least one token.
bool IsUsable(const CloudWorkspaceSession& session);

// The reply of GET /api/v1/workspaces/me, kept whole (members the shell does
// not know included).
struct WorkspaceRecord {
  nlohmann::ordered_json value;
};

// The SSH material the certificate step stores into the session. Names match
// the session fields they fill.
struct SshCredentials {
  std::string ssh_private_key_pem;  // secret
  std::string ssh_public_key;
  std::string ssh_certificate;
  std::string ssh_ca_public_key;
  std::string ssh_host_ca_public_key;
  std::string ssh_host;
  std::string ssh_user;
  std::string ssh_host_key_algorithm;
  std::string ssh_host_key_fingerprint;
  int64_t ssh_cert_valid_before = 0;
  uint16_t ssh_port = 0;
  uint16_t ssh_tolv_port = 0;
};

// "本机尚未登录QuillBox云工作区。"
inline constexpr std::string_view kNotSignedInText = "本机尚未登录QuillBox云工作区。";
// "凭据状态异常。": a lock that is broken, cannot be opened, taken or waited for.
inline constexpr std::string_view kCredentialStateText = "凭据状态异常。";

}  // namespace tolv::shell
