/*
 * Connects the token usage service to the running server. Callbacks read the server's state at the
 * moment of each call, one service built on them answers both HTTP methods, and the background
 * pass works on that same service through the pointer stored at registration. The callbacks hold a
 * plain pointer to the server, so the server must outlive the service and every copy of the
 * callbacks.
 */
#include "internal/workbench/token_usage_wiring.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/claudeaccounts/accounts.h"
#include "internal/claudeaccounts/manager.h"
#include "internal/claudeaccounts/registry.h"
#include "internal/environment/runtime.h"
#include "internal/guestlink/link.h"
#include "internal/web/http.h"
#include "internal/workbench/claude_accounts_wiring.h"
#include "internal/workbench/routes.h"

namespace tolv::workbench {

tokenusage::Core TokenUsageCoreFor(Server& s) {
  Server* sp = &s;
  tokenusage::Core c;
  c.path = s.profile + "/token-usage.json";
  c.available = [sp] {
    // The runtime keeps the update state itself; asked before mu.
    const bool update = sp->Runtime().GuestUpdateState().required;
    // ClosingLocked runs with mu held, so readiness and closing are read as one consistent state.
    std::lock_guard lock(sp->mu);
    return sp->ready && !sp->ClosingLocked() && !update;
  };
  c.account_names = [sp] {
    std::map<std::string, std::string> out;
    std::shared_ptr<claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return out;
    // The manager's mutex is held across Load and the loop. With no accounts object or a failed
    // load the map stays empty.
    std::lock_guard lock(accounts->manager().mu);
    auto list = accounts->Load();
    if (!list) return out;
    for (const claudeaccounts::ClaudeAccount& a : list->accounts) {
      if (a.source == "default") continue;
      // An account without a label is named after the first six characters of its id: "a1b2c3d4"
      // gives "独立配置 a1b2c3". A shorter id is used whole.
      out[claudeaccounts::GuestID(a)] = a.label.empty() ? "独立配置 " + a.id.substr(0, 6) : a.label;
    }
    return out;
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.guest_input = [sp](const base::Context& ctx, const std::string& command,
                       std::string_view input, int64_t limit) {
    environment::GuestOutput out = sp->Runtime().GuestInput(ctx, command, input, limit);
    return tokenusage::GuestReply{std::move(out.out), std::move(out.error)};
  };
  c.access = [sp] { return OpenAccountEpoch(*sp); };
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return c;
}

void RegisterTokenUsageRoutes(Server& s, RouteTable& table) {
  auto service = std::make_shared<tokenusage::Service>(TokenUsageCoreFor(s), [] {
    return tokenusage::CollectorCommand(tokenusage::CollectorProgram(), guestlink::ShellQuote);
  });
  // Kept on the server as well as in the handlers, so TokenUsageWatchPass finds the same instance.
  s.token_usage = service;
  table.HandleFunc("GET /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Get(w, r);
  });
  table.HandleFunc("POST /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Mutate(w, r);
  });
}

account::TokenUsagePass TokenUsageWatchPass(Server& s) {
  std::shared_ptr<tokenusage::Service> service = s.token_usage;
  if (!service) return {};
  // The pass holds its own reference, so the service stays alive even if the server's pointer is
  // reset.
  return [service](const base::Context& ctx, const std::function<bool()>& busy) {
    service->WatchPass(ctx, busy);
  };
}

}  // namespace tolv::workbench
