/*
 * Opens a file read-only, reads it through platform::ReadFull and turns failures into errors that
 * carry the path; the descriptor closes on every return.
 */
#include "internal/vm/config/util/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/platform/fd.h"

namespace tolv::vm::config::fileutil {

base::Result<std::string> ReadFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  return platform::ReadFull(fd.get(), -1, path);
}

base::Result<FileContent> ReadFileWithTime(const std::string& path, int64_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathErr("open", path, errno));
  // Asks for one byte more than allowed to tell a full file from an overlong one: with limit 10, a
  // 10-byte file passes, while a longer one yields 11 bytes and fails. limit must be below the
  // int64_t maximum.
  auto bytes = platform::ReadFull(fd.get(), limit + 1, path);
  if (!bytes) return base::Fail(bytes.error());
  if (static_cast<int64_t>(bytes->size()) > limit) {
    return base::Fail(base::Error::New(path + " is longer than " + std::to_string(limit) + " bytes"));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  // Seconds are widened to 64 bits before the multiplication; 1.5 s becomes 1,500,000,000.
  return FileContent{std::move(*bytes), static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace tolv::vm::config::fileutil
