/*
 * Sends control-plane calls with the stored session's access token and swaps that token for a new
 * one when it is due or refused. AuthorizedControlPlaneCall loads the session, refreshes it if
 * needed, sends the call and, after a 401, refreshes and sends it once more. RefreshCloudSession
 * takes the store's refresh lock, reads the session again, exchanges the refresh token and passes
 * the new pair to StoreRefreshedTokens, which compares generation and token inside the store's
 * update before it writes. The stored session can change during each wait, so it is checked again
 * after the lock and after the round trip.
 */
#include "shell/src/cloud_workspace/token_refresh.h"

#include <chrono>
#include <limits>

#include "internal/foundation/base/text.h"
#include "shell/src/app/app_state.h"
#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/session_commit.h"

namespace tolv::shell {

namespace {

using Json = nlohmann::ordered_json;

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

CloudCallError Failure(std::string message, bool session_ended = false) {
  return CloudCallError{std::move(message), session_ended};
}

// The refresh token was refused for good: the session has ended.
bool SessionRejected(const ControlPlaneError& error) {
  // A 401 is enough whatever the code. The codes are compared exactly, so a 400 with
  // "invalid_refresh_token" in lower case keeps the session.
  return error.status == 401 || error.code == "INVALID_REFRESH_TOKEN" ||
         error.code == "REFRESH_TOKEN_REUSED";
}

}  // namespace

int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CloudSessionEnv CloudSessionEnvOf(const CoreState& core) {
  CloudSessionEnv env;
  // Both pointers are borrowed, so core must outlive env. The clock and the timeout keep their
  // defaults.
  env.http = core.http.get();
  env.store = core.credential_store.get();
  return env;
}

// A blank token is due whatever its expiry. The comparison is strict: an expiry 60 s ahead is due,
// one 61 s ahead is still fresh.
bool AccessTokenFresh(const CloudWorkspaceSession& session, int64_t now) {
  if (Blank(session.access_token)) return false;
  // Held at the largest value, now + 60 still compares correctly.
  return SaturatingAdd(now, kExpiryMarginSeconds) < session.expires_at;
}

int64_t RefreshLifetime(const Json* expires_in) {
  if (expires_in == nullptr) return kDefaultLifetimeSeconds;
  // This test must come first: is_number_integer is true for unsigned values too, and reading
  // 9223372036854775808 as signed would turn it negative and give 30 instead of 900.
  if (expires_in->is_number_unsigned()) {
    const uint64_t v = expires_in->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return kDefaultLifetimeSeconds;
    }
    return std::max<int64_t>(static_cast<int64_t>(v), kShortestLifetimeSeconds);
  }
  if (expires_in->is_number_integer()) {
    return std::max<int64_t>(expires_in->get<int64_t>(), kShortestLifetimeSeconds);
  }
  return kDefaultLifetimeSeconds;
}

int64_t SaturatingAdd(int64_t now, int64_t seconds) {
  int64_t out = 0;
  if (__builtin_add_overflow(now, seconds, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of seconds tells
    // which end was passed.
    return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

TextResult<CloudWorkspaceSession> StoreRefreshedTokens(
    CredentialStore& store, uint64_t expected_generation, const std::string& sent_refresh_token,
    const std::string& access_token, const std::string& refresh_token, int64_t expires_at) {
  // Carries the reason out of the callback, whose false means "write nothing" and is not a store
  // error.
  std::optional<std::string> refused;
  std::optional<CloudWorkspaceSession> stored_now;
  auto updated = store.Update([&](SecretBundle& bundle) -> TextResult<bool> {
    auto& stored = bundle.cloud_workspace;
    if (!stored || !IsUsable(*stored)) {
      refused = std::string(kRefreshSessionGoneText);
      return false;
    }
    // The generation tells a new sign-in apart; the token tells a rotation within the same
    // sign-in, which leaves the generation as it was.
    if (stored->session_generation != expected_generation ||
        stored->refresh_token != sent_refresh_token) {
      refused = std::string(kRefreshSessionChangedText);
      return false;
    }
    stored->access_token = access_token;
    stored->refresh_token = refresh_token;
    stored->expires_at = expires_at;
    stored_now = *stored;
    return true;
  });
  // Must be looked at before updated: after a refusal the store's answer can still hold the other
  // session, which would then be returned as a success.
  if (refused) return TextError(*refused);
  if (!updated) return TextError(updated.error());
  if (updated->cloud_workspace) return *updated->cloud_workspace;
  if (stored_now) return *stored_now;
  return TextError(std::string(kRefreshSessionGoneText));
}

CloudResult<CloudWorkspaceSession> RefreshCloudSession(const CloudSessionEnv& env,
                                                       const CloudWorkspaceSession& session) {
  if (Blank(session.refresh_token))
    return std::unexpected(Failure(std::string(kSessionExpiredText)));

  // One refresh at a time across threads and processes. The stored session
  // is read again once the lock is held: another holder may have rotated
  // the tokens meanwhile, and the refresh token this caller has is then
  // spent.
  auto hold = env.store->LockRefresh();
  // hold stays alive until the function returns, so the lock covers the round trip and the write
  // of the new tokens.
  if (!hold) return std::unexpected(Failure(hold.error()));
  auto bundle = env.store->Read();
  if (!bundle) return std::unexpected(Failure(bundle.error()));
  const auto& stored = bundle->cloud_workspace;
  if (!stored || !IsUsable(*stored)) {
    return std::unexpected(Failure(std::string(kRefreshSessionGoneText)));
  }
  if (stored->session_generation != session.session_generation) {
    return std::unexpected(Failure(std::string(kRefreshSessionChangedText)));
  }
  const int64_t now_before = env.now();
  // Both conditions matter. With the same refresh token nobody has rotated, and the exchange goes
  // on even if the expiry is an hour away, because the caller may come from a 401. A rotated
  // session that is itself due is refreshed with its own token.
  if (stored->refresh_token != session.refresh_token && AccessTokenFresh(*stored, now_before)) {
    return *stored;  // refreshed by someone else
  }
  const CloudWorkspaceSession current = *stored;
  if (Blank(current.refresh_token))
    return std::unexpected(Failure(std::string(kSessionExpiredText)));

  Json body = Json::object();
  body["refresh_token"] = current.refresh_token;
  // No bearer is sent, since the body carries the credential. The two tokens are listed so that
  // they are masked in messages.
  auto reply = ControlPlaneRequest(std::nullopt, {current.refresh_token, current.access_token},
                                   current.control_plane_url, "/api/v1/auth/refresh", body,
                                   *env.http, HttpMethod::kPost, env.timeout);
  if (!reply) {
    bool ended = false;
    if (SessionRejected(reply.error())) {
      // Only the session whose token was refused ends: one that another
      // thread or process rotated meanwhile, or a new sign-in, stays. A
      // store failure here leaves the session as it is.
      auto removed = RemoveCloudSession(
          *env.store, CloudRemoval{current.session_generation, current.refresh_token});
      // True only if the removal found that same session; after a store failure or a newer sign-in
      // the caller gets the message alone.
      ended = removed.has_value() && *removed;
    }
    return std::unexpected(Failure(std::move(reply.error().message), ended));
  }

  // The pointers below point into reply, which must stay alive and unmoved until the trimmed
  // copies are made.
  const Json& value = *reply;
  const std::string* access = nullptr;
  const std::string* refresh = nullptr;
  const Json* expires_in = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("access_token"); it != value.end() && it->is_string()) {
      access = it->get_ptr<const std::string*>();
    }
    if (auto it = value.find("refresh_token"); it != value.end() && it->is_string()) {
      refresh = it->get_ptr<const std::string*>();
    }
    if (auto it = value.find("expires_in"); it != value.end()) expires_in = &*it;
  }
  if (access == nullptr || Blank(*access)) {
    return std::unexpected(Failure("控制面刷新未返回 access_token。"));
  }
  if (refresh == nullptr || Blank(*refresh)) {
    return std::unexpected(Failure("控制面刷新未返回 refresh_token。"));
  }
  // Expiry counts from the moment the reply arrived here, whatever the
  // control plane's own clock says.
  const int64_t expires_at = SaturatingAdd(env.now(), RefreshLifetime(expires_in));
  // The new tokens are trimmed, but the sent one goes in exactly as stored, because it is compared
  // byte for byte.
  auto saved = StoreRefreshedTokens(*env.store, current.session_generation, current.refresh_token,
                                    std::string(base::TrimSpace(*access)),
                                    std::string(base::TrimSpace(*refresh)), expires_at);
  if (!saved) return std::unexpected(Failure(std::move(saved.error())));
  return std::move(*saved);
}

CloudResult<AuthorizedReply> AuthorizedControlPlaneCall(
    const CloudSessionEnv& env, std::string_view path,
    const std::vector<std::string>& extra_secrets,
    const std::optional<nlohmann::ordered_json>& body, HttpMethod method) {
  auto loaded = LoadCloudSession(*env.store);
  if (!loaded) return std::unexpected(Failure(loaded.error()));
  if (!*loaded) return std::unexpected(Failure(std::string(kNotSignedInText)));
  CloudWorkspaceSession session = std::move(**loaded);

  if (!AccessTokenFresh(session, env.now())) {
    auto refreshed = RefreshCloudSession(env, session);
    // Passed on whole, so that session_ended reaches the caller; failures of the call itself are
    // wrapped anew with it false.
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    session = std::move(*refreshed);
  }

  // Takes the session as a parameter so that the repeat both sends and masks the new tokens.
  auto call = [&](const CloudWorkspaceSession& s) {
    std::vector<std::string> secrets{s.access_token, s.refresh_token};
    secrets.insert(secrets.end(), extra_secrets.begin(), extra_secrets.end());
    return ControlPlaneRequest(s.access_token, secrets, s.control_plane_url, path, body, *env.http,
                               method, env.timeout);
  };
  auto reply = call(session);
  if (reply) return AuthorizedReply{std::move(session), std::move(*reply)};
  if (reply.error().status != 401)
    return std::unexpected(Failure(std::move(reply.error().message)));

  // The token was refused: one refresh, one repeat, never more.
  auto refreshed = RefreshCloudSession(env, session);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  session = std::move(*refreshed);
  reply = call(session);
  // A second 401 ends here as a plain failure, and the refreshed session stays stored.
  if (!reply) return std::unexpected(Failure(std::move(reply.error().message)));
  return AuthorizedReply{std::move(session), std::move(*reply)};
}

}  // namespace tolv::shell
