#include "internal/service/workbench/network_wiring.h"
#include "internal/service/workbench/routes.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/web/fileserver.h"
#include "internal/foundation/web/mux.h"
#include "internal/foundation/webassets/webassets.h"
#include "internal/foundation/webjson/webjson.h"
#include "internal/service/workbench/about_routes.h"
#include "internal/service/workbench/account_wiring.h"
#include "internal/service/workbench/claude_accounts_wiring.h"
#include "internal/service/workbench/handover_wiring.h"
#include "internal/service/workbench/conversations_wiring.h"
#include "internal/service/workbench/desktop_entry_wiring.h"
#include "internal/service/workbench/desktop_file_wiring.h"
#include "internal/service/workbench/diagnostics_routes.h"
#include "internal/service/workbench/environment_wiring.h"
#include "internal/service/workbench/guard.h"
#include "internal/service/workbench/hosttools_wiring.h"
#include "internal/service/workbench/agent_awake_wiring.h"
#include "internal/service/workbench/agent_wiring.h"
#include "internal/service/workbench/browser_wiring.h"
#include "internal/service/workbench/appearance_wiring.h"
#include "internal/service/workbench/phone_wiring.h"
#include "internal/service/workbench/audio_wiring.h"
#include "internal/service/workbench/clipboard_wiring.h"
#include "internal/service/workbench/desktops_wiring.h"
#include "internal/service/workbench/display_wiring.h"
#include "internal/service/workbench/cache_maintenance_wiring.h"
#include "internal/service/workbench/device_reset_wiring.h"
#include "internal/service/workbench/guest_profile_wiring.h"
#include "internal/service/workbench/handoff.h"
#include "internal/service/workbench/neighbours.h"
#include "internal/service/workbench/notifications_wiring.h"
#include "internal/service/workbench/fileinput_wiring.h"
#include "internal/service/workbench/approvals_wiring.h"
#include "internal/service/workbench/projects_wiring.h"
#include "internal/service/workbench/proxy_wiring.h"
#include "internal/service/workbench/terminals_wiring.h"
#include "internal/service/workbench/token_usage_wiring.h"
#include "internal/service/workbench/remote_gateway.h"
#include "internal/service/workbench/server.h"
#include "internal/service/workbench/service.h"
#include "internal/service/workbench/sessions.h"

namespace tolv::service::workbench {

// The tailnet panel's routes (tailnet_wiring.cpp).
void RegisterTailnetRoutes(Server& s, RouteTable& table);

// ---- RouteTable -------------------------------------------------------------

RouteTable::RouteTable(web::ServeMux& mux, std::vector<std::string>& patterns)
    : mux_(mux), patterns_(patterns) {}

void RouteTable::HandleFunc(std::string_view pattern, web::HandlerFunc handler) {
  if (base::Error err = mux_.Handle(pattern, std::move(handler))) {
    Fail(pattern, err);
    return;
  }
  patterns_.emplace_back(pattern);
}

void RouteTable::HandleUnlisted(std::string_view pattern, web::HandlerFunc handler) {
  if (base::Error err = mux_.Handle(pattern, std::move(handler))) Fail(pattern, err);
}

void RouteTable::Fail(std::string_view pattern, const base::Error& err) {
  errs_.push_back(base::Wrap(err, "route " + std::string(pattern)));
}

base::Error RouteTable::Err() const { return base::Join(errs_); }

// ---- Routes of the table ------------------------------------------------------

void HandleRouteList(Server& s, web::ResponseWriter& w, web::Request&) {
  // The table never changes once built, so its reply is encoded only once.
  webjson::detail::WriteJSONReply(w, s.RouteListJSON());
}

void HandleVncCredentials(Server& s, web::ResponseWriter& w, web::Request& r) {
  bool ready = false;
  {
    std::lock_guard lock(s.mu);
    ready = s.ready;
  }
  // The reply goes out after the lock is released: no socket writes under mu.
  if (!ready) {
    web::Error(w, kEnvironmentNotReady, 409);
    return;
  }
  // A ready environment hands out its display credentials; this version has
  // no environment runtime that could make one ready.
  NotBuilt("环境桌面")(w, r);
}

// ---- Event budget -------------------------------------------------------------

bool EventBudget::Admit(int limit, std::chrono::nanoseconds window,
                        std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // count_ is 0 only before the first call: that call opens the first window.
  if (count_ == 0 || now - started_ > window) {
    started_ = now;
    count_ = 0;
  }
  if (count_ < INT_MAX) ++count_;
  return count_ <= limit;
}

// ---- Building the table -------------------------------------------------------

std::vector<std::string> Server::RoutePatterns() const { return patterns_; }

base::Error Server::BuildRoutes() {
  std::call_once(routes_once_, [this] {
    routes_err_ = RegisterRoutes();
    if (routes_err_) eventlog::Log("error", "http", "route table: " + routes_err_.message());
  });
  return routes_err_;
}

web::HandlerFunc Server::Routes() {
  (void)BuildRoutes();
  return mux_->AsHandler();
}

web::HandlerFunc Server::Handler() { return Guard(*this, Routes()); }

base::Error Server::RegisterRoutes() {
  mux_ = std::make_unique<web::ServeMux>();
  patterns_.clear();
  RouteTable table(*mux_, patterns_);
  using Route = void (*)(Server&, web::ResponseWriter&, web::Request&);
  auto bind = [this](Route route) -> web::HandlerFunc {
    return [this, route](web::ResponseWriter& w, web::Request& r) { route(*this, w, r); };
  };

  table.HandleFunc("GET /api/agent/routes", bind(HandleRouteList));
  // The agents' own routes and the native-action queue.
  RegisterAgentRoutes(*this, table);

  // The service's own routes. Registration order does not decide which
  // route answers a request.
  table.HandleFunc("POST /api/launch", bind(HandleLaunch));
  table.HandleFunc("POST /api/session", bind(HandleSession));
  if (client_only || desktop_entry) {
    table.HandleFunc("POST /api/handoff", bind(HandleHandoff));
  } else {
    table.HandleFunc("POST /api/handoff", bind(HandleFullHandoff));
  }
  table.HandleFunc("GET /healthz", bind(HandleHealthz));
  table.HandleFunc("GET /api/vnc-credentials", bind(HandleVncCredentials));

  // The areas that install themselves.
  area_service_ = std::make_unique<AreaService>(*this, table);
  const base::Error install_err = area_service_->Run(installs);

  table.HandleFunc("GET /api/diagnostics", bind(HandleDiagnosticStatus));
  table.HandleFunc("POST /api/diagnostics/events", bind(HandleDiagnosticEvent));
  table.HandleFunc("GET /api/diagnostics/export", bind(HandleDiagnosticExport));
  table.HandleFunc("GET /api/client/about", bind(HandleAbout));
  table.HandleFunc("POST /api/client/about", bind(HandleAbout));
  table.HandleFunc("GET /api/client/notifications", bind(HandleNotificationPreferences));
  table.HandleFunc("POST /api/client/notifications", bind(HandleNotificationPreferences));
  table.HandleFunc("GET /api/notifications/events", bind(HandleNotificationEvents));

  // The remote-host area's routes in this table (its client routes are the
  // gateway's).
  RegisterRemoteRoutes(*this, table);

  // The environment's status, settings, start, stop and restore.
  RegisterEnvironmentRoutes(*this, table);

  // Cleaning and restoring the guest's regenerable caches.
  RegisterCacheMaintenanceRoutes(*this, table);

  // The tailnet panel (tailnet_wiring.cpp).
  RegisterTailnetRoutes(*this, table);

  // Keeping the host awake while agents work.
  RegisterAgentAwakeRoutes(*this, table);

  // The guest profile: the stored one, and a preview of a drawn one.
  RegisterGuestProfileRoutes(*this, table);

  // The device identity: host name, quick reset, device check, disk space.
  RegisterDeviceResetRoutes(*this, table);

  // The local controller's side of the desktop entry (full mode).
  RegisterDesktopLocalRoutes(*this, table);

  // Opening a guest desktop's file on the host of the window.
  RegisterDesktopFileRoutes(*this, table);

  // The workbench account, its vault and the local trusted login.
  RegisterAccountRoutes(*this, table);

  // The Claude accounts and their account browsers.
  RegisterClaudeAccountRoutes(*this, table);

  // Pausing the network and exporting the last safety report.
  RegisterNetworkRoutes(*this, table);

  // The proxy settings: status, changes and local configurations.
  RegisterProxyRoutes(*this, table);

  // The token usage statistics.
  RegisterTokenUsageRoutes(*this, table);

  // The conversations: their records, metadata and phone turns.
  RegisterConversationRoutes(*this, table);

  // The hand-over of a conversation to another Claude account.
  RegisterHandoverRoutes(*this, table);

  // The terminals.
  RegisterTerminalRoutes(*this, table);

  // The projects: open, save, remove, refresh and the folder browser.
  RegisterProjectRoutes(*this, table);

  // File input into terminals, the guest browser and guest desktops.
  RegisterFileInputRoutes(*this, table);

  // The approval questions of the web window and of the remote channel.
  RegisterApprovalRoutes(*this, table);

  // Host tools and plugins: their state and changes, page calls, the
  // market and icons.
  RegisterHostToolsRoutes(*this, table);

  // The guest browser: its tabs, actions, composition input, events and
  // the copy route.
  RegisterBrowserRoutes(*this, table);

  // The browser display's stream and the view demands.
  RegisterDisplayRoutes(*this, table);

  // Claude Desktop: state, actions, credentials and the default display.
  RegisterDesktopRoutes(*this, table);

  // The shared clipboard channel of the default desktops.
  RegisterClipboardRoutes(*this, table);

  // The guest's sound and the microphone.
  RegisterAudioRoutes(*this, table);

  // The workbench appearance.
  RegisterAppearanceRoutes(*this, table);

  // The phone link: pairing, paired phones and the device report.
  RegisterPhoneRoutes(*this, table);

  // Areas this version lacks answer that they are missing.
  for (const PendingRoute& route : PendingRoutes()) {
    if (!InMode(route.modes, client_only, desktop_entry)) continue;
    web::HandlerFunc missing = NotBuilt(std::string(route.feature));
    table.HandleFunc(route.pattern, std::move(missing));
  }

  // A test program's own routes; not listed.
  if (neighbours) {
    for (const auto& [pattern, handler] : neighbours->extra_routes) {
      table.HandleUnlisted(pattern, handler);
    }
  }

  // The web files answer every other GET; not listed.
  if (auto tree = webassets::WebFileTree()) {
    table.HandleUnlisted("GET /", web::FileServer(std::move(*tree)));
  } else {
    table.Fail("GET /", tree.error());
  }
  std::vector<std::string> sorted = patterns_;
  std::sort(sorted.begin(), sorted.end());
  auto encoded = json::Encode(sorted);
  if (!encoded) return encoded.error();
  route_list_json_ = std::move(*encoded);
  return base::Join({install_err, table.Err()});
}

}  // namespace tolv::service::workbench
