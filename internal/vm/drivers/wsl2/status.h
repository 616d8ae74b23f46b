// The WSL2 driver's view of a distribution's state: WSL's verbose listing
// read for one instance, the guest's address, and the inspection of an
// instance whose VM type is "wsl2". Every call goes through the WSL
// program ("wsl.exe" on the host, a fake in tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/vm/config/doradize/instance.h"

namespace tolv::vm::drivers::wsl2 {

inline constexpr std::string_view kStatusUninitialized = "Uninitialized";

// The WSL program that the driver runs.
struct Wsl {
  std::string program = "wsl.exe";
};

// The distribution of an instance: "vuvu-" and the instance name.
std::string DistroName(std::string_view instance_name);

// A state word of WSL's listing ("Running", "Stopped", "Installing", ...),
// kStatusUninitialized when the distribution is not listed, or
// doradize::kStatusBroken; err is set when WSL could not tell.
struct State {
  std::string state;
  base::Error err;
};

// A program run inside the distribution ("wsl.exe -d <distro> ..."), its
// output taken as it comes: standard output, with standard error mixed in
// when asked. Bound to ctx.
struct DistroOutput {
  std::string out;
  base::Error err;
};
DistroOutput RunInDistro(const base::Context& ctx, const Wsl& wsl, const std::string& distro,
                         const std::vector<std::string>& command, bool with_stderr = true);

// Reads the output of "wsl --list --verbose" (already decoded) for the
// instance's distribution: the state in the column after its name, a
// leading "*" (the default distribution's mark) skipped; CRLF and LF line
// ends alike.
State ParseListing(std::string_view output, std::string_view instance_name);

// Runs the verbose listing (its output decoded from UTF-16LE) and reads it.
// A failed run answers no state and an error with the output.
State GetWslStatus(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name);

// The guest's address, asked inside the distribution: the first address of
// "hostname -I", else the source address of the route to 1.0.0.0, else
// "hostname -i" when that is an IP address other than a loopback one.
base::Result<std::string> GetSSHAddress(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name);

// Sets the instance's status from the listing (problems make it "Broken"
// and go to its errors), its SSH port to 22, and, when it is running, its
// SSH address (a failure goes to its errors and leaves the address).
// Answers the status.
std::string InspectStatus(const base::Context& ctx, const Wsl& wsl, config::doradize::Instance& instance);

// Terminates the instance's distribution ("wsl.exe --terminate"); a
// failure carries the command and WSL's output.
base::Error TerminateDistro(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name);

// Stops the instance's VM: logs that it shuts down and terminates the
// distribution.
base::Error StopVM(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name);

// Unregisters the instance's distribution when WSL lists it as running,
// stopped, installing or broken; any other state (not imported) is logged
// and succeeds. An error reading the state ends the deletion with it.
base::Error DeleteVM(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name);

}  // namespace tolv::vm::drivers::wsl2
