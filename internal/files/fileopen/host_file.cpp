// Opening or revealing a file of this computer for a claim, with the rule
// that keeps executables from being opened.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/files/fileopen/desktop_file.h"

namespace tolv::files::fileopen {
namespace {

// Ignores case, so "A.DESKTOP" matches; the size check keeps the pointer from starting before the
// path.
bool EndsWithDesktop(const std::string& path) {
  constexpr std::string_view kSuffix = ".desktop";
  return path.size() >= kSuffix.size() && ::strncasecmp(path.c_str() + path.size() - kSuffix.size(),
                                                        kSuffix.data(), kSuffix.size()) == 0;
}

}  // namespace

bool RevealInsteadOfOpen(const std::string& host_path) {
  struct stat st {};
  // A file that cannot be examined, here or at the open below, counts as one to reveal.
  if (::stat(host_path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return false;
  // One execute bit of any class is enough: 0610 has only the group's and is revealed.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || EndsWithDesktop(host_path)) return true;
  // O_NONBLOCK: a pipe swapped in after the stat does not hold the check.
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  unsigned char head[4] = {};
  ssize_t got = 0;
  // A read may give fewer bytes than asked, so this goes on to four bytes, end of file or an
  // error. A file holding just "#!" ends with got == 2 and still matches the script test.
  while (got < 4) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  return got == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

base::Error OpenHostFile(const base::Context& ctx, base::TaskGroup& group,
                         const DesktopShell& shell, const std::string& host_path,
                         std::string_view action) {
  struct stat st {};
  // Pipes, sockets and devices get the same answer as a missing path.
  if (::stat(host_path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    return base::Error::New(kFileGoneText);
  }
  // Any action other than "reveal" means open. A directory skips the executable test, as its
  // execute bits only grant search.
  const bool reveal = action == "reveal" || (S_ISREG(st.st_mode) && RevealInsteadOfOpen(host_path));
  // Bounds the caller's wait only; a desktop call already running keeps its own kDesktopTaskLimit.
  auto [limited, cancel] = base::WithTimeout(ctx, kHostFileLimit);
  base::Error err = reveal ? RevealHostFile(limited, group, shell, host_path)
                           : LaunchHostFile(limited, group, shell, host_path);
  cancel();
  return err;
}

}  // namespace tolv::files::fileopen
