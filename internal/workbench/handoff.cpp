#include "internal/workbench/handoff.h"

#include <utility>

#include "internal/diagnostics/store.h"
#include "internal/environment/rules.h"
#include "internal/workbench/control_files.h"
#include "internal/workbench/launcher.h"
#include "internal/workbench/neighbours.h"

namespace tolv::workbench {

bool Server::MarkClosing() {
  std::lock_guard lock(mu);
  return MarkClosingLocked();
}

bool Server::MarkClosingLocked() {
  if (closing_) return false;
  closing_ = true;
  return true;
}

void Server::ClearClosing() {
  std::lock_guard lock(mu);
  closing_ = false;
}

void Server::StartShutdown() {
  std::function<void()> op = shutdown;
  if (!op) return;
  std::lock_guard lock(shutdown_tasks_mu_);
  shutdown_tasks_.emplace_back([op = std::move(op)] { op(); });
}

void Server::JoinShutdownTasks() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(shutdown_tasks_mu_);
    tasks.swap(shutdown_tasks_);
  }
  for (auto& t : tasks) t.join();
}

void HandleHandoff(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (!LauncherAuthenticated(s, w, r)) return;
  if (!s.shutdown) {
    web::Error(w, "后台尚未准备好交接。", 409);
    return;
  }
  // The mark comes first, so that every later request and hand-over is
  // refused while this reply goes out.
  if (!s.MarkClosing()) {
    web::Error(w, ErrServiceClosing().message(), 503);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(kStoppingReply.size()));
  w.WriteHeader(200);
  (void)w.Write(kStoppingReply);
  (void)w.Flush();
  diagnostics::Log("info", "controller", "handoff accepted");
  s.StartShutdown();
}

}  // namespace tolv::workbench

namespace tolv::workbench {
namespace {

// Answers the hand-over's acceptance: exactly the 18 bytes, flushed before
// the shutdown starts.
void WriteStopping(web::ResponseWriter& w) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(kStoppingReply.size()));
  w.WriteHeader(200);
  (void)w.Write(kStoppingReply);
  (void)w.Flush();
}

void Decide(Server& s, web::ResponseWriter& w, bool check_owners, const std::string& owner) {
  std::unique_lock op(s.op, std::adopt_lock);
  environment::HandoffFacts facts;
  facts.check_owners = check_owners;
  facts.expected_owner = owner;
  if (check_owners) {
    auto owners = ControllerVMOwners(s.profile, s.Runtime());
    if (owners) {
      facts.owners = std::move(*owners);
    } else {
      facts.owners_failed = true;
    }
  }
  const Neighbours& n = s.Neighbourhood();
  // The terminal and phone areas answer from their own state; ask before
  // taking mu, so that no neighbour runs under the service's lock.
  facts.live_terminals = n.areas.has_live_terminals && n.areas.has_live_terminals();
  facts.phone_active = n.areas.phone_conversations && n.areas.phone_conversations() > 0;

  std::optional<environment::HandoffRefusal> refusal;
  {
    // The decision and the closing mark are one step under mu: no job can
    // be submitted between them.
    std::lock_guard lock(s.mu);
    facts.closing = s.ClosingLocked();
    facts.job_running = s.Jobs().Busy();
    facts.have_shutdown = static_cast<bool>(s.shutdown);
    refusal = environment::DecideHandoff(facts);
    if (!refusal) s.MarkClosingLocked();
  }
  if (refusal) {
    op.unlock();
    web::Error(w, refusal->text, refusal->status);
    return;
  }
  if (check_owners && n.network.stop_windows_core) {
    if (base::Error err = n.network.stop_windows_core(s.profile)) {
      diagnostics::Log("warn", "controller",
                       "handoff: stopping the proxy core failed: " + err.message());
      s.ClearClosing();
      op.unlock();
      web::Error(w, "代理尚未停止，未继续后台更新。", 409);
      return;
    }
  }
  WriteStopping(w);
  diagnostics::Log("info", "controller", "handoff accepted");
  op.unlock();
  s.StartShutdown();
}

}  // namespace

void HandoffWithVMOwnerLocked(Server& s, web::ResponseWriter& w, const std::string& owner) {
  Decide(s, w, true, owner);
}

void HandoffPreservingVMLocked(Server& s, web::ResponseWriter& w) { Decide(s, w, false, ""); }

void HandleFullHandoff(Server& s, web::ResponseWriter& w, web::Request& r) {
  if (!LauncherAuthenticated(s, w, r)) return;
  if (!s.op.try_lock()) {
    web::Error(w, "后台正在执行其他操作。", 409);
    return;
  }
  HandoffWithVMOwnerLocked(s, w, "");
}

}  // namespace tolv::workbench
