/*
 * Decides from activity snapshots whether the host must stay awake, and separately keeps a host
 * power request in force. Observe turns each accepted snapshot into leases that run out by
 * themselves, so a guest that falls silent stops holding the host within 90 s. Decide only reads
 * that state, and its answer changes as time passes between samples. AgentPolicy takes no lock, so
 * calls to the two must not overlap. Run knows nothing of the policy and repeats the request until
 * its context ends.
 */
#include "internal/foundation/keepawake/keepawake.h"

#include <algorithm>
#include <set>

#include "internal/foundation/platform/power.h"

namespace tolv::keepawake {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsBootID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

bool IsTaskID(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), IsLowerHex);
}

}  // namespace

base::Error AgentPolicy::Observe(Time now, const Snapshot& snap) {
  // A refused snapshot leaves the leases in place. Clearing last_sample_ makes Decide count them
  // as unknown, so they still hold until they expire.
  auto bad = [this](const char* text) {
    unknown_ = true;
    last_sample_ = Time{};
    return base::Error::New(text);
  };
  if (!IsBootID(snap.BootID) || !snap.Tasks) return bad("invalid activity snapshot");
  const bool same_boot = snap.BootID == boot_id_;
  std::map<std::string, Lease> next;
  for (const Task& t : *snap.Tasks) {
    if (!IsTaskID(t.ID) || next.count(t.ID) != 0 ||
        (t.State != "running" && t.State != "approval") || t.AgeSeconds < 0)
      return bad("invalid activity task");
    Lease l{t.State, now, now + kTaskLease, Time{}};
    if (t.State == "approval") {
      // Capping the age at 600 s keeps the remainder from going negative: age 590 leaves 10 s, age
      // 1000 leaves none.
      auto age = std::min<std::chrono::seconds>(std::chrono::seconds(t.AgeSeconds), kApprovalWindow);
      l.approvalUntil = now + (kApprovalWindow - age);
      // Within one boot the earlier deadline wins, so a task reported again with a smaller age
      // gains no time.
      if (same_boot) {
        auto prev = leases_.find(t.ID);
        if (prev != leases_.end() && prev->second.state == "approval" &&
            prev->second.approvalUntil < l.approvalUntil)
          l.approvalUntil = prev->second.approvalUntil;
      }
      if (l.approvalUntil < l.expiresAt) l.expiresAt = l.approvalUntil;
    }
    next.emplace(t.ID, l);
  }
  // Done before the loop below, so work from the previous boot can't start a cool-down.
  if (!same_boot) {
    leases_.clear();
    cooldown_until_ = Time{};
    unknown_ = false;
    last_sample_ = Time{};
    boot_id_ = snap.BootID;
  }
  for (const auto& [id, lease] : leases_) {
    if (lease.expiresAt <= now) continue;
    // Carried leases keep their old confirmedAt, which is how Decide tells them from tasks listed
    // in this sample.
    if (snap.Unknown) {
      if (next.count(id) == 0) next.emplace(id, lease);
    } else if (snap.Tasks->empty()) {
      // Needs a lease that was still live, so further empty snapshots don't extend the cool-down.
      cooldown_until_ = now + kCooldown;
      break;
    }
  }
  if (!snap.Tasks->empty()) cooldown_until_ = Time{};
  last_sample_ = now;
  unknown_ = snap.Unknown;
  leases_ = std::move(next);
  return {};
}

Decision AgentPolicy::Decide(Time now) const {
  std::optional<Time> running, approval, unknown;
  bool approval_waiting = false;
  auto later = [](std::optional<Time>& slot, Time t) {
    if (!slot || t > *slot) slot = t;
  };
  for (const auto& [id, lease] : leases_) {
    if (lease.expiresAt > now) {
      if (last_sample_ == Time{} || lease.confirmedAt != last_sample_)
        later(unknown, lease.expiresAt);
      else if (lease.state == "approval")
        later(approval, lease.expiresAt);
      else
        later(running, lease.expiresAt);
    } else if (lease.state == "approval" && last_sample_ != Time{} &&
               lease.confirmedAt == last_sample_ && now - last_sample_ <= kIdleConfirmation) {
      approval_waiting = true;
    }
  }
  // The order ranks the reasons: a running task is named even when an approval or unknown lease
  // lasts longer.
  if (running) return {"running", *running, true};
  if (approval) return {"approval", *approval, true};
  if (unknown) return {"unknown", *unknown, true};
  if (now < cooldown_until_) return {"cooldown", cooldown_until_, true};
  if (approval_waiting) return {"approval", Time{}, false};
  if (!unknown_ && last_sample_ != Time{} && now - last_sample_ <= kIdleConfirmation)
    return {"idle", Time{}, false};
  return {"unknown", Time{}, false};
}

void Run(const base::Context& ctx, const std::function<void(const State&)>& report,
         RunOptions o) {
  if (!o.hold) o.hold = platform::HoldPowerRequest;
  if (!o.sleep)
    o.sleep = [](const base::Context& c, std::chrono::nanoseconds d) { return !c.wait_for(d); };
  State state;
  std::chrono::nanoseconds backoff = kRetryFirst;
  auto set = [&](State next) {
    if (next == state) return;
    state = std::move(next);
    if (report) report(state);
  };
  while (!ctx.done()) {
    base::Error err = o.hold(ctx, [&] {
      set(State{true, ""});
      backoff = kRetryFirst;
    });
    // Checked before the error is looked at, so cancellation is not reported as a failure.
    if (ctx.done()) break;
    std::string text = err ? err.message() : "主机防休眠请求已结束";
    if (state.Active || state.Error != text) set(State{false, text});
    if (!o.sleep(ctx, backoff)) break;
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kRetryMost);
  }
  set(State{false, ""});
}

}  // namespace tolv::keepawake
