/*
 * Exercises the byte locks between separately opened files in one process, then between a parent
 * and a forked child, and last the FileLock wrapper. Each open call makes its own open file
 * description, which is what lets two descriptors conflict here.
 */
#include "internal/foundation/platform/file_lock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

class FileLockTest : public testing::TempDirTest {
 protected:
  // Opens the same file afresh on each call, so every returned descriptor is a separate lock
  // owner. The fixture keeps ownership in fds_, so callers must not close the number themselves.
  int OpenLockFile() {
    int fd = ::open(Path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    fds_.emplace_back(fd);
    return fd;
  }
  std::vector<UniqueFd> fds_;
};

TEST_F(FileLockTest, TwoOpenFilesInOneProcessExclude) {
  int a = OpenLockFile();
  int b = OpenLockFile();
  ASSERT_FALSE(LockByte(a, 0, true, false));
  base::Error err = LockByte(b, 0, true, false);
  EXPECT_TRUE(base::Is(err, ErrLockBusy())) << err.message();
  // A shared request conflicts too, because a holds the byte exclusively.
  err = LockByte(b, 0, false, false);
  EXPECT_TRUE(base::Is(err, ErrLockBusy())) << err.message();
  // Another byte is another lock.
  EXPECT_FALSE(LockByte(b, 1, true, false));

  // Closing a third descriptor of the same file drops nothing.
  int c = OpenLockFile();
  // Destroys the last UniqueFd, which closes c while a and b stay open.
  fds_.pop_back();
  (void)c;
  EXPECT_TRUE(base::Is(LockByte(b, 0, true, false), ErrLockBusy()));

  ASSERT_FALSE(UnlockByte(a, 0));
  EXPECT_FALSE(LockByte(b, 0, true, false));
  EXPECT_TRUE(base::Is(LockByte(a, 0, false, false), ErrLockBusy()));
}

TEST_F(FileLockTest, SharedLocksCoexistAndBlockExclusive) {
  int a = OpenLockFile();
  int b = OpenLockFile();
  int c = OpenLockFile();
  ASSERT_FALSE(LockByte(a, 0, false, false));
  ASSERT_FALSE(LockByte(b, 0, false, false));
  EXPECT_TRUE(base::Is(LockByte(c, 0, true, false), ErrLockBusy()));
  // The exclusive request can succeed only after both shared holders have let go.
  ASSERT_FALSE(UnlockByte(a, 0));
  ASSERT_FALSE(UnlockByte(b, 0));
  EXPECT_FALSE(LockByte(c, 0, true, false));
  // Locking again in the same open file converts the lock.
  EXPECT_FALSE(LockByte(c, 0, false, false));
  EXPECT_FALSE(LockByte(a, 0, false, false));
}

TEST_F(FileLockTest, ChildWaitsUntilReleased) {
  int held = OpenLockFile();
  ASSERT_FALSE(LockByte(held, 0, true, false));
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  std::string path = Path("lock");

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens the file again because a descriptor inherited over fork shares the parent's
    // open file description, and with it the lock, so it would not conflict.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Each failure has its own exit code, so the status the parent checks tells which step went
    // wrong.
    if (fd < 0) ::_exit(10);
    if (!base::Is(LockByte(fd, 0, true, false), ErrLockBusy())) ::_exit(11);
    char ready = 'b';
    if (::write(from_child[1], &ready, 1) != 1) ::_exit(12);
    if (LockByte(fd, 0, true, true)) ::_exit(13);
    // The parent writes its mark before it releases, so it must be there.
    ::fcntl(to_child[0], F_SETFL, O_NONBLOCK);
    char mark = 0;
    if (::read(to_child[0], &mark, 1) != 1 || mark != 'r') ::_exit(14);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  char got = 0;
  // Blocks until the child has seen the lock busy, so the release below cannot come before that
  // check.
  ASSERT_EQ(::read(from_child[0], &got, 1), 1);
  EXPECT_EQ(got, 'b');
  char mark = 'r';
  ASSERT_EQ(::write(to_child[1], &mark, 1), 1);
  ASSERT_FALSE(UnlockByte(held, 0));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST_F(FileLockTest, FileLockHelper) {
  auto a = FileLock::Open(Path("l"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(CheckPrivateFile(Path("l")));
  auto b = FileLock::Open(Path("l"));
  ASSERT_TRUE(b) << b.error().message();

  ASSERT_FALSE(a->TryLock());
  EXPECT_TRUE(base::Is(b->TryLock(false), ErrLockBusy()));
  // Closing the holder's file releases its lock.
  ASSERT_FALSE(a->Close());
  EXPECT_FALSE(b->Lock());
  EXPECT_FALSE(b->Unlock());
  // a was closed above, so it answers without reaching fcntl.
  EXPECT_EQ(a->TryLock(), base::ErrClosed());

  testing::WriteFile(Path("open"), "", 0644);
  auto bad = FileLock::Open(Path("open"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrAccessibleToOthers());
}

}  // namespace
}  // namespace tolv::platform
