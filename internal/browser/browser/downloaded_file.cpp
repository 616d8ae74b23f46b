#include "internal/browser/browser/downloaded_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/foundation/paths/paths.h"

namespace tolv::browser::browser {

base::Result<platform::UniqueFd> OpenDownloadedFile(const std::string& host_path) {
  const std::string cleaned = paths::Clean(host_path);
  struct stat looked {};
  if (::lstat(cleaned.c_str(), &looked) != 0 || !S_ISREG(looked.st_mode)) {
    return base::Fail("下载文件不可用");
  }
  const size_t slash = cleaned.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : cleaned.substr(0, slash);
  auto resolved = paths::Resolve(folder);
  if (!resolved) return base::Fail(resolved.error());
  auto absolute = paths::Resolve(".");
  std::string expected = folder;
  if (!expected.empty() && expected.front() != '/' && absolute) {
    expected = paths::Join(*absolute, folder);
  }
  if (!paths::Equal(paths::Host(*resolved), paths::Host(expected))) {
    return base::Fail("下载目录已被替换");
  }
  // O_NOFOLLOW: a link put in the file's place fails here instead of being
  // followed; O_NONBLOCK: a pipe put there does not hold the open.
  int fd = ::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::PathErr("open", cleaned, errno));
  platform::UniqueFd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return base::Fail(base::PathErr("stat", cleaned, errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != looked.st_dev ||
      opened.st_ino != looked.st_ino) {
    return base::Fail("下载文件已变化");
  }
  // Reads of the file should block as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace tolv::browser::browser
