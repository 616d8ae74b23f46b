/*
 * Pins down the digest grammar, the file and cache comparisons, and the parsing of Content-Range
 * values. Error texts are compared exactly, so rewording a message in the code breaks these tests.
 * The file checks work inside the fixture's temporary directory, while the grammar and range tests
 * run tables of cases in memory.
 */
#include "internal/vm/config/downloader/digest.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/vm/config/downloader/downloader.h"

namespace tolv::vm::config::downloader {
namespace {

// The last two rows show the order of checks: 63 digits fail on length, but 63 digits plus "A"
// have the right length and fail on the character.
TEST(DigestTest, Grammar) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string digest, err;
  } cases[] = {
      {"sha256:" + hex64, ""},
      {"sha384:" + std::string(96, '0'), ""},
      {"sha512:" + std::string(128, 'f'), ""},
      {"sha256", "invalid checksum digest format"},
      {":" + hex64, "invalid checksum digest format"},
      {"sha256:", "invalid checksum digest format"},
      {"md5:" + hex64, "unsupported digest algorithm"},
      {"sha1+x:abc", "unsupported digest algorithm"},
      {"SHA1:abc", "invalid checksum digest format"},
      {"sha256:" + std::string(63, 'a'), "invalid checksum digest length"},
      {"sha256:" + std::string(63, 'a') + "A", "invalid checksum digest format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateDigest(c.digest).message(), c.err) << c.digest;
  }
}

class DigestFileTest : public platform::testing::TempDirTest {};

TEST_F(DigestFileTest, LocalAndCachedChecks) {
  platform::testing::WriteFile(dir_ + "/f", "hello", 0644);
  auto d = CalculateFileDigest(dir_ + "/f", "sha256");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the check passed.
  EXPECT_FALSE(ValidateLocalFileDigest(dir_ + "/f", *d));
  EXPECT_FALSE(ValidateLocalFileDigest(dir_ + "/f", ""));
  EXPECT_EQ(ValidateLocalFileDigest("", "").message(), "validateLocalFileDigest: got empty localPath");
  std::string wrong = "sha256:" + std::string(64, '0');
  EXPECT_EQ(ValidateLocalFileDigest(dir_ + "/f", wrong).message(),
            "expected digest `" + wrong + "`, got `" + *d + "`");
  EXPECT_EQ(ValidateLocalFileDigest(dir_ + "/f", "md5:abc").message(),
            "expected digest algorithm `md5` is not available");

  // Only builds the path text, so "/c/e" need not exist.
  auto path = CacheDigestPath("/c/e", *d);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/c/e/sha256.digest");
  EXPECT_EQ(*CacheDigestPath("/c/e", ""), "");
  EXPECT_EQ(CacheDigestPath("/c/e", "a/b:x").error().message(), "invalid digest algorithm `a/b`");

  // The added newline exercises the trimming of the stored digest.
  platform::testing::WriteFile(dir_ + "/sha256.digest", *d + "\n", 0644);
  EXPECT_FALSE(ValidateCachedDigest(dir_ + "/sha256.digest", *d));
  EXPECT_EQ(ValidateCachedDigest(dir_ + "/sha256.digest", wrong).message(),
            "expected digest `" + wrong + "`, got `" + *d + "`");
}

// The end offset is inclusive, so a total of 10 allows 9 at most and "5-10/10" is refused. An
// unknown total, a capitalized unit and a doubled space are refused too.
TEST(DownloadRangeTest, ContentRangeValues) {
  struct Case {
    std::string value;
    bool ok;
    int64_t start, end, total;
  } cases[] = {
      {"bytes 0-9/10", true, 0, 9, 10},
      {"bytes 5-9/10", true, 5, 9, 10},
      {"bytes 5-10/10", false, 0, 0, 0},
      {"bytes 6-5/10", false, 0, 0, 0},
      {"bytes 0-9/*", false, 0, 0, 0},
      {"Bytes 0-9/10", false, 0, 0, 0},
      {"bytes  0-9/10", false, 0, 0, 0},
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 0-9", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseDownloadRange(c.value);
    // Must stop the test on a mismatch, since the fields are read only when a value exists. The
    // zeros in rejected rows are never compared.
    ASSERT_EQ(r.has_value(), c.ok) << c.value;
    if (r) {
      EXPECT_EQ(r->start, c.start);
      EXPECT_EQ(r->end, c.end);
      EXPECT_EQ(r->total, c.total);
    }
  }
}

}  // namespace
}  // namespace tolv::vm::config::downloader
