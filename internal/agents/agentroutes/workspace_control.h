// The workspace-control API: a private HTTP API on the loopback interface,
// with a random port and bearer token, through which the built-in
// workspace-control plugin reads the workbench's state and changes its
// appearance, a few preferences and which host plugins are on. Host tools
// start one bridge with each of their instances and close it with them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/preferences.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/web/http.h"

namespace tolv::web {
class Server;
}

namespace tolv::agents::agentroutes {

// One plugin as the status reply shows it.
struct ExtensionSummary {
  std::string name;          // the API's form ("workspace-control")
  std::string display_name;  // empty when it fails the wording check
  std::string version;
  bool enabled = false;
  bool loaded = false;
  int64_t tool_count = 0;
  bool core = false;
};

constexpr auto JsonFields(const ExtensionSummary*) {
  using E = ExtensionSummary;
  using json::Field;
  using json::OmitEmpty;
  return json::Fields(Field("name", &E::name), Field("display_name", &E::display_name, OmitEmpty),
                      Field("version", &E::version, OmitEmpty), Field("enabled", &E::enabled),
                      Field("loaded", &E::loaded), Field("tool_count", &E::tool_count),
                      Field("core", &E::core, OmitEmpty));
}

// The host tools' view that the status reply reads.
struct HostToolsView {
  std::vector<std::string> project_folders;
  std::vector<ExtensionSummary> extensions;
};

// What the API asks of the service.
struct WorkspaceControlEnv {
  std::string config_dir;
  // The service's preferences (read under its lock).
  std::function<guest::environment::Preferences()> preferences;
  // Under the service's lock: copies the preferences, applies change,
  // writes workbench.json and publishes the copy; the new record, or the
  // write's failure with nothing changed.
  std::function<base::Result<guest::environment::Preferences>(
      const std::function<void(guest::environment::Preferences&)>& change)>
      update_preferences;
  // The built-in home page shown when none is saved.
  std::string default_home_page;
  // The host tools' view; empty: no folders and no plugins.
  std::function<HostToolsView()> view;
  // Plugin drafts submitted in the guest; empty or failing: 0.
  std::function<base::Result<int64_t>(const base::Context&)> pending_drafts;
  // Records a plugin (folder name) on or off; its failure text is answered.
  std::function<base::Error(const std::string& folder, bool on)> set_plugin_on;
  // Schedules a reload of host tools (its own task, never merged).
  std::function<void()> schedule_reload;
};

// The API's name of a plugin folder and back: "use-tolv" is
// "workspace-control", "tolv-plugin" is "plugin-studio".
std::string ExtensionName(std::string_view folder);
std::string ExtensionFolder(std::string_view name);

class WorkspaceControlBridge {
 public:
  // Listens on 127.0.0.1 (a port the system chooses) with a fresh token and
  // serves on a task of its own.
  static base::Result<std::unique_ptr<WorkspaceControlBridge>> Start(WorkspaceControlEnv env);
  ~WorkspaceControlBridge();
  WorkspaceControlBridge(const WorkspaceControlBridge&) = delete;
  WorkspaceControlBridge& operator=(const WorkspaceControlBridge&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  const std::string& Token() const { return token_; }
  // Closes the server at once (listener and open connections); once.
  void Close();

  // The routes behind the bearer check, for tests that call them directly.
  web::HandlerFunc Handler();

 private:
  explicit WorkspaceControlBridge(WorkspaceControlEnv env);
  void Status(web::ResponseWriter& w, web::Request& r);
  void Appearance(web::ResponseWriter& w, web::Request& r);
  void Preferences(web::ResponseWriter& w, web::Request& r);
  void Extensions(web::ResponseWriter& w, web::Request& r);

  WorkspaceControlEnv env_;
  std::string token_;
  std::unique_ptr<web::Server> server_;
  std::once_flag close_once_;
  std::mutex appearance_mu_;  // one appearance change at a time
};

// The plugin environment that carries the API: WORKSPACE_CONTROL_URL and
// WORKSPACE_CONTROL_TOKEN, only for a plugin whose manifest names
// "use-tolv" with kind "host" while a bridge exists.
std::vector<std::string> WorkspaceControlPluginEnv(const WorkspaceControlBridge* bridge,
                                                   std::string_view manifest_name,
                                                   std::string_view manifest_kind);

// The reloads that the extension route schedules: each one a task of its
// own that waits 150 ms, tries the operation lock (skipping the reload when
// it is held), skips while the service closes, closes host tools and, when
// the environment is ready or the host-tools preference is off, starts them
// again. The tasks are joined when the scheduler is closed or destroyed.
class ReloadScheduler {
 public:
  struct Env {
    std::mutex* op = nullptr;
    std::function<bool()> closing;
    std::function<bool()> ready;
    std::function<bool()> host_tools_on;
    std::function<void()> close_host_tools;
    std::function<void()> ensure_host_tools;
    std::chrono::milliseconds delay{150};
  };
  explicit ReloadScheduler(Env env) : env_(std::move(env)) {}
  ~ReloadScheduler() { Close(); }
  void Schedule();
  void Close();

 private:
  Env env_;
  std::mutex mu_;
  std::vector<std::thread> tasks_;
  bool closed_ = false;
};

}  // namespace tolv::agents::agentroutes
