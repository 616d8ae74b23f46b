/*
 * Works in one pass from checking the target to returning the listener; a failure after the
 * temporary folder exists first tries to remove what was created.
 */
#include "internal/vm/network/forwarder/unix_listen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tolv::vm::network::forwarder {

base::Result<std::unique_ptr<web::Listener>> ListenPrivateUnix(const std::string& path) {
  struct stat st;
  // lstat does not follow a symlink, so even a link to a socket is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail("refusing to replace " + path + ": not a socket");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::SysErr("remove " + path, errno));
  } else if (errno != ENOENT) {
    return base::Fail(base::SysErr("lstat " + path, errno));
  }
  size_t slash = path.rfind('/');
  // "/run/a.sock" gives "/run", "/a.sock" gives "/" and "a.sock" gives "."; rename cannot cross
  // filesystems, hence the target's own directory.
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string folder = parent + "/.s-XXXXXX";
  // Replaces the X's in folder itself and creates it with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) return base::Fail(base::SysErr("mkdtemp " + parent, errno));
  std::string temp = folder + "/s";
  auto listener = web::Listener::ListenUnix(temp);
  if (!listener) {
    ::rmdir(folder.c_str());
    // Report the path the caller asked for.
    return base::Fail(base::Wrap(listener.error(), "listen unix " + path));
  }
  if (::chmod(temp.c_str(), 0600) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, as the cleanup calls can overwrite errno.
    int code = errno;
    ::unlink(temp.c_str());
    ::rmdir(folder.c_str());
    return base::Fail(base::SysErr("listen unix " + path, code));
  }
  ::rmdir(folder.c_str());
  return listener;
}

}  // namespace tolv::vm::network::forwarder
