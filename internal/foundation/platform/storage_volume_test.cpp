/*
 * Checks the magic-number and file-name rules from tables, and the volume, mount, link and rename
 * calls against the real file system in a temporary folder made for each test. An Error converts
 * to true when it holds a failure, so EXPECT_FALSE around a call that returns one means the call
 * succeeded. The folder tests need a temporary folder on a volume that counts as local.
 */
#include "internal/foundation/platform/storage_volume.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"

namespace tolv::platform {
namespace {

using testing::TempDirTest;

TEST(StorageVolume, KindsOfFileSystems) {
  // The two SMB numbers are unsigned before the cast, so with a 64-bit long 0xFF534D42 stays the
  // positive 4283649346 instead of being sign-extended.
  struct Case {
    long magic;
    VolumeKind kind;
  } cases[] = {
      {EXT4_SUPER_MAGIC, VolumeKind::kLocal},   {TMPFS_MAGIC, VolumeKind::kLocal},
      {XFS_SUPER_MAGIC, VolumeKind::kLocal},    {BTRFS_SUPER_MAGIC, VolumeKind::kLocal},
      {OVERLAYFS_SUPER_MAGIC, VolumeKind::kLocal}, {F2FS_SUPER_MAGIC, VolumeKind::kLocal},
      {0x2fc12fc1 /* zfs */, VolumeKind::kLocal},
      {NFS_SUPER_MAGIC, VolumeKind::kNetwork},  {0x65735546 /* fuse, sshfs */, VolumeKind::kNetwork},
      {static_cast<long>(0xFF534D42u) /* cifs */, VolumeKind::kNetwork},
      {static_cast<long>(0xFE534D42u) /* smb2 */, VolumeKind::kNetwork},
      {V9FS_MAGIC, VolumeKind::kNetwork},       {AFS_SUPER_MAGIC, VolumeKind::kNetwork},
      {0x00C36400 /* ceph */, VolumeKind::kNetwork},
      {MSDOS_SUPER_MAGIC, VolumeKind::kLimited}, {EXFAT_SUPER_MAGIC, VolumeKind::kLimited},
      {ISOFS_SUPER_MAGIC, VolumeKind::kLimited}, {SQUASHFS_MAGIC, VolumeKind::kLimited},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeKindOf(c.magic), c.kind) << std::hex << c.magic;
}

class StorageVolumeTest : public TempDirTest {};

TEST_F(StorageVolumeTest, TheTestsFolderIsALocalVolume) {
  EXPECT_FALSE(LocalStorageVolume(dir_)) << LocalStorageVolume(dir_).message();
  // A relative path is refused with the same text as a network volume.
  EXPECT_EQ(LocalStorageVolume("relative/dir").message(), "请使用本地磁盘上的文件夹");
  EXPECT_TRUE(LocalStorageVolume(dir_ + "/missing"));
}

TEST_F(StorageVolumeTest, MountRoots) {
  // The fallback given to value_or is the wrong answer in each case, so an error fails the test
  // just as a wrong result would.
  EXPECT_TRUE(StorageMountRoot("/").value_or(false));
  EXPECT_TRUE(StorageMountRoot("/proc").value_or(false));
  // A plain subfolder shares its parent's device, which is what makes it no mount point.
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  EXPECT_FALSE(StorageMountRoot(dir_ + "/sub").value_or(true));
  EXPECT_FALSE(StorageMountRoot(dir_ + "/missing").has_value());
}

TEST_F(StorageVolumeTest, StorageLinkHoldsTheAbsoluteTarget) {
  // The target is never created: a link may dangle.
  ASSERT_FALSE(LinkStorage(dir_ + "/link", dir_ + "/target"));
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink((dir_ + "/link").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), dir_ + "/target");

  // The slash and 4095 letters make 4096 bytes, the shortest length that is refused.
  std::string too_long = "/" + std::string(4095, 'x');
  EXPECT_EQ(LinkStorage(dir_ + "/long", too_long).message(), "存储路径过长");
  // Exists uses lstat, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(testing::Exists(dir_ + "/long"));
  // An existing entry is never replaced.
  EXPECT_TRUE(LinkStorage(dir_ + "/link", dir_ + "/other"));
}

TEST_F(StorageVolumeTest, RenameReplaces) {
  testing::WriteFile(dir_ + "/a", "new", 0600);
  testing::WriteFile(dir_ + "/b", "old", 0600);
  ASSERT_FALSE(RenameStorage(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(testing::ReadFile(dir_ + "/b"), "new");
  EXPECT_FALSE(testing::Exists(dir_ + "/a"));
  // The first rename consumed the source, so repeating it must fail.
  EXPECT_TRUE(RenameStorage(dir_ + "/a", dir_ + "/b"));
}

TEST(StorageVolume, VirtualDiskFilesStayDense) {
  for (const char* name : {"disk.vhd", "x.VHDX", "a.avhd", "b.AvHdX"}) EXPECT_TRUE(DenseStorageFile(name)) << name;
  // Only the last extension counts: "vhdx" has no dot before it, and "a.vhdx.tmp" ends in another
  // one.
  for (const char* name : {"disk", "diffdisk", "x.qcow2", "vhdx", "a.vhdx.tmp"}) EXPECT_FALSE(DenseStorageFile(name)) << name;
}

}  // namespace
}  // namespace tolv::platform
