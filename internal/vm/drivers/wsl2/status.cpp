/*
 * Turns what WSL prints and returns into an instance's state, address and errors, and stops or
 * removes its distribution. Commands meant for WSL itself go through the UTF-16 runner, commands
 * meant for the guest through RunInDistro, and both paths take the distribution's name from
 * DistroName, so the listing and the actions agree on it. InspectStatus and DeleteVM read the
 * listing first and let it decide whether a second command is run. No state is kept between calls:
 * results go back to the caller or into the instance passed in.
 */
#include "internal/vm/drivers/wsl2/status.h"

#include <vector>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/netip/netip.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/drivers/osutil/osutil.h"

namespace tolv::vm::drivers::wsl2 {
namespace {

using config::doradize::kStatusBroken;

bool Loopback(const netip::IPAddr& ip) {
  netip::IPAddr a = ip.Unmap();
  if (a.Is4()) return static_cast<unsigned char>(a.bytes[0]) == 127;
  return a.bytes == std::string(15, '\0') + '\x01';
}

}  // namespace

std::string DistroName(std::string_view instance_name) { return "vuvu-" + std::string(instance_name); }

DistroOutput RunInDistro(const base::Context& ctx, const Wsl& wsl, const std::string& distro,
                         const std::vector<std::string>& command, bool with_stderr) {
  proc::Command cmd;
  cmd.name = wsl.program;
  cmd.args = {"-d", distro};
  cmd.args.insert(cmd.args.end(), command.begin(), command.end());
  DistroOutput c;
  // The sink writes into the local c by reference, so the function must not return before Wait has
  // ended the child.
  cmd.out = proc::Sink::To([&c](std::string_view s) {
    // The limit of 1 MiB is tested before a chunk is added: the chunk that crosses it is kept
    // whole and later ones are dropped, while the child can go on writing.
    if (c.out.size() < (size_t{1} << 20)) c.out.append(s);
  });
  if (with_stderr) cmd.err = proc::Sink::SameAsStdout();
  auto child = proc::Start(ctx, std::move(cmd));
  // A program that cannot be started and one that fails both end up in err. What was printed
  // before a failure stays in out, for the caller's message.
  c.err = child ? (*child)->Wait() : child.error();
  return c;
}

State ParseListing(std::string_view output, std::string_view instance_name) {
  if (output.empty()) {
    return {std::string(kStatusBroken),
            base::Error::New("failed to read instance state for instance " + base::QuoteBackquoted(instance_name) +
                             ", try running `wsl --list --verbose` to debug")};
  }
  if (output.find("Windows Subsystem for Linux has no installed distributions.") != std::string_view::npos) {
    // Both problems print the sentence matched above, so the error code is what tells a missing
    // distribution from a missing kernel.
    if (output.find("Wsl/WSL_E_DEFAULT_DISTRO_NOT_FOUND") != std::string_view::npos) {
      return {std::string(kStatusBroken),
              base::Error::New("failed to read instance state for instance " + base::QuoteBackquoted(instance_name) +
                               " because no distro is installed,try running `wsl --install -d Ubuntu` and then "
                               "re-running Vuvu")};
    }
    return {std::string(kStatusBroken),
            base::Error::New("failed to read instance state for instance " + base::QuoteBackquoted(instance_name) +
                             " because there is no WSL kernel installed,this usually happens when WSL was installed "
                             "for another user, but never for your user.Try running `wsl --install -d Ubuntu` and "
                             "`wsl --update`, and then re-running Vuvu")};
  }
  std::string distro = DistroName(instance_name);
  size_t start = 0;
  // A last line without a line end is read too: end becomes the output's size, and start then
  // passes it and ends the loop.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::vector<std::string_view> f = base::AsciiFields(output.substr(start, end - start));
    size_t i = 0;
    if (!f.empty() && f[0] == "*") i = 1;
    // The name must match as a whole field, so vuvu-xy is no match for vuvu-x. "* vuvu-x Running
    // 2" splits into four fields, i is 1 and the answer is field 2, "Running". A line that ends
    // after the name has no state column and is passed over.
    if (i + 1 < f.size() && f[i] == distro) return {std::string(f[i + 1]), {}};
    start = end + 1;
  }
  return {std::string(kStatusUninitialized), {}};
}

State GetWslStatus(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name) {
  osutil::UTF16Output out = osutil::RunUTF16leCommand(ctx, {wsl.program, "--list", "--verbose"});
  if (out.err) {
    return {"", base::WithCause("failed to run `wsl --list --verbose`, err: " + out.err.message() +
                                    " (out=" + base::QuoteBackquoted(out.text) + ")",
                                out.err)};
  }
  return ParseListing(out.text, instance_name);
}

base::Result<std::string> GetSSHAddress(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name) {
  std::string distro = DistroName(instance_name);
  DistroOutput first = RunInDistro(ctx, wsl, distro, {"bash", "-c", "hostname -I | cut -d ' ' -f1"});
  // Only a command that fails leads on to the next one. The output of the first two is trimmed and
  // returned without being parsed as an address.
  if (!first.err) return std::string(base::TrimSpace(first.out));
  DistroOutput second = RunInDistro(ctx, wsl, distro,
                                {"sh", "-c", "ip route get 1 | awk '{gsub(\"^.*src \",\"\"); print $1; exit}'"});
  if (!second.err) return std::string(base::TrimSpace(second.out));
  DistroOutput third = RunInDistro(ctx, wsl, distro, {"hostname", "-i"});
  base::Error err = third.err;
  if (!err) {
    std::string_view text = base::TrimSpace(third.out);
    // Parsing serves as a test only; what is returned is the guest's own text. A refused address
    // gets an error here, so that it shares the message below with a failed run.
    auto ip = netip::ParseIP(text);
    if (ip && !Loopback(*ip)) return std::string(text);
    err = base::Error::New("the guest answered no address that is not a loopback one");
  }
  return base::Fail(base::WithCause("failed to get hostname for instance " + base::QuoteBackquoted(instance_name) +
                                        ", err: " + err.message() + " (out=" + base::QuoteBackquoted(third.out) +
                                        ")",
                                    err));
}

std::string InspectStatus(const base::Context& ctx, const Wsl& wsl, config::doradize::Instance& instance) {
  State s = GetWslStatus(ctx, wsl, instance.name);
  // A failed run leaves the state empty, so "Broken" is set here rather than taken from s. Errors
  // are appended, and those already in the instance stay.
  if (s.err) {
    instance.status = std::string(kStatusBroken);
    instance.errors.push_back(s.err);
  } else {
    instance.status = s.state;
  }
  instance.ssh_local_port = 22;
  // Running a command with "-d" would start a stopped distribution, so the address is asked for
  // only when the listing says it runs.
  if (instance.status == config::doradize::kStatusRunning) {
    auto address = GetSSHAddress(ctx, wsl, instance.name);
    if (address) {
      instance.ssh_address = *address;
    } else {
      instance.errors.push_back(address.error());
    }
  }
  return instance.status;
}

namespace {

// Runs one of WSL's own commands on the distribution.
base::Error RunOnDistro(const base::Context& ctx, const Wsl& wsl, const std::string& op, const std::string& distro) {
  osutil::UTF16Output out = osutil::RunUTF16leCommand(ctx, {wsl.program, op, distro});
  if (!out.err) return {};
  return base::WithCause("failed to run `wsl.exe " + op + " " + distro + "`: " + out.err.message() +
                             " (out=" + base::QuoteBackquoted(out.text) + ")",
                         out.err);
}

}  // namespace

base::Error TerminateDistro(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name) {
  return RunOnDistro(ctx, wsl, "--terminate", DistroName(instance_name));
}

base::Error StopVM(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name) {
  base::log::Info("Shutting down WSL2 VM");
  return TerminateDistro(ctx, wsl, instance_name);
}

base::Error DeleteVM(const base::Context& ctx, const Wsl& wsl, std::string_view instance_name) {
  State s = GetWslStatus(ctx, wsl, instance_name);
  // Unregistering deletes the distribution's file system for good, so nothing is removed on a
  // state that could not be read.
  if (s.err) return s.err;
  if (s.state == "Running" || s.state == "Stopped" || s.state == "Installing" || s.state == kStatusBroken) {
    base::log::Info("Unregistering WSL2 VM");
    return RunOnDistro(ctx, wsl, "--unregister", DistroName(instance_name));
  }
  base::log::Info("WSL VM is not running or does not exist, skipping deletion");
  return {};
}

}  // namespace tolv::vm::drivers::wsl2
