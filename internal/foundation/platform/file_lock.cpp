/*
 * Every lock and unlock goes through SetLock, which issues an fcntl call on a single byte and
 * repeats it after a signal. FileLock adds an owned descriptor and uses byte 0 of its file; its
 * lock and unlock methods answer ErrClosed when no file is open.
 */
#include "internal/foundation/platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/foundation/platform/private_files.h"

namespace tolv::platform {

const base::Error& ErrLockBusy() {
  return base::Sentinel<ErrLockBusy>("file is locked by another open file");
}

namespace {

base::Error SetLock(int fd, int64_t offset, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for OFD locks
  const int cmd = wait ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return {};
    if (errno == EINTR) continue;
    // fcntl may report a conflict with either errno value, so both become ErrLockBusy. A waiting
    // call blocks on a conflict instead, so there they stay system errors.
    if (!wait && (errno == EAGAIN || errno == EACCES)) return ErrLockBusy();
    return base::SysErr(type == F_UNLCK ? "unlock" : "lock", errno);
  }
}

}  // namespace

base::Error LockByte(int fd, int64_t offset, bool exclusive, bool wait) {
  return SetLock(fd, offset, exclusive ? F_WRLCK : F_RDLCK, wait);
}

// Releasing a lock does not block, so the non-waiting command is enough.
base::Error UnlockByte(int fd, int64_t offset) { return SetLock(fd, offset, F_UNLCK, false); }

base::Result<FileLock> FileLock::Open(const std::string& path) {
  auto fd = OpenPrivate(path, O_RDWR | O_CREAT);
  if (!fd) return base::Fail(fd.error());
  FileLock lock;
  lock.fd_ = std::move(*fd);
  lock.path_ = path;
  return lock;
}

base::Error FileLock::Lock(bool exclusive) {
  if (!fd_) return base::ErrClosed();
  return LockByte(fd_.get(), 0, exclusive, true);
}

base::Error FileLock::TryLock(bool exclusive) {
  if (!fd_) return base::ErrClosed();
  return LockByte(fd_.get(), 0, exclusive, false);
}

base::Error FileLock::Unlock() {
  if (!fd_) return base::ErrClosed();
  return UnlockByte(fd_.get(), 0);
}

base::Error FileLock::Close() { return fd_.Close(); }

}  // namespace tolv::platform
