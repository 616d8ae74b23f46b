// The keeper: the one process whose life is the guest's.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/guest/environment/records.h"
#include "internal/vm/instance/vmconfig.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/instance/accounts.h"
#include "internal/vm/instance/commands.h"
#include "internal/vm/instance/guest.h"
#include "internal/vm/instance/layout.h"
#include "internal/vm/instance/neighbours.h"
#include "internal/vm/instance/prepare.h"
#include "internal/vm/instance/running.h"
#include "internal/vm/instance/share.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::vm::instance {
namespace {

namespace fileutil = config::fileutil;
using namespace std::chrono_literals;

// The status descriptor: lines for vm-start while it waits, closed once the
// start is decided. Writes after vm-start went away are dropped.
class Status {
 public:
  explicit Status(int fd) : fd_(fd) {}
  ~Status() { Close(); }
  void Write(std::string_view text) {
    std::lock_guard lock(mu_);
    // Everything also goes to the keeper's own log (standard error).
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    if (fd_ < 0) return;
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Line(std::string_view line) { Write(std::string(line) + "\n"); }
  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

int RunKeeper(const std::string& instance_dir, int status_fd) {
  // Termination requests are read from a signalfd, never delivered: the
  // mask is set before any thread exists, so every thread inherits it.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);

  Layout layout = LayoutOfDir(instance_dir);
  ::setenv("VUVU_HOME", layout.vuvu_home.c_str(), 1);
  Status status(status_fd);
  auto fail = [&](std::string_view reason) {
    status.Line("Error: " + std::string(reason));
    status.Line(kKeeperFailed);
    status.Close();
    return 1;
  };

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> stopping{false};
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(base::SysErr("pipe", errno).message());
  std::thread watcher([&, cancel = cancel] {
    pollfd p[2] = {{sfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (true) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[1].revents & (POLLIN | POLLHUP))) return;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info{};
        (void)!::read(sfd, &info, sizeof info);
        base::log::Info("stop requested", {{"signal", std::to_string(info.ssi_signo)}});
        stopping = true;
        cancel();
        return;
      }
    }
  });
  struct JoinWatcher {
    std::thread& t;
    int (&fds)[2];
    ~JoinWatcher() {
      ::close(fds[1]);
      if (t.joinable()) t.join();
      ::close(fds[0]);
    }
  } join_watcher{watcher, wake};

  auto yaml = fileutil::ReadFile(layout.VuvuYAML());
  if (!yaml) return fail("Linux 环境尚未准备好：" + yaml.error().message());
  std::optional<guest::guestprofile::Profile> profile;
  guest::environment::Config config = tolv::network::netconfig::DefaultConfig();
  if (auto loaded = tolv::network::netconfig::Load(layout.config_path, &profile)) {
    config = std::move(*loaded);
  } else if (fileutil::ReadFile(layout.config_path)) {
    return fail(loaded.error().message());
  }
  // An instance prepared before the environment folder was shared gets its
  // share now, before QEMU starts.
  if (auto shared = SharedConfig(ctx, *yaml, EnvironmentShareOf(layout), layout.VuvuYAML()); !shared) {
    return fail("Linux 环境配置无效：" + shared.error().message());
  } else if (shared->has_value()) {
    platform::WriteOptions w;
    w.make_dir_private = false;
    if (base::Error err = platform::WritePrivateFile(layout.VuvuYAML(), **shared, w)) return fail(err.message());
    base::log::Info("vuvu.yaml now shares the environment folder");
    *yaml = std::move(**shared);
  }
  auto mounts = ReverseSSHFSMounts(ctx, *yaml, layout.VuvuYAML());
  if (!mounts) return fail("Linux 环境配置无效：" + mounts.error().message());
  // A seed volume that an identity or host-name edit removed is made again.
  const std::string hostname =
      GuestHostname(*yaml, profile && !profile->hostname.empty() ? profile->hostname : "tolv");
  const std::string login = RecordedLogin(layout);
  if (!fileutil::ReadFile(layout.Seed())) {
    if (base::Error err = WriteSeed(ctx, layout, hostname, login)) return fail(err.message());
  }
  const std::optional<WorkAccounts> accounts = WorkAccountsFor(profile ? &*profile : nullptr);
  const bool managed = config.IsManagedHost();

  RunOptions run;
  run.layout = layout;
  run.vuvu_yaml = *yaml;
  run.hostname = hostname;
  run.user = login;
  if (accounts) run.other_user = accounts->user;
  std::string notes;
  auto resources = StartResources(layout.config_path, &notes);
  if (!notes.empty()) status.Write(notes);
  if (!resources) return fail(resources.error().message());
  run.cpus = resources->cpus;
  run.memory_gib = resources->memory_gib;
  run.out = [&status](std::string_view s) { status.Write(s); };
  run.on_started = [&] { return guest::environment::RecordRunningAt(config, layout.dir); };
  run.share_connection = true;
  const int64_t self = ::getpid();
  auto remove_record = [&] {
    KeeperView view = ReadKeeper(layout.dir);
    if (view.record.pid == self) ::unlink(layout.RunningRecord().c_str());
  };

  auto guest = BootChoosingAccelerator(ctx, std::move(run));
  if (!guest) {
    remove_record();
    return fail(stopping ? "已请求停止" : guest.error().message());
  }
  // The guest's one work user (and a managed host's control account)
  // before anything logs in.
  base::Error started = CatchUpLogin(ctx, layout, (*guest)->user(), hostname);
  if (!started) {
    // An account about to be renamed or handed to the control account:
    // nothing may stay logged in as it.
    if (managed || (accounts && RecordedLogin(layout) != accounts->user)) (*guest)->EndSharedConnection();
    started = SetUpGuestAccounts(ctx, layout, accounts, managed,
                                 {.hostname = hostname, .out = [&status](std::string_view s) { status.Write(s); }});
  }
  if (started) {
    (void)(*guest)->Shutdown(base::Context::Background());
    remove_record();
    return fail(stopping ? "已请求停止" : started.message());
  }
  // The shares first: the start script works in the environment folder,
  // which the guest has only through its share.
  GuestShares::Options share_opts;
  if (managed) share_opts.owner_user = accounts ? accounts->user : std::string(kGuestUser);
  auto shares = GuestShares::Start(layout, std::move(*mounts), std::move(share_opts));
  // The guest browser takes longest of what the start waits for: it starts
  // now, while the share is mounted and the start script gets going.
  if (base::Error err = SSHOnce(ctx, layout, EarlyServicesCommand(), 20s, SSHShare::kUse)) {
    base::log::Warn("the browser services were not started ahead", {{"error", err.message()}});
  }
  started = shares->WaitMounted(ctx);
  if (!started) {
    started = RunGuestScript(ctx, GuestScript::kStart, layout, [] {
      char buf[4096];
      return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
    }(), [&status](std::string_view s) { status.Write(s); });
  }
  if (started) {
    shares->Close();
    (void)(*guest)->Shutdown(base::Context::Background());
    remove_record();
    return fail(stopping ? "已请求停止" : started.message());
  }
  status.Line(kKeeperReady);
  status.Close();

  const bool ended = (*guest)->WaitEnd(ctx);
  base::log::Info(ended ? "the guest ended" : "shutting the guest down");
  shares->Close();
  base::Error down = (*guest)->Shutdown(base::Context::Background());
  guest->reset();
  remove_record();
  if (down) {
    base::log::Warn("the guest did not shut down cleanly", {{"error", down.message()}});
    return 1;
  }
  return 0;
}

}  // namespace tolv::vm::instance
