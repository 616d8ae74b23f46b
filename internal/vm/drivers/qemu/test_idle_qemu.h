// For tests: processes that a pid file of an instance may name. A real QEMU
// of the instance that idles (no machine, no devices, no display) until it
// is killed, and a shell that only calls itself qemu-system-x86_64.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::drivers::qemu::testing {

inline bool HaveQEMU() { return static_cast<bool>(proc::LookPath("qemu-system-x86_64")); }

// qemu-system-x86_64 whose command line names the instance and pid_file,
// followed by the extra arguments. Returns once QEMU has written its pid
// into pid_file (bounded).
inline base::Result<std::unique_ptr<proc::Child>> StartIdleQEMU(
    const std::string& instance, const std::string& pid_file, std::vector<std::string> extra = {}) {
  proc::Command cmd;
  cmd.name = "qemu-system-x86_64";
  cmd.args = {"-machine", "none",  "-nodefaults",      "-display", "none",
              "-S",       "-name", "vuvu-" + instance, "-pidfile", pid_file};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  auto child = proc::Start(base::Context::Background(), cmd);
  if (!child) return child;
  const std::string want = std::to_string((*child)->pid()) + "\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end && !(*child)->exited()) {
    std::ifstream in(pid_file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text == want) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)(*child)->Kill();
  (void)(*child)->Wait();
  return base::Fail("QEMU never wrote its pid into " + pid_file);
}

// /bin/sh under the name qemu-system-x86_64 with the instance's -name and
// -pidfile on its command line: a command line like QEMU's, from a program
// that is not QEMU. Returns once the new command line shows (bounded).
inline base::Result<std::unique_ptr<proc::Child>> StartNamedLikeQEMU(const std::string& instance,
                                                                     const std::string& pid_file) {
  proc::Command cmd;
  cmd.name = "/bin/bash";
  cmd.args = {"-c", "exec -a qemu-system-x86_64 /bin/sh -c 'sleep 300; :' -name vuvu-" + instance +
                        " -pidfile " + pid_file};
  auto child = proc::Start(base::Context::Background(), cmd);
  if (!child) return child;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string((*child)->pid()) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.starts_with("qemu-system-x86_64")) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail("the shell never took the name qemu-system-x86_64");
}

}  // namespace tolv::vm::drivers::qemu::testing
