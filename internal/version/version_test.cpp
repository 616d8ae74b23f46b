#include "internal/version/version.h"
#include "internal/platform/test_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace tolv::version {
namespace {

TEST(Version, IsTheProjectVersion) {
  EXPECT_EQ(Version(), "0.2.5");
  Build b = CurrentBuild();
  EXPECT_EQ(b.version, "0.2.5");
  // A recorded revision is a full commit hash; without one nothing is
  // claimed about changes either.
  if (b.revision.empty()) {
    EXPECT_FALSE(b.modified);
  } else {
    EXPECT_EQ(b.revision.size(), 40u);
    EXPECT_EQ(b.revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(FileDigest, KnownContents) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string& dir = temp.path();
  struct Case {
    std::string content, want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/f";
    std::ofstream(path, std::ios::binary) << c.content;
    auto got = FileDigest(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = FileDigest(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist()));
}

TEST(BuildDigest, OncePerProcessAndOfThisProgram) {
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, BuildDigest));
  auto first = BuildDigest();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *first);
  }
  auto direct = FileDigest("/proc/self/exe");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *first);
}

}  // namespace
}  // namespace tolv::version
