// The QEMU driver's operations around the emulator process: the program and
// its accelerator, its version and capabilities, the guest CPU model, UEFI
// firmware, the boot disk, snapshots, the once-only argument helpers,
// virtiofsd, and the instance's socket directory. On this host x86_64 guests
// run under KVM when /dev/kvm can be opened for reading and writing, and
// under software emulation otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/config.h"
#include "internal/vm/config/util/versionutil.h"
#include "internal/vm/drivers/qemu/qmp.h"

namespace tolv::vm::drivers::qemu {

using config::doradize::ZeviZEZI;
using config::versionutil::Version;

struct LaunchConfig {
  std::string name;
  std::string instance_dir;
  ZeviZEZI* config = nullptr;
  int ssh_local_port = 0;
  std::string ssh_address;
  bool virtio_guest_agent = false;
  std::string usernet_stream;
  int usernet_datagram = -1;  // the emulator's end, or -1
};

// The program and the extra words of QEMU_SYSTEM_<ARCH>.
struct Program {
  std::string path;
  std::vector<std::string> args;
};
base::Result<Program> Exe(const std::string& arch);

// The default QEMU installation directory of the VM tooling on Windows:
// %PROGRAMFILES%\QEMU, or C:\Program Files\QEMU when PROGRAMFILES is not
// set (an empty value counts as not set, so the directory is never a
// relative path). Read once, when the program starts.
const std::string& QemuDir();
// The same rule for a given PROGRAMFILES value (nullptr: not set).
std::string QemuDirFor(const char* program_files);

// "kvm" or "tcg" for x86_64 (by the host's /dev/kvm), "tcg" otherwise.
std::string Accel(const std::string& arch);
// Replaces the host's answer for x86_64 ("kvm" or "tcg"); nullopt asks the host.
void SetHostAccelerator(std::optional<std::string> accel);

// The floors: the hard and the recommended minimum.
std::pair<Version, Version> MinimumQemuVersion();
base::Result<Version> ParseQemuVersion(const std::string& output);
base::Result<Version> GetQemuVersion(const base::Context& ctx, const std::string& program);
// semver order: <0, 0, >0.
int CompareVersion(const Version& a, const Version& b);
std::string VersionString(const Version& v);

base::Result<std::string> QemuHelp(const base::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args);
struct Features {
  std::string accel_help, netdev_help, machine_help, cpu_help;
};
base::Result<Features> InspectFeatures(const base::Context& ctx, const std::string& program,
                                       const std::string& machine);

bool HasHostCPU(const std::optional<Version>& v);
std::map<std::string, std::string> DefaultCPUType(const std::optional<Version>& v);
// Without the Windows hypervisor platform: "qemu64".
std::string WhpxQEMU64();
std::string ResolveCPUType(ZeviZEZI& y, const std::optional<Version>& v);

bool ReadableFirmware(const std::string& path);
std::vector<std::string> DistroFirmware(const std::string& arch);
base::Result<std::string> FindFirmware(const std::string& program, const std::string& arch,
                                       const std::vector<std::string>& extra);
base::Result<std::string> GetFirmware(const std::string& program, const std::string& arch);
struct FirmwareArgument {
  std::string argument, working_dir;
};
FirmwareArgument WindowsFirmwareArgument(const std::string& path);

// Makes "disk" from the downloaded "image" (an ISO goes to "iso" beside an
// empty qcow2 disk of the configured size).
base::Error EnsureDisk(const base::Context& ctx, const LaunchConfig& cfg);

// Snapshots: offline through qemu-img, live through the monitor.
base::Error Save(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg);
base::Error Load(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg);
base::Error Del(const base::Context& ctx, bool running, const std::string& tag, const LaunchConfig& cfg);
base::Result<std::string> List(const base::Context& ctx, bool running, const LaunchConfig& cfg);
base::Result<std::unique_ptr<QMPClient>> NewQmpClient(const LaunchConfig& cfg);
base::Result<std::string> SendHmpCommand(const std::string& command, const std::string& arg, const LaunchConfig& cfg);

// The value after key, and whether key occurs.
std::pair<std::string, bool> ArgValue(const std::vector<std::string>& args, const std::string& key);
// Adds key (and value) unless key is already there; a clash with a value is
// logged.
std::vector<std::string> AppendArgsIfNoConflict(std::vector<std::string> args, const std::string& key,
                                                const std::string& value);

base::Result<std::string> FindVirtiofsd(const base::Context& ctx, const std::string& qemu_exe);
base::Result<std::vector<std::string>> VirtiofsdCmdline(const LaunchConfig& cfg, size_t index);

bool IsWindowsBootDone(const LaunchConfig& cfg);

// The socket directory of an instance: the directory itself here.
std::string SocketDir(const std::string& instance_dir);
std::string ShortASCIIPath(const std::string& path);
std::string FinalLocalPath(const std::string& path);
// Windows loader failures as user messages; here every error stays as it is.
base::Error QemuExecutionError(const base::Error& err);

// Shell-style words: blanks separate, quotes and backslashes as in sh.
base::Result<std::vector<std::string>> SplitWords(const std::string& text);

// The command line of the instance: the program, its arguments
// and the working directory the emulator must start in.
struct Cmdline {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
};
// version_override: use this version instead of asking the program.
base::Result<Cmdline> BuildCmdline(const base::Context& ctx, const LaunchConfig& cfg,
                                   std::optional<Version> version_override = std::nullopt);
std::vector<std::string> GuestIdentityArgs(const std::optional<config::guestidentity::Identity>& id);

}  // namespace tolv::vm::drivers::qemu
