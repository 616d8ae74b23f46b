// The VM instance store as the service reads it: an instance folder's
// vuvu.yaml loaded with the vuvu home's defaults and overrides, its status
// from the process-id files, and the two offline edits of its guest
// identity.
//
// InstanceStore is the narrow interface the Vuvu backend calls; Default()
// is the implementation over the instance folders of a vuvu home.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/vm/store/identity.h"
#include "internal/yaml/yaml.h"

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

// The fields of vuvu.yaml the service reads.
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
  // The text edited by the expression, every other line kept as it is.
  virtual base::Result<std::string> EvaluateExpression(const base::Context& ctx,
                                                       std::string_view expression,
                                                       std::string_view text) = 0;
};

// The implementation over instance folders.
std::shared_ptr<InstanceStore> Default();

// ---- The pieces, for the implementation and its tests ----------------------------

// Parses a vuvu.yaml text (without defaults) into the fields above.
base::Result<Config> ParseConfig(const yaml::Value& doc);
// The defaults file below, the text, the override file above, mixed at the
// top level.
base::Result<yaml::Value> MixConfig(std::string_view text, const std::string& vuvu_home);
// Fills a missing vmType with "qemu"; "vmType `x` is not a registered
// driver" for any other than "qemu".
base::Error ResolveVMType(Config& config);
// The rules the backend relies on: the VM type and the guest identity.
base::Error Validate(const Config& config);
// A size with binary multiples ("4GiB", "4 gb", "512m", "1.5G"); none when
// it does not parse.
std::optional<int64_t> ParseSize(std::string_view text);
// A process-id file: 0 when missing, stale (the process exited; the file is
// removed) or naming a process started more than 2 s after the file was
// written; else the id.
base::Result<int64_t> ReadPIDFile(const std::string& path);
// The "Port " line of an ssh.config; 0 and no error when the file is
// missing.
base::Result<int64_t> SSHConfigPort(const std::string& path);
// The two edits: ".guestIdentity = <JSON object>" and
// ".guestIdentity.hostname = <double-quoted text>". An empty expression
// gives the text unchanged.
base::Result<std::string> EditText(std::string_view expression, std::string_view text);

}  // namespace tolv::vm::store
