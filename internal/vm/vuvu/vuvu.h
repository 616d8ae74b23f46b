// The Vuvu backend: the service's view of the environment's virtual machine
// as the vuvu instance store keeps it. It remembers the environment's vuvu
// home and the user's own (child processes get the user's back), reads one
// instance's status (recognising a QEMU process that outlived its host
// agent), reports and edits the instance's hardware identity in vuvu.yaml,
// and checks the host for a VirGL render node.
//
// The process variable VUVU_HOME is never changed here: changing the
// environment while other threads run is undefined. The vuvu homes live in
// this package's state under its lock, and the store is given its vuvu home
// explicitly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/json/codec.h"
#include "internal/vm/store/store.h"

namespace tolv::vm {

// "no such VM".
const base::Error& ErrNoSuchVM();
// "hostagent startup is pending".
const base::Error& ErrHostAgentStartupPending();

// An instance's sshfs mount options as the service carries them.
struct SSHFS {
  std::string sftp_driver;
  std::optional<bool> cache;
  std::vector<std::string> readonly_names;
};
constexpr auto JsonFields(const SSHFS*) {
  return json::Fields(json::Field("sftpDriver", &SSHFS::sftp_driver, json::OmitEmpty),
                      json::Field("cache", &SSHFS::cache, json::OmitEmpty),
                      json::Field("readonlyNames", &SSHFS::readonly_names, json::OmitEmpty));
}

struct Mount {
  std::string location;
  std::string mount_point;
  bool writable = false;
  std::optional<SSHFS> sshfs;
};
constexpr auto JsonFields(const Mount*) {
  return json::Fields(json::Field("location", &Mount::location),
                      json::Field("mountPoint", &Mount::mount_point, json::OmitEmpty),
                      json::Field("writable", &Mount::writable),
                      json::Field("sshfs", &Mount::sshfs, json::OmitEmpty));
}

// The backend's record of one instance.
struct Instance {
  std::string name;
  std::string status;  // "Running", "Stopped" or "Broken"
  std::string dir;
  int64_t cpus = 0;
  int64_t memory = 0;
  int64_t disk = 0;
  int64_t ssh_local_port = 0;
  int64_t ssh_port_config = 0;
  std::string ssh_address;
  std::string ssh_config;
  std::string vm_type;
  std::string arch;
  std::string mount_type;
  std::vector<Mount> mounts;
  base::Error config_err;  // set only when the configuration did not load
  bool orphaned = false;
};

struct IdentityInfo {
  std::string vm_type;
  std::optional<store::Identity> identity;
  bool has_vz_identifier = false;
};

class Vuvu {
 public:
  const std::string& state_dir() const { return state_dir_; }
  // The environment's vuvu home this Vuvu works under.
  const std::string& home() const { return home_; }

  base::Result<IdentityInfo> CurrentIdentity(const base::Context& ctx,
                                             const std::string& name) const;
  // Writes a new identity into a not-running instance's vuvu.yaml: the
  // previous identity (if any) and whether vz-identifier was removed.
  base::Result<std::pair<std::optional<store::Identity>, bool>> RotateIdentity(
      const base::Context& ctx, const std::string& name, const store::Identity& identity) const;
  // Writes the host name into a stopped instance's guest identity.
  base::Error SetGuestHostname(const base::Context& ctx, const std::string& name,
                               const std::string& hostname) const;

  // The store inspection, a missing instance answered as ErrNoSuchVM.
  base::Result<store::Inspection> Inspect(const base::Context& ctx, const std::string& name) const;
  // The validated, atomic edit of an instance's vuvu.yaml.
  base::Error EditVuvuConfig(const base::Context& ctx, const store::Inspection& record,
                             std::string_view expression) const;

  // The store it asks (tests give their own); Default() unless set.
  void set_store(std::shared_ptr<store::InstanceStore> s) { store_ = std::move(s); }

 private:
  friend base::Result<Vuvu> NewVuvu(const std::string& vuvu_home, const std::string& state_dir);
  std::string home_;
  std::string state_dir_;
  std::shared_ptr<store::InstanceStore> store_;
};

// The instance under vuvu_home: its status (orphaned when a QEMU process of
// it outlived its host agent), its resources and mounts.
base::Result<Instance> InstanceIn(const base::Context& ctx, const std::string& vuvu_home,
                                  const std::string& name);
// The conversion of a store record.
Instance FromVuvu(const store::Inspection& record);

// Makes vuvu_home the backend's vuvu home, remembering the user's own value
// of VUVU_HOME the first time it differs from the backend's.
base::Result<Vuvu> NewVuvu(const std::string& vuvu_home, const std::string& state_dir);

// The process environment for a child process: unchanged before the first
// NewVuvu; afterwards without any VUVU_HOME entry (in any letter case) and
// with the user's value at the end when there was one.
std::vector<std::string> ChildEnv();

// Succeeds when a DRM render node (/dev/dri/renderD*) is a character device
// that opens for reading and writing.
base::Error CheckVirGLHost();
// CheckVirGLHost over another set of candidate paths (tests).
base::Error CheckVirGLHostIn(const std::vector<std::string>& candidates);

// Whether the process is this instance's QEMU: its executable file is a
// qemu-system program, its command line's program is one too, "-name" is
// followed by "vuvu-<instance>" and "-pidfile" names <instance dir>/qemu.pid.
bool IsQEMU(int pid, const std::string& instance_dir, const std::string& instance);
// The command-line part of that test, on the arguments.
bool QEMUArgumentsMatch(const std::vector<std::string>& args, const std::string& instance_dir,
                        const std::string& instance);

// ---- The Windows forms, as pure functions ------------------------------------

// A Windows command line split by the system's quoting rules; an error for
// a line that holds a NUL.
base::Result<std::vector<std::string>> SplitWindowsCommandLine(std::string_view line);

using PathResolver = std::function<base::Result<std::string>(const std::string&)>;

// Whether a Windows command line is this instance's QEMU.
bool WindowsQEMUCommandMatches(std::string_view line, const std::string& instance_dir,
                               const std::string& instance, const PathResolver& resolve);

// Whether a "-pidfile" argument names <instance dir>\qemu.pid, by text or
// through the resolver.
bool PidFileMatchesResolved(const std::string& arg, const std::string& instance_dir,
                            const PathResolver& resolve);

// The parent of a path with either separator; empty when it has none (or
// only a leading one).
std::string ParentPathAnySep(std::string_view path);

}  // namespace tolv::vm
