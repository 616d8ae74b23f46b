// Opening a saved download again: only while the path still names the file
// that was saved there.
#pragma once

#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::browser::browser {

// Opens the saved file at host_path for reading when it is still a regular
// file (not a link, folder, pipe or device: "下载文件不可用"), its folder
// resolves to itself (no link anywhere on the way: "下载目录已被替换") and
// the opened file is the one that was looked at ("下载文件已变化"). Failures
// of resolving or opening are given unchanged.
base::Result<platform::UniqueFd> OpenDownloadedFile(const std::string& host_path);

}  // namespace tolv::browser::browser
