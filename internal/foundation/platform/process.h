// Identity and liveness of processes, read from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// The start time of the process (field 22 of /proc/<pid>/stat, in clock
// ticks since boot). Together with the pid it names one process: a pid that
// is reused later carries a different token. A missing process gives an error
// satisfying base::Is(err, base::ErrNotExist()).
base::Result<uint64_t> ProcessStartToken(int pid);

// The start time field of a /proc/<pid>/stat line. The command name may hold
// spaces and parentheses, so fields are counted from the last ')'.
base::Result<uint64_t> ParseStatStartTime(std::string_view stat);

// The creation time of the process as decimal Unix nanoseconds: the boot
// time of /proc/stat ("btime", whole seconds) plus the start time of
// /proc/<pid>/stat converted from clock ticks, in integers. This is the
// "started" text that running records carry; unlike ProcessStartToken it can
// be compared across programs that only know the wall clock. A missing
// process gives an error satisfying base::Is(err, base::ErrNotExist()).
base::Result<std::string> ProcessStarted(int pid);

// The "btime" line of a /proc/stat text, in seconds since the Unix epoch.
base::Result<uint64_t> ParseBootTime(std::string_view proc_stat);

// boot_seconds * 10^9 + ticks * 10^9 / ticks_per_second, exact in integers
// for any uptime (no intermediate product overflows while the result fits).
// ticks_per_second must be positive.
uint64_t StartedNanoseconds(uint64_t boot_seconds, uint64_t ticks, uint64_t ticks_per_second);

// Whether the process exists and has not ended: kill(pid, 0) succeeds or is
// refused for permission, and the process is not a zombie. False for pid <= 0.
bool ProcessAlive(int pid);

// The login session the process belongs to. This is the audit session id
// (/proc/<pid>/sessionid), which every process of one login inherits and
// which survives setsid. When the kernel has no audit session for the
// process (unset, 4294967295, or no such file) the login is unknown and the
// answer is 0: the POSIX session id cannot stand in, because every process
// started detached (setsid) gets a new one, so a launcher and the service it
// started would look like two logins. A process that does not exist is an
// error.
base::Result<int64_t> LoginSessionID(int pid);

// The absolute path of this program's executable file.
base::Result<std::string> ExecutablePath();

}  // namespace tolv::platform
