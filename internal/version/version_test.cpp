#include "internal/version/version.h"
#include "internal/platform/private_files.h"
#include "internal/platform/test_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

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

// Writes (or overwrites in place) a file.
void WriteContent(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CachedFileDigest, ListedKeyAnswersAndAnyChangeHashesAgain) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string file = temp.path() + "/program";
  const std::string cache = temp.path() + "/cache/tolv/build-digest";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  WriteContent(file, "abc");

  // First use: hashed, and the cache made (a private file in a new folder).
  auto first = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, abc);
  ASSERT_FALSE(platform::CheckPrivateFile(cache));
  const std::string line = ReadAll(cache);
  ASSERT_EQ(line.size(), line.find(' ' + abc + '\n') + 66) << line;

  // A listed key is answered from the cache without reading the file: a
  // forged digest under the same key shows which one was used.
  const std::string forged(64, 'e');
  ASSERT_FALSE(platform::WritePrivateFile(
      cache, line.substr(0, line.size() - 65) + forged + "\n"));
  auto listed = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, forged);

  // A write changes the key: the file is hashed again and the new digest
  // listed first, the old entry kept after it.
  WriteContent(file, "abd");
  auto changed = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  const std::string two = ReadAll(cache);
  EXPECT_NE(two.find(*changed + "\n"), std::string::npos);
  EXPECT_LT(two.find(*changed), two.find(forged));

  // A replaced file (another inode) is hashed too.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".old").c_str()), 0);
  WriteContent(file, "abc");
  auto replaced = CachedFileDigest(file, cache, 0);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, abc);
}

TEST(CachedFileDigest, UnusableCachesAreIgnored) {
  platform::testing::TempDir temp("tolv-version");
  ASSERT_TRUE(temp);
  const std::string file = temp.path() + "/program";
  const std::string cache = temp.path() + "/build-digest";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  WriteContent(file, "abc");
  ASSERT_TRUE(CachedFileDigest(file, cache, 0));
  const std::string line = ReadAll(cache);
  const std::string key = line.substr(0, line.size() - 65);
  const std::string forged(64, 'e');

  struct Case {
    std::string name, content;
    mode_t mode;
  };
  const Case cases[] = {
      {"readable by others", key + forged + "\n", 0644},
      {"digest in upper case", key + std::string(64, 'E') + "\n", 0600},
      {"digest too short", key + forged.substr(1) + "\n", 0600},
      {"line without its end", key + forged, 0600},
      {"too long", std::string(5000, '\n') + key + forged + "\n", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(cache.c_str()), 0);
    std::ofstream(cache, std::ios::binary) << c.content;
    ASSERT_EQ(::chmod(cache.c_str(), c.mode), 0);
    auto got = CachedFileDigest(file, cache, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, abc);
  }

  // A file changed within the settle time is hashed but not listed.
  const std::string fresh_cache = temp.path() + "/fresh";
  WriteContent(file, "abd");
  ASSERT_TRUE(CachedFileDigest(file, fresh_cache, 3'000'000'000));
  EXPECT_FALSE(std::filesystem::exists(fresh_cache));
  // Without a cache path nothing is written either.
  auto plain = CachedFileDigest(file, "", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  auto missing = CachedFileDigest(temp.path() + "/missing", cache, 0);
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
