// The first run of a local environment: the record of how far it went
// (initialization.json), the state the workbench asks for, the
// initialization routes, and the desktop onboarding lease that holds agent
// starts back while a person is guided through it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::guest::environment {

struct RoutesEnv;

// initialization.json.
struct InitializationRecord {
  int64_t version = 1;
  bool completed = false;
  bool started = false;
};
constexpr auto JsonFields(const InitializationRecord*) {
  using R = InitializationRecord;
  return json::Fields(json::Field("version", &R::version), json::Field("completed", &R::completed),
                      json::Field("started", &R::started, json::OmitEmpty));
}

inline constexpr std::string_view kInitializationFile = "initialization.json";

// The state the routes and the storage route ask for.
struct InitializationState {
  bool required = false;
  bool started = false;
  bool tracked = false;
  bool prepared = false;
  bool desktop_active = false;
};

// What the state reads besides the files: whether the lease is active.
InitializationState ReadInitializationStateOf(Host& host, Runtime& rt, bool lease_active,
                                              base::Error* error);

// Whether the initialization is required, not started, and the
// environment not prepared (the storage route may then suggest a first
// storage folder).
base::Result<bool> InitializationPending(Host& host, Runtime& rt);

// The desktop onboarding lease: 15 s, renewed by the setup window's polls
// until released. Its own lock is a leaf, taken alone.
class OnboardingLease {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit OnboardingLease(Clock clock = {});
  void Touch();    // unless released, the lease runs 15 s from now
  void Claim();    // released cleared, lease 15 s from now
  void Release();  // released set, lease cleared
  void Clear();    // released cleared, lease cleared
  bool Active();   // set and still in the future

 private:
  std::chrono::steady_clock::time_point Now() const;
  const Clock clock_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> until_;  // guarded by mu_
  bool released_ = false;                                       // guarded by mu_
};

inline constexpr std::chrono::seconds kOnboardingLease{15};

// The account as an initialization write needs it.
class InitializationAccount {
 public:
  virtual ~InitializationAccount() = default;
  // The account's lock, held without waiting (not owned when it is held).
  virtual std::unique_lock<std::mutex> TryHold() = 0;
  // The current unlocked period; none while locked.
  virtual std::optional<base::Context> Epoch() = 0;
  // Whether the account holds its key (it is unlocked).
  virtual bool HoldsKey() = 0;
};

// Writes the record for a request under the account's lock, when the
// request's account epoch is the account's current one.
base::Error WriteInitialization(const RoutesEnv& e, const web::Request& r,
                                const InitializationRecord& record);

// GET and POST /api/environment/initialization, as (pattern, handler).
std::vector<std::pair<std::string, web::HandlerFunc>> InitializationRoutes(
    const std::shared_ptr<const RoutesEnv>& env);

}  // namespace tolv::guest::environment
