/*
 * Assigns session generations and edits the credential bundle for both kinds of session. Each
 * store or remove hands CredentialStore::Update a callback that reads the bundle, decides and
 * changes it in place, so the decision and the change concern the same bundle. The callback
 * returns true after a change, false when it left the bundle alone, and an error when no
 * generation is left.
 */
#include "shell/src/cloud_workspace/session_commit.h"

#include <limits>

namespace tolv::shell {

std::optional<uint64_t> NextGeneration(uint64_t counter,
                                       std::optional<uint64_t> stored_generation) {
  uint64_t g = counter;
  // The larger value wins, so a counter lagging behind the stored session cannot hand out an old
  // number: counter 4 with stored generation 7 gives 8.
  if (stored_generation) g = std::max(g, *stored_generation);
  // At the maximum, g + 1 would wrap to 0 and break the rising order.
  if (g == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return g + 1;
}

TextResult<AccountSession> StoreAccountSession(CredentialStore& store, AccountSession session) {
  auto bundle = store.Update([&](SecretBundle& b) -> TextResult<bool> {
    std::optional<uint64_t> stored;
    if (b.account) stored = b.account->session_generation;
    auto g = NextGeneration(b.next_account_generation, stored);
    // This return comes before b is touched, so exhaustion leaves the old session and counter in
    // place.
    if (!g) return TextError(std::string(kAccountCounterExhaustedText));
    session.session_generation = *g;
    // The counter holds the generation last given out, despite its name: after storing 8 it is 8,
    // and the next session gets 9.
    b.next_account_generation = *g;
    b.account = session;
    return true;
  });
  if (!bundle) return TextError(bundle.error());
  return std::move(*bundle->account);
}

void CarryRecoveryKey(CloudWorkspaceSession& fresh, const CloudWorkspaceSession* stored) {
  if (NotBlank(fresh.recovery_key) || stored == nullptr || !IsUsable(*stored)) return;
  if (stored->workspace_id != fresh.workspace_id) return;
  fresh.recovery_key = stored->recovery_key;
}

TextResult<CloudWorkspaceSession> StoreCloudSession(CredentialStore& store,
                                                    CloudWorkspaceSession session,
                                                    CloudCommitOptions options) {
  auto bundle = store.Update([&](SecretBundle& b) -> TextResult<bool> {
    std::optional<uint64_t> stored;
    if (b.cloud_workspace) stored = b.cloud_workspace->session_generation;
    auto g = NextGeneration(b.next_cloud_generation, stored);
    if (!g) return TextError(std::string(kCloudCounterExhaustedText));
    CloudWorkspaceSession fresh = session;
    // This must run before b.cloud_workspace is replaced below, because the pointer refers to the
    // old session inside b.
    if (options.carry_recovery_key) {
      CarryRecoveryKey(fresh, b.cloud_workspace ? &*b.cloud_workspace : nullptr);
    }
    fresh.session_generation = *g;
    b.next_cloud_generation = *g;
    b.cloud_workspace = std::move(fresh);
    return true;
  });
  if (!bundle) return TextError(bundle.error());
  return std::move(*bundle->cloud_workspace);
}

TextResult<bool> RemoveCloudSession(CredentialStore& store, const CloudRemoval& expect) {
  bool removed = false;
  auto bundle = store.Update([&](SecretBundle& b) -> TextResult<bool> {
    if (!b.cloud_workspace) return false;
    const CloudWorkspaceSession& s = *b.cloud_workspace;
    // An expectation that is not set matches anything; those that are set must both hold.
    if (expect.generation && s.session_generation != *expect.generation) return false;
    if (expect.refresh_token && s.refresh_token != *expect.refresh_token) return false;
    b.cloud_workspace.reset();
    removed = true;
    return true;
  });
  if (!bundle) return TextError(bundle.error());
  return removed;
}

TextResult<bool> RemoveAccountSession(CredentialStore& store,
                                      std::optional<uint64_t> expected_generation) {
  bool removed = false;
  auto bundle = store.Update([&](SecretBundle& b) -> TextResult<bool> {
    if (!b.account) return false;
    if (expected_generation && b.account->session_generation != *expected_generation) return false;
    // The counter is left alone: after generation 8 is removed, the next sign-in still gets 9.
    b.account.reset();
    removed = true;
    return true;
  });
  if (!bundle) return TextError(bundle.error());
  return removed;
}

}  // namespace tolv::shell
