// Where an environment's instance keeps its files: the instance folder
// <config>/state/vuvu/<instance name> (the service's instance folder) and
// the names of everything the environment commands and the keeper write in
// it.
#pragma once

#include <string>
#include <string_view>

namespace tolv::vm::instance {

// The work account the guest image provides: the SSH login of ssh.config
// until the guest profile's work user takes its place (accounts.h).
inline constexpr std::string_view kGuestUser = "tolv";

struct Layout {
  std::string config_path;  // the client's configuration file
  std::string config_dir;   // its folder
  std::string vuvu_home;    // <config>/state/vuvu
  std::string name;         // the instance name
  std::string dir;          // <vuvu home>/<name>

  std::string Path(std::string_view file) const { return dir + "/" + std::string(file); }
  std::string VuvuYAML() const { return Path("vuvu.yaml"); }
  std::string Disk() const { return Path("disk"); }
  std::string Kernel() const { return Path("kernel"); }
  std::string KernelCmdline() const { return Path("kernel.cmdline"); }
  std::string Initrd() const { return Path("initrd"); }
  std::string Seed() const { return Path("cidata.iso"); }
  std::string HostKey() const { return Path("host_ed25519"); }
  std::string UserKey() const { return Path("user_ed25519"); }
  std::string KnownHosts() const { return Path("known_hosts"); }
  std::string SSHConfig() const { return Path("ssh.config"); }
  std::string RunningRecord() const { return Path("tolv-running.json"); }
  std::string KeeperLog() const { return Path("keeper.log"); }
  std::string GateSocket() const { return Path("gate.sock"); }
  std::string QemuPid() const { return Path("qemu.pid"); }
  std::string SerialLog() const { return Path("serial.log"); }
  // The Host alias of ssh.config: "vuvu-<name>".
  std::string Alias() const { return "vuvu-" + name; }
  std::string StateDir() const { return config_dir + "/state"; }
};

// The layout of the environment's own instance for the configuration file
// (the instance name the service computes from the configuration folder and
// its environment folder), or of the fixed instance `fixed_name` (such as
// "base-building") when that is not empty.
Layout LayoutFor(const std::string& config_path, std::string_view fixed_name = {});

// The layout of an instance folder <config>/state/vuvu/<name> given by its
// path (the keeper's argument); the configuration file is config.json of
// <config> unless TOLV_CONFIG names one in that folder.
Layout LayoutOfDir(const std::string& instance_dir);

}  // namespace tolv::vm::instance
