// The workspace's SSH key pair and user certificate: whether the stored
// material can be reused, a new Ed25519 key pair in OpenSSH's own private-key
// file format, the certificate request to the control plane, the reading of
// its reply, and storing the result into the signed-in session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/records.h"
#include "shell/src/cloud_workspace/token_refresh.h"

namespace tolv::shell {

inline constexpr std::string_view kWorkspaceKeyComment = "quillbox-cloud-workspace";
inline constexpr std::string_view kSshCertRoute = "/api/v1/workspaces/me/ssh-cert";
// A certificate is reused only while it has more than this many seconds to
// run; the lifetime assumed when the control plane names none.
inline constexpr int64_t kCertReuseMargin = 21600;
inline constexpr int64_t kDefaultCertLifetime = 43200;

inline constexpr std::string_view kKeyPairFailedText = "生成 Ed25519 密钥对失败。";
inline constexpr std::string_view kNoCertificateText = "控制面未返回有效的 SSH CA 证书。";

// A freshly made key pair. The private text holds the seed: it is wiped when
// the value ends.
struct WorkspaceKeyPair {
  std::string private_key_text;  // "-----BEGIN OPENSSH PRIVATE KEY-----" ... one final line feed
  std::string public_key_line;   // "ssh-ed25519 <base64> quillbox-cloud-workspace", no line feed

  WorkspaceKeyPair() = default;
  WorkspaceKeyPair(WorkspaceKeyPair&&) noexcept = default;
  WorkspaceKeyPair& operator=(WorkspaceKeyPair&&) noexcept = default;
  ~WorkspaceKeyPair();
};

// The key pair of a 32-byte seed, with `check` as the private section's
// check value. Deterministic; MakeWorkspaceKeyPair draws both at random.
TextResult<WorkspaceKeyPair> KeyPairFromSeed(const std::array<unsigned char, 32>& seed,
                                             uint32_t check);
// A new key pair from the system's random source; the seed is wiped.
TextResult<WorkspaceKeyPair> MakeWorkspaceKeyPair();

// What of the stored SSH material can be used as it is.
enum class SshReuse {
  kAll,      // key pair and certificate: no request
  kKeyPair,  // the key pair, with a new certificate
  kNothing,  // a new key pair and certificate
};
SshReuse DecideSshReuse(const CloudWorkspaceSession& session, int64_t now);

// Seconds since the epoch of an RFC 3339 date-time with its zone ("Z" or
// "+hh:mm"; "T", "t" or a space between date and time; a fraction is cut
// off). The instant does not depend on the local time zone.
std::optional<int64_t> ParseRfc3339Seconds(std::string_view text);

// The certificate's end of validity as the reply gives it: a whole JSON
// number that fits 64 bits, or a text (trimmed) holding an RFC 3339
// date-time or a signed decimal whole number. Nothing otherwise.
std::optional<int64_t> ReadValidBefore(const nlohmann::ordered_json& value);

// Reads a certificate reply (the key texts are left empty for the caller);
// `now` is the time the reply arrived. No usable certificate gives
// kNoCertificateText.
TextResult<SshCredentials> ReadCertificateReply(const nlohmann::ordered_json& reply, int64_t now);

// A control-plane call on behalf of the stored session: the session the
// call used (its tokens possibly refreshed) and the reply, or a user text.
using AuthorizedCall = std::function<TextResult<AuthorizedReply>(
    HttpMethod method, std::string_view path, const nlohmann::ordered_json& body)>;
// The real one: AuthorizedControlPlaneCall with env.
AuthorizedCall AuthorizedCallOf(CloudSessionEnv env);

// Makes sure the session has a key pair and a certificate with more than
// six hours to run: reuses what it can, else makes a key pair and/or asks
// for a certificate through `call` and stores the result into the session of
// the generation the call used. Answers the session to go on with (the
// loaded one when everything was reused, else the one now stored).
TextResult<CloudWorkspaceSession> EnsureSshCredentials(CredentialStore& store,
                                                       const CloudWorkspaceSession& loaded,
                                                       const AuthorizedCall& call,
                                                       const UnixClock& clock);

}  // namespace tolv::shell
