// Keeping the host awake: AgentPolicy turns periodic snapshots of the guest's
// agent activity into a decision whether the host must stay awake and until
// when, and Run keeps a host power request in force for as long as a context
// lives, re-creating it after failures with back-off.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"

namespace tolv::keepawake {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

inline constexpr auto kTaskLease = std::chrono::seconds(90);
inline constexpr auto kApprovalWindow = std::chrono::seconds(600);
inline constexpr auto kCooldown = std::chrono::seconds(60);
inline constexpr auto kIdleConfirmation = std::chrono::seconds(90);
inline constexpr auto kRetryFirst = std::chrono::seconds(1);
inline constexpr auto kRetryMost = std::chrono::seconds(30);

struct Task {
  std::string ID;     // 32 lower-case hexadecimal digits
  std::string State;  // "running" or "approval"
  int64_t AgeSeconds = 0;
};
constexpr auto JsonFields(const Task*) {
  return json::Fields(json::Field("id", &Task::ID), json::Field("state", &Task::State),
                      json::Field("ageSeconds", &Task::AgeSeconds, json::OmitEmpty));
}

struct Snapshot {
  std::string BootID;
  bool Unknown = false;
  std::optional<std::vector<Task>> Tasks;  // must be present
};
constexpr auto JsonFields(const Snapshot*) {
  return json::Fields(json::Field("bootId", &Snapshot::BootID),
                      json::Field("unknown", &Snapshot::Unknown),
                      json::Field("tasks", &Snapshot::Tasks));
}

struct Decision {
  std::string Reason;  // running, approval, unknown, cooldown or idle
  Time ExpiresAt{};    // zero when not holding
  bool Hold = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

class AgentPolicy {
 public:
  // Takes a snapshot taken at now; a bad one marks the policy unknown and
  // gives "invalid activity snapshot" or "invalid activity task".
  base::Error Observe(Time now, const Snapshot& snapshot);
  Decision Decide(Time now) const;

 private:
  struct Lease {
    std::string state;
    Time confirmedAt{};
    Time expiresAt{};
    Time approvalUntil{};
  };
  std::string boot_id_;
  Time last_sample_{};
  bool unknown_ = false;
  std::map<std::string, Lease> leases_;
  Time cooldown_until_{};
};

// What the power-request holder reports.
struct State {
  bool Active = false;
  std::string Error;
  friend bool operator==(const State&, const State&) = default;
};
constexpr auto JsonFields(const State*) {
  return json::Fields(json::Field("active", &State::Active),
                      json::Field("error", &State::Error, json::OmitEmpty));
}

// Holds one power request until ctx ends, calling on_active once it is in
// force; returns its failure, or ctx's error.
using HoldFunc =
    std::function<base::Error(const base::Context& ctx, const std::function<void()>& on_active)>;

struct RunOptions {
  HoldFunc hold;  // the host's power request when empty
  // Waits d or until ctx ends (false then); a real wait when empty.
  std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)> sleep;
};

// Keeps the host awake until ctx ends, reporting every change of state.
void Run(const base::Context& ctx, const std::function<void(const State&)>& report,
         RunOptions options = {});

}  // namespace tolv::keepawake
