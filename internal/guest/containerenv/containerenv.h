// The container backend: an environment that runs as a container of a
// rootless Docker or Podman engine instead of the VM.
//
// container.json in the configuration directory selects it, names the
// engine and pins the image and the resource bounds. A Runtime loaded from
// it runs the engine's command line to find the environment's one container
// (by its profile label), report its state, check it against the
// confinement rules and read its identity. Creating, starting, stopping and
// archiving a container, and the checks of a running container's mounts and
// resource bounds, belong to a Linux server's side that this program does
// not carry: those operations refuse with their fixed texts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/store/identity.h"

namespace tolv::guest::guestprofile {
struct Profile;
}

namespace tolv::guest::containerenv {

// container.json.
struct Config {
  std::string engine;      // "docker" or "podman"
  std::string executable;  // the engine's command-line program, absolute
  std::string socket;      // Docker: "unix:///..."; Podman: empty
  std::string image;       // "sha256:<64 hex>" or "<name>@sha256:<64 hex>"
  int64_t cpus = 0;
  int64_t memory_bytes = 0;
};
constexpr auto JsonFields(const Config*) {
  return json::Fields(
      json::Field("engine", &Config::engine), json::Field("executable", &Config::executable),
      json::Field("socket", &Config::socket, json::OmitEmpty), json::Field("image", &Config::image),
      json::Field("cpus", &Config::cpus), json::Field("memory_bytes", &Config::memory_bytes));
}

// The first rule the configuration breaks, or none.
base::Error Validate(const Config& config);

// Whether container.json exists in dir (any failure to look other than its
// absence counts as configured).
bool Configured(const std::string& dir);

// The container's state.
struct State {
  bool exists = false;
  bool running = false;
  bool ready = false;
  std::string container_id;
  int64_t pid = 0;
  int64_t memory_bytes = 0;
  int64_t cpus = 0;
  std::string browser_address;
  std::string vnc_address;
  std::string storage_path;
  bool resources_verified = false;
  std::string resource_error;
  int64_t pids = 0;
  bool mounts_ready = false;
  std::string mount_error;
};
constexpr auto JsonFields(const State*) {
  return json::Fields(
      json::Field("exists", &State::exists), json::Field("running", &State::running),
      json::Field("ready", &State::ready),
      json::Field("container_id", &State::container_id, json::OmitEmpty),
      json::Field("pid", &State::pid, json::OmitEmpty),
      json::Field("memory_bytes", &State::memory_bytes), json::Field("cpus", &State::cpus),
      json::Field("browser_address", &State::browser_address, json::OmitEmpty),
      json::Field("vnc_address", &State::vnc_address, json::OmitEmpty),
      json::Field("storage_path", &State::storage_path, json::OmitEmpty),
      json::Field("resources_verified", &State::resources_verified),
      json::Field("resource_error", &State::resource_error, json::OmitEmpty),
      json::Field("pids", &State::pids), json::Field("mounts_ready", &State::mounts_ready),
      json::Field("mount_error", &State::mount_error, json::OmitEmpty));
}

struct MountPropagation {
  bool private_namespace = false;
  uint64_t shared_group = 0;
  bool detached_from_host = false;
  bool Ready() const { return private_namespace && detached_from_host && shared_group != 0; }
};
constexpr auto JsonFields(const MountPropagation*) {
  return json::Fields(json::Field("private_namespace", &MountPropagation::private_namespace),
                      json::Field("shared_group", &MountPropagation::shared_group, json::OmitEmpty),
                      json::Field("detached_from_host", &MountPropagation::detached_from_host));
}

struct Inspection {
  State state;
  bool rootless = false;
  bool network_confined = false;
  bool filesystem_confined = false;
  std::string evidence;
  MountPropagation mount_propagation;
};
constexpr auto JsonFields(const Inspection*) {
  return json::Fields(json::Field("state", &Inspection::state),
                      json::Field("rootless", &Inspection::rootless),
                      json::Field("network_confined", &Inspection::network_confined),
                      json::Field("filesystem_confined", &Inspection::filesystem_confined),
                      json::Field("evidence", &Inspection::evidence),
                      json::Field("mount_propagation", &Inspection::mount_propagation));
}

// What the backend asks of the rest of the service; each absent seam
// answers as its comment says.
struct Options {
  // The run id of the network gate of an instance directory. Absent: "无法连
  // 接 VM 外网络门槛控制器".
  std::function<base::Result<std::string>(const base::Context&, const std::string& instance_dir)>
      gate_run_id;
  // Whether the service runs on a managed host. Absent: never.
  std::function<bool()> managed_host;
  // Loads the environment configuration at a path and requires its managed
  // proxy to be applied. Absent: nothing to check.
  std::function<base::Error(const std::string& config_path)> require_managed_proxy;
  // The environment directory of the configuration directory. Absent:
  // "<configuration directory>/environment".
  std::string environment_dir;
  // The program of GuestCommand. Absent: "ssh".
  std::string ssh_program;
};

// The refusals of this platform.
const base::Error& ErrLinuxOnly();        // "容器运行环境仅支持 Linux 服务器"
const base::Error& ErrMountCheckLinux();  // "容器挂载检查仅支持 Linux"
inline constexpr std::string_view kResourceCheckLinux = "容器资源边界仅支持 Linux";
// The network record's share names another folder than the environment's.
const base::Error& ErrShareMismatch();
// A write past an engine output cap.
const base::Error& ErrOutputLimit();  // "container engine output limit exceeded"

class Runtime {
 public:
  // Reads and validates <dir>/container.json.
  static base::Result<Runtime> Load(const std::string& dir, Options options = {});

  const Config& config() const { return config_; }
  const std::string& profile() const { return profile_; }
  // 32 lower-case hex digits tied to the configuration directory.
  const std::string& identity() const { return identity_; }
  std::string Name() const { return "tolv-" + identity_; }
  std::string SSHTarget() const { return "tolv-container"; }
  std::string InstanceDir() const { return profile_ + "/state/container/environment"; }
  std::string SSHConfig() const { return InstanceDir() + "/ssh.config"; }
  std::string ResourceSlice() const { return "tolv" + identity_ + ".slice"; }

  base::Result<State> StateOf(const base::Context& ctx) const;
  base::Result<std::string> StoragePath(const base::Context& ctx) const;
  base::Result<Inspection> Inspect(const base::Context& ctx) const;
  base::Result<std::optional<vm::store::Identity>> CurrentIdentity(const base::Context& ctx) const;

  // Container SSH access: inspects the container (which refuses a running
  // one on this platform) and then installs access into it.
  base::Error InstallAccess(const base::Context& ctx) const;
  // The access steps into a running container of this id: the profile's
  // accounts, the administration grant, the host side's key as the only
  // authorized key, and the container's host key pinned in known_hosts.
  base::Error InstallAccessInto(const base::Context& ctx, const std::string& container_id) const;
  // The SSH command into the container (not started).
  proc::Command GuestCommand(const std::vector<std::string>& args) const;
  // The host side's public key line, making the key on first use.
  base::Result<std::string> EnsureSSHKey() const;

  base::Error Prepare(const base::Context& ctx) const;
  base::Error PrepareFresh(const base::Context& ctx, const guestprofile::Profile& profile,
                           const vm::store::Identity& identity) const;
  base::Error Start(const base::Context& ctx, const std::string& config_path) const;
  base::Error ServeNetwork(const base::Context& ctx, const std::string& run_id) const;
  base::Error Stop(const base::Context& ctx) const;
  base::Result<std::string> ArchiveCurrent(const base::Context& ctx,
                                           const std::string& archive_id) const;
  base::Error RestoreArchive(const base::Context& ctx, const std::string& archive_id) const;
  base::Error DeleteArchive(const base::Context& ctx, const std::string& archive_id) const;
  // "tolv-<identity>-archive-<id>" for an id of 8 to 32 lower-case hex digits.
  base::Result<std::string> ArchiveContainerName(const std::string& archive_id) const;

  // The engine's command line with these arguments (Docker gets its client
  // configuration folder and socket first), in the service's environment
  // without the engine-selecting variables.
  proc::Command EngineCommand(const std::vector<std::string>& args) const;
  // Runs the engine with output caps: standard output (at most 1 MiB) or
  // "容器引擎操作失败: <error>: <standard error>".
  base::Result<std::string> Output(const base::Context& ctx,
                                   const std::vector<std::string>& args) const;

 private:
  struct Found;
  base::Result<std::optional<Found>> InspectContainer(const base::Context& ctx) const;
  base::Result<bool> RootlessEngine(const base::Context& ctx) const;
  base::Result<State> StateFromContainer(const base::Context& ctx, const Found& found) const;
  base::Result<std::pair<std::string, std::string>> NetworkAddresses(
      const base::Context& ctx, const std::string& container_id) const;
  bool ManagedHost() const { return options_.managed_host && options_.managed_host(); }

  std::string profile_;
  Config config_;
  std::string identity_;
  Options options_;
};

// The SHA-256 identity of an absolute configuration directory.
std::string IdentityOf(std::string_view absolute_dir);

}  // namespace tolv::guest::containerenv
