/*
 * Wires the appearance code into the service: builds the guest theme and the settings from the
 * service's interfaces, registers the routes and adds a closing step that joins background work.
 * Settings reaches the guest theme through the on_saved callback, and other modules through the
 * registry. The guest theme's callbacks keep raw pointers into the service, which must therefore
 * outlive it and its tasks.
 */
#include "internal/desktop/appearance/install.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "internal/browser/browser/controller_call.h"
#include "internal/desktop/appearance/guest_theme.h"
#include "internal/desktop/appearance/settings.h"
#include "internal/guest/environment/records.h"
#include "internal/guest/environment/runtime.h"
#include "internal/guest/guestpayload/payload.h"

namespace tolv::desktop::appearance {
namespace {

Core SettingsCoreFor(const serviceapi::Service& s) {
  Core c;
  c.config_dir = s.facts.profile;
  // The Linux form of the user's home folder.
  c.home = [] {
    const char* home = std::getenv("HOME");
    // getenv gives null when HOME is unset, and a std::string must not be built from null.
    return std::string(home ? home : "");
  };
  return c;
}

GuestThemeCore GuestThemeCoreFor(serviceapi::Service& s) {
  serviceapi::Lifetime* life = &s.lifetime;
  serviceapi::Environment* env = &s.environment;
  serviceapi::Events* events = &s.events;
  const serviceapi::Registry* hood = &s.neighbours;
  // Looked up when a callback runs rather than at install, so the runtime need not be registered
  // before this module.
  auto runtime = [hood]() -> guest::environment::Runtime& {
    return hood->Get<guest::environment::Runtime>();
  };
  GuestThemeCore c;
  c.config_dir = s.facts.profile;
  // GuestTheme locks this mutex itself around the two _locked callbacks below, so they must not
  // lock it again.
  c.mu = &life->Lock();
  c.ready_locked = [life] { return life->ReadyLocked(); };
  c.token_locked = [env] { return env->GuestTokenLocked(); };
  c.lifetime = [life] { return life->Context(); };
  c.guest_api = browser::browser::ControllerCallThrough(s.neighbours);
  c.should_sync_files = [profile = s.facts.profile] {
    // The environment's instance folder holds the guest's SSH configuration.
    if (profile.empty()) return false;
    const std::string dir = guest::environment::InstanceDir(profile);
    std::error_code ec;
    // The error_code form reports failure without throwing; a path that cannot be examined gives
    // false, and the script step is skipped.
    return !dir.empty() && std::filesystem::exists(dir + "/ssh.config", ec);
  };
  c.guest = [runtime](const base::Context& ctx, const std::string& script) -> base::Error {
    auto out = runtime().Guest(ctx, script);
    return out ? base::Error() : out.error();
  };
  c.wrap_as_work_user = [runtime](const std::string& line) {
    return runtime().WrapAsWorkUser(line);
  };
  c.apply_theme_program = [] {
    // A failed lookup gives empty text. ApplyThemeScript then adds a newline, so Python receives
    // one blank line and changes nothing.
    return guest::guestpayload::Program("/usr/local/libexec/apply-theme").value_or("");
  };
  c.begin_activity = [life](const base::Context& parent)
      -> std::optional<std::pair<base::Context, std::function<void()>>> {
    auto activity = life->BeginActivity(parent);
    if (!activity) return std::nullopt;
    return std::make_pair(activity->ctx, activity->end);
  };
  c.log = [events](std::string_view level, std::string_view source, std::string_view message) {
    events->Log(level, source, message);
  };
  return c;
}

}  // namespace

base::Error Install(serviceapi::Service& s) {
  auto guest_theme = std::make_shared<GuestTheme>(GuestThemeCoreFor(s));
  // An error here returns before a route or the closing step is registered.
  if (base::Error err = s.neighbours.Provide<GuestTheme>(guest_theme)) return err;
  Core core = SettingsCoreFor(s);
  core.on_saved = [guest_theme](const Appearance& a) { guest_theme->OnAppearanceSaved(a); };
  auto settings = std::make_shared<Settings>(std::move(core));
  auto bind = [settings](auto method) { return serviceapi::Bind(settings, method); };
  s.routes.Handle("GET /api/appearance", bind(&Settings::GetAppearance));
  s.routes.Handle("POST /api/appearance", bind(&Settings::SaveAppearance));
  s.routes.Handle("GET /api/appearance/codex", bind(&Settings::CodexAppearance));
  s.routes.Handle("POST /api/appearance/guest-theme",
                  [guest_theme](web::ResponseWriter& w, web::Request& r) {
                    guest_theme->SyncGuestAppearance(w, r);
                  });
  // The step holds a shared_ptr, so the guest theme is still alive when closing joins its tasks.
  return s.schedule.AddCloseStep("appearance", [guest_theme] {
    guest_theme->Close();
    return base::Error{};
  });
}

}  // namespace tolv::desktop::appearance
