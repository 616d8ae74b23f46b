#include "internal/vm/instance/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/guest/environment/attach.h"
#include "internal/guest/environment/records.h"
#include "internal/network/netconfig/netconfig.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/instance/accounts.h"
#include "internal/vm/instance/guest.h"
#include "internal/vm/instance/layout.h"
#include "internal/vm/instance/neighbours.h"
#include "internal/vm/instance/prepare.h"
#include "internal/vm/instance/share.h"
#include "internal/vm/instance/running.h"
#include "internal/vm/instance/vmconfig.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;
using Out = std::function<void(std::string_view)>;
namespace fileutil = config::fileutil;

// How long stop waits for the keeper: the driver's power-button limit
// (3 minutes) and a margin for the network and the gate.
constexpr auto kStopWait = 200s;

// The pidfd calls, through their system calls (the C library's header
// declares them without C linkage).
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

int Fail(const Out& out, std::string_view message) {
  out("Error: " + std::string(message) + "\n");
  return 1;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string WorkingDir() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The stop marker of this command's job.
bool StopRequested(const Layout& layout) {
  const std::string job = Env("TOLV_JOB_ID");
  return guest::environment::ValidJobID(job) && Exists(layout.config_dir + "/stopped-jobs/" + job);
}

struct Settings {
  guest::environment::Config config;
  std::string hostname = "tolv";
  std::optional<guest::guestprofile::Profile> profile;
  // The guest's accounts as the profile names them (none: the base image's).
  std::optional<WorkAccounts> Accounts() const { return WorkAccountsFor(profile ? &*profile : nullptr); }
};

// The configuration (for the running record's fingerprint) and the guest's
// host name from the guest profile. A missing configuration file is the
// default configuration, as the service writes it.
base::Result<Settings> LoadSettings(const Layout& layout) {
  Settings s;
  if (!Exists(layout.config_path)) {
    s.config = tolv::network::netconfig::DefaultConfig();
    return s;
  }
  auto config = tolv::network::netconfig::Load(layout.config_path, &s.profile);
  if (!config) return base::Fail(config.error());
  s.config = std::move(*config);
  if (s.profile && !s.profile->hostname.empty()) s.hostname = s.profile->hostname;
  return s;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

void RemoveRecordOf(const Layout& layout, int64_t pid) {
  KeeperView view = ReadKeeper(layout.dir);
  if (view.record.pid == pid) ::unlink(layout.RunningRecord().c_str());
}

// Asks the keeper of an alive record to end the guest and waits until it
// is gone. The signal goes through a pidfd opened before the start token is
// checked, so it can only reach the recorded process.
base::Error StopKeeper(const Layout& layout, const guest::environment::RunningProfile& record, const Out& out) {
  const int pidfd = PidfdOpen(static_cast<pid_t>(record.pid));
  if (pidfd < 0) {
    if (errno != ESRCH) return base::SysErr("pidfd_open", errno);
  } else {
    if (guest::environment::ProcessStartMatches(record.pid, record.started)) {
      out("正在关闭 Linux 环境…\n");
      if (PidfdSignal(pidfd, SIGTERM) != 0 && errno != ESRCH) {
        base::Error e = base::SysErr("pidfd_send_signal", errno);
        ::close(pidfd);
        return e;
      }
      pollfd p{pidfd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopWait).count()));
      if (ready == 0) {
        out("Linux 环境未在时限内关闭，强制结束\n");
        (void)PidfdSignal(pidfd, SIGKILL);
        (void)::poll(&p, 1, 10000);
      }
    }
    ::close(pidfd);
  }
  return ClearStale(layout, record);
}

// ---- setup -------------------------------------------------------------------------

int Setup(const Layout& layout, const Out& out) {
  const bool progress = Env("TOLV_SETUP_PROGRESS") == "1";
  if (base::Error err = guest::environment::ValidateVuvuSocketPath(layout.dir)) return Fail(out, err.message());
  if (guest::environment::VuvuInstanceReady(layout.dir)) {
    out("Linux 环境已准备好\n");
    return 0;
  }
  KeeperView keeper = ReadKeeper(layout.dir);
  if (keeper.state == KeeperState::kAlive) return Fail(out, "Linux 环境正在准备或运行，请先停止环境");
  // A setup that was killed may have left its QEMU and record.
  if (keeper.state == KeeperState::kStale || InstanceQemu(layout)) {
    if (base::Error err = ClearStale(layout, keeper.record)) return Fail(out, err.message());
  }
  auto image = BoundImage(layout.StateDir());
  if (!image) return Fail(out, image.error().message());
  auto settings = LoadSettings(layout);
  if (!settings) return Fail(out, settings.error().message());
  std::string notes;
  auto resources = StartResources(layout.config_path, &notes);
  if (!notes.empty()) out(notes);
  if (!resources) return Fail(out, resources.error().message());
  const Resources res = *resources;

  // What an earlier, unfinished setup left is made again from the start.
  (void)platform::RemoveAll(layout.dir);
  if (base::Error err = platform::EnsurePrivateDir(layout.dir)) return Fail(out, err.message());
  const auto ctx = base::Context::Background();
  if (progress) out("TOLV_IMAGE_VERIFY\n");
  out("正在从系统镜像创建环境磁盘…\n");
  if (base::Error err = MakeOverlay(ctx, image->location, layout.Disk(), res.disk_gib << 30)) {
    return Fail(out, err.message());
  }
  if (base::Error err = CopyBootFiles(*image, layout)) return Fail(out, err.message());
  if (StopRequested(layout)) return Fail(out, "已请求停止");

  const auto identity = NewIdentity(settings->hostname);
  std::string yaml = ConfigText(*image, res, identity);
  // The environment folder's share is the instance's one mount.
  if (auto shared = SharedConfig(ctx, yaml, EnvironmentShareOf(layout), layout.VuvuYAML()); !shared) {
    return Fail(out, "Linux 环境配置无效：" + shared.error().message());
  } else if (shared->has_value()) {
    yaml = std::move(**shared);
  }
  if (progress) out("TOLV_IMAGE_READY\n");

  if (base::Error err = WriteSeed(ctx, layout, GuestHostname(yaml, settings->hostname), std::string(kGuestUser))) {
    return Fail(out, err.message());
  }
  const std::string run_hostname = GuestHostname(yaml, settings->hostname);
  RunOptions run;
  run.layout = layout;
  run.vuvu_yaml = yaml;
  run.hostname = run_hostname;
  run.cpus = res.cpus;
  run.memory_gib = res.memory_gib;
  run.out = out;
  const guest::environment::Config config = settings->config;
  run.on_started = [&layout, config] { return guest::environment::RecordRunningAt(config, layout.dir); };
  auto guest = BootChoosingAccelerator(ctx, std::move(run));
  if (!guest) {
    RemoveRecordOf(layout, ::getpid());
    return Fail(out, guest.error().message());
  }
  // The profile's work user takes the base image's account's place (and on
  // a managed host the control account takes the login) before the setup
  // script runs.
  base::Error script = SetUpGuestAccounts(ctx, layout, settings->Accounts(), settings->config.IsManagedHost(),
                                          {.hostname = run_hostname, .out = out});
  if (!script) script = RunGuestScript(ctx, GuestScript::kSetup, layout, WorkingDir(), out);
  out("正在关闭 Linux 环境…\n");
  base::Error down = (*guest)->Shutdown(ctx);
  guest->reset();
  RemoveRecordOf(layout, ::getpid());
  if (script) return Fail(out, script.message());
  if (down) return Fail(out, "Linux 环境未能正常关闭：" + down.message());

  // vuvu.yaml last: with it the instance counts as prepared.
  platform::WriteOptions w;
  w.make_dir_private = false;
  if (base::Error err = platform::WritePrivateFile(layout.VuvuYAML(), yaml, w)) return Fail(out, err.message());
  out("Linux 环境已准备好\n");
  return 0;
}

// ---- vm-start ---------------------------------------------------------------------

// Starts the keeper and relays its status descriptor until it reports.
int StartKeeper(const Layout& layout, const Out& out) {
  const std::string exe = SelfExe();
  if (exe.empty()) return Fail(out, "cannot find this program's executable");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(out, base::SysErr("pipe", errno).message());
  const int log_fd = ::open(layout.KeeperLog().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(out, base::PathErr("open", layout.KeeperLog(), errno).message());
  }
  proc::Command cmd;
  cmd.name = exe;
  cmd.args = {std::string(kKeeperWord), layout.dir};
  cmd.env = {"TOLV_CONFIG=" + layout.config_path, "VUVU_HOME=" + layout.vuvu_home};
  cmd.dir = WorkingDir();
  cmd.out = proc::Sink::File(log_fd);
  cmd.err = proc::Sink::File(log_fd);
  cmd.extra_files = {fds[1]};
  auto started = proc::StartDetached(std::move(cmd));
  ::close(fds[1]);
  ::close(log_fd);
  if (!started) {
    ::close(fds[0]);
    return Fail(out, started.error().message());
  }
  const int keeper_pid = started->pid;

  std::string buf;
  bool ready = false, failed = false, stopped = false;
  char chunk[4096];
  while (!ready && !failed) {
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 250);
    if (n < 0 && errno != EINTR) break;
    if (StopRequested(layout)) {
      stopped = true;
      break;
    }
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the keeper closed its end, or ended
    buf.append(chunk, static_cast<size_t>(got));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      std::string_view text = base::TrimSpace(line);
      if (text == kKeeperReady) {
        ready = true;
      } else if (text == kKeeperFailed) {
        failed = true;
      } else {
        out(line);
      }
    }
  }
  ::close(fds[0]);
  if (ready) {
    out("Linux 环境已启动\n");
    return 0;
  }
  // The keeper gave up or died before the guest was ready; whatever it
  // left goes now.
  KeeperView view = ReadKeeper(layout.dir);
  if (view.state == KeeperState::kAlive && view.record.pid == keeper_pid) {
    (void)StopKeeper(layout, view.record, out);
  } else if (view.state == KeeperState::kStale) {
    (void)ClearStale(layout, view.record);
  }
  if (stopped) return Fail(out, "已请求停止，环境启动已取消");
  if (failed) return 1;  // the keeper printed its reason
  std::string tail;
  if (auto log = fileutil::ReadFile(layout.KeeperLog())) {
    std::string_view s = base::TrimSpace(*log);
    tail = std::string(s.substr(s.size() > 600 ? s.size() - 600 : 0));
  }
  return Fail(out, "Linux 环境的守护进程意外结束" + (tail.empty() ? std::string() : "：" + tail));
}

int VmStart(const Layout& layout, bool reset, const Out& out) {
  if (!guest::environment::VuvuInstanceReady(layout.dir)) return Fail(out, "Linux 环境尚未准备好，请先完成首次准备（setup）");
  auto settings = LoadSettings(layout);
  if (!settings) return Fail(out, settings.error().message());
  KeeperView keeper = ReadKeeper(layout.dir);
  if (keeper.state == KeeperState::kAlive) {
    if (!reset && !SSHOnce(base::Context::Background(), layout, "true", 20s)) {
      // Already up: the work user as the profile names it, then the start
      // script brings its components up to date.
      const std::string yaml = fileutil::ReadFile(layout.VuvuYAML()).value_or("");
      if (base::Error err = SetUpGuestAccounts(base::Context::Background(), layout, settings->Accounts(),
                                               settings->config.IsManagedHost(),
                                               {.hostname = GuestHostname(yaml, settings->hostname), .out = out})) {
        return Fail(out, err.message());
      }
      if (base::Error err =
              RunGuestScript(base::Context::Background(), GuestScript::kStart, layout, WorkingDir(), out)) {
        return Fail(out, err.message());
      }
      out("Linux 环境已在运行\n");
      return 0;
    }
    if (base::Error err = StopKeeper(layout, keeper.record, out)) return Fail(out, err.message());
  } else if (keeper.state == KeeperState::kStale) {
    if (base::Error err = ClearStale(layout, keeper.record)) return Fail(out, err.message());
  } else if (InstanceQemu(layout)) {
    if (base::Error err = ClearStale(layout, {})) return Fail(out, err.message());
  }
  if (base::Error err = guest::environment::CheckRunning(settings->config, layout.StateDir())) {
    return Fail(out, err.message());
  }
  if (StopRequested(layout)) return Fail(out, "已请求停止，环境启动已取消");
  return StartKeeper(layout, out);
}

// ---- stop, update-tools ------------------------------------------------------------

int Stop(const Layout& layout, const Out& out) {
  KeeperView keeper = ReadKeeper(layout.dir);
  base::Error err;
  if (keeper.state == KeeperState::kAlive) {
    err = StopKeeper(layout, keeper.record, out);
  } else if (keeper.state == KeeperState::kStale || InstanceQemu(layout)) {
    err = ClearStale(layout, keeper.record);
  }
  if (err) return Fail(out, err.message());
  if (ReadKeeper(layout.dir).state == KeeperState::kAlive) return Fail(out, "Linux 环境仍在运行");
  out("Linux 环境已停止\n");
  return 0;
}

int UpdateTools(const Layout& layout, const Out& out) {
  if (ReadKeeper(layout.dir).state != KeeperState::kAlive) return Fail(out, "Linux 环境未在运行，请先启动环境");
  if (base::Error err =
          RunGuestScript(base::Context::Background(), GuestScript::kUpdateTools, layout, WorkingDir(), out)) {
    return Fail(out, err.message());
  }
  return 0;
}

// Sends the program log to <vuvu home>/commands.log (emptied once it has
// grown past 1 MiB); without a home (nothing was ever set up) only
// warnings and errors are logged, to standard error.
void LogToHome(const std::string& vuvu_home) {
  if (!Exists(vuvu_home)) {
    base::log::SetLevel(base::log::Level::kWarning);
    return;
  }
  const std::string path = vuvu_home + "/commands.log";
  struct stat st {};
  const bool big = ::stat(path.c_str(), &st) == 0 && st.st_size > (1 << 20);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (big ? O_TRUNC : 0), 0600);
  if (fd < 0) return;
  base::log::SetSink([fd](const base::log::Entry& e) {
    std::string line = base::FormatRFC3339Nano(e.time) + " " + base::log::LevelName(e.level) + " " + e.message;
    for (const auto& f : e.fields) line += " " + f.key + "=" + base::Quote(f.value);
    line += "\n";
    (void)!::write(fd, line.data(), line.size());
  });
}

// A command past its usage check: the VM layer's own lines go to the
// instance home's commands.log, not to the command's output (the job's
// log), and the VM layer works in the instance home.
void Enter(const Layout& layout) {
  LogToHome(layout.vuvu_home);
  ::setenv("VUVU_HOME", layout.vuvu_home.c_str(), 1);
}

}  // namespace

int RunCommand(const std::string& config_path, const std::vector<std::string>& words, const Out& out) {
  if (words.empty()) return Fail(out, "missing environment command");
  const std::string& word = words[0];
  if (word == "setup") {
    if (words.size() != 1) return Fail(out, "usage: setup");
    Layout layout = LayoutFor(config_path);
    if (base::Error err = platform::EnsurePrivateDir(layout.vuvu_home)) return Fail(out, err.message());
    Enter(layout);
    return Setup(layout, out);
  }
  if (word == "vm-start") {
    const bool reset = words.size() == 2 && words[1] == "--reset";
    if (words.size() > 2 || (words.size() == 2 && !reset)) return Fail(out, "usage: vm-start [--reset]");
    Layout layout = LayoutFor(config_path);
    Enter(layout);
    return VmStart(layout, reset, out);
  }
  if (word == "stop") {
    const bool base_building = words.size() == 3 && words[2] == guest::environment::kBaseBuildingInstance;
    if (words.size() < 2 || words[1] != "--keep-proxy" || (words.size() == 3 && !base_building) ||
        words.size() > 3) {
      return Fail(out, "usage: stop --keep-proxy [base-building]");
    }
    Layout layout = LayoutFor(config_path, base_building ? guest::environment::kBaseBuildingInstance : "");
    Enter(layout);
    return Stop(layout, out);
  }
  if (word == "update-tools") {
    if (words.size() != 1) return Fail(out, "usage: update-tools");
    Layout layout = LayoutFor(config_path);
    Enter(layout);
    return UpdateTools(layout, out);
  }
  return Fail(out, "unknown environment command " + word);
}

}  // namespace tolv::vm::instance
