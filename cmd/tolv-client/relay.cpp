// log-relay controller: runs `serve` as a hidden child of this program and
// turns the child's output into events of the event log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tolv-client/cli.h"
#include "cmd/tolv-client/commands.h"
#include "internal/base/context.h"
#include "internal/diagnostics/store.h"
#include "internal/diagnostics/stream.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"
#include "internal/proc/proc.h"

namespace tolv::client {
namespace {

// Waits for the first reported signal or for Stop, whichever comes first; a
// signal is passed on to the child once.
class Forwarder {
 public:
  Forwarder(int signal_fd, proc::Child* child) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      stop_[0] = stop_[1] = -1;
      return;
    }
    thread_ = std::thread([this, signal_fd, child] {
      pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents != 0)) return;
        if (fds[0].revents & POLLIN) {
          unsigned char sig = 0;
          if (::read(signal_fd, &sig, 1) == 1) {
            (void)child->SendSignal(sig);  // the outcome does not matter
            return;
          }
        }
      }
    });
  }
  void Stop() {
    if (stop_[1] >= 0) {
      char b = 0;
      ssize_t ignored = ::write(stop_[1], &b, 1);
      (void)ignored;
    }
    if (thread_.joinable()) thread_.join();
  }
  ~Forwarder() {
    Stop();
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

base::Error Relay(const Env& env, const RelayOptions& opts) {
  std::string exe = opts.exe;
  if (exe.empty()) {
    auto own = platform::ExecutablePath();
    if (!own) return own.error();
    exe = std::move(*own);
  }
  std::vector<std::string> args = {"serve"};
  if (!opts.managed_config.empty()) {
    auto abs = AbsPath(opts.managed_config);
    if (!abs) return abs.error();
    args.push_back("--managed-config");
    args.push_back(std::move(*abs));
  }

  auto store = diagnostics::Store::New(env.config_dir + "/logs");
  auto out = store.Stream("client", "info");
  auto err = store.Stream("client", "error");

  proc::Command cmd;
  cmd.name = exe;
  cmd.args = std::move(args);
  cmd.env = {"TOLV_CONFIG=" + env.config_path};
  cmd.out = proc::Sink::To([s = out.get()](std::string_view data) { s->Write(data); });
  cmd.err = proc::Sink::To([s = err.get()](std::string_view data) { s->Write(data); });

  base::Error result;
  {
    auto child = proc::Start(base::Context::Background(), std::move(cmd));
    if (!child) {
      result = child.error();
    } else {
      auto sub = platform::SignalSubscription::Start();
      if (!sub) {
        (void)(*child)->Kill();
        (void)(*child)->Wait();
        result = sub.error();
      } else {
        {
          Forwarder forward((*sub)->fd(), child->get());
          if (opts.on_started) opts.on_started();
          result = (*child)->Wait();
          forward.Stop();
        }
        sub->reset();  // stop the subscription
      }
    }
  }
  err->Close();
  out->Close();
  return result;
}

}  // namespace tolv::client
