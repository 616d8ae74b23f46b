/*
 * Builds the account area's view of the service and maps its three routes. The callbacks ask the
 * Server when they are called, so readiness, account access and the desktop area are those of that
 * moment, and two helpers fill in the terminals and the account networks. They hold a plain Server
 * pointer, so the Server must outlive the accounts stored in it and the handlers, which share one
 * Routes object.
 */
#include "internal/service/workbench/claude_accounts_wiring.h"

#include <memory>
#include <optional>
#include <string>

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/routes.h"
#include "internal/desktop/claudedesktop/claudedesktop.h"
#include "internal/network/gate/gate.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/account_network_wiring.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/terminals_wiring.h"

namespace tolv::service::workbench {

// Gives the context of the account's current access, or nullopt when the service has no account
// object, access is closed, or no context came with it.
std::optional<base::Context> OpenAccountEpoch(Server& s) {
  // Takes only the account's own state lock.
  std::shared_ptr<Account> account = s.AccountObject();
  if (!account) return std::nullopt;
  auto [epoch, open] = account->AccessForService();
  if (!open || !epoch) return std::nullopt;
  return *epoch;
}

accounts::claudeaccounts::Core ClaudeAccountsCoreFor(Server& s) {
  Server* sp = &s;
  accounts::claudeaccounts::Core c;
  c.profile = s.profile;
  c.begin_activity =
      [sp](const base::Context& parent) -> base::Result<accounts::claudeaccounts::Activity> {
    auto activity = sp->BeginActivity(parent);
    if (!activity) return std::unexpected(activity.error());
    // The end function is moved out with the context, so ending the activity becomes the
    // receiver's duty.
    return accounts::claudeaccounts::Activity{activity->ctx, std::move(activity->end)};
  };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.access = [sp] { return OpenAccountEpoch(*sp); };
  c.flags = [sp] {
    accounts::claudeaccounts::StateFlags f;
    // The runtime and the gate keep these themselves; asked before mu.
    f.guest_update_required = sp->Runtime().GuestUpdateState().required;
    f.network_paused = sp->Gate().NetworkPaused();
    // Taken only for the last two flags, so ready and closing belong to the same moment; the two
    // flags above may be slightly older.
    std::lock_guard lock(sp->mu);
    f.ready = sp->ready;
    f.closing = sp->ClosingLocked();
    return f;
  };
  c.try_op = [sp]() -> std::optional<accounts::claudeaccounts::Release> {
    if (!sp->op.try_lock()) return std::nullopt;
    return accounts::claudeaccounts::Release([sp] { sp->op.unlock(); });
  };
  // Waits for the operation lock in steps of 20 ms and gives nullopt when a pause is cut short.
  // The lock is tried before ctx is looked at, so a free lock is taken even if ctx has already
  // ended.
  c.wait_op = [sp](const base::Context& ctx) -> std::optional<accounts::claudeaccounts::Release> {
    // The operation lock is a plain mutex: tried until ctx ends.
    while (!sp->op.try_lock()) {
      if (base::SleepFor(ctx, std::chrono::milliseconds(20))) continue;
      return std::nullopt;
    }
    return accounts::claudeaccounts::Release([sp] { sp->op.unlock(); });
  };
  // An atomic increment, so it needs no lock and no update is lost between threads.
  c.bump_desktop_catalog_revision = [sp] { sp->desktop_catalog_revision.fetch_add(1); };
  c.vm_running = [sp] { return sp->Runtime().VMRunning(sp->LifetimeContext()); };
  c.container_configured = [sp] { return sp->Runtime().ContainerConfigured(); };
  c.guest = [sp](const base::Context& ctx, const std::string& script) {
    return sp->Runtime().Guest(ctx, script);
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.ssh_target = [sp] { return sp->Runtime().SSHTarget(); };
  c.ssh_command = [sp](const std::vector<std::string>& args) {
    return sp->Runtime().SSHCommand(args);
  };
  // The terminal table and the account networks; the gate client keeps
  // its absent form until its area arrives.
  c.change_account_desktop = [sp](const base::Context& ctx, std::string_view instance,
                                  std::string_view action,
                                  const accounts::claudeaccounts::ClaudeAccount& account) -> base::Error {
    // The local shared pointer keeps the desktop area alive until the call returns, even if the
    // Server lets go of its own.
    std::shared_ptr<desktop::claudedesktop::Desktops> area = sp->desktop_area;
    if (!area) return base::Error::New("Desktop 操作失败，请确认已安装 Claude Desktop 并检查客机服务");
    return area->ChangeAccountDesktop(ctx, std::string(instance), action, account);
  };
  FillClaudeAccountTerminals(s, c);
  FillClaudeAccountNetworks(s, c);
  return c;
}

void RegisterClaudeAccountRoutes(Server& s, RouteTable& table) {
  // Each call makes new accounts and replaces those stored before; the handlers registered below
  // are bound to this object.
  s.claude_accounts = std::make_shared<accounts::claudeaccounts::Accounts>(ClaudeAccountsCoreFor(s));
  auto routes = std::make_shared<accounts::claudeaccounts::Routes>(s.claude_accounts);
  using Handler = void (accounts::claudeaccounts::Routes::*)(web::ResponseWriter&, web::Request&);
  auto bind = [routes](Handler h) -> web::HandlerFunc {
    return [routes, h](web::ResponseWriter& w, web::Request& r) { ((*routes).*h)(w, r); };
  };
  table.HandleFunc("GET /api/claude-accounts", bind(&accounts::claudeaccounts::Routes::List));
  table.HandleFunc("POST /api/claude-accounts", bind(&accounts::claudeaccounts::Routes::Mutate));
  table.HandleFunc("POST /api/claude-account-browsers",
                   bind(&accounts::claudeaccounts::Routes::NewAccountBrowser));
}

}  // namespace tolv::service::workbench
