// The forward that carries the endpoint into the guest: an SSH process with
// a reverse forward to the guest's 127.0.0.1:18962 (and, in a virtual
// machine, to /run/host-tools/mcp.sock), bound to the instance's context,
// and its watcher, which fires the instance's done signal once the process
// has ended. The preparation clears what a previous forward left behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/sync.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::tools::hosttools {

// The guest link as the forward uses it; an empty member is the
// environment not running.
struct GuestLink {
  // The plain SSH command (every forwarding cleared) and the one that keeps
  // forwardings, each with these arguments after the fixed options.
  std::function<base::Result<proc::Command>(const std::vector<std::string>&)> ssh_command;
  std::function<base::Result<proc::Command>(const std::vector<std::string>&)> ssh_command_with_forwarding;
  std::function<base::Result<std::string>()> ssh_target;
  // Whether the container backend is configured (no socket forward then).
  std::function<bool()> container_configured;
  // The shell expression of the numeric id that owns /run/host-tools.
  std::function<std::string()> owner_expr;
};

// "-o", "ExitOnForwardFailure=yes", "-N", "-T", "-R",
// "127.0.0.1:18962:<addr>", and without the container backend "-R",
// "/run/host-tools/mcp.sock:<addr>".
std::vector<std::string> ForwardArgs(const std::string& endpoint_addr, bool container);

// The preparation script: an sshd listener on guest port 18962 is killed
// (any other is kept); without the container backend /run/host-tools is
// made for the owner and a socket left in it removed.
std::string PrepareForwardScript(bool container, const std::string& owner_expr);

// Runs the preparation script through the plain SSH command within 10 s of
// ctx; its exit status is the result.
base::Error PrepareHostToolsForward(const base::Context& ctx, const GuestLink& link);

class Forward {
 public:
  // Prepares the guest side, then starts the forward bound to ctx: when ctx
  // ends the process gets SIGTERM, and 3 s later whatever still runs is
  // killed and its pipes are closed. A preparation failure is
  // "prepare host tools forward: <cause>"; a start failure is returned as it
  // is. done is not touched on failure.
  static base::Result<std::unique_ptr<Forward>> Start(const base::Context& ctx, const GuestLink& link,
                                                      const std::string& endpoint_addr);
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  // Starts the watcher: it notes whether ctx has ended, waits for the
  // process, logs "forward ended stopped=<bool> error=<error>" and fires done.
  void Watch(std::shared_ptr<base::Signal> done);
  int pid() const;

 private:
  Forward(base::Context ctx, std::unique_ptr<proc::Child> child)
      : ctx_(std::move(ctx)), child_(std::move(child)) {}
  base::Context ctx_;
  std::unique_ptr<proc::Child> child_;
  std::thread watcher_;
};

}  // namespace tolv::tools::hosttools
