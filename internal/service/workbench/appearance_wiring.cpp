#include "internal/service/workbench/appearance_wiring.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <memory>
#include <string>

#include "internal/guest/environment/records.h"
#include "internal/guest/guestpayload/payload.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/browser/browser/controller_call.h"
#include "internal/service/workbench/routes.h"

namespace tolv::service::workbench {

desktop::appearance::Core AppearanceCoreFor(Server& s) {
  desktop::appearance::Core c;
  c.config_dir = s.profile;
  // The Linux form of the user's home folder.
  c.home = [] {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "");
  };
  return c;
}

desktop::appearance::GuestThemeCore GuestThemeCoreFor(Server& s) {
  Server* sp = &s;
  desktop::appearance::GuestThemeCore c;
  c.config_dir = s.profile;
  c.mu = &s.mu;
  c.ready_locked = [sp] { return sp->ready; };
  c.token_locked = [sp] { return sp->credentials.token; };
  c.lifetime = [sp] { return sp->LifetimeContext(); };
  c.guest_api = browser::browser::ControllerCallThrough(s.registry);
  c.should_sync_files = [sp] {
    // The environment's instance folder holds the guest's SSH configuration.
    if (sp->profile.empty()) return false;
    const std::string dir = guest::environment::InstanceDir(sp->profile);
    std::error_code ec;
    return !dir.empty() && std::filesystem::exists(dir + "/ssh.config", ec);
  };
  c.guest = [sp](const base::Context& ctx, const std::string& script) -> base::Error {
    auto out = sp->Runtime().Guest(ctx, script);
    return out ? base::Error() : out.error();
  };
  c.wrap_as_work_user = [sp](const std::string& line) { return sp->Runtime().WrapAsWorkUser(line); };
  c.apply_theme_program = [] {
    return guest::guestpayload::Program("/usr/local/libexec/apply-theme").value_or("");
  };
  c.begin_activity = [sp](const base::Context& parent)
      -> std::optional<std::pair<base::Context, std::function<void()>>> {
    auto activity = sp->BeginActivity(parent);
    if (!activity) return std::nullopt;
    return std::make_pair(activity->ctx, activity->end);
  };
  c.log = [](std::string_view level, std::string_view source, std::string_view message) {
    eventlog::Log(level, source, message);
  };
  return c;
}

void RegisterAppearanceRoutes(Server& s, RouteTable& table) {
  if (!s.guest_theme) s.guest_theme = std::make_shared<desktop::appearance::GuestTheme>(GuestThemeCoreFor(s));
  std::shared_ptr<desktop::appearance::GuestTheme> guest_theme = s.guest_theme;
  desktop::appearance::Core core = AppearanceCoreFor(s);
  core.on_saved = [guest_theme](const desktop::appearance::Appearance& a) { guest_theme->OnAppearanceSaved(a); };
  auto settings = std::make_shared<desktop::appearance::Settings>(std::move(core));
  using Route = void (desktop::appearance::Settings::*)(web::ResponseWriter&, web::Request&);
  auto bind = [settings](Route route) -> web::HandlerFunc {
    return [settings, route](web::ResponseWriter& w, web::Request& r) { ((*settings).*route)(w, r); };
  };
  table.HandleFunc("GET /api/appearance", bind(&desktop::appearance::Settings::GetAppearance));
  table.HandleFunc("POST /api/appearance", bind(&desktop::appearance::Settings::SaveAppearance));
  table.HandleFunc("GET /api/appearance/codex", bind(&desktop::appearance::Settings::CodexAppearance));
  table.HandleFunc("POST /api/appearance/guest-theme",
                   [guest_theme](web::ResponseWriter& w, web::Request& r) {
                     guest_theme->SyncGuestAppearance(w, r);
                   });
}

}  // namespace tolv::service::workbench
