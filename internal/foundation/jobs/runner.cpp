#include "internal/foundation/jobs/runner.h"

#include <utility>

namespace tolv::jobs {

const base::Error& ErrCompletionTimeout() {
  return base::Sentinel<ErrCompletionTimeout>(
      "后台检查仍在进行，尚未进入工作台，请稍后重试；持续出现时请导出诊断包");
}

Refusal RefusalFor(const base::Error& err) {
  if (base::Is(err, ErrServiceClosing())) return {503, ErrServiceClosing().message()};
  if (base::Is(err, ErrOperationBusy())) return {409, ErrOperationBusy().message()};
  return {400, err.message()};
}

Runner::Runner(Service& service, Manager& manager) : Runner(service, manager, Options{}) {}

Runner::Runner(Service& service, Manager& manager, Options options)
    : service_(service), manager_(manager), options_(options) {}

base::Result<Job> Runner::Submit(std::string_view initiator, std::string_view kind,
                                 std::string_view target, Step body) {
  // Worked out before any lock: an agent's first start of an unprepared VM
  // environment, or its guest install, ends the desktop onboarding lease.
  const bool ends_lease =
      initiator == "agent" &&
      (kind == "guest-install" || (kind == "start" && service_.VMEnvironmentUnprepared()));
  base::Error intent_err;
  base::Result<Job> result;
  {
    std::lock_guard lock(service_.StateLock());
    if (service_.ClosingLocked()) return base::Fail(ErrServiceClosing());
    if (std::string pending = service_.StorageRecoveryErrorLocked();
        !pending.empty() && kind != "storage-recovery" && kind != "device-reset") {
      return base::Fail("环境存储待恢复，请在设置中恢复后继续。" + pending);
    }
    Submission s;
    s.kind = std::string(kind);
    s.target = std::string(target);
    s.initiator = std::string(initiator);
    if (kind == "logout") {
      s.kind = "stop";
      s.after_success = [this] { return service_.LockAccount(); };
    }
    s.pause_version = service_.NetworkPauseVersionLocked();
    s.lock = &service_.OperationLock();
    s.pre_check = [this, &intent_err, k = s.kind]() -> base::Error {
      if (k == "safety" || k == "start" || k == "restore") {
        if (base::Error err = service_.SaveNetworkIntentUnpausedLocked()) {
          intent_err = err;
          return err;
        }
      }
      service_.CancelSafetyObservationLocked();
      return {};
    };
    s.body = std::move(body);
    result = manager_.Submit(std::move(s));
    if (result && ends_lease) service_.ReleaseOnboardingLeaseLocked();
  }
  if (intent_err) service_.CloseProxyGate("网络恢复意图无法保存，外网保持关闭");
  return result;
}

base::Result<Job> Runner::Submit(std::string_view kind, Step body) {
  return Submit("desktop", kind, "", std::move(body));
}

void Runner::SetMessage(std::string_view text) {
  if (auto exec = manager_.Active()) exec->Message(text);
}

base::Context Runner::OperationContext() {
  if (auto exec = manager_.Active()) return exec->context();
  return service_.LifetimeContext();
}

bool Runner::Busy() const { return manager_.Busy(); }

base::Error Runner::LockCompletion(const base::Context& ctx) {
  auto [limited, cancel] = base::WithTimeoutCause(ctx, options_.lock_limit, ErrCompletionTimeout());
  base::Error out;
  for (;;) {
    if (limited.done()) {
      out = limited.cause();
      break;
    }
    if (manager_.Busy()) {
      out = ErrOperationBusy();
      break;
    }
    if (service_.OperationLock().try_lock()) break;
    if (limited.wait_for(options_.lock_poll)) {
      out = limited.cause();
      break;
    }
  }
  cancel();
  return out;
}

}  // namespace tolv::jobs
