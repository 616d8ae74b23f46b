#include "internal/foundation/base/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tolv::base {
namespace {

// A reader that hands out its bytes a few at a time, as a pipe would.
class Trickle : public Reader {
 public:
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, size_t{3}, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

int TempFile(const std::string& content) {
  char name[] = "/tmp/tolv-stream-test-XXXXXX";
  int fd = ::mkstemp(name);
  ::unlink(name);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

TEST(Stream, CopyHonoursTheLimit) {
  std::string out;
  StringWriter w(&out);
  Trickle all("hello, world");
  ASSERT_EQ(*Copy(all, w), 12);
  EXPECT_EQ(out, "hello, world");
  out.clear();
  Trickle some("hello, world");
  ASSERT_EQ(*Copy(some, w, 5), 5);
  EXPECT_EQ(out, "hello");
}

TEST(Stream, SourcesReadAtWithoutMovingAndCopyRanges) {
  const std::string data = "0123456789abcdef";
  int fd = TempFile(data);
  FdSource file(fd);
  BytesSource bytes(data);
  for (Source* s : {static_cast<Source*>(&file), static_cast<Source*>(&bytes)}) {
    SCOPED_TRACE(s == &file ? "file" : "bytes");
    EXPECT_EQ(*s->Size(), 16);
    std::string got;
    ASSERT_FALSE(ReadFullAt(*s, 10, 6, &got));
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(s->Position(), 0);
    EXPECT_TRUE(Is(ReadFullAt(*s, 12, 6, &got), ErrUnexpectedEOF()));

    std::string out;
    StringWriter w(&out);
    ASSERT_FALSE(CopyRange(*s, 4, 6, w));
    EXPECT_EQ(out, "456789");
    EXPECT_EQ(s->Position(), 10);
    char buf[8];
    ASSERT_EQ(*s->Read(buf, sizeof buf), 6u);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_TRUE(Is(CopyRange(*s, 12, 8, w), ErrUnexpectedEOF()));
  }
  ::close(fd);
}

TEST(Stream, CopyRangeBetweenFilesUsesTheWritersPosition) {
  int in = TempFile("abcdefghij");
  int out = TempFile("XY");
  FdSource src(in);
  FdWriter w(out);
  ASSERT_FALSE(CopyRange(src, 2, 5, w));
  ASSERT_FALSE(w.Write("!"));
  char buf[16];
  ASSERT_EQ(::pread(out, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "XYcdefg!");
  ::close(in);
  ::close(out);
}

TEST(Stream, ReservedSpaceKeepsTheSizeAndTheBytesWrittenAfterIt) {
  const std::string big(3 << 20, 'z');
  int src_fd = TempFile(big);
  int out = TempFile("head");
  struct stat before {};
  ASSERT_EQ(::fstat(out, &before), 0);
  ReserveFileSpace(out, 4, static_cast<int64_t>(big.size()));
  struct stat reserved {};
  ASSERT_EQ(::fstat(out, &reserved), 0);
  EXPECT_EQ(reserved.st_size, 4);
  // File systems that can reserve show the blocks at once; the others just
  // allocate them as the data arrive.
  int probe = TempFile("");
  if (::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0) {
    EXPECT_GE(reserved.st_blocks * 512, before.st_blocks * 512 + static_cast<int64_t>(big.size()));
  }
  ::close(probe);
  // A short copy into the reservation leaves no tail of zeros behind it.
  FdSource src(src_fd);
  FdWriter w(out);
  ::lseek(out, 0, SEEK_END);
  ASSERT_FALSE(CopyRange(src, 0, 1 << 20, w));
  struct stat after {};
  ASSERT_EQ(::fstat(out, &after), 0);
  EXPECT_EQ(after.st_size, 4 + (1 << 20));
  std::string back(static_cast<size_t>(after.st_size), '\0');
  ASSERT_EQ(::pread(out, back.data(), back.size(), 0), after.st_size);
  EXPECT_EQ(back, "head" + big.substr(0, 1 << 20));
  // Nothing to reserve, or no file: no change and no fault.
  ReserveFileSpace(out, 0, 0);
  ReserveFileSpace(out, -1, 10);
  ReserveFileSpace(-1, 0, 10);
  ASSERT_EQ(::fstat(out, &after), 0);
  EXPECT_EQ(after.st_size, 4 + (1 << 20));
  ::close(src_fd);
  ::close(out);
}

}  // namespace
}  // namespace tolv::base
