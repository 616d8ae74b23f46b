// Keeping the cloud-workspace session's access token usable: calls made on
// behalf of the stored session refresh the token shortly before it expires
// and once after a 401, and a refresh writes the new tokens back only while
// the stored session is still the one that was refreshed.
//
// Refreshes are single-flight across threads and processes: the refresh lock
// of the credential store is held across the round trip, and a refresh that
// finds the stored session already rotated by someone else takes that
// session instead of sending its own, now spent, refresh token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/json/nlohmann.h"

#include "shell/src/cloud_workspace/control_plane.h"
#include "shell/src/cloud_workspace/records.h"

namespace tolv::shell {

class CredentialStore;
struct CoreState;

// Whole seconds since the Unix epoch (UTC).
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixSeconds();

// What the calls on behalf of the stored session need.
struct CloudSessionEnv {
  web::Client* http = nullptr;
  CredentialStore* store = nullptr;
  UnixClock now = SystemUnixSeconds;
  // The deadline of each control-plane exchange.
  std::chrono::milliseconds timeout = kControlPlaneTimeout;
};

// The shared HTTP client and credential store of the application state.
CloudSessionEnv CloudSessionEnvOf(const CoreState& core);

// A failure of a call on behalf of the stored session.
struct CloudCallError {
  std::string message;  // a user text
  // The control plane rejected the refresh token and the stored session of
  // that generation was removed: the caller stops the client.
  bool session_ended = false;
};

template <typename T>
using CloudResult = std::expected<T, CloudCallError>;

inline constexpr int64_t kExpiryMarginSeconds = 60;
inline constexpr int64_t kDefaultLifetimeSeconds = 900;
inline constexpr int64_t kShortestLifetimeSeconds = 30;

// "QuillBox登录态已过期，请使用恢复密钥重新登录。"
inline constexpr std::string_view kSessionExpiredText =
    "QuillBox登录态已过期，请使用恢复密钥重新登录。";
inline constexpr std::string_view kRefreshSessionGoneText =
    "QuillBox会话已退出，已丢弃过期刷新结果。";
inline constexpr std::string_view kRefreshSessionChangedText =
    "QuillBox会话已变化，已丢弃过期刷新结果。";

// True when the access token is not blank and now + 60 is before expiresAt.
bool AccessTokenFresh(const CloudWorkspaceSession& session, int64_t now);

// The lifetime a refresh reply's "expires_in" (nullptr when absent) gives:
// an integer of at least 31 as it is, a smaller one (negatives included) 30,
// anything else (a fraction, beyond the signed 64-bit range, another kind)
// 900.
int64_t RefreshLifetime(const nlohmann::ordered_json* expires_in);

// now + seconds, held at the largest signed 64-bit value instead of
// overflowing.
int64_t SaturatingAdd(int64_t now, int64_t seconds);

// Writes refreshed tokens into the stored session, under the credential
// lock, only when it is still usable, of the expected generation and holds
// exactly the refresh token that was sent; answers the session as stored, or
// the session-gone / session-changed text, or the store's text. Nothing is
// written in any failure.
TextResult<CloudWorkspaceSession> StoreRefreshedTokens(
    CredentialStore& store, uint64_t expected_generation, const std::string& sent_refresh_token,
    const std::string& access_token, const std::string& refresh_token, int64_t expires_at);

// Refreshes the tokens of session (one round trip at most) and answers the
// session as now stored.
CloudResult<CloudWorkspaceSession> RefreshCloudSession(const CloudSessionEnv& env,
                                                       const CloudWorkspaceSession& session);

struct AuthorizedReply {
  CloudWorkspaceSession session;  // the session the call used, as the caller keeps it
  nlohmann::ordered_json value;
};

// A control-plane call with the stored session's access token: refreshed
// first when due, and refreshed and repeated once after a 401. The session's
// tokens and extra_secrets are masked in every message.
CloudResult<AuthorizedReply> AuthorizedControlPlaneCall(
    const CloudSessionEnv& env, std::string_view path,
    const std::vector<std::string>& extra_secrets,
    const std::optional<nlohmann::ordered_json>& body, HttpMethod method);

}  // namespace tolv::shell
