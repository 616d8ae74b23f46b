#include "internal/network/safety/safety_check.h"

#include <memory>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/network/exitpolicy/policy.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/records/private.h"
#include "internal/network/safety/record_text.h"
#include "internal/network/safety/verdicts.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::network::safety {

namespace {

constexpr std::string_view kCheckSource = "safety";
constexpr std::string_view kCheckOperation = "检查联网条件";
constexpr std::string_view kCheckAdvice = "请重新检测。";

// A run stopped before it could grant: its text for the user, and why, for
// the callers that tell the causes apart: a cancellation (a pause, a
// revocation) or a time-out (the budget ran out).
class StoppedRunError : public base::ErrorNode {
 public:
  StoppedRunError(std::string_view text, base::Error cause)
      : text_(text), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<base::Error> causes() const override { return {cause_}; }

 private:
  std::string text_;
  base::Error cause_;
};

base::Error Stopped(std::string_view text, const base::Error& cause) {
  return base::Error(std::make_shared<StoppedRunError>(text, cause));
}

base::Error Paused(std::string_view text) { return Stopped(text, base::ErrCanceled()); }

// Why the environment could not be attached, as the user reads it: a user
// failure or a cause the failure texts know stays as it is; a sentence of
// the environment's own (such as that it has not been started) becomes the
// reason of the check's failure, rather than hidden behind the unknown
// reason, with the attach error as its cause.
base::Error AttachRefusal(const base::Error& err) {
  if (dynamic_cast<const usererror::Failure*>(err.node()) != nullptr) return err;
  if (!usererror::Reason(err).empty() || !usererror::ContainsHan(err.message())) return err;
  return usererror::New(kCheckOperation, err.message(), jobs::kFailureAdvice, err);
}

// created_at in UTC, up to nine fraction digits.
std::string UTCStamp(std::string_view created_at) {
  base::Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(created_at);
  return t ? base::FormatRFC3339Nano(*t) : std::string(created_at);
}

// Steps 11 to 20, after the gate entered its checking mode.
base::Error CheckStages(CheckRun& r, const std::optional<gate::GateStatus>& previous,
                        CheckHost::Clock::time_point budget_end, bool& passed, bool& report_built,
                        std::unique_lock<std::mutex>& grant_lock) {
  CheckHost& host = r.host;
  const gate::GateClient& client = r.client;
  // 11.
  ObservationCheck still = [&client](const base::Context& ctx, const gate::GateStatus& observed) {
    return client.CheckObservation(ctx, observed);
  };
  if (base::Error e = WarmColdRoute(host, r.ctx, still, previous, r.base)) return e;
  // 12.
  if (exitpolicy::NeedsBinding(r.config.exit_policy.Normalized())) {
    host.SetMessage(kBindingMessage);
    const bool fallback = host.LocationIPInfoFallback();
    auto [location, probe_err] = host.ProbeLocation(r.ctx, r.config, fallback);
    if (probe_err) return probe_err;
    CheckHost::ExitVerdict verdict = host.BindAndEvaluateExit(r.config.exit_policy, location);
    if (verdict.state != exitpolicy::kPassed) return base::Error::New(verdict.message);
    if (base::Error e = host.SaveExitPolicyConfig(r.config)) return e;
    std::unique_lock op(host.SafetyOp());
    base::Result<gate::GateStatus> revision = client.SyncProxyRevision(r.ctx);
    if (!revision) return revision.error();
    host.PublishGate(*revision);
    base::Result<gate::GateStatus> again = client.BeginCheck(r.ctx);
    if (!again) return again.error();
    op.unlock();
    r.base = r.run = *again;
    host.PublishGate(*again);
  }
  // 13. and 14.
  const bool managed = r.config.IsManagedHost();
  r.report = gate::NewSafetyReport(platform::RandomToken().substr(0, 32), r.base.run_id,
                                   r.base.check_id, r.config.Fingerprint(), host.Now(), managed);
  report_built = true;
  host.PublishReport(r.report);
  // 15.
  if (base::Error e = BoundaryStage(r)) return e;
  if (base::Error e = TerminalStage(r)) return e;
  BrowserStage(r);
  if (base::Error e = FailClosedDrill(r)) return e;
  HostExitStage(r);
  if (managed) HostIsolationStage(r);
  // 16.
  r.report.checks.push_back(gate::ReputationCheck(host.Now()));
  if (host.AutoLanguage()) {
    std::optional<guest::environment::Location> known = host.CurrentLocation();
    if (!known || known->suggested_locale.empty())
      r.report.checks.push_back(gate::LanguageSuggestionCheck(host.Now()));
  }
  host.PublishReport(r.report);
  // 17.
  host.SetExitIP(r.host_exit_ip);
  // 18. The refusal is the whole text the user sees (the job shows it as
  // it is rather than behind the unknown reason).
  if (base::Error e = r.report.Authorizes(r.base.run_id, r.config.Fingerprint(), host.Now()))
    return usererror::Text(e.message(), e);
  // 19.
  grant_lock = std::unique_lock(host.SafetyOp());
  if (host.NetworkPaused()) return Paused(kPausedBeforeGrant);
  if (base::Error e = r.ctx.err()) return Stopped(kPausedBeforeGrant, e);
  if (host.Now() >= budget_end) return Stopped(kPausedBeforeGrant, base::ErrDeadlineExceeded());
  // 20.
  gate::SafetyReport copy = r.report;
  base::Result<gate::GateStatus> granted = client.Grant(r.ctx, copy);
  if (!granted) return granted.error();
  passed = true;
  host.PublishGate(*granted);
  host.SetVerifiedAt(host.Now());
  return {};
}

// Steps 2 to 20 and the way out after step 9; the paused rule of step 1 is
// the caller's.
base::Error RunUntilPaused(CheckHost& host, LocationCache& cache) {
  // 2. to 4.
  base::Context op_ctx = host.OperationContext();
  if (base::Error e = host.Attach(op_ctx)) return AttachRefusal(e);
  base::Result<guest::environment::Config> config = host.LoadConfig();
  if (!config) return config.error();
  if (base::Error e = host.RequireManagedProxy(*config)) {
    (void)host.CloseProxyGate(e.message());
    return e;
  }
  // 5.
  base::Result<gate::GateClient> client = host.GateClient();
  if (!client) {
    host.SetSafetyError(client.error().message());
    return client.error();
  }
  // 6. The budget ends by the host's clock; its context bounds the probes
  // and gate requests on the way.
  const CheckHost::Clock::time_point budget_end = host.Now() + kCheckBudget;
  auto [budget, cancel] = base::WithDeadline(op_ctx, budget_end);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  // 7.
  std::unique_lock op(host.SafetyOp());
  CheckHost::RunStart start = host.BeginRun(cancel);
  if (start.paused) return Paused(kPausedAtStart);
  // 8.
  struct EndOnExit {
    CheckHost& h;
    ~EndOnExit() { h.EndRun(); }
  } end_on_exit{host};
  // 9.
  base::Result<gate::GateStatus> checking = client->BeginCheck(budget);
  if (!checking) {
    if (start.previous)
      (void)client->CloseObserved(base::Context::Background(), kCheckNotStarted, *start.previous);
    return checking.error();
  }
  host.PublishGate(*checking);
  op.unlock();
  // 10. onwards.
  CheckRun r(host, cache, budget, *client);
  r.config = std::move(*config);
  r.base = r.run = *checking;
  bool passed = false, report_built = false;
  std::unique_lock<std::mutex> grant_lock;
  base::Error err = CheckStages(r, start.previous, budget_end, passed, report_built, grant_lock);
  // The way out, in reverse order of registration.
  if (grant_lock.owns_lock()) grant_lock.unlock();
  r.files.Remove();
  std::optional<gate::SafetyReport> report;
  if (report_built) report = r.report;
  return FinishSafetyCheck(host, r.client, passed, err, r.run, report);
}

}  // namespace

base::Error RunSafetyCheck(CheckHost& host, LocationCache& cache) {
  base::Error err = RunUntilPaused(host, cache);
  // 1. The paused rule.
  if (host.NetworkPaused()) {
    host.SetSafetyError("");
    if (!base::Is(err, base::ErrCanceled())) err = base::ErrCanceled();
  }
  return err;
}

base::Error FinishSafetyCheck(CheckHost& host, const gate::GateClient& client, bool passed,
                              const base::Error& err, const gate::GateStatus& run_status,
                              const std::optional<gate::SafetyReport>& report) {
  // 1.
  std::lock_guard op(host.SafetyOp());
  const bool paused = host.NetworkPaused();
  // 2.
  if (!passed && !paused) {
    const std::string reason = err ? err.message() : std::string(kCheckIncomplete);
    base::Result<gate::GateStatus> closed =
        client.CloseObserved(base::Context::Background(), reason, run_status);
    if (!closed && base::Is(closed.error(), gate::ErrGateObservationStale())) {
      if (err && !base::Is(err, gate::ErrGateObservationStale())) {
        host.Log("warn", kCheckSource,
                 "stage=cleanup superseded=true epoch=" + std::to_string(run_status.epoch) +
                     " first_error=" + ErrorText(err));
        base::Error shown = usererror::Display(kCheckOperation, err, kCheckAdvice);
        std::set<std::string, std::less<>> names;
        if (std::string code = usererror::Code(shown); !code.empty()) names.insert(code);
        return base::Error(std::make_shared<SupersededCheckFailure>(
            eventlog::RedactWithPublicNames(shown.message(), names)));
      }
      return gate::ErrGateObservationStale();
    }
    if (closed) host.PublishGate(*closed);
  }
  // 3.
  host.SetSafetyError(err ? err.message() : std::string());
  // 4.
  if (report && !base::Is(err, gate::ErrGateObservationStale())) {
    host.PublishReport(*report);
    if (base::Error e = records::WritePrivate(host.ConfigDir() + "/" + std::string(kReportFile),
                                              *report))
      host.Log("error", kCheckSource, "保存检测报告失败: " + e.message());
    const std::string started = UTCStamp(report->created_at);
    for (const gate::SafetyCheck& c : report->checks) {
      const bool quiet = !c.critical || c.state == "passed";
      host.Log(quiet ? "info" : "warn", kCheckSource,
               "check_started=" + started + " check=" + c.id + " state=" + c.state +
                   " critical=" + (c.critical ? "true" : "false") + " evidence=" + c.evidence +
                   " remedy=" + c.remedy + " operation_error=" + ErrorText(err));
    }
  }
  return err;
}

}  // namespace tolv::network::safety
