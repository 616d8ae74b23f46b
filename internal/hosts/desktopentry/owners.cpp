/*
 * Holds the processes that keep a desktop entry running and latches a closing mark when they go
 * from some to none. Register and SeedFromEnvironment add ids, and Watch polls Check, which drops
 * the dead ones and decides. The set and the mark share one lock, so a registration either counts
 * in the next check or is told the table is closing.
 */
#include "internal/hosts/desktopentry/owners.h"

#include <charconv>
#include <cstdlib>

#include "internal/hosts/desktopentry/local_protocol.h"
#include "internal/foundation/platform/process.h"

namespace tolv::hosts::desktopentry {

Owners::Owners(Alive alive) : alive_(std::move(alive)) {
  if (!alive_) {
    alive_ = [](int64_t pid) {
      return pid > 0 && pid <= INT32_MAX && platform::ProcessAlive(static_cast<int>(pid));
    };
  }
}

Owners::Registered Owners::Register(std::string_view token, std::string_view controller_token,
                                    int64_t pid) {
  // Identity is judged before the closing mark, so a wrong token gets kRefused even from a closed
  // table.
  if (token.empty() || !ConstantTimeEqual(token, controller_token) || pid <= 1 || !alive_(pid)) {
    return Registered::kRefused;
  }
  std::lock_guard lock(mu_);
  if (closing_) return Registered::kClosing;
  owners_.insert(pid);
  return Registered::kOk;
}

void Owners::SeedFromEnvironment() {
  const char* value = std::getenv(kOwnerPIDEnv);
  if (!value) return;
  std::string_view text(value);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be the number: "4242" is added, "12x" stops at the x and is dropped.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 1) return;
  std::lock_guard lock(mu_);
  owners_.insert(pid);
}

bool Owners::Check() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  // Without this, the first check of a table that never had an owner would close it.
  const bool had = !owners_.empty();
  std::erase_if(owners_, [this](int64_t pid) { return !alive_(pid); });
  if (had && owners_.empty()) closing_ = true;
  return closing_;
}

void Owners::Watch(const base::Context& ctx, const std::function<void()>& shutdown,
                   std::chrono::milliseconds period) {
  while (base::SleepFor(ctx, period)) {
    if (Check()) {
      if (shutdown) shutdown();
      return;
    }
  }
}

bool Owners::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

size_t Owners::Size() const {
  std::lock_guard lock(mu_);
  return owners_.size();
}

}  // namespace tolv::hosts::desktopentry
