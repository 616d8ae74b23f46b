// The shell login watch: while the account is open and a live shell
// terminal exists, the guest's default Claude login is read afresh once a
// minute, so that a login done by hand in a shell shows up in the accounts
// panel. The watch is bound to the account's epoch: it ends with the epoch,
// or once no live shell is left.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/foundation/base/context.h"

namespace tolv::agents::terminals {

inline constexpr std::chrono::seconds kShellLoginPeriod{60};

class ShellLoginWatch {
 public:
  struct Deps {
    // The account's epoch while it is open; nullopt otherwise.
    std::function<std::optional<base::Context>()> epoch;
    // Whether a shell terminal lives.
    std::function<bool()> live_shell;
    // Reads the default login afresh (forced), within ctx.
    std::function<void(const base::Context& ctx)> inspect;
    // Waits d; false when ctx ended first. Unset: the real clock.
    std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> wait;
  };

  explicit ShellLoginWatch(Deps deps);
  ~ShellLoginWatch();
  ShellLoginWatch(const ShellLoginWatch&) = delete;
  ShellLoginWatch& operator=(const ShellLoginWatch&) = delete;

  // Starts the watch for the current epoch when the account is open and a
  // live shell exists (a watch of that epoch keeps running); otherwise
  // stops a running one.
  void Refresh();
  // Stops the watch and waits for it.
  void Stop();
  bool running() const;

 private:
  void Run(base::Context ctx);
  void StopLocked(std::unique_lock<std::mutex>& lock);

  Deps deps_;
  mutable std::mutex mu_;
  std::thread task_;
  std::shared_ptr<const void> bound_;  // the epoch's state the watch runs for
  base::CancelFunc cancel_;
  bool running_ = false;
};

}  // namespace tolv::agents::terminals
