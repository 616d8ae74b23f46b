/*
 * Reads a private file into memory, up to an optional limit. The path is checked before it is
 * opened, and any failure returns an error instead of the bytes read so far.
 */
#include "internal/records/private.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/fd.h"

namespace tolv::records {

base::Result<std::string> ReadPrivateBytes(const std::string& path, int64_t limit) {
  if (base::Error err = platform::CheckPrivateFile(path)) return base::Fail(err);
  // The open file is checked again, so a swap after the look above is caught.
  auto fd = platform::OpenPrivate(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  std::string out;
  char buf[16384];
  // A negative limit means no limit. A longer file is cut without an error: with 20000 the reads
  // ask for at most 16384, then 3616 bytes.
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof buf;
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - out.size());
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tolv::records
