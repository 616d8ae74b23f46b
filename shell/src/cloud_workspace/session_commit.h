// Storing new sign-ins and ending stored ones.
//
// Each new session gets a generation larger than any its kind had before:
// g = max(counter, stored session's generation); g + 1 becomes both the new
// session's generation and the counter. Generations name sign-ins, so work
// that started from one session (a refresh, a record fetch, a sign-out) can
// tell whether the stored session is still that one. Every operation here is
// one read-modify-write under the credential lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/src/cloud_workspace/credential_store.h"
#include "shell/src/cloud_workspace/records.h"

namespace tolv::shell {

inline constexpr std::string_view kAccountCounterExhaustedText =
    "账号会话计数已耗尽，请重置凭据文件。";
inline constexpr std::string_view kCloudCounterExhaustedText =
    "QuillBox会话计数已耗尽，请重置凭据文件。";

// The generation a new session of a kind gets, or nothing when the counter
// (or the stored generation) is already at the largest value.
std::optional<uint64_t> NextGeneration(uint64_t counter, std::optional<uint64_t> stored_generation);

// Stores session as the maker-account session with the next generation;
// the cloud-workspace part and its counter stay as they are. Answers the
// session as stored.
TextResult<AccountSession> StoreAccountSession(CredentialStore& store, AccountSession session);

struct CloudCommitOptions {
  // The sign-in reply carried no recovery key: keep the stored session's key,
  // but only when the stored session is usable and belongs to the same
  // workspace (the same workspace id, byte for byte). A recovery-key
  // sign-in leaves this false and puts the key just typed into the session.
  bool carry_recovery_key = false;
};

// Stores session as the cloud-workspace session with the next generation;
// the account part and its counter stay as they are. Answers the session as
// stored.
TextResult<CloudWorkspaceSession> StoreCloudSession(CredentialStore& store,
                                                    CloudWorkspaceSession session,
                                                    CloudCommitOptions options = {});

// Puts stored's recovery key into fresh when fresh has none and stored is a
// usable session of the same workspace.
void CarryRecoveryKey(CloudWorkspaceSession& fresh, const CloudWorkspaceSession* stored);

// The session a sign-in stored, or "保存QuillBox凭据失败。".
template <typename Session>
TextResult<Session> RequireSavedSession(std::optional<Session> session) {
  if (!session) return TextError("保存QuillBox凭据失败。");
  return std::move(*session);
}

// What must still hold for a stored cloud-workspace session to be removed.
struct CloudRemoval {
  // The generation the caller started from; nothing removes whatever is
  // stored.
  std::optional<uint64_t> generation;
  // The refresh token the caller sent, when a rejected refresh ends the
  // session: the stored one must still be exactly it, so a session that
  // another thread or process has refreshed meanwhile is kept.
  std::optional<std::string> refresh_token;
};

// Removes the cloud-workspace session when it still matches; the counter
// stays, so later sign-ins keep counting up. Answers whether it was removed
// (nothing stored, or another session, removes nothing).
TextResult<bool> RemoveCloudSession(CredentialStore& store, const CloudRemoval& expect);

// Removes the maker-account session (only the one of expected_generation
// when given). Answers whether it was removed.
TextResult<bool> RemoveAccountSession(CredentialStore& store,
                                      std::optional<uint64_t> expected_generation = std::nullopt);

}  // namespace tolv::shell
