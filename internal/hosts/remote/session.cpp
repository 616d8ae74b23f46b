/*
 * Holds what belongs to one connection and runs its close action at most once.
 */
#include "internal/hosts/remote/session.h"

namespace tolv::hosts::remote {

Session::Session(base::Context ctx, PublicManifest manifest, std::string origin,
                 std::function<base::Error()> close_action)
    : ctx_(std::move(ctx)),
      manifest_(std::move(manifest)),
      origin_(std::move(origin)),
      close_action_(std::move(close_action)) {}

Session::~Session() = default;

base::Error Session::Close() {
  std::function<base::Error()> action;
  {
    std::lock_guard lock(close_mu_);
    // Only one caller can take the action; it runs after the lock is released.
    action.swap(close_action_);
  }
  if (!action) return {};
  return action();
}

}  // namespace tolv::hosts::remote
