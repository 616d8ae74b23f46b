/*
 * Carries named pipes over Unix stream sockets: a pipe name becomes a socket file in one
 * directory, where server and client meet. ListenPipe and DialPipe both resolve the name through
 * PipeSocketPath and Address, so they reach the same file while the directory setting stays the
 * same. The atomic closed_ flag lets Close on one thread end an Accept waiting on another.
 */
#include "internal/platform/named_pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/platform/socket_dir.h"

namespace tolv::platform {
namespace {

std::mutex g_dir_mu;
std::string g_dir;  // guarded by g_dir_mu; empty: the default

base::Result<std::string> PipeDir() {
  std::string dir;
  {
    std::lock_guard lock(g_dir_mu);
    dir = g_dir;
  }
  if (!dir.empty()) return dir;
  // Only the default directory is created here; one set through SetPipeDirectory is returned as it
  // is.
  dir = SystemSocketDir("named-pipes");
  if (base::Error e = mkdirPrivate(dir)) return base::Fail(e);
  return dir;
}

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too: sun_path has 108 bytes on Linux, so a path of 107 passes
  // and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("pipe socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

const base::Error& ErrPipeClosed() { return base::Sentinel<ErrPipeClosed>("use of closed network connection"); }

void SetPipeDirectory(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

base::Result<std::string> PipeSocketPath(const std::string& pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return base::Fail("not a pipe name: " + pipe_name);
  std::string name = pipe_name.substr(kPipePrefix.size());
  // The name must stay a single entry in the directory: a slash or ".." could lead out of it, and
  // a null byte would cut the path short in the C calls.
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
      // Close may have run since the check above, so a connection that slips in is dropped, not
      // handed out.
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
  // Only the first call acts; the destructor calls again, and a second unlink could remove the
  // socket file of a newer listener. The descriptor stays open in fd_, so a thread still in Accept
  // cannot meet a reused number.
  if (closed_.exchange(true)) return;
  // Shutting the listening socket down wakes an accept that waits on it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  ::unlink(path_.c_str());
}

base::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipe_name) {
  auto path = PipeSocketPath(pipe_name);
  if (!path) return base::Fail(path.error());
  auto addr = Address(*path);
  if (!addr) return base::Fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysErr("socket", errno));
  ::unlink(path->c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::PathErr("bind", *path, errno));
  }
  if (::listen(fd.get(), 8) != 0) return base::Fail(base::SysErr("listen", errno));
  return std::make_unique<PipeListener>(std::move(fd), *path, pipe_name);
}

base::Result<UniqueFd> DialPipe(const std::string& pipe_name) {
  auto path = PipeSocketPath(pipe_name);
  if (!path) return base::Fail(path.error());
  auto addr = Address(*path);
  if (!addr) return base::Fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysErr("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::Fail(base::PathErr("dial", *path, errno));
  }
  return fd;
}

}  // namespace tolv::platform
