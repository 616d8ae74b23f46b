#include "internal/foundation/cmdline/relay.h"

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

#include "internal/foundation/base/context.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/signals.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::cmdline {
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

base::Error Relay(const std::string& config_path, const RelayChild& child_spec) {
  std::string exe = child_spec.exe;
  if (exe.empty()) {
    auto own = platform::ExecutablePath();
    if (!own) return own.error();
    exe = std::move(*own);
  }

  auto store = eventlog::Store::New(platform::DirOf(config_path) + "/logs");
  auto out = store.Stream("client", "info");
  auto err = store.Stream("client", "error");

  proc::Command cmd;
  cmd.name = exe;
  cmd.args = child_spec.args;
  cmd.env = {"TOLV_CONFIG=" + config_path};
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
          if (child_spec.on_started) child_spec.on_started();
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

}  // namespace tolv::cmdline
