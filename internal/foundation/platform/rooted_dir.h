// A directory that confines every open below it.
//
// A RootedDir holds the descriptor of one folder and the folder's final path.
// Every open below it is one openat2 call from that descriptor, so "..",
// absolute names and links can never lead out of the folder; how links inside
// are treated is chosen per call. Changes act on an opened parent directory and
// one entry name (the *at calls), and on opened descriptors. Nothing here ever
// opens by a full path, and there is no fallback when openat2 is missing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/foundation/base/error.h"
#include "internal/foundation/platform/fd.h"

namespace tolv::platform {

// How a path below the folder is resolved.
enum class Resolve {
  // Stays below the folder; links are followed while they stay inside (an
  // absolute link target counts as leaving). Leaving fails with EXDEV.
  kBeneath,
  // Stays below the folder and meets no link or mount point on the way, nor
  // as the last component. A link, a mount point or a way out fails with
  // EACCES.
  kNoLinks,
  // Resolves as if the folder were "/": ".." at the top and absolute link
  // targets stay inside.
  kInRoot,
};

// The identity of a file: its device and inode numbers.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
inline FileId IdOf(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Free space of a file system in 4096-byte units.
struct Space {
  static constexpr uint64_t kBlockSize = 4096;
  uint64_t total_blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t avail_blocks = 0;  // available to this user
};

// One openat2 call with the given open flags, mode and RESOLVE_* flags; O_CLOEXEC
// is always added. A path holding a NUL byte fails with EINVAL before any system
// call. EAGAIN (a rename raced the lookup) is retried a few times. The error
// carries the errno (ENOSYS when the kernel has no openat2).
base::Result<UniqueFd> OpenAt2(int dirfd, std::string_view path, uint64_t flags, uint64_t mode,
                               uint64_t resolve);

// fstat as a result.
base::Result<struct stat> Fstat(int fd);

// The names in the opened folder dirfd, without "." and "..", in byte order.
// dirfd stays open; its read position is shared and is rewound first.
base::Result<std::vector<std::string>> ListNamesAt(int dirfd);

// The path a descriptor refers to, read from /proc/self/fd.
base::Result<std::string> FdPath(int fd);

// Reopens the inode behind `fd` (usually an O_PATH descriptor) with the given
// access flags (O_RDONLY, O_WRONLY, O_RDWR, plus O_APPEND, O_DIRECTORY,
// O_TRUNC). The new descriptor refers to the same inode whatever happens to the
// names meanwhile.
base::Result<UniqueFd> Reopen(int fd, int flags);

// The changes, each on an opened parent directory and one entry name. The
// errors carry the errno.
base::Error UnlinkAt(int dirfd, std::string_view name, bool directory);
base::Error MkdirAt(int dirfd, std::string_view name, mode_t mode);
// renameat2; with `noreplace` an existing target fails with EEXIST.
base::Error RenameAt(int olddir, std::string_view oldname, int newdir, std::string_view newname,
                     bool noreplace);
// A hard link to the entry itself (a link is never followed).
base::Error LinkAt(int olddir, std::string_view oldname, int newdir, std::string_view newname);
// The target text of the link `fd` was opened on (O_PATH | O_NOFOLLOW).
base::Result<std::string> ReadLinkFd(int fd);

// Changes on an opened descriptor; an O_PATH descriptor works too.
base::Error Truncate(int fd, uint64_t size);
base::Error Chmod(int fd, mode_t mode);
// Access and modification times in whole seconds since 1970.
base::Error SetTimes(int fd, int64_t atime, int64_t mtime);
base::Error Sync(int fd);

class RootedDir {
 public:
  RootedDir() = default;
  RootedDir(RootedDir&&) noexcept = default;
  RootedDir& operator=(RootedDir&&) noexcept = default;

  // Opens the folder at `path`; links in the path itself are followed, and
  // the folder is then known by its final path. Fails with ENOSYS when the
  // kernel has no openat2 and with EACCES when /proc is missing.
  static base::Result<RootedDir> Open(const std::string& path);
  // Opens an absolute, clean folder other than "/" from "/" without following
  // any link on the way (mount points are allowed). Anything else fails with
  // EACCES.
  static base::Result<RootedDir> OpenNoLinks(const std::string& path);

  int fd() const { return fd_.get(); }
  // The path as given to Open.
  const std::string& path() const { return path_; }
  // The folder's final path ("/..." without a trailing slash, except "/").
  const std::string& final_path() const { return final_; }
  bool is_open() const { return static_cast<bool>(fd_); }
  base::Error Close() {
    proc_fd_.reset();
    return fd_.Close();
  }

  // Opens `rel` ("." for the folder itself) relative to `dirfd` (-1 for the
  // folder) as an O_PATH descriptor. With `nofollow` a final link is opened
  // itself.
  base::Result<UniqueFd> OpenPath(int dirfd, std::string_view rel, Resolve how,
                                  bool nofollow) const;

  // Reopens the inode behind `fd` as the free Reopen does, through the
  // descriptor table this folder keeps open.
  base::Result<UniqueFd> Reopen(int fd, int flags) const;

  // Opens `rel` for reading: the type is learned first (O_PATH, then fstat)
  // and only a regular file or a directory is reopened; anything else
  // fails with EACCES without ever being opened for I/O. `st` receives the
  // status.
  base::Result<UniqueFd> OpenRead(int dirfd, std::string_view rel, Resolve how,
                                  struct stat* st) const;

  // Opens the directory that holds the last component of `rel` (resolved
  // with `how`) and returns it with the entry name. "." and paths whose
  // components are empty, "." or ".." fail with EACCES.
  base::Result<std::pair<UniqueFd, std::string>> OpenParent(std::string_view rel,
                                                            Resolve how) const;

  // Opens the entry `name` of the opened directory `parent` for writing, never
  // following a link. `flags` holds the access mode (O_WRONLY or O_RDWR) and
  // any of O_APPEND, O_CREAT, O_EXCL (truncation is the caller's, after its
  // own checks); `mode` applies only when the
  // file is created. An existing entry that is not a regular file fails with
  // EACCES (EISDIR for a directory) and is never opened for I/O. `st`
  // receives the status of the opened file, `created` whether this call made
  // it (a new file is empty).
  base::Result<UniqueFd> OpenWrite(int parent, std::string_view name, int flags, mode_t mode,
                                   struct stat* st, bool* created = nullptr) const;

  // Creates the regular file `rel`, a path of plain names below the folder
  // (no empty, "." or ".." component), with one openat2 from the folder that
  // meets no link or mount point on the way. `flags` holds the access mode
  // and O_APPEND; `mode` is the new file's mode under the umask. An existing
  // name fails with EEXIST and nothing is opened; other failures keep their
  // errno (a link or mount point on the way gives EACCES). `st` receives the
  // status of the new, empty file.
  base::Result<UniqueFd> CreateNew(std::string_view rel, int flags, mode_t mode,
                                   struct stat* st) const;

  // The folder-relative path ("." for the folder) of an opened descriptor,
  // from its /proc/self/fd link; EACCES when it lies outside the folder.
  base::Result<std::string> RelOf(int fd) const;

  // Free space of the folder's file system.
  base::Result<Space> FreeSpace() const;

 private:
  static base::Result<RootedDir> Finish(std::string path, UniqueFd fd);
  // OpenPath that also gives the status of what it opened when `st` is set.
  base::Result<UniqueFd> OpenPathStat(int dirfd, std::string_view rel, Resolve how, bool nofollow,
                                      struct stat* st) const;

  UniqueFd fd_;
  // /proc/self/fd of the process that opened the folder; containment checks
  // and reopens read single entries of it.
  UniqueFd proc_fd_;
  std::string path_;
  std::string final_;
};

}  // namespace tolv::platform
