#include "internal/agents/conversations/install.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/agents/conversations/area.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/web/http.h"

namespace tolv::agents::conversations {

namespace {
// A login reading of the hand-over runs while it holds the operation lock:
// a guest that does not answer cannot keep it longer than this.
constexpr std::chrono::seconds kProbeLimit{20};
}  // namespace

HandoverCore HandoverCoreFor(const serviceapi::Registry& hood) {
  const serviceapi::Registry* h = &hood;
  auto claude_accounts = [h] { return h->Find<accounts::claudeaccounts::Accounts>(); };
  HandoverCore c;
  c.ready = [claude_accounts] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return false;
    const accounts::claudeaccounts::StateFlags f = accounts->Flags();
    return f.ready && !f.closing && !f.guest_update_required;
  };
  c.load = [claude_accounts](const AccountSelection& a) -> base::Result<HandoverRegistry> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return HandoverRegistry{};
    auto facts = accounts->LoadHandoverFacts({a.ID, a.GuestID, a.Subject});
    if (!facts) return base::Fail(facts.error());
    HandoverRegistry reg;
    reg.found = facts->found;
    reg.label = facts->label;
    reg.exhausted = facts->exhausted;
    reg.default_policy = facts->default_policy;
    for (const accounts::claudeaccounts::ClaudeAccount& t : facts->candidates)
      reg.candidates.push_back(
          {t.id, t.label, accounts::claudeaccounts::GuestID(t), accounts::claudeaccounts::Subject(t)});
    return reg;
  };
  c.probe_login = [claude_accounts](const base::Context& ctx,
                                    const std::string& profile) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeClaude(bounded, profile);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.probe_code_login = [claude_accounts](const base::Context& ctx, const std::string& profile,
                                         const std::string& account_id) -> base::Result<std::string> {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return base::Fail(std::string("环境尚未就绪"));
    auto [bounded, cancel] = base::WithTimeout(ctx, kProbeLimit);
    auto reading = accounts->ProbeCodeLogin(bounded, profile, account_id);
    cancel();
    if (!reading) return base::Fail(reading.error());
    return reading->Subject();
  };
  c.pick = [claude_accounts](const std::vector<std::string>& ids) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    return accounts ? accounts->PickHandoverTarget(ids) : std::string();
  };
  c.refresh_usage = [claude_accounts](const base::Context& ctx, const std::string& id) {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = claude_accounts();
    if (!accounts) return;
    accounts::claudeaccounts::ClaudeAccountInput in;
    in.action = "refresh";
    in.id = id;
    (void)accounts->RefreshClaudeUsage(ctx, in);
  };
  c.with_epoch = [](const base::Context& parent, const base::Context& epoch) {
    return serviceapi::WithAccountEpoch(parent, epoch);
  };
  return c;
}

base::Error InstallHandover(serviceapi::Service& s) {
  // The conversations area is made before the hand-over installs (the
  // list's order); only a full service has one.
  std::shared_ptr<Handover> handover;
  if (std::shared_ptr<Area> area = s.neighbours.Find<Area>()) {
    handover = std::make_shared<Handover>(area, HandoverCoreFor(s.neighbours));
    std::weak_ptr<Handover> weak = handover;
    area->on_claude_terminal = [weak](std::shared_ptr<StartupTerminal> t, const std::string& id) {
      if (std::shared_ptr<Handover> h = weak.lock()) h->Monitor(std::move(t), id);
    };
  }
  auto route = [handover](web::ResponseWriter& w, web::Request& r) {
    if (!handover) return web::NotFound(w);
    handover->Route(w, r);
  };
  s.routes.Handle("POST /api/cli/sessions/{id}/account", route);
  s.routes.Handle("POST /api/mobile/cli/sessions/{id}/account", route);
  return {};
}

}  // namespace tolv::agents::conversations
