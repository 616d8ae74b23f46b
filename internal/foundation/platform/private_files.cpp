#include "internal/foundation/platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"

namespace tolv::platform {

using base::Error;
using base::PathErr;
using base::SysErr;

const Error& ErrNotRealDir() {
  return base::Sentinel<ErrNotRealDir>("private storage must be a real directory");
}
const Error& ErrNotRegular() {
  return base::Sentinel<ErrNotRegular>("private record must be a regular file");
}
const Error& ErrNotOwned() {
  return base::Sentinel<ErrNotOwned>("private record is not owned by the current user");
}
const Error& ErrNoAccessRestriction() {
  return base::Sentinel<ErrNoAccessRestriction>("private record has no usable access restriction");
}
const Error& ErrUnsupportedRule() {
  return base::Sentinel<ErrUnsupportedRule>("private record has an unsupported access rule");
}
const Error& ErrAccessibleToOthers() {
  return base::Sentinel<ErrAccessibleToOthers>("private record is accessible to other users");
}

namespace {

constexpr const char* kAclAccess = "system.posix_acl_access";
constexpr const char* kAclDefault = "system.posix_acl_default";
// The stored ACL: a 4-byte version header, then 8 bytes per entry. The three
// base entries (owner, group, other) only mirror the mode bits.
constexpr ssize_t kAclHeader = 4;
constexpr ssize_t kAclEntry = 8;
constexpr ssize_t kAclBaseEntries = 3;

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool NoAttr(int err) { return err == ENODATA || err == EOPNOTSUPP; }

// Whether the access ACL holds entries beyond the base three. An O_PATH
// descriptor refuses f*xattr calls; its /proc link reaches the same inode.
base::Result<bool> HasExtendedAcl(int fd) {
  ssize_t n = fgetxattr(fd, kAclAccess, nullptr, 0);
  if (n < 0 && errno == EBADF) n = getxattr(ProcFdPath(fd).c_str(), kAclAccess, nullptr, 0);
  if (n < 0) {
    if (NoAttr(errno)) return false;
    return base::Fail(SysErr("getxattr", errno));
  }
  return (n - kAclHeader) / kAclEntry > kAclBaseEntries;
}

base::Result<bool> HasExtendedAclPath(const std::string& path) {
  ssize_t n = lgetxattr(path.c_str(), kAclAccess, nullptr, 0);
  if (n < 0) {
    if (NoAttr(errno)) return false;
    return base::Fail(PathErr("lgetxattr", path, errno));
  }
  return (n - kAclHeader) / kAclEntry > kAclBaseEntries;
}

// The owner and access rules shared by files and directories; the type was
// checked by the caller.
Error CheckRules(const struct stat& st, const base::Result<bool>& extended_acl) {
  if (st.st_uid != geteuid()) return ErrNotOwned();
  if (!extended_acl) return extended_acl.error();
  if (*extended_acl) return ErrUnsupportedRule();
  if ((st.st_mode & 077) != 0) return ErrAccessibleToOthers();
  return {};
}

Error RemoveXattr(int fd, const char* name) {
  int rc = fremovexattr(fd, name);
  if (rc != 0 && errno == EBADF) rc = removexattr(ProcFdPath(fd).c_str(), name);
  if (rc != 0 && !NoAttr(errno)) return SysErr("removexattr", errno);
  return {};
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Trailing slashes make the kernel follow a final symbolic link; drop them.
std::string TrimSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  std::string trimmed = TrimSlashes(path);
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, code);
  }
  return {};
}

Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

constexpr const char* kWritePrefix = ".tolv-write-";
constexpr const char* kCreateInfix = ".tmp-";

// "<pid>-<start token>-": ties a temporary file's name to the process that
// writes it. Read once per process (a forked child reads its own).
std::string WriterTag() {
  static std::mutex mu;
  static pid_t cached_pid = 0;
  static std::string cached;
  const pid_t pid = ::getpid();
  std::lock_guard lock(mu);
  if (cached_pid != pid) {
    auto start = ProcessStartToken(pid);
    cached = std::to_string(pid) + "-" + std::to_string(start ? *start : 0) + "-";
    cached_pid = pid;
  }
  return cached;
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new file "<dir>/<name(target)>" (never an existing one); a taken
// name is asked for again.
base::Result<TempFile> CreateNamedTemp(const std::string& dir, const std::string& target,
                                       const std::function<std::string(std::string_view)>& name) {
  const std::string base = BaseOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = Join(dir, name(base));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return base::Fail(PathErr("open", path, errno));
  }
  return base::Fail(PathErr("createtemp", Join(dir, name(base)), EEXIST));
}

// Creates a new file "<dir>/<prefix><pid>-<start>-<random>" (never an
// existing one).
base::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) {
  const std::string tagged = prefix + WriterTag();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto r = RandomUint32();
    if (!r) return base::Fail(r.error());
    std::string path = Join(dir, tagged + std::to_string(*r));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return base::Fail(PathErr("open", path, errno));
  }
  return base::Fail(PathErr("createtemp", Join(dir, tagged + "*"), EEXIST));
}

// Protects, writes and (when durable) syncs a fresh file; name is used in
// errors.
Error Fill(int fd, std::string_view bytes, const std::string& name, bool durable) {
  Error err = ProtectPrivate(fd, false);
  if (!err) err = WriteAll(fd, bytes, name);
  if (!err && durable && ::fsync(fd) != 0) err = PathErr("sync", name, errno);
  return err;
}

// Fill, then close; the first error wins and a close error counts only when
// all else succeeded.
Error FillTemp(TempFile& tmp, std::string_view bytes, bool durable) {
  Error err = Fill(tmp.fd.get(), bytes, tmp.path, durable);
  Error close_err = tmp.fd.Close();
  if (!err && close_err) err = PathErr("close", tmp.path, base::ErrnoOf(close_err));
  return err;
}

// An unnamed file in dir, or nothing when the file system cannot make one
// (the caller then uses a named temporary file).
base::Result<std::optional<UniqueFd>> OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
  switch (errno) {
    case EOPNOTSUPP:
    case EISDIR:  // kernels without O_TMPFILE read it as O_DIRECTORY
    case EINVAL:
      return std::optional<UniqueFd>();
    default:
      return base::Fail(PathErr("open", dir, errno));
  }
}

// Gives the unnamed file fd the name path. errno tells why it failed.
bool LinkUnnamed(int fd, const std::string& path) {
  // Through /proc, which needs no privilege; AT_EMPTY_PATH would.
  if (::linkat(AT_FDCWD, ProcFdPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno != ENOENT) return false;
  // No /proc mounted: the privileged way may still work.
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// Whether a failed LinkUnnamed means that this way is not available here
// (rather than a failure to report).
bool LinkUnavailable(int code) {
  return code == ENOENT || code == EPERM || code == EOPNOTSUPP || code == EXDEV || code == EMLINK ||
         code == EACCES;
}

Error RenameErr(const std::string& from, const std::string& to, int code) {
  return PathErr("rename", from + " " + to, code);
}

// Removes `name` below parent (AT_FDCWD for a plain path); `full` names it in
// errors. Directories are emptied first; links are removed, never followed.
Error RemoveAt(int parent, const char* name, const std::string& full) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};
  int unlink_code = errno;
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return PathErr("unlinkat", full, unlink_code);
  }
  if (!S_ISDIR(st.st_mode)) return PathErr("unlinkat", full, unlink_code);

  Error first;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    first = PathErr("openat", full, errno);
  } else if (DIR* d = ::fdopendir(fd); d == nullptr) {
    first = PathErr("fdopendir", full, errno);
    ::close(fd);
  } else {
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) first = PathErr("readdirent", full, errno);
    for (const std::string& n : names) {
      Error err = RemoveAt(::dirfd(d), n.c_str(), Join(full, n));
      if (err && !first) first = err;
    }
    ::closedir(d);
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return first;
  if (first) return first;
  return PathErr("unlinkat", full, errno);
}

Error MakeEntryWritable(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    Error first;
    if ((st.st_mode & 0700) != 0700) {
      if (::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) !=
              0 &&
          errno != ENOENT) {
        first = PathErr("chmod", path, errno);
      }
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || first) return first;
      return PathErr("open", path, errno);
    }
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int code = errno;
      ::close(fd);
      return first ? first : PathErr("fdopendir", path, code);
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int read_code = errno;
    ::closedir(d);
    if (read_code != 0) return first ? first : PathErr("readdirent", path, read_code);
    for (const std::string& n : names) {
      std::string child = Join(path, n);
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) {
        if (errno != ENOENT && !first) first = PathErr("lstat", child, errno);
        continue;
      }
      Error err = MakeEntryWritable(child, cst);
      if (err && !first) first = err;
    }
    return first;
  }
  if ((st.st_mode & 0200) == 0) {
    if (::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | 0200, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOENT) {
      return PathErr("chmod", path, errno);
    }
  }
  return {};
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Error EnsurePrivateDir(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0700)) return err;
  std::string path = TrimSlashes(dir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return ErrNotRealDir();
  int raw = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return ErrNotRealDir();
    return PathErr("open", dir, errno);
  }
  UniqueFd fd(raw);
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0) return PathErr("fstat", dir, errno);
  // Swapped between the two looks: refuse rather than protect something else.
  if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return ErrNotRealDir();
  if (Error err = ProtectPrivate(fd.get(), true)) return PathErr("protect", dir, err);
  return {};
}

Error CheckPrivateFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular();
  return CheckRules(st, HasExtendedAclPath(path));
}

Error CheckPrivateDir(const std::string& path) {
  std::string p = TrimSlashes(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return PathErr("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return ErrNotRealDir();
  return CheckRules(st, HasExtendedAclPath(p));
}

Error CheckPrivateFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysErr("fstat", errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular();
  return CheckRules(st, HasExtendedAcl(fd));
}

Error ProtectPrivate(int fd, bool directory) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysErr("fstat", errno);
  uid_t self = geteuid();
  if (st.st_uid != self) {
    int rc = ::fchown(fd, self, static_cast<gid_t>(-1));
    if (rc != 0 && errno == EBADF)
      rc = ::chown(ProcFdPath(fd).c_str(), self, static_cast<gid_t>(-1));
    if (rc != 0) return SysErr("chown", errno);
  }
  // The ACL goes first: while one exists, chmod sets its mask rather than
  // the group bits.
  if (Error err = RemoveXattr(fd, kAclAccess)) return err;
  if (directory) {
    if (Error err = RemoveXattr(fd, kAclDefault)) return err;
  }
  mode_t mode = directory ? 0700 : 0600;
  int rc = ::fchmod(fd, mode);
  if (rc != 0 && errno == EBADF) rc = ::chmod(ProcFdPath(fd).c_str(), mode);
  if (rc != 0) return SysErr("chmod", errno);
  return {};
}

Error ProtectPrivatePath(const std::string& path, bool directory) {
  std::string p = TrimSlashes(path);
  int raw = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return PathErr("open", path, errno);
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathErr("fstat", path, errno);
  if (directory && !S_ISDIR(st.st_mode)) return ErrNotRealDir();
  if (!directory && !S_ISREG(st.st_mode)) return ErrNotRegular();
  if (Error err = ProtectPrivate(fd.get(), directory)) return PathErr("protect", path, err);
  return {};
}

Error ProtectPrivateSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathErr("lstat", path, errno);
  if (!S_ISSOCK(st.st_mode)) return PathErr("protect", path, base::Error::New("not a socket"));
  if (st.st_uid != ::geteuid()) return ErrNotOwned();
  if (::chmod(path.c_str(), 0600) != 0) return PathErr("chmod", path, errno);
  return {};
}

base::Result<UniqueFd> OpenPrivate(const std::string& path, int flags) {
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  const bool nonblock = (flags & O_NONBLOCK) != 0;
  // Truncation waits until the file is known to be ours; O_NONBLOCK keeps a
  // FIFO from blocking the open before it can be refused.
  const int base_flags =
      (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!exclusive) {
      int raw = ::open(path.c_str(), base_flags);
      if (raw >= 0) {
        UniqueFd fd(raw);
        if (Error err = CheckPrivateFd(fd.get())) return base::Fail(err);
        if (!nonblock) {
          int fl = ::fcntl(fd.get(), F_GETFL);
          if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
            return base::Fail(PathErr("fcntl", path, errno));
          }
        }
        if (truncate && ::ftruncate(fd.get(), 0) != 0) {
          return base::Fail(PathErr("truncate", path, errno));
        }
        return fd;
      }
      if (errno == ELOOP) return base::Fail(ErrNotRegular());
      if (errno != ENOENT || !create) return base::Fail(PathErr("open", path, errno));
    }
    int raw = ::open(path.c_str(), base_flags | O_CREAT | O_EXCL, 0600);
    if (raw >= 0) {
      UniqueFd fd(raw);
      if (Error err = ProtectPrivate(fd.get(), false)) {
        ::unlink(path.c_str());
        return base::Fail(PathErr("protect", path, err));
      }
      if (!nonblock) {
        int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
      }
      return fd;
    }
    if (errno != EEXIST || exclusive) return base::Fail(PathErr("open", path, errno));
    // Created by someone else between the two opens: open the existing one.
  }
  return base::Fail(PathErr("open", path, EAGAIN));
}

namespace {

// WritePrivateFile through an unnamed file. Sets *unavailable (and returns no
// error) when the file system cannot do it; nothing has been touched then.
Error WriteUnnamed(const std::string& dir, const std::string& path, std::string_view bytes,
                   const WriteOptions& opts, bool* unavailable) {
  auto unnamed = OpenUnnamed(dir);
  if (!unnamed) return unnamed.error();
  if (!*unnamed) {
    *unavailable = true;
    return {};
  }
  UniqueFd fd = std::move(**unnamed);
  if (Error err = Fill(fd.get(), bytes, path, opts.durable)) return err;
  // The file is complete: only now does it get a name, for the rename.
  const std::string tagged = std::string(kWritePrefix) + WriterTag();
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    if (opts.temp_name) {
      tmp = Join(dir, opts.temp_name(BaseOf(path)));
    } else {
      auto r = RandomUint32();
      if (!r) return r.error();
      tmp = Join(dir, tagged + std::to_string(*r));
    }
    if (LinkUnnamed(fd.get(), tmp)) break;
    int code = errno;
    if (code == EEXIST && attempt < 10000) continue;
    if (LinkUnavailable(code)) {
      *unavailable = true;
      return {};
    }
    return PathErr("link", tmp, code);
  }
  Error err;
  if (Error close_err = fd.Close()) err = PathErr("close", tmp, base::ErrnoOf(close_err));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = RenameErr(tmp, path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return opts.durable ? SyncDir(dir) : Error();
}

// CreatePrivateFile through an unnamed file, linked straight to path. Sets
// *unavailable as WriteUnnamed does.
Error CreateUnnamed(const std::string& dir, const std::string& path, std::string_view bytes,
                    const WriteOptions& opts, bool* unavailable) {
  auto unnamed = OpenUnnamed(dir);
  if (!unnamed) return unnamed.error();
  if (!*unnamed) {
    *unavailable = true;
    return {};
  }
  UniqueFd fd = std::move(**unnamed);
  if (Error err = Fill(fd.get(), bytes, path, opts.durable)) return err;
  if (!LinkUnnamed(fd.get(), path)) {
    int code = errno;
    if (code != EEXIST && LinkUnavailable(code)) {
      *unavailable = true;
      return {};
    }
    return PathErr("link", path, code);
  }
  Error err;
  if (Error close_err = fd.Close()) err = PathErr("close", path, base::ErrnoOf(close_err));
  if (!err && opts.durable) err = SyncDir(dir);
  return err;
}

}  // namespace

Error WritePrivateFile(const std::string& path, std::string_view bytes, const WriteOptions& opts) {
  std::string dir = DirOf(path);
  if (opts.make_dir_private) {
    if (Error err = EnsurePrivateDir(dir)) return err;
  }
  if (opts.unnamed) {
    bool unavailable = false;
    Error err = WriteUnnamed(dir, path, bytes, opts, &unavailable);
    if (!unavailable) return err;
  }
  auto tmp =
      opts.temp_name ? CreateNamedTemp(dir, path, opts.temp_name) : CreateTemp(dir, kWritePrefix);
  if (!tmp) return tmp.error();
  Error err = FillTemp(*tmp, bytes, opts.durable);
  if (!err && ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    err = RenameErr(tmp->path, path, errno);
  }
  if (err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  return opts.durable ? SyncDir(dir) : Error();
}

Error CreatePrivateFile(const std::string& path, std::string_view bytes, const WriteOptions& opts) {
  std::string dir = DirOf(path);
  if (opts.unnamed) {
    bool unavailable = false;
    Error err = CreateUnnamed(dir, path, bytes, opts, &unavailable);
    if (!unavailable) return err;
  }
  std::string prefix = ".";  // built step by step: g++ 12 warns falsely on "." + string
  prefix += BaseOf(path);
  prefix += kCreateInfix;
  auto tmp = CreateTemp(dir, prefix);
  if (!tmp) return tmp.error();
  if (Error err = FillTemp(*tmp, bytes, opts.durable)) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  auto sync = [&]() { return opts.durable ? SyncDir(dir) : Error(); };
  if (::link(tmp->path.c_str(), path.c_str()) == 0) {
    Error err = sync();
    ::unlink(tmp->path.c_str());
    return err;
  }
  int link_code = errno;
  if (link_code == EEXIST) {
    ::unlink(tmp->path.c_str());
    return PathErr("link", tmp->path + " " + path, link_code);
  }
  // No hard links here: claim the name exclusively, then move the data in.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    Error err = PathErr("open", path, errno);
    ::unlink(tmp->path.c_str());
    return err;
  }
  if (Error err = UniqueFd(raw).Close()) {
    ::unlink(tmp->path.c_str());
    return PathErr("close", path, base::ErrnoOf(err));
  }
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    Error err = RenameErr(tmp->path, path, errno);
    ::unlink(tmp->path.c_str());
    return err;
  }
  return sync();
}

namespace {

// The writer named by "<pid>-<start>-<random>", when the text has that form.
struct Writer {
  int pid = 0;
  uint64_t start = 0;
};

std::optional<Writer> ParseWriter(std::string_view rest) {
  auto number = [&](auto& out) {
    const char* end = rest.data() + rest.size();
    auto [ptr, ec] = std::from_chars(rest.data(), end, out);
    if (ec != std::errc() || ptr == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(ptr - rest.data()));
    return true;
  };
  Writer w;
  uint32_t random = 0;
  if (!number(w.pid) || w.pid <= 0 || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!number(w.start) || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!number(random) || !rest.empty()) return std::nullopt;
  return w;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The part of a temporary file's name after its prefix, or nothing when the
// name is not one of ours.
std::optional<std::string_view> TemporarySuffix(std::string_view name) {
  if (name.starts_with(kWritePrefix)) return name.substr(std::string_view(kWritePrefix).size());
  // "." + target name + ".tmp-" + suffix; the suffix has no ".tmp-" itself.
  if (!name.starts_with('.')) return std::nullopt;
  size_t at = name.rfind(kCreateInfix);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  return name.substr(at + std::string_view(kCreateInfix).size());
}

}  // namespace

Error RemoveStaleTemporaries(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return PathErr("open", dir, errno);
  DIR* d = ::fdopendir(raw);
  if (d == nullptr) {
    int code = errno;
    ::close(raw);
    return PathErr("fdopendir", dir, code);
  }
  std::vector<std::string> names;
  Error first;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (TemporarySuffix(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) first = PathErr("readdirent", dir, errno);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : names) {
    std::string_view suffix = *TemporarySuffix(name);
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !first) first = PathErr("lstat", Join(dir, name), errno);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    bool stale = false;
    if (auto writer = ParseWriter(suffix)) {
      auto start = ProcessStartToken(writer->pid);
      stale = !start || *start != writer->start || !ProcessAlive(writer->pid);
    } else if (AllDigits(suffix)) {
      // The older naming tells nobody's name: old enough means abandoned.
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      stale = now - mtime > std::chrono::minutes(1);
    }
    if (!stale) continue;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT && !first) {
      first = PathErr("remove", Join(dir, name), errno);
    }
  }
  ::closedir(d);
  return first;
}

Error SyncDir(const std::string& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return PathErr("open", dir, errno);
  UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return PathErr("sync", dir, errno);
  return fd.Close();
}

Error MakeTreeWritable(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return PathErr("lstat", path, errno);
  }
  return MakeEntryWritable(path, st);
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string p = TrimSlashes(path);
  return RemoveAt(AT_FDCWD, p.c_str(), path);
}

Error RemoveAllWritable(const std::string& path) {
  if (path.empty()) return {};
  if (!RemoveAll(path)) return {};
  (void)MakeTreeWritable(path);
  return RemoveAll(path);
}

}  // namespace tolv::platform
