/*
 * Lists an open folder and closes its descriptor whether the listing works or fails.
 */
#include "internal/tools/hosttools/dir_names.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolv::tools::hosttools {

base::Result<std::vector<std::string>> SortedEntryNames(int fd, const std::string& shown) {
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(base::PathErr("open", shown, err));
  }
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike, so errno is cleared first and saved
  // before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathErr("readdirent", shown, err));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolv::tools::hosttools
