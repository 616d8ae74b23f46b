// The guest follows the workbench's light or dark look: the guest browser
// through its controller, and the apply-theme program for the editor, GTK
// programs, running desktop sessions and Claude Code. guest-theme.json
// keeps the page's last reported variant.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/desktop/appearance/appearance.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/task_group.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::appearance {

inline constexpr std::string_view kGuestThemeFile = "guest-theme.json";
inline constexpr auto kGuestThemeLimit = std::chrono::seconds(15);
inline constexpr int64_t kGuestThemeBodyLimit = 4096;

struct GuestThemeState {
  std::string variant;
};
constexpr auto JsonFields(const GuestThemeState*) {
  return json::Fields(json::Field("variant", &GuestThemeState::variant));
}

// The variant of guest-theme.json ("" when it is missing).
base::Result<std::string> LoadGuestThemeState(const std::string& config_dir);
base::Error SaveGuestThemeState(const std::string& config_dir, const std::string& variant);
// "light", "dark" or "": the explicit mode of a saved appearance with sync
// on, else the page's last variant (when sync is on or nothing is saved).
std::string ResolvedGuestTheme(const std::string& config_dir);
// The guest shell text that runs apply-theme with the variant.
std::string ApplyThemeScript(std::string_view program, const std::string& variant);

struct GuestThemeCore {
  std::string config_dir;
  std::mutex* mu = nullptr;  // the service lock
  std::function<bool()> ready_locked;
  std::function<std::string()> token_locked;
  std::function<base::Context()> lifetime;
  // One JSON call of the guest browser controller.
  std::function<base::Error(const base::Context&, const std::string& token,
                            std::string_view method, std::string_view path,
                            const std::string& body)>
      guest_api;
  // Whether the guest's files are reachable (the instance has its SSH
  // configuration), the guest script runner and the work-user wrapper.
  std::function<bool()> should_sync_files;
  std::function<base::Error(const base::Context&, const std::string& script)> guest;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The apply-theme program's text.
  std::function<std::string_view()> apply_theme_program;
  // A service activity: its context and end, or none while closing.
  std::function<std::optional<std::pair<base::Context, std::function<void()>>>(
      const base::Context& parent)>
      begin_activity;
  std::function<void(std::string_view level, std::string_view source, std::string_view message)> log;
};

class GuestTheme {
 public:
  explicit GuestTheme(GuestThemeCore core);
  ~GuestTheme();

  base::Error ApplyGuestTheme(const base::Context& ctx, const std::string& variant);
  void ApplyGuestThemeAsync(const std::string& variant);
  base::Error ClearGuestBrowserTheme(const base::Context& ctx);
  void RunGuestThemeTask(std::function<base::Error(const base::Context&)> work);
  void OnAppearanceSaved(const Appearance& a);
  // POST /api/appearance/guest-theme.
  void SyncGuestAppearance(web::ResponseWriter& w, web::Request& r);
  // Joins the background tasks.
  void Close();

 private:
  std::pair<bool, std::string> IsReady();
  void LogFailure(const base::Error& err);

  GuestThemeCore core_;
  std::mutex theme_mu_;  // serialises every application and clearing
  base::TaskGroup tasks_;
};

}  // namespace tolv::desktop::appearance
