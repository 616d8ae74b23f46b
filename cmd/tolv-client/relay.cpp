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
#include "internal/proc/proc.h"

namespace tolv::client {
namespace {

base::Result<std::string> OwnExecutable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::PathErr("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buf.size())
    return base::Fail(base::PathErr("readlink", "/proc/self/exe", ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The write end of the pipe the signal handler reports to. One relay runs at
// a time in a process.
std::atomic<int> g_signal_fd{-1};

extern "C" void OnRelaySignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t ignored = ::write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

// Interrupt and termination signals reported on a pipe instead of ending the
// process, for as long as it lives.
class SignalSubscription {
 public:
  static base::Result<std::unique_ptr<SignalSubscription>> Start() {
    auto sub = std::unique_ptr<SignalSubscription>(new SignalSubscription);
    if (::pipe2(sub->fds_, O_CLOEXEC | O_NONBLOCK) != 0)
      return base::Fail(base::SysErr("pipe", errno));
    g_signal_fd.store(sub->fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnRelaySignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &sub->old_int_);
    ::sigaction(SIGTERM, &sa, &sub->old_term_);
    sub->installed_ = true;
    return sub;
  }
  ~SignalSubscription() {
    if (installed_) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    g_signal_fd.store(-1);
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int fd() const { return fds_[0]; }

 private:
  SignalSubscription() = default;
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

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
    auto own = OwnExecutable();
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
      auto sub = SignalSubscription::Start();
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
