#include "internal/workbench/handoff.h"

#include <utility>

#include "internal/diagnostics/store.h"
#include "internal/workbench/control_files.h"

namespace tolv::workbench {

bool Server::MarkClosing() {
  std::lock_guard lock(mu);
  if (closing_) return false;
  closing_ = true;
  return true;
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
