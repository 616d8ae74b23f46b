// The service's one Claude account manager: the accounts lock and the
// in-memory state of the account operations. Nothing of it is stored.
//
// Lock order: the operation lock (op) -> mu (below) -> Server::mu, the
// terminal table's lock and the conversation store's lock, each taken
// briefly and released in turn while mu is held. mu is never taken while
// one of those, or a lock of the workbench account, is held; the account's
// epoch (Core::access) takes only the account's state lock, a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/accounts/claudeaccounts/notices.h"
#include "internal/accounts/claudeaccounts/registry.h"

namespace tolv::accounts::claudeaccounts {

using Clock = std::chrono::system_clock;

// One operation in flight that others wait for: a done signal and its
// result, readable once done.
class Flight {
 public:
  // Records the result and wakes every waiter; only the first call counts.
  void Finish(base::Error err);
  bool Done() const;
  // Waits until the flight is done or ctx ends: the flight's result, or
  // nullopt when ctx ended first.
  std::optional<base::Error> Wait(const base::Context& ctx) const;
  // How many callers wait for it now.
  int Waiters() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waiters_ = 0;
  bool done_ = false;
  base::Error err_;
};

// A project's last pick.
struct ClaudeProjectPick {
  std::string id;
  Clock::time_point at;
};

struct Manager {
  // The accounts lock. Every registry load-change-save of the area holds it
  // from load to save.
  std::mutex mu;

  // ---- Scheduling (guarded by mu) ----
  std::string last_pick;                           // the last noted selection
  std::map<std::string, ClaudeProjectPick> recent;  // project key -> pick; at most 64

  // ---- Login refresh (guarded by mu) ----
  std::map<std::string, std::shared_ptr<Flight>> refreshing;  // account id -> refresh
  std::map<std::string, Clock::time_point> attempted;        // account id -> last attempt
  std::string login_notice;
  std::string login_account;
  std::string recovered_draft;
  std::string recovered_owner;

  // ---- Default login (guarded by mu; the gate has its own lock) ----
  // One reader of the default login at a time: a one-slot gate.
  std::shared_ptr<std::timed_mutex> default_gate;
  Clock::time_point default_checked{};  // zero: no usable cache
  // The account epoch the cached reading was taken in; a reading of an
  // earlier unlock is not served.
  std::shared_ptr<void> default_epoch;
  ClaudeGuestSnapshot default_reading;
  base::Error default_error;

  // ---- Notices (guarded by mu) ----
  std::map<std::string, std::vector<ClaudeAccountNotice>> notices;  // profile id -> notices
  std::string notices_key;
  Clock::time_point notices_at{};
  bool notices_fetching = false;

  // ---- Usage checks (guarded by mu) ----
  std::map<std::string, std::shared_ptr<Flight>> usage_active;  // subject -> check
  bool panel_running = false;
  Clock::time_point panel_until{};
};

}  // namespace tolv::accounts::claudeaccounts
