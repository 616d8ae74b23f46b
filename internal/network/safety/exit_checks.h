// The exit checks of a safety run between the probes and the report: the
// location lookup with its cache, the judgement of one exit address, the
// warm-up of a cold proxy route, the browser's exit sample with its single
// retry, and the text that explains incomplete samples.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/fingerprint.h"
#include "internal/network/exitpolicy/policy.h"
#include "internal/network/gate/client.h"
#include "internal/network/safety/host.h"
#include "internal/network/safety/observations.h"

namespace tolv::network::safety {

// The located exits by address: at most 64, an entry fresh for one hour
// after its checked_at and only with a country code. Lives as long as the
// service; nothing is saved. Its mutex is taken alone and never across a
// lookup.
class LocationCache {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr size_t kLimit = 64;
  static constexpr auto kFresh = std::chrono::hours(1);

  explicit LocationCache(Now now = {}) : now_(now ? std::move(now) : Now(Clock::now)) {}

  // The fresh entry of ip (or the service's current location when it is
  // for ip), else a lookup through the host, stored on success. A lookup
  // error is returned unchanged and nothing is cached.
  base::Result<guest::environment::Location> LocationForIP(Host& host, const base::Context& ctx,
                                                    const std::string& ip,
                                                    const guest::environment::Config& config);
  // Drops the entry of ip.
  void Forget(const std::string& ip);
  size_t size();
  // Stores a location under ip, pruning a full table first.
  void Store(const std::string& ip, const guest::environment::Location& location);

 private:
  bool Fresh(const guest::environment::Location& l) const;

  Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, guest::environment::Location> entries_;  // under mu_
};

inline constexpr std::string_view kLocationUnavailable =
    "出口定位暂时不可用，无法确认非中国大陆出口，外网保持关闭";

// The exit address judged against the configuration's policy: the mainland
// list and a bound static address first (no lookup for a failure), then
// with its location, which becomes the service's current exit location.
exitpolicy::Judgement CheckExitPolicy(Host& host, LocationCache& cache, const base::Context& ctx,
                                      const std::string& ip, const guest::environment::Config& config);

// The gate client's check that the gate still holds an observed status.
using ObservationCheck =
    std::function<base::Error(const base::Context&, const gate::GateStatus& observed)>;

// The connectivity-check address of the route warm-up.
inline constexpr std::string_view kRouteWarmupURL = "https://www.gstatic.com/generate_204";
// The proxy group the warm-up tests.
inline constexpr std::string_view kRouteGroup = "TOLV";

// Primes a cold proxy route with a delay test of the group (its result is
// only logged), unless the gate was open for this very run just before the
// check began; then the gate must still hold the current status.
base::Error WarmColdRoute(Host& host, const base::Context& ctx, const ObservationCheck& check,
                          const std::optional<gate::GateStatus>& previous,
                          const gate::GateStatus& current);

// The browser audit with its network sample; a timed-out sample of a
// browser whose settings agree is asked once more when time is left.
BrowserAudit BrowserExitObservation(Host& host, const base::Context& ctx,
                                    const guest::environment::Config& config);

// Why the three exit samples (host, terminal, browser) are not all
// complete; empty when they are.
std::string IncompleteExitSamples(const std::string& host_ip, const base::Error& host_err,
                                  const base::Error& terminal_err, const base::Error& browser_err,
                                  const NetworkObservation& terminal,
                                  const NetworkObservation& browser);

}  // namespace tolv::network::safety
