/*
 * Turns an Instance into JSON and back, keeps its protection marker on disk, and translates OS and
 * architecture names. Both JSON directions pass through Wire, a private twin of Instance that
 * differs only in holding errors as texts. The copies are made by position, so the members of
 * Instance, Wire and both initializer lists must stay in the same order. Protecting and
 * unprotecting change the file first and the flag in memory only after that succeeded.
 */
#include "internal/vm/config/doradize/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::vm::config::doradize {
namespace {

// The instance as its JSON writer sees it.
struct Wire {
  // Many neighbours share a type, so two swapped members would still compile and silently exchange
  // their values, such as hostname and status.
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
  std::vector<std::string> errors;
  // Shares the configuration with the Instance instead of copying it; when null, the key is left
  // out.
  std::shared_ptr<ZeviZEZI> config;
  std::string ssh_address;
  bool is_protected = false;
  std::string vuvu_version;
  std::map<std::string, std::string> param;
  std::string auto_started_identifier;
};
// Keys without OmitEmpty are written even when empty. Note that networks goes under the singular
// key network.
constexpr auto JsonFields(const Wire*) {
  return Fields(Field("name", &Wire::name), Field("hostname", &Wire::hostname), Field("status", &Wire::status),
                Field("dir", &Wire::dir), Field("vmType", &Wire::vm_type), Field("arch", &Wire::arch),
                Field("cpus", &Wire::cpus, OmitEmpty), Field("memory", &Wire::memory, OmitEmpty),
                Field("disk", &Wire::disk, OmitEmpty), Field("message", &Wire::message, OmitEmpty),
                Field("additionalDisks", &Wire::additional_disks, OmitEmpty),
                Field("network", &Wire::networks, OmitEmpty), Field("sshLocalPort", &Wire::ssh_local_port, OmitEmpty),
                Field("sshConfigFile", &Wire::ssh_config_file, OmitEmpty),
                Field("hostAgentPID", &Wire::host_agent_pid, OmitEmpty),
                Field("driverPID", &Wire::driver_pid, OmitEmpty), Field("errors", &Wire::errors, OmitEmpty),
                Field("config", &Wire::config, OmitEmpty), Field("sshAddress", &Wire::ssh_address, OmitEmpty),
                Field("protected", &Wire::is_protected), Field("vuvuVersion", &Wire::vuvu_version),
                Field("param", &Wire::param, OmitEmpty),
                Field("autoStartedIdentifier", &Wire::auto_started_identifier, OmitEmpty));
}

}  // namespace

base::Error Instance::Protect() {
  std::string path = dir + "/protected";
  // The mode lets the owner read but not write the new file, yet the descriptor from the creating
  // open is still good. Nothing is written, since the file's existence is the whole message.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0) return base::PathErr("open", path, errno);
  (void)::fchmod(fd, 0400);
  if (::close(fd) != 0) return base::PathErr("close", path, errno);
  // Reached only after open and close succeeded, so a returned error leaves the flag as it was.
  is_protected = true;
  return {};
}

base::Error Instance::Unprotect() {
  // An Error tests true when it holds a failure, in which case the flag stays set.
  if (base::Error err = platform::RemoveAll(dir + "/protected")) return err;
  is_protected = false;
  return {};
}

// The empty braces hold the place of errors, whose element types differ; the loop then fills in
// the message texts.
base::Result<std::string> InstanceToJSON(const Instance& i) {
  Wire w{i.name,          i.hostname,         i.status,         i.dir,        i.vm_type,
         i.arch,          i.cpus,             i.memory,         i.disk,       i.message,
         i.additional_disks, i.networks,      i.ssh_local_port, i.ssh_config_file, i.host_agent_pid,
         i.driver_pid,    {},                 i.config,         i.ssh_address, i.is_protected,
         i.vuvu_version,  i.param,            i.auto_started_identifier};
  for (const base::Error& e : i.errors) w.errors.push_back(e.message());
  return json::Encode(w);
}

// Keys missing from the text leave Wire's defaults: zero, empty, false or a null config. A
// decoding failure is returned before any Instance is built.
base::Result<Instance> InstanceFromJSON(std::string_view text) {
  Wire w;
  if (base::Error err = json::DecodeLenient(text, w)) return base::Fail(err);
  Instance i{w.name,          w.hostname,         w.status,         w.dir,        w.vm_type,
             w.arch,          w.cpus,             w.memory,         w.disk,       w.message,
             w.additional_disks, w.networks,      w.ssh_local_port, w.ssh_config_file, w.host_agent_pid,
             w.driver_pid,    {},                 w.config,         w.ssh_address, w.is_protected,
             w.vuvu_version,  w.param,            w.auto_started_identifier};
  // Only the message makes the trip through JSON; whatever else the original error carried is
  // gone.
  for (const std::string& e : w.errors) i.errors.push_back(base::Error::New(e));
  return i;
}

// An unknown name is logged and returned unchanged, so windows stays windows and the caller gets
// no error.
std::string NewOS(std::string_view os) {
  if (os == "linux") return "Linux";
  if (os == "darwin") return "Darwin";
  base::log::Warn("Unknown os: " + std::string(os));
  return std::string(os);
}

std::string NewArch(std::string_view arch) {
  if (arch == "amd64") return "x86_64";
  if (arch == "arm64") return "aarch64";
  // These names are the same in both vocabularies, so they pass without a warning.
  if (arch == "ppc64le" || arch == "riscv64" || arch == "s390x") return std::string(arch);
  if (arch == "arm") {
    base::log::Warn("Unknown arm: 0");
    return std::string(arch);
  }
  base::log::Warn("Unknown arch: " + std::string(arch));
  return std::string(arch);
}

}  // namespace tolv::vm::config::doradize
