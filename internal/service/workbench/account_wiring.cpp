#include "internal/service/workbench/account_wiring.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/service_local.h"
#include "internal/browser/browser/area.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/service/workbench/environment_wiring.h"
#include "internal/service/workbench/managed_host.h"
#include "internal/service/workbench/routes.h"
#include "internal/service/workbench/sessions.h"
#include "internal/service/workbench/terminals_wiring.h"

namespace tolv::service::workbench {

base::Result<std::shared_ptr<Account>> LoadLocalAccount(const std::string& profile) {
  return accounts::workbenchaccount::LoadServiceAccount(profile);
}

std::shared_ptr<accounts::workbenchaccount::LocalAccount> LocalAccountOf(const Server& s) {
  return accounts::workbenchaccount::LocalAccountBehind(s.registry.Find<Account>());
}

accounts::workbenchaccount::Core AccountCoreFor(Server& s) {
  std::shared_ptr<accounts::workbenchaccount::Guest> guest = s.Neighbourhood().account_guest;
  accounts::workbenchaccount::Core c;
  c.profile = s.profile;
  c.controller_token = s.token;
  c.instance_id = s.instance_id;
  Server* sp = &s;
  c.begin_activity = [sp]() -> base::Result<std::function<void()>> {
    auto activity = sp->BeginActivity(sp->LifetimeContext());
    if (!activity) return std::unexpected(activity.error());
    return std::move(activity->end);
  };
  c.has_trusted_view = [sp](const web::Request& r) { return HasTrustedView(*sp, r); };
  c.request_stop = [sp](web::ResponseWriter& w, web::Request& r, bool logout) {
    RequestStop(*sp, w, r, logout);
  };
  c.try_operation_lock = [sp]() -> std::optional<std::function<void()>> {
    if (!sp->op.try_lock()) return std::nullopt;
    return std::function<void()>([sp] { sp->op.unlock(); });
  };
  c.job_running = [sp] { return sp->Jobs().Busy(); };
  c.vm_running = [sp] { return sp->Runtime().VMRunning(sp->LifetimeContext()); };
  c.is_managed_host = [sp] { return IsManagedHost(*sp); };
  // Token and readiness under the service's state lock; without an
  // environment, or without the neighbour, the controller is not ready.
  c.browser_controller = [sp, guest]() -> accounts::workbenchaccount::BrowserController {
    std::lock_guard lock(sp->mu);
    if (!guest || !sp->ready) return {};
    return guest->BrowserControllerLocked();
  };
  if (guest) {
    c.guest_api = [guest](const base::Context& ctx, std::string_view method, std::string_view path,
                          const std::string& body, const std::string& token) {
      return guest->API(ctx, method, path, body, token);
    };
    c.guest = [guest](const base::Context& ctx, const std::string& script) {
      return guest->RunScript(ctx, script);
    };
    c.refresh_shell_login_watch = [guest] { guest->RefreshShellLoginWatch(); };
  } else {
    // Without a neighbour of its own, the vault reaches the guest through
    // the service's own controller client, with the token of the attach.
    c.browser_controller = [sp]() -> accounts::workbenchaccount::BrowserController {
      std::lock_guard lock(sp->mu);
      if (!sp->ready || sp->credentials.token.empty()) return {};
      return {sp->credentials.token, true};
    };
    c.guest_api = [sp](const base::Context& ctx, std::string_view method, std::string_view path,
                       const std::string& body,
                       const std::string& token) -> base::Result<std::pair<int, std::string>> {
      if (!sp->browser_area) return base::Fail(std::string("browser controller is unreachable"));
      std::shared_ptr<web::Body> sent;
      if (!body.empty()) sent = std::make_shared<web::StringBody>(body);
      auto reply = sp->browser_area->Client().Open(
          ctx, token, method, path, "application/json", sent,
          static_cast<int64_t>(body.size()), browser::browser::RequestTimeout(path));
      if (!reply) return base::Fail(reply.error());
      auto text = web::ReadAllLimited(reply->body.get(), browser::browser::kMaxControllerReply);
      (void)reply->body->Close();
      if (!text) return base::Fail(text.error());
      return std::pair<int, std::string>(reply->status, std::move(*text));
    };
    // The account's guest script goes through the runtime's guest link.
    c.guest = [sp](const base::Context& ctx, const std::string& script) -> base::Error {
      auto out = sp->Runtime().Guest(ctx, script);
      return out ? base::Error() : out.error();
    };
    c.refresh_shell_login_watch = [sp] { RefreshShellLoginWatch(*sp); };
  }
  c.restart_plugins_after_unlock = [sp] {
    if (std::shared_ptr<tools::hosttools::Service> tools = sp->host_tools_service) tools->RestartPluginsAfterUnlock();
    sp->Plugins().RestartAfterUnlock();
  };
  return c;
}

void RegisterAccountRoutes(Server& s, RouteTable& table) {
  const bool full = !s.client_only && !s.desktop_entry;
  std::shared_ptr<accounts::workbenchaccount::LocalAccount> local = full ? LocalAccountOf(s) : nullptr;
  auto routes =
      std::make_shared<accounts::workbenchaccount::Routes>(local, full ? AccountCoreFor(s) : accounts::workbenchaccount::Core{});
  using Handler = void (accounts::workbenchaccount::Routes::*)(web::ResponseWriter&, web::Request&);
  auto bind = [routes](Handler h) -> web::HandlerFunc {
    return [routes, h](web::ResponseWriter& w, web::Request& r) { ((*routes).*h)(w, r); };
  };

  table.HandleFunc("GET /api/account", bind(&accounts::workbenchaccount::Routes::AccountStatus));
  web::HandlerFunc action = bind(&accounts::workbenchaccount::Routes::AccountAction);
  if (!local) {
    // An account of the neighbours locks through their suspend.
    action = [&s, action](web::ResponseWriter& w, web::Request& r) {
      if (r.PathValue("action") != "suspend") return action(w, r);
      std::optional<base::Error> suspended = s.registry.Get<accounts::workbenchaccount::Hooks>().Suspend();
      if (!suspended) return action(w, r);
      if (*suspended) {
        web::Error(w, suspended->message(), 409);
        return;
      }
      w.WriteHeader(204);
    };
  }
  table.HandleFunc("POST /api/account/{action}", std::move(action));
  table.HandleFunc("GET /api/vault", bind(&accounts::workbenchaccount::Routes::VaultList));
  table.HandleFunc("POST /api/vault", bind(&accounts::workbenchaccount::Routes::VaultMutation));
  table.HandleFunc("POST /api/vault/browser", bind(&accounts::workbenchaccount::Routes::VaultBrowser));
  if (full) {
    table.HandleFunc("POST /api/desktop-local/trusted-login",
                     bind(&accounts::workbenchaccount::Routes::LocalTrustedLogin));
  }
}

}  // namespace tolv::service::workbench
