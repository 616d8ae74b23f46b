#include "internal/service/workbench/phone_wiring.h"

#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/browser/browser/area.h"
#include "internal/browser/phone/desktop.h"
#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/guest/environment/settings.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/keepawake/keepawake.h"
#include "internal/network/netsettings/gate_state.h"
#include "internal/foundation/platform/data_protection.h"
#include "internal/service/workbench/claude_accounts_wiring.h"
#include "internal/service/workbench/conversations_wiring.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

browser::phone::Core PhoneCoreFor(Server& s) {
  Server* sp = &s;
  browser::phone::Core c;
  c.config_dir = s.profile;
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  auto protector = std::make_shared<platform::DataProtector>(platform::DataProtector::Options{});
  c.protect = [protector](std::string_view purpose, std::string_view plain) {
    return protector->Protect(purpose, plain);
  };
  c.unprotect = [protector](std::string_view purpose, std::string_view blob) {
    return protector->Unprotect(purpose, blob);
  };
  c.hold_account = [sp] {
    std::shared_ptr<Account> account = sp->AccountObject();
    return account ? account->Hold() : std::unique_lock<std::mutex>();
  };
  c.access = [sp] { return OpenAccountEpoch(*sp); };
  c.mobile_authorized = [sp](const base::Context& ctx) { return MobileAuthorized(*sp, ctx); };
  c.desktop_only_message = [sp]() -> std::optional<std::string> {
    std::shared_ptr<Account> account = sp->AccountObject();
    if (!account) return std::nullopt;
    if (account->AccessStateFor(false, true).state != accounts::workbenchaccount::AccountLock::State::DesktopOnly)
      return std::nullopt;
    return account->DesktopOnlyMobileMessage();
  };
  c.mobile_relay = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->preferences.mobile_relay;
  };
  c.issue_ticket = [sp] { return sp->tickets.Issue(TicketScope::Plain); };
  c.service_origin = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->origin;
  };
  c.keep_awake = [](const base::Context& ctx,
                    const std::function<void(const keepawake::State&)>& report) {
    keepawake::Run(ctx, report);
  };
  c.guest_state = [sp] {
    std::lock_guard lock(sp->mu);
    return browser::phone::Core::GuestState{sp->ready, sp->ClosingLocked(), sp->credentials.token};
  };
  c.guest_post = [sp](const base::Context& ctx, const std::string& token, std::string_view path,
                      std::string body,
                      std::chrono::nanoseconds timeout) -> base::Result<browser::phone::Core::GuestReply> {
    std::shared_ptr<browser::browser::Area> area = sp->browser_area;
    if (!area) return base::Fail("browser controller not available");
    const auto length = static_cast<int64_t>(body.size());
    auto reply =
        area->Client().Open(ctx, token, "POST", path, "application/json",
                            std::make_shared<web::StringBody>(std::move(body)), length, timeout);
    if (!reply) return base::Fail(reply.error());
    return browser::phone::Core::GuestReply{reply->status, std::move(reply->body)};
  };
  c.request_epoch = [sp](const base::Context& ctx) -> std::optional<base::Context> {
    if (!MobileAuthorized(*sp, ctx)) return std::nullopt;
    const auto* epoch = std::any_cast<base::Context>(ctx.value(AccountEpochKey()));
    if (epoch == nullptr) return std::nullopt;
    return *epoch;
  };
  c.browser_home = [sp] {
    std::lock_guard lock(sp->mu);
    return sp->preferences.browser_home_url.empty() ? std::string(guest::environment::kDefaultHomePage)
                                                    : sp->preferences.browser_home_url;
  };
  c.guest_update_required = [sp] { return sp->Runtime().GuestUpdateState().required; };
  c.surface_network = [sp](const base::Context&) {
    {
      std::lock_guard lock(sp->mu);
      if (!sp->ready || sp->ClosingLocked()) return false;
      if (sp->network_state &&
          (sp->network_state->NetworkPausedLocked() || sp->network_state->ProxyNetworkLostLocked()))
        return false;
    }
    return sp->RuntimeHost().GateAuthorizesRun().value_or(false);
  };
  c.has_default_desktop = [sp] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts = sp->claude_accounts;
    return accounts && accounts->HasDefaultDesktop();
  };
  serviceapi::Service view = s.AreaView();
  browser::phone::FillDesktopCore(view, c);
  c.log = [](std::string_view level, std::string_view source, std::string_view message) {
    eventlog::Log(level, source, message);
  };
  return c;
}

std::shared_ptr<browser::phone::Area> EnsurePhoneArea(Server& s) {
  std::lock_guard lock(s.phone_area_mu);
  if (!s.phone_area) {
    s.phone_area = std::make_shared<browser::phone::Area>(PhoneCoreFor(s));
    (void)s.registry.Provide<browser::phone::Area>(s.phone_area);
  }
  return s.phone_area;
}

void RegisterPhoneRoutes(Server& s, RouteTable& table) {
  // Every kind lists the routes; only a full-mode service restores phones
  // and reaches these handlers (the gateway answers first in the others).
  std::shared_ptr<browser::phone::Area> area = EnsurePhoneArea(s);
  using Handler = void (browser::phone::Area::*)(web::ResponseWriter&, web::Request&);
  auto bind = [area](Handler h) -> web::HandlerFunc {
    return [area, h](web::ResponseWriter& w, web::Request& r) { ((*area).*h)(w, r); };
  };
  table.HandleFunc("GET /api/mobile-pair", bind(&browser::phone::Area::ServeStatus));
  table.HandleFunc("POST /api/mobile-pair", bind(&browser::phone::Area::ServePair));
  table.HandleFunc("DELETE /api/mobile-pair", bind(&browser::phone::Area::ServeRemove));
  table.HandleFunc("POST /api/mobile/device", bind(&browser::phone::Area::ServeDevice));
  table.HandleFunc("GET /api/mobile/browser/history", bind(&browser::phone::Area::ServePhoneHistory));
  table.HandleFunc("POST /api/mobile/browser/history", bind(&browser::phone::Area::ServePhoneHistory));
  table.HandleFunc("POST /api/mobile/desktop/{id}/upload", bind(&browser::phone::Area::ServeDesktopUpload));
  for (browser::phone::SurfaceKind kind : {browser::phone::SurfaceKind::kBrowser, browser::phone::SurfaceKind::kDesktop}) {
    for (const std::string& pattern : MobileSurfacePatterns(browser::phone::SurfaceWord(kind))) {
      table.HandleFunc(pattern, [area, kind](web::ResponseWriter& w, web::Request& r) {
        area->ServeSurface(kind, w, r);
      });
    }
  }
  for (const char* path : {"/api/favorites", "/api/mobile/browser/favorites"}) {
    table.HandleFunc(std::string("GET ") + path, bind(&browser::phone::Area::ServeFavorites));
    table.HandleFunc(std::string("POST ") + path, bind(&browser::phone::Area::ServeFavorites));
  }
}

}  // namespace tolv::service::workbench
