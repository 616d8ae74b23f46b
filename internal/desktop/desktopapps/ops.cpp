/*
 * Runs the open or close action of a desktop application on its own thread and keeps its progress
 * and last error for later queries. Start checks the service's running job, takes an activity,
 * records the operation under the application's id and launches Task, which runs the action and
 * stores the outcome. Snap reads that record, and the cancel methods signal its context. The mutex
 * mu_ guards the shared records, so the waits and joins that depend on Task happen without holding
 * it.
 */
#include "internal/desktop/desktopapps/ops.h"

#include <condition_variable>
#include <set>
#include <utility>

#include "internal/foundation/jobs/job.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/usererror/usererror.h"

namespace tolv::desktop::desktopapps {

namespace {

constexpr std::string_view kClosing = "后台正在更新，请重新打开 Tolv。";
constexpr std::string_view kAdvice = "仍无法处理时，在设置中导出诊断包，并附上出错时正在执行的操作。";

// Jobs an application may open or close beside.
bool Compatible(std::string_view kind) {
  static const std::set<std::string_view> kinds = {
      "proxy", "safety", "project", "proxy-update", "proxy-network", "network-recovery",
      "environment-tools", "tailscale-install", "claude-desktop-install", "claude-desktop-update",
      "claude-desktop-start", "claude-desktop-stop", "desktop-instance-start", "desktop-instance-stop"};
  return kinds.contains(kind);
}

// With the "desktop-app-" start and stop kinds absent here, only these three let another
// application's operation pass beside them in Start.
bool Maintenance(std::string_view kind) {
  return kind == "desktop-app-install" || kind == "desktop-app-update" || kind == "desktop-app-remove";
}

std::string Progress(std::string_view action, std::string_view title) {
  return std::string(action == "start" ? "正在打开 " : "正在关闭 ") + std::string(title) + "…";
}

}  // namespace

Ops::~Ops() {
  // Closing first stops Start from adding threads after the swap below and cancels running
  // operations, so the joins need only wait for them to return.
  Close();
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    // Task locks mu_ to record its result; joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (Thread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

Ops::Started Ops::Start(const std::string& action, Run run, const desktopAppTarget& t) {
  const std::string target = t.plugin + "/" + t.app.id;
  const std::string& title = t.app.title;
  Started out;
  if (core_.running_job) {
    OpsCore::RunningJob job = core_.running_job();
    // An update of "p/a" lets "p/b" open but refuses "p/a" with 409. A maintenance job with an
    // empty target blocks every application, as there is nothing to compare.
    const bool passes = !job.running || Compatible(job.kind) ||
                        (Maintenance(job.kind) && !job.target.empty() && job.target != target);
    if (!passes) {
      out.status = 409;
      if (job.target == target && job.kind.starts_with("desktop-app-")) {
        out.error = title + " 正在进行维护操作，请稍候";
      } else {
        out.error = "另一个操作仍在进行，请稍候：当前正在" + std::string(jobs::JobName(job.kind)) +
                    "。请等待完成，或先停止当前操作。";
      }
      return out;
    }
  }
  // From here on a successful activity must be ended exactly once: by each early return below,
  // after unlocking, or by Task.
  if (!core_.begin_activity) return {503, {}, std::string(kClosing)};
  auto activity = core_.begin_activity();
  if (!activity) return {503, {}, activity.error().message()};
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    activity->end();
    return {503, {}, std::string(kClosing)};
  }
  auto it = ops_.find(t.id);
  if (it != ops_.end() && it->second->running) {
    const std::shared_ptr<Op>& running = it->second;
    if (running->action != action) {
      out.status = 409;
      out.error = title + (running->action == "stop" ? " 正在关闭，请稍候" : " 正在打开，请稍候");
      lock.unlock();
      activity->end();
      return out;
    }
    // A repeated request for the same action joins the running operation: it gets the existing id
    // and message, and its own run is dropped.
    out.reply = {running->id, "desktop-app-" + running->action, target, true, running->message, true};
    lock.unlock();
    activity->end();
    return out;
  }
  auto op = std::make_shared<Op>();
  op->id = core_.new_id ? core_.new_id() : platform::RandomToken().substr(0, 12);
  op->action = action;
  op->running = true;
  op->message = Progress(action, title);
  auto [ctx, cancel] = base::WithCancel(activity->ctx);
  op->cancel = cancel;
  op->done_mu = std::make_shared<std::pair<std::mutex, bool>>();
  op->done = std::make_shared<std::condition_variable>();
  // Replaces the finished record, and its error with it. It must be in place before the thread
  // starts, because Task looks itself up here.
  ops_[t.id] = op;
  out.reply = {op->id, "desktop-app-" + action, target, true, op->message, true};
  std::vector<Thread> finished;
  for (auto t_it = threads_.begin(); t_it != threads_.end();) {
    // A set flag means the thread has nothing left to do but return, so the join after unlocking
    // is brief.
    if (t_it->ended->load()) {
      finished.push_back(std::move(*t_it));
      t_it = threads_.erase(t_it);
    } else {
      ++t_it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(
      Thread{std::thread(&Ops::Task, this, t.id, op, std::move(run), ctx, activity->end, ended), ended});
  lock.unlock();
  for (Thread& f : finished) f.thread.join();
  return out;
}

void Ops::Task(std::string instance, std::shared_ptr<Op> op, Run run, base::Context ctx,
               std::function<void()> end, std::shared_ptr<std::atomic<bool>> ended) {
  base::Error err = run(ctx);
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = ops_.find(instance);
    if (it != ops_.end() && it->second == op) {
      op->running = false;
      cancel = std::move(op->cancel);
      op->cancel = nullptr;
      op->message.clear();
      // An error that comes after cancellation is dropped, not shown. This test must precede the
      // cancel() call below, which would make the context count as done.
      if (err && !ctx.done()) {
        const std::string operation(jobs::JobName("desktop-app-" + op->action));
        // A user failure already says what happened in its own words.
        const bool said = dynamic_cast<const usererror::Failure*>(err.node()) != nullptr;
        op->err = said ? err.message() : usererror::Display(operation, err, kAdvice).message();
        if (core_.log) core_.log("error", "desktop-app", instance + " " + op->action + ": " + err.message());
      } else {
        op->err.clear();
      }
    } else {
      cancel = op->cancel;
    }
  }
  if (cancel) cancel();
  {
    std::lock_guard lock(op->done_mu->first);
    // Set under the same mutex the waiter checks it with, so the notification cannot slip between
    // its check and its sleep.
    op->done_mu->second = true;
  }
  op->done->notify_all();
  if (end) end();
  // Stays last: once it is set, Start may take this thread for joining.
  ended->store(true);
}

Ops::Snapshot Ops::Snap(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) return {};
  const Op& op = *it->second;
  // While running, only action and message are given; afterwards, only the error, empty on success
  // or cancellation.
  if (op.running) return {true, op.action, op.message, ""};
  return {false, "", "", op.err};
}

void Ops::ClearError(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(id);
  if (it != ops_.end() && !it->second->running) it->second->err.clear();
}

void Ops::CancelAndWait(const std::string& id) {
  std::shared_ptr<Op> op;
  {
    std::lock_guard lock(mu_);
    auto it = ops_.find(id);
    if (it == ops_.end()) return;
    op = it->second;
    if (!op->running) {
      op->err.clear();
      return;
    }
    if (op->cancel) op->cancel();
  }
  {
    // Waits without mu_, which Task needs to finish. Cancellation is only a signal, so this lasts
    // until run returns; calling it from inside that run would wait on itself.
    std::unique_lock wait(op->done_mu->first);
    op->done->wait(wait, [&] { return op->done_mu->second; });
  }
  std::lock_guard lock(mu_);
  op->err.clear();
}

void Ops::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, op] : ops_) {
    if (op->running) {
      if (op->cancel) op->cancel();
    } else {
      op->err.clear();
    }
  }
}

void Ops::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, op] : ops_) {
    if (op->running && op->cancel) op->cancel();
  }
}

}  // namespace tolv::desktop::desktopapps
