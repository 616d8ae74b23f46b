// Whether the environment runs or exists, as the bring-up, the monitors and
// the routes ask it: a VM instance's running record with a live keeper, a
// prepared instance folder, a built base.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/components/components.h"
#include "internal/guest/environment/monitor_timing.h"
#include "internal/guest/environment/runtime.h"

namespace tolv::browser::browser {
class GuestAPI;
}

namespace tolv::guest::environment {

// A project group: its workspace and the folders shared with it.
struct ProjectGroup {
  std::string workspace;
  std::vector<std::string> folders;
};

// The shared folder that contains path, and its partner (the group's
// workspace for a group folder, the folder itself for a project folder);
// both empty when none does. Group folders are considered first, then the
// project folders; empty roots, roots that are not absolute host paths and
// guest paths at or below /run/client-projects are skipped; the longest
// root wins, a later one only when strictly longer.
struct SharedRootMatch {
  std::string root;
  std::string partner;
};
SharedRootMatch SharedRoot(const std::vector<std::string>& project_folders,
                           const std::vector<ProjectGroup>& groups, std::string_view path);

// The findings of the guest's connection facts that leave it attached but
// unusable until its components are rebuilt or updated.
const base::Error& ErrComponentsMissingOrInterrupted();
const base::Error& ErrComponentsNeedUpdate();
// The finding of credentials that cannot be used.
inline constexpr std::string_view kBrowserControlMissing = "浏览器控制服务尚未安装";

// Whether an attach failed on one of the two component findings above.
bool GuestComponentsUnavailable(const base::Error& err);

// An instance folder holds a ready VM instance: vuvu.yaml is a regular file
// (links followed) and so is at least one of disk, diffdisk and basedisk.
bool VuvuInstanceReady(const std::string& instance_dir);

// The environment's own instance is ready, or else the base marker
// <config>/state/.burrowkit-base-version exists and state/vuvu/base is
// ready.
bool VuvuEnvironmentPrepared(const std::string& config_dir);

// The VM instance of the two directories runs: its tolv-running.json names
// a live process (pid above 0) that still carries the recorded start token.
// An empty environment directory, or a record that cannot be read or
// parsed, is not alive.
bool VMAlive(const std::string& config_dir, const std::string& environment_dir);

// What the guest's connection facts gave: the browser controller's
// credentials, the components manifest (none when the guest has none) and
// the finding that keeps the guest from being used (empty when none).
struct GuestConnection {
  GuestCredentials credentials;
  std::optional<guest::components::GuestManifest> manifest;
  base::Error finding;
};

// Parses the output of the connection snapshot script: the credentials JSON
// ({token, display_scale, dynamic_scale}), a line with the display
// password, then the manifest JSON ("null" without one), followed by a
// line "updating" while the update marker exists.
GuestConnection ParseGuestConnection(std::string_view output);

// The guest script of an attach: a first line that creates (reuse on) or
// removes (off) the login-browser marker with privilege, failing with
// status 1 when that fails, then the connection snapshot script.
std::string AttachScript(bool reuse_claude_login, std::string_view snapshot_script);

// The login-browser marker in the guest.
inline constexpr std::string_view kLoginBrowserMarker = "/etc/workbench/login-browser-mode";

// How a guest script failure of an attach is classified: "timeout" (the
// attach context's deadline), "transport" (the SSH client ended with 255)
// or "script"; exit is the status, -1 when none.
struct GuestFailure {
  std::string kind;
  int exit = -1;
};
GuestFailure ClassifyGuestFailure(const base::Error& err, const base::Context& ctx);

// The user failure of an attach whose guest script failed.
base::Error AttachFailure(const GuestFailure& failure, const base::Error& err);

// What an attach uses besides the host and the runtime.
struct AttachSeams {
  // The guest's connection snapshot script.
  std::string snapshot_script;
  // The browser controller client (not owned).
  tolv::browser::browser::GuestAPI* browser = nullptr;
  // Stores what the connection facts gave (manifest, whether an update is
  // required and the finding's text) and counts one more attach.
  std::function<void(const GuestConnection&)> store_findings;
  // The pause before the one retry of a transport failure.
  std::chrono::milliseconds transport_retry{500};
  // The store the failure event is appended to; empty: <config>/logs.
  std::string log_dir;
};

// The attach context's limit.
inline constexpr std::chrono::seconds kAttachLimit{15};

// Connects the service to a running environment: the storage gate, the
// running VM (or container), the one guest script (one retry after a
// transport failure), the manifest findings (the gate closes on them), the
// controller's health and home page, then ready with the credentials.
base::Error AttachEnvironment(Host& host, Runtime& rt, const AttachSeams& seams);

// The controller's health with the token: one retry on a fresh connection
// after a failure; the second result is the answer.
base::Error CheckEnvironmentHealth(tolv::browser::browser::GuestAPI& api, const base::Context& ctx,
                                   const std::string& token);

// One health round of a ready service: a failure counts; the service stops
// being ready at the second failure in a row, or at once when the VM is not
// running (the count is then reset); a success resets the count.
void MonitorHealthTick(Host& host, Runtime& rt, const base::Context& ctx,
                       const std::function<base::Error(const std::string& token)>& check,
                       int& failures);

// The environment monitor's round, every 5 s: with op free and no job
// running, the health round while ready or an attach while not; its timing
// is logged as monitor "environment" with the count of rounds in a row that
// found op busy.
class EnvironmentMonitor {
 public:
  EnvironmentMonitor(Host& host, Runtime& rt, MonitorTimingLog& log,
                     std::function<base::Error(const std::string& token)> health);
  void Tick(const base::Context& ctx);

 private:
  Host& host_;
  Runtime& rt_;
  MonitorTimingLog& log_;
  std::function<base::Error(const std::string& token)> health_;
  // Used by the one monitor task only.
  int failures_ = 0;
  int lock_skips_ = 0;
};

}  // namespace tolv::guest::environment
