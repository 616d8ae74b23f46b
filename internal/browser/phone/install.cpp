/*
 * Builds the phone area from the service and registers its routes. CoreFor turns what the area
 * needs into closures over pointers to the service's parts, most of which consult the registry
 * when called, so areas provided later are still found. State read through methods ending in
 * Locked is taken under the lifetime's lock, and results are copied out before it is released.
 * Install provides the area first, because the route handlers share ownership of it.
 */
#include "internal/browser/phone/install.h"

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/workbenchaccount/epoch.h"
#include "internal/accounts/workbenchaccount/service_account.h"
#include "internal/agents/conversations/install.h"
#include "internal/browser/browser/area.h"
#include "internal/browser/phone/area.h"
#include "internal/browser/phone/desktop.h"
#include "internal/browser/phone/surfaces.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/keepawake/keepawake.h"
#include "internal/foundation/platform/data_protection.h"
#include "internal/foundation/serviceapi/account_epoch.h"
#include "internal/foundation/serviceapi/launch_tickets.h"
#include "internal/foundation/serviceapi/provide.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/environment/service_preferences.h"
#include "internal/guest/environment/settings.h"
#include "internal/network/netsettings/gate_state.h"

namespace tolv::browser::phone {

using accounts::workbenchaccount::Account;

Core CoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* environment = &s.environment;
  const serviceapi::Registry* hood = &s.neighbours;
  // The explicit reference return type matters: with a deduced one the preferences would be copied
  // out, and the callers below would read that copy.
  auto preferences = [hood]() -> guest::environment::ServicePreferences& {
    return hood->Get<guest::environment::ServicePreferences>();
  };
  Core c;
  c.config_dir = s.facts.profile;
  c.lifetime = [life] { return life->Context(); };
  // Both closures share this one protector and keep it alive for as long as either of them exists.
  auto protector = std::make_shared<platform::DataProtector>(platform::DataProtector::Options{});
  c.protect = [protector](std::string_view purpose, std::string_view plain) {
    return protector->Protect(purpose, plain);
  };
  c.unprotect = [protector](std::string_view purpose, std::string_view blob) {
    return protector->Unprotect(purpose, blob);
  };
  c.hold_account = [hood] {
    std::shared_ptr<Account> account = hood->Find<Account>();
    // Without an account the returned lock owns no mutex. Callers can hold it the same way, but it
    // excludes nobody.
    return account ? account->Hold() : std::unique_lock<std::mutex>();
  };
  c.access = [hood] { return accounts::workbenchaccount::OpenAccountEpoch(*hood); };
  c.mobile_authorized = [hood](const base::Context& ctx) {
    return agents::conversations::MobileAuthorized(*hood, ctx);
  };
  // Gives a message only while the account's state is DesktopOnly; a missing account or any other
  // state yields nullopt.
  c.desktop_only_message = [hood]() -> std::optional<std::string> {
    std::shared_ptr<Account> account = hood->Find<Account>();
    if (!account) return std::nullopt;
    if (account->AccessStateFor(false, true).state != accounts::workbenchaccount::AccountLock::State::DesktopOnly)
      return std::nullopt;
    return account->DesktopOnlyMobileMessage();
  };
  c.mobile_relay = [life, preferences] {
    // The guard lives until the return value has been built, so the relay setting is copied while
    // the lock is held.
    std::lock_guard lock(life->Lock());
    return preferences().Locked().mobile_relay;
  };
  c.issue_ticket = [hood] {
    std::shared_ptr<serviceapi::LaunchTickets> tickets = hood->Find<serviceapi::LaunchTickets>();
    // An empty string tells the caller that no ticket could be issued.
    return tickets ? tickets->Issue() : std::string();
  };
  // The origin is copied here, unlike the values looked up at each call: a later change to the
  // service's facts does not reach this Core.
  c.service_origin = [origin = s.facts.origin] { return origin; };
  c.keep_awake = [](const base::Context& ctx,
                    const std::function<void(const keepawake::State&)>& report) {
    keepawake::Run(ctx, report);
  };
  c.guest_state = [life, environment] {
    // One lock covers all three reads, so readiness, closing and the guest token describe the same
    // moment.
    std::lock_guard lock(life->Lock());
    return Core::GuestState{life->ReadyLocked(), life->ClosingLocked(), environment->GuestTokenLocked()};
  };
  c.guest_post = [hood](const base::Context& ctx, const std::string& token, std::string_view path,
                        std::string body, std::chrono::nanoseconds timeout) -> base::Result<Core::GuestReply> {
    std::shared_ptr<browser::Area> area = hood->Find<browser::Area>();
    if (!area) return base::Fail("browser controller not available");
    // Taken before the call because body is moved into the request there. Argument evaluation
    // order is not fixed, so body.size() inside the call could see an already emptied string.
    const auto length = static_cast<int64_t>(body.size());
    auto reply =
        area->Client().Open(ctx, token, "POST", path, "application/json",
                            std::make_shared<web::StringBody>(std::move(body)), length, timeout);
    if (!reply) return base::Fail(reply.error());
    return Core::GuestReply{reply->status, std::move(reply->body)};
  };
  c.request_epoch = [hood](const base::Context& ctx) -> std::optional<base::Context> {
    if (!agents::conversations::MobileAuthorized(*hood, ctx)) return std::nullopt;
    // The pointer form of any_cast gives null both when the context has no such value and when it
    // holds another type, so the check below covers both.
    const auto* epoch = std::any_cast<base::Context>(ctx.value(serviceapi::AccountEpochKey()));
    if (epoch == nullptr) return std::nullopt;
    return *epoch;
  };
  c.browser_home = [life, preferences] {
    std::lock_guard lock(life->Lock());
    const std::string& home = preferences().Locked().browser_home_url;
    // home refers into the locked preferences, so a std::string of its own is returned; an empty
    // setting falls back to the default page.
    return home.empty() ? std::string(guest::environment::kDefaultHomePage) : home;
  };
  c.guest_update_required = [hood] {
    return hood->Get<guest::environment::Runtime>().GuestUpdateState().required;
  };
  // Answers in two stages. The service must be ready, not closing, and neither paused nor without
  // its proxy network; a missing gate state blocks nothing. Then the host must authorize the run.
  c.surface_network = [life, hood](const base::Context&) {
    {
      std::lock_guard lock(life->Lock());
      if (!life->ReadyLocked() || life->ClosingLocked()) return false;
      std::shared_ptr<network::netsettings::GateState> state = hood->Find<network::netsettings::GateState>();
      if (state && (state->NetworkPausedLocked() || state->ProxyNetworkLostLocked())) return false;
    }
    // The host is asked after the inner block has released the lifetime lock, so GateAuthorizesRun
    // does not run under it. A missing host or a failed answer counts as no.
    std::shared_ptr<guest::environment::Host> host = hood->Find<guest::environment::Host>();
    return host && host->GateAuthorizesRun().value_or(false);
  };
  c.has_default_desktop = [hood] {
    std::shared_ptr<accounts::claudeaccounts::Accounts> accounts =
        hood->Find<accounts::claudeaccounts::Accounts>();
    return accounts && accounts->HasDefaultDesktop();
  };
  FillDesktopCore(s, c);
  c.log = [](std::string_view level, std::string_view source, std::string_view message) {
    eventlog::Log(level, source, message);
  };
  return c;
}

// The kind becomes a path segment: "browser" gives "POST /api/mobile/browser/open" first, then
// frame, action and close. Install registers them in this order.
std::vector<std::string> MobileSurfacePatterns(std::string_view kind) {
  const std::string base = "/api/mobile/" + std::string(kind);
  return {"POST " + base + "/open", "GET " + base + "/{id}/frame", "POST " + base + "/{id}/action",
          "POST " + base + "/{id}/close"};
}

base::Error Install(serviceapi::Service& s) {
  // A failure here ends the installation before any route is registered. The factory may capture s
  // by reference because it is passed straight to this call.
  auto made = serviceapi::FindOrProvide<Area>(s.neighbours, [&s] { return std::make_shared<Area>(CoreFor(s)); });
  if (!made) return made.error();
  std::shared_ptr<Area> area = *made;
  // The phone link the full start restores: the neighbours' own, else this
  // area.
  if (base::Error err = serviceapi::ProvideUnlessPresent<Phone>(s.neighbours, area)) return err;
  // Each handler made here is given the shared area, so the routes do not depend on this
  // function's local pointer.
  auto bind = [area](auto method) { return serviceapi::Bind(area, method); };
  s.routes.Handle("GET /api/mobile-pair", bind(&Area::ServeStatus));
  s.routes.Handle("POST /api/mobile-pair", bind(&Area::ServePair));
  s.routes.Handle("DELETE /api/mobile-pair", bind(&Area::ServeRemove));
  s.routes.Handle("POST /api/mobile/device", bind(&Area::ServeDevice));
  s.routes.Handle("GET /api/mobile/browser/history", bind(&Area::ServePhoneHistory));
  s.routes.Handle("POST /api/mobile/browser/history", bind(&Area::ServePhoneHistory));
  s.routes.Handle("POST /api/mobile/desktop/{id}/upload", bind(&Area::ServeDesktopUpload));
  for (SurfaceKind kind : {SurfaceKind::kBrowser, SurfaceKind::kDesktop}) {
    for (const std::string& pattern : MobileSurfacePatterns(SurfaceWord(kind))) {
      // Captures kind by value, since the loop variable is gone by the time a request arrives.
      s.routes.Handle(pattern, [area, kind](web::ResponseWriter& w, web::Request& r) {
        area->ServeSurface(kind, w, r);
      });
    }
  }
  // The workbench and the phone use the same handler on separate paths, and so the same favorites.
  for (const char* path : {"/api/favorites", "/api/mobile/browser/favorites"}) {
    s.routes.Handle(std::string("GET ") + path, bind(&Area::ServeFavorites));
    s.routes.Handle(std::string("POST ") + path, bind(&Area::ServeFavorites));
  }
  return {};
}

}  // namespace tolv::browser::phone
