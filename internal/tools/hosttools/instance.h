// The host-tools instance of a full-mode service and its lifecycle: when it
// is built, kept, replaced and closed; how it is assembled (approval state,
// background jobs, the workspace-control bridge, the plugins, the built-in
// commands plugin, the endpoint, the guest forward and the guest client
// configuration); how plugin load errors become problems; the stop of
// plugins with secret settings when the account locks and the rebuild after
// it unlocks; and the restart of plugins that use the active project.
//
// What the instance needs of the service and its neighbours comes in
// InstanceEnv; every member has an absent form, named beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/tools/approvals/decision.h"
#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/tools/hosttools/bridge.h"
#include "internal/tools/hosttools/forward.h"
#include "internal/tools/hosttools/guest_config.h"
#include "internal/tools/hosttools/hosttools.h"
#include "internal/tools/hosttools/records.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/mcp/server.h"
#include "internal/tools/hosttools/start_errors.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::plugins {
struct Manifest;
}

namespace tolv::tools::hosttools {

class Jobs;
class Forward;

// ---- The plugin loader's seam ---------------------------------------------------

// "Tolv 已锁定，解锁后插件会重新启动": a plugin with secret settings while the
// workbench account is locked.
const base::Error& ErrPluginsLocked();

// A plugin server that the loader started.
class ExternalPlugin : public Plugin {
 public:
  virtual std::string Name() const = 0;
  // Of kind "guest" (its server runs in the guest).
  virtual bool Guest() const = 0;
  virtual std::vector<std::string> Permissions() const = 0;
  virtual std::vector<std::string> ToolNames() const = 0;
  virtual std::vector<std::string> PromptNames() const = 0;
  // Its server command uses "${PROJECT_DIR}".
  virtual bool UsesProjectDir() const = 0;
  // Its stored settings hold a secret value.
  virtual bool UsesSecrets() const = 0;
  // Restarts its server; a host plugin gets the new project folder, a guest
  // plugin none (nullopt).
  virtual base::Error Restart(const base::Context& ctx, const std::optional<std::string>& project_dir) = 0;
  // Stops its server; it offers nothing any more.
  virtual void Withdraw() = 0;
  virtual void Close() = 0;

  // What the plugin page and the plugin list see of the running server.
  // Every tool as a listing shows it (page-only when it is offered to pages
  // and not to agents). Default: the tool names.
  virtual std::vector<ToolInfo> ToolList() const;
  // Every prompt, the plugin's default prompt last. Default: the names.
  virtual std::vector<PromptInfo> PromptList() const;
  // A tool offered to pages, with the input schema its server declared.
  struct PageTool {
    std::string name;
    std::string description;
    json::Value input_schema;
  };
  // The tools offered to pages. Default: none.
  virtual std::vector<PageTool> PageTools() const { return {}; }
  // Calls a tool for the plugin's own page: a tool not offered to pages
  // gives a RefusedError of ErrNotOfferedToPages(); the approval is asked
  // with from_view set and its refusal is a RefusedError; running out of
  // limit gives ErrToolTimeout(). Default: not offered.
  virtual base::Result<mcp::CallResult> CallFromView(const base::Context& ctx, const std::string& tool,
                                                     const json::Value& arguments,
                                                     std::chrono::milliseconds limit);
};

// The process that runs a guest plugin's server in the guest, made at each
// start with the starting context, the plugin's host folder and manifest.
using GuestPluginCommand = std::function<base::Result<proc::Command>(
    const base::Context& ctx, const std::string& dir, const plugins::Manifest& manifest)>;

struct LoadOptions {
  std::string dir;  // the plugins folder
  std::vector<std::string> taken_tools;
  std::vector<std::string> taken_prompts;
  std::set<std::string> off;
  std::string version;
  std::string project_dir;
  std::function<base::Error(const std::string&)> check_project;
  std::function<base::Error(const base::Context&, const ToolRequest&)> approve_tool;
  // The environment of a host plugin, by manifest name and kind.
  std::function<std::vector<std::string>(std::string_view name, std::string_view kind)> host_env;
  // The settings of a host plugin as environment entries, or a
  // MissingSettingsError (or another failure) that keeps it from starting.
  // Absent: no settings.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const plugins::Manifest&)> settings_env;
  // Whether a plugin is given a secret setting. Absent: none is.
  std::function<bool(const plugins::Manifest&)> uses_secrets;
  // The guest command of a guest plugin. Absent: guest plugins are skipped.
  GuestPluginCommand guest_command;
  // A guest plugin's server ends when this ends (the instance's or the
  // service's end). Default: the background context.
  base::Context guest_life;
  bool guest_only = false;
};

struct LoadResult {
  std::vector<std::shared_ptr<ExternalPlugin>> plugins;  // in load order
  std::vector<base::Error> errors;
};

class PluginLoader {
 public:
  virtual ~PluginLoader() = default;
  virtual LoadResult LoadPlugins(const base::Context& ctx, const LoadOptions& options) = 0;
};

// ---- What the instance needs ------------------------------------------------------

// The service's state, read under its lock in one go.
struct ServiceState {
  bool host_tools = false;     // the preference
  std::string plugins_off;     // host_plugins_off
  std::string workspace;       // the preference "workspace"
  bool closing = false;
  bool ready = false;
  bool managed_host = false;
  std::string client_workspace;             // a remote client's active project ("" when none)
  std::vector<std::string> project_shares;  // host folders shared into the guest now
};

// The workspace-control bridge of one instance.
struct ControlBridge {
  std::function<void()> close;
  std::function<std::vector<std::string>(std::string_view name, std::string_view kind)> plugin_env;
};

struct InstanceEnv {
  bool client_only = false;
  std::string config_dir;
  std::string version;
  // Absent: a service that is not ready, not closing, with no preferences.
  std::function<ServiceState()> state;
  // Absent: the background context.
  std::function<base::Context()> lifetime;
  // The operation lock (held by the rebuild after an unlock). Absent: an
  // own lock.
  std::mutex* op = nullptr;
  // The guest link. Absent members: the environment is not running.
  GuestLink link;
  GuestInputFunc guest_input;
  // The guest path of a host folder. Absent: "".
  std::function<std::string(const std::string&)> guest_path;
  // The host command line's project check. Absent: every folder passes.
  std::function<base::Error(const std::string&)> check_project;
  // The approval surfaces. Absent: that surface does not answer.
  std::function<approvals::Answer(const base::Context&, const std::string&, const std::string&)> native_ask;
  std::function<approvals::Answer(const base::Context&, const approvals::WebRequest&)> web_ask;
  std::function<approvals::Answer(const base::Context&, const approvals::RemotePrompt&)> remote_ask;
  // Absent: no stored grants; "always" is kept in memory only.
  std::shared_ptr<approvals::GrantStore> grants;
  // Absent: no plugins, no errors.
  std::shared_ptr<PluginLoader> plugins;
  // Absent: no workspace-control bridge.
  std::function<base::Result<ControlBridge>()> start_workspace_control;
  // The account's current unlocked period (it ends when the account
  // locks); nullopt while it is not unlocked. Absent: never unlocked.
  std::function<std::optional<base::Context>()> account_epoch;
  // Guest plugins' commands (see LoadOptions). Absent: none.
  GuestPluginCommand guest_plugin_command;
  // The plugin settings (see LoadOptions). Absent: none.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const plugins::Manifest&)>
      plugin_settings_env;
  std::function<bool(const plugins::Manifest&)> plugin_uses_secrets;
  // Offers the connected client's plugins on a new endpoint. Absent: nothing.
  std::function<void(Bridge&)> apply_to_bridge;
  // Absent: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// ---- The instance ---------------------------------------------------------------

struct Instance {
  std::shared_ptr<Bridge> bridge;
  std::optional<ControlBridge> control;
  std::vector<std::shared_ptr<ExternalPlugin>> plugins;
  std::shared_ptr<Jobs> jobs;
  std::vector<std::string> problems;
  std::map<std::string, std::string> plugin_problems;
  std::map<std::string, std::string> missing_programs;
  base::CancelFunc cancel;
  base::Context ctx;
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
  std::chrono::system_clock::time_point configured;
  bool serving = false;
  bool awaiting_unlock = false;

  std::shared_ptr<approvals::HostApprovals> approvals;
  std::shared_ptr<const Plugin> commands;
  std::unique_ptr<Forward> forward;
  std::vector<std::function<bool()>> lock_stops;  // unregister the lock calls

  ~Instance();
  // Cancels ctx, waits for done, then closes the endpoint, the control
  // bridge, every plugin and the jobs (which waits for each command).
  void Close();
};

// The seven reserved tool names and the reserved prompt name.
const std::vector<std::string>& ReservedToolNames();
inline constexpr const char* kReservedPrompt = "commands";

// The load errors turned into problems, in order (each logged first).
void ApplyLoadErrors(Instance& inst, const std::vector<base::Error>& errors);

// What the host-tools API shows of the current instance.
struct InstanceView {
  bool present = false;
  bool serving = false;
  std::vector<std::shared_ptr<ExternalPlugin>> plugins;
  std::vector<std::string> problems;
  std::map<std::string, std::string> plugin_problems;
  std::map<std::string, std::string> missing_programs;
};

class Service : public HostTools {
 public:
  explicit Service(InstanceEnv env);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ensureHostTools: brings host tools in line with the preferences and the
  // environment. One call at a time.
  base::Error Ensure();
  // closeHostTools: detaches the current instance and closes it.
  void CloseInstance();
  bool Serving();
  void RestartPluginsAfterUnlock();
  std::vector<std::string> ToolDirs();
  std::string ActiveProjectDir();
  std::string GuestActiveProjectDir();
  std::shared_ptr<base::Signal> RestartProjectPlugins();
  base::Error CheckRestartedToolNames(const std::shared_ptr<Instance>& inst, ExternalPlugin& plugin);
  void RecordProjectPluginProblem(const std::shared_ptr<Instance>& inst, const std::string& plugin,
                                  const base::Error& err);
  // The guest client configuration, at once (a new Claude Desktop profile).
  void SyncConfigNow(const base::Context& ctx);
  InstanceView View();
  // The current instance (tests and the neighbours' routes).
  std::shared_ptr<Instance> Current();

  // HostTools: closeHostTools (the environment's stop and the full close). The
  // background tasks end on their own once the instance is closed; they
  // are joined when the service goes.
  void Close() override;

 private:
  ServiceState State() const;
  base::Context Lifetime() const;
  std::chrono::system_clock::time_point Now() const;
  base::Error Start(bool host_mode, const ServiceState& st);
  void StopSecretPluginsOnLock(const std::shared_ptr<Instance>& inst);
  base::Error ApplyConfig(const base::Context& ctx, const std::string& token);
  base::Error RefreshConfig(const std::shared_ptr<Instance>& inst);
  base::Error RemoveConfig();
  // Runs the task on a thread that Close joins; false once closed.
  bool Spawn(std::function<void()> task);

  InstanceEnv env_;
  std::mutex own_op_;
  std::mutex build_mu_;   // one Ensure at a time
  std::mutex config_mu_;  // every configuration write
  std::mutex project_restarts_;
  mutable std::mutex mu_;  // current_, removed_ and the published instance's problems
  std::shared_ptr<Instance> current_;
  bool removed_ = false;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  bool closed_ = false;  // tasks_mu_
};

}  // namespace tolv::tools::hosttools
