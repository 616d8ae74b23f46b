/*
 * Joins the account area to the service it runs in. CoreFor turns the parts of the service into
 * the callbacks of a Core, and Install hands that Core, together with the account object if there
 * is a local one, to a single Routes object that the account and vault handlers share. Neighbours
 * are mostly looked up when a callback runs, not when it is built. Where a Guest neighbour exists
 * it answers guest requests; otherwise the browser area, the runtime or the login watch takes its
 * place.
 */
#include "internal/accounts/workbenchaccount/install.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/workbenchaccount/guest.h"
#include "internal/accounts/workbenchaccount/routes.h"
#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/accounts/workbenchaccount/service_hooks.h"
#include "internal/accounts/workbenchaccount/service_local.h"
#include "internal/agents/terminals/login_watch.h"
#include "internal/browser/browser/area.h"
#include "internal/foundation/serviceapi/environment.h"
#include "internal/foundation/serviceapi/managed_host.h"
#include "internal/foundation/web/client.h"
#include "internal/foundation/web/http.h"
#include "internal/guest/environment/runtime.h"
#include "internal/tools/hosttools/instance.h"
#include "internal/tools/plugins/plugins.h"

namespace tolv::accounts::workbenchaccount {

// The callbacks hold plain pointers to the parts of the service, so those parts must outlive the
// Core and any callback copied out of it.
Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Sessions* sessions = &s.sessions;
  serviceapi::Environment* env = &s.environment;
  jobs::Manager* jobs = &s.jobs;
  const serviceapi::Registry* hood = &s.neighbours;
  // The runtime the service was given, looked up when it is needed.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  Core c;
  c.profile = s.facts.profile;
  // Looked up once, here: a token provided after CoreFor has run is not picked up, and without one
  // controller_token stays empty.
  if (std::shared_ptr<ControllerToken> token = hood->Find<ControllerToken>())
    c.controller_token = token->value;
  c.instance_id = s.facts.instance_id;
  // The activity runs under the lifetime's own context, not a request's. The caller owns the
  // returned function and must call it to end the activity.
  c.begin_activity = [life]() -> base::Result<std::function<void()>> {
    auto activity = life->BeginActivity(life->Context());
    if (!activity) return std::unexpected(activity.error());
    return std::move(activity->end);
  };
  c.has_trusted_view = [sessions](const web::Request& r) { return sessions->TrustedView(r); };
  // A missing stop neighbour and one whose function is empty get the same 409 answer.
  c.request_stop = [hood](web::ResponseWriter& w, web::Request& r, bool logout) {
    std::shared_ptr<EnvironmentStop> stop = hood->Find<EnvironmentStop>();
    if (!stop || !stop->request) {
      web::Error(w, "环境尚未就绪", 409);
      return;
    }
    stop->request(w, r, logout);
  };
  // The returned function is the only release: dropping it without calling it leaves the operation
  // lock held.
  c.try_operation_lock = [life]() -> std::optional<std::function<void()>> {
    if (!life->OperationLock().try_lock()) return std::nullopt;
    return std::function<void()>([life] { life->OperationLock().unlock(); });
  };
  c.job_running = [jobs] { return jobs->Busy(); };
  c.vm_running = [life, runtime] { return runtime().VMRunning(life->Context()); };
  c.is_managed_host = [hood] { return hood->Get<serviceapi::ManagedHost>().IsManagedHost(); };
  // Token and readiness under the service's state lock; without an
  // environment the controller is not ready. With the neighbours' guest,
  // its controller; without one, the service's own controller client with
  // the token of the attach.
  c.browser_controller = [life, env, hood]() -> BrowserController {
    std::shared_ptr<Guest> guest = hood->Find<Guest>();
    // Readiness and token are read under one hold of the state lock, so both describe the same
    // moment. The neighbour was looked up before the lock was taken.
    std::lock_guard lock(life->Lock());
    if (guest) {
      if (!life->ReadyLocked()) return {};
      return guest->BrowserControllerLocked();
    }
    std::string token = env->GuestTokenLocked();
    // An empty token counts as not ready, so a caller never sees ready set with nothing to
    // authenticate with.
    if (!life->ReadyLocked() || token.empty()) return {};
    return {std::move(token), true};
  };
  c.guest_api = [hood](const base::Context& ctx, std::string_view method, std::string_view path,
                       const std::string& body,
                       const std::string& token) -> base::Result<std::pair<int, std::string>> {
    // The request goes to the neighbour's guest if there is one, else through the browser area's
    // client; with neither it fails without sending anything.
    if (std::shared_ptr<Guest> guest = hood->Find<Guest>())
      return guest->API(ctx, method, path, body, token);
    std::shared_ptr<browser::browser::Area> browser = hood->Find<browser::browser::Area>();
    if (!browser) return base::Fail(std::string("browser controller is unreachable"));
    std::shared_ptr<web::Body> sent;
    // An empty body is passed as a null pointer with length 0, not as an empty StringBody.
    if (!body.empty()) sent = std::make_shared<web::StringBody>(body);
    auto reply = browser->Client().Open(ctx, token, method, path, "application/json", sent,
                                        static_cast<int64_t>(body.size()),
                                        browser::browser::RequestTimeout(path));
    if (!reply) return base::Fail(reply.error());
    // The reply is read only up to kMaxControllerReply. The body is closed before the read's
    // result is checked, so a failed read closes it too.
    auto text = web::ReadAllLimited(reply->body.get(), browser::browser::kMaxControllerReply);
    (void)reply->body->Close();
    if (!text) return base::Fail(text.error());
    // The HTTP status is passed on unjudged; the caller has to check it.
    return std::pair<int, std::string>(reply->status, std::move(*text));
  };
  // Without a neighbour of its own, the account's guest script goes through
  // the runtime's guest link.
  c.guest = [hood, runtime](const base::Context& ctx, const std::string& script) -> base::Error {
    if (std::shared_ptr<Guest> guest = hood->Find<Guest>()) return guest->RunScript(ctx, script);
    // The script's output is dropped; only success or the error reaches the caller.
    auto out = runtime().Guest(ctx, script);
    return out ? base::Error() : out.error();
  };
  c.refresh_shell_login_watch = [hood] {
    if (std::shared_ptr<Guest> guest = hood->Find<Guest>()) {
      guest->RefreshShellLoginWatch();
      return;
    }
    if (auto watch = hood->Find<agents::terminals::ShellLoginWatch>()) watch->Refresh();
  };
  // The two neighbours are independent: each is restarted if present, and a missing one is
  // skipped.
  c.restart_plugins_after_unlock = [hood] {
    if (std::shared_ptr<tools::hosttools::Service> tools = hood->Find<tools::hosttools::Service>())
      tools->RestartPluginsAfterUnlock();
    if (std::shared_ptr<tools::plugins::Plugins> plugins = hood->Find<tools::plugins::Plugins>())
      plugins->RestartAfterUnlock();
  };
  return c;
}

base::Error Install(serviceapi::Service& s) {
  // Full mode means neither client-only nor a desktop entry. In the other modes the routes get no
  // account and an empty Core.
  const bool full = !s.facts.client_only && !s.facts.desktop_entry;
  // The account the service's start loaded.
  std::shared_ptr<LocalAccount> local =
      full ? LocalAccountBehind(s.neighbours.Find<Account>()) : nullptr;
  auto routes = std::make_shared<Routes>(local, full ? CoreFor(s) : Core{});
  // Each bound handler shares ownership of routes, which therefore lives as long as the last
  // handler.
  auto bind = [routes](auto method) { return serviceapi::Bind(routes, method); };

  s.routes.Handle("GET /api/account", bind(&Routes::AccountStatus));
  web::HandlerFunc action = bind(&Routes::AccountAction);
  if (!local) {
    // An account of the neighbours locks through their suspend.
    const serviceapi::Registry* hood = &s.neighbours;
    // The lambda copies the plain handler before action is replaced, so the calls inside reach
    // Routes::AccountAction and do not recurse.
    action = [hood, action](web::ResponseWriter& w, web::Request& r) {
      if (r.PathValue("action") != "suspend") return action(w, r);
      std::optional<base::Error> suspended = hood->Get<Hooks>().Suspend();
      // No value means the neighbours do not handle the suspend and the normal route answers. A
      // value holding an error gives 409, and a value without one gives 204.
      if (!suspended) return action(w, r);
      if (*suspended) {
        web::Error(w, suspended->message(), 409);
        return;
      }
      w.WriteHeader(204);
    };
  }
  s.routes.Handle("POST /api/account/{action}", std::move(action));
  s.routes.Handle("GET /api/vault", bind(&Routes::VaultList));
  s.routes.Handle("POST /api/vault", bind(&Routes::VaultMutation));
  s.routes.Handle("POST /api/vault/browser", bind(&Routes::VaultBrowser));
  if (full) s.routes.Handle("POST /api/desktop-local/trusted-login", bind(&Routes::LocalTrustedLogin));
  return {};
}

}  // namespace tolv::accounts::workbenchaccount
