// Flushing to disk during a storage move. Every flush of the move and of
// its copy goes through here, so that a test can see which files and
// folders were made durable, and in which order against the move's steps.
#pragma once

#include <functional>
#include <string>

#include "internal/foundation/base/error.h"

namespace tolv::guest::environment {

// fsync of the open file or folder fd, which is path.
base::Error FlushStorageFd(int fd, const std::string& path);

// Opens path (a file or a folder, never through a link) and flushes it.
base::Error FlushStoragePath(const std::string& path);

// A test's view of the flushes: called with the path after each flush that
// succeeded. Empty in the service.
using StorageFlushHook = std::function<void(const std::string& path)>;
void SetStorageFlushHookForTesting(StorageFlushHook hook);

}  // namespace tolv::guest::environment
