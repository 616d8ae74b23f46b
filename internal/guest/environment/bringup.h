// Bringing the environment up and taking it down through the environment
// commands: `setup`, `vm-start`, `stop` and `update-tools`, each run as a
// hidden child of this program's own executable (RunTolv), the stop of the
// environment (StopEnvironment), the failure of a start whose proxy exit
// check failed before the environment was ever prepared, and the network
// check that ends a start.
//
// The commands themselves are handled outside this program; what is fixed
// here is what they receive (arguments, environment, working directory,
// time limit) and how their failures read to the user.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/preferences.h"
#include "internal/guest/environment/resources.h"
#include "internal/guest/environment/runtime.h"
#include "internal/foundation/jobs/job.h"

namespace tolv::guest::environment {

// The limit of every environment command except `vm-start` and `setup`
// alone.
inline constexpr std::chrono::minutes kCommandLimit{30};

// The operation a failure of the command names: the running job's setup
// progress label without its leading "正在" when there is one, else by the
// first word ("准备 Linux 环境", "启动环境", "停止环境", "执行环境操作").
std::string CommandOperation(const std::vector<std::string>& args,
                             const std::optional<jobs::SetupProgress>& progress);

// Whether the command runs under kCommandLimit: all but `vm-start ...` and
// exactly `setup`.
bool CommandLimited(const std::vector<std::string>& args);

// The working directory: the environment directory; the configuration
// directory when that is empty, and for `stop` also when it is not an
// existing directory.
std::string CommandDirectory(const std::string& profile, const std::string& environment_dir,
                             const std::vector<std::string>& args);

// The child's environment: base (the process environment without the
// program's own VUVU_HOME) followed by the TOLV_* variables in their fixed
// order. TOLV_JOB_ID is always there, empty without a job.
std::vector<std::string> CommandEnvironment(std::vector<std::string> base,
                                            const std::string& config_path,
                                            const std::vector<std::string>& args,
                                            const Preferences& preferences,
                                            const std::string& guest_theme,
                                            const std::string& job_id);

// What the failure classification may do besides reading the log.
struct FailureSeams {
  // One sample of the host's memory; empty: SampleHostMemory.
  std::function<HostMemory()> sample_memory;
  // Adds a text to the running job's log; empty: nowhere.
  std::function<void(std::string_view)> write_log;
};

// The user failure of an environment command that failed with run_error
// (ctx_error: the ended context's error, or none) after writing log into
// the job log; the first matching rule of: memory shortfall, commit
// shortfall, guest memory failure, QEMU start failure line, package
// command failure, and the general output classification.
base::Error ClassifyCommandFailure(std::string_view operation, const std::vector<std::string>& args,
                                   std::string_view log, const base::Error& run_error,
                                   const base::Error& ctx_error, const FailureSeams& seams = {});

// How RunTolv starts the command, and how a start waits (tests replace
// these).
struct RunTolvOptions {
  // The program; empty: this program's own executable.
  std::string executable;
  // The limit of limited commands.
  std::chrono::nanoseconds limit = kCommandLimit;
  FailureSeams failure;
  // The pause between the attach tries of a start.
  std::chrono::nanoseconds attach_pause = std::chrono::seconds(1);
};

// Runs one environment command for the runtime rt attached to host, within
// the operation context (the running job's, else the service's lifetime),
// its output into the running job's log and setup progress, and waits.
// Cancellation gives the context's error; any other failure a user failure.
// Refuses to go on while a running VM (not a container) shares the
// environment folder in another layout than the current one: the service
// is marked not ready, the network gate is closed, and the result is a
// share error with the recovery "environment-restart". No error otherwise.
base::Error RequireCurrentLinuxTransferMount(Host& host, Runtime& rt, const base::Context& ctx);
inline constexpr std::string_view kTransferMountMismatch =
    "下载目录与运行中的文件共享不一致。请先保存工作，停止环境后重新启动；项目文件、会话和登录状态会保留。";

base::Error RunTolv(Host& host, Runtime& rt, const std::vector<std::string>& args,
                    const RunTolvOptions& options = {});

// Takes the environment down: the base being built (for "stop" and
// "storage" jobs), the gate, the service's guest state and the neighbours'
// uses of the guest, then `stop --keep-proxy` when the instance has a
// configuration; a "stop" job that had no error also stops the proxy core.
base::Error StopEnvironment(Host& host, Runtime& rt, const RunTolvOptions& options = {});

// Brings the environment up, as the start, rebuild and restore jobs do:
// the storage, install record, image plan, workspace and proxy checks; an
// attach to an environment that is up already (skipped with reset); the
// exit probe with the time-zone and language suggestions (apply_suggestions);
// `setup` on first use, then `vm-start` (`--reset` with reset); at most 8
// attaches a second apart (waiting on ctx); the network check.
base::Error StartEnvironmentDisk(Host& host, Runtime& rt, const base::Context& ctx,
                                 bool apply_suggestions, bool reset,
                                 const RunTolvOptions& options = {});

// The least environment update, for a guest whose components are missing,
// interrupted or out of date and for the user's own update: the gate closes
// with the reason's text, the components restart through `vm-start` (which
// runs the start script again in a running guest), then attach and the
// network check.
base::Error SynchronizeEnvironment(Host& host, Runtime& rt, const base::Context& ctx,
                                   const base::Error& reason, const RunTolvOptions& options = {});

// The attach tries after `vm-start`.
inline constexpr int kAttachTries = 8;

// The configuration file's text with the exit location's suggestions (a
// Location JSON) applied: the time zone with auto_timezone, locale and
// browser language with auto_language for a country of the language table.
// The same text when nothing changes; an error for a file that is not a
// JSON object.
base::Result<std::string> ApplyLocationSuggestions(const std::string& config_text,
                                                   const std::string& location, bool auto_timezone,
                                                   bool auto_language);

// The failure of a start whose exit check failed (cause) before the
// environment was ever prepared; proxy_connect_failed: the cause is the
// egress side's proxy connection failure.
base::Error SetupProxyPreflightFailure(const base::Error& cause, bool proxy_connect_failed);

// Ends a start: unless the user paused the network, the network safety
// check, whose failure comes back as a jobs::NetworkCheckError. When the
// environment stopped running during a failed check, the failure is the
// lost environment's ("环境尚未启动", the service no longer ready), not the
// check's: the environment did not stay started.
base::Error CheckNetworkIfWanted(Host& host, Runtime& rt, const base::Context& ctx);

}  // namespace tolv::guest::environment
