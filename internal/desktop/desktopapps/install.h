// Installing, updating and removing a plugin desktop application: the
// install variables and script the guest runs, the removal script, and
// the work of the three jobs the route starts.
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
#include "internal/desktop/desktopapps/desktopapps.h"
#include "internal/desktop/desktopapps/ops.h"
#include "internal/foundation/web/http.h"

namespace tolv::desktop::desktopapps {

// The largest resolver program a plugin may carry.
inline constexpr size_t kMaxResolverBytes = 262144;

// The packages every application's session needs in the guest.
inline constexpr std::string_view kAppDependencies =
    "ca-certificates curl gnupg dbus-x11 xauth x11-utils x11-xserver-utils xdg-utils "
    "tigervnc-standalone-server tigervnc-tools openbox gnome-keyring gcr bubblewrap socat "
    "openssh-client libglib2.0-bin ibus ibus-gtk3 gir1.2-ibus-1.0 gir1.2-gtk-3.0 python3-gi "
    "python3-pil python3-xlib xsettingsd util-linux";

// One name=value line per install variable, each value quoted for a POSIX
// shell. The resolver is read beneath the plugin's folder without
// following links.
base::Result<std::string> DesktopAppVariables(const desktopAppTarget& t);
// The guest programs: the install script (after the variables) and the
// removal script (after a line app_id=<id>).
std::string_view InstallProgram();
std::string_view RemovalProgram();
// The whole install script: the tool library, the desktop-app support
// script, the variables, the scheme table function and the install
// program.
base::Result<std::string> DesktopAppInstallScript(const desktopAppTarget& t);
// The removal job's script: "set -euo pipefail", app_id=<id>, the scheme
// table function and the removal program.
std::string DesktopAppRemovalScript(std::string_view id);

using Writer = std::function<void(std::string_view)>;

// What the three jobs need of the service.
struct ChangeCore {
  // Starts a job of this kind and target text whose work is body, and
  // answers the request with the job record or the runner's refusal.
  std::function<void(web::ResponseWriter&, web::Request&, std::string_view kind,
                     const std::string& target, std::function<base::Error()> body)>
      launch_request;
  // The open and close operations (absent: none to cancel).
  std::shared_ptr<Ops> ops;
  std::function<void(std::string_view)> set_message;
  std::function<base::Context()> operation_context;
  std::function<Writer()> job_output;
  // The service lock, and what is read under it.
  std::mutex* mu = nullptr;
  std::function<bool()> closing_locked;
  std::function<bool()> install_tls12_compat_locked;
  // Keeps the network permission renewed; gives the stop. Absent: nothing
  // to stop.
  std::function<std::function<void()>(const base::Context&)> keep_network_alive_during_install;
  // A script through the desktop operation unit (inside a job).
  std::function<base::Error(const std::string& script, std::chrono::seconds limit)> run_desktop_script;
  // The install prepared from the review table (the script from
  // DesktopAppInstallScript).
  std::function<base::Result<PreparedInstall>(const desktopAppTarget&)> prepare;
  // A maintenance run in the guest: the script, the output, the extra
  // hosts, the package-source scope and the unreviewed plugin's name.
  std::function<base::Error(const base::Context&, const std::string& script, Writer out,
                            const PreparedInstall& prepared)>
      run_install_maintenance_script;
  // The TLS 1.2 preamble of curl.
  std::string tls12_prelude;
  // The pause before the second download attempt (the one before the
  // third is twice as long). Absent: the install script's own, 2 s.
  std::optional<std::chrono::seconds> download_retry_pause;
};

// The work of the jobs "desktop-app-install", "…-update" and "…-remove".
base::Error ChangeDesktopApp(const ChangeCore& core, const std::string& action,
                             const desktopAppTarget& t);
// The route's install, update and remove actions: a job each.
void LaunchDesktopAppChange(const ChangeCore& core, web::ResponseWriter& w, web::Request& r,
                            const std::string& action, const desktopAppTarget& t);

}  // namespace tolv::desktop::desktopapps
