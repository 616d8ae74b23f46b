// The keeper of the managed core's output: a small process of our own
// between the core's standard output and error (a pipe) and the output
// file. The core outlives the service that started it, and so does the
// keeper: it is this same executable, started with kCoreOutputKeeperWord
// and the file's path, in a session of its own. It appends what the core
// writes to the file and rotates the file once it has grown past
// kCoreOutputRotateBytes, keeping one older generation (<file>.1), so the
// output takes a bounded amount of disk whether or not a service reads it.
// It ends when the core's end of the pipe closes.
//
// The word is taken before main (core_process.cpp, beside the launch), so
// that a program that links the launch is also its keeper, the service's
// own programs and their tests alike, and nothing of the program starts in
// the keeper.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/network/proxy/core_process.h"

namespace tolv::network::proxy {
namespace {

constexpr size_t kKeeperChunk = 65536;

int OpenKeptOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

bool WriteKept(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int RunCoreOutputKeeper(int in, const std::string& path, int64_t rotate_bytes) {
  // The service that started it may be gone, and its terminal with it.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  const std::string older = path + ".1";
  int out = OpenKeptOutput(path);
  char buf[kKeeperChunk];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out < 0) out = OpenKeptOutput(path);
    // A failed write (a full disk, say) loses these bytes, never the core:
    // the pipe is always read.
    if (out >= 0 && !WriteKept(out, buf, static_cast<size_t>(n))) {
      ::close(out);
      out = -1;
      continue;
    }
    struct stat st {};
    if (out < 0 || ::fstat(out, &st) != 0 || st.st_size < rotate_bytes) continue;
    // Rotated at the end of a line, unless a line runs on far past the size.
    const bool line_end = buf[n - 1] == '\n' || buf[n - 1] == '\r';
    if (!line_end && st.st_size < rotate_bytes + static_cast<int64_t>(kKeeperChunk)) continue;
    // A reader that has not finished the older file finds it under its
    // new name (its position names the file's inode).
    if (::rename(path.c_str(), older.c_str()) == 0) {
      ::close(out);
      out = OpenKeptOutput(path);
    }
  }
  if (out >= 0) ::close(out);
  return 0;
}

}  // namespace tolv::network::proxy
