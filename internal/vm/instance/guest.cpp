#include "internal/vm/instance/guest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "internal/vm/config/util/fileutil.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/builtin/builtin.h"
#include "internal/vm/drivers/qemu/driver.h"
#include "internal/vm/instance/accel.h"
#include "internal/vm/instance/accounts.h"
#include "internal/vm/instance/keys.h"
#include "internal/vm/instance/neighbours.h"

namespace tolv::vm::instance {
namespace {

using namespace std::chrono_literals;
namespace qemu = drivers::qemu;
namespace fileutil = config::fileutil;

// How long a kernel with a serial console may stay silent under KVM.
constexpr auto kKVMSilence = std::chrono::seconds(30);

// The last lines of a log file, for a failure's detail.
std::string Tail(const std::string& path, size_t lines) {
  auto text = fileutil::ReadFile(path);
  if (!text) return {};
  std::string_view s = base::TrimSpace(*text);
  size_t pos = s.size();
  for (size_t n = 0; n < lines && pos > 0; ++n) {
    size_t nl = s.rfind('\n', pos - 1);
    pos = nl == std::string_view::npos ? 0 : nl;
    if (nl == std::string_view::npos) break;
  }
  return std::string(base::TrimSpace(s.substr(pos)));
}

// The first non-empty line of a text.
std::string FirstLine(std::string_view text) {
  text = base::TrimSpace(text);
  return std::string(text.substr(0, text.find('\n')));
}

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Error result;
  void Set(base::Error e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(e);
    }
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return done; });
  }
  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

class Run final : public GuestRun {
 public:
  Run(Layout layout, int port) : layout_(std::move(layout)), port_(port), ended_(std::make_shared<Ended>()) {}
  ~Run() override { (void)Shutdown(base::Context::Background()); }

  int port() const override { return port_; }
  const std::string& user() const override { return user_; }

  // Ends QEMU at once (a boot that failed has nothing to power off).
  void Kill() {
    started_ = false;
    if (cancel_) cancel_();
    (void)ended_->WaitFor(std::chrono::seconds(30));
  }

  bool WaitEnd(const base::Context& ctx) override {
    while (!ctx.done()) {
      if (ended_->WaitFor(500ms)) return true;
    }
    return ended_->Done();
  }

  void EndSharedConnection() override {
    if (!shared_) return;
    shared_ = false;
    CloseSharedConnection(layout_);
  }

  base::Error Shutdown(const base::Context& ctx) override {
    EndSharedConnection();
    base::Error err;
    if (driver_ && started_) {
      if (!ended_->Done()) err = driver_->Stop(ctx);
      started_ = false;
    }
    if (cancel_) cancel_();
    driver_.reset();
    if (gate_) gate_->Close();
    gate_.reset();
    return err;
  }

  Layout layout_;
  int port_ = 0;
  std::string user_;
  std::shared_ptr<Ended> ended_;
  std::unique_ptr<Gate> gate_;
  std::shared_ptr<qemu::VuvuQemuDriver> driver_;
  std::shared_ptr<drivers::driver::Instance> inst_;
  base::CancelFunc cancel_;
  bool started_ = false;
  bool shared_ = false;
};

base::Error QemuFailure(std::string_view reason) {
  return base::Error::New(std::string(kQemuFailure.substr(7)) + std::string(reason));
}

}  // namespace

const base::Error& ErrKVMUnusable() {
  static const base::Error err = base::Error::New("KVM cannot run this guest");
  return err;
}

base::Result<int> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysErr("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error e = base::SysErr("bind", errno);
    ::close(fd);
    return base::Fail(e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string SharedConnectionSocket(const Layout& layout) {
  // ssh makes the socket under a name 17 characters longer, then renames it.
  const std::string path = layout.Path("ssh.mux");
  return path.size() + 17 < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

proc::Command GuestSSHCommand(const Layout& layout, const std::string& command, SSHShare share) {
  proc::Command cmd;
  cmd.name = ssh::SshExecutable();
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = ssh::SshEnvironment(cmd.name);
  cmd.args = {"-F", layout.SSHConfig()};
  const std::string socket = share == SSHShare::kNone ? std::string() : SharedConnectionSocket(layout);
  if (!socket.empty()) {
    // A shared connection that is not there (not made yet, or gone with
    // its guest) leaves the command to connect on its own.
    if (share == SSHShare::kMake) {
      cmd.args.insert(cmd.args.end(), {"-o", "ControlMaster=yes", "-o", "ControlPersist=yes"});
    } else {
      cmd.args.insert(cmd.args.end(), {"-o", "ControlMaster=no"});
    }
    cmd.args.insert(cmd.args.end(), {"-o", "ControlPath=" + socket});
  }
  cmd.args.insert(cmd.args.end(), {"-o", "ConnectTimeout=5", "-T", layout.Alias(), "--", command});
  return cmd;
}

void CloseSharedConnection(const Layout& layout) {
  const std::string socket = SharedConnectionSocket(layout);
  if (socket.empty()) return;
  // The connection's own process ends on "exit"; a guest that is gone has
  // taken it with it already.
  proc::Command cmd = GuestSSHCommand(layout, "true");
  cmd.args = {"-F", layout.SSHConfig(), "-o", "ControlPath=" + socket, "-O", "exit", layout.Alias()};
  auto [limited, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)proc::Run(limited, std::move(cmd));
  cancel();
  ::unlink(socket.c_str());
}

base::Error SSHOnce(const base::Context& ctx, const Layout& layout, const std::string& command,
                    std::chrono::seconds limit, SSHShare share) {
  proc::Command cmd = GuestSSHCommand(layout, command, share);
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  auto ran = proc::Run(limited, std::move(cmd));
  cancel();
  if (!ran) {
    auto* exit = base::As<proc::ExitError>(ran.error());
    std::string detail = exit ? FirstLine(exit->stderr_tail()) : std::string();
    return detail.empty() ? ran.error() : base::WithCause(detail, ran.error());
  }
  return {};
}

base::Result<std::unique_ptr<GuestRun>> Boot(const base::Context& ctx, RunOptions opts) {
  auto say = [&](std::string_view line) {
    if (opts.out) opts.out(std::string(line) + "\n");
  };
  const Layout& layout = opts.layout;

  auto loaded = config::zevizezi::Load(ctx, opts.vuvu_yaml, layout.VuvuYAML());
  if (!loaded) return base::Fail(loaded.error());
  auto cfg = std::make_shared<config::doradize::ZeviZEZI>(std::move(*loaded));
  if (opts.cpus > 0) cfg->cpus = opts.cpus;
  if (opts.memory_gib > 0) cfg->memory = std::to_string(opts.memory_gib) + "GiB";

  auto port = FreeLoopbackPort();
  if (!port) return base::Fail(port.error());
  auto run = std::make_unique<Run>(layout, *port);

  drivers::builtin::RegisterDrivers();
  qemu::SetHostAccelerator(opts.accel);
  auto inst = std::make_shared<drivers::driver::Instance>();
  inst->name = layout.name;
  inst->dir = layout.dir;
  inst->hostname = opts.hostname;
  inst->config = cfg;
  inst->vm_type = "qemu";
  inst->arch = cfg->arch.value_or("x86_64");
  inst->ssh_local_port = *port;
  inst->ssh_address = "127.0.0.1";
  inst->ssh_config_file = layout.SSHConfig();
  auto driver = std::make_shared<qemu::VuvuQemuDriver>();
  if (auto configured = driver->Configure(ctx, inst); !configured) return base::Fail(configured.error());
  if (base::Error err = driver->Validate(ctx)) return base::Fail(err);

  // The pinned host key for this run's port, before anything may answer.
  auto host_pub = fileutil::ReadFile(layout.HostKey() + ".pub");
  if (!host_pub) return base::Fail(host_pub.error());
  run->user_ = opts.user.empty() ? std::string(kGuestUser) : opts.user;
  SSHConfigOptions ssh_opts{layout.Alias(), *port, run->user_, layout.UserKey(), layout.KnownHosts()};
  if (base::Error err = WriteSSHFiles(layout.KnownHosts(), layout.SSHConfig(), ssh_opts, *host_pub)) {
    return base::Fail(err);
  }

  // The gate first: it installs the network's policy before the network
  // carries a single packet.
  auto gate = StartGate(ctx, layout);
  if (!gate) return base::Fail(gate.error());
  run->gate_ = std::move(*gate);

  auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
  run->cancel_ = cancel;
  auto ended = run->ended_;
  base::log::Info("starting QEMU", {{"accel", opts.accel}, {"port", std::to_string(*port)}});
  if (base::Error err = driver->Start(run_ctx, [ended](base::Error e) { ended->Set(std::move(e)); })) {
    std::string reason = err.message();
    if (std::string tail = Tail(layout.Path("qemu.stderr.log"), 3); !tail.empty()) reason += "：" + tail;
    return base::Fail(QemuFailure(reason));
  }
  run->driver_ = driver;
  run->inst_ = inst;
  run->started_ = true;
  if (opts.on_started) {
    if (base::Error err = opts.on_started()) {
      run->Kill();
      return base::Fail(err);
    }
  }

  say("正在等待 Linux 环境启动（" + opts.accel + "）…");
  auto failed = [&](base::Error err) -> base::Result<std::unique_ptr<GuestRun>> {
    run->Kill();
    return base::Fail(std::move(err));
  };
  const auto deadline = std::chrono::steady_clock::now() + opts.boot_limit;
  base::Error last;
  // The first connection to the forward makes the gateway look the guest
  // up on the network once; a guest that has no address yet at that moment
  // would stay unreachable (the gateway's stack does not ask again), so the
  // probing starts once the guest's console shows its boot finished, or
  // after a bound for a guest whose console says nothing.
  const auto booted = std::chrono::steady_clock::now();
  const auto quiet_until = booted + std::chrono::seconds(180);
  // A kernel with its console on the serial port prints at once; under KVM
  // that stays silent, the guest does not run.
  auto cmdline = fileutil::ReadFile(layout.KernelCmdline());
  const bool serial_console = cmdline && cmdline->find("console=ttyS0") != std::string::npos;
  // A socket left by an earlier run's connection would keep this run's
  // from being made.
  const SSHShare probe = opts.share_connection && !SharedConnectionSocket(layout).empty() ? SSHShare::kMake
                                                                                          : SSHShare::kNone;
  if (probe == SSHShare::kMake) ::unlink(SharedConnectionSocket(layout).c_str());
  while (std::chrono::steady_clock::now() < quiet_until && !ended->Done() && !ctx.done()) {
    auto console = fileutil::ReadFile(layout.SerialLog());
    if (console && console->find(" login:") != std::string::npos) break;
    if (opts.accel == "kvm") {
      if (Tail(layout.Path("qemu.stderr.log"), 200).find("KVM internal error") != std::string::npos) break;
      if (serial_console && (!console || console->empty()) &&
          std::chrono::steady_clock::now() - booted > kKVMSilence) {
        base::log::Warn("the guest printed nothing under KVM; it is started again under software emulation");
        return failed(ErrKVMUnusable());
      }
    }
    // Reading the console costs little; a coarse interval would add to
    // every start.
    (void)ctx.wait_for(100ms);
  }
  while (true) {
    if (ctx.done()) return failed(ctx.err());
    // QEMU stops a guest that KVM cannot emulate and waits for ever.
    if (opts.accel == "kvm" &&
        Tail(layout.Path("qemu.stderr.log"), 200).find("KVM internal error") != std::string::npos) {
      base::log::Warn("KVM could not run the guest; it is started again under software emulation");
      return failed(ErrKVMUnusable());
    }
    if (ended->Done()) {
      std::string reason = "虚拟机在 SSH 就绪前退出";
      if (ended->result) reason += "（" + ended->result.message() + "）";
      if (std::string tail = Tail(layout.Path("qemu.stderr.log"), 3); !tail.empty()) reason += "：" + tail;
      return failed(QemuFailure(reason));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string reason = "客户机在 " + base::FormatDuration(opts.boot_limit) + " 内未接受 SSH 连接";
      if (last) reason += "（" + last.message() + "）";
      return failed(QemuFailure(reason));
    }
    last = SSHOnce(ctx, layout, "true", 20s, probe);
    if (!last) {
      run->shared_ = probe == SSHShare::kMake;
      break;
    }
    // A refused host key is final: the guest is not the one this instance
    // pinned, and nothing may connect to it.
    if (last.message().find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string::npos ||
        last.message().find("Host key verification failed") != std::string::npos) {
      return failed(base::WithCause("客户机的 SSH 主机密钥与记录不符", last));
    }
    // A login the guest refuses: the other account, once.
    if (last.message().find("Permission denied") != std::string::npos && !opts.other_user.empty() &&
        opts.other_user != run->user_) {
      base::log::Warn("the guest refused its login; trying the other account",
                      {{"login", run->user_}, {"other", opts.other_user}});
      std::swap(opts.user, opts.other_user);
      run->user_ = opts.user;
      opts.other_user.clear();
      if (base::Error err = SetSSHUser(layout.SSHConfig(), run->user_)) return failed(err);
    }
    (void)ctx.wait_for(250ms);
  }
  say("Linux 环境已就绪");
  return std::unique_ptr<GuestRun>(std::move(run));
}

base::Result<std::unique_ptr<GuestRun>> BootChoosingAccelerator(const base::Context& ctx, RunOptions opts) {
  const std::string marker = opts.layout.vuvu_home + "/.kvm-unusable";
  const char* forced = std::getenv("TOLV_VM_ACCEL");
  AccelChoice choice = ChooseAccelerator(
      ctx, {.forced = forced ? forced : "", .scratch_dir = opts.layout.dir, .unusable_marker = marker});
  base::log::Info("accelerator chosen", {{"accel", choice.accel}, {"reason", choice.reason}});
  if (opts.out) opts.out("虚拟化加速：" + choice.accel + "（" + choice.reason + "）\n");
  opts.accel = choice.accel;
  auto run = Boot(ctx, opts);
  if (run || !base::Is(run.error(), ErrKVMUnusable())) return run;
  MarkKVMUnusable(marker, "KVM did not run a guest of this host (no console output, or a KVM internal error)");
  if (opts.out) opts.out("KVM 无法运行此客户机，改用软件模拟（tcg）重新启动\n");
  opts.accel = "tcg";
  return Boot(ctx, std::move(opts));
}

}  // namespace tolv::vm::instance
