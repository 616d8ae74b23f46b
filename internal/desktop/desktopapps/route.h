// Plugin desktop applications: the identity of each application in the
// service and in the guest, its target (the plugin that may show it), and
// the route GET|POST /api/desktop-apps/{plugin}/{app}/{action} with its
// state, display, input, clipboard, credentials and resize actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/desktop/desktopapps/desktopapps.h"
#include "internal/desktop/desktopapps/ops.h"
#include "internal/desktop/desktopapps/session.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::desktopapps {

// The instance id: the first 12 bytes of SHA-256 over "desktop-app", a
// zero byte, the plugin id, a zero byte and the app id, in lower-case hex.
std::string DesktopAppInstance(std::string_view plugin, std::string_view app);
// The job target text: "<plugin>/<app>".
std::string DesktopAppJobTarget(const desktopAppTarget& t);

// The reply of the status action.
struct DesktopAppState {
  std::string id;
  bool installed = false;
  std::string version;
  std::string previous_version;
  bool running = false;
  bool failed = false;
  std::string failure_reason;
  bool busy = false;
  std::string action;
  std::string message;
  std::string error;
};
constexpr auto JsonFields(const DesktopAppState*) {
  using S = DesktopAppState;
  using json::OmitEmpty;
  return json::Fields(json::Field("id", &S::id), json::Field("installed", &S::installed),
                      json::Field("version", &S::version, OmitEmpty),
                      json::Field("previous_version", &S::previous_version, OmitEmpty),
                      json::Field("running", &S::running), json::Field("failed", &S::failed),
                      json::Field("failure_reason", &S::failure_reason, OmitEmpty),
                      json::Field("busy", &S::busy, OmitEmpty),
                      json::Field("action", &S::action, OmitEmpty),
                      json::Field("message", &S::message, OmitEmpty),
                      json::Field("error", &S::error, OmitEmpty));
}

// A guest program of this area by its file name; empty when unknown.
std::string_view AppGuestFile(std::string_view name);
// The guest programs and commands.
std::string_view StateQueryProgram();
std::string StateQueryCommand(std::string_view id);
// The per-user folder of an instance in the work user's home.
std::string InstanceHome(std::string_view id);

// What the route needs of the service.
struct RouteCore {
  std::function<bool()> container_configured;
  std::function<bool(const base::Context&)> vm_running;
  // The plugin base folder, this program's version and the user's
  // switched-off plugins (comma-separated).
  std::function<std::string()> plugin_base;
  std::string version;
  std::function<std::string()> switched_off;
  // The guest link: a quick command and the one-shot command.
  std::function<base::Result<std::string>(const base::Context&, const std::string& script)> guest;
  std::function<std::string(const std::string& line)> wrap_as_work_user;
  // The desktops' display streams and clipboard channel.
  std::function<void(web::ResponseWriter&, web::Request&, std::string_view path)> stream_socket;
  std::function<void(web::ResponseWriter&, web::Request&, const std::string& command)> stream_command;
  std::function<void(web::ResponseWriter&, web::Request&, const std::string& id)> clipboard;
  // The open and close operations, and what an operation runs in the guest.
  // Absent: not opened here.
  std::shared_ptr<Ops> ops;
  SessionCore session;
  // The install, update and remove jobs (action, target). Absent: not
  // built here yet.
  std::function<void(web::ResponseWriter&, web::Request&, const std::string& action,
                     const desktopAppTarget& target)>
      change;
};

class Apps {
 public:
  explicit Apps(RouteCore core) : core_(std::move(core)) {}

  // The application of a plugin that host views may show; none when the
  // plugin is not a shown guest plugin or has no such app.
  std::optional<desktopAppTarget> Target(const std::string& plugin, const std::string& app);
  // GET|POST /api/desktop-apps/{plugin}/{app}/{action}.
  void Route(web::ResponseWriter& w, web::Request& r);

 private:
  void Status(web::ResponseWriter& w, web::Request& r, const desktopAppTarget& t);
  RouteCore core_;
};

}  // namespace tolv::desktop::desktopapps
