#include "internal/service/workbench/handover_wiring.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

namespace {
// A login reading of the hand-over runs while it holds the operation lock:
// a guest that does not answer cannot keep it longer than this.
constexpr std::chrono::seconds kProbeLimit{20};
}  // namespace

agents::conversations::HandoverCore HandoverCoreFor(Server& s) {
  Server* sp = &s;
  agents::conversations::HandoverCore c;
  c.ready = [sp] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return false;
    const accounts::claudeaccounts::StateFlags f = accounts->Flags();
    return f.ready && !f.closing && !f.guest_update_required;
  };
  c.load = [sp](const agents::conversations::AccountSelection& a)
      -> base::Result<agents::conversations::HandoverRegistry> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return agents::conversations::HandoverRegistry{};
    auto facts = accounts->LoadHandoverFacts({a.ID, a.GuestID, a.Subject});
    if (!facts) return base::Fail(facts.error());
    agents::conversations::HandoverRegistry reg;
    reg.found = facts->found;
    reg.label = facts->label;
    reg.exhausted = facts->exhausted;
    reg.default_policy = facts->default_policy;
    for (const accounts::claudeaccounts::ClaudeAccount& t : facts->candidates)
      reg.candidates.push_back(
          {t.id, t.label, accounts::claudeaccounts::GuestID(t), accounts::claudeaccounts::Subject(t)});
    return reg;
  };
  c.probe_login = [sp](const base::Context& ctx,
                       const std::string& profile) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeClaude(bounded, profile);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.probe_code_login = [sp](const base::Context& ctx, const std::string& profile,
                            const std::string& account_id) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeCodeLogin(bounded, profile, account_id);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.pick = [sp](const std::vector<std::string>& ids) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    return accounts ? accounts->PickHandoverTarget(ids) : std::string();
  };
  c.refresh_usage = [sp](const base::Context& ctx, const std::string& id) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->registry.Find<accounts::claudeaccounts::Accounts>();
    if (!accounts) return;
    accounts::claudeaccounts::ClaudeAccountInput in;
    in.action = "refresh";
    in.id = id;
    (void)accounts->RefreshClaudeUsage(ctx, in);
  };
  c.with_epoch = [](const base::Context& parent, const base::Context& epoch) {
    return base::WithValue(parent, AccountEpochKey(), epoch);
  };
  return c;
}

void RegisterHandoverRoutes(Server& s, RouteTable& table) {
  std::shared_ptr<agents::conversations::Handover> handover;
  if (std::shared_ptr<agents::conversations::Area> area = s.conversations_area) {
    handover = std::make_shared<agents::conversations::Handover>(area, HandoverCoreFor(s));
    std::weak_ptr<agents::conversations::Handover> weak = handover;
    area->on_claude_terminal = [weak](std::shared_ptr<agents::conversations::StartupTerminal> t,
                                      const std::string& id) {
      if (std::shared_ptr<agents::conversations::Handover> h = weak.lock()) h->Monitor(std::move(t), id);
    };
  }
  auto route = [handover](web::ResponseWriter& w, web::Request& r) {
    if (!handover) return web::NotFound(w);
    handover->Route(w, r);
  };
  table.HandleFunc("POST /api/cli/sessions/{id}/account", route);
  table.HandleFunc("POST /api/mobile/cli/sessions/{id}/account", route);
}

}  // namespace tolv::service::workbench
