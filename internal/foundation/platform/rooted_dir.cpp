/*
 * Opens, creates, changes and locates files below one folder without letting a path lead out of
 * it. An open first gets an O_PATH descriptor through openat2, learns the type with fstat, and
 * only then reopens the same inode for I/O through /proc/self/fd, so a name swapped in between
 * changes nothing. New files are instead created directly, with O_EXCL. Finish sets up the two
 * descriptors and the final path that the RootedDir methods share, so Open or OpenNoLinks must
 * have succeeded before they are used.
 */
#include "internal/foundation/platform/rooted_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>

namespace tolv::platform {
namespace {

// OpenAt2 allows this many retries after its first call; OpenWrite makes this many rounds in all.
constexpr int kEagainRetries = 8;

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// RESOLVE_NO_XDEV is left out for kInRoot only, so that mode may cross mount points while the
// others refuse them.
uint64_t ResolveFlags(Resolve how) {
  switch (how) {
    case Resolve::kBeneath:
      return RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    case Resolve::kNoLinks:
      return RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
    case Resolve::kInRoot:
      return RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  }
  // A value outside the enum gets the strictest set of flags.
  return RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
}

// Under kNoLinks a link (ELOOP) or a mount point or way out (EXDEV) is a
// refusal, not a lookup failure.
base::Error Refusal(Resolve how, const base::Error& err) {
  // The other modes keep their errno, so under kBeneath a way out still shows as EXDEV.
  if (how == Resolve::kNoLinks && base::IsErrno(err, {ELOOP, EXDEV})) return base::Errno(EACCES);
  return err;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The decimal name of a descriptor, as its entry in /proc/self/fd is called.
struct FdName {
  explicit FdName(int fd) {
    // The longest int, -2147483648, takes 11 characters; the last byte is held back so that the
    // NUL fits.
    auto r = std::to_chars(text.data(), text.data() + text.size() - 1, fd);
    *r.ptr = '\0';
  }
  const char* c_str() const { return text.data(); }
  std::array<char, 16> text{};
};

// readlinkat into a buffer on the stack; EACCES when the link cannot be
// read (no /proc: the containment of a descriptor cannot be learned).
base::Result<std::string> ReadFdLink(int dirfd, const char* name) {
  std::array<char, PATH_MAX + 1> buf;
  ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Errno(EACCES));
  // readlinkat cuts a long target short without an error, so a full buffer may hold only part of
  // the path and is refused.
  if (static_cast<size_t>(n) >= buf.size()) return base::Fail(base::Errno(ENAMETOOLONG));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The entries of /proc/self/fd are magic links that lead straight to the open inode. This has to
// be a plain openat, since the flag sets in ResolveFlags forbid such links.
base::Result<UniqueFd> ReopenAt(int dirfd, const char* name, int flags) {
  for (;;) {
    int nfd = ::openat(dirfd, name, flags | O_CLOEXEC | O_NOCTTY);
    if (nfd >= 0) return UniqueFd(nfd);
    if (errno == EINTR) continue;
    return base::Fail(base::Errno(errno));
  }
}

// When fcntl itself fails the answer is false; the caller then uses the descriptor directly and
// reports that call's errno.
bool IsOPath(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_PATH) != 0;
}

// A name of one entry: non-empty, no slash, not "." or "..".
base::Error CheckEntryName(std::string_view name) {
  // c_str() would end at the NUL, so the system call would act on a shorter name than the one
  // checked.
  if (HasNul(name)) return base::Errno(EINVAL);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Errno(EACCES);
  }
  return {};
}

}  // namespace

base::Result<UniqueFd> OpenAt2(int dirfd, std::string_view path, uint64_t flags, uint64_t mode,
                               uint64_t resolve) {
  if (HasNul(path)) return base::Fail(base::Errno(EINVAL));
  // A string_view need not end in a NUL, which the system call needs.
  std::string p(path);
  // The kernel rejects bits it does not know in this structure, so it starts zeroed. It also
  // rejects a mode without O_CREAT or O_TMPFILE, which is why the lookups pass 0.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    if (e == EINTR) continue;
    // Attempts 0 to 7 go round again; if every call gives EAGAIN, the ninth one's error is
    // returned.
    if (e == EAGAIN && attempt < kEagainRetries) continue;
    return base::Fail(base::Errno(e));
  }
}

base::Result<struct stat> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Errno(errno));
  return st;
}

// Needs a descriptor opened for reading: an O_PATH one cannot be listed.
base::Result<std::vector<std::string>> ListNamesAt(int dirfd) {
  // closedir closes the descriptor it was given, so the listing works on a duplicate and the
  // caller keeps dirfd.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Fail(base::SysErr("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(dup);
    return base::Fail(base::SysErr("fdopendir", err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno that was zero before the
  // call tells them apart. It is cleared again after each entry because storing the name may set
  // it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::SysErr("readdir", err));
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> FdPath(int fd) { return ReadFdLink(AT_FDCWD, ProcPath(fd).c_str()); }

base::Result<UniqueFd> Reopen(int fd, int flags) {
  return ReopenAt(AT_FDCWD, ProcPath(fd).c_str(), flags);
}

base::Error UnlinkAt(int dirfd, std::string_view name, bool directory) {
  if (auto err = CheckEntryName(name)) return err;
  std::string n(name);
  // Without AT_REMOVEDIR a directory is refused, and with it anything else is. A link is removed
  // itself, not its target.
  if (::unlinkat(dirfd, n.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return base::Errno(errno);
  return {};
}

base::Error MkdirAt(int dirfd, std::string_view name, mode_t mode) {
  if (auto err = CheckEntryName(name)) return err;
  std::string n(name);
  if (::mkdirat(dirfd, n.c_str(), mode) != 0) return base::Errno(errno);
  return {};
}

base::Error RenameAt(int olddir, std::string_view oldname, int newdir, std::string_view newname,
                     bool noreplace) {
  if (auto err = CheckEntryName(oldname)) return err;
  if (auto err = CheckEntryName(newname)) return err;
  std::string o(oldname), n(newname);
  if (::renameat2(olddir, o.c_str(), newdir, n.c_str(), noreplace ? RENAME_NOREPLACE : 0) != 0) {
    return base::Errno(errno);
  }
  return {};
}

base::Error LinkAt(int olddir, std::string_view oldname, int newdir, std::string_view newname) {
  if (auto err = CheckEntryName(oldname)) return err;
  if (auto err = CheckEntryName(newname)) return err;
  std::string o(oldname), n(newname);
  // No AT_SYMLINK_FOLLOW: a link source is linked itself, never its target.
  if (::linkat(olddir, o.c_str(), newdir, n.c_str(), 0) != 0) return base::Errno(errno);
  return {};
}

base::Result<std::string> ReadLinkFd(int fd) {
  std::array<char, PATH_MAX + 1> buf;
  // The empty name makes readlinkat read the link that fd itself refers to.
  ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Errno(errno));
  if (static_cast<size_t>(n) >= buf.size()) return base::Fail(base::Errno(ENAMETOOLONG));
  return std::string(buf.data(), static_cast<size_t>(n));
}

base::Error Truncate(int fd, uint64_t size) {
  // A larger size would turn negative as an off_t.
  if (size > static_cast<uint64_t>(INT64_MAX)) return base::Errno(EINVAL);
  // Declared outside the block so that the reopened descriptor stays open until ftruncate has run.
  UniqueFd reopened;
  if (IsOPath(fd)) {
    auto w = Reopen(fd, O_WRONLY);
    if (!w) return w.error();
    reopened = std::move(*w);
    fd = reopened.get();
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return base::Errno(errno);
  return {};
}

base::Error Chmod(int fd, mode_t mode) {
  // fchmod fails with EBADF on an O_PATH descriptor, so the change then goes through its
  // /proc/self/fd link, which flags of 0 let the call follow.
  int rc = IsOPath(fd) ? ::fchmodat(AT_FDCWD, ProcPath(fd).c_str(), mode, 0) : ::fchmod(fd, mode);
  if (rc != 0) return base::Errno(errno);
  return {};
}

base::Error SetTimes(int fd, int64_t atime, int64_t mtime) {
  // Zeroed, so the nanoseconds are 0; the first element is the access time and the second the
  // modification time, as the call expects.
  struct timespec ts[2]{};
  ts[0].tv_sec = static_cast<time_t>(atime);
  ts[1].tv_sec = static_cast<time_t>(mtime);
  int rc = IsOPath(fd) ? ::utimensat(AT_FDCWD, ProcPath(fd).c_str(), ts, 0) : ::futimens(fd, ts);
  if (rc != 0) return base::Errno(errno);
  return {};
}

base::Error Sync(int fd) {
  UniqueFd reopened;
  if (IsOPath(fd)) {
    // Read access is enough: fsync writes out what is pending for the file, not just what was
    // written through this descriptor.
    auto r = Reopen(fd, O_RDONLY);
    if (!r) return r.error();
    reopened = std::move(*r);
    fd = reopened.get();
  }
  if (::fsync(fd) != 0) return base::Errno(errno);
  return {};
}

// The last step of both ways to open a folder. It takes over fd and builds the RootedDir only
// after every check has passed, so a caller never gets a half-filled one.
base::Result<RootedDir> RootedDir::Finish(std::string path, UniqueFd fd) {
  // Refuse at once on a kernel without openat2: no open below the folder may
  // ever fall back to a path lookup.
  auto probe = OpenAt2(fd.get(), ".", O_PATH, 0, ResolveFlags(Resolve::kNoLinks));
  if (!probe) return base::Fail(probe.error());
  // The descriptor table's directory, opened once: every containment check
  // and reopen reads one entry of it instead of walking /proc/self/fd anew.
  // Without /proc nothing can be checked, so the folder is refused.
  int proc = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return base::Fail(base::Errno(EACCES));
  UniqueFd proc_fd(proc);
  auto final_path = ReadFdLink(proc, FdName(fd.get()).c_str());
  if (!final_path) return base::Fail(final_path.error());
  // RelOf compares paths against this one as a prefix, which only works with an absolute path.
  if (final_path->empty() || (*final_path)[0] != '/') return base::Fail(base::Errno(EACCES));
  RootedDir d;
  d.fd_ = std::move(fd);
  d.proc_fd_ = std::move(proc_fd);
  d.path_ = std::move(path);
  d.final_ = std::move(*final_path);
  return d;
}

base::Result<RootedDir> RootedDir::Open(const std::string& path) {
  if (HasNul(path)) return base::Fail(base::Errno(EINVAL));
  int fd;
  do {
    // Opened for reading rather than with O_PATH, so that the folder's descriptor can also be
    // listed.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Errno(errno));
  return Finish(path, UniqueFd(fd));
}

base::Result<RootedDir> RootedDir::OpenNoLinks(const std::string& path) {
  if (HasNul(path)) return base::Fail(base::Errno(EINVAL));
  // Absolute, clean (no empty, "." or ".." component, no trailing slash) and
  // not the root itself.
  bool clean = path.size() > 1 && path[0] == '/' && path.back() != '/';
  // Checks one component per round. In "/a//b" the first is "a"; the next starts at index 3, where
  // another slash stands, so it is empty and the path is refused.
  for (size_t i = 1; clean && i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view c(path.data() + i, j - i);
    if (c.empty() || c == "." || c == "..") clean = false;
    i = j + 1;
  }
  if (!clean) return base::Fail(base::Errno(EACCES));
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::Fail(base::Errno(errno));
  UniqueFd root_fd(root);
  // Mount points on the way are allowed (a home directory may be its own file
  // system); links are not.
  auto path_fd = OpenAt2(root, std::string_view(path).substr(1), O_PATH | O_NOFOLLOW, 0,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!path_fd) {
    // ELOOP is how the kernel reports a link met on the way.
    if (base::IsErrno(path_fd.error(), {ELOOP})) return base::Fail(base::Errno(EACCES));
    return base::Fail(path_fd.error());
  }
  auto st = Fstat(path_fd->get());
  if (!st) return base::Fail(st.error());
  // A link as the last component is not refused by the open: O_PATH with O_NOFOLLOW returns a
  // descriptor of the link itself, so the type has to be checked here.
  if (S_ISLNK(st->st_mode)) return base::Fail(base::Errno(EACCES));
  if (!S_ISDIR(st->st_mode)) return base::Fail(base::Errno(ENOTDIR));
  // The qualifier is needed because the member Reopen hides the free one, and no RootedDir exists
  // yet whose descriptor table could be used.
  auto fd = platform::Reopen(path_fd->get(), O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  return Finish(path, std::move(*fd));
}

base::Result<UniqueFd> RootedDir::OpenPath(int dirfd, std::string_view rel, Resolve how,
                                           bool nofollow) const {
  return OpenPathStat(dirfd, rel, how, nofollow, nullptr);
}

// The lookup behind OpenPath, OpenRead and OpenParent. With a dirfd of its own, the path is
// confined below that directory, not merely below the folder.
base::Result<UniqueFd> RootedDir::OpenPathStat(int dirfd, std::string_view rel, Resolve how,
                                               bool nofollow, struct stat* st) const {
  if (HasNul(rel)) return base::Fail(base::Errno(EINVAL));
  // The kernel answers an empty path with ENOENT.
  if (rel.empty()) rel = ".";
  uint64_t flags = O_PATH;
  if (nofollow || how == Resolve::kNoLinks) flags |= O_NOFOLLOW;
  auto fd = OpenAt2(dirfd < 0 ? fd_.get() : dirfd, rel, flags, 0, ResolveFlags(how));
  if (!fd) return base::Fail(Refusal(how, fd.error()));
  // fstat is spent only when the caller wants the status or a final link must be refused. Under
  // kNoLinks with nofollow the caller asked for the link itself and gets it.
  if ((how == Resolve::kNoLinks && !nofollow) || st) {
    // With O_NOFOLLOW a final link comes back as a descriptor of the link.
    auto s = Fstat(fd->get());
    if (!s) return base::Fail(s.error());
    if (how == Resolve::kNoLinks && !nofollow && S_ISLNK(s->st_mode)) {
      return base::Fail(base::Errno(EACCES));
    }
    if (st) *st = *s;
  }
  return fd;
}

base::Result<UniqueFd> RootedDir::Reopen(int fd, int flags) const {
  // The number is looked up in the table of the process that opened the folder, so fd must be a
  // descriptor of that process.
  return ReopenAt(proc_fd_.get(), FdName(fd).c_str(), flags);
}

base::Result<UniqueFd> RootedDir::OpenRead(int dirfd, std::string_view rel, Resolve how,
                                           struct stat* st) const {
  struct stat s {};
  // O_PATH opens nothing for I/O, so a FIFO cannot block here and a device is not touched before
  // its type is known.
  auto path_fd = OpenPathStat(dirfd, rel, how, false, &s);
  if (!path_fd) return base::Fail(path_fd.error());
  int flags;
  if (S_ISREG(s.st_mode)) {
    flags = O_RDONLY;
  } else if (S_ISDIR(s.st_mode)) {
    flags = O_RDONLY | O_DIRECTORY;
  } else {
    // FIFOs, sockets, devices and links are never opened for I/O.
    return base::Fail(base::Errno(EACCES));
  }
  auto fd = Reopen(path_fd->get(), flags);
  if (!fd) return base::Fail(fd.error());
  // Written on success only; it is the status taken before the reopen, of the same inode.
  if (st) *st = s;
  return fd;
}

// Splits at the last slash: "a/b/c" opens "a/b" and returns "c". "a/b/" leaves an empty name and
// is refused.
base::Result<std::pair<UniqueFd, std::string>> RootedDir::OpenParent(std::string_view rel,
                                                                     Resolve how) const {
  if (HasNul(rel)) return base::Fail(base::Errno(EINVAL));
  if (rel.empty() || rel == "." || rel[0] == '/') return base::Fail(base::Errno(EACCES));
  size_t slash = rel.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (auto err = CheckEntryName(name)) return base::Fail(err);
  if (dir.empty()) {
    if (slash != std::string_view::npos) return base::Fail(base::Errno(EACCES));
    // The caller gets a descriptor of its own, so closing it leaves the folder open. Unlike the
    // O_PATH descriptor returned for a deeper parent, this one is readable.
    int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return base::Fail(base::Errno(errno));
    return std::pair{UniqueFd(dup), std::string(name)};
  }
  // ".." is refused here for every mode, even where the kernel would allow it because it stays
  // inside.
  for (size_t i = 0; i <= dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    std::string_view c = dir.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return base::Fail(base::Errno(EACCES));
    i = j + 1;
  }
  struct stat st {};
  auto fd = OpenPathStat(-1, dir, how, false, &st);
  if (!fd) return base::Fail(fd.error());
  // The open did not ask for O_DIRECTORY, so a file in the parent's place shows up only here.
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errno(ENOTDIR));
  return std::pair{std::move(*fd), std::string(name)};
}

// With O_CREAT each round first tries to create the name and, if it exists, opens what is there;
// without O_CREAT only the second half runs.
base::Result<UniqueFd> RootedDir::OpenWrite(int parent, std::string_view name, int flags,
                                            mode_t mode, struct stat* st, bool* created) const {
  if (auto err = CheckEntryName(name)) return base::Fail(err);
  // Only the access mode and O_APPEND are passed on to the opens, so an O_TRUNC in flags has no
  // effect.
  const int access = flags & O_ACCMODE;
  const int append = flags & O_APPEND;
  const uint64_t resolve = ResolveFlags(Resolve::kNoLinks);
  if (created) *created = false;
  // Create it; O_EXCL makes sure nothing that is there already (a FIFO, a
  // link) is opened instead. A name that exists is looked at first.
  auto create = [&]() -> base::Result<UniqueFd> {
    auto fd = OpenAt2(parent, name, access | append | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                      mode, resolve);
    // Returned as it is, so that the loop below can recognize EEXIST.
    if (!fd) return fd;
    auto s = Fstat(fd->get());
    if (!s) return base::Fail(s.error());
    if (st) *st = *s;
    if (created) *created = true;
    return fd;
  };
  for (int attempt = 0; attempt < kEagainRetries; ++attempt) {
    if (flags & O_CREAT) {
      // Most creates are of new names: try that first.
      auto fd = create();
      if (fd) return fd;
      // EEXIST without O_EXCL is the one failure that goes on to the existing entry.
      if (!base::IsErrno(fd.error(), {EEXIST}) || (flags & O_EXCL)) {
        return base::Fail(Refusal(Resolve::kNoLinks, fd.error()));
      }
    }
    auto path_fd = OpenAt2(parent, name, O_PATH | O_NOFOLLOW, 0, resolve);
    if (path_fd) {
      // The type is checked on the O_PATH descriptor because opening a FIFO for writing could
      // block and opening a device could act on it.
      auto s = Fstat(path_fd->get());
      if (!s) return base::Fail(s.error());
      if (S_ISDIR(s->st_mode)) return base::Fail(base::Errno(EISDIR));
      if (!S_ISREG(s->st_mode)) return base::Fail(base::Errno(EACCES));
      auto fd = Reopen(path_fd->get(), access | append);
      if (!fd) return base::Fail(fd.error());
      if (st) *st = *s;
      return fd;
    }
    // Only a missing name with O_CREAT set starts another round.
    if (!base::IsErrno(path_fd.error(), {ENOENT}) || !(flags & O_CREAT)) {
      return base::Fail(Refusal(Resolve::kNoLinks, path_fd.error()));
    }
    // The name went away between the two opens: create it again.
  }
  // Reached when in every round the name existed for the create and was gone for the lookup.
  return base::Fail(base::Errno(EAGAIN));
}

base::Result<UniqueFd> RootedDir::CreateNew(std::string_view rel, int flags, mode_t mode,
                                            struct stat* st) const {
  if (HasNul(rel)) return base::Fail(base::Errno(EINVAL));
  if (rel.empty() || rel[0] == '/') return base::Fail(base::Errno(EACCES));
  // The bound is inclusive so that a trailing slash is caught: in "a/" the second round starts at
  // index 2, the size, finds an empty component and refuses.
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return base::Fail(base::Errno(EACCES));
    i = j + 1;
  }
  // O_EXCL: nothing that is there already (a file, a FIFO, a link) is opened.
  auto fd = OpenAt2(fd_.get(), rel,
                    (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                    mode, ResolveFlags(Resolve::kNoLinks));
  if (!fd) return base::Fail(Refusal(Resolve::kNoLinks, fd.error()));
  auto s = Fstat(fd->get());
  if (!s) return base::Fail(s.error());
  if (st) *st = *s;
  return fd;
}

base::Result<std::string> RootedDir::RelOf(int fd) const {
  auto p = ReadFdLink(proc_fd_.get(), FdName(fd).c_str());
  if (!p) return base::Fail(p.error());
  if (final_ == "/") {
    // Pipes and sockets have link texts such as "pipe:[123]", which do not start with a slash and
    // so lie outside even when the folder is "/".
    if (p->empty() || (*p)[0] != '/') return base::Fail(base::Errno(EACCES));
    if (*p == "/") return std::string(".");
    return p->substr(1);
  }
  if (*p == final_) return std::string(".");
  // The slash after the prefix must be there: below "/srv/data", "/srv/data/a/b" gives "a/b",
  // while "/srv/data2/x" shares the prefix but has a '2' at that place and is refused.
  if (p->size() > final_.size() && p->compare(0, final_.size(), final_) == 0 &&
      (*p)[final_.size()] == '/') {
    return p->substr(final_.size() + 1);
  }
  return base::Fail(base::Errno(EACCES));
}

base::Result<Space> RootedDir::FreeSpace() const {
  struct statvfs sv {};
  if (::fstatvfs(fd_.get(), &sv) != 0) return base::Fail(base::Errno(errno));
  // blocks * frsize / 4096 without overflowing the product.
  const uint64_t frsize = sv.f_frsize;
  // Splitting off whole multiples of 4096 keeps the product small. With frsize 1024 and 10000
  // blocks, q is 2 and r is 1808: 2048 + 452 = 2500 units. The division rounds down.
  auto units = [&](uint64_t blocks) {
    const uint64_t q = blocks / Space::kBlockSize, r = blocks % Space::kBlockSize;
    return q * frsize + r * frsize / Space::kBlockSize;
  };
  Space s;
  s.total_blocks = units(sv.f_blocks);
  // f_bfree also counts blocks reserved for privileged users, so it can be larger than f_bavail.
  s.free_blocks = units(sv.f_bfree);
  s.avail_blocks = units(sv.f_bavail);
  return s;
}

}  // namespace tolv::platform
