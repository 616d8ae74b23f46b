#include "internal/foundation/jobs/manager.h"

#include <atomic>
#include <list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/foundation/base/panic.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::jobs {

namespace {

// Two progress updates closer than this keep the earlier speed.
constexpr std::chrono::milliseconds kMinSpeedInterval{50};

}  // namespace

// The manager's state, shared with its executions and tasks.
struct Core {
  Manager::Options options;

  // Guards every field below. Taken after the submission's lock (`op`) and
  // after the service's state lock; an event stream's own lock comes before
  // it, so no stream is written or closed while it is held.
  mutable std::mutex mu;
  Job state;                          // the running job, or the last one
  Job previous;                       // the job before the current one, as it was when replaced
  base::CancelFunc cancel;            // cancels the running job; empty when none runs
  std::string cancel_by;              // who asked for the running job's cancellation
  std::shared_ptr<Execution> active;  // the execution whose body runs
  Step after_success;
  bool closed = false;

  // The job tasks that have not ended, and their threads. A finished
  // task's thread is joined at the next submission or at Close.
  base::WaitGroup workers;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::list<Task> tasks;

  std::chrono::steady_clock::time_point Now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  std::shared_ptr<const eventlog::Store> Store() const {
    return options.store ? options.store : eventlog::Default();
  }

  void Log(std::string_view level, std::string_view message) const {
    if (auto store = Store()) store->Record(level, "task", message);
  }

  // Whether exec is the current job and that job runs; with mu held.
  bool CurrentLocked(const Execution& exec) const {
    return !exec.id().empty() && state.id == exec.id() && state.running;
  }

  void ReapLocked() {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->ended->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The old record once a job of new_kind started by new_initiator with id
  // new_id replaces it.
  Job Superseded(Job old, const Job& next) const {
    if (old.id.empty()) return old;
    old.superseded_by = next.id;
    if (old.running) {
      old.running = false;
      old.canceled = true;
      old.setup_progress.reset();
      if (old.canceled_by.empty() && !next.initiator.empty()) old.canceled_by = next.initiator;
      const std::string name(JobName(next.kind));
      old.message = old.settings_saved ? "设置已保存，后续操作已被" + name + "取消"
                                       : "已取消：已被" + name + "替换";
      std::string line = old.kind + " canceled; superseded by " + next.kind;
      if (!old.canceled_by.empty()) line += " (" + old.canceled_by + ")";
      Log("info", line);
    } else if (old.canceled && old.canceled_by.empty() && !next.initiator.empty()) {
      old.canceled_by = next.initiator;
    }
    return old;
  }

  // Ends the job of exec with the body's error; with mu held. The stream is
  // closed before.
  void FinishLocked(const std::shared_ptr<Execution>& exec, base::Error err) {
    if (active == exec) active.reset();
    if (state.id != exec->id()) return;  // superseded: the outcome is dropped
    if (!err) err = exec->context().err();
    if (!err && after_success) err = after_success();
    cancel = nullptr;
    after_success = nullptr;
    std::string by = std::move(cancel_by);
    cancel_by.clear();
    state.running = false;

    const std::string name(JobName(state.kind));
    if (base::Is(err, base::ErrCanceled())) {
      state.canceled = true;
      if (state.canceled_by.empty()) state.canceled_by = by;
      state.message = state.settings_saved ? "设置已保存，后续操作已取消" : "已取消";
      Log("info", state.canceled_by.empty() ? state.kind + " canceled"
                                            : state.kind + " canceled (" + state.canceled_by + ")");
      return;
    }
    if (err) {
      // A body that failed with a user failure has chosen its reason
      // already; wrapping it again would only hide that reason behind the
      // unknown one.
      // The same for a network check that failed: its text is the
      // check's own reason, which the unknown one would only hide.
      const auto* check = base::As<NetworkCheckError>(err);
      state.error = dynamic_cast<const usererror::Failure*>(err.node()) != nullptr
                        ? err.message()
                    : check != nullptr && !check->message().empty()
                        ? usererror::Message(name, check->message(), kFailureAdvice)
                        : usererror::Display(name, err, kFailureAdvice).message();
      if (const auto* share = base::As<ShareError>(err)) {
        state.recovery = share->recovery();
        state.workspace = share->path();
      }
      if (base::As<RouteRemovedError>(err) != nullptr) state.recovery = "proxy-route-removed";
      if (state.recovery.empty()) {
        if (const auto* hint = base::As<RecoveryError>(err)) state.recovery = hint->recovery();
      }
      state.message = name + "失败";
      const bool network = base::As<NetworkCheckError>(err) != nullptr;
      if ((state.kind == "start" || state.kind == "rebuild") && network) {
        state.network_check_failed = true;
        state.message = "环境已启动，联网检查未通过";
      } else if (state.settings_saved) {
        state.message = "设置已保存，等待环境恢复";
        if (base::As<StaticDraftPendingError>(err) != nullptr) {
          state.message = "已保存待验证的静态 IP，外网保持关闭";
        } else if (network) {
          state.message = "设置已保存，环境已启动，联网检查未通过";
        }
      }
      base::Error cause = base::Unwrap(err);
      Log("error", state.kind + ": " + err.message() +
                       "; cause=" + (cause ? cause.message() : std::string("<nil>")));
      return;
    }
    state.message = "已完成";
    Log("info", state.kind + " completed");
  }

  // The job's task.
  void RunTask(const std::shared_ptr<Execution>& exec, std::mutex* lock, const Step& body) {
    std::unique_lock<std::mutex> op;
    if (lock != nullptr) op = std::unique_lock<std::mutex>(*lock);
    {
      std::unique_lock l(mu);
      if (state.id != exec->id()) {
        // A stop superseded this job before its body ran.
        l.unlock();
        exec->CloseLog();
        return;
      }
      if (exec->context().done()) {
        l.unlock();
        exec->CloseLog();
        l.lock();
        FinishLocked(exec, exec->context().err());
        return;
      }
      active = exec;
    }
    base::Error err;
    try {
      err = body ? body() : base::Error();
    } catch (...) {
      // A fault in a body ends that job as failed; the service goes on.
      std::string value = base::CurrentPanicValue();
      Log("error", "panic: " + value + "\n" + base::CurrentStack());
      err = base::Error::New("panic: " + value);
    }
    exec->CloseLog();
    std::lock_guard l(mu);
    FinishLocked(exec, err);
  }
};

// ---- Execution ---------------------------------------------------------------

Execution::Execution(std::shared_ptr<Core> core, std::string id, std::string kind,
                     base::Context ctx, uint64_t pause_version)
    : core_(std::move(core)),
      id_(std::move(id)),
      kind_(std::move(kind)),
      ctx_(std::move(ctx)),
      pause_version_(pause_version) {
  if (id_.empty()) return;
  auto store = core_->Store();
  log_ = eventlog::NewStreamWithConsumer(
      store.get(), "task/" + kind_, "info", [this](std::string_view text) { Sink(text); },
      [this](std::string_view line) { return Consume(line); });
}

Execution::~Execution() {
  if (log_) log_->Close();
}

void Execution::Message(std::string_view text) {
  std::lock_guard l(core_->mu);
  if (!core_->CurrentLocked(*this)) return;
  Job& job = core_->state;
  job.message = job.settings_saved ? "设置已保存，" + std::string(text) : std::string(text);
}

void Execution::SettingsSaved() {
  std::lock_guard l(core_->mu);
  if (core_->CurrentLocked(*this)) core_->state.settings_saved = true;
}

void Execution::SetSetupProgress(std::optional<SetupProgress> progress) {
  std::lock_guard l(core_->mu);
  if (!core_->CurrentLocked(*this)) return;
  core_->state.setup_progress = std::move(progress);
  progress_updated_ = core_->Now();
}

size_t Execution::Write(std::string_view data) {
  if (log_) log_->Write(data);
  return data.size();
}

proc::Writer Execution::Output() {
  return [self = shared_from_this()](std::string_view data) { self->Write(data); };
}

base::Error Execution::Run(proc::Command cmd) {
  cmd.out = proc::Sink::To(Output());
  cmd.err = proc::Sink::SameAsStdout();
  auto child = proc::Start(ctx_, std::move(cmd));
  if (!child) return child.error();
  return (*child)->Wait();
}

void Execution::Sink(std::string_view text) {
  std::lock_guard l(core_->mu);
  if (!core_->CurrentLocked(*this)) return;
  std::string& log = core_->state.log;
  log.append(text);
  if (log.size() > kMaxLogBytes) log.erase(0, log.size() - kMaxLogBytes);
}

bool Execution::Consume(std::string_view line) {
  if (!core_->options.parse_progress) return false;
  std::lock_guard l(core_->mu);
  if (!core_->CurrentLocked(*this) || !core_->state.setup_progress) return false;
  std::optional<SetupProgress> parsed = core_->options.parse_progress(line);
  if (!parsed) return false;
  const SetupProgress& cur = *core_->state.setup_progress;
  if (parsed->system.empty()) parsed->system = cur.system;
  const auto now = core_->Now();
  if (parsed->operation != "verify" && parsed->label == cur.label && parsed->total == cur.total &&
      parsed->received && cur.received && *parsed->received >= *cur.received && progress_updated_) {
    const auto elapsed = now - *progress_updated_;
    if (elapsed >= kMinSpeedInterval) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      parsed->bytes_per_second = static_cast<double>(*parsed->received - *cur.received) / seconds;
    } else {
      parsed->bytes_per_second = cur.bytes_per_second;
    }
  }
  progress_updated_ = now;
  core_->state.setup_progress = std::move(parsed);
  return line.starts_with("TOLV_");
}

void Execution::CloseLog() {
  if (log_) log_->Close();
}

// ---- Manager -------------------------------------------------------------------

Manager::Manager() : Manager(Options{}) {}

Manager::Manager(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}

Manager::~Manager() { Close(); }

base::Result<Job> Manager::Submit(Submission s) {
  Core& c = *core_;
  std::lock_guard l(c.mu);
  if (c.closed) return base::Fail(ErrServiceClosing());
  if (c.state.running) {
    if (s.kind == "stop" && c.state.kind == "stop") {
      if (s.after_success) c.after_success = std::move(s.after_success);
      return c.state;
    }
    if (s.kind != "stop") {
      return base::Fail(base::WithCause(ErrOperationBusy().message() + "：当前正在" +
                                            std::string(JobName(c.state.kind)) +
                                            "。请等待完成，或先停止当前操作。",
                                        ErrOperationBusy()));
    }
  }
  auto id = platform::RandomHex(6);
  if (!id) return base::Fail(id.error());
  if (s.pre_check) {
    if (base::Error err = s.pre_check()) return base::Fail(err);
  }
  c.ReapLocked();

  if (c.cancel) {
    if (c.cancel_by.empty() && !s.initiator.empty()) c.cancel_by = s.initiator;
    c.cancel();
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  c.cancel = cancel;
  c.after_success = std::move(s.after_success);

  Job old = c.state;
  if (old.canceled && old.canceled_by.empty() && !c.cancel_by.empty())
    old.canceled_by = c.cancel_by;
  c.cancel_by.clear();

  Job next;
  next.id = *id;
  next.kind = s.kind;
  next.target = s.target;
  next.initiator = s.initiator;
  next.running = true;
  next.message = "正在准备…";
  c.state = next;
  c.previous = c.Superseded(std::move(old), next);

  auto exec = std::make_shared<Execution>(core_, next.id, next.kind, ctx, s.pause_version);
  c.Log("info",
        s.initiator.empty() ? s.kind + " started" : s.kind + " started (" + s.initiator + ")");

  auto ended = std::make_shared<std::atomic<bool>>(false);
  c.workers.add();
  try {
    std::shared_ptr<Core> core = core_;
    c.tasks.push_back(Core::Task{std::jthread([core, exec, lock = s.lock, body = std::move(s.body),
                                               cancel, ended]() mutable {
                                   core->RunTask(exec, lock, body);
                                   // Every way out: the lock was released as RunTask returned; the
                                   // job's context ends, and the task counts itself out. What the
                                   // task holds goes first, so that a thread marked ended does
                                   // nothing more than return (it is joined under the manager's
                                   // mutex).
                                   exec.reset();
                                   body = nullptr;
                                   cancel();
                                   core->workers.done();
                                   ended->store(true);
                                 }),
                                 ended});
  } catch (const std::system_error& e) {
    c.workers.done();
    c.FinishLocked(exec, base::Error::New(std::string("cannot start the job: ") + e.what()));
    return c.state;
  }
  return next;
}

Job Manager::Snapshot() const {
  std::lock_guard l(core_->mu);
  return core_->state;
}

std::optional<Job> Manager::Find(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  std::lock_guard l(core_->mu);
  if (core_->state.id == id) return core_->state;
  if (core_->previous.id == id) return core_->previous;
  return std::nullopt;
}

bool Manager::Busy() const {
  std::lock_guard l(core_->mu);
  return core_->state.running;
}

std::shared_ptr<Execution> Manager::Active() const {
  std::lock_guard l(core_->mu);
  return core_->active;
}

std::shared_ptr<Execution> Manager::CurrentExecution() const {
  if (auto exec = Active()) return exec;
  return std::make_shared<Execution>(core_, "", "", base::Context::Background(), 0);
}

std::string Manager::CancelRunningBy(std::string_view initiator) {
  std::lock_guard l(core_->mu);
  Core& c = *core_;
  if (c.state.kind != "stop" && c.cancel) {
    if (!initiator.empty() && c.cancel_by.empty()) c.cancel_by = std::string(initiator);
    c.cancel();
  }
  return c.active ? c.active->id() : std::string();
}

void Manager::Close() {
  std::list<Core::Task> tasks;
  {
    std::lock_guard l(core_->mu);
    Core& c = *core_;
    c.closed = true;
    if (c.cancel) {
      if (c.cancel_by.empty()) c.cancel_by = "desktop";
      c.cancel();
    }
  }
  core_->workers.wait();
  {
    std::lock_guard l(core_->mu);
    tasks.swap(core_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace tolv::jobs
