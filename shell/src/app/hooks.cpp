/*
 * Ties window and runtime events to the callbacks and slots held in AppState, skipping whatever is
 * not set.
 */
#include "shell/src/app/hooks.h"

#include <memory>
#include <utility>

#include "shell/src/app/config.h"

namespace tolv::shell {

void OnMainWindowClose(AppState* state, std::string_view label, bool close_requested,
                       const std::function<void()>& hide) {
  if (label != kMainWindowLabel || !close_requested) return;
  if (state != nullptr && state->verification) {
    VerificationState& v = *state->verification;
    std::shared_ptr<CaptchaSession> taken;
    // The guard ends with this statement, so mark_cancelled runs without the lock. Emptying the
    // slot under the lock means a second close finds nothing left to cancel.
    if (auto guard = v.mu.Lock()) taken = std::exchange(v.current, nullptr);
    if (taken && v.mark_cancelled) v.mark_cancelled(*taken);
  }
  if (hide) hide();
}

void RegisterChangeEmitter(AppState* state, WebViewHost& host) {
  if (state == nullptr || !state->core) return;
  // The callback keeps this bare pointer, so the host must outlive it.
  WebViewHost* target = &host;
  // A broken lock leaves the slot as it was.
  (void)state->core->change.Set(
      [target] { (void)target->Emit(kCloudWorkspaceStateEvent, "null"); });
}

void OnRuntimeExit(AppState* state, bool final_exit) {
  if (!final_exit || state == nullptr || !state->core) return;
  if (state->core->stop_client) state->core->stop_client();
}

}  // namespace tolv::shell
