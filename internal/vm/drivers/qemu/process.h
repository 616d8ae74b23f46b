// Telling this instance's QEMU apart from whatever process a pid file names.
// A pid file outlives its process, and the pid may since belong to anything:
// a process is taken for the instance's QEMU only when its executable file is
// a qemu-system program and its command line names the instance and its pid
// file. A QEMU found that way is then held by a pidfd, so that neither the
// wait nor the signal can reach a process that reuses the pid later.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/error.h"

namespace tolv::vm::drivers::qemu {

// Whether args are the command line of the instance's QEMU: the program's
// base name begins with "qemu-system-", "-name" is followed by
// "vuvu-<instance>" and "-pidfile" names pid_file (the same text once
// cleaned, the same file, or a file of the same name in the same folder
// once links are resolved). A later flag replaces an earlier one; a flag
// that is the last argument is not read.
bool QEMUArgumentsMatch(const std::vector<std::string>& args, const std::string& pid_file,
                        const std::string& instance);

// Whether the process pid is the instance's QEMU: its executable file is a
// qemu-system program and its command line matches. Every failure to read
// the process counts as no.
bool IsInstanceQEMU(int pid, const std::string& pid_file, const std::string& instance);

// "stale QEMU pid file": a stop found a pid file that names a live process
// which is not the instance's QEMU, and left that process alone.
const base::Error& ErrStalePidFile();

// A QEMU of the instance started by another process.
class InstanceQEMU {
 public:
  struct Lookup {
    std::unique_ptr<InstanceQEMU> qemu;  // set when the pid file names the instance's live QEMU
    int stale_pid = 0;                   // set when it names a live process that is something else
  };
  // Reads pid_file. Neither field is set when there is no pid file, or its
  // process has ended.
  static Lookup Find(const std::string& pid_file, const std::string& instance);

  ~InstanceQEMU();
  InstanceQEMU(const InstanceQEMU&) = delete;
  InstanceQEMU& operator=(const InstanceQEMU&) = delete;

  int pid() const { return pid_; }
  bool Exited() const;
  // Waits up to limit for the process to end; whether it has.
  bool WaitExited(std::chrono::milliseconds limit) const;
  // SIGKILL to this process and no other.
  base::Error Kill() const;

 private:
  InstanceQEMU(int pid, int pidfd, uint64_t start) : pid_(pid), pidfd_(pidfd), start_(start) {}
  // Without a pidfd (a kernel without them): the pid still names the
  // process whose start time was recorded.
  bool SameProcess() const;

  int pid_;
  int pidfd_;       // -1 where the kernel has no pidfds
  uint64_t start_;  // the process's start time, for the check without a pidfd
};

}  // namespace tolv::vm::drivers::qemu
