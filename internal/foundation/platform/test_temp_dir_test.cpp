/*
 * Follows the ownership of a temporary directory through scope end, explicit removal and moves.
 * Each test copies the path while the object still holds it, because Remove and a move both empty
 * it, and then asks the file system whether the directory is there.
 */
#include "internal/foundation/platform/test_temp_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform::testing {
namespace {

TEST(TempDir, MakesAPrivateDirectoryInTheTemporaryFolderAndRemovesItWithItsContents) {
  std::string path;
  {
    TempDir dir("tolv-tempdir");
    ASSERT_TRUE(dir);
    path = dir.path();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(path.rfind(platform::TempDir() + "/tolv-tempdir-", 0), 0u) << path;
    EXPECT_EQ(ModeOf(path), 0700);
    EXPECT_EQ(dir.Path("a"), path + "/a");
    // A tree the owner cannot write into is removed too.
    ASSERT_EQ(::mkdir(dir.Path("locked").c_str(), 0700), 0);
    std::ofstream(dir.Path("locked/file")) << "x";
    // Mode 0500 denies writing, so for an ordinary user the file inside cannot be unlinked until
    // the mode is changed back.
    ASSERT_EQ(::chmod(dir.Path("locked").c_str(), 0500), 0);
  }
  EXPECT_FALSE(Exists(path));
}

TEST(TempDir, EachIsNew) {
  // Both use the same prefix and parent, so only the random characters tell them apart.
  TempDir a, b;
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.path(), b.path());
}

TEST(TempDir, RemoveRemovesNowAndOnce) {
  TempDir dir;
  ASSERT_TRUE(dir);
  const std::string path = dir.path();
  EXPECT_FALSE(dir.Remove());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(dir);
  EXPECT_EQ(dir.path(), "");
  EXPECT_FALSE(dir.Remove());  // nothing left to remove
}

TEST(TempDir, AMovedDirectoryBelongsToItsNewOwner) {
  TempDir first;
  ASSERT_TRUE(first);
  const std::string path = first.path();
  TempDir second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(second.path(), path);
  {
    TempDir third;
    const std::string third_path = third.path();
    third = std::move(second);  // the directory third held goes
    EXPECT_FALSE(Exists(third_path));
    EXPECT_EQ(third.path(), path);
    EXPECT_TRUE(Exists(path));
  }
  // The directory made for first goes with third, its last owner, while second is still in scope
  // but empty.
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace tolv::platform::testing
