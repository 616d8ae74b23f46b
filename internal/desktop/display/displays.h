// The guest's displays in the service: the browser display's stream, the
// two view demands and their visibility callbacks. Other areas (desktops,
// the phone) reach them through Displays.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/desktop/display/resize.h"
#include "internal/desktop/display/stream.h"
#include "internal/desktop/display/view_demand.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::display {

// The limit of one visibility change in the guest.
inline constexpr auto kVisibilityLimit = std::chrono::seconds(5);
// The guest's VNC server of the browser display.
inline constexpr std::string_view kBrowserVNCAddress = "127.0.0.1:15900";
// The dial limit of a container's display address.
inline constexpr auto kContainerDialLimit = std::chrono::seconds(6);

// One of the guest programs of the displays (assets/guest/display), by name.
std::string_view GuestFile(std::string_view name);
// The window visibility program (Python 3), as it runs in the guest.
std::string_view WindowVisibilityProgram();
// The guest command of one desktop visibility change: python3 with the
// program in a quoted here-document and "true" or "false".
std::string DesktopVisibilityCommand(bool shown);

// What the displays need of the service.
struct Core {
  // The service lock, and what is read under it.
  std::mutex* mu = nullptr;
  std::function<bool()> ready_locked;
  std::function<std::string()> token_locked;
  std::function<base::Context()> lifetime;
  // The environment runs (a VM or a container).
  std::function<bool(const base::Context&)> vm_running;
  std::function<bool()> is_managed_host;
  // Whether the environment is a container, and its display address:
  // an error when its runtime cannot be loaded, nothing while its state is
  // unknown or not ready.
  std::function<bool()> container_configured;
  std::function<base::Result<std::optional<std::string>>(const base::Context&)> container_vnc;
  // The guest link.
  std::function<base::Result<std::string>()> ssh_target;
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)>
      guest_quick;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // One JSON call of the guest browser controller: method, path, body.
  std::function<base::Error(const base::Context&, const std::string& token,
                            std::string_view method, std::string_view path,
                            const std::string& body)>
      guest_api;
  // The transport's needs (origin, log, SSH command).
  StreamCore stream;
};

class Displays {
 public:
  // scheduler: the delayed hides' timer; null for one on the lifetime.
  explicit Displays(Core core, std::shared_ptr<Scheduler> scheduler = nullptr);
  ~Displays();
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // The transports.
  void StreamVNC(web::ResponseWriter& w, web::Request& r, GuestSide guest);
  void StreamVNCOverSSH(web::ResponseWriter& w, web::Request& r,
                        const std::vector<std::string>& ssh_args);

  // The default Claude Desktop display and the browser display.
  ViewDemand& DesktopViews() { return desktop_views_; }
  ViewDemand& BrowserViews() { return browser_views_; }
  // Their visibility callbacks.
  Visibility DesktopVisibility();
  Visibility BrowserVisibility();
  base::Error ChangeDesktopVisibility(bool shown);
  base::Error UpdateDesktopVisibility(bool shown);
  base::Error ChangeBrowserVisibility(bool shown);

  // After an attach: both displays hide unless watched.
  void BackgroundViews();
  // On an environment start: both known states are forgotten.
  void ResetViews();

  // GET /api/vnc.
  void VNC(web::ResponseWriter& w, web::Request& r);
  // POST /api/claude-desktop/resize.
  void ClaudeDesktopResize(web::ResponseWriter& w, web::Request& r);

  // Ends the pending hides (shutdown).
  void Close();

 private:
  void Log(std::string_view level, std::string_view source, std::string_view message);

  Core core_;
  std::shared_ptr<LifetimeScheduler> own_scheduler_;
  std::shared_ptr<Scheduler> scheduler_;
  ViewDemand desktop_views_;
  ViewDemand browser_views_;
};

}  // namespace tolv::desktop::display
