#include "internal/network/netsettings/gate_state.h"

#include <fcntl.h>

#include <algorithm>

#include "internal/foundation/base/text.h"
#include "internal/guest/environment/exit_location.h"
#include "internal/guest/environment/resources.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/network/exitpolicy/policy.h"
#include "internal/network/netsettings/probes.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/usererror/usererror.h"
#include "internal/foundation/webjson/webjson.h"

namespace tolv::network::netsettings {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIntentReadFailed =
    "无法读取网络暂停状态，外网保持关闭；请确认后手动恢复。";
constexpr std::string_view kIntentSaveFailed =
    "无法保存网络暂停状态，外网保持关闭；请解决配置写入问题后重试。";
constexpr std::string_view kReportScope = "采样与运行时策略检查；不代表平台账号资格或完整隔离审计";

struct NetworkIntent {
  std::optional<int64_t> version;
  std::optional<bool> paused;
  std::optional<uint64_t> pause_version;
};

constexpr auto JsonFields(const NetworkIntent*) {
  using N = NetworkIntent;
  return json::Fields(json::Field("version", &N::version), json::Field("paused", &N::paused),
                      json::Field("pause_version", &N::pause_version));
}

struct PausedReply {
  bool paused = true;
};
constexpr auto JsonFields(const PausedReply*) {
  return json::Fields(json::Field("paused", &PausedReply::paused));
}

// The report as the export route gives it.
struct ReportExport {
  std::string policy;
  std::string created_at;
  std::vector<gate::SafetyCheck> checks;
  std::string scope;
};
constexpr auto JsonFields(const ReportExport*) {
  using R = ReportExport;
  return json::Fields(json::Field("policy", &R::policy), json::Field("created_at", &R::created_at),
                      json::Field("checks", &R::checks), json::Field("scope", &R::scope));
}

// The event store's folder of a configuration directory; none without one.
std::string LogDir(const std::string& config_dir) {
  return config_dir.empty() ? std::string() : config_dir + "/logs";
}

std::string Redacted(std::string_view text) { return eventlog::RedactWithPublicNames(text, {}); }

// " at=<UTC time>", or nothing for a zero or missing time.
std::string TransitionTime(std::string_view rfc3339) {
  if (rfc3339.empty() || rfc3339 == gate::kZeroTime) return "";
  base::Result<Clock::time_point> t = base::ParseRFC3339(rfc3339);
  if (!t || base::UnixNanos(*t) <= base::UnixNanos(*base::ParseRFC3339(gate::kZeroTime)))
    return "";
  return " at=" + base::FormatRFC3339Nano(*t);
}

std::string UTC(Clock::time_point t) { return base::FormatRFC3339Nano(t); }

std::optional<Clock::time_point> Instant(std::string_view text) {
  base::Result<Clock::time_point> t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

base::Error Join(const base::Error& a, const base::Error& b) {
  if (!a) return b;
  if (!b) return a;
  return base::WithCause(a.message() + "\n" + b.message(), a);
}

// A re-check that was called off. One that ran out of time (its budget, a
// gate request's limit) is a failure like any other, and is tried again.
bool Cancellation(const base::Error& e) { return base::Is(e, base::ErrCanceled()); }

// The wire form of an exit location.
struct LocationRecord {
  std::string ip;
  std::string country;
  std::string country_code;
  std::string region;
  std::string region_code;
  std::string suggested_locale;  // the country's regional defaults; derived, never read
  std::string suggested_browser_language;
  std::string city;
  std::string timezone;
  std::string checked_at;
  std::optional<exitpolicy::NetworkDetails> network;
};

constexpr auto JsonFields(const LocationRecord*) {
  using L = LocationRecord;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("ip", &L::ip), Field("country", &L::country),
                      Field("country_code", &L::country_code), Field("region", &L::region),
                      Field("region_code", &L::region_code, OmitEmpty),
                      Field("suggested_locale", &L::suggested_locale, OmitEmpty),
                      Field("suggested_browser_language", &L::suggested_browser_language,
                            OmitEmpty),
                      Field("city", &L::city),
                      Field("timezone", &L::timezone), Field("checked_at", &L::checked_at),
                      Field("network", &L::network, OmitEmpty));
}

}  // namespace

exitpolicy::Location LocationFromJSON(std::string_view text) {
  LocationRecord r;
  exitpolicy::Location l;
  if (json::DecodeLenient(text, r)) return l;
  l.ip = r.ip;
  l.country = r.country;
  l.country_code = r.country_code;
  l.region = r.region;
  l.region_code = r.region_code;
  l.city = r.city;
  l.timezone = r.timezone;
  if (std::optional<Clock::time_point> t = Instant(r.checked_at)) l.checked_at = *t;
  if (r.network && !r.network->Empty()) l.network = r.network;
  return l;
}

std::string LocationJSON(const exitpolicy::Location& l) {
  const guest::environment::RegionalDefaults suggested =
      guest::environment::RegionDefaults(l.country_code).value_or(guest::environment::RegionalDefaults{});
  LocationRecord r{l.ip,
                   l.country,
                   l.country_code,
                   l.region,
                   l.region_code,
                   suggested.locale,
                   suggested.browser_language,
                   l.city,
                   l.timezone,
                   base::FormatRFC3339Nano(l.checked_at),
                   l.network};
  return json::Encode(r).value_or("null");
}

void Core::AppendEvent(std::string_view level, std::string_view source, std::string_view message) {
  (void)eventlog::Store::New(ConfigDir() + "/logs").Record(level, source, message);
}

void Core::Log(std::string_view level, std::string_view source, std::string_view message) {
  eventlog::Log(level, source, message);
}

GateState::GateState(GateStateOptions o)
    : core_(*o.core),
      now_(std::move(o.now)),
      run_safety_check_(std::move(o.run_safety_check)),
      exit_probe_transient_(std::move(o.exit_probe_transient)),
      monitor_pass_(std::move(o.monitor_pass)),
      timing_(LogDir(core_.ConfigDir()), now_) {}

std::string GateState::IntentPath() const { return core_.ConfigDir() + "/network-intent.json"; }

// ---- State and publishing -------------------------------------------------------

base::Result<gate::GateClient> GateState::gateClient() {
  return gate::OpenGateClient(core_.InstanceDir());
}

bool GateState::ResetAfterProxyApply() {
  std::lock_guard lock(core_.Mu());
  proxy_network_lost_ = false;
  proxy_network_retry_ = {};
  location_.reset();
  exit_probe_error_.clear();
  location_error_.clear();
  safety_.report.reset();
  return network_paused_;
}

void GateState::UpdateProxyLoss(const std::function<void(ProxyLossFields&)>& f) {
  std::lock_guard lock(core_.Mu());
  ProxyLossFields fields{proxy_network_lost_, proxy_network_retry_, proxy_interface_lost_,
                         proxy_interface_error_, monitor_error_};
  f(fields);
}

void GateState::ClearProxyNetworkLoss() {
  std::lock_guard lock(core_.Mu());
  proxy_network_lost_ = false;
  proxy_network_retry_ = {};
  monitor_error_.clear();
}

std::pair<bool, std::string> GateState::ProxyHealthLook() {
  std::lock_guard lock(core_.Mu());
  return {safety_.gate && safety_.gate->mode == "open", monitor_error_};
}

void GateState::RecordProxyHealthFailure(std::string_view text) {
  std::lock_guard lock(core_.Mu());
  monitor_error_ = std::string(text);
  if (!recovery_.run_id.empty()) recovery_ = NetworkRecovery{};
}

namespace {

// A recovery record made for this gate status under the pause version and
// configuration fingerprint.
bool RecoveryMatches(const NetworkRecovery& r, const gate::GateStatus& g, uint64_t pause_version,
                     const std::string& fingerprint) {
  return !r.run_id.empty() && r.pause_version == pause_version && r.run_id == g.run_id &&
         r.configuration == g.configuration && r.configuration == fingerprint &&
         r.epoch == g.epoch && g.mode == "closed";
}

}  // namespace

bool GateState::ObserveCoreForRecoveryForReason(const base::Context& ctx,
                                                const std::string& fingerprint, bool ready,
                                                std::string_view reason) {
  // 1.
  std::optional<gate::GateStatus> g;
  NetworkRecovery r;
  uint64_t v = 0;
  {
    std::lock_guard lock(core_.Mu());
    g = safety_.gate;
    r = recovery_;
    v = pause_version_;
  }
  // 2.
  if (!g || g->mode != "closed" || g->configuration != fingerprint) return false;
  // 3.
  if (ready && !r.core_unavailable) {
    if (g->reason != reason) return false;
    if (RecoveryMatches(r, *g, v, fingerprint)) return false;
  }
  // 4.
  base::Result<gate::GateClient> client = gateClient();
  if (!client) return false;
  base::Result<gate::GateStatus> fresh = client->Status(ctx);
  if (!fresh) return false;
  publishGate(*fresh);
  // 5.
  if (fresh->mode != "closed" || fresh->configuration != fingerprint) return false;
  // 6.
  std::string log_level, log_source, log_text;
  {
    std::lock_guard lock(core_.Mu());
    if (network_paused_ || core_.ClosingLocked() || !core_.ReadyLocked() || !fresh->report ||
        pause_version_ != v || !(recovery_ == r) || !safety_.gate ||
        safety_.gate->run_id != fresh->run_id || safety_.gate->epoch != fresh->epoch)
      return true;
    const Clock::time_point now = Now();
    if (RecoveryMatches(r, *fresh, v, fingerprint)) {
      // 7.
      recovery_.core_unavailable = !ready;
      if (ready && r.core_unavailable && !r.core_recovery_advanced && r.attempts > 0 &&
          r.next > now + 15s) {
        recovery_.core_recovery_advanced = true;
        recovery_.next = now;
        log_level = "info";
        log_source = "network";
        log_text = "proxy core ready; pending full recheck advanced";
      }
    } else if (ready && fresh->reason == reason) {
      // 8.
      recovery_ = NetworkRecovery{};
      recovery_.run_id = fresh->run_id;
      recovery_.configuration = fresh->configuration;
      recovery_.epoch = fresh->epoch;
      recovery_.pause_version = v;
      recovery_.next = now + 15s;
      log_level = "warn";
      log_source = "network";
      log_text = "temporary monitoring failure; full recheck scheduled: " + fresh->reason;
    }
  }
  if (!log_text.empty()) core_.Log(log_level, log_source, log_text);
  return true;
}

void GateState::publishGate(const gate::GateStatus& status) {
  std::string event;
  {
    std::lock_guard lock(core_.Mu());
    const std::optional<gate::GateStatus>& old = safety_.gate;
    if (old && old->run_id == status.run_id && status.epoch < old->epoch) return;
    event = observeInterruptionLocked(old, status);
    bool new_grant = !old || old->run_id != status.run_id || old->epoch != status.epoch;
    safety_.gate = status;
    if (status.mode == "open" && status.report) {
      safety_.report = status.report;
      if (new_grant) {
        safety_.error.clear();
        monitor_error_.clear();
        exit_probe_error_.clear();
        proxy_network_lost_ = false;
        proxy_network_retry_ = {};
      }
    }
  }
  if (!event.empty()) core_.AppendEvent("info", "network-interruption", event);
}

bool StatusAuthorizesRun(const gate::GateStatus& g, std::string_view fingerprint,
                         Clock::time_point now) {
  if (g.mode != "open" || !g.policy_verified || g.fault || fingerprint.empty() ||
      g.configuration != fingerprint || !g.report)
    return false;
  std::optional<Clock::time_point> until = Instant(g.until);
  if (!until || !(*until > now)) return false;
  return !g.report->Authorizes(g.run_id, fingerprint, now);
}

std::optional<bool> GateState::GateAuthorizesRun(const netconfig::Config& config) {
  base::Result<gate::GateClient> g = gateClient();
  if (!g) return std::nullopt;
  base::Result<gate::GateStatus> status = g->Status(core_.Lifetime());
  if (!status) return std::nullopt;
  if (!StatusAuthorizesRun(*status, config.Fingerprint(), Now())) return false;
  publishGate(*status);
  return true;
}

bool GateState::networkOpenLocked(Clock::time_point now) {
  if (network_paused_ || proxy_network_lost_ || !safety_.gate) return false;
  const gate::GateStatus& g = *safety_.gate;
  if (g.mode != "open" || !g.policy_verified || g.fault) return false;
  std::optional<Clock::time_point> until = Instant(g.until);
  if (!until || !(*until > now)) return false;
  if (!g.report) return false;
  return !g.report->Authorizes(g.run_id, g.configuration, now);
}

std::string GateState::currentNetworkErrorLocked() {
  std::string err;
  for (const std::string* s : {&network_intent_error_, &monitor_error_, &exit_probe_error_,
                               &location_error_})
    if (!s->empty()) {
      err = *s;
      break;
    }
  std::string recovery = networkRecoveryStatusLocked(Now()).first;
  if (recovery.empty()) return err;
  if (err.empty()) return recovery;
  return err + "；" + recovery;
}

void GateState::recordLocationProbeLocked(const base::Error& err,
                                          const exitpolicy::Location& location) {
  if (!err || !location.ip.empty()) {
    exit_probe_error_.clear();
    if (err) {
      location_error_ = err.message();
    } else {
      location_ = location;
      if (!location.country_code.empty()) location_error_.clear();
    }
    return;
  }
  exit_probe_error_ = err.message();
}

base::Result<gate::GateStatus> GateState::locationProbeGate(const base::Context& ctx) {
  if (!core_.VMRunning()) return gate::GateStatus{};
  base::Result<gate::GateClient> g = gateClient();
  if (!g) return base::Fail(g.error());
  return g->Status(ctx);
}

base::Error GateState::finishLocationProbe(const base::Context& ctx,
                                           const gate::GateStatus& probed,
                                           const base::Error& probe_error,
                                           const netconfig::Config& probe_config,
                                           const exitpolicy::Location& location) {
  std::lock_guard op(safety_op_);
  if (base::Error e = ctx.err()) return e;
  base::Result<netconfig::Config> current = netconfig::Load(core_.ConfigPath());
  if (!current) return current.error();
  std::string fingerprint = current->Fingerprint();
  if (fingerprint != probe_config.Fingerprint()) return {};
  {
    std::lock_guard lock(core_.Mu());
    if (network_paused_ || core_.ClosingLocked()) return {};
  }
  std::optional<gate::GateClient> client;
  if (!probed.run_id.empty()) {
    base::Result<gate::GateClient> g = gateClient();
    if (!g) return g.error();
    base::Result<gate::GateStatus> present = g->Status(ctx);
    if (!present) return present.error();
    if (present->run_id != probed.run_id || present->epoch != probed.epoch ||
        present->configuration != fingerprint)
      return {};
    client = std::move(*g);
  } else if (core_.VMRunning()) {
    return {};
  }

  exitpolicy::Location exit;
  exit.ip = location.ip;
  exit.country_code = location.country_code;
  exit.region = location.region;
  exit.city = location.city;
  exitpolicy::Judgement j = exitpolicy::CheckExitCountry(location.ip, exit);
  if (!location.ip.empty() && !exitpolicy::NeedsBinding(current->exit_policy))
    j = exitpolicy::Evaluate(current->exit_policy, location.ip, exit);
  if (probe_error && location.ip.empty())
    j.message = Redacted(usererror::Display("读取代理出口", probe_error, "请重新检测。").message());

  if (client && probed.mode == "open" && location.ip.empty() && probe_error &&
      exit_probe_transient_ && exit_probe_transient_(probe_error)) {
    std::lock_guard lock(core_.Mu());
    monitor_error_ = "出口检测暂时超时，正在重试；现有联网许可未延长";
    return {};
  }

  bool failed = probe_error || j.state != exitpolicy::kPassed;
  if (failed && client && probed.mode != "closed") {
    base::Result<gate::GateStatus> closed = client->CloseObserved(ctx, j.message, probed);
    if (!closed) {
      if (base::Is(closed.error(), gate::ErrGateObservationStale())) return {};
      return closed.error();
    }
    publishGate(*closed);
    {
      std::lock_guard lock(core_.Mu());
      core_.CancelCheckAndMonitorLocked();
    }
    if (j.state == exitpolicy::kUnknown) scheduleNetworkRecovery(*closed);
  }

  std::lock_guard lock(core_.Mu());
  locations_.erase(location.ip);
  if (probe_error && location_ && location_->ip == location.ip) location_.reset();
  recordLocationProbeLocked(probe_error, location);
  safety_.exit_ip = location.ip;
  if (failed) {
    safety_.error = j.message;
    monitor_error_ = j.message;
  }
  return {};
}

namespace {

gate::GateStatus ProbedGate(const guest::environment::GateStatus& probed) {
  return gate::GateStatus{.supports_observed_close = probed.supports_observed_close,
                          .epoch = probed.epoch,
                          .run_id = probed.run_id,
                          .configuration = probed.configuration,
                          .mode = probed.mode};
}

}  // namespace

base::Error GateState::FinishConfigProbe(const base::Context& ctx,
                                         const guest::environment::GateStatus& probed,
                                         const base::Error& probe_error,
                                         const guest::environment::Config& config,
                                         const std::string& location) {
  return finishLocationProbe(ctx, ProbedGate(probed), probe_error, config,
                             LocationFromJSON(location));
}

base::Error GateState::FinishProposalProbe(const base::Context& ctx,
                                           const guest::environment::GateStatus& probed,
                                           const base::Error& probe_error,
                                           const guest::environment::SettingsProposal& proposal,
                                           const std::string& location) {
  base::Result<netconfig::Config> current = netconfig::Load(core_.ConfigPath());
  if (!current) return current.error();
  return finishLocationProbe(ctx, ProbedGate(probed), probe_error,
                             ProposalConfig(proposal, FactsOf(*current)),
                             LocationFromJSON(location));
}

void GateState::publishReport(const gate::SafetyReport& report) {
  std::lock_guard lock(core_.Mu());
  safety_.report = report;
}

// ---- gate::Gate ---------------------------------------------------------------

base::Error GateState::CloseProxyGate(std::string_view reason) {
  // The least form: revoke without pausing, only while the environment runs.
  if (!core_.VMRunning()) return {};
  return RevokeNetworkNow(reason, false);
}

base::Error GateState::RevokeNetworkNow(std::string_view reason, bool pause) {
  base::Error save;
  {
    std::lock_guard lock(core_.Mu());
    if (pause) {
      interruption_.reset();
      recovery_ = {};
      network_paused_ = true;
      ++pause_version_;
      save = SaveNetworkIntentLocked(true);
    }
    core_.CancelCheckAndMonitorLocked();
  }
  std::lock_guard op(safety_op_);
  base::Result<gate::GateClient> g = gateClient();
  if (!g) return Join(save, g.error());
  // No deadline of its own beyond the client's limit, and no request's.
  base::Result<gate::GateStatus> closed = g->Close(base::Context::Background(), reason);
  if (closed) publishGate(*closed);
  return Join(save, closed ? base::Error{} : closed.error());
}

base::Error GateState::RestoreNetworkIntent() {
  bool paused = true;
  uint64_t version = 0;
  base::Error err;
  bool missing = false;
  std::string path = IntentPath();
  base::Error check = platform::CheckPrivateFile(path);
  std::string text;
  if (check) {
    if (base::Is(check, base::ErrNotExist()))
      missing = true;
    else
      err = check;
  } else {
    base::Result<platform::UniqueFd> fd = platform::OpenPrivate(path, O_RDONLY);
    base::Result<std::string> read =
        fd ? platform::ReadFull(fd->get(), 64 * 1024, path) : base::Result<std::string>(base::Fail(fd.error()));
    if (!read) {
      err = read.error();
    } else {
      NetworkIntent intent;
      if (json::DecodeStrict(*read, intent) || intent.version != 1 || !intent.paused ||
          !intent.pause_version) {
        err = base::Error::New("保存的网络暂停状态无效");
      } else {
        paused = *intent.paused;
        version = *intent.pause_version;
      }
    }
  }
  std::lock_guard lock(core_.Mu());
  network_paused_ = paused;
  pause_version_ = version;
  if (err && !missing) {
    network_intent_error_ = std::string(kIntentReadFailed);
    return base::WithCause(std::string(kIntentReadFailed), err);
  }
  network_intent_error_.clear();
  return {};
}

base::Error GateState::SaveNetworkIntentLocked(bool paused) {
  NetworkIntent intent{1, paused, pause_version_};
  base::Result<std::string> text = json::EncodeIndented(intent);
  base::Error err = text ? platform::WritePrivateFile(IntentPath(), *text + "\n",
                                                      {.make_dir_private = false})
                         : text.error();
  if (err) {
    network_paused_ = true;
    network_intent_error_ = std::string(kIntentSaveFailed);
    // A user failure, so that the operation that asked for the save (a
    // settings apply, a job's acceptance) fails with this text as it is,
    // rather than behind a reason guessed from the write error.
    return base::Error(std::make_shared<usererror::Failure>(
        "无法保存网络暂停状态，当前外网保持关闭；请解决配置写入问题后重试：" + err.message(), "",
        err));
  }
  network_paused_ = paused;
  network_intent_error_.clear();
  return {};
}

base::Error GateState::resumeNetworkIntentAt(uint64_t version) {
  base::Error err;
  {
    std::lock_guard lock(core_.Mu());
    if (pause_version_ != version) return {};
    err = SaveNetworkIntentLocked(false);
  }
  if (err) (void)CloseProxyGate(kResumeUnsaved);
  return err;
}

bool GateState::NetworkPaused() {
  std::lock_guard lock(core_.Mu());
  return network_paused_;
}

uint64_t GateState::PauseVersion() {
  std::lock_guard lock(core_.Mu());
  return pause_version_;
}

guest::environment::NetworkStatus GateState::Status() {
  std::lock_guard lock(core_.Mu());
  guest::environment::NetworkStatus s;
  Clock::time_point now = Now();
  s.open = networkOpenLocked(now);
  s.paused = network_paused_;
  s.error = currentNetworkErrorLocked();
  if (std::optional<NetworkInterruption> i = interruptionStatusLocked(now))
    s.interruption_json = json::Encode(*i).value_or("");
  if (location_) s.location_json = LocationJSON(*location_);
  return s;
}

namespace {

guest::environment::GateStatus EnvironmentGate(const gate::GateStatus& g) {
  return guest::environment::GateStatus{g.mode, g.run_id, g.epoch, g.configuration,
                                 g.supports_observed_close};
}

}  // namespace

std::optional<guest::environment::GateStatus> GateState::GateStatusLocked() {
  if (!safety_.gate) return std::nullopt;
  return EnvironmentGate(*safety_.gate);
}

base::Result<std::optional<guest::environment::GateStatus>> GateState::LocationProbeGateStatus(
    const base::Context& ctx) {
  base::Result<gate::GateStatus> g = locationProbeGate(ctx);
  if (!g) return base::Fail(g.error());
  if (g->mode.empty() && g->run_id.empty()) return std::optional<guest::environment::GateStatus>{};
  return std::optional<guest::environment::GateStatus>(EnvironmentGate(*g));
}

std::string GateState::StateJSON() {
  std::lock_guard lock(core_.Mu());
  return json::Encode(safety_).value_or("{}");
}

void GateState::SetMonitorFailure(std::string_view text) {
  std::lock_guard lock(core_.Mu());
  monitor_error_ = std::string(text);
}

// ---- Interruption and recovery -------------------------------------------------

std::string GateState::observeInterruptionLocked(const std::optional<gate::GateStatus>& old,
                                                 const gate::GateStatus& now_status) {
  if (network_paused_ || core_.ClosingLocked()) {
    interruption_.reset();
    return "";
  }
  if (interruption_ && (interruption_->run_id != now_status.run_id ||
                        interruption_->configuration != now_status.configuration)) {
    interruption_.reset();
    return "";
  }
  if (interruption_ && now_status.mode == "open") {
    interruption_.reset();
    return "reopened" + TransitionTime(now_status.changed_at);
  }
  if (old && old->mode == "open" && now_status.mode == "closed" &&
      now_status.run_id == old->run_id && now_status.configuration == old->configuration &&
      now_status.epoch == old->epoch + 1) {
    NetworkInterruption rec;
    rec.run_id = now_status.run_id;
    rec.configuration = now_status.configuration;
    rec.reason = Redacted(now_status.reason);
    std::string at = TransitionTime(now_status.changed_at);
    if (!at.empty()) rec.closed_at = now_status.changed_at;
    interruption_ = rec;
    return "closed" + at + " reason=" + rec.reason;
  }
  return "";
}

void GateState::recordInterruptionCheckLocked(NetworkInterruption& record, std::string_view error,
                                              Clock::time_point next) {
  record.last_checked_at = gate::ReportTime(Now());
  record.last_error = std::string(error);
  std::string msg = "recheck_failed";
  if (next != Clock::time_point{}) msg += " next=" + UTC(next);
  msg += " reason=" + std::string(error);
  core_.AppendEvent("warn", "network-interruption", msg);
}

std::optional<NetworkInterruption> GateState::interruptionStatusLocked(Clock::time_point now) {
  if (!safety_.gate || network_paused_ || core_.ClosingLocked() || safety_.gate->mode == "open")
    return std::nullopt;
  auto [text, next] = networkRecoveryStatusLocked(now);
  if (!interruption_ && text.empty()) return std::nullopt;
  NetworkInterruption out = interruption_.value_or(NetworkInterruption{});
  out.recovery_status = text;
  out.next = next == Clock::time_point{} ? "" : gate::ReportTime(next);
  return out;
}

std::pair<std::string, Clock::time_point> GateState::networkRecoveryStatusLocked(
    Clock::time_point now) {
  if (recovery_.run_id.empty() || network_paused_ || core_.ClosingLocked() ||
      recovery_.pause_version != pause_version_ || !safety_.gate ||
      safety_.gate->run_id != recovery_.run_id ||
      safety_.gate->configuration != recovery_.configuration)
    return {};
  const gate::GateStatus& g = *safety_.gate;
  if (g.mode == "open" || (g.mode == "closed" && g.epoch != recovery_.epoch)) return {};
  std::string job = core_.RunningJobLocked();
  if (g.mode != "closed" && job != "network-recovery") return {};
  if (job == "network-recovery") return {"正在执行自动完整重检，通过后恢复联网", {}};
  if (!job.empty()) return {"自动重检正在等待当前操作完成", {}};
  if (!core_.ReadyLocked()) return {"自动重检正在等待环境就绪", {}};
  if (recovery_.core_unavailable) return {"自动重检正在等待内置代理就绪", {}};
  if (now < recovery_.next) {
    auto left = recovery_.next - now;
    int64_t secs = (std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() +
                    999'999'999) /
                   1'000'000'000;
    return {"自动重检将在 " + std::to_string(secs) + " 秒后尝试", recovery_.next};
  }
  if (recovery_.pressure_logged) return {"自动重检正在等待内存压力缓解", {}};
  return {"自动重检正在等待后台调度", {}};
}

void GateState::scheduleNetworkRecovery(const gate::GateStatus& status) {
  {
    std::lock_guard lock(core_.Mu());
    if (network_paused_ || core_.ClosingLocked() || status.mode != "closed" || !status.report)
      return;
    recovery_ = NetworkRecovery{};
    recovery_.run_id = status.run_id;
    recovery_.configuration = status.configuration;
    recovery_.pause_version = pause_version_;
    recovery_.epoch = status.epoch;
    recovery_.next = Now() + 15s;
  }
  core_.Log("warn", "network",
            "temporary monitoring failure; full recheck scheduled: " + status.reason);
}

std::string GateState::recoverNetwork() {
  NetworkRecovery s;
  std::string job;
  bool closing, paused, ready;
  {
    std::lock_guard lock(core_.Mu());
    s = recovery_;
    job = core_.RunningJobLocked();
    closing = core_.ClosingLocked();
    paused = network_paused_;
    ready = core_.ReadyLocked();
  }
  if (s.run_id.empty()) return "";
  guest::environment::MonitorTiming timing = timing_.Start();
  timing.result = recoveryTick(std::move(s), job, closing, paused, ready);
  timing_.Record("recovery", timing);
  return timing.result;
}

std::string GateState::recoveryTick(NetworkRecovery s, const std::string& job, bool closing,
                                    bool paused, bool ready) {
  Clock::time_point now = Now();
  if (closing || paused) return "cancelled";
  if (!ready) return "environment_not_ready";
  if (!job.empty()) return "job_running";
  if (s.core_unavailable) return "proxy_not_ready";
  if (now < s.next) return "retry_not_due";

  base::Result<guest::environment::ResourceStatus> rs =
      guest::environment::ReadResourceStatus(core_.InstanceDir());
  if (rs) {
    std::optional<Clock::time_point> observed = Instant(rs->observed_at);
    bool guest = rs->pressure && observed && now - *observed <= 10s;
    bool host = rs->host_pressure;
    if (guest || host) {
      bool logged = false, same = false;
      Clock::duration waited{};
      {
        std::lock_guard lock(core_.Mu());
        if (recovery_ == s) {
          same = true;
          logged = recovery_.pressure_logged;
          recovery_.pressure_logged = true;
          if (recovery_.pressure_since == Clock::time_point{}) recovery_.pressure_since = now;
          waited = now - recovery_.pressure_since;
          s = recovery_;
        }
      }
      auto flags = std::string("(guest=") + (guest ? "true" : "false") +
                   ", host=" + (host ? "true" : "false") + ")";
      if (!same || waited < 300s) {
        if (same && !logged)
          core_.Log("info", "network",
                    "automatic recheck waiting for memory pressure to subside " + flags);
        return "memory_pressure";
      }
      core_.Log("info", "network",
                "automatic recheck no longer waits for memory pressure after " +
                    base::FormatDuration(std::chrono::round<std::chrono::seconds>(waited)) + " " +
                    flags);
    }
  }
  SafetyCheckRun check = run_safety_check_;
  (void)core_.SubmitJob("network-recovery",
                        [this, check, s] { return runNetworkRecovery(check, s); });
  return "completed";
}

base::Error GateState::runNetworkRecovery(const SafetyCheckRun& check, const NetworkRecovery& s) {
  {
    std::lock_guard lock(core_.Mu());
    if (core_.ClosingLocked() || network_paused_ || pause_version_ != s.pause_version) {
      if (recovery_ == s) recovery_ = {};
      return base::ErrCanceled();
    }
  }
  base::Context job = core_.JobContext();
  base::Result<gate::GateClient> g = gateClient();
  if (!g) return finishNetworkRecovery(g.error(), s);
  auto [ctx, cancel] = base::WithTimeout(job, 5s);
  base::Result<gate::GateStatus> status = g->Status(ctx);
  cancel();
  if (!status) return finishNetworkRecovery(status.error(), s);
  base::Result<netconfig::Config> config = netconfig::Load(core_.ConfigPath());
  if (!config) return finishNetworkRecovery(config.error(), s);
  {
    std::lock_guard lock(core_.Mu());
    bool valid = !core_.ClosingLocked() && recovery_ == s && !s.run_id.empty() &&
                 !network_paused_ && pause_version_ == s.pause_version &&
                 status->run_id == s.run_id && status->configuration == s.configuration &&
                 config->Fingerprint() == s.configuration && status->epoch == s.epoch &&
                 status->mode == "closed";
    if (!valid) {
      if (recovery_ == s) recovery_ = {};
      return base::ErrCanceled();
    }
  }
  if (base::Error e = job.err()) return e;
  core_.SetJobMessage("正在重新检查环境与出口，通过后自动恢复联网…");
  base::Error outcome = check ? check(job)
                              : base::Error::New(webjson::NotBuiltText("网络安全检查"));
  return finishNetworkRecovery(outcome, s);
}

base::Error GateState::finishNetworkRecovery(base::Error e, const NetworkRecovery& s) {
  std::optional<gate::GateStatus> status;
  if (e) {
    if (base::Result<gate::GateClient> g = gateClient()) {
      auto [ctx, cancel] = base::WithTimeout(core_.Lifetime(), 3s);
      if (base::Result<gate::GateStatus> st = g->Status(ctx)) status = *st;
      cancel();
    }
  }
  std::string log_line;
  {
    std::lock_guard lock(core_.Mu());
    if (!(recovery_ == s)) return e;
    if (!e || core_.ClosingLocked() || network_paused_ || pause_version_ != s.pause_version ||
        Cancellation(e) || base::Is(e, gate::ErrGateObservationStale())) {
      recovery_ = {};
      return e;
    }
    if (status && !status->run_id.empty()) {
      if (status->run_id != s.run_id || status->configuration != s.configuration ||
          status->mode != "closed") {
        recovery_ = {};
        return e;
      }
      recovery_.epoch = status->epoch;
    }
    int n = recovery_.attempts + 1;
    recovery_.attempts = n;
    auto wait = std::min<std::chrono::seconds>(15s * (1 << std::min(n, 5)), 300s);
    recovery_.next = Now() + wait;
    recovery_.pressure_logged = false;
    recovery_.pressure_since = {};
    std::string message =
        Redacted(usererror::Display("自动完整重检", e, "等待下一次重检；仍失败时导出诊断包。").message());
    monitor_error_ = message;
    if (!interruption_) {
      NetworkInterruption rec;
      rec.run_id = s.run_id;
      rec.configuration = s.configuration;
      interruption_ = rec;
    }
    recordInterruptionCheckLocked(*interruption_, message, recovery_.next);
    log_line = "automatic recheck attempt " + std::to_string(n) + " failed; next attempt in " +
               base::FormatDuration(wait);
  }
  core_.Log("warn", "network", log_line);
  return e;
}

// ---- Routes -------------------------------------------------------------------

void GateState::HandlePause(web::ResponseWriter& w, web::Request&) {
  if (base::Error err = RevokeNetworkNow(kPauseReason, true)) {
    webjson::RequestError(w, err);
    return;
  }
  webjson::JSONReply(w, PausedReply{});
}

void GateState::HandleReport(web::ResponseWriter& w, web::Request&) {
  std::optional<gate::SafetyReport> report;
  {
    std::lock_guard lock(core_.Mu());
    report = safety_.report;
  }
  if (!report) {
    web::Error(w, "尚无检测报告", 404);
    return;
  }
  ReportExport e{report->policy, report->created_at, report->checks, std::string(kReportScope)};
  webjson::JSONReply(w, e);
}

}  // namespace tolv::network::netsettings
