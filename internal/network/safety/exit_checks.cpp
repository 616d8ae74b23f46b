#include "internal/network/safety/exit_checks.h"

#include <utility>
#include <vector>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/network/safety/settings_checks.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::safety {

namespace {

constexpr std::string_view kWarmupMessage = "正在检查代理出口和环境隔离…";
constexpr auto kWarmupLimit = std::chrono::seconds(20);

// One sample's gap, or "" when it is complete.
std::string SampleGap(const base::Error& err, const NetworkObservation& s) {
  if (err)
    return eventlog::RedactWithPublicNames(
        usererror::Display("读取采样", err, "请重新检测。").message(), {});
  if (s.status == 0) return "没有收到检测通道的响应";
  if (s.status == 200) return s.ip.empty() ? "检测通道没有返回出口地址" : "";
  const std::string detail = DiagnosticFailureDetail(s.status, s.error, s.reason);
  if (!detail.empty())
    return "检测通道返回 HTTP " + std::to_string(s.status) + "（" + detail + "），未取得出口地址";
  return "检测通道返回 HTTP " + std::to_string(s.status) + "，未取得出口地址";
}

}  // namespace

bool LocationCache::Fresh(const guest::environment::Location& l) const {
  if (l.country_code.empty()) return false;
  base::Result<Clock::time_point> at = base::ParseRFC3339(l.checked_at);
  return at && now_() - *at < kFresh;
}

base::Result<guest::environment::Location> LocationCache::LocationForIP(
    Host& host, const base::Context& ctx, const std::string& ip,
    const guest::environment::Config& config) {
  // 1. The host's own lock guards its current location and preference.
  std::optional<guest::environment::Location> found;
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(ip); it != entries_.end()) found = it->second;
  }
  if (!found) {
    std::optional<guest::environment::Location> current = host.CurrentLocation();
    if (current && current->ip == ip) found = std::move(current);
  }
  const bool extended = host.LocationIPInfoFallback();
  // 2.
  if (found && Fresh(*found)) return *found;
  // 3.
  base::Result<guest::environment::Location> looked = host.ProbeLocationForIP(ctx, ip, extended, config);
  if (!looked) return looked;
  // 4.
  Store(ip, *looked);
  return looked;
}

void LocationCache::Store(const std::string& ip, const guest::environment::Location& location) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kLimit) {
    std::erase_if(entries_, [&](const auto& e) {
      base::Result<Clock::time_point> at = base::ParseRFC3339(e.second.checked_at);
      return !at || now_() - *at >= kFresh;
    });
  }
  if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
  entries_[ip] = location;
}

void LocationCache::Forget(const std::string& ip) {
  std::lock_guard lock(mu_);
  entries_.erase(ip);
}

size_t LocationCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

exitpolicy::Judgement CheckExitPolicy(Host& host, LocationCache& cache, const base::Context& ctx,
                                      const std::string& ip, const guest::environment::Config& config) {
  // 1.-2.
  const exitpolicy::Policy policy = config.exit_policy.Normalized();
  exitpolicy::Judgement first = exitpolicy::Evaluate(policy, ip, std::nullopt);
  if (first.state == exitpolicy::kFailed) return first;
  // 3.
  base::Result<guest::environment::Location> location = cache.LocationForIP(host, ctx, ip, config);
  if (!location)
    return {std::string(exitpolicy::kUnknown), std::string(kLocationUnavailable)};
  // 4.
  exitpolicy::Location exit;
  exit.ip = location->ip;
  exit.country_code = location->country_code;
  exit.region = location->region;
  exit.city = location->city;
  exitpolicy::Judgement judged = exitpolicy::Evaluate(policy, ip, exit);
  // 5.
  host.RecordLocation(*location);
  return judged;
}

base::Error WarmColdRoute(Host& host, const base::Context& ctx, const ObservationCheck& check,
                          const std::optional<gate::GateStatus>& previous,
                          const gate::GateStatus& current) {
  // 1.
  if (previous && previous->mode == "open" && previous->run_id == current.run_id &&
      previous->configuration == current.configuration && current.epoch == previous->epoch + 1)
    return {};
  // 2.
  host.SetMessage(kWarmupMessage);
  const auto started = std::chrono::steady_clock::now();
  auto [limited, cancel] = base::WithTimeout(ctx, kWarmupLimit);
  base::Result<int64_t> delay = host.ProbeDelay(limited, std::string(kRouteGroup),
                                                std::string(kRouteWarmupURL), kWarmupLimit);
  cancel();
  // 3.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  host.Log("info", "safety-probe",
           "stage=route-warmup elapsed_ms=" + std::to_string(ms) +
               " error=" + (delay ? std::string("<nil>") : delay.error().message()));
  // 4.
  if (base::Error e = ctx.err()) return e;
  return check(ctx, current);
}

BrowserAudit BrowserExitObservation(Host& host, const base::Context& ctx,
                                    const guest::environment::Config& config) {
  // 1.
  BrowserAudit first = ObserveBrowser(host, ctx, true, config.timezone);
  if (first.err) return first;
  // 2.
  if (BrowserSettingsMismatch(first.observation, config).empty() &&
      RetryableExitSample(first.observation.network) && ExitRetryFits(ctx, kExitRetryNeed)) {
    if (base::Error e = WaitExitRetry(host, ctx, "browser", first.observation.network)) {
      first.err = e;
      return first;
    }
    return ObserveBrowser(host, ctx, true, config.timezone);
  }
  // 3.
  first.err = ctx.err();
  return first;
}

std::string IncompleteExitSamples(const std::string& host_ip, const base::Error& host_err,
                                  const base::Error& terminal_err, const base::Error& browser_err,
                                  const NetworkObservation& terminal,
                                  const NetworkObservation& browser) {
  NetworkObservation host_sample;
  host_sample.status = 200;
  host_sample.ip = host_ip;
  struct Labelled {
    std::string_view label;
    std::string gap;
  };
  const Labelled samples[] = {{"宿主", SampleGap(host_err, host_sample)},
                              {"虚拟机终端", SampleGap(terminal_err, terminal)},
                              {"浏览器", SampleGap(browser_err, browser)}};
  std::string joined;
  for (const Labelled& s : samples) {
    if (s.gap.empty()) continue;
    if (!joined.empty()) joined += "；";
    joined += std::string(s.label) + "：" + s.gap;
  }
  if (joined.empty()) return {};
  return "出口采样不完整，无法确认配置范围（" + joined + "）";
}

}  // namespace tolv::network::safety
