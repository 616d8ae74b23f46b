#include "internal/service/workbench/token_usage_wiring.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestlink/link.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/claude_accounts_wiring.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

accounts::tokenusage::Core TokenUsageCoreFor(Server& s) {
  Server* sp = &s;
  accounts::tokenusage::Core c;
  c.path = s.profile + "/token-usage.json";
  c.available = [sp] {
    // The runtime keeps the update state itself; asked before mu.
    const bool update = sp->Runtime().GuestUpdateState().required;
    std::lock_guard lock(sp->mu);
    return sp->ready && !sp->ClosingLocked() && !update;
  };
  c.account_names = [sp] {
    std::map<std::string, std::string> out;
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    if (!accounts) return out;
    std::lock_guard lock(accounts->manager().mu);
    auto list = accounts->Load();
    if (!list) return out;
    for (const accounts::claudeaccounts::ClaudeAccount& a : list->accounts) {
      if (a.source == "default") continue;
      out[accounts::claudeaccounts::GuestID(a)] = a.label.empty() ? "独立配置 " + a.id.substr(0, 6) : a.label;
    }
    return out;
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.guest_input = [sp](const base::Context& ctx, const std::string& command,
                       std::string_view input, int64_t limit) {
    guest::environment::GuestOutput out = sp->Runtime().GuestInput(ctx, command, input, limit);
    return accounts::tokenusage::GuestReply{std::move(out.out), std::move(out.error)};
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
  auto service = std::make_shared<accounts::tokenusage::Service>(TokenUsageCoreFor(s), [] {
    return accounts::tokenusage::CollectorCommand(accounts::tokenusage::CollectorProgram(), guest::guestlink::ShellQuote);
  });
  s.token_usage = service;
  table.HandleFunc("GET /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Get(w, r);
  });
  table.HandleFunc("POST /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Mutate(w, r);
  });
}

accounts::workbenchaccount::TokenUsagePass TokenUsageWatchPass(Server& s) {
  std::shared_ptr<accounts::tokenusage::Service> service = s.token_usage;
  if (!service) return {};
  return [service](const base::Context& ctx, const std::function<bool()>& busy) {
    service->WatchPass(ctx, busy);
  };
}

}  // namespace tolv::service::workbench
