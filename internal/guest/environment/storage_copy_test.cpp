/*
 * Runs the storage copy on small real trees in a temporary folder and compares the destination
 * with the source. The fixture makes an empty source and destination for each test and records
 * every progress report. A test that copies more than once empties the destination in between,
 * because the copy refuses files and folders that already exist. Faults are brought in through the
 * two hooks: one runs after each copied chunk, the other sees the bytes read back.
 */
#include "internal/guest/environment/storage_copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "internal/guest/environment/storage_test_util.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::guest::environment {
namespace {

using testing::MakeDirs;
using testing::Put;

class StorageCopyTest : public platform::testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, as dir_ is used right below.
    TempDirTest::SetUp();
    src_ = dir_ + "/src";
    dst_ = dir_ + "/dst";
    MakeDirs(src_);
    MakeDirs(dst_);
  }
  // Reports add up over several calls in one test, so front() belongs to the first copy and back()
  // to the latest.
  base::Error Copy(const std::vector<std::string>& excluded = {},
                   const std::function<void()>& hook = {}) {
    return CopyStorageExcluding(
        base::Context::Background(), src_, dst_, excluded,
        [this](uint64_t done, uint64_t total) { reports_.emplace_back(done, total); }, hook);
  }
  void Zeros(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way writes no data; the whole range reads as zeros.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::string src_, dst_;
  std::vector<std::pair<uint64_t, uint64_t>> reports_;
};

TEST_F(StorageCopyTest, FilesKeepContentModeAndTimes) {
  Put(src_ + "/empty", "");
  Put(src_ + "/vuvu/inst/vuvu.yaml", "cpus: 2\n");
  ::chmod((src_ + "/vuvu/inst/vuvu.yaml").c_str(), 0640);
  ::chmod((src_ + "/vuvu").c_str(), 0750);
  // The first entry is the access time and the second the modification time. They differ so that
  // the checks below can tell which one was carried over.
  struct timespec times[2] = {{1000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/empty").c_str(), times, 0), 0);
  ASSERT_FALSE(Copy());
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_sec, 1234567890);  // access time set to the modification time
  EXPECT_EQ(platform::testing::ModeOf(dst_ + "/vuvu/inst/vuvu.yaml") & 0777, 0640u);
  EXPECT_EQ(platform::testing::ModeOf(dst_ + "/vuvu") & 0777, 0750u);
  EXPECT_EQ(testing::Tree(dst_), testing::Tree(src_));
  ASSERT_FALSE(reports_.empty());
  // The total is the 8 bytes of "cpus: 2\n" plus 0 for the empty file. The first report comes
  // before any data is copied.
  EXPECT_EQ(reports_.front(), (std::pair<uint64_t, uint64_t>{0, 8}));
  EXPECT_EQ(reports_.back(), (std::pair<uint64_t, uint64_t>{8, 8}));
}

TEST_F(StorageCopyTest, ZeroChunksBecomeHolesExceptInVirtualDisks) {
  Zeros(src_ + "/disk", 10 << 20);
  Zeros(src_ + "/disk.vhdx", 2 << 20);
  // Data in the middle of a sparse file is written, the rest stays a hole.
  Zeros(src_ + "/diffdisk", 4 << 20);
  {
    int fd = ::open((src_ + "/diffdisk").c_str(), O_WRONLY);
    // The offset of 2 MiB is the start of the third chunk, so exactly one of the four chunks holds
    // data and is written in full. This is where the 1 MiB limit below comes from.
    ASSERT_EQ(::pwrite(fd, "abc", 3, 2 << 20), 3);
    ::close(fd);
  }
  ASSERT_FALSE(Copy());
  struct stat st {};
  ASSERT_EQ(::stat((dst_ + "/disk").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10 << 20);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  EXPECT_EQ(st.st_blocks, 0) << "no data written";
  ASSERT_EQ(::stat((dst_ + "/disk.vhdx").c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 2 << 20) << "written dense";
  ASSERT_EQ(::stat((dst_ + "/diffdisk").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  EXPECT_LE(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(testing::Tree(dst_), testing::Tree(src_));
  // 10 + 2 + 4 MiB: holes count towards the total with their full length.
  EXPECT_EQ(reports_.back().second, static_cast<uint64_t>(16 << 20));
}

TEST_F(StorageCopyTest, LinksInsideTheTreeAreRecreated) {
  Put(src_ + "/vuvu/a/disk", "x");
  ASSERT_EQ(::symlink("a/disk", (src_ + "/vuvu/sibling").c_str()), 0);
  // Taken from vuvu/a, this target resolves to vuvu/vuvu/a. Nothing exists there, but the path is
  // inside the tree, so the link is recreated as it stands.
  ASSERT_EQ(::symlink("../vuvu/a", (src_ + "/vuvu/a/self").c_str()), 0);
  ASSERT_FALSE(Copy());
  EXPECT_EQ(testing::Tree(dst_), testing::Tree(src_));
}

// The targets cover an absolute path, a path beyond the root, and "../..", which from vuvu/out
// cleans to exactly "..".
TEST_F(StorageCopyTest, LinksLeavingTheTreeAreRefused) {
  struct Case {
    std::string target, text;
  } cases[] = {
      {"/etc/passwd", "环境包含指向外部的链接，未切换存储：vuvu/out"},
      {"../../outside", "环境包含指向外部的链接，未切换存储：vuvu/out"},
      {"../..", "环境包含指向外部的链接，未切换存储：vuvu/out"},
  };
  for (const Case& c : cases) {
    // The refused copy before this one has already created vuvu in the destination, and mkdir
    // would fail on it.
    ASSERT_FALSE(platform::RemoveAll(dst_));
    MakeDirs(dst_);
    MakeDirs(src_ + "/vuvu");
    ::unlink((src_ + "/vuvu/out").c_str());
    ASSERT_EQ(::symlink(c.target.c_str(), (src_ + "/vuvu/out").c_str()), 0);
    EXPECT_EQ(Copy().message(), c.text) << c.target;
  }
}

TEST_F(StorageCopyTest, SocketsAreSkippedAndPipesRefused) {
  MakeDirs(src_ + "/vuvu/inst");
  const std::string sock = src_ + "/vuvu/inst/ssh.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; strictly less leaves room for the ending zero that strcpy
  // writes.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_FALSE(Copy());
  ::close(fd);
  EXPECT_FALSE(platform::testing::Exists(dst_ + "/vuvu/inst/ssh.sock"));
  // The folder around the socket is still copied.
  EXPECT_TRUE(platform::testing::Exists(dst_ + "/vuvu/inst"));

  ASSERT_FALSE(platform::RemoveAll(dst_));
  MakeDirs(dst_);
  ASSERT_EQ(::mkfifo((src_ + "/vuvu/inst/pipe").c_str(), 0600), 0);
  EXPECT_EQ(Copy().message(), "环境含有无法复制的特殊文件，未切换存储：vuvu/inst/pipe");
}

TEST_F(StorageCopyTest, ExcludedFoldersAreNeitherCountedNorCopied) {
  Put(src_ + "/keep/a", "1234");
  Put(src_ + "/managed/b", "123456789");
  ASSERT_FALSE(Copy({src_ + "/managed"}));
  EXPECT_FALSE(platform::testing::Exists(dst_ + "/managed"));
  EXPECT_EQ(platform::testing::ReadFile(dst_ + "/keep/a"), "1234");
  // The 4 bytes of keep/a; the 9 bytes of managed/b appear neither in the total nor in the bytes
  // done.
  EXPECT_EQ(reports_.back(), (std::pair<uint64_t, uint64_t>{4, 4}));
}

TEST_F(StorageCopyTest, AnExistingDestinationFileFails) {
  Put(src_ + "/a", "new");
  Put(dst_ + "/a", "old");
  EXPECT_TRUE(Copy());
  EXPECT_EQ(platform::testing::ReadFile(dst_ + "/a"), "old");
}

TEST_F(StorageCopyTest, ASourceThatChangesSizeFails) {
  for (off_t change : {off_t(1), off_t(-1)}) {
    ASSERT_FALSE(platform::RemoveAll(dst_));
    MakeDirs(dst_);
    Put(src_ + "/disk", std::string(3 << 20, 'x'));
    bool done = false;
    base::Error err = Copy({}, [&] {
      if (done) return;
      done = true;
      // Runs after the first chunk, when the size of 3 MiB has already been recorded. The file
      // becomes 5 MiB or 1 MiB, so the copy reads 5 or 1 chunks and the sum differs either way.
      // The flag keeps the resize to one time.
      ASSERT_EQ(::truncate((src_ + "/disk").c_str(), (3 << 20) + change * (2 << 20)), 0);
    });
    EXPECT_EQ(err.message(), "复制期间源文件大小发生变化，已取消迁移") << change;
  }
}

TEST_F(StorageCopyTest, AByteThatReadsBackDifferentlyFailsTheFile) {
  Put(src_ + "/vuvu/inst/disk", std::string(3 << 20, 'x'));
  Put(src_ + "/vuvu/inst/other", "fine");
  SetStorageReadBackHookForTesting([](const std::string& file, char* data, size_t size) {
    // Flips one bit in the buffer, not in the file, so the copy on disk is correct and just the
    // read-back digest differs.
    if (file.ends_with("/disk") && size > 100) data[100] ^= 1;
  });
  base::Error err = Copy();
  // The hook outlives the fixture; left in place, it would also change the second copy and later
  // tests.
  SetStorageReadBackHookForTesting({});
  EXPECT_EQ(err.message(), "文件校验失败：disk");
  // The same copy without the fault passes.
  ASSERT_FALSE(platform::RemoveAll(dst_));
  MakeDirs(dst_);
  EXPECT_FALSE(Copy());
}

TEST_F(StorageCopyTest, CancellationStopsAtTheNextChunk) {
  Put(src_ + "/disk", std::string(3 << 20, 'x'));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int chunks = 0;
  // Cancelling inside the hook takes effect at the check before the next read, so one of the three
  // chunks is copied.
  base::Error err = CopyStorageExcluding(ctx, src_, dst_, {}, {}, [&, c = cancel] {
    ++chunks;
    c();
  });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled())) << err.message();
  EXPECT_EQ(chunks, 1);
}

}  // namespace
}  // namespace tolv::guest::environment
