// What running the privileged network daemons of networks.yaml takes: the
// program paths, pid, socket and log files, the user, the start, stop,
// directory and tap commands, and the sudoers text that lets the configured
// group run them without a password.
#pragma once

#include <string>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/drivers/osutil/osutil.h"
#include "internal/vm/network/networks/networks.h"

namespace tolv::vm::drivers::network_daemon {

using network::networks::Config;

inline constexpr const char* kSocketVMNet = "socket_vmnet";
inline constexpr const char* kVuvuPrivilegedNet = "vuvu-privileged-net";

base::Result<std::string> VuvuPrivilegedNetPath();
base::Result<std::string> DaemonPath(const Config& c, const std::string& daemon);
base::Result<bool> IsDaemonInstalled(const Config& c, const std::string& daemon);
base::Result<std::string> DigestSpec(const Config& c, const std::string& daemon);
std::string Sock(const Config& c, const std::string& name);
std::string PIDFile(const Config& c, const std::string& name, const std::string& daemon);
std::string LogFile(const std::string& name, const std::string& daemon, const std::string& stream);
base::Result<osutil::User> User(const Config& c, const std::string& daemon);
std::string MkdirCmd(const Config& c);
// The daemon must be installed and known; a broken precondition is an error.
base::Result<std::string> StartCmd(const Config& c, const std::string& name, const std::string& daemon);
std::string StopCmd(const Config& c, const std::string& name, const std::string& daemon);
std::string BridgeName(const Config& c, const std::string& name);
base::Result<std::string> TapCmd(const Config& c, const std::string& name, const std::string& tap);

// The sudoers text of the given configuration, and of the cached one.
base::Result<std::string> SudoersFor(const Config& c);
base::Result<std::string> Sudoers();
base::Error VerifySudoAccess(const base::Context& ctx, const Config& c, const std::string& sudoers_file);

}  // namespace tolv::vm::drivers::network_daemon
