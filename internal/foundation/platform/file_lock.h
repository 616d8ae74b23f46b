// Byte-range file locks between open files.
//
// These are open-file-description locks (F_OFD_SETLK / F_OFD_SETLKW): a lock
// belongs to the open file, not to the process. Two descriptors opened
// separately exclude each other even inside one process, closing some other
// descriptor of the same file drops nothing, and the lock goes away when the
// last descriptor of that open file is closed (or the process ends).
#pragma once

#include <cstdint>
#include <string>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

// The lock is held in a conflicting mode by another open file.
const base::Error& ErrLockBusy();

// Locks the one byte at offset: shared or exclusive. With wait, blocks until
// granted; without, a conflicting holder gives an error satisfying
// base::Is(err, ErrLockBusy()).
base::Error LockByte(int fd, int64_t offset, bool exclusive, bool wait);
// Releases the lock on the byte at offset.
base::Error UnlockByte(int fd, int64_t offset);

// A lock file: an empty private file whose first byte is locked.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens (creating it private when missing) the lock file at path. The
  // directory must exist.
  static base::Result<FileLock> Open(const std::string& path);

  // Waits for the lock.
  base::Error Lock(bool exclusive = true);
  // Takes the lock or fails at once (ErrLockBusy when held elsewhere).
  base::Error TryLock(bool exclusive = true);
  base::Error Unlock();
  // Closes the file, which releases any lock it holds.
  base::Error Close();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tolv::platform
