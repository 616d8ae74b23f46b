// The service's rules around the job manager: who may submit when, what a
// logout turns into, the network-intent pre-check, the operation context of
// code that a job calls, and waiting for the operation lock while no job
// runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/jobs/job.h"
#include "internal/foundation/jobs/manager.h"

namespace tolv::jobs {

// What the runner needs of the workbench service. The service record
// implements it; tests give a fake.
//
// Lock order: OperationLock() (`op`), then StateLock() (`mu`), then the job
// manager's own mutex.
class Service {
 public:
  virtual ~Service() = default;

  // The service's state lock.
  virtual std::mutex& StateLock() = 0;
  // The operation lock that serialises environment operations; job tasks
  // hold it while their body runs.
  virtual std::mutex& OperationLock() = 0;

  // ---- Called with StateLock() held ----
  // Closing has begun.
  virtual bool ClosingLocked() = 0;
  // The text of the pending storage recovery failure; empty when none.
  virtual std::string StorageRecoveryErrorLocked() = 0;
  // The safety state's network-pause version.
  virtual uint64_t NetworkPauseVersionLocked() = 0;
  // Saves the network intent as not paused (also under the manager's mutex).
  virtual base::Error SaveNetworkIntentUnpausedLocked() = 0;
  // Cancels a running safety-monitor observation, if any (also under the
  // manager's mutex).
  virtual void CancelSafetyObservationLocked() = 0;
  // Marks the desktop onboarding lease released and clears its deadline.
  virtual void ReleaseOnboardingLeaseLocked() = 0;

  // ---- Called without StateLock() ----
  // Full mode with the VM back end (no container configuration) and the
  // environment not prepared yet.
  virtual bool VMEnvironmentUnprepared() = 0;
  // Closes the network gate with this reason.
  virtual void CloseProxyGate(std::string_view reason) = 0;
  // Locks the workbench account, dropping quick-login devices and the
  // trusted unlock: the step after a successful logout. It runs under the
  // job manager's mutex and must not call back into the job manager.
  virtual base::Error LockAccount() = 0;
  // The service's lifetime context.
  virtual base::Context LifetimeContext() = 0;
};

// "后台检查仍在进行，尚未进入工作台，请稍后重试；持续出现时请导出诊断包": the
// operation lock did not come free in time.
const base::Error& ErrCompletionTimeout();

// The answer of a route whose submission was refused.
struct Refusal {
  int status = 400;
  std::string text;
};
// 503 "后台正在更新，请重新打开 Tolv。" while closing, 409
// "另一个操作仍在进行，请稍候" while another job runs (without the running job's
// name), otherwise 400 with the error's text.
Refusal RefusalFor(const base::Error& err);

class Runner {
 public:
  struct Options {
    std::chrono::milliseconds lock_poll{25};       // LockCompletion's interval
    std::chrono::milliseconds lock_limit{15'000};  // and its time limit
  };

  // Both must outlive the runner.
  Runner(Service& service, Manager& manager);
  Runner(Service& service, Manager& manager, Options options);

  // Submits a job under the service's rules. "logout" becomes a "stop" that
  // locks the account once it succeeds. Refusals: ErrServiceClosing() while
  // closing; "环境存储待恢复，请在设置中恢复后继续。" and the pending text
  // while storage recovery is pending (except for "storage-recovery" and
  // "device-reset"); the manager's refusals. A network intent that cannot be
  // saved refuses "safety", "start" and "restore" and closes the gate.
  base::Result<Job> Submit(std::string_view initiator, std::string_view kind,
                           std::string_view target, Step body);
  // Submit with initiator "desktop" and no target (background work).
  base::Result<Job> Submit(std::string_view kind, Step body);

  // Sets the progress text of the job whose body runs; nothing otherwise.
  void SetMessage(std::string_view text);
  // The running body's context, or the service's lifetime context.
  base::Context OperationContext();
  // Whether the current job record is running.
  bool Busy() const;
  // Waits, while no job runs, until the operation lock can be taken:
  // empty with the lock held by the caller (who must release it);
  // ErrOperationBusy() as soon as a job runs; the context's cause when ctx
  // ends; ErrCompletionTimeout() after the time limit.
  base::Error LockCompletion(const base::Context& ctx);

 private:
  Service& service_;
  Manager& manager_;
  Options options_;
};

}  // namespace tolv::jobs
