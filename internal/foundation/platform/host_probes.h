// What this host offers an environment: processors, memory, commit headroom
// and free disk space, the share of them an environment may take
// (BURROWKIT_HOST_SHARE), and the prerequisites of running a VM here.
//
// The four probes are replaceable function values so that resource planning
// can be tried against any host; /proc is read through a root that tests
// point at their own files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// ---- Probes --------------------------------------------------------------------

struct CommitHeadroom {
  uint64_t bytes = 0;
  bool known = false;
};

struct HostProbes {
  // Logical processors this process may run on.
  std::function<int64_t()> cpu_count;
  // Total memory in whole GiB; 0 when unknown.
  std::function<int64_t()> total_memory_gib;
  // Available memory in bytes; 0 when unknown.
  std::function<uint64_t()> available_memory_bytes;
  // Commit headroom, known only under strict overcommit.
  std::function<CommitHeadroom()> commit_available;
};

// The probes in use (the host's own unless a test replaced them).
HostProbes& Probes();
// The host's own probes, reading /proc under proc_root.
HostProbes ProcProbes(std::string proc_root = "/proc");

// The fields of a meminfo text in bytes (the "kB" values times 1024).
std::map<std::string, uint64_t> ParseMeminfo(std::string_view text);

// Free GiB for this user on the volume of an existing path.
std::optional<int64_t> freeGiB(const std::string& path);
// Free GiB on the volume of path or of its nearest existing parent; unknown
// for a dangling link or when nothing up to the root exists.
std::optional<int64_t> FreeGiB(const std::string& path);
// The whole size of the volume of an existing path in bytes; 0 when unknown.
uint64_t VolumeTotalBytes(const std::string& path);

// ---- Host share ------------------------------------------------------------------

struct DivisorValue {
  int64_t divisor = 2;
  std::string refused;  // the refused value
  bool was_refused = false;
};

// BURROWKIT_HOST_SHARE: a positive integer without sign, space or leading
// zero; anything else falls back to 2.
DivisorValue Divisor();

// detected / divisor, at least minimum; a refused divisor is warned about on
// writer (which may be null).
int64_t share(int64_t detected, int64_t minimum, std::ostream* writer);

// The requested amount of "cpus" or "memory" capped to the host's share.
int64_t Cap(std::string_view kind, int64_t requested, std::ostream* writer);

// ---- Prerequisites -----------------------------------------------------------------

// What the host checks look at; each has the host's own value by default.
struct HostCheckInputs {
  std::string machine;             // uname's machine; empty: ask uname
  std::string executable;          // this program; empty: /proc/self/exe
  std::string kvm_device = "/dev/kvm";
  std::optional<std::string> path_env;  // $PATH when unset
  std::optional<std::string> qemu_dir;  // $BURROWKIT_QEMU_DIR when unset
};

struct HostPrereqResult {
  bool ok = false;
  bool hardware_acceleration = false;
  // Variables for the children the environment starts (PATH, SSH,
  // BURROWKIT_QEMU_DIR); the process's own environment is never changed.
  std::map<std::string, std::string> overlay;
};

// The checks before an environment can start here: an x86-64 machine, the
// program's own runtime folders first, QEMU on PATH, and the hypervisor
// (/dev/kvm, else software emulation, reported on out). Each failure is one
// line on err.
HostPrereqResult HostPrereqs(std::ostream& out, std::ostream& err, const HostCheckInputs& in = {});

// ---- The Windows decisions, as pure functions ---------------------------------------

// ".COM;.EXE;.BAT;.CMD" first, then every other entry of the list once.
std::string normalizePathExt(std::string_view value);
// The HYPERVISORLAUNCHTYPE of boot options in upper case, or "".
std::string bootLaunchType(std::string_view options);
// The hypervisor readiness from the capability query's answer and the boot
// options reader.
base::Error hypervisorPreflight(bool available, uint32_t status, int written, uint32_t present,
                                const std::function<base::Result<std::string>()>& boot_options);

}  // namespace tolv::platform
