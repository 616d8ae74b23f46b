// The Windows host queries of the WSL2 driver: the command lines of one
// program's processes (through PowerShell), the registry id of a WSL
// distribution, the utility VM that runs it, and a free Hyper-V socket
// (vsock) port. They read and change nothing else; on this host the
// registry and PowerShell are absent and the queries fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/registry.h"

namespace tolv::vm::drivers::wsl2 {

// Runs a program with arguments; standard output and error together.
using CommandRunner = std::function<base::Result<std::string>(const base::Context&, const std::string& program,
                                                              const std::vector<std::string>& args)>;
// A draw from 0 to n, both included.
using RandomSource = std::function<uint64_t(uint64_t n)>;

struct HostQueries {
  platform::Registry* registry = &platform::HostRegistry();
  CommandRunner run;          // empty: run through the process layer
  RandomSource random;        // empty: the process's non-cryptographic source
};

inline constexpr const char* kLxssKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Lxss";
inline constexpr const char* kGuestCommunicationServicesKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization\\GuestCommunicationServices";

// The program name goes into PowerShell's filter text, so only
// [A-Za-z0-9._-]+ is accepted.
base::Result<std::vector<std::string>> GetProcessCommandLine(const base::Context& ctx, const HostQueries& q,
                                                             const std::string& program);
base::Result<std::string> GetDistroID(const HostQueries& q, const std::string& distro);
base::Result<std::string> GetInstanceVMID(const base::Context& ctx, const HostQueries& q, const std::string& distro);
base::Result<uint32_t> GetRandomFreeVSockPort(const HostQueries& q, uint32_t lowest, uint32_t highest);

}  // namespace tolv::vm::drivers::wsl2
