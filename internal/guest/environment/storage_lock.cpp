/*
 * Hands out the storage lock and settles an interrupted move before the storage is read.
 * OpenStorageLock takes the lock, looks for a pending move and has it recovered under an exclusive
 * lock. GetStorageLocation drops its shared lock after reading, while AcquireStorageUse hands it
 * to the caller, so nobody can take the lock exclusively for as long as the StorageUse is kept.
 */
#include "internal/guest/environment/storage_lock.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/guest/environment/records.h"
#include "internal/guest/environment/storage_move.h"

namespace tolv::guest::environment {
namespace {

std::string FileIn(std::string_view config_dir, std::string_view name) {
  return std::string(config_dir) + "/" + std::string(name);
}

// Whether a move is pending; an error other than "does not exist".
base::Result<bool> MovePending(std::string_view config_dir) {
  int err = 0;
  if (PathExists(FileIn(config_dir, kPendingMoveName), &err)) return true;
  if (err != ENOENT) return base::Fail(base::PathErr("lstat", FileIn(config_dir, kPendingMoveName), err));
  return false;
}

}  // namespace

// False means another holder is in the way; a failure of any other kind is an error.
base::Result<bool> LockStorageFile(platform::FileLock& file, bool exclusive) {
  base::Error err = file.TryLock(exclusive);
  if (!err) return true;
  if (base::Is(err, platform::ErrLockBusy())) return false;
  return base::Fail(err);
}

base::Result<platform::FileLock> OpenStorageLock(const base::Context& ctx,
                                                 std::string_view config_dir, bool exclusive,
                                                 StorageRuntime* runtime) {
  // A shared request that finds a pending move upgrades once and tries again;
  // a second pending record after that is somebody else's move in progress.
  for (int round = 0; round < 2; ++round) {
    auto file = platform::FileLock::Open(FileIn(config_dir, kStorageLockName));
    if (!file) return base::Fail(file.error());
    auto locked = LockStorageFile(*file, exclusive);
    if (!locked) return base::Fail(locked.error());
    if (!*locked) return base::Fail(std::string(kStorageBusyText));
    auto pending = MovePending(config_dir);
    if (!pending) return base::Fail(pending.error());
    if (!*pending) return std::move(*file);
    if (exclusive) {
      if (base::Error err = RecoverStorageWithRuntime(ctx, config_dir, runtime)) {
        return base::Fail(err);
      }
      return std::move(*file);
    }
    (void)file->Close();
    // The shared lock is closed first, as it would block this exclusive request too. The call goes
    // no deeper, because an exclusive request returns before this point. The lock is free for a
    // moment between the opens, so the next round looks for a pending move again.
    auto upgrade = OpenStorageLock(ctx, config_dir, true, runtime);
    if (!upgrade) return base::Fail(upgrade.error());
    (void)upgrade->Close();
  }
  return base::Fail(std::string(kStorageBusyText));
}

LocationRead GetStorageLocation(std::string_view config_dir) {
  auto lock = OpenStorageLock(base::Context::Background(), config_dir, false);
  if (!lock) return LocationRead{{}, lock.error()};
  LocationRead read = ReadStorageLocation(config_dir);
  (void)lock->Close();
  return read;
}

base::Result<StorageUse> AcquireStorageUse(std::string_view config_dir) {
  auto lock = OpenStorageLock(base::Context::Background(), config_dir, false);
  if (!lock) return base::Fail(lock.error());
  LocationRead read = ReadStorageLocation(config_dir);
  // An unreadable location gives no StorageUse at all, whereas GetStorageLocation still passes on
  // what was read.
  if (read.error) return base::Fail(read.error);
  return StorageUse{std::move(*lock), read.location};
}

}  // namespace tolv::guest::environment
