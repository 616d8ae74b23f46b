#include "internal/network/proxy/preflight.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/store.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/random.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_config.h"
#include "internal/network/proxy/core_process.h"
#include "internal/network/proxy/routes.h"
#include "internal/foundation/web/dialer.h"

namespace tolv::network::proxy {

PreflightProxy::PreflightProxy(std::string endpoint, std::function<void()> cleanup)
    : endpoint_(std::move(endpoint)), cleanup_(std::make_shared<Once>()) {
  cleanup_->f = std::move(cleanup);
}

void PreflightProxy::Close() {
  if (!cleanup_) return;
  std::call_once(cleanup_->flag, [this] {
    if (cleanup_->f) cleanup_->f();
  });
}

// ---- Port reservation -------------------------------------------------------------

namespace {

PortReservation Held(int tcp, int udp, int port) {
  auto fds = std::make_shared<std::pair<std::atomic<int>, std::atomic<int>>>(tcp, udp);
  return PortReservation{port, [fds] {
                           if (int f = fds->first.exchange(-1); f >= 0) ::close(f);
                           if (int f = fds->second.exchange(-1); f >= 0) ::close(f);
                         }};
}

base::Result<PortReservation> TryPort(int port) {
  base::Result<std::pair<int, int>> tcp = BindLoopback(SOCK_STREAM, port);
  if (!tcp) return base::Fail(tcp.error());
  base::Result<std::pair<int, int>> udp = BindLoopback(SOCK_DGRAM, tcp->second);
  if (!udp) {
    ::close(tcp->first);
    return base::Fail(udp.error());
  }
  return Held(tcp->first, udp->first, tcp->second);
}

base::Result<PortReservation> ReserveRandomPort() {
  auto random = [](uint32_t n) { return platform::RandomUint32().value_or(0) % n; };
  const uint32_t block = random(32);
  base::Error last;
  for (uint32_t i = 0; i <= 32; ++i) {
    int port = i == 0 ? 0 : static_cast<int>(49152 + 512 * ((block + i - 1) % 32) + random(512));
    base::Result<std::pair<int, int>> tcp = BindLoopback(SOCK_STREAM, port);
    if (!tcp) {
      if (i == 0) return base::Fail(tcp.error());
      last = tcp.error();
      continue;
    }
    base::Result<std::pair<int, int>> udp = BindLoopback(SOCK_DGRAM, tcp->second);
    if (!udp) {
      ::close(tcp->first);
      last = udp.error();
      continue;
    }
    return Held(tcp->first, udp->first, tcp->second);
  }
  return base::Fail(last);
}

}  // namespace

base::Result<PortReservation> ReserveMixedPort(int preferred) {
  if (preferred > 0 && preferred <= 65535)
    if (base::Result<PortReservation> r = TryPort(preferred)) return r;
  return ReserveRandomPort();
}

// ---- Records ------------------------------------------------------------------------

std::string CurrentBootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return std::string(base::TrimSpace(id));
}

namespace {

std::optional<PreflightCoreRecord> UsableRecord(const std::string& path) {
  if (platform::CheckPrivateFile(path)) return std::nullopt;
  base::Result<platform::UniqueFd> fd = platform::OpenPrivate(path, O_RDONLY);
  if (!fd) return std::nullopt;
  base::Result<std::string> text = platform::ReadFull(fd->get(), 4097, path);
  if (!text || text->size() > 4096) return std::nullopt;
  PreflightCoreRecord r;
  if (json::DecodeLenient(*text, r) || r.pid <= 1 || r.started == 0) return std::nullopt;
  return r;
}

}  // namespace

base::Error StopPreflightProcess(int pid, int64_t started, const std::string& boot_id,
                                 const std::string& executable) {
  // A record of another boot names a process that no longer exists; its pid
  // may belong to anything now.
  if (boot_id != CurrentBootID()) return {};
  base::Result<int> fd = OpenPidfd(pid);
  if (!fd) {
    if (base::IsErrno(fd.error(), {ESRCH})) return {};
    return fd.error();
  }
  platform::UniqueFd pidfd(*fd);
  if (PidfdEnded(pidfd.get())) return {};
  base::Result<CoreIdentity> id = IdentifyCore(pid);
  if (!id) {
    if (base::Is(id.error(), base::ErrPermission()) &&
        !RecordedCoreRunning(static_cast<uint32_t>(pid), executable, started))
      return {};
    return id.error();
  }
  if (PidfdEnded(pidfd.get())) return {};
  if (!SameCore(static_cast<uint32_t>(pid), executable, started, id->executable, id->created))
    return {};
  return TerminatePidfd(pidfd.get());
}

// ---- Starting -----------------------------------------------------------------------

namespace {

// The folder of one preflight core and what must go with it.
struct PreflightFolder {
  std::string dir;
  std::string socket;
  platform::UniqueFd lock;

  void CleanUp() {
    if (!socket.empty()) (void)::unlink(socket.c_str());
    lock.reset();
    if (!dir.empty()) (void)platform::RemoveAllWritable(dir);
  }
};

base::Error WrapText(std::string text, const base::Error& cause) {
  return base::WithCause(text + cause.message(), cause);
}

}  // namespace

base::Result<PreflightProxy> StartPreflight(const base::Context& ctx, const std::string& config_dir,
                                            const Store& candidate) {
  if (base::Result<std::vector<std::string>> route = Route(candidate); !route)
    return base::Fail(route.error());
  base::Result<std::string> iface = Ops().physical_interface(ctx);
  if (!iface) return base::Fail(iface.error());
  base::Result<std::string> exe = Ops().core_path();
  if (!exe) return base::Fail(exe.error());

  base::Result<PortReservation> port = ReserveRandomPort();
  if (!port) return base::Fail(WrapText("无法为候选代理探测分配本机端口：", port.error()));
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{port->release};

  const std::string proxy_dir = ProxyDir(config_dir);
  if (base::Error e = platform::EnsurePrivateDir(proxy_dir)) return base::Fail(e);
  std::string tmpl = proxy_dir + "/preflight-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathErr("mkdir", tmpl, errno));
  auto folder = std::make_shared<PreflightFolder>();
  folder->dir = tmpl;
  auto fail = [&](base::Error e) {
    folder->CleanUp();
    return base::Fail(std::move(e));
  };
  if (base::Error e = platform::ProtectPrivatePath(folder->dir, true)) return fail(e);
  const std::string lock_path = folder->dir + "/owner.lock";
  int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0) return fail(base::PathErr("create", lock_path, errno));
  folder->lock = platform::UniqueFd(lfd);
  if (base::Error e = platform::ProtectPrivate(lfd, false)) return fail(e);
  if (base::Error e = platform::LockByte(lfd, 0, true, false)) {
    if (base::Is(e, platform::ErrLockBusy()))
      return fail(base::Error::New("preflight lock already held"));
    return fail(e);
  }

  base::Result<std::string> main_socket = WindowsSocket(config_dir, true);
  if (!main_socket) return fail(main_socket.error());
  folder->socket = platform::DirOf(*main_socket) + "/p" + Token().substr(0, 4) + ".sock";

  Store copy = candidate;
  copy.port = port->port;
  copy.auth = Token();
  base::Result<std::string> runtime = RuntimeWithSocket(copy, folder->socket);
  if (!runtime) return fail(runtime.error());
  base::Result<std::string> bound = BindInterface(*runtime, *iface);
  if (!bound) return fail(bound.error());
  const std::string config = folder->dir + "/config.yaml";
  if (base::Error e = Write(config, *bound)) return fail(e);

  if (RunCoreTest(ctx, config_dir, *exe, folder->dir, config)) {
    if (ctx.done()) return fail(ctx.err());
    return fail(base::Error::New(std::string(kCoreValidationText)));
  }
  (void)::unlink(folder->socket.c_str());

  std::shared_ptr<const eventlog::Store> store = ConfigLogStore(config_dir);
  release.f();
  base::Result<std::shared_ptr<CoreProcess>> core =
      LaunchCore(*exe, folder->dir, config, store->Stream("proxy-preflight", "warn"), nullptr);
  if (!core) return fail(core.error());
  std::shared_ptr<CoreProcess> proc = *core;

  if (base::Result<CoreIdentity> id = IdentifyCore(proc->pid()); !id) {
    eventlog::Log("warn", "proxy", "preflight core record failed: " + id.error().message());
  } else {
    PreflightCoreRecord rec{proc->pid(), static_cast<uint64_t>(id->created), CurrentBootID()};
    base::Result<std::string> text = json::Encode(rec);
    base::Error e = text ? Write(folder->dir + "/core.json", *text) : text.error();
    if (e) eventlog::Log("warn", "proxy", "preflight core record failed: " + e.message());
  }

  auto once = std::make_shared<std::once_flag>();
  std::function<void()> cleanup = [once, proc, folder] {
    std::call_once(*once, [&] {
      proc->Kill();
      proc->WaitExited(std::chrono::seconds(5));
      folder->CleanUp();
    });
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  base::Error last;
  for (bool first = true;; first = false) {
    if (!first && !base::SleepFor(ctx, std::chrono::milliseconds(100))) {
      cleanup();
      return base::Fail(ctx.err());
    }
    if (proc->exited()) {
      cleanup();
      std::string text = proc->ExitText();
      base::Error exit_err =
          text.empty() ? base::Error::New("exit status 0") : base::Error::New(text);
      return base::Fail(
          WrapText("候选代理核心启动失败：", NewCoreError("preflight.exit", exit_err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      cleanup();
      return base::Fail(base::Join({base::Error::New(std::string(kCoreStartTimeoutText)), last}));
    }
    last = CheckRunningSocket(ctx, folder->socket, *iface, copy);
    if (last) continue;
    base::Result<std::unique_ptr<web::Conn>> conn =
        web::DialTCP(ctx, "127.0.0.1:" + std::to_string(copy.port), std::chrono::seconds(2));
    if (conn) {
      (void)(*conn)->Close();
      break;
    }
    last = NewCoreError("preflight.listener", conn.error());
  }
  if (base::Error e = platform::ProtectPrivateSocket(folder->socket)) {
    cleanup();
    return base::Fail(NewCoreError("preflight.socket.protect", e));
  }
  return PreflightProxy("socks5://tolv:" + copy.auth + "@127.0.0.1:" + std::to_string(copy.port),
                        cleanup);
}

// ---- Sweeping -----------------------------------------------------------------------

base::Error SweepPreflight(const std::string& config_dir) {
  const std::string proxy_dir = ProxyDir(config_dir);
  DIR* d = ::opendir(proxy_dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::PathErr("open", proxy_dir, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with("preflight-")) names.push_back(name);
  }
  ::closedir(d);
  std::vector<base::Error> errs;
  for (const std::string& name : names) {
    const std::string dir = proxy_dir + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      errs.push_back(base::PathErr("lstat", dir, errno));
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const std::string lock_path = dir + "/owner.lock";
    platform::UniqueFd lock;
    struct stat lst {};
    if (::lstat(lock_path.c_str(), &lst) != 0) {
      if (errno != ENOENT) {
        errs.push_back(base::PathErr("lstat", lock_path, errno));
        continue;
      }
      auto age = std::chrono::system_clock::now() -
                 std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
      if (age < std::chrono::seconds(60)) continue;
    } else {
      if (!S_ISREG(lst.st_mode)) continue;
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        errs.push_back(base::PathErr("open", lock_path, errno));
        continue;
      }
      lock = platform::UniqueFd(fd);
      if (base::Error e = platform::LockByte(fd, 0, true, false)) {
        if (!base::Is(e, platform::ErrLockBusy())) errs.push_back(e);
        continue;
      }
    }
    if (std::optional<PreflightCoreRecord> rec = UsableRecord(dir + "/core.json")) {
      base::Result<std::string> exe = Ops().core_path();
      if (!exe) return exe.error();
      if (base::Error e = Ops().stop_preflight_process(
              static_cast<int>(rec->pid), static_cast<int64_t>(rec->started), rec->boot_id, *exe)) {
        errs.push_back(e);
        continue;
      }
    }
    lock.reset();
    if (base::Error e = platform::RemoveAllWritable(dir)) errs.push_back(e);
  }
  return base::Join(errs);
}

}  // namespace tolv::network::proxy
