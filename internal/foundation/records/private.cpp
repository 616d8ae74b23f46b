#include "internal/foundation/records/private.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/foundation/platform/fd.h"

namespace tolv::records {

base::Result<std::string> ReadPrivateBytes(const std::string& path, int64_t limit) {
  if (base::Error err = platform::CheckPrivateFile(path)) return base::Fail(err);
  // The open file is checked again, so a swap after the look above is caught.
  auto fd = platform::OpenPrivate(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  return platform::ReadFull(fd->get(), limit, path);
}

}  // namespace tolv::records
