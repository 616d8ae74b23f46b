// The launcher commands: `desktop` finds, reuses, replaces or starts the
// workbench service (the controller) of a configuration directory and
// answers a launch URL for it; `managed-connect` hands a managed connection
// file to the running controller; `prepare-update` gets the running
// controller out of the way before the program files are replaced.
//
// A launcher never kills a controller, removes its control files or breaks
// its lock: it asks it to hand over, waits for control.lock to become free,
// and otherwise answers with a message that leaves the controller running.
//
// A started controller is this program's own executable running
// `log-relay controller` detached: in a session of its own, adopted by init,
// with /dev/null as standard input, output and error and no other
// descriptor of the launcher, its working directory the configuration
// folder and TOLV_CONFIG naming the configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/hosts/controller/controller_client.h"
#include "internal/hosts/controller/protocol.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::hosts::controller {

// The answer of `desktop` and `prepare-update`.
struct DesktopResult {
  std::string status;  // "ready", "existing", "upgrade_pending", "prepared", "stop_required"
  std::string url;
  int port = 0;
  int64_t pid = 0;
  std::string connection_id;
  std::string message;
  bool legacy = false;
  ControllerIdentity controller;
};

constexpr auto JsonFields(const DesktopResult*) {
  using R = DesktopResult;
  return json::Fields(
      json::Field("status", &R::status), json::Field("url", &R::url, json::OmitEmpty),
      json::Field("port", &R::port, json::OmitEmpty), json::Field("pid", &R::pid, json::OmitEmpty),
      json::Field("connection_id", &R::connection_id, json::OmitEmpty),
      json::Field("message", &R::message, json::OmitEmpty),
      json::Field("legacy", &R::legacy, json::OmitEmpty),
      json::Field("controller", &R::controller));
}

// "新版已准备好，当前后台仍在运行。…"
extern const char kUpgradePendingMessage[];
// "请保存文件后确认停止环境并安装更新。终端任务会结束，项目和登录状态会保留。"
extern const char kStopRequiredMessage[];

// The waits of a launch; tests shorten them.
struct LaunchTimings {
  // How long a controller holding control.lock may take to answer.
  std::chrono::milliseconds ready_wait{12'000};
  // After the start action: connect attempts and their spacing.
  int start_tries = 60;
  std::chrono::milliseconds start_step{200};
  // How long prepare-update asks a busy controller again.
  std::chrono::milliseconds handoff_retry{3'000};
  std::chrono::milliseconds handoff_step{50};
  // The clock of that deadline; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The exit wait of a handed-over controller (see ControllerClient).
  int exit_tries = 100;
  std::chrono::milliseconds exit_step{100};
};

struct DesktopOptions {
  std::string config_path;  // absolute
  bool complete_update = false;
  bool existing = false;
  std::string managed_config;  // absolute; empty without one
};

// The `desktop` command.
base::Result<DesktopResult> Desktop(const DesktopOptions& opts, const LaunchTimings& t = {});

// Starts a controller; its error is the launch's error.
using StartAction = std::function<base::Error()>;

// Finds, reuses, replaces or starts the controller of the configuration
// directory; `expect_desktop_entry` is false for `desktop`.
base::Result<DesktopResult> DesktopLaunch(const std::string& profile, bool expect_desktop_entry,
                                          bool complete_update, bool existing,
                                          const StartAction& start, const LaunchTimings& t = {});

// The `managed-connect` command: the answer, already encoded as
// {"connection_id":…,"state":{…},"status":"ok"}.
base::Result<std::string> ManagedConnect(const std::string& config_path,
                                         const std::string& managed_config);

// The `prepare-update` command.
base::Result<DesktopResult> PrepareUpdate(const std::string& config_path, bool stop,
                                          const LaunchTimings& t = {});

// ---- Starting a controller --------------------------------------------------------

// The outcome of a start: the client of the controller that answered (none
// on failure), whether this call launched a process, and the error.
struct StartOutcome {
  ControllerClientPtr client;
  bool started = false;
  base::Error err;
};

// This program's own executable, resolved once.
base::Result<std::string> OwnExecutable();

// The environment of child processes: this process's environment.
std::vector<std::string> ChildEnv();

// Starts this program (or `exe`) with `args` ("log-relay", "controller"
// when empty) for the configuration file unless a controller answers
// already; waits until the started one answers or ctx ends. Starting is
// serialised by control-start.lock.
StartOutcome StartController(const base::Context& ctx, const std::string& config_path);
StartOutcome StartControllerWithArgs(const base::Context& ctx, const std::string& config_path,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& extra_env);
StartOutcome StartControllerExecutable(const base::Context& ctx, const std::string& config_path,
                                       const std::string& exe,
                                       const std::vector<std::string>& extra_env);
StartOutcome StartControllerExecutableWithArgs(const base::Context& ctx,
                                               const std::string& config_path,
                                               const std::string& exe,
                                               const std::vector<std::string>& args,
                                               const std::vector<std::string>& extra_env);

// The command of a controller start: `exe` with `args`, working directory
// the configuration file's folder, environment ChildEnv() then
// "TOLV_CONFIG=<config path>" then `extra_env` in order; standard streams on
// /dev/null. Built afresh on every call.
proc::Command ControllerCommand(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& config_path,
                                const std::vector<std::string>& extra_env);

using CommandBuilder = std::function<proc::Command()>;

// Starts a process that outlives the caller and is waited for by nobody.
// There is no window to show on this platform, so `show_window` changes
// nothing.
base::Error StartDetached(bool show_window, const CommandBuilder& build);

// The start task of `desktop`: starts this program as `log-relay
// controller` (with `--managed-config PATH` when a managed file is given)
// within 32 s.
base::Error DesktopStartTask(const std::string& config_path, const std::string& managed_config);

// ---- Environment processes --------------------------------------------------------

// The environment processes of the configuration directory still running:
// "<instance>/<pid>" for each state/vuvu/*/tolv-running.json whose process
// is alive and started when the record says. A record that is JSON but not
// a valid running record fails with "环境进程记录无效".
base::Result<std::vector<std::string>> ControllerVMOwners(const std::string& profile);
// True when ControllerVMOwners fails or finds an owner.
bool ControllerHasVM(const std::string& profile);

}  // namespace tolv::hosts::controller
