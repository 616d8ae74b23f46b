// The storage lock: an open-file-description lock on byte 0 of
// environment-storage.lock in the configuration directory, shared for
// readers and users of the storage, exclusive for moves, recovery and the
// rebuild reset. No attempt ever waits; the environment command side takes
// the same lock.
#pragma once

#include <string_view>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/guest/environment/storage_location.h"
#include "internal/foundation/platform/file_lock.h"

namespace tolv::guest::environment {

class StorageRuntime;

// "环境正在运行或迁移中，请停止环境并等待当前操作完成"
inline constexpr std::string_view kStorageBusyText =
    "环境正在运行或迁移中，请停止环境并等待当前操作完成";

// Opens the lock file and takes the lock without waiting (a holder in a
// conflicting mode gives kStorageBusyText). With a pending move: a shared
// request upgrades once (exclusive, which recovers, then released) and
// starts again; an exclusive request recovers the move itself with the
// context and runtime (which may be null). Closing the lock releases it.
base::Result<platform::FileLock> OpenStorageLock(const base::Context& ctx,
                                                 std::string_view config_dir, bool exclusive,
                                                 StorageRuntime* runtime = nullptr);

// Takes the lock on an open lock file: true when acquired, false when held
// elsewhere in a conflicting mode.
base::Result<bool> LockStorageFile(platform::FileLock& file, bool exclusive);

// The location under a shared lock, released before returning.
LocationRead GetStorageLocation(std::string_view config_dir);

// The shared lock and the location; the caller holds the lock until it
// closes it. On an error the lock is released.
struct StorageUse {
  platform::FileLock lock;
  StorageLocation location;
};
base::Result<StorageUse> AcquireStorageUse(std::string_view config_dir);

}  // namespace tolv::guest::environment
