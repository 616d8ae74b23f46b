#include "internal/files/metaclean/kernel_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/files/metaclean/core_test_util.h"

namespace tolv::files::metaclean {
namespace {

using testing::CoreTest;

// Bytes that differ at every offset of a page, so a shifted copy shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return s;
}

class KernelCopyTest : public CoreTest {
 protected:
  // A new file in the test's folder holding `data`, open read-write (with
  // `flags` added) at its end.
  int NewFile(const std::string& name, const std::string& data, int flags = 0) {
    int fd =
        ::open((dir_ + "/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | flags, 0600);
    EXPECT_GE(fd, 0) << name;
    ::unlink((dir_ + "/" + name).c_str());
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return fd;
  }
  static std::string Contents(int fd) {
    std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
};

// Copies at an offset that is not page-aligned, over more than one pipe's
// worth, after what the output already holds; the input's own position
// stays where it was.
TEST_F(KernelCopyTest, CopiesTheRangeAtTheOutputsPosition) {
  const std::string input = Pattern((3 << 20) + 777);
  struct Case {
    const char* what;
    int64_t off, n, want;
  } cases[] = {
      {"the whole file", 0, static_cast<int64_t>(input.size()), static_cast<int64_t>(input.size())},
      {"from an odd offset to the end", 4097, static_cast<int64_t>(input.size()) - 4097,
       static_cast<int64_t>(input.size()) - 4097},
      {"a middle range", 12345, (1 << 20) + 3, (1 << 20) + 3},
      {"past the end: a short count", 100, static_cast<int64_t>(input.size()),
       static_cast<int64_t>(input.size()) - 100},
      {"from the end", static_cast<int64_t>(input.size()), 10, 0},
      {"nothing", 5, 0, 0},
  };
  int in = NewFile("in", input);
  ASSERT_EQ(::lseek(in, 42, SEEK_SET), 42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int out = NewFile("out", "head:");
    auto moved = detail::KernelCopy(in, c.off, out, c.n);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(*moved, c.want);
    EXPECT_TRUE(Contents(out) ==
                "head:" + input.substr(static_cast<size_t>(c.off), static_cast<size_t>(c.want)));
    EXPECT_EQ(::lseek(out, 0, SEEK_CUR), 5 + c.want);
    EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 42);
    ::close(out);
  }
  ::close(in);
}

// A pipe cannot be read at an offset: nothing is taken from it, so the
// caller's own read loop still gets every byte.
TEST_F(KernelCopyTest, AnInputWithoutOffsetsIsLeftToTheCaller) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "abcdef", 6), 6);
  ::close(p[1]);
  int out = NewFile("out", "");
  auto moved = detail::KernelCopy(p[0], 0, out, 6);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, 0);
  char buf[8];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 6);
  EXPECT_EQ(Contents(out), "");
  ::close(p[0]);
  ::close(out);
}

// An output opened for appending takes no splice and no copy_file_range:
// bytes already taken from the input are written by hand, so the count
// returned is exactly what the output received.
TEST_F(KernelCopyTest, AnOutputWithoutKernelCopiesGetsWhatWasTaken) {
  const std::string input = Pattern(5 << 20);
  int in = NewFile("in", input);
  int out = NewFile("out", "head:", O_APPEND);
  auto moved = detail::KernelCopy(in, 3, out, static_cast<int64_t>(input.size()) - 3);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_GT(*moved, 0);
  EXPECT_TRUE(Contents(out) == "head:" + input.substr(3, static_cast<size_t>(*moved)));
  ::close(in);
  ::close(out);
}

TEST_F(KernelCopyTest, ReadAndWriteErrorsComeBack) {
  int in = NewFile("in", Pattern(100000));
  int read_only = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  auto bad_out = detail::KernelCopy(in, 0, read_only, 100000);
  EXPECT_FALSE(bad_out.has_value());
  auto bad_in = detail::KernelCopy(-1, 0, in, 10);
  EXPECT_FALSE(bad_in.has_value());
  auto bad_off = detail::KernelCopy(in, -1, in, 10);
  EXPECT_FALSE(bad_off.has_value());
  ::close(read_only);
  ::close(in);
}

}  // namespace
}  // namespace tolv::files::metaclean
