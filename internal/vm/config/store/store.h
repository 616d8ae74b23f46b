// Reading an instance directory of the VM home into an Instance record with
// a true status, from its vuvu.yaml, its process-id files (checked against
// reused ids and earlier boots), its host agent, a launch in progress and
// the instance's driver; and the additional disks of the home.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/doradize/instance.h"

namespace tolv::vm::config::store {

using doradize::Instance;
using doradize::ZeviZEZI;

// The instance by name. Fails only for an invalid name, an unknown VM home
// or a missing vuvu.yaml; every other problem is in the record's errors.
base::Result<std::shared_ptr<Instance>> Inspect(const base::Context& ctx, const std::string& name);
// The same in the given VM home, which holds for this call alone (and for
// the external driver program it may run) whatever the process's VUVU_HOME
// says; for a caller that keeps several VM homes at once.
base::Result<std::shared_ptr<Instance>> Inspect(const base::Context& ctx, const std::string& vuvu_home,
                                                const std::string& name);

// Loads a vuvu.yaml with defaults, resolves its VM type and validates it.
base::Result<std::shared_ptr<ZeviZEZI>> LoadYAMLByFilePath(const base::Context& ctx, const std::string& path);

// The process id in a pid file: 0 for a missing file, a file of an earlier
// boot, an id that now belongs to a newer process, or a process that has
// exited (then the file is deleted). A live process of another user counts
// as alive.
base::Result<int64_t> ReadPIDFile(const std::string& path);

// A launch in progress (ha.starting.pid) is told by CheckHostAgentLaunch
// (launch.h), which Inspect asks.

// What message templates see: the instance's fields by their record names
// (Name, SSHLocalPort, ...) and HostOS, HostArch, VuvuHome, IdentityFile.
struct FormatData {
  Instance instance;
  std::string host_os;
  std::string host_arch;
  std::string vuvu_home;
  std::string identity_file;
};
base::Result<FormatData> AddGlobalFields(const Instance& instance);

// An additional disk of the VM home.
struct Disk {
  std::string name;
  int64_t size = 0;
  std::string format;
  std::string dir;
  std::string instance;
  std::string instance_dir;
  std::string mount_point;
  std::optional<std::string> fs_type;

  base::Error Lock(const std::string& instance_dir) const;
  base::Error Unlock() const;
  base::Error LockForInstance(const std::string& instance_dir) const;
};
constexpr auto JsonFields(const Disk*) {
  return json::Fields(json::Field("name", &Disk::name), json::Field("size", &Disk::size),
                      json::Field("format", &Disk::format), json::Field("dir", &Disk::dir),
                      json::Field("instance", &Disk::instance), json::Field("instanceDir", &Disk::instance_dir),
                      json::Field("mountPoint", &Disk::mount_point),
                      json::Field("fsType", &Disk::fs_type, json::OmitEmpty));
}
base::Result<Disk> InspectDisk(const std::string& name, std::optional<std::string> fs_type);

}  // namespace tolv::vm::config::store
