// Host-side services of the VM layer: the process start token, host user
// lookup with a cache, the guest user rule, the host machine id, the boot
// session, and the guest host name of an instance.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::osutil {

// The creation time of the process as decimal Unix nanoseconds; empty for
// a pid of 0 or less, or a process that cannot be read.
std::string ProcessStartToken(int pid);

struct User {
  std::string user;   // account name
  uint32_t uid = 0;
  std::string group;  // primary group name
  uint32_t gid = 0;
  std::string name;   // full name
  std::string home;
};

// The host account of that name; successful lookups are cached for the life
// of the process.
base::Result<User> LookupUser(const std::string& name);

// The guest user as the platform's user record: account name, uid and gid
// as decimal text, full name, and a home directory that is a template over
// the field User.
struct GuestUser {
  std::string username;
  std::string uid;
  std::string gid;
  std::string name;
  std::string home;
};

// The guest account derived from the host account. version is the version
// recorded for the instance ("<unknown>" for a new one), warn whether the
// kept warnings are logged, os the guest system when known.
GuestUser VuvuUser(const base::Context& ctx, std::string_view version, bool warn,
                   std::optional<std::string_view> os = std::nullopt);

// The host's machine id (/etc/machine-id, else /var/lib/dbus/machine-id,
// else the host name), read once per process.
const std::string& HostMachineID();

// "boot session ID is not supported on this platform": the sentinel that
// BootSessionID answers where the system has no boot session.
const base::Error& ErrBootSessionIDUnsupported();
// The id of the current boot (/proc/sys/kernel/random/boot_id, trimmed).
base::Result<std::string> BootSessionID();
// Replaces the reader of BootSessionID (tests); an empty function restores
// the system's.
void SetBootSessionReaderForTesting(std::function<base::Result<std::string>()> reader);

// Ends this process with the child's exit code (-1 when unknown) when the
// error is itself, not wrapped, a child's exit report; otherwise returns.
void HandleExitError(const base::Error& err);

// True unless looking the path up answers that it does not exist.
bool FileExists(const std::string& path);

// Runs argv[0] with the rest as arguments, standard output and error
// together, and decodes the output as UTF-16. A program that printed nothing
// answers the empty text and its run's error; otherwise the decoded text
// comes with the run's error, so that a failing command still hands over
// what it printed.
struct UTF16Output {
  std::string text;
  base::Error err;
};
UTF16Output RunUTF16leCommand(const base::Context& ctx, const std::vector<std::string>& argv);

// "vuvu-" and the instance name with "." and "_" turned into "-".
std::string FromInstName(std::string_view name);

}  // namespace tolv::vm::drivers::osutil
