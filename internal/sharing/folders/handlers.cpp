/*
 * Serves SFTP requests on one host folder, in a confined mode or a stricter cloud mode. A peer's
 * path is first mapped to a name relative to the folder by Rel, WritableRel or Accessible, then
 * opened from the held directory descriptor, and in most operations the opened descriptor is
 * checked again with CheckFd. Confined mode follows links on reads as long as they stay inside,
 * and reports creations and removals to relay_. Cloud mode refuses links and files with a second
 * hard link, and counts its open files and listings against a process-wide limit. ShareFile and
 * DirLister own their descriptor and slot until closed.
 */
#include "internal/sharing/folders/handlers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/sharing/sftp/server.h"
#include "internal/sharing/sftp/status.h"
#include "internal/sharing/sftp/wire.h"

namespace tolv::sharing::folders {

using platform::Resolve;
using platform::UniqueFd;

const base::Error& ErrEscapes() { return base::Sentinel<ErrEscapes>("path escapes from parent"); }

const base::Error& ErrTooManyProjectFiles() {
  return base::Sentinel<ErrTooManyProjectFiles>("too many open project files");
}

namespace {

// One count for the whole process, shared by all Handlers objects; open files and open directory
// listings draw on it alike.
std::atomic<int> g_cloud_slots{0};

base::Error Denied() { return base::Errno(EACCES); }

// System calls end a path at the first NUL, so a name holding one would be checked as one path and
// opened as another.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string BaseName(const std::string& path) {
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

sftp::FileInfo InfoOf(std::string name, const struct stat& st) {
  sftp::FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  // Whole seconds only; the nanoseconds of the file's time are dropped.
  fi.mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtime));
  return fi;
}

// A read of the rooted view that would leave the folder reads as the view's
// escape error; other failures keep their errno.
base::Error ReadError(const std::string& rel, const base::Error& err) {
  // EXDEV is what openat2 gives when a lookup confined beneath a directory would leave it.
  if (base::IsErrno(err, {EXDEV})) return base::PathErr("open", rel, ErrEscapes());
  return base::PathErr("open", rel, err);
}

// "rename <old> <new>: <cause>", for renames and hard links alike.
base::Error LinkError(const std::string& from, const std::string& to, const base::Error& cause) {
  return base::WithCause("rename " + from + " " + to + ": " + cause.message(), cause);
}

// Changes ASCII letters only, whatever the locale. It turns a method such as "Rmdir" into the
// operation name used in error texts.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool CloudSlots::TryTake() {
  int n = g_cloud_slots.load();
  while (n < kSlots) {
    // A failed exchange loads the current count into n, so the limit is tested again before the
    // next try. Adding first and checking afterwards could push the count past kSlots for a
    // moment.
    if (g_cloud_slots.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}
// Call this once for each successful TryTake; an extra call would let more than kSlots objects be
// open.
void CloudSlots::Give() { g_cloud_slots.fetch_sub(1); }
int CloudSlots::InUse() { return g_cloud_slots.load(); }

// The object behind a file handle.
class ShareFile final : public sftp::WriterAtReaderAt, public sftp::Syncer {
 public:
  // With slot set, the object takes over a slot that the caller has already taken. From then on
  // Close gives it back, and the caller must not.
  ShareFile(UniqueFd fd, std::string path, bool writable, bool slot)
      : fd_(std::move(fd)), path_(std::move(path)), writable_(writable), slot_(slot) {}
  ~ShareFile() override { (void)Close(); }

  // The descriptor stays owned by this object and is valid only until Close.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }

  // Short reads are continued until the buffer is full, and the bytes read so far are returned
  // along with an end or an error. For a 100-byte file, 64 bytes asked at offset 80 give 20 bytes
  // and EOF. pread leaves the file position alone, so reads at different offsets do not disturb
  // each other.
  sftp::IoResult ReadAt(std::span<char> buf, int64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done,
                          static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::PathErr("read", path_, errno)};
      }
      if (n == 0) return {done, base::ErrEOF()};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  // A read that never waits for a device: with RWF_NOWAIT where the file
  // system supports it (data not in the page cache end the attempt), and a
  // plain read of a file that lives in memory (tmpfs, ramfs), which cannot
  // wait. Any other file system is left to ReadAt on a worker.
  std::optional<sftp::IoResult> ReadAtNow(std::span<char> buf, int64_t off) override {
    // Relaxed order is enough: the mode depends on the file's own file system, and a thread that
    // still sees kTry merely makes the attempt again.
    switch (now_.load(std::memory_order_relaxed)) {
      case NowMode::kInMemory:
        return ReadAt(buf, off);
      case NowMode::kNever:
        return std::nullopt;
      default:
        break;
    }
    size_t done = 0;
    while (done < buf.size()) {
      iovec iov{buf.data() + done, buf.size() - done};
      ssize_t n = ::preadv2(fd_.get(), &iov, 1,
                            static_cast<off_t>(off + static_cast<int64_t>(done)), RWF_NOWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Bytes already copied by earlier rounds are given up here. No result means the whole
        // range has to be read again with ReadAt.
        if (errno == EAGAIN) return std::nullopt;
        if (errno == EOPNOTSUPP) {
          struct statfs fs {};
          // A failed fstatfs counts as not in memory, so in doubt the read goes to a worker.
          const bool in_memory = ::fstatfs(fd_.get(), &fs) == 0 &&
                                 (fs.f_type == TMPFS_MAGIC ||
                                  fs.f_type == static_cast<decltype(fs.f_type)>(RAMFS_MAGIC));
          now_.store(in_memory ? NowMode::kInMemory : NowMode::kNever, std::memory_order_relaxed);
          // Starts again at the beginning of the buffer, not at done.
          if (in_memory) return ReadAt(buf, off);
          return std::nullopt;
        }
        return sftp::IoResult{done, base::PathErr("read", path_, errno)};
      }
      if (n == 0) return sftp::IoResult{done, base::ErrEOF()};
      done += static_cast<size_t>(n);
    }
    return sftp::IoResult{done, {}};
  }

  // On a file opened with the append flag the kernel writes at the end
  // whatever the offset.
  sftp::IoResult WriteAt(std::span<const char> data, int64_t off) override {
    // Tested before the loop because an empty write would otherwise skip pwrite and succeed at a
    // negative offset.
    if (off < 0) return {0, base::PathErr("write", path_, EINVAL)};
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_.get(), data.data() + done, data.size() - done,
                           static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, base::PathErr("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

  base::Error Sync() override {
    if (::fsync(fd_.get()) != 0) return base::PathErr("sync", path_, errno);
    return {};
  }

  base::Error Close() override {
    // Close may be called explicitly and again by the destructor. The exchange lets just one
    // caller close the descriptor and return the slot; later calls report success.
    if (closed_.exchange(true)) return {};
    base::Error err = fd_.Close();
    // Given back even when closing reported an error, or the slot would be lost for the life of
    // the process.
    if (slot_) CloudSlots::Give();
    return err;
  }

 private:
  UniqueFd fd_;
  std::string path_;
  // Setstat changes attributes through the handle only when this is set; other handles are refused
  // or handled by path.
  bool writable_;
  bool slot_;
  std::atomic<bool> closed_{false};
  // How ReadAtNow reads this file, learnt at its first read.
  enum class NowMode { kTry, kInMemory, kNever };
  std::atomic<NowMode> now_{NowMode::kTry};
};

// The object behind a directory handle: read forward once, in batches.
class DirLister final : public sftp::ListerAt {
 public:
  // Takes over the open directory stream and, with slot set, a slot already taken; Close releases
  // both.
  DirLister(DIR* dir, std::string name, bool slot)
      : dir_(dir), name_(std::move(name)), slot_(slot) {}
  ~DirLister() override { (void)Close(); }

  sftp::IoResult ListAt(std::span<sftp::FileInfo> slots, int64_t offset) override {
    std::lock_guard lock(mu_);
    if (!dir_) return {0, base::Errno(EBADF)};
    // The stream is not rewound, so the offset must equal the number of entries handed out so far.
    // After a first batch of 100, only offset 100 is accepted.
    if (offset != next_) {
      static const base::Error unsupported = base::Error::New("unsupported operation");
      return {0, base::PathErr("readdir", name_, unsupported)};
    }
    while (buf_.size() < slots.size() && !eof_) {
      // readdir returns null both at the end and on failure. Only errno tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) return {0, base::PathErr("readdir", name_, errno)};
        eof_ = true;
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // Entries describe the names themselves; one removed meanwhile is left
      // out.
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      buf_.push_back(InfoOf(std::string(n), st));
    }
    size_t n = std::min(buf_.size(), slots.size());
    for (size_t i = 0; i < n; ++i) slots[i] = std::move(buf_[i]);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    next_ += static_cast<int64_t>(n);
    // EOF comes along with a batch that is not full. With room for 5, a directory of 3 gives 3 and
    // EOF at once, while one of 5 gives 5 without EOF and then 0 with it.
    if (n < slots.size() && eof_) return {n, base::ErrEOF()};
    return {n, {}};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (!dir_) return {};
    base::Error err;
    if (::closedir(dir_) != 0) err = base::SysErr("closedir", errno);
    // Null marks the lister as closed: a later ListAt gets EBADF, and the Close in the destructor
    // does nothing.
    dir_ = nullptr;
    if (slot_) CloudSlots::Give();
    return err;
  }

 private:
  std::mutex mu_;  // serialises listing and closing
  DIR* dir_;
  std::string name_;
  bool slot_;
  // Entries read but not yet handed out. They survive a call that ended in a readdir error and are
  // delivered by the next one.
  std::vector<sftp::FileInfo> buf_;
  // Entries handed out so far, which is also the only offset ListAt accepts next.
  int64_t next_ = 0;
  bool eof_ = false;
};

namespace {

base::Result<std::shared_ptr<sftp::ListerAt>> MakeLister(UniqueFd fd, std::string name, bool slot) {
  DIR* d = ::fdopendir(fd.get());
  if (!d) return base::Fail(base::PathErr("open", name, errno));
  // The stream owns the descriptor now, and without the release it would be closed twice. When
  // fdopendir fails, fd still closes it, and the slot remains the caller's to give back.
  fd.release();
  return std::make_shared<DirLister>(d, std::move(name), slot);
}

std::shared_ptr<sftp::ListerAt> OneEntry(sftp::FileInfo fi) {
  std::vector<sftp::FileInfo> v;
  v.push_back(std::move(fi));
  return std::make_shared<sftp::FixedLister>(std::move(v));
}

}  // namespace

// root_path_ serves only to translate the peer's paths as text; file access goes through dir_,
// which stays tied to the folder opened at the start.
Handlers::Handlers(platform::RootedDir dir, std::string root_path, HandlersOptions opts)
    : dir_(std::move(dir)),
      root_path_(std::move(root_path)),
      cloud_(opts.cloud),
      readonly_(opts.readonly),
      readonly_names_(opts.readonly_names),
      owner_(opts.owner),
      relay_(std::move(opts.now)) {}

base::Result<std::unique_ptr<Handlers>> Handlers::OpenConfined(const std::string& folder,
                                                               HandlersOptions opts) {
  auto dir = platform::RootedDir::Open(folder);
  if (!dir) return base::Fail(base::PathErr("open", folder, dir.error()));
  std::string root = folder;
  // Rel compares absolute paths as text, so a relative folder needs the working directory in
  // front: "share" opened in /home becomes /home/share.
  if (root.empty() || root[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return base::Fail(base::PathErr("open", folder, errno));
    root = std::string(cwd) + "/" + root;
  }
  // Overrides whatever the caller set, so a confined share cannot run with the cloud rules.
  opts.cloud = false;
  return std::unique_ptr<Handlers>(
      new Handlers(std::move(*dir), sftp::CleanSlashPath(root), std::move(opts)));
}

// The root path is "/", so the peer sees the folder as the top of its tree: its "/a/b" is "a/b" in
// the folder and no host path is involved.
base::Result<std::unique_ptr<Handlers>> Handlers::OpenCloud(const std::string& folder,
                                                            bool readonly) {
  auto dir = platform::RootedDir::OpenNoLinks(folder);
  if (!dir) {
    if (base::IsErrno(dir.error(), {EACCES})) return base::Fail(dir.error());
    return base::Fail(base::PathErr("open", folder, dir.error()));
  }
  HandlersOptions opts;
  opts.cloud = true;
  opts.readonly = readonly;
  return std::unique_ptr<Handlers>(new Handlers(std::move(*dir), "/", std::move(opts)));
}

// Files and listings already handed out have descriptors of their own, which this does not close.
base::Error Handlers::Close() { return dir_.Close(); }

// Maps a peer's path to a name inside the folder by text alone; links are left to the open that
// follows. With root /srv/p, "docs" and "/srv/p/docs" both give "docs", and the root itself gives
// ".".
base::Result<std::string> Handlers::Rel(const std::string& path) const {
  if (HasNul(path)) return base::Fail(base::Errno(EINVAL));
  std::string p = path;
  if (p.empty() || p[0] != '/') p = root_path_ + "/" + p;
  p = sftp::CleanSlashPath(p);
  if (p == root_path_) return std::string(".");
  // The closing slash keeps a neighbour with a longer name out: /srv/px does not begin with
  // /srv/p/. A root of "/" already ends in one.
  const std::string prefix = root_path_ == "/" ? "/" : root_path_ + "/";
  if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0) {
    return p.substr(prefix.size());
  }
  return base::Fail(Denied());
}

// The gate for changes to the folder. It judges the name as requested, so callers still run
// CheckFd on what they open, since the real location can differ from the text.
base::Result<std::string> Handlers::WritableRel(const std::string& path) const {
  if (HasNul(path)) return base::Fail(base::Errno(EINVAL));
  if (readonly_) return base::Fail(Denied());
  auto rel = Rel(path);
  if (!rel) return rel;
  if (readonly_names_.Matches(*rel)) return base::Fail(Denied());
  if (!WritableName(*rel)) return base::Fail(Denied());
  if (cloud_ && *rel == ".") return base::Fail(Denied());
  return rel;
}

// The cloud share also applies the writable-name rule to reads, stats and listings, so a name it
// would not write cannot be read either.
base::Result<std::string> Handlers::Accessible(const std::string& path) const {
  auto rel = Rel(path);
  if (!rel) return rel;
  if (!WritableName(*rel)) return base::Fail(Denied());
  return rel;
}

// Asks where the open descriptor really lies instead of trusting the path that led to it. A name
// swapped after the text check is caught here. An empty error means the descriptor passed.
base::Error Handlers::CheckFd(int fd) const {
  auto rel = dir_.RelOf(fd);
  if (!rel) return rel.error();
  if (readonly_names_.Matches(*rel)) return Denied();
  return {};
}

bool Handlers::IsFolder(const struct stat& st) const {
  struct stat mine {};
  auto fd = OpenForRead(".", &mine);
  if (!fd || !S_ISDIR(mine.st_mode)) return false;
  // Compares file identity, not paths, so another path to the same folder is recognised as well.
  return platform::IdOf(mine) == platform::IdOf(st);
}

base::Result<UniqueFd> Handlers::OpenForRead(const std::string& rel, struct stat* st) const {
  if (!cloud_) {
    // Links are allowed here as long as the lookup stays beneath the folder; an escape is reported
    // by ReadError.
    auto fd = dir_.OpenRead(-1, rel, Resolve::kBeneath, st);
    if (!fd) return base::Fail(ReadError(rel, fd.error()));
    return fd;
  }
  struct stat s {};
  // The folder itself is reopened from the held descriptor, not looked up by path. Reopen does not
  // fill s, hence the separate Fstat below.
  auto fd = rel == "." ? dir_.Reopen(dir_.fd(), O_RDONLY | O_DIRECTORY)
                       : dir_.OpenRead(-1, rel, Resolve::kNoLinks, &s);
  if (!fd) return base::Fail(fd.error());
  if (rel == ".") {
    auto fs = platform::Fstat(fd->get());
    if (!fs) return base::Fail(fs.error());
    s = *fs;
  }
  if (auto err = CheckFd(fd->get())) return base::Fail(err);
  // A file with a second name may be reachable from outside the folder.
  if (!S_ISDIR(s.st_mode) && s.st_nlink != 1) return base::Fail(Denied());
  if (st) *st = s;
  return fd;
}

base::Result<std::shared_ptr<ShareFile>> Handlers::OpenReadable(const sftp::Request& r,
                                                                bool take_slot) {
  auto rel = cloud_ ? Accessible(r.filepath) : Rel(r.filepath);
  if (!rel) return base::Fail(rel.error());
  // The slot is taken before the open, so a full share does not open yet another descriptor. If
  // the open fails it is returned at once.
  if (take_slot && !CloudSlots::TryTake()) return base::Fail(ErrTooManyProjectFiles());
  struct stat st {};
  auto fd = OpenForRead(*rel, &st);
  if (!fd) {
    if (take_slot) CloudSlots::Give();
    return base::Fail(fd.error());
  }
  return std::make_shared<ShareFile>(std::move(*fd), r.filepath, false, take_slot);
}

base::Result<std::shared_ptr<ShareFile>> Handlers::OpenWritable(const sftp::Request& r,
                                                                bool take_slot) {
  const auto f = r.Pflags();
  if (!cloud_ && f.creat) {
    // Reported before the path is checked for writing, so relay_ also hears of creates that are
    // then refused.
    if (auto rel = Rel(r.filepath)) relay_.Creating(*rel);
  }
  auto rel = WritableRel(r.filepath);
  if (!rel) return base::Fail(rel.error());

  int flags = O_RDONLY;
  if (f.write || f.append) flags = f.read ? O_RDWR : O_WRONLY;
  if (f.append) flags |= O_APPEND;
  if (f.creat) flags |= O_CREAT;
  // O_EXCL has a defined meaning only together with O_CREAT, so excl alone is ignored.
  if (f.creat && f.excl) flags |= O_EXCL;
  // A create that sends only the permissions uses them; any other create
  // gets 0666. The umask applies to both, and no setuid, setgid or sticky
  // bit is ever taken from the peer.
  mode_t mode = 0666;
  // Four bytes of attributes are exactly one permissions word. A sent 0100755 becomes 0755 through
  // the mask.
  if (r.attrs.size() == 4) mode = sftp::wire::GetU32(r.attrs.data()) & 0777;

  bool slot = false;
  // Clearing slot makes a second call harmless. Each failing return after a slot was taken has to
  // go through here, because no ShareFile owns it yet.
  auto give_back = [&] {
    if (slot) CloudSlots::Give();
    slot = false;
  };
  struct stat st {};
  bool created = false;
  UniqueFd fd;
  // Most creates are of new names: one openat2 from the folder makes the
  // file, with the same resolution rules as the parent-then-name open below.
  // Anything else (an existing name, a missing or refused directory) takes
  // that general path, which gives the precise answer.
  if (f.creat && (!take_slot || CloudSlots::TryTake())) {
    // Remembers the slot even if CreateNew fails, so the general path below reuses it instead of
    // taking a second one.
    slot = take_slot;
    if (auto made = dir_.CreateNew(*rel, flags, mode, &st)) {
      fd = std::move(*made);
      created = true;
    }
  }
  if (!fd) {
    auto parent = dir_.OpenParent(*rel, Resolve::kNoLinks);
    if (!parent) {
      give_back();
      return base::Fail(parent.error());
    }
    if (auto err = CheckFd(parent->first.get())) {
      give_back();
      return base::Fail(err);
    }
    // Reached without a slot when the open is no create, or when the first attempt found none
    // free; the latter gets one more try.
    if (take_slot && !slot) {
      if (!CloudSlots::TryTake()) return base::Fail(ErrTooManyProjectFiles());
      slot = true;
    }
    auto opened = dir_.OpenWrite(parent->first.get(), parent->second, flags, mode, &st, &created);
    if (!opened) {
      give_back();
      return base::Fail(base::PathErr("open", r.filepath, opened.error()));
    }
    fd = std::move(*opened);
  }
  // The containment and read-only-name check of the opened file itself.
  if (auto err = CheckFd(fd.get())) {
    give_back();
    return base::Fail(err);
  }
  // The same second-name rule as for reads, applied to the status of the file actually opened.
  if (cloud_ && st.st_nlink != 1) {
    give_back();
    return base::Fail(Denied());
  }
  // A file this open created is empty already.
  if (f.trunc && !created) {
    // Truncating waits until the checks above have passed. With O_TRUNC among the open flags, a
    // file that is then refused would already have lost its content.
    if (auto err = platform::Truncate(fd.get(), 0)) {
      give_back();
      return base::Fail(base::PathErr("truncate", r.filepath, err));
    }
  }
  // The ShareFile takes over the slot here, so give_back must not run after this point.
  return std::make_shared<ShareFile>(std::move(fd), r.filepath, f.write || f.append, slot);
}

base::Result<std::shared_ptr<sftp::ReaderAt>> Handlers::Fileread(const sftp::Request& r) {
  auto f = OpenReadable(r, cloud_);
  if (!f) return base::Fail(f.error());
  return std::shared_ptr<sftp::ReaderAt>(std::move(*f));
}

base::Result<std::shared_ptr<sftp::WriterAt>> Handlers::Filewrite(const sftp::Request& r) {
  auto f = OpenWritable(r, cloud_);
  if (!f) return base::Fail(f.error());
  return std::shared_ptr<sftp::WriterAt>(std::move(*f));
}

// An open that arrives here needs a writable path even if its flags ask only to read, because
// OpenWritable starts with WritableRel.
base::Result<std::shared_ptr<sftp::WriterAtReaderAt>> Handlers::OpenFile(const sftp::Request& r) {
  auto f = OpenWritable(r, cloud_);
  if (!f) return base::Fail(f.error());
  return std::shared_ptr<sftp::WriterAtReaderAt>(std::move(*f));
}

base::Result<std::shared_ptr<sftp::ListerAt>> Handlers::StatPath(const std::string& path,
                                                                 bool follow) {
  struct stat st {};
  if (cloud_) {
    auto rel = Accessible(path);
    if (!rel) return base::Fail(rel.error());
    // The cloud share really opens the file for a status, so links and second names are refused as
    // they are for a read; follow has no effect here.
    auto fd = OpenForRead(*rel, &st);
    if (!fd) return base::Fail(fd.error());
  } else {
    auto rel = Rel(path);
    if (!rel) return base::Fail(rel.error());
    // The last argument asks for the link itself, so it is the opposite of follow.
    auto fd = dir_.OpenPath(-1, *rel, Resolve::kBeneath, !follow);
    if (!fd) return base::Fail(ReadError(*rel, fd.error()));
    auto s = platform::Fstat(fd->get());
    if (!s) return base::Fail(s.error());
    st = *s;
  }
  return OneEntry(InfoOf(BaseName(path), st));
}

base::Result<std::shared_ptr<sftp::ListerAt>> Handlers::Filelist(const sftp::Request& r) {
  if (r.method == "List") {
    auto rel = cloud_ ? Accessible(r.filepath) : Rel(r.filepath);
    if (!rel) return base::Fail(rel.error());
    struct stat st {};
    auto fd = OpenForRead(*rel, &st);
    if (!fd) return base::Fail(fd.error());
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errno(ENOTDIR));
    // Taken only once the path is known to be a directory, so that a refused listing has no slot
    // to return.
    if (cloud_ && !CloudSlots::TryTake()) return base::Fail(ErrTooManyProjectFiles());
    auto lister = MakeLister(std::move(*fd), BaseName(r.filepath), cloud_);
    // No DirLister exists to give the slot back when MakeLister fails.
    if (!lister && cloud_) CloudSlots::Give();
    return lister;
  }
  if (r.method == "Stat") {
    if (cloud_) {
      auto rel = Accessible(r.filepath);
      if (!rel) return base::Fail(rel.error());
    }
    // With an open file the status comes from its descriptor, so it describes that file even after
    // a rename or removal. Other handles fall through to the path.
    if (auto f = std::dynamic_pointer_cast<ShareFile>(r.HandleFile())) {
      auto st = platform::Fstat(f->fd());
      if (!st) return base::Fail(base::PathErr("stat", r.filepath, st.error()));
      return OneEntry(InfoOf(BaseName(r.filepath), *st));
    }
    return StatPath(r.filepath, true);
  }
  return base::Fail(sftp::ErrOpUnsupported());
}

base::Result<std::shared_ptr<sftp::ListerAt>> Handlers::Lstat(const sftp::Request& r) {
  // The cloud share refuses links, so its link status is its status.
  return StatPath(r.filepath, cloud_);
}

base::Result<std::string> Handlers::Readlink(const std::string& path) {
  if (cloud_) return base::Fail(Denied());
  auto rel = Rel(path);
  if (!rel) return base::Fail(rel.error());
  // Opens the link itself. Where it points is not checked here; the limit applies when a later
  // request follows it.
  auto fd = dir_.OpenPath(-1, *rel, Resolve::kBeneath, true);
  if (!fd) return base::Fail(ReadError(*rel, fd.error()));
  auto st = platform::Fstat(fd->get());
  if (!st) return base::Fail(st.error());
  if (!S_ISLNK(st->st_mode)) return base::Fail(base::PathErr("readlink", *rel, EINVAL));
  return platform::ReadLinkFd(fd->get());
}

// Works on text alone: the file need not exist and links are not resolved. In confined mode with
// root /srv/p, "a" gives /srv/p/a, and an absolute path outside the root is returned too, though
// Rel refuses it in later requests.
base::Result<std::string> Handlers::RealPath(const std::string& path) {
  if (cloud_) {
    auto rel = Accessible(path);
    if (!rel) return base::Fail(rel.error());
    return *rel == "." ? std::string("/") : "/" + *rel;
  }
  if (!path.empty() && path[0] == '/') return sftp::CleanSlashPath(path);
  return sftp::CleanSlashPath(root_path_ + "/" + path);
}

base::Error Handlers::Filecmd(const sftp::Request& r) {
  const std::string& m = r.method;
  if (m == "Setstat") return Setstat(r);
  if (m == "Rename") return Rename(r, false);
  if (m == "PosixRename") return Rename(r, true);
  if (m == "Mkdir") {
    if (!cloud_) {
      if (auto rel = Rel(r.filepath)) relay_.Creating(*rel);
    }
    return Mkdir(r);
  }
  if (m == "Remove" || m == "Rmdir") {
    if (cloud_) return Remove(r);
    auto rel = Rel(r.filepath);
    if (rel) {
      // relay_ can declare a removal already settled; the peer then gets success and nothing is
      // deleted.
      if (relay_.ConsumeNoopRemoval(*rel)) return {};
      relay_.Removing(*rel);
    }
    base::Error err = Remove(r);
    // Called after successful removals too, with an empty error. What it returns is the answer to
    // the peer.
    if (rel) return relay_.RemovalFailed(*rel, err);
    return err;
  }
  // Links of either kind stop here in cloud mode, so Link runs only for confined shares.
  if (cloud_) return Denied();
  if (m == "Link") {
    if (auto rel = Rel(r.target)) relay_.Creating(*rel);
    return Link(r);
  }
  if (m == "Symlink") {
    // The request is refused in any case, but relay_ is told of the new name first.
    if (auto rel = Rel(r.target)) relay_.Creating(*rel);
    return sftp::ErrOpUnsupported();
  }
  return sftp::ErrOpUnsupported();
}

base::Error Handlers::PosixRename(const sftp::Request& r) { return Rename(r, true); }

base::Error Handlers::Remove(const sftp::Request& r) {
  const bool rmdir = r.method == "Rmdir";
  auto rel = WritableRel(r.filepath);
  if (!rel) return rel.error();
  // The parent is opened once and the name is then used relative to that descriptor, so swapping a
  // directory on the path cannot redirect the removal.
  auto parent = dir_.OpenParent(*rel, Resolve::kNoLinks);
  if (!parent) return parent.error();
  if (auto err = CheckFd(parent->first.get())) return err;
  // The entry itself, never a link's target.
  auto entry = dir_.OpenPath(parent->first.get(), parent->second, Resolve::kNoLinks, true);
  if (!entry) return entry.error();
  if (auto err = CheckFd(entry->get())) return err;
  auto st = platform::Fstat(entry->get());
  if (!st) return base::PathErr(Lower(r.method), r.filepath, st.error());
  // Remove is for files only; a directory has to come as Rmdir.
  if (!rmdir && S_ISDIR(st->st_mode)) return base::PathErr("remove", r.filepath, EISDIR);
  if (auto err = platform::UnlinkAt(parent->first.get(), parent->second, rmdir)) {
    if (rmdir && base::IsErrno(err, {ENOTDIR})) {
      // A file given to rmdir is a failure, not a missing directory.
      static const base::Error not_dir = base::Error::New("not a directory");
      return base::PathErr("rmdir", r.filepath, not_dir);
    }
    return base::PathErr(Lower(r.method), r.filepath, err);
  }
  return {};
}

base::Error Handlers::Mkdir(const sftp::Request& r) {
  auto rel = WritableRel(r.filepath);
  if (!rel) return rel.error();
  auto parent = dir_.OpenParent(*rel, Resolve::kNoLinks);
  if (!parent) return parent.error();
  // The new directory cannot be opened for a check yet, so its parent is checked here and its name
  // was checked as text in WritableRel.
  if (auto err = CheckFd(parent->first.get())) return err;
  // The requested permissions are not applied; the umask rules.
  if (auto err = platform::MkdirAt(parent->first.get(), parent->second, 0777)) {
    return base::PathErr("mkdir", r.filepath, err);
  }
  return {};
}

base::Error Handlers::Rename(const sftp::Request& r, bool replace) {
  std::optional<std::string> old_rel;
  if (!cloud_) {
    if (auto rel = Rel(r.filepath)) old_rel = *rel;
    // relay_ sees a rename as a removal of the old name and a creation of the new one, both
    // reported before anything moves.
    if (old_rel) relay_.Removing(*old_rel);
    if (auto rel = Rel(r.target)) relay_.Creating(*rel);
  }
  // Wrapped in a lambda so that every outcome, early failures included, passes through
  // RemovalFailed below.
  auto run = [&]() -> base::Error {
    auto ends = OpenTwoEnds(r);
    if (!ends) return ends.error();
    auto& [sp, tp, probe] = *ends;
    // A probe with a value means that the target exists. Even when it may be replaced, it must not
    // be a read-only name.
    if (probe) {
      if (auto err = CheckFd(probe->get())) return err;
      if (!replace) return LinkError(r.filepath, r.target, base::ErrExist());
    } else if (!base::IsErrno(probe.error(), {ENOENT})) {
      return LinkError(r.filepath, r.target, probe.error());
    }
    // The target may have appeared since the probe, so the wish not to replace is passed on here
    // as well, and a late EEXIST reads the same as an early one.
    if (auto err =
            platform::RenameAt(sp.first.get(), sp.second, tp.first.get(), tp.second, !replace)) {
      return LinkError(r.filepath, r.target, base::IsErrno(err, {EEXIST}) ? base::ErrExist() : err);
    }
    return {};
  };
  base::Error err = run();
  if (old_rel) return relay_.RemovalFailed(*old_rel, err);
  return err;
}

// Opens and checks both ends of a rename or hard link. The returned parent descriptors keep the
// later operation in the directories that were checked. The target path is judged first, so its
// error wins when both are refused.
base::Result<Handlers::TwoEnds> Handlers::OpenTwoEnds(const sftp::Request& r) const {
  auto target_rel = WritableRel(r.target);
  if (!target_rel) return base::Fail(target_rel.error());
  auto src_rel = WritableRel(r.filepath);
  if (!src_rel) return base::Fail(src_rel.error());
  auto sp = dir_.OpenParent(*src_rel, Resolve::kNoLinks);
  if (!sp) return base::Fail(sp.error());
  if (auto err = CheckFd(sp->first.get())) return base::Fail(err);
  // The source has to exist and pass the check. The descriptor is dropped on return, since the
  // operation works by parent and name.
  auto src = dir_.OpenPath(sp->first.get(), sp->second, Resolve::kNoLinks, true);
  if (!src) return base::Fail(src.error());
  if (auto err = CheckFd(src->get())) return base::Fail(err);
  auto tp = dir_.OpenParent(*target_rel, Resolve::kNoLinks);
  if (!tp) return base::Fail(tp.error());
  if (auto err = CheckFd(tp->first.get())) return base::Fail(err);
  auto probe = dir_.OpenPath(tp->first.get(), tp->second, Resolve::kNoLinks, true);
  // A failed probe is returned, not treated as an error, because ENOENT is the good case for a new
  // name; callers sort out the rest.
  return TwoEnds{std::move(*sp), std::move(*tp), std::move(probe)};
}

// The source passes through WritableRel too, so a read-only file cannot gain a second name through
// which it could be written. An existing target is never replaced.
base::Error Handlers::Link(const sftp::Request& r) {
  auto ends = OpenTwoEnds(r);
  if (!ends) return ends.error();
  auto& [sp, tp, probe] = *ends;
  if (probe) return LinkError(r.filepath, r.target, base::ErrExist());
  if (!base::IsErrno(probe.error(), {ENOENT})) {
    return LinkError(r.filepath, r.target, probe.error());
  }
  if (auto err = platform::LinkAt(sp.first.get(), sp.second, tp.first.get(), tp.second)) {
    return LinkError(r.filepath, r.target, base::IsErrno(err, {EEXIST}) ? base::ErrExist() : err);
  }
  return {};
}

// No ownership is ever changed. A request passes only if each id equals the configured owner's or
// is all ones, which chown takes as unchanged. With owner 1000:100, a request for 1000:4294967295
// passes and 0:100 fails. Without a configured owner every such request is refused.
base::Error Handlers::CheckOwner(const sftp::Request& r, const std::string& path) const {
  if (!(r.flags & sftp::kAttrUidGid)) return {};
  std::string_view in = r.attrs;
  auto st = sftp::UnmarshalFileStat(r.flags, in);
  if (!owner_ || !st || (st->uid != owner_->uid && st->uid != 0xFFFFFFFFu) ||
      (st->gid != owner_->gid && st->gid != 0xFFFFFFFFu)) {
    return base::PathErr("chown", path, sftp::ErrNotSupportedByHost());
  }
  return {};
}

// Applies size, then permissions, then times. Times come last because truncating updates the
// modification time. The steps are not undone: if chmod fails, the new size stays. Owner ids are
// not applied here, so callers deal with them beforehand.
base::Error Handlers::ApplyAttrs(int fd, const sftp::Request& r, const std::string& path) const {
  std::string_view in = r.attrs;
  auto attrs = sftp::UnmarshalFileStat(r.flags, in);
  // Malformed attributes fail before anything has been changed.
  if (!attrs) return base::Errno(EINVAL);
  auto st = platform::Fstat(fd);
  if (!st) return base::PathErr("setstat", path, st.error());
  if (r.flags & sftp::kAttrSize) {
    // Only a regular file is ever opened for the truncation.
    if (!S_ISREG(st->st_mode)) {
      return base::PathErr("truncate", path, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
    }
    if (auto err = platform::Truncate(fd, attrs->size)) {
      return base::PathErr("truncate", path, err);
    }
  }
  if (r.flags & sftp::kAttrPermissions) {
    // The mask drops setuid, setgid and sticky: 04755 is applied as 0755.
    if (auto err = platform::Chmod(fd, attrs->mode & 0777)) {
      return base::PathErr("chmod", path, err);
    }
  }
  if (r.flags & sftp::kAttrAcModTime) {
    if (auto err = platform::SetTimes(fd, attrs->atime, attrs->mtime)) {
      return base::PathErr("chtimes", path, err);
    }
  }
  return {};
}

// Recognises a request on a read-only name that sets nothing but times, both equal to the file's
// present modification time. Setstat answers it with success, although SetstatByPath would refuse
// the name.
bool Handlers::IsNoopTimes(const sftp::Request& r) const {
  if (readonly_ || r.flags != sftp::kAttrAcModTime) return false;
  auto rel = Rel(r.filepath);
  if (!rel || !readonly_names_.Matches(*rel)) return false;
  auto fd = dir_.OpenPath(-1, *rel, Resolve::kBeneath, true);
  if (!fd) return false;
  auto st = platform::Fstat(fd->get());
  if (!st) return false;
  std::string_view in = r.attrs;
  auto attrs = sftp::UnmarshalFileStat(r.flags, in);
  if (!attrs) return false;
  // The request carries 32-bit seconds, so the file's time is cut to the same width before
  // comparing.
  const auto mtime = static_cast<uint32_t>(st->st_mtime);
  return attrs->atime == mtime && attrs->mtime == mtime;
}

bool Handlers::IsOpenAt(int fd, const std::string& path) const {
  auto rel = Rel(path);
  if (!rel) return false;
  auto open_st = platform::Fstat(fd);
  auto now = dir_.OpenPath(-1, *rel, Resolve::kBeneath, true);
  if (!open_st || !now) return false;
  auto now_st = platform::Fstat(now->get());
  // Both descriptors are still open during the comparison, so the inode number cannot have been
  // reused by another file.
  return now_st && platform::IdOf(*open_st) == platform::IdOf(*now_st);
}

base::Error Handlers::SetstatByPath(const sftp::Request& r) {
  if (auto err = CheckOwner(r, r.filepath)) return err;
  auto rel = WritableRel(r.filepath);
  if (!rel) return rel.error();
  // The folder itself has no parent inside the share and is refused here.
  auto parent = dir_.OpenParent(*rel, Resolve::kNoLinks);
  if (!parent) return parent.error();
  // Parent and entry are both checked, since either may lie somewhere else than the path suggests.
  if (auto err = CheckFd(parent->first.get())) return err;
  auto fd = dir_.OpenPath(parent->first.get(), parent->second, Resolve::kNoLinks, false);
  if (!fd) return fd.error();
  UniqueFd entry = std::move(*fd);
  if (auto err = CheckFd(entry.get())) return err;
  return ApplyAttrs(entry.get(), r, r.filepath);
}

base::Error Handlers::Setstat(const sftp::Request& r) {
  auto file = std::dynamic_pointer_cast<ShareFile>(r.HandleFile());
  if (cloud_) {
    // Cloud mode refuses any request that carries owner ids, even if they would change nothing.
    if (readonly_ || (r.flags & sftp::kAttrUidGid)) return Denied();
    if (file && file->writable()) return ApplyAttrs(file->fd(), r, file->path());
    // A handle that is not open for writing cannot be used to change attributes, and there is no
    // fallback to its path.
    if (r.HandleFile()) return Denied();
    // A plain write open, with neither create nor truncate, runs the usual cloud checks and yields
    // a descriptor. It takes no slot because it is closed again before returning.
    sftp::Request open("Put", r.filepath);
    open.flags = sftp::kOpenWrite;
    auto f = OpenWritable(open, false);
    if (!f) return f.error();
    base::Error err = ApplyAttrs((*f)->fd(), r, r.filepath);
    (void)(*f)->Close();
    return err;
  }
  if (file && file->writable()) {
    if (auto err = CheckOwner(r, file->path())) return err;
    return ApplyAttrs(file->fd(), r, file->path());
  }
  // Attributes for a read-only handle are applied by path, so the path must still name the opened
  // file. Otherwise a file that took its place would be changed.
  if (file && !IsOpenAt(file->fd(), r.filepath)) {
    return base::PathErr("setstat", r.filepath, base::ErrNotExist());
  }
  // Has to come before SetstatByPath, whose WritableRel denies read-only names.
  if (IsNoopTimes(r)) return {};
  return SetstatByPath(r);
}

base::Result<sftp::StatVFS> Handlers::Statvfs(const sftp::Request& r) {
  if (cloud_) return base::Fail(sftp::ErrOpUnsupported());
  auto rel = Rel(r.filepath);
  if (!rel) return base::Fail(rel.error());
  auto space = dir_.FreeSpace();
  if (!space) return base::Fail(base::PathErr("statvfs", dir_.path(), space.error()));
  sftp::StatVFS v;
  // The counts below are in units of kBlockSize, so both size fields must carry the same value for
  // the peer to work out bytes.
  v.bsize = platform::Space::kBlockSize;
  v.frsize = platform::Space::kBlockSize;
  v.blocks = space->total_blocks;
  v.bfree = space->free_blocks;
  v.bavail = space->avail_blocks;
  v.namemax = 255;
  return v;
}

}  // namespace tolv::sharing::folders
