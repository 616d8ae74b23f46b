/*
 * Classifies the file system under a path by its statfs type and builds storage checks on that.
 * VolumeKindOfPath feeds VolumeKindOf, and LocalStorageVolume turns the kind into a refusal
 * message or success. The remaining helpers find mount points, link and rename storage, and
 * recognise disk image names.
 */
#include "internal/foundation/platform/storage_volume.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::platform {
namespace {

// Magic numbers that linux/magic.h does not carry everywhere.
constexpr long kFuseMagic = 0x65735546;
// Written as unsigned before the cast so that a 64-bit long holds the positive value, matching the
// 32-bit conversion in VolumeKindOfPath.
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42u);
constexpr long kCifsMagic = static_cast<long>(0xFF534D42u);
constexpr long kCephMagic = 0x00C36400;
constexpr long kAfsMagic = 0x5346414F;
constexpr long kKafsMagic = 0x6B414653;
constexpr long kV9fsMagic = 0x01021997;
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kMsdosMagic = 0x4d44;
constexpr long kNtfsMagic = 0x5346544e;  // the kernel's own ntfs/ntfs3
constexpr long kIsoMagic = 0x9660;
constexpr long kSquashMagic = 0x73717368;
constexpr long kUdfMagic = 0x15013346;

}  // namespace

VolumeKind VolumeKindOf(long fs_type) {
  switch (fs_type) {
    case kFuseMagic:
    case kSmb2Magic:
    case kCifsMagic:
    case kCephMagic:
    case kAfsMagic:
    case kKafsMagic:
    case kV9fsMagic:
    case kNfsMagic:
    case kSmbMagic:
      return VolumeKind::kNetwork;
    case kExfatMagic:
    case kMsdosMagic:
    case kNtfsMagic:
    case kIsoMagic:
    case kSquashMagic:
    case kUdfMagic:
      return VolumeKind::kLimited;
    // A type not listed above counts as local, so a new network or limited file system has to be
    // added explicitly.
    default:
      return VolumeKind::kLocal;
  }
}

base::Result<VolumeKind> VolumeKindOfPath(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return base::Fail(base::PathErr("statfs", path, errno));
  // f_type is unsigned on some ABIs; compare its 32 bits.
  return VolumeKindOf(static_cast<long>(static_cast<uint32_t>(fs.f_type)));
}

base::Error LocalStorageVolume(const std::string& folder) {
  if (!folder.starts_with('/')) return base::Error::New("请使用本地磁盘上的文件夹");
  auto kind = VolumeKindOfPath(folder);
  if (!kind) return kind.error();
  switch (*kind) {
    case VolumeKind::kNetwork:
      return base::Error::New("请使用本地磁盘上的文件夹");
    case VolumeKind::kLimited:
      return base::Error::New("请使用支持私有文件权限和稀疏磁盘的本地卷，例如 ext4");
    case VolumeKind::kLocal:
      break;
  }
  return {};
}

base::Result<bool> StorageMountRoot(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  std::string parent = DirOf(path);
  // The root has no parent to compare with and counts as a mount root.
  if (path == "/" || parent == path) return true;
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return base::Fail(base::PathErr("stat", parent, errno));
  // A directory on another device than its parent is where a volume is mounted.
  return st.st_dev != up.st_dev;
}

base::Error LinkStorage(const std::string& link_path, const std::string& target) {
  if (target.size() >= 4096) return base::Error::New("存储路径过长");
  if (::symlink(target.c_str(), link_path.c_str()) != 0) {
    return base::PathErr("symlink", link_path, errno);
  }
  return {};
}

base::Error RenameStorage(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathErr("rename", from, errno);
  // A failure here comes after the rename has taken effect, so an error does not mean that the old
  // name still exists.
  return SyncDir(DirOf(to));
}

bool DenseStorageFile(std::string_view name) {
  // Only the last extension counts, in any letter case: "disk.VHDX" matches and "disk.vhd.bak"
  // does not.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::AsciiLower(name.substr(dot));
  return ext == ".vhd" || ext == ".vhdx" || ext == ".avhd" || ext == ".avhdx";
}

}  // namespace tolv::platform
