/*
 * Packs selected host paths into a tar stream, unpacks such a stream into a fresh private folder,
 * and keeps a record of that folder so it can be listed and removed later. Write walks the
 * selection through TarWriter; CacheStore::Read makes a folder, registers it as pending, runs
 * Unpack and then saves the real paths. A record in the store and a marker file in the folder
 * carry the same id, and Release deletes the folder only where the two agree. Load and Save take
 * no lock themselves: their callers hold it through Hold.
 */
#include "internal/files/clipboardfiles/clipboardfiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/host.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/random.h"
#include "internal/foundation/platform/rooted_dir.h"
#include "internal/files/metaclean/errors.h"

namespace tolv::files::clipboardfiles {

namespace {

using platform::UniqueFd;

// ---- texts -------------------------------------------------------------

const base::Error& ErrSelectionCount() {
  // The function itself is the template argument, so each text below has a sentinel of its own.
  return base::Sentinel<ErrSelectionCount>("请选择 1 至 100 个文件或文件夹");
}
const base::Error& ErrSelectionName() {
  return base::Sentinel<ErrSelectionName>("剪贴板文件名称无效或重复");
}
const base::Error& ErrUnreadable() {
  return base::Sentinel<ErrUnreadable>("无法读取所选剪贴板文件");
}
const base::Error& ErrNotPlain() {
  return base::Sentinel<ErrNotPlain>("剪贴板支持普通文件和文件夹，每个文件最多 2 GB");
}
const base::Error& ErrChanged() { return base::Sentinel<ErrChanged>("文件已变化，请重新复制"); }
const base::Error& ErrEntryPlace() {
  return base::Sentinel<ErrEntryPlace>("剪贴板文件位置或大小无效");
}
const base::Error& ErrEntryName() { return base::Sentinel<ErrEntryName>("剪贴板文件名称无效"); }
const base::Error& ErrTooMany() { return base::Sentinel<ErrTooMany>("剪贴板文件数量超过 100 个"); }
const base::Error& ErrEmpty() { return base::Sentinel<ErrEmpty>("剪贴板文件为空"); }
const base::Error& ErrOperation() {
  return base::Sentinel<ErrOperation>("invalid clipboard cache operation");
}
const base::Error& ErrIdentity() {
  return base::Sentinel<ErrIdentity>("invalid clipboard cache identity");
}
const base::Error& ErrSelection() {
  return base::Sentinel<ErrSelection>("invalid clipboard cache selection");
}
const base::Error& ErrDirectory() {
  return base::Sentinel<ErrDirectory>("invalid clipboard cache directory");
}
const base::Error& ErrRecord() {
  return base::Sentinel<ErrRecord>("invalid clipboard cache record");
}
const base::Error& ErrRecordPaths() {
  return base::Sentinel<ErrRecordPaths>("invalid clipboard cache paths");
}
const base::Error& ErrMarker() {
  return base::Sentinel<ErrMarker>("clipboard cache creation record no longer matches");
}
const base::Error& ErrDirChanged() {
  return base::Sentinel<ErrDirChanged>("clipboard cache directory identity changed");
}

constexpr char kMarkerPrefix[] = ".tolv-clipboard-owner-";
// Temporary records don't end in .json, so List passes over any that an interrupted Save leaves
// behind.
constexpr char kRecordTempPrefix[] = ".clipboard-record-";
constexpr size_t kMaxRecordBytes = 1 << 20;

// ---- small helpers -----------------------------------------------------

bool IsHexIdentity(std::string_view id) {
  // Sixteen random bytes written as hex give 32 digits. Since nothing but hex digits passes, an id
  // can go into a file name without adding a slash or dots.
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string BaseName(std::string_view path) {
  std::string clean = paths::Clean(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

std::string DirName(std::string_view path) { return platform::DirOf(paths::Clean(path)); }

bool CleanAbsolute(std::string_view path) {
  return !path.empty() && path[0] == '/' && paths::Clean(path) == path;
}

// Opens a path that must stay below dirfd, with no symbolic link in any part of it. openat2
// rejects a mode when no file is being created, so mode is passed only with O_CREAT.
base::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, mode_t mode = 0) {
  uint64_t f = static_cast<uint64_t>(flags) | O_NOFOLLOW;
  return platform::OpenAt2(dirfd, path, f, (flags & O_CREAT) ? mode : 0,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

// Reads to the end of the file. Exactly cap bytes are accepted and one more gives EFBIG; the check
// runs after each read, so the text can pass cap by at most one 4096-byte read.
base::Result<std::string> ReadSmall(int fd, size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysErr("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return base::Fail(base::SysErr("read", EFBIG));
  }
}

base::Error WriteAllFd(int fd, std::string_view data) { return base::FdWriter(fd).Write(data); }

// Removes the entry `name` below dirfd with all its contents; links are
// removed, never followed.
base::Error RemoveTreeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::SysErr("fstatat", errno);
  }
  if (S_ISDIR(st.st_mode)) {
    auto sub = OpenBeneath(dirfd, name, O_RDONLY | O_DIRECTORY);
    if (!sub) return sub.error();
    auto names = platform::ListNamesAt(sub->get());
    if (!names) return names.error();
    // A folder can only be removed once empty, so its contents go first. The first failure stops
    // the walk and leaves the rest in place.
    for (const std::string& n : *names) {
      if (base::Error e = RemoveTreeAt(sub->get(), n)) return e;
    }
    return platform::UnlinkAt(dirfd, name, true);
  }
  return platform::UnlinkAt(dirfd, name, false);
}

// Removes a whole directory given by its path (used for a folder this
// process made itself).
void RemoveDirectory(const std::string& dir) {
  UniqueFd parent(::open(DirName(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) (void)RemoveTreeAt(parent.get(), BaseName(dir));
}

// ---- tar through libarchive --------------------------------------------

struct ArchiveDeleter {
  void operator()(archive* a) const {
    if (a) archive_free(a);
  }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct EntryDeleter {
  void operator()(archive_entry* e) const {
    if (e) archive_entry_free(e);
  }
};

base::Error ArchiveError(archive* a, const char* op) {
  const char* msg = archive_error_string(a);
  return base::Error::New(std::string(op) + ": " + (msg ? msg : "archive error"));
}

// libarchive hands over 10 KiB blocks; they go out gathered into steps of
// kTarStep bytes, each one write down the pipe (a write there costs
// several system calls).
constexpr size_t kTarStep = 256 * 1024;

// State handed through libarchive's C callback. The callback can only return -1 on failure, so the
// writer's own error is kept here, and TarWriter::Failure prefers it to libarchive's text.
struct WriteSink {
  base::Writer* out;
  base::Error err;
  std::string pending;

  base::Error Drain() {
    if (pending.empty()) return {};
    base::Error e = out->Write(pending);
    pending.clear();
    return e;
  }
};

la_ssize_t WriteCallback(archive*, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<WriteSink*>(client);
  sink->pending.append(static_cast<const char*>(buf), n);
  // Blocks below the step are only stored and reported as written. With blocks of 10,240 bytes,
  // the 26th brings pending to 266,240, past 262,144, and all of it goes out in one write.
  if (sink->pending.size() < kTarStep) return static_cast<la_ssize_t>(n);
  if (base::Error e = sink->Drain()) {
    sink->err = e;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Writes one tar archive. The calls go in order: Open, then Header and its Data for each entry,
// then Close, which sends the bytes still pending.
class TarWriter {
 public:
  explicit TarWriter(base::Writer& out) : sink_{&out, {}, {}} { sink_.pending.reserve(kTarStep + 64 * 1024); }

  base::Error Open() {
    a_.reset(archive_write_new());
    if (!a_) return base::Error::New("archive: out of memory");
    if (archive_write_set_format_pax_restricted(a_.get()) != ARCHIVE_OK)
      return ArchiveError(a_.get(), "tar");
    // No padding of the last block beyond the end marker: the stream goes
    // through pipes and cleaners, which need no block alignment.
    archive_write_set_bytes_in_last_block(a_.get(), 1);
    if (archive_write_open(a_.get(), &sink_, nullptr, WriteCallback, nullptr) != ARCHIVE_OK)
      return Failure("tar");
    return {};
  }

  base::Error Header(const std::string& name, const struct stat& st) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    // lstat gives folders a size of their own, but they carry no data in a tar, so 0 is recorded.
    archive_entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failure("tar header");
    return {};
  }

  base::Error Data(const char* buf, size_t n) {
    while (n > 0) {
      la_ssize_t w = archive_write_data(a_.get(), buf, n);
      if (w < 0) return Failure("tar data");
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  base::Error Close() {
    // Closing still produces the end marker, which lands in pending; the Drain after it sends this
    // tail. An archive smaller than kTarStep goes out only here.
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failure("tar");
    return sink_.Drain();
  }

 private:
  base::Error Failure(const char* op) { return sink_.err ? sink_.err : ArchiveError(a_.get(), op); }

  // Declared before a_ so that it is destroyed after it: freeing an unfinished archive can still
  // call WriteCallback, which uses the sink.
  WriteSink sink_;
  ArchivePtr a_;
};

base::Error CopyFileInto(TarWriter& tar, const std::string& path, const struct stat& walked) {
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place, and O_NOFOLLOW
  // refuses a link put there.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return ErrUnreadable();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrUnreadable();
  // The path was looked up twice, by lstat and by open. Equal device, inode and size show that
  // both found the same file, at the size already written in the header.
  if (!S_ISREG(st.st_mode) || st.st_dev != walked.st_dev || st.st_ino != walked.st_ino ||
      st.st_size != walked.st_size) {
    return ErrChanged();
  }
  std::vector<char> buf(256 * 1024);
  int64_t left = st.st_size;
  while (left > 0) {
    // Reads at most what is left, so bytes appended meanwhile stay out; a file that shrank ends
    // early and gives ErrChanged.
    ssize_t n =
        ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrUnreadable();
    }
    if (n == 0) return ErrChanged();
    if (base::Error e = tar.Data(buf.data(), static_cast<size_t>(n))) return e;
    left -= n;
  }
  return {};
}

// Adds one file, or a folder and then its contents, depth first. path is where it lies on disk and
// name is its place in the archive: selecting /srv/docs gives docs, then docs/x.
base::Error WalkInto(TarWriter& tar, const std::string& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ErrUnreadable();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ErrNotPlain();
  if (S_ISREG(st.st_mode) && st.st_size > kMaxFileSize) return ErrNotPlain();
  if (base::Error e = tar.Header(name, st)) return e;
  if (S_ISREG(st.st_mode)) return CopyFileInto(tar, path, st);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return ErrUnreadable();
  auto names = platform::ListNamesAt(dir.get());
  if (!names) return ErrUnreadable();
  // Closed before the recursion, so a deep tree doesn't hold one descriptor per level.
  dir = UniqueFd();
  for (const std::string& n : *names) {
    if (base::Error e = WalkInto(tar, path + "/" + n, name + "/" + n)) return e;
  }
  return {};
}

// ---- unpacking ---------------------------------------------------------

struct ReadSource {
  base::Reader* in;
  std::vector<char> buf;
  base::Error err;
};

la_ssize_t ReadCallback(archive*, void* client, const void** out) {
  auto* src = static_cast<ReadSource*>(client);
  auto got = src->in->Read(src->buf.data(), src->buf.size());
  if (!got) {
    src->err = got.error();
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*got);
}

// Empty parts are kept: a//b gives a, an empty part and b, and Unpack then refuses the empty one
// through ValidName.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = s.find('/', start);
    parts.emplace_back(s.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

// A relative name that stays in its folder.
bool LocalName(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  int depth = 0;
  for (const std::string& part : SplitSlash(name)) {
    // depth counts how far down the name has gone: a/../b goes 1, 0, 1 and passes, a/../../b
    // reaches -1 and fails. Unpack still refuses any .. part afterwards, through ValidName.
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// Opens (making it when missing) the folder `name` below dirfd.
base::Result<UniqueFd> MakeDir(int dirfd, const std::string& name) {
  // Entries may share a folder, so an existing one is accepted. Opening it with O_DIRECTORY and
  // without following links then refuses a file or link of that name.
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(base::SysErr("mkdir", errno));
  return OpenBeneath(dirfd, name, O_RDONLY | O_DIRECTORY);
}

// Writes the entries of a tar stream below target and returns the path of each distinct first
// name, in order of appearance: dir/b.bin and dir/c give one result, target/dir. On failure what
// was already written stays, and the caller removes it.
base::Result<std::vector<std::string>> Unpack(base::Reader& in, const std::string& target,
                                              int64_t max_total) {
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::Fail(base::PathErr("open", target, errno));
  ArchivePtr a(archive_read_new());
  if (!a) return base::Fail(base::Error::New("archive: out of memory"));
  // Plain tar only: no compression filter, so nothing can inflate on the way.
  archive_read_support_format_tar(a.get());
  ReadSource src{&in, std::vector<char>(256 * 1024), {}};
  auto failure = [&](const char* op) { return src.err ? src.err : ArchiveError(a.get(), op); };
  if (archive_read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return base::Fail(failure("tar"));
  }
  std::vector<std::string> results;
  std::vector<std::string> firsts;
  int64_t total = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return base::Fail(failure("tar"));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!name.empty() && name.back() == '/') name.pop_back();
    const int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (!LocalName(name) || size < 0 || size > kMaxFileSize) return base::Fail(ErrEntryPlace());
    // The declared size is counted before any data is written, so an archive over the limit is
    // stopped at the header that crosses it.
    total += size;
    if (total > max_total) return base::Fail(ErrEntryPlace());
    std::vector<std::string> parts = SplitSlash(name);
    for (const std::string& p : parts) {
      if (!ValidName(p) || p.find(':') != std::string::npos) return base::Fail(ErrEntryName());
    }
    if (std::find(firsts.begin(), firsts.end(), parts[0]) == firsts.end()) {
      firsts.push_back(parts[0]);
      results.push_back(target + "/" + parts[0]);
      // Distinct first names are counted, not entries, so one folder may hold more than kMaxItems
      // files. The name over the limit is refused before it is created.
      if (results.size() > kMaxItems) return base::Fail(ErrTooMany());
    }
    const mode_t type = archive_entry_filetype(entry);
    // A hard link or a sparse file can report itself as a regular file, so the type alone is not
    // enough.
    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    const bool sparse = archive_entry_sparse_count(entry) > 0;
    if ((type != AE_IFREG && type != AE_IFDIR) || hardlink || sparse) {
      return base::Fail(metaclean::ErrLinkOrSpecial());
    }
    // The parent folders, each opened without following a link.
    UniqueFd parent(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent) return base::Fail(base::SysErr("dup", errno));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto sub = MakeDir(parent.get(), parts[i]);
      if (!sub) return base::Fail(sub.error());
      // Moving the next folder in closes the previous one. parent began as a duplicate, so root
      // stays open for the next entry.
      parent = std::move(*sub);
    }
    const std::string& last = parts.back();
    if (type == AE_IFDIR) {
      auto sub = MakeDir(parent.get(), last);
      if (!sub) return base::Fail(sub.error());
      continue;
    }
    // Only the owner's bits are kept, and the owner can read and write in any case: 0755 becomes
    // 0700 and 0444 becomes 0600.
    const mode_t mode = (archive_entry_perm(entry) & 0700) | 0600;
    // O_EXCL makes a second entry of the same name fail, rather than write over the first.
    auto file = OpenBeneath(parent.get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, mode);
    if (!file) return base::Fail(file.error());
    int64_t copied = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return base::Fail(failure("tar data"));
      if (n == 0) break;
      copied += n;
      // Checked before the write, so a file can't outgrow the size that was counted in total.
      if (copied > size) return base::Fail(ErrEntryPlace());
      if (base::Error e = WriteAllFd(file->get(), {buf.data(), static_cast<size_t>(n)}))
        return base::Fail(e);
    }
    if (copied != size) return base::Fail(base::ErrUnexpectedEOF());
  }
  if (results.empty()) return base::Fail(ErrEmpty());
  return results;
}

}  // namespace

// Accepts a single path part of 1 to 255 bytes. Bytes of 0x80 and above pass, so UTF-8 names work;
// the cast to unsigned keeps them from looking like negative values below 0x20.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Packs the selection so that each path sits at the top of the archive under its own last part,
// which is why two paths ending in the same name are refused. A refusal returns without Close, so
// out may already have received part of an archive.
base::Error Write(base::Writer& out, const std::vector<std::string>& selected) {
  if (selected.empty() || selected.size() > kMaxItems) return ErrSelectionCount();
  TarWriter tar(out);
  if (base::Error e = tar.Open()) return e;
  std::vector<std::string> seen;
  for (const std::string& path : selected) {
    if (path.empty() || path[0] != '/') return ErrSelectionName();
    std::string name = BaseName(path);
    if (!ValidName(name) || std::find(seen.begin(), seen.end(), name) != seen.end())
      return ErrSelectionName();
    seen.push_back(name);
    if (base::Error e = WalkInto(tar, paths::Clean(path), name)) return e;
  }
  return tar.Close();
}

base::Result<std::string> UserCacheStore() {
  auto dir = platform::UserCacheDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/tolv/clipboard-ownership";
}

// ---- the cache store ----------------------------------------------------

struct CacheStore::Held {
  platform::FileLock lock;
  Held() = default;
  Held(Held&&) noexcept = default;
  Held& operator=(Held&&) noexcept = default;
  ~Held() {
    if (lock.fd() >= 0) {
      (void)lock.Unlock();
      (void)lock.Close();
    }
  }
};

// Makes the store's folder when needed and takes its lock, which lasts as long as the returned
// Held. Callers must keep the result in a variable, since a discarded one unlocks at once.
base::Result<CacheStore::Held> CacheStore::Hold() {
  if (base::Error e = platform::EnsurePrivateDir(dir_)) return base::Fail(e);
  auto lock = platform::FileLock::Open(dir_ + "/.lock");
  if (!lock) return base::Fail(lock.error());
  if (base::Error e = lock->Lock(true)) return base::Fail(e);
  Held held;
  held.lock = std::move(*lock);
  return held;
}

base::Result<std::string> CacheStore::RecordPath(std::string_view id) const {
  if (!IsHexIdentity(id)) return base::Fail(ErrIdentity());
  return dir_ + "/" + std::string(id) + ".json";
}

base::Error CacheStore::Save(const CacheRecord& rec) {
  auto path = RecordPath(rec.id);
  if (!path) return path.error();
  auto body = json::Encode(rec);
  if (!body) return body.error();
  auto suffix = platform::RandomHex(16);
  if (!suffix) return suffix.error();
  // The temporary file lies in the store's own folder because rename replaces a file in one step
  // only within one file system.
  const std::string temp = dir_ + "/" + kRecordTempPrefix + *suffix;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::PathErr("open", temp, errno);
  base::Error err = WriteAllFd(fd.get(), *body + "\n");
  if (!err && ::close(fd.release()) != 0) err = base::PathErr("close", temp, errno);
  // A record is only ever replaced whole, so readers never see half of one.
  if (!err && ::rename(temp.c_str(), path->c_str()) != 0)
    err = base::PathErr("rename", temp, errno);
  if (err) ::unlink(temp.c_str());
  return err;
}

// Reads a record and checks it before it is acted on, as Release deletes the folder it names. The
// id inside has to equal the one asked for, including upper and lower case, and a pending record
// needs a producer that List can test.
base::Result<CacheRecord> CacheStore::Load(std::string_view id) {
  auto path = RecordPath(id);
  if (!path) return base::Fail(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The system error is passed on as it is, because Release tells a missing record from other
  // failures by it.
  if (!fd) return base::Fail(base::PathErr("open", *path, errno));
  auto text = ReadSmall(fd.get(), kMaxRecordBytes);
  if (!text) return base::Fail(ErrRecord());
  CacheRecord rec;
  if (json::DecodeLenient(*text, rec)) return base::Fail(ErrRecord());
  if (rec.id != id || rec.paths.empty() || !CleanAbsolute(rec.directory) ||
      !ValidName(rec.marker) || rec.owner <= 0 || (rec.pending && rec.producer <= 0)) {
    return base::Fail(ErrRecord());
  }
  for (const std::string& p : rec.paths) {
    if (!CleanAbsolute(p) || p == "/" || DirName(p) != rec.directory)
      return base::Fail(ErrRecordPaths());
  }
  return rec;
}

// Marks a folder as owned by a new id and saves its record. The selected paths needn't exist: Read
// passes a placeholder before anything is unpacked.
base::Result<CacheStore::Received> CacheStore::Register(const std::vector<std::string>& selected,
                                                        bool pending) {
  if (selected.empty() || selected.size() > kMaxItems) return base::Fail(ErrSelection());
  const std::string parent = DirName(selected[0]);
  for (const std::string& p : selected) {
    if (!CleanAbsolute(p) || p == "/" || DirName(p) != parent) return base::Fail(ErrDirectory());
  }
  auto held = Hold();
  if (!held) return base::Fail(held.error());
  auto id = platform::RandomHex(16);
  if (!id) return base::Fail(id.error());
  auto suffix = platform::RandomHex(16);
  if (!suffix) return base::Fail(suffix.error());
  const std::string marker = kMarkerPrefix + *suffix;
  const std::string marker_path = parent + "/" + marker;
  UniqueFd fd(
      ::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::PathErr("open", marker_path, errno));
  // The marker is written before the record, so a saved record has a marker to be compared with.
  // It holds the bare id, without a newline, since Release compares the whole text.
  base::Error err = WriteAllFd(fd.get(), *id);
  if (::close(fd.release()) != 0 && !err) err = base::PathErr("close", marker_path, errno);
  if (err) {
    ::unlink(marker_path.c_str());
    return base::Fail(err);
  }
  CacheRecord rec;
  rec.id = *id;
  rec.paths = selected;
  rec.directory = parent;
  rec.marker = marker;
  // The owner is the process that started this one, and the producer is this one; List asks
  // whether they still run.
  rec.owner = ::getppid();
  rec.pending = pending;
  rec.producer = ::getpid();
  if (base::Error e = Save(rec)) {
    ::unlink(marker_path.c_str());
    return base::Fail(e);
  }
  return Received{*id, selected};
}

// Receives an archive in three steps: register a new folder as pending, unpack, then replace the
// placeholder with the real paths. If this process dies in between, the pending record still lets
// List report the folder. The lock isn't held while unpacking, so a slow download doesn't block
// other users of the store.
base::Result<CacheStore::Received> CacheStore::Read(base::Reader& in) {
  std::string base_dir = temp_dir_;
  if (base_dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    base_dir = (t && t[0] == '/') ? paths::Clean(t) : "/tmp";
  }
  auto suffix = platform::RandomHex(16);
  if (!suffix) return base::Fail(suffix.error());
  const std::string dir = base_dir + "/tolv-clipboard-" + *suffix;
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::PathErr("mkdir", dir, errno));
  // The paths of a record can't be empty, so a name inside the folder stands in until the unpacked
  // ones are known.
  auto reg = Register({dir + "/.pending"}, true);
  if (!reg) {
    RemoveDirectory(dir);
    return base::Fail(reg.error());
  }
  const std::string id = reg->id;
  base::Error err;
  auto unpacked = Unpack(in, dir, max_total_);
  if (!unpacked) {
    err = unpacked.error();
    // With the folder gone, the Release below finds no directory and removes just the record.
    RemoveDirectory(dir);
  } else {
    // This lock ends with the block, before the Release below takes it again.
    auto held = Hold();
    if (!held) {
      err = held.error();
    } else {
      auto rec = Load(id);
      if (!rec) {
        err = rec.error();
      } else {
        rec->paths = *unpacked;
        rec->pending = false;
        err = Save(*rec);
      }
    }
  }
  if (err) {
    (void)Release(id);
    return base::Fail(err);
  }
  return Received{id, *unpacked};
}

base::Error CacheStore::Publish(std::string_view id) {
  auto held = Hold();
  if (!held) return held.error();
  auto rec = Load(id);
  if (!rec) return rec.error();
  rec->published = true;
  return Save(*rec);
}

base::Result<std::vector<CachedSelection>> CacheStore::List() {
  auto held = Hold();
  if (!held) return base::Fail(held.error());
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::Fail(base::PathErr("open", dir_, errno));
  auto names = platform::ListNamesAt(dir.get());
  if (!names) return base::Fail(names.error());
  const int parent = ::getppid();
  std::vector<CachedSelection> out;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      continue;
    auto rec = Load(std::string_view(name).substr(0, name.size() - 5));
    if (!rec) return base::Fail(rec.error());
    bool listed;
    // A pending record is listed only when its producer is gone, meaning the unpacking was cut
    // off.
    if (rec->pending) {
      listed = !platform::ProcessAlive(static_cast<int>(rec->producer));
    } else if (rec->published) {
      // A published selection is listed for its own owner, and for other callers once that owner
      // has ended. An unpublished one is listed only after the owner has ended.
      listed = rec->owner == parent || !platform::ProcessAlive(static_cast<int>(rec->owner));
    } else {
      listed = !platform::ProcessAlive(static_cast<int>(rec->owner));
    }
    if (listed) out.push_back(CachedSelection{rec->id, rec->paths});
  }
  return out;
}

// Deletes a selection's folder and then its record, provided the marker holds the id. The marker
// goes just before the folder and the record last, so a release that fails while deleting contents
// can be repeated.
base::Error CacheStore::Release(std::string_view id) {
  auto held = Hold();
  if (!held) return held.error();
  auto rec = Load(id);
  if (!rec) {
    if (base::Is(rec.error(), base::ErrNotExist())) return {};
    return rec.error();
  }
  auto record_path = RecordPath(id);
  auto remove_record = [&]() -> base::Error {
    if (::unlink(record_path->c_str()) != 0) return base::PathErr("remove", *record_path, errno);
    return {};
  };
  UniqueFd root(::open(rec->directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    // The folder is already gone, as after a failed unpack in Read, so only the record is left to
    // remove.
    if (errno == ENOENT) return remove_record();
    return base::PathErr("open", rec->directory, errno);
  }
  auto marker_matches = [&](int dirfd) {
    auto m = OpenBeneath(dirfd, rec->marker, O_RDONLY);
    if (!m) return false;
    auto text = ReadSmall(m->get(), 64);
    return text && *text == id;
  };
  if (!marker_matches(root.get())) return ErrMarker();
  auto names = platform::ListNamesAt(root.get());
  if (!names) return names.error();
  for (const std::string& n : *names) {
    if (n == rec->marker) continue;
    if (base::Error e = RemoveTreeAt(root.get(), n)) return e;
  }
  // The folder itself: check that the name still leads to the folder the
  // marker was read from, then remove the marker and the folder.
  auto noted = platform::Fstat(root.get());
  if (!noted) return noted.error();
  root = UniqueFd();
  UniqueFd parent(::open(DirName(rec->directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return base::PathErr("open", DirName(rec->directory), errno);
  const std::string base = BaseName(rec->directory);
  auto again = OpenBeneath(parent.get(), base, O_RDONLY | O_DIRECTORY);
  if (!again) return ErrDirChanged();
  auto now = platform::Fstat(again->get());
  if (!now || !S_ISDIR(now->st_mode) || platform::IdOf(*now) != platform::IdOf(*noted))
    return ErrDirChanged();
  if (!marker_matches(again->get())) return ErrMarker();
  if (base::Error e = platform::UnlinkAt(again->get(), rec->marker, false)) return e;
  // This fails if something was added to the folder meanwhile, since only an empty folder can be
  // removed.
  if (base::Error e = platform::UnlinkAt(parent.get(), base, true)) {
    // Put the marker back so that a later release can try again.
    base::Error restore;
    auto m = OpenBeneath(again->get(), rec->marker, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!m) {
      restore = m.error();
    } else {
      restore = WriteAllFd(m->get(), id);
    }
    return base::Join({e, restore});
  }
  return remove_record();
}

// Runs one action and returns its reply along with the error. A failed list still has an empty
// selections array, while the other actions set ok to whether they succeeded; list does not use
// id.
std::pair<json::Value, base::Error> CacheStore::Control(std::string_view action,
                                                        std::string_view id) {
  json::Value reply = json::Value::object();
  if (action == "list") {
    auto list = List();
    json::Value items = json::Value::array();
    if (list) {
      for (const CachedSelection& s : *list) {
        json::Value item = json::Value::object();
        item["cache_id"] = s.id;
        item["paths"] = s.paths;
        items.push_back(std::move(item));
      }
    }
    reply["selections"] = std::move(items);
    return {std::move(reply), list ? base::Error() : list.error()};
  }
  base::Error err;
  if (action == "publish") {
    err = Publish(id);
  } else if (action == "release") {
    err = Release(id);
  } else {
    err = ErrOperation();
  }
  reply["ok"] = !err;
  return {std::move(reply), err};
}

}  // namespace tolv::files::clipboardfiles
