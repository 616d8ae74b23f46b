/*
 * Repeats an inspection on a thread bound to one account epoch. Refresh decides from the epoch and
 * the live shells whether that thread should run, and Stop and the destructor cancel and join it.
 */
#include "internal/agents/terminals/login_watch.h"

#include <utility>

namespace tolv::agents::terminals {

ShellLoginWatch::ShellLoginWatch(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.wait) {
    deps_.wait = [](const base::Context& ctx, std::chrono::nanoseconds d) {
      return !ctx.wait_for(d);
    };
  }
}

ShellLoginWatch::~ShellLoginWatch() { Stop(); }

bool ShellLoginWatch::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void ShellLoginWatch::Refresh() {
  std::optional<base::Context> epoch = deps_.epoch();
  const bool wanted = epoch && !epoch->done() && deps_.live_shell();
  std::unique_lock lock(mu_);
  // A watch bound to another epoch's state is stopped and replaced, not kept.
  if (wanted && running_ && bound_ == epoch->state()) return;
  StopLocked(lock);
  if (!wanted) return;
  auto [ctx, cancel] = base::WithCancel(*epoch);
  cancel_ = cancel;
  bound_ = epoch->state();
  running_ = true;
  task_ = std::thread([this, ctx = ctx] { Run(ctx); });
}

void ShellLoginWatch::Stop() {
  std::unique_lock lock(mu_);
  StopLocked(lock);
}

void ShellLoginWatch::StopLocked(std::unique_lock<std::mutex>& lock) {
  if (cancel_) cancel_();
  cancel_ = nullptr;
  std::thread task = std::move(task_);
  bound_.reset();
  // Released for the join because Run takes this mutex at its end; joining with it held would
  // deadlock.
  lock.unlock();
  if (task.joinable()) task.join();
  lock.lock();
}

void ShellLoginWatch::Run(base::Context ctx) {
  // The wait comes first, so the first inspection happens one full period after the start.
  while (deps_.wait(ctx, kShellLoginPeriod)) {
    if (!deps_.live_shell()) break;
    deps_.inspect(ctx);
  }
  // Ended by its epoch, a stop or the last shell's end; a later Refresh
  // starts a new one.
  std::lock_guard lock(mu_);
  running_ = false;
}

}  // namespace tolv::agents::terminals
