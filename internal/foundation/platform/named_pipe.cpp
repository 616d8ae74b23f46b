/*
 * Provides named pipes as Unix stream sockets: a pipe name maps to a socket file in one directory,
 * either an override or a default private folder. Listening and dialing derive the address from
 * the name in the same way, so both sides must use the same directory. A listener hands out
 * connections until it is closed, possibly from another thread, and then reports a fixed error.
 */
#include "internal/foundation/platform/named_pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/foundation/platform/socket_dir.h"

namespace tolv::platform {
namespace {

std::mutex g_dir_mu;
std::string g_dir;  // guarded by g_dir_mu; empty: the default

// The lock covers only the copy of the override, not the folder creation. An override is returned
// without being created.
base::Result<std::string> PipeDir() {
  std::string dir;
  {
    std::lock_guard lock(g_dir_mu);
    dir = g_dir;
  }
  if (!dir.empty()) return dir;
  dir = SystemSocketDir("named-pipes");
  if (base::Error e = mkdirPrivate(dir)) return base::Fail(e);
  return dir;
}

// The pipe's socket: its path, its address and a new stream socket.
struct PipeSocket {
  std::string path;
  sockaddr_un addr{};
  UniqueFd fd;
};

}  // namespace

const base::Error& ErrPipeClosed() { return base::Sentinel<ErrPipeClosed>("use of closed network connection"); }

void SetPipeDirectory(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

base::Result<std::string> PipeSocketPath(const std::string& pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return base::Fail("not a pipe name: " + pipe_name);
  std::string name = pipe_name.substr(kPipePrefix.size());
  // The name must stay one file directly inside the directory; a NUL would cut the path short once
  // it is used as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return base::Fail("not a pipe name: " + pipe_name);
  }
  auto dir = PipeDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/" + name;
}

PipeListener::PipeListener(UniqueFd fd, std::string path, std::string name)
    : fd_(std::move(fd)), path_(std::move(path)), name_(std::move(name)) {}

PipeListener::~PipeListener() { Close(); }

base::Result<UniqueFd> PipeListener::Accept() {
  while (true) {
    if (closed_.load()) return base::Fail(ErrPipeClosed());
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      // Close may run between the check above and the return of accept4, so a connection won in
      // that gap is dropped.
      if (closed_.load()) {
        ::close(c);
        return base::Fail(ErrPipeClosed());
      }
      return UniqueFd(c);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return base::Fail(ErrPipeClosed());
    return base::Fail(base::SysErr("accept", errno));
  }
}

void PipeListener::Close() {
  // Only the first call does the work, so Close followed by the destructor is harmless. The
  // descriptor stays open here, which keeps its number from being reused under a running Accept.
  if (closed_.exchange(true)) return;
  // Shutting the listening socket down wakes an accept that waits on it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  ::unlink(path_.c_str());
}

namespace {

base::Result<PipeSocket> OpenPipeSocket(const std::string& pipe_name) {
  PipeSocket p;
  auto path = PipeSocketPath(pipe_name);
  if (!path) return base::Fail(path.error());
  p.path = *path;
  p.addr.sun_family = AF_UNIX;
  // The closing NUL must fit too: sun_path has 108 bytes on Linux, so the longest path is 107.
  if (p.path.size() >= sizeof p.addr.sun_path) return base::Fail("pipe socket path too long: " + p.path);
  std::memcpy(p.addr.sun_path, p.path.c_str(), p.path.size() + 1);
  p.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!p.fd) return base::Fail(base::SysErr("socket", errno));
  return p;
}

}  // namespace

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipe_name) {
  auto p = OpenPipeSocket(pipe_name);
  if (!p) return base::Fail(p.error());
  ::unlink(p->path.c_str());
  // bind fails on a path that already exists, hence the unlink before it.
  if (::bind(p->fd.get(), reinterpret_cast<sockaddr*>(&p->addr), sizeof p->addr) != 0) {
    return base::Fail(base::PathErr("bind", p->path, errno));
  }
  if (::listen(p->fd.get(), 8) != 0) return base::Fail(base::SysErr("listen", errno));
  return std::make_unique<PipeListener>(std::move(p->fd), p->path, pipe_name);
}

base::Result<UniqueFd> DialPipe(const std::string& pipe_name) {
  auto p = OpenPipeSocket(pipe_name);
  if (!p) return base::Fail(p.error());
  if (::connect(p->fd.get(), reinterpret_cast<sockaddr*>(&p->addr), sizeof p->addr) != 0) {
    return base::Fail(base::PathErr("dial", p->path, errno));
  }
  // A member is not moved implicitly on return, so the move is spelled out.
  return std::move(p->fd);
}

}  // namespace tolv::platform
