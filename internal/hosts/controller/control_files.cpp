/*
 * Implements the lock files and the port choice that keep one workbench service per configuration
 * directory. OpenControlLockFile does the guarded open for both lock files, and LockController is
 * the single non-blocking attempt on which the start, launch and status functions build their own
 * handling of a busy lock. Listening tries the remembered port, then the given list, then a port
 * from the system, and records a newly chosen one for the next start.
 */
#include "internal/hosts/controller/control_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/records/private.h"

namespace tolv::hosts::controller {
namespace {

std::string Join(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

const base::Error& ErrControlLockNotRegular() {
  return base::Sentinel<ErrControlLockNotRegular>("控制锁必须是普通文件");
}

const base::Error& ErrControlLockChanged() {
  return base::Sentinel<ErrControlLockChanged>("控制锁路径已变化，请重试");
}

const base::Error& ErrControllerRunning() {
  return base::Sentinel<ErrControllerRunning>("此配置已有工作台服务正在运行");
}

base::Result<platform::UniqueFd> OpenControlLockFile(const std::string& path, int flags) {
  struct stat before {};
  // A missing path is let through: the open below creates it or fails with ENOENT, depending on
  // flags.
  if (::lstat(path.c_str(), &before) == 0) {
    if (!S_ISREG(before.st_mode)) return base::Fail(ErrControlLockNotRegular());
  } else if (errno != ENOENT) {
    return base::Fail(base::PathErr("lstat", path, errno));
  }
  // O_NOFOLLOW: a link put in place after the look above is not followed;
  // O_NONBLOCK: a pipe put there does not block the open.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int code = errno;
    if (code == ELOOP) return base::Fail(ErrControlLockChanged());
    return base::Fail(base::PathErr("open", path, code));
  }
  // Owns the descriptor from here on, so the error return below closes it.
  platform::UniqueFd file(fd);
  struct stat opened {};
  struct stat now {};
  // Device and inode together identify a file. If the path was replaced after the open, fd still
  // refers to the old inode while lstat sees the new one, and a lock on the old file would exclude
  // nobody who opens the path afterwards.
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
      !S_ISREG(opened.st_mode) || opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) {
    return base::Fail(ErrControlLockChanged());
  }
  // Back to blocking mode; the lock calls never block on a regular file.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

base::Result<platform::UniqueFd> OpenControllerLock(const std::string& profile, int flags) {
  return OpenControlLockFile(Join(profile, kControlLockName), flags);
}

base::Error LockController(int fd) { return platform::LockByte(fd, 0, true, false); }

base::Error UnlockController(int fd) { return platform::UnlockByte(fd, 0); }

base::Error LockControllerForStart(int fd, std::chrono::nanoseconds wait,
                                   std::chrono::nanoseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The attempt comes before the deadline check, so a wait of zero still tries once. With 2 s
    // and 10 ms there are roughly 200 attempts at most, and the last sleep may overrun the
    // deadline by about one step.
    base::Error err = LockController(fd);
    if (!err || !base::Is(err, platform::ErrLockBusy())) return err;
    if (std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(step);
  }
}

base::Result<platform::UniqueFd> AcquireControllerLaunch(const base::Context& ctx,
                                                         const std::string& profile) {
  if (base::Error err = platform::EnsurePrivateDir(profile)) return base::Fail(err);
  auto file = OpenControlLockFile(Join(profile, kControlStartLockName), O_RDWR | O_CREAT);
  if (!file) return base::Fail(file.error());
  while (!ctx.done()) {
    base::Error err = LockController(file->get());
    // The descriptor is returned still locked; closing it releases the lock.
    if (!err) return std::move(*file);
    if (!base::Is(err, platform::ErrLockBusy())) return base::Fail(err);
    if (ctx.wait_for(std::chrono::milliseconds(50))) break;
  }
  // The fallback makes sure that leaving the loop yields an error even when the context reports
  // none.
  return base::Fail(ctx.err() ? ctx.err() : base::ErrCanceled());
}

base::Result<bool> ControllerLockStatus(const std::string& profile) {
  auto file = OpenControllerLock(profile, O_RDWR);
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist())) return true;
    return base::Fail(file.error());
  }
  // The test takes the lock itself, so for a moment another LockController call sees it busy.
  // LockControllerForStart rides out such a short hold by retrying.
  if (base::Error err = LockController(file->get())) {
    if (base::Is(err, platform::ErrLockBusy())) return false;
    return base::Fail(err);
  }
  // Privacy is set and checked while the lock is held; the error is kept until after the unlock,
  // so a failure here does not leave the lock taken.
  base::Error err = platform::ProtectPrivate(file->get(), false);
  if (!err) err = platform::CheckPrivateFd(file->get());
  (void)UnlockController(file->get());
  if (err) return base::Fail(err);
  return true;
}

base::Result<std::unique_ptr<web::Server>> ListenLoopback(int port, web::ServerOptions opts) {
  return web::Server::Listen("127.0.0.1:" + std::to_string(port), std::move(opts));
}

base::Result<std::unique_ptr<web::Server>> ListenController(const std::string& profile,
                                                            const web::ServerOptions& opts) {
  std::vector<int> ports;
  // Both ends are included: 17777 to 17807 gives 31 ports.
  for (int p = kControllerPortFirst; p <= kControllerPortLast; ++p) ports.push_back(p);
  return ListenControllerFrom(profile, opts, ports);
}

base::Result<std::unique_ptr<web::Server>> ListenControllerFrom(const std::string& profile,
                                                                const web::ServerOptions& opts,
                                                                const std::vector<int>& ports) {
  const std::string record_path = Join(profile, kControlPortFileName);
  ControllerPortRecord remembered;
  // ReadPrivate returns an error object, so "!" means success. A missing or unreadable record, or
  // a port outside 1024 to 65535, just moves on to the list.
  if (!records::ReadPrivate(record_path, remembered, 4096) && remembered.port >= 1024 &&
      remembered.port <= 65535) {
    if (auto srv = ListenLoopback(remembered.port, opts)) return srv;
  }
  auto remember = [&](int port) {
    // Only a hint for the next start: a failure to write it changes nothing,
    // and so does losing it to a crash of the machine; it needs no sync.
    (void)records::WritePrivate(record_path, ControllerPortRecord{port},
                                platform::WriteOptions{.durable = false});
  };
  for (int port : ports) {
    // Each attempt gets its own copy of opts. A port that fails is skipped without reporting its
    // error; only a failure of the system-chosen port below reaches the caller.
    if (auto srv = ListenLoopback(port, opts)) {
      remember(port);
      return srv;
    }
  }
  auto srv = ListenLoopback(0, opts);
  if (!srv) return base::Fail(base::Wrap(srv.error(), "无法在本机回环地址上监听工作台端口"));
  const int port = (*srv)->port();
  if (port < 1024) {
    (void)(*srv)->Close();
    return base::Fail("系统分配的工作台端口 " + std::to_string(port) + " 无效");
  }
  remember(port);
  return srv;
}

bool ControlRecordBusy(const base::Error&) { return false; }

bool ProcessExists(int64_t pid) {
  // The upper bound protects the cast: 4294967297 narrowed to 32 bits would become 1 and ask about
  // the wrong process.
  if (pid <= 0 || pid > INT32_MAX) return false;
  return platform::ProcessAlive(static_cast<int>(pid));
}

}  // namespace tolv::hosts::controller
