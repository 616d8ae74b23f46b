/*
 * Puts the outcome of a child process into words and supplies the package's error values. String
 * consults the signal table only when a signal ended the child. The two sentinels are reached
 * through functions that return references, so callers compare against one shared value.
 */
#include <string>

#include "internal/foundation/proc/proc.h"

namespace tolv::proc {
namespace {

// The usual names of the Linux signals, as "signal: ..." texts spell them.
const char* SignalName(int sig) {
  // Indexed by signal number, so order matters: entry 9 is "killed", 15 "terminated". Entry 0 only
  // fills the slot.
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[sig];
  return nullptr;
}

// Sentinel node kinds that need to match another sentinel.
class NotFoundError : public base::ErrorNode {
 public:
  std::string message() const override { return "executable file not found in $PATH"; }
  // Lets a missing program also count as ErrNotExist, while keeping its own message.
  bool matches(const base::Error& target) const override { return target == base::ErrNotExist(); }
};

}  // namespace

std::string ExitStatus::String() const {
  // A signal takes precedence, and code is then left out of the text.
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string out = "signal: ";
  if (const char* name = SignalName(signal)) {
    out += name;
  } else {
    // Numbers past the table, such as 40, give "signal: signal 40".
    out += "signal " + std::to_string(signal);
  }
  if (core_dumped) out += " (core dumped)";
  return out;
}

std::vector<base::Error> ExitError::causes() const {
  // An unset cause yields an empty list, not a list holding an empty error.
  if (!cause_) return {};
  return {cause_};
}

const base::Error& ErrNotFound() {
  static const base::Error e(std::make_shared<NotFoundError>());
  return e;
}

const base::Error& ErrProcessDone() {
  return base::Sentinel<ErrProcessDone>("process already finished");
}

}  // namespace tolv::proc
