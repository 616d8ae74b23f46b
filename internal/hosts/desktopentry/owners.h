// The processes that own a desktop entry. The entry stops by itself when
// the last of them has exited; while none is known it keeps running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::hosts::desktopentry {

// The variable through which the process that starts a desktop entry names
// itself as its first owner.
inline constexpr char kOwnerPIDEnv[] = "TOLV_DESKTOP_OWNER_PID";

// The body of POST /api/desktop-owner.
struct OwnerRegistration {
  std::string token;
  int64_t pid = 0;
};

constexpr auto JsonFields(const OwnerRegistration*) {
  return json::Fields(json::Field("token", &OwnerRegistration::token),
                      json::Field("pid", &OwnerRegistration::pid));
}

// The owner table: process ids above 1, and the closing mark that the first
// change from some owners to none sets for good.
class Owners {
 public:
  using Alive = std::function<bool(int64_t pid)>;

  // alive tells whether a process still runs; empty for the real check.
  explicit Owners(Alive alive = {});

  // The outcome of a registration.
  enum class Registered { kOk, kRefused, kClosing };
  // Adds pid when token equals the controller token (compared in constant
  // time; an empty token never does) and pid names a running process above
  // 1 (kRefused otherwise); kClosing once the table has emptied.
  Registered Register(std::string_view token, std::string_view controller_token, int64_t pid);

  // Adds the owner named by TOLV_DESKTOP_OWNER_PID (a decimal number above
  // 1); nothing otherwise.
  void SeedFromEnvironment();

  // One check: drops the owners that have exited. True when there had been
  // owners and none is left (the table is then closing for good).
  bool Check();

  // Every period (first check one period after the start) until ctx ends
  // or a check closes the table; then calls shutdown (only in the latter
  // case).
  void Watch(const base::Context& ctx, const std::function<void()>& shutdown,
             std::chrono::milliseconds period = std::chrono::seconds(1));

  bool Closing() const;
  size_t Size() const;

 private:
  Alive alive_;
  mutable std::mutex mu_;
  std::set<int64_t> owners_;  // guarded by mu_
  bool closing_ = false;      // guarded by mu_; never cleared
};

}  // namespace tolv::hosts::desktopentry
