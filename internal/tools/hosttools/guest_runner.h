// Commands run in the guest as the work user. Everything that the host
// tools do inside the guest (copying a guest plugin in, starting it,
// listing, fetching and discarding drafts) goes through one GuestRunner, so
// the same scripts run against the real guest over SSH and, in tests,
// against a local shell under a temporary home.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/tools/hosttools/forward.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {

struct GuestCommand {
  // The program and its arguments, e.g. {"sh", "-c", script, "sh", word...}.
  std::vector<std::string> argv;
  std::string input;  // standard input, then end of input
  std::chrono::milliseconds limit{30000};
  // The most standard output kept; more fails the run with
  // ErrGuestOutputTooLarge(). Standard error keeps its last 64 KiB.
  size_t out_limit = size_t{1} << 20;
};

struct GuestCommandResult {
  int exit_code = 0;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// "guest command output exceeds its limit".
const base::Error& ErrGuestOutputTooLarge();

class GuestRunner {
 public:
  virtual ~GuestRunner() = default;
  // Runs the command to its end. A command that starts and exits, with any
  // status, is a result; a failure to start or reach the guest, the time
  // limit or the context ending, and output past its limit are errors.
  virtual base::Result<GuestCommandResult> Run(const base::Context& ctx, const GuestCommand& cmd) = 0;
  // The process that runs argv in the guest, unstarted, for a caller that
  // talks to it while it runs (a plugin server over its standard input and
  // output). Default: "this guest runner starts no long-running process".
  virtual base::Result<proc::Command> Process(const std::vector<std::string>& argv);
};

// The real guest: `<ssh command> -T <target> -- <wrap(quoted argv)>`, where
// wrap turns a shell line into one run as the work user.
std::shared_ptr<GuestRunner> NewSSHGuestRunner(GuestLink link,
                                               std::function<std::string(const std::string&)> wrap_as_work_user);

// A local stand-in for tests: the argv runs here with HOME, USER and
// LOGNAME set to the given home and name, and PATH from this process.
std::shared_ptr<GuestRunner> NewLocalGuestRunner(std::string home, std::string user = "tolv");

}  // namespace tolv::tools::hosttools
