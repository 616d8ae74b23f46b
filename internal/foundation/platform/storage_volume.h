// The file-system facilities of the environment storage: whether a folder
// lies on a suitable local volume, whether a path is a mount point, the
// storage link (a symbolic link holding the absolute target), the durable
// rename, and which files are written dense instead of sparse.
#pragma once

#include <string>
#include <string_view>

#include "internal/foundation/base/error.h"

namespace tolv::platform {

// The file-system kinds the storage rules tell apart.
enum class VolumeKind {
  kLocal,     // a local file system with Unix permissions and sparse files
  kNetwork,   // NFS, SMB/CIFS, 9p, AFS, Ceph, FUSE (sshfs among them)
  kLimited,   // no Unix permissions or no sparse files: FAT, exFAT, ISO 9660, squashfs
};

// The kind of a statfs f_type magic number.
VolumeKind VolumeKindOf(long fs_type);

// The kind of the volume that holds the existing path.
base::Result<VolumeKind> VolumeKindOfPath(const std::string& path);

// Refuses a folder that is not absolute or lies on a network file system
// ("请使用本地磁盘上的文件夹"), or on one without private permissions or
// sparse files ("请使用支持私有文件权限和稀疏磁盘的本地卷，例如 ext4"). The
// folder must exist.
base::Error LocalStorageVolume(const std::string& folder);

// Whether the existing path is a mount point: "/" or a folder whose device
// differs from its parent's.
base::Result<bool> StorageMountRoot(const std::string& path);

// Creates the storage link at link_path: a symbolic link whose content is
// target (absolute). A target of 4096 bytes or more fails with "存储路径过长"
// before anything is created.
base::Error LinkStorage(const std::string& link_path, const std::string& target);

// rename(2) over any existing destination, then fsync of the destination's
// directory.
base::Error RenameStorage(const std::string& from, const std::string& to);

// Whether a file of this name is written dense (virtual-disk formats that
// must not hold holes: .vhd, .vhdx, .avhd, .avhdx, any letter case).
bool DenseStorageFile(std::string_view name);

}  // namespace tolv::platform
