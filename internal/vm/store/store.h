// The VM instance store as the service reads it: an instance folder's
// vuvu.yaml loaded with the vuvu home's defaults and overrides, its status,
// and the single-key edits of vuvu.yaml.
//
// InstanceStore is the narrow interface the Vuvu backend calls; Default()
// is the implementation over the VM layer's own inspection, loading,
// validation and editor (internal/vm/config), with the vuvu home given on
// every call rather than through the process's VUVU_HOME.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/store/identity.h"

namespace tolv::vm::store {

struct SSHFS {
  std::optional<bool> cache;
  std::optional<bool> follow_symlinks;
  std::string sftp_driver;
  std::vector<std::string> readonly_names;
};

struct Mount {
  std::string location;
  std::string mount_point;
  std::optional<bool> writable;
  std::optional<SSHFS> sshfs;
};

// The fields of vuvu.yaml the service reads, as loaded: with the vuvu
// home's defaults and overrides mixed in and every default filled.
struct Config {
  std::string vm_type;  // "qemu" when the file leaves it out
  std::string arch;
  int64_t cpus = 0;
  std::string memory;
  std::string disk;
  std::optional<int64_t> ssh_local_port;
  std::optional<std::string> mount_type;
  std::vector<Mount> mounts;
  std::optional<Identity> guest_identity;
};

// What an inspection found. status is "Running", "Stopped", "Broken", or
// empty when vuvu.yaml did not load (config is then absent and errors says
// why).
struct Inspection {
  std::string name;
  std::string status;
  std::string dir;
  std::string vm_type;
  std::string arch;
  int64_t cpus = 0;
  int64_t memory = 0;
  int64_t disk = 0;
  int64_t ssh_local_port = 0;
  std::string ssh_address;
  std::string ssh_config_file;
  int64_t host_agent_pid = 0;
  int64_t driver_pid = 0;
  std::vector<base::Error> errors;
  std::optional<Config> config;
};

class InstanceStore {
 public:
  virtual ~InstanceStore() = default;
  // The instance <vuvu home>/<name>. A missing vuvu.yaml is an error that
  // tests as base::ErrNotExist(); every other problem is in the record.
  virtual base::Result<Inspection> Inspect(const base::Context& ctx, const std::string& vuvu_home,
                                           const std::string& name) = 0;
  // A vuvu.yaml text loaded with the vuvu home's defaults and overrides, its
  // VM type resolved and the configuration validated.
  virtual base::Result<Config> Load(const base::Context& ctx, std::string_view text,
                                    const std::string& path, const std::string& vuvu_home) = 0;
  // The text edited by the expression, written in the editor's normal form
  // (comments, blank lines and the other keys kept); an empty expression
  // gives the text unchanged.
  virtual base::Result<std::string> EvaluateExpression(const base::Context& ctx,
                                                       std::string_view expression,
                                                       std::string_view text) = 0;
};

// The implementation over instance folders.
std::shared_ptr<InstanceStore> Default();

}  // namespace tolv::vm::store
