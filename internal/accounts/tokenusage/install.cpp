#include "internal/accounts/tokenusage/install.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/manager.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/accounts/tokenusage/usage.h"
#include "internal/accounts/workbenchaccount/epoch.h"
#include "internal/foundation/web/http.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestlink/link.h"

namespace tolv::accounts::tokenusage {

namespace {

// What the statistics need of the service.
Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  c.path = s.facts.profile + "/token-usage.json";
  c.available = [life, runtime] {
    // The runtime keeps the update state itself; asked before the lock.
    const bool update = runtime().GuestUpdateState().required;
    std::lock_guard lock(life->Lock());
    return life->ReadyLocked() && !life->ClosingLocked() && !update;
  };
  c.account_names = [hood] {
    std::map<std::string, std::string> out;
    std::shared_ptr<claudeaccounts::Accounts> accounts = hood->Find<claudeaccounts::Accounts>();
    if (!accounts) return out;
    std::lock_guard lock(accounts->manager().mu);
    auto list = accounts->Load();
    if (!list) return out;
    for (const claudeaccounts::ClaudeAccount& a : list->accounts) {
      if (a.source == "default") continue;
      out[claudeaccounts::GuestID(a)] = a.label.empty() ? "独立配置 " + a.id.substr(0, 6) : a.label;
    }
    return out;
  };
  c.wrap_as_work_user = [runtime](const std::string& line) {
    return runtime().WrapAsWorkUser(line);
  };
  c.guest_input = [runtime](const base::Context& ctx, const std::string& command,
                            std::string_view input, int64_t limit) {
    guest::environment::GuestOutput out = runtime().GuestInput(ctx, command, input, limit);
    return GuestReply{std::move(out.out), std::move(out.error)};
  };
  c.access = [hood] { return workbenchaccount::OpenAccountEpoch(*hood); };
  c.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return c;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto service = std::make_shared<Service>(CoreFor(s), [] {
    return CollectorCommand(CollectorProgram(), guest::guestlink::ShellQuote);
  });
  if (base::Error err = s.neighbours.Provide<Service>(service)) return err;
  s.routes.Handle("GET /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Get(w, r);
  });
  s.routes.Handle("POST /api/token-usage", [service](web::ResponseWriter& w, web::Request& r) {
    service->Mutate(w, r);
  });
  return {};
}

workbenchaccount::TokenUsagePass TokenUsageWatchPass(const serviceapi::Registry& hood) {
  std::shared_ptr<Service> service = hood.Find<Service>();
  if (!service) return {};
  return [service](const base::Context& ctx, const std::function<bool()>& busy) {
    service->WatchPass(ctx, busy);
  };
}

}  // namespace tolv::accounts::tokenusage
