// The 2 GiB limit of files to be cleaned, with generated streams of exactly
// the limit and one byte more.
#include <cstring>

#include <gtest/gtest.h>

#include "internal/files/metaclean/core.h"
#include "internal/files/metaclean/core_test_util.h"
#include "internal/files/metaclean/metaclean.h"

namespace tolv::files::metaclean {
namespace {

// n bytes made as they are read: a JPEG start (or text), then a pattern.
class Generated final : public base::Reader {
 public:
  Generated(int64_t n, bool jpeg) : n_(n), jpeg_(jpeg) {}
  base::Result<size_t> Read(char* buf, size_t want) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), n_ - pos_));
    std::memset(buf, 'a' + static_cast<int>((pos_ >> 16) % 26), k);
    if (pos_ == 0 && k >= 3 && jpeg_) std::memcpy(buf, "\xFF\xD8\xFF", 3);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  int64_t read() const { return pos_; }

 private:
  int64_t n_;
  bool jpeg_;
  int64_t pos_ = 0;
};

int cleaner_calls = 0;
int64_t cleaner_size = 0;

base::Result<bool> NothingToRemove(base::Source&, base::Writer&, detail::CleanContext& ctx) {
  ++cleaner_calls;
  cleaner_size = ctx.size;
  return false;
}

using StagingLimitTest = testing::CoreTest;

TEST_F(StagingLimitTest, ExactlyTwoGiBIsStagedOneMoreIsRefused) {
  const int64_t limit = int64_t{1} << 31;
  {
    Generated g(limit, true);
    auto p = detail::PrepareWith(NothingToRemove, "big.jpg", &g, limit, {});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(cleaner_calls, 1);
    EXPECT_EQ(cleaner_size, limit);
    EXPECT_TRUE(p->staged());
    EXPECT_EQ(p->size, limit);
    char head[4] = {};
    ASSERT_EQ(*p->body().Read(head, 3), 3u);
    EXPECT_EQ(std::string(head, 3), "\xFF\xD8\xFF");
    EXPECT_FALSE(p->Close());
  }
  {
    Generated g(limit + 1, true);
    auto p = detail::PrepareWith(NothingToRemove, "big.jpg", &g, limit + 1, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), ErrFileTooLarge());
    EXPECT_EQ(p.error().message(), "每个文件不能超过 2 GB");
    EXPECT_EQ(cleaner_calls, 1) << "the cleaner never saw the oversized file";
    EXPECT_EQ(g.read(), limit + 1);
  }
}

// Files that are not cleaned are not limited (and not read here at all
// beyond their head).
TEST_F(StagingLimitTest, UncleanedFilesHaveNoLimit) {
  const int64_t big = (int64_t{1} << 31) + 1;
  Generated g(big, false);
  auto p = Prepare("huge.bin", &g, big, {});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_FALSE(p->staged());
  EXPECT_EQ(p->size, big);
  EXPECT_LE(g.read(), static_cast<int64_t>(detail::kReadAheadSize));
}

}  // namespace
}  // namespace tolv::files::metaclean
