// Reading whole files for the VM layer, with errors that name the path.
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::vm::config::fileutil {

// The file's bytes; failures are path errors ("open <path>: ...", "read
// <path>: ..."), so base::Is(err, base::ErrNotExist()) tells a missing file.
base::Result<std::string> ReadFile(const std::string& path);

// At most limit bytes of the file and its modification time (Unix
// nanoseconds) from the same open file; more than limit bytes fails.
struct FileContent {
  std::string bytes;
  int64_t mtime_ns = 0;
};
base::Result<FileContent> ReadFileWithTime(const std::string& path, int64_t limit);

}  // namespace tolv::vm::config::fileutil
