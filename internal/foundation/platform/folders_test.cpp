/*
 * Checks membership in the system directory list, the network type numbers, and the live statfs
 * lookup on one existing and one missing folder.
 */
#include "internal/foundation/platform/folders.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

TEST(FoldersTest, SystemDirectories) {
  auto dirs = SystemDirectories();
  for (std::string_view d : {"/etc", "/usr", "/var", "/run", "/libx32", "/boot"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
  }
  // Places users keep their work are not system directories.
  for (std::string_view d : {"/home", "/tmp", "/root", "/srv", "/mnt", "/"}) {
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), d), dirs.end()) << d;
  }
}

TEST(FoldersTest, NetworkShares) {
  EXPECT_TRUE(IsNetworkFileSystemType(0x6969));
  EXPECT_TRUE(IsNetworkFileSystemType(0xFF534D42));
  EXPECT_TRUE(IsNetworkFileSystemType(0xFE534D42));
  EXPECT_TRUE(IsNetworkFileSystemType(0x517B));
  EXPECT_FALSE(IsNetworkFileSystemType(0xEF53));      // ext4
  EXPECT_FALSE(IsNetworkFileSystemType(0x01021994));  // tmpfs
  // /proc is a kernel file system, so the result does not depend on which disk the test machine
  // uses.
  auto tmp = OnNetworkShare("/proc");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_FALSE(*tmp);
  // The failed statfs must come back as an error and not as false.
  EXPECT_FALSE(OnNetworkShare("/no/such/folder").has_value());
}

}  // namespace
}  // namespace tolv::platform
