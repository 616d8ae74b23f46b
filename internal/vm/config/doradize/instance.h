// The record of one VM instance as the VM layer sees it at one moment: name
// and directory, the loaded configuration, resources, the SSH endpoint, the
// host-agent and driver processes, a status and the problems found. Its JSON
// form is what external driver programs receive and answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"

namespace tolv::vm::config::doradize {

inline constexpr std::string_view kStatusRunning = "Running";
inline constexpr std::string_view kStatusStopped = "Stopped";
inline constexpr std::string_view kStatusBroken = "Broken";

struct Instance {
  std::string name;
  std::string hostname;
  std::string status;
  std::string dir;
  std::string vm_type;
  std::string arch;
  int64_t cpus = 0;
  int64_t memory = 0;
  int64_t disk = 0;
  std::string message;
  std::vector<Disk> additional_disks;
  std::vector<Network> networks;
  int64_t ssh_local_port = 0;
  std::string ssh_config_file;
  int64_t host_agent_pid = 0;
  int64_t driver_pid = 0;
  std::vector<base::Error> errors;
  std::shared_ptr<ZeviZEZI> config;
  std::string ssh_address;
  bool is_protected = false;
  std::string vuvu_version;
  std::map<std::string, std::string> param;
  std::string auto_started_identifier;

  // Writes <dir>/protected (empty, owner read-only) and sets the flag.
  base::Error Protect();
  // Removes <dir>/protected (a missing one is fine) and clears the flag.
  base::Error Unprotect();
};

// The JSON form: fields in record order, empty ones left out as the record
// says, errors as their texts; protected and vuvuVersion always written.
base::Result<std::string> InstanceToJSON(const Instance& instance);
// Reads the JSON form; unknown keys are ignored, each error text becomes an
// error with exactly that message.
base::Result<Instance> InstanceFromJSON(std::string_view text);

// The VM layer's words for the platform's OS and architecture names.
std::string NewOS(std::string_view os);
std::string NewArch(std::string_view arch);

}  // namespace tolv::vm::config::doradize
