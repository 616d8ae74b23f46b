#include "internal/tools/hosttools/forward.h"

#include <chrono>
#include <utility>

#include "internal/foundation/eventlog/store.h"
#include "internal/tools/hosttools/guest_config.h"

namespace tolv::tools::hosttools {

using namespace std::chrono_literals;

std::vector<std::string> ForwardArgs(const std::string& endpoint_addr, bool container) {
  std::vector<std::string> args = {"-o", "ExitOnForwardFailure=yes", "-N", "-T", "-R",
                                   "127.0.0.1:" + std::to_string(kGuestPort) + ":" + endpoint_addr};
  if (!container) {
    args.push_back("-R");
    args.push_back(std::string(kGuestSocket) + ":" + endpoint_addr);
  }
  return args;
}

std::string PrepareForwardScript(bool container, const std::string& owner_expr) {
  std::string script =
      "pid=$(sudo -n ss -Hltnp 'sport = :" + std::to_string(kGuestPort) +
      "' 2>/dev/null | sed -n 's/.*pid=\\([0-9][0-9]*\\).*/\\1/p' | head -n 1)\n"
      "if [ -n \"$pid\" ]; then\n"
      "  case \"$(cat \"/proc/$pid/comm\" 2>/dev/null)\" in\n"
      "    sshd*) kill \"$pid\" 2>/dev/null || sudo -n kill \"$pid\" 2>/dev/null ;;\n"
      "  esac\n"
      "fi\n";
  if (!container) {
    script +=
        "set -e\n"
        "sudo -n install -d -m 0700 -o " + owner_expr + " /run/host-tools\n"
        "if [ -S " + std::string(kGuestSocket) + " ]; then rm -f " + std::string(kGuestSocket) + "; fi\n";
  }
  script += "exit 0\n";
  return script;
}

base::Error PrepareHostToolsForward(const base::Context& ctx, const GuestLink& link) {
  if (!link.ssh_command || !link.ssh_target) return base::Error::New("environment is not running");
  auto target = link.ssh_target();
  if (!target) return target.error();
  const bool container = link.container_configured && link.container_configured();
  const std::string owner = link.owner_expr ? link.owner_expr() : "\"$(id -u)\"";
  auto cmd = link.ssh_command({"-T", *target, "--", "exec /bin/sh"});
  if (!cmd) return cmd.error();
  cmd->in = proc::Input::Data(PrepareForwardScript(container, owner));
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  auto out = proc::Run(c, std::move(*cmd));
  cancel();
  return out ? base::Error{} : out.error();
}

base::Result<std::unique_ptr<Forward>> Forward::Start(const base::Context& ctx, const GuestLink& link,
                                                      const std::string& endpoint_addr) {
  if (!link.ssh_command_with_forwarding || !link.ssh_target)
    return base::Fail(base::Error::New("environment is not running"));
  const bool container = link.container_configured && link.container_configured();
  std::vector<std::string> args = ForwardArgs(endpoint_addr, container);
  if (base::Error err = PrepareHostToolsForward(ctx, link))
    return base::Fail(base::WithCause("prepare host tools forward: " + err.message(), err));
  auto target = link.ssh_target();
  if (!target) return base::Fail(target.error());
  args.push_back(*target);
  auto cmd = link.ssh_command_with_forwarding(args);
  if (!cmd) return base::Fail(cmd.error());
  cmd->in = proc::Input::Null();
  cmd->out = proc::Sink::Null();
  cmd->err = proc::Sink::Null();
  cmd->kill_grace = 3s;
  cmd->wait_delay = 3s;
  auto child = proc::Start(ctx, std::move(*cmd));
  if (!child) return base::Fail(child.error());
  return std::unique_ptr<Forward>(new Forward(ctx, std::move(*child)));
}

void Forward::Watch(std::shared_ptr<base::Signal> done) {
  watcher_ = std::thread([this, done = std::move(done)] {
    const bool stopped = ctx_.done();
    base::Error err = child_->Wait();
    eventlog::Log("info", "host-tools",
                  std::string("forward ended stopped=") + (stopped ? "true" : "false") +
                      " error=" + (err ? err.message() : "<nil>"));
    done->notify();
  });
}

int Forward::pid() const { return child_->pid(); }

Forward::~Forward() {
  if (watcher_.joinable()) {
    watcher_.join();
  } else if (child_) {
    (void)child_->Kill();
    (void)child_->Wait();
  }
}

}  // namespace tolv::tools::hosttools
