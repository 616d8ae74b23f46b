#include "internal/accounts/claudeaccounts/install.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/routes.h"
#include "internal/accounts/workbenchaccount/epoch.h"
#include "internal/agents/conversations/area.h"
#include "internal/agents/terminals/host_cli.h"
#include "internal/agents/terminals/session.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/foundation/serviceapi/environment.h"
#include "internal/foundation/web/http.h"
#include "internal/guest/environment/runtime.h"
#include "internal/network/accountnet/install.h"
#include "internal/network/gate/gate.h"

namespace tolv::accounts::claudeaccounts {

namespace {

// The terminals' side of the accounts: the terminal table, the host command
// line's uses and the conversations' running turns, looked up when asked.
void FillTerminals(const serviceapi::Registry* hood, Core& c) {
  // The running phone turns and the host command line's uses that name an
  // account.
  c.active_account_runs = [hood] {
    std::map<std::string, int> runs;
    if (std::shared_ptr<agents::terminals::HostCLIUses> uses =
            hood->Find<agents::terminals::HostCLIUses>())
      runs = uses->AccountRuns();
    if (std::shared_ptr<agents::conversations::Area> area = hood->Find<agents::conversations::Area>()) {
      for (const auto& [id, n] : area->store().ActiveAccounts())
        if (!id.empty()) runs[id] += n;
    }
    return runs;
  };
  c.terminals = [hood] {
    std::vector<TerminalSummary> out;
    std::shared_ptr<agents::terminals::Manager> m = hood->Find<agents::terminals::Manager>();
    if (!m) return out;
    for (const auto& t : m->Sessions())
      out.push_back({t->spec().kind, t->spec().claude_account_id, t->closed()});
    return out;
  };
  // The first open terminal of the account decides.
  c.existing_claude_login = [hood](std::string_view id) -> base::Result<bool> {
    std::shared_ptr<agents::terminals::Manager> m = hood->Find<agents::terminals::Manager>();
    if (!m) return false;
    for (const auto& t : m->Sessions()) {
      if (t->closed() || t->spec().claude_account_id != id) continue;
      if (t->spec().kind == "claude-login") return true;
      return base::Fail(std::string("请先结束此账号的登录或运行中的终端，再更改登录身份"));
    }
    return false;
  };
}

}  // namespace

Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* env = &s.environment;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  c.profile = s.facts.profile;
  c.begin_activity = [life](const base::Context& parent) -> base::Result<Activity> {
    auto activity = life->BeginActivity(parent);
    if (!activity) return std::unexpected(activity.error());
    return Activity{activity->ctx, std::move(activity->end)};
  };
  c.lifetime = [life] { return life->Context(); };
  c.access = [hood] { return workbenchaccount::OpenAccountEpoch(*hood); };
  c.flags = [life, hood, runtime] {
    StateFlags f;
    // The runtime and the gate keep these themselves; asked before the lock.
    f.guest_update_required = runtime().GuestUpdateState().required;
    if (std::shared_ptr<network::gate::Gate> gate = hood->Find<network::gate::Gate>()) {
      f.network_paused = gate->NetworkPaused();
    } else {
      f.network_paused = network::gate::AbsentGate().NetworkPaused();
    }
    std::lock_guard lock(life->Lock());
    f.ready = life->ReadyLocked();
    f.closing = life->ClosingLocked();
    return f;
  };
  c.try_op = [life]() -> std::optional<Release> {
    if (!life->OperationLock().try_lock()) return std::nullopt;
    return Release([life] { life->OperationLock().unlock(); });
  };
  c.wait_op = [life](const base::Context& ctx) -> std::optional<Release> {
    // The operation lock is a plain mutex: tried until ctx ends.
    while (!life->OperationLock().try_lock()) {
      if (base::SleepFor(ctx, std::chrono::milliseconds(20))) continue;
      return std::nullopt;
    }
    return Release([life] { life->OperationLock().unlock(); });
  };
  c.bump_desktop_catalog_revision = [env] { env->RaiseDesktopCatalogRevision(); };
  c.vm_running = [life, runtime] { return runtime().VMRunning(life->Context()); };
  c.container_configured = [runtime] { return runtime().ContainerConfigured(); };
  c.guest = [runtime](const base::Context& ctx, const std::string& script) {
    return runtime().Guest(ctx, script);
  };
  c.wrap_as_work_user = [runtime](const std::string& line) { return runtime().WrapAsWorkUser(line); };
  c.ssh_target = [runtime] { return runtime().SSHTarget(); };
  c.ssh_command = [runtime](const std::vector<std::string>& args) {
    return runtime().SSHCommand(args);
  };
  // The terminal table and the account networks; the gate client keeps
  // its absent form until its area arrives.
  c.change_account_desktop = [hood](const base::Context& ctx, std::string_view instance,
                                    std::string_view action, const ClaudeAccount& account) -> base::Error {
    std::shared_ptr<desktop::claudedesktop::Desktops> area = hood->Find<desktop::claudedesktop::Desktops>();
    if (!area) return base::Error::New("Desktop 操作失败，请确认已安装 Claude Desktop 并检查客机服务");
    return area->ChangeAccountDesktop(ctx, std::string(instance), action, account);
  };
  FillTerminals(hood, c);
  network::accountnet::FillClaudeAccountNetworks(*hood, c);
  return c;
}

base::Error Install(serviceapi::Service& s) {
  auto accounts = std::make_shared<Accounts>(CoreFor(s));
  if (base::Error err = s.neighbours.Provide<Accounts>(accounts)) return err;
  auto routes = std::make_shared<Routes>(accounts);
  auto bind = [routes](auto method) { return serviceapi::Bind(routes, method); };
  s.routes.Handle("GET /api/claude-accounts", bind(&Routes::List));
  s.routes.Handle("POST /api/claude-accounts", bind(&Routes::Mutate));
  s.routes.Handle("POST /api/claude-account-browsers", bind(&Routes::NewAccountBrowser));
  return {};
}

}  // namespace tolv::accounts::claudeaccounts
