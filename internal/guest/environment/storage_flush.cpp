/*
 * Syncs a file or folder to disk, either through an open descriptor or by path, and then tells an
 * optional test hook which path was synced. The hook is process-wide and guarded by a mutex.
 */
#include "internal/guest/environment/storage_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/foundation/platform/fd.h"

namespace tolv::guest::environment {
namespace {

std::mutex flush_hook_mu;
StorageFlushHook& FlushHook() {
  static StorageFlushHook hook;
  return hook;
}

}  // namespace

void SetStorageFlushHookForTesting(StorageFlushHook hook) {
  std::lock_guard lock(flush_hook_mu);
  FlushHook() = std::move(hook);
}

base::Error FlushStorageFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return base::PathErr("sync", path, errno);
  StorageFlushHook hook;
  {
    std::lock_guard lock(flush_hook_mu);
    // Copied so that the hook runs without the lock held.
    hook = FlushHook();
  }
  if (hook) hook(path);
  return {};
}

base::Error FlushStoragePath(const std::string& path) {
  // Read-only access is enough for fsync and also works for folders.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::PathErr("open", path, errno);
  if (base::Error err = FlushStorageFd(fd.get(), path)) return err;
  return fd.Close();
}

}  // namespace tolv::guest::environment
