#include "internal/service/workbench/handoff.h"

#include <utility>

#include "internal/hosts/controller/launcher.h"
#include "internal/guest/environment/rules.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

namespace {

// The launcher's body of POST /api/handoff and of the other launcher routes
// that only prove the controller token.
struct LauncherRequest {
  std::string token;
};

constexpr auto JsonFields(const LauncherRequest*) {
  return json::Fields(json::Field("token", &LauncherRequest::token));
}

}  // namespace

bool LauncherAuthenticated(const Server& s, web::ResponseWriter& w, web::Request& r) {
  LauncherRequest req;
  if (!webjson::ReadJSON(w, r, req)) return false;
  // ConstantTimeEqual compares every byte of equal-length texts.
  if (req.token.empty() || req.token.size() != s.token.size() ||
      !ConstantTimeEqual(req.token, s.token)) {
    web::Error(w, "Launcher refused", 401);
    return false;
  }
  return true;
}

base::Result<std::vector<std::string>> ControllerVMOwners(const std::string& profile,
                                                          guest::environment::Runtime& runtime) {
  if (!runtime.ContainerConfigured()) return hosts::controller::ControllerVMOwners(profile);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto state = runtime.ContainerStateOf(ctx);
  cancel();
  if (!state) return base::Fail(state.error());
  if (!state->running) return std::vector<std::string>{};
  return std::vector<std::string>{state->id + "/" + std::to_string(state->pid)};
}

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
  eventlog::Log("info", "controller", "handoff accepted");
  s.StartShutdown();
}

}  // namespace tolv::service::workbench

namespace tolv::service::workbench {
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
  guest::environment::HandoffFacts facts;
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
  // The terminal and phone areas answer from their own state; ask before
  // taking mu, so that no neighbour runs under the service's lock.
  facts.live_terminals = s.Terminals().HasLive();
  facts.phone_active = s.Phone().Conversations() > 0;

  std::optional<guest::environment::HandoffRefusal> refusal;
  {
    // The decision and the closing mark are one step under mu: no job can
    // be submitted between them.
    std::lock_guard lock(s.mu);
    facts.closing = s.ClosingLocked();
    facts.job_running = s.Jobs().Busy();
    facts.have_shutdown = static_cast<bool>(s.shutdown);
    refusal = guest::environment::DecideHandoff(facts);
    if (!refusal) s.MarkClosingLocked();
  }
  if (refusal) {
    op.unlock();
    web::Error(w, refusal->text, refusal->status);
    return;
  }
  if (check_owners) {
    if (base::Error err = s.ProxyCore().StopWindowsCore(s.profile)) {
      eventlog::Log("warn", "controller",
                    "handoff: stopping the proxy core failed: " + err.message());
      s.ClearClosing();
      op.unlock();
      web::Error(w, "代理尚未停止，未继续后台更新。", 409);
      return;
    }
  }
  WriteStopping(w);
  eventlog::Log("info", "controller", "handoff accepted");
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

}  // namespace tolv::service::workbench
