// Helpers shared by the transfers of this package.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/web/client.h"

namespace tolv::vm::config::downloader::detail {

// Writes data to path (created or truncated) with mode.
base::Error WriteFileMode(const std::string& path, std::string_view data, mode_t mode);
// The file's bytes; empty when the path is empty or the file cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Removes path; a missing file is no error.
base::Error RemoveIfExists(const std::string& path);
// The process's HTTP client.
web::Client& DefaultClient();
// True when TOLV_SETUP_PROGRESS is exactly "1".
bool ProgressLinesOn();
// One "TOLV_IMAGE_BYTES <received> <total>" line on standard error.
void WriteBytesLine(int64_t received, int64_t total);
void WriteVerifyLine();

}  // namespace tolv::vm::config::downloader::detail
