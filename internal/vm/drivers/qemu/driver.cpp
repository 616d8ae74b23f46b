#include "internal/vm/drivers/qemu/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/vm/config/zevizezi/zevizezi.h"
#include "internal/vm/drivers/qemu/config.h"
#include "internal/vm/drivers/registry/registry.h"
#include "internal/vm/network/networks/networks.h"

namespace tolv::vm::drivers::qemu {
namespace {

using base::QuoteBackquoted;

std::mutex usernet_mu;
StartUsernetFunc usernet_impl;

constexpr size_t kLineLimit = 64 * 1024;

std::string JoinDir(const std::string& a, const std::string& b) { return a + "/" + b; }

// Appends each complete line (and, at the end, the rest) to a log file and
// to the debug log; a line beyond the limit ends the logging of the stream,
// while the stream itself keeps being drained.
class LineLogger {
 public:
  LineLogger(std::string label, const std::string& file) : label_(std::move(label)) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  }
  ~LineLogger() {
    if (!stopped_ && !buf_.empty()) Emit(buf_);
    if (fd_ >= 0) ::close(fd_);
  }
  void Feed(std::string_view data) {
    if (stopped_) return;
    buf_.append(data);
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Emit(line);
    }
    if (buf_.size() > kLineLimit) {
      stopped_ = true;
      buf_.clear();
    }
  }

 private:
  void Emit(const std::string& line) {
    base::log::Debug(label_ + ": " + line);
    if (fd_ >= 0) {
      std::string l = line + "\n";
      (void)!::write(fd_, l.data(), l.size());
    }
  }
  std::string label_;
  int fd_ = -1;
  std::string buf_;
  bool stopped_ = false;
};

base::Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysErr("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    base::Error e = base::PathErr("dial", path, errno);
    ::close(fd);
    return base::Fail(e);
  }
  return fd;
}

std::string FormatLimit(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

}  // namespace

void SetStartUsernet(StartUsernetFunc f) {
  std::lock_guard lock(usernet_mu);
  usernet_impl = std::move(f);
}

base::Result<std::string> ApplyTemplate(const std::string& arg, std::vector<int>& files, int dgram) {
  if (arg.find("{{") == std::string::npos) return arg;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = arg.find("{{", pos);
    if (open == std::string::npos) {
      out += arg.substr(pos);
      return out;
    }
    size_t close = arg.find("}}", open);
    if (close == std::string::npos) return base::Fail("template: unclosed action in " + base::Quote(arg));
    out += arg.substr(pos, open - pos);
    std::string action(base::TrimSpace(std::string_view(arg).substr(open + 2, close - open - 2)));
    if (action == "fd_dgram") {
      if (dgram < 0) return base::Fail("fd_dgram: no datagram socket");
      files.push_back(dgram);
      out += std::to_string(files.size() + 2);
    } else if (action.starts_with("fd_connect")) {
      std::string rest(base::TrimSpace(std::string_view(action).substr(10)));
      if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
        return base::Fail("fd_connect: non-string argument " + rest);
      }
      // The path as Quote wrote it: backslash escapes inside double quotes.
      std::string path;
      for (size_t i = 1; i + 1 < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 2 < rest.size()) {
          char n = rest[++i];
          path += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
          path += rest[i];
        }
      }
      auto fd = ConnectUnix(path);
      if (!fd) return base::Fail(base::WithCause("fd_connect: " + fd.error().message(), fd.error()));
      files.push_back(*fd);
      out += std::to_string(files.size() + 2);
    } else {
      return base::Fail("template: unknown function in " + base::Quote(arg));
    }
    pos = close + 2;
  }
}

VuvuQemuDriver::VuvuQemuDriver(DriverOptions options) : options_(std::move(options)) {}

VuvuQemuDriver::~VuvuQemuDriver() {
  if (cancel_) cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void VuvuQemuDriver::Bind(std::shared_ptr<driver::Instance> instance) {
  instance_ = std::move(instance);
  ssh_local_port_ = static_cast<int>(instance_->ssh_local_port);
}

base::Result<std::shared_ptr<driver::ConfiguredDriver>> VuvuQemuDriver::Configure(
    const base::Context&, std::shared_ptr<driver::Instance> instance) {
  if (base::Error e = FillConfig(instance->config.get(), instance->dir)) return base::Fail(e);
  Bind(std::move(instance));
  return std::make_shared<driver::ConfiguredDriver>(shared_from_this());
}

base::Error VuvuQemuDriver::Validate(const base::Context&) { return ValidateConfig(instance_->config.get()); }

LaunchConfig VuvuQemuDriver::BaseLaunch() const {
  LaunchConfig l;
  l.name = instance_->name;
  l.instance_dir = instance_->dir;
  l.config = instance_->config.get();
  return l;
}

bool VuvuQemuDriver::Running() const { return instance_->status == "Running"; }

base::Error VuvuQemuDriver::CreateDisk(const base::Context& ctx) { return EnsureDisk(ctx, BaseLaunch()); }
base::Error VuvuQemuDriver::CreateSnapshot(const base::Context& ctx, const std::string& tag) {
  return Save(ctx, Running(), tag, BaseLaunch());
}
base::Error VuvuQemuDriver::ApplySnapshot(const base::Context& ctx, const std::string& tag) {
  return Load(ctx, Running(), tag, BaseLaunch());
}
base::Error VuvuQemuDriver::DeleteSnapshot(const base::Context& ctx, const std::string& tag) {
  return Del(ctx, Running(), tag, BaseLaunch());
}
base::Result<std::string> VuvuQemuDriver::ListSnapshots(const base::Context& ctx) {
  return List(ctx, Running(), BaseLaunch());
}
base::Error VuvuQemuDriver::ChangeDisplayPassword(const base::Context&, const std::string& password) {
  return ChangeVNCPassword(BaseLaunch(), password, options_.monitor);
}
base::Result<std::string> VuvuQemuDriver::DisplayConnection(const base::Context&) {
  return GetVNCDisplayPort(BaseLaunch(), options_.monitor);
}
base::Result<std::vector<uint8_t>> VuvuQemuDriver::CaptureScreenshot(const std::string& format) {
  return qemu::CaptureScreenshot(BaseLaunch(), format, options_.monitor);
}
base::Error VuvuQemuDriver::SetMemoryTarget(const base::Context& ctx, uint64_t target) {
  return qemu::SetMemoryTarget(ctx, BaseLaunch(), target);
}

base::Result<driver::GuestAgentConnection> VuvuQemuDriver::GuestAgentConn(const base::Context&) {
  auto fd = ConnectUnix(JoinDir(SocketDir(instance_->dir), "ga.sock"));
  if (!fd) return base::Fail(fd.error());
  return driver::GuestAgentConnection{*fd, "unix"};
}

driver::Info VuvuQemuDriver::GetInfo(const base::Context&) {
  driver::Info info;
  info.name = "qemu";
  info.vsock_port = vsock_port_;
  info.virtio_port = virtio_port_;
  if (instance_ && !instance_->dir.empty()) info.instance_dir = instance_->dir;
  info.features.supported_image_formats = {"qcow2", "raw", "vmdk", "vhdx"};
  return info;
}

bool VuvuQemuDriver::QemuExited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

std::shared_ptr<UsernetClient> VuvuQemuDriver::NetworkClient() const { return usernet_client_; }

base::Error VuvuQemuDriver::Start(const base::Context& ctx, std::function<void(base::Error)> on_end) {
  auto [c, cancel] = base::WithCancel(ctx);
  bool started = false;
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  };
  ZeviZEZI& y = *instance_->config;
  if (y.ssh.over_vsock.value_or(false)) base::log::Warn(".ssh.overVsock is not implemented yet for QEMU driver");
  LaunchConfig l = BaseLaunch();
  l.ssh_local_port = ssh_local_port_;
  l.ssh_address = instance_->ssh_address;
  l.virtio_guest_agent = !virtio_port_.empty();
  bool named_usernet = false;
  for (const auto& n : y.networks) named_usernet = named_usernet || (!n.vuvu.empty() && network::networks::IsUsernet(n.vuvu));
  UsernetOptions net;
  if (!named_usernet) {
    auto ep = network::networks::SockWithDirectory(SocketDir(l.instance_dir), "", "ep");
    if (!ep) return ep.error();
    auto qs = network::networks::SockWithDirectory(SocketDir(l.instance_dir), "", "qemu");
    if (!qs) return qs.error();
    ::unlink(ep->c_str());
    ::unlink(qs->c_str());
    net.endpoint = *ep;
    net.qemu_socket = *qs;
    l.usernet_stream = *qs;
  }
  std::function<void()> net_stop;
  OnExit cleanup{[&] {
    if (started) return;
    if (net_stop) net_stop();
    cancel();
  }};
  auto cl = BuildCmdline(c, l);
  if (!cl) return cl.error();
  if (!named_usernet) {
    std::string mac = y.guest_identity ? y.guest_identity->mac_address : config::zevizezi::MACAddress(l.instance_dir);
    net.default_leases["192.168.5.15"] = mac;
    if (y.guest_identity) net.gateway_mac = y.guest_identity->gateway_mac_address;
    net.instance = instance_;
    StartUsernetFunc start_net;
    {
      std::lock_guard lock(usernet_mu);
      start_net = usernet_impl;
    }
    if (!start_net) return base::Error::New("the user-mode network is not available in this build");
    auto h = start_net(c, net);
    if (!h) return h.error();
    usernet_client_ = h->client;
    usernet_stop_ = h->stop;
    net_stop = h->stop;
  }
  if (y.mount_type.value_or("") == "virtiofs") {
    auto vfsd = FindVirtiofsd(c, cl->program);
    if (!vfsd) return vfsd.error();
    for (size_t i = 0; i < y.mounts.size(); ++i) {
      auto args = VirtiofsdCmdline(l, i);
      if (!args) return args.error();
      proc::Command vc;
      vc.name = *vfsd;
      vc.args = *args;
      auto lg_out = std::make_shared<LineLogger>("virtiofsd-" + std::to_string(i) + "[stdout]", "/dev/null");
      auto lg_err = std::make_shared<LineLogger>("virtiofsd-" + std::to_string(i) + "[stderr]", "/dev/null");
      vc.out = proc::Sink::To([lg_out](std::string_view s) { lg_out->Feed(s); });
      vc.err = proc::Sink::To([lg_err](std::string_view s) { lg_err->Feed(s); });
      base::log::Debug("vhostCmd[" + std::to_string(i) + "].Args: [" + *vfsd + "]");
      auto child = proc::Start(c, vc);
      if (!child) return child.error();
      std::string sock = JoinDir(l.instance_dir, "virtiofsd-" + std::to_string(i) + ".sock");
      bool seen = false;
      for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        base::log::Debug("Try waiting for " + sock + " to appear (attempt " + std::to_string(attempt) + ")");
        struct stat st {};
        if (::stat(sock.c_str(), &st) == 0) {
          seen = true;
          break;
        }
        if (errno != ENOENT) base::log::Warn("Failed to check for vhost socket: " + base::PathErr("stat", sock, errno).message());
        base::Error waited = (*child)->WaitFor(std::chrono::milliseconds(200));
        if (!base::Is(waited, base::ErrDeadlineExceeded())) {
          return base::WithCause("virtiofsd never created vhost socket: " + waited.message(), waited);
        }
      }
      if (!seen) return base::Error::New("vhost socket " + sock + " never appeared");
      vhosts_.push_back(std::move(*child));
    }
  }
  std::vector<int> files;
  struct CloseFiles {
    std::vector<int>* f;
    int dgram;
    ~CloseFiles() {
      for (int fd : *f) {
        if (fd != dgram) ::close(fd);
      }
    }
  } close_files{&files, l.usernet_datagram};
  std::vector<std::string> args;
  for (const auto& a : cl->args) {
    auto expanded = ApplyTemplate(a, files, l.usernet_datagram);
    if (!expanded) return expanded.error();
    args.push_back(*expanded);
  }
  if (y.tpm.value_or(false)) return base::Error::New("swtpm is not supported on this host");
  base::log::Info("Starting QEMU (hint: to watch the boot progress, see " +
                  QuoteBackquoted(JoinDir(l.instance_dir, "serial*.log")) + ")");
  proc::Command qc;
  qc.name = cl->program;
  qc.args = args;
  qc.dir = cl->working_dir;
  qc.extra_files = files;
  auto out_log = std::make_shared<LineLogger>("qemu[stdout]", JoinDir(l.instance_dir, "qemu.stdout.log"));
  auto err_log = std::make_shared<LineLogger>("qemu[stderr]", JoinDir(l.instance_dir, "qemu.stderr.log"));
  qc.out = proc::Sink::To([out_log](std::string_view s) { out_log->Feed(s); });
  qc.err = proc::Sink::To([err_log](std::string_view s) { err_log->Feed(s); });
  auto child = proc::Start(c, qc);
  if (!child) return QemuExecutionError(child.error());
  qemu_ = std::move(*child);
  started = true;
  cancel_ = cancel;
  wait_ch_ = std::make_shared<WaitChannel>(2);

  // Watching QEMU: the exit result, and a failure of the network set-up.
  auto ch = wait_ch_;
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto finish = [ch, remaining] {
    if (remaining->fetch_sub(1) == 1) ch->Close();
  };
  proc::Child* q = qemu_.get();
  auto usernet_stop = usernet_stop_;
  tasks_.emplace_back([this, q, ch, finish, cancel, usernet_stop, on_end] {
    base::Error result = QemuExecutionError(q->Wait());
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    cancel();
    if (usernet_stop) usernet_stop();
    (void)ch->Send(result);
    if (on_end) on_end(result);
    finish();
  });
  auto client = usernet_client_;
  int port = ssh_local_port_;
  base::Context cc = c;
  tasks_.emplace_back([client, port, cc, ch, finish] {
    if (client) {
      if (base::Error e = client->ConfigureDriver(cc, port)) (void)ch->Send(e);
    }
    finish();
  });
  if (y.os.value_or("") == "Windows" && !y.firmware.legacy_bios.value_or(false)) {
    base::log::Debug("send a key to QEMU to boot Windows ISO...");
    if (base::Error e = SendEnter(l, options_.monitor)) {
      base::log::Err("failed to send a keypress event", {{"error", e.message()}});
    }
  }
  return {};
}

// ---- Stopping ----------------------------------------------------------------

base::Error VuvuQemuDriver::Stop(const base::Context& ctx) { return ShutdownQEMU(ctx, options_.stop_limit); }

void VuvuQemuDriver::RemoveVNCFiles() {
  std::error_code ec;
  std::filesystem::remove_all(JoinDir(instance_->dir, "vncdisplay"), ec);
  if (ec) return;
  std::filesystem::remove_all(JoinDir(instance_->dir, "vncpassword"), ec);
}

base::Error VuvuQemuDriver::KillVhosts() {
  std::vector<base::Error> errs;
  for (size_t i = 0; i < vhosts_.size(); ++i) {
    base::Error e = vhosts_[i]->Kill();
    if (e && !base::Is(e, proc::ErrProcessDone())) {
      errs.push_back(base::WithCause("failed to kill virtiofsd instance #" + std::to_string(i) + ": " + e.message(), e));
    }
  }
  return base::Join(errs);
}

base::Error VuvuQemuDriver::KillQEMU() {
  base::Error exit_result;
  const std::string pid_file = JoinDir(instance_->dir, instance_->config->vm_type.value_or("qemu") + ".pid");
  if (qemu_) {
    if (QemuExited()) {
      base::log::Info("QEMU has already exited");
    } else {
      if (base::Error e = qemu_->Kill()) base::log::Warn("failed to kill QEMU", {{"error", e.message()}});
      auto v = wait_ch_->Recv();
      if (v) exit_result = *v;
      base::log::Info("QEMU has exited, after killing forcibly", {{"error", exit_result.message()}});
    }
  } else if (!foreign_ || foreign_->Exited()) {
    // Started by another process: only the QEMU that the pid file was
    // found to name is ever signalled (see ShutdownQEMU).
    base::log::Info("QEMU has already exited");
  } else {
    if (base::Error e = foreign_->Kill()) base::log::Warn("failed to kill QEMU", {{"error", e.message()}});
    if (!foreign_->WaitExited(std::chrono::seconds(10))) {
      exit_result = base::Error::New("QEMU (pid " + std::to_string(foreign_->pid()) + ") did not end after SIGKILL");
    }
    base::log::Info("QEMU has exited, after killing forcibly",
                    {{"error", exit_result ? exit_result.message() : "signal: killed"}});
  }
  std::error_code ec;
  std::filesystem::remove_all(pid_file, ec);
  // A killed QEMU leaves its listening sockets behind.
  const std::string sd = SocketDir(instance_->dir);
  for (const char* s : {"qmp.sock", "ga.sock", "serial.sock", "serialp.sock", "serialv.sock"}) {
    std::filesystem::remove(JoinDir(sd, s), ec);
  }
  RemoveVNCFiles();
  return base::Join({exit_result, KillVhosts()});
}

base::Error VuvuQemuDriver::ShutdownQEMU(const base::Context& ctx, std::chrono::nanoseconds limit) {
  base::log::Info("Shutting down QEMU with the power button");
  if (auto client = NetworkClient()) {
    if (base::Error e = client->UnExposeSSH(ssh_local_port_)) {
      base::log::Warn("Failed to remove SSH binding for port " + std::to_string(ssh_local_port_));
    }
  }
  const std::string sock = JoinDir(SocketDir(instance_->dir), "qmp.sock");
  if (!qemu_) {
    // Started by another process: the pid file says which process it is,
    // unless the file is stale and its pid now names something else.
    const std::string pid_file = JoinDir(instance_->dir, instance_->config->vm_type.value_or("qemu") + ".pid");
    auto found = InstanceQEMU::Find(pid_file, instance_->name);
    if (found.stale_pid > 0) {
      const std::string text = QuoteBackquoted(pid_file) + " names process " + std::to_string(found.stale_pid) +
                               ", which is not the QEMU of " + QuoteBackquoted(instance_->name) +
                               ": the process was left alone and the stale pid file removed";
      base::log::Warn(text);
      std::error_code ec;
      std::filesystem::remove(pid_file, ec);
      return base::WithCause(text, ErrStalePidFile());
    }
    foreign_ = std::move(found.qemu);
  }
  auto qmp = QMPClient::Dial(sock, options_.monitor.qmp_open);
  if (!qmp) {
    base::log::Warn("failed to open the QMP socket " + QuoteBackquoted(sock) + ", forcibly killing QEMU",
                    {{"error", qmp.error().message()}});
    return KillQEMU();
  }
  if (base::Error e = (*qmp)->Connect()) {
    base::log::Warn("failed to connect to the QMP socket " + QuoteBackquoted(sock) + ", forcibly killing QEMU",
                    {{"error", e.message()}});
    return KillQEMU();
  }
  auto [lctx, lcancel] = base::WithTimeout(ctx, limit);
  auto press_failed = std::make_shared<base::BlockingQueue<base::Error>>(1);
  QMPClient* client = qmp->get();
  std::mutex qmp_mu;  // the presses and nothing else use the connection
  std::chrono::nanoseconds interval = options_.press_interval;
  std::thread presser([&, lctx = lctx] {
    base::log::Info("Sending QMP system_powerdown command");
    {
      std::lock_guard lock(qmp_mu);
      auto r = client->Execute("system_powerdown");
      if (!r) {
        (void)press_failed->Send(r.error());
        return;
      }
    }
    bool first = true;
    while (!lctx.wait_for(interval)) {
      if (first) base::log::Info("QEMU has not exited yet; pressing the power button again until the guest handles it");
      first = false;
      std::lock_guard lock(qmp_mu);
      auto r = client->Execute("system_powerdown");
      if (!r) base::log::Debug("failed to press the power button again", {{"error", r.error().message()}});
    }
  });
  base::Error result;
  bool kill = false;
  std::string kill_reason;
  // Wait for QEMU's end, a press failure, or the limit.
  int closed_polls = 0;
  while (true) {
    if (wait_ch_) {
      if (!wait_ch_->Empty()) {
        auto v = wait_ch_->Recv();
        if (v) result = *v;
        base::log::Info("QEMU has exited", {{"error", result.message()}});
        break;
      }
      if (QemuExited() && ++closed_polls > 2) {
        base::log::Info("QEMU wait channel was closed");
        break;
      }
    } else if (!foreign_ || foreign_->Exited()) {
      // Started by another process: its pid tells when it is gone.
      base::log::Info("QEMU has exited");
      break;
    }
    if (!press_failed->Empty()) {
      auto e = press_failed->Recv();
      base::log::Warn("failed to send system_powerdown command via the QMP socket " + QuoteBackquoted(sock) +
                          ", forcibly killing QEMU",
                      {{"error", e ? e->message() : ""}});
      kill = true;
      break;
    }
    if (lctx.wait_for(std::chrono::milliseconds(100))) {
      bool gone = wait_ch_ ? QemuExited() : (!foreign_ || foreign_->Exited());
      if (gone) {
        base::log::Info("QEMU has already exited");
      } else {
        base::log::Warn("QEMU did not exit in " + FormatLimit(limit) + ", forcibly killing QEMU");
        kill = true;
      }
      break;
    }
  }
  lcancel();
  presser.join();
  (*qmp)->Close();
  if (kill) return KillQEMU();
  RemoveVNCFiles();
  return base::Join({result, KillVhosts()});
}

void RegisterDriver() {
  registry::Register(base::Context::Background(), [] { return std::make_shared<VuvuQemuDriver>(); });
}

}  // namespace tolv::vm::drivers::qemu
