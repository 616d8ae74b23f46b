/*
 * Copies a folder tree in three walks: the first adds up the sizes of regular files for the
 * progress total, the second creates folders, files and links, and the third flushes the copy to
 * disk. Each regular file is hashed while it is read from the source and again while it is read
 * back from the copy, and the two digests must agree. The first error ends the walk and is
 * returned to the caller. The read-back hook is state of the whole process and is guarded by a
 * mutex.
 */
#include "internal/guest/environment/storage_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/guest/environment/storage_flush.h"
#include "internal/foundation/mounts/workspace.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/storage_volume.h"

namespace tolv::guest::environment {
namespace {

// Also the unit of hole detection, progress and cancellation checks, and the smallest file size
// that is copied sparsely.
constexpr size_t kChunk = 1 << 20;

// Guards the hook behind ReadBack(), which hands out a reference without locking; callers hold
// this mutex while they use it.
std::mutex read_back_mu;
ReadBackHook& ReadBack() {
  static ReadBackHook hook;
  return hook;
}

// Visits root and everything below it in lexical order, entries of a folder
// after the folder. visit answers false to skip a folder's contents, or an
// error to stop.
struct WalkEntry {
  std::string path;
  // Filled by lstat, so a link is described as a link and not as its target.
  struct stat st {};
};
using Visit = std::function<base::Result<bool>(const WalkEntry&)>;

base::Error Walk(const std::string& path, const Visit& visit) {
  WalkEntry e{path, {}};
  if (::lstat(path.c_str(), &e.st) != 0) return base::PathErr("lstat", path, errno);
  auto go_on = visit(e);
  if (!go_on) return go_on.error();
  // Answering false ends this branch without an error; the siblings are still visited.
  if (!*go_on || !S_ISDIR(e.st.st_mode)) return {};
  DIR* d = ::opendir(path.c_str());
  if (!d) return base::PathErr("open", path, errno);
  std::vector<std::string> names;
  {
    // The folder is closed before the recursion below, so a deep tree does not hold one open
    // descriptor per level.
    base::ScopeExit close([d] { ::closedir(d); });
    while (true) {
      // readdir returns null both at the end and on failure; clearing errno first is what tells
      // the two apart.
      errno = 0;
      dirent* de = ::readdir(d);
      if (!de) {
        if (errno) return base::PathErr("readdir", path, errno);
        break;
      }
      std::string name = de->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }
  // readdir promises no order; sorting makes the walk, and so the first error met, repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (base::Error err = Walk(path == "/" ? "/" + name : path + "/" + name, visit)) return err;
  }
  return {};
}

bool Excluded(const std::vector<std::string>& excluded, const std::string& path) {
  for (const std::string& x : excluded) {
    if (mounts::StorageContains(x, path)) return true;
  }
  return false;
}

// Whether the link target, taken from the link's folder (relative to the
// root), stays inside the tree.
bool LocalLink(const std::string& link_rel, const std::string& target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::string dir = platform::DirOf(link_rel);
  // The check works on the text alone, so the target need not exist. For the link vuvu/out, the
  // target "../../outside" joins to "vuvu/../../outside" and cleans to "../outside", which is
  // refused; "a/disk" gives "vuvu/a/disk" and passes.
  std::string joined = paths::Clean(dir == "." ? target : dir + "/" + target);
  return !joined.empty() && !joined.starts_with('/') && joined != ".." &&
         !joined.starts_with("../");
}

ssize_t ReadSome(int fd, char* buf, size_t n) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// One chunk as much as can be read (up to n): short reads are only taken at
// the end of the file.
ssize_t ReadChunk(int fd, char* buf, size_t n) {
  // A result of 0 therefore means the end of the file, which is what ends both loops in
  // CopyStorageFile.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ReadSome(fd, buf + got, n - got);
    if (r < 0) return r;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Allocated once per tree copy and reused for every file. zero must stay untouched, as chunks are
// compared with it to find holes.
struct Buffers {
  std::vector<char> read = std::vector<char>(kChunk);
  std::vector<char> zero = std::vector<char>(kChunk, 0);
};

// info is the lstat result from the walk. Its size is what the copy is checked against, and its
// mode and modification time are what the copy receives.
base::Error CopyStorageFile(const base::Context& ctx, const std::string& from,
                            const std::string& to, const struct stat& info,
                            const std::function<void(size_t)>& on_chunk, Buffers& buf) {
  // O_NOFOLLOW makes the open fail if the entry has become a link since lstat.
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return base::PathErr("open", from, errno);
  // Opened for reading too, because the same descriptor serves the read-back. O_EXCL turns an
  // existing file into an error instead of overwriting it, and 0600 keeps the copy private until
  // its final mode is set.
  platform::UniqueFd out(
      ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return base::PathErr("open", to, errno);
  // Holes where the source reads zero, except for small files and the
  // virtual-disk formats that must stay dense.
  const bool sparse = info.st_size >= static_cast<off_t>(kChunk) &&
                      !platform::DenseStorageFile(platform::BaseOf(from));

  crypto::Sha256Stream source_digest;
  uint64_t sum = 0;
  while (true) {
    if (ctx.done()) return ctx.err();
    ssize_t n = ReadChunk(in.get(), buf.read.data(), kChunk);
    if (n < 0) return base::PathErr("read", from, errno);
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    source_digest.Update(buf.read.data(), len);
    if (sparse && std::memcmp(buf.read.data(), buf.zero.data(), len) == 0) {
      // Moving the offset without writing leaves the hole. The zeros were already added to the
      // source digest, and the hole reads back as zeros, so the digests still agree.
      if (::lseek(out.get(), static_cast<off_t>(len), SEEK_CUR) < 0) {
        return base::PathErr("seek", to, errno);
      }
    } else if (base::Error err = platform::WriteFull(out.get(), buf.read.data(), len, to)) {
      return err;
    }
    if (on_chunk) on_chunk(len);
    sum += len;
  }
  // Catches a file that grew or shrank after lstat, which would also make the progress total
  // wrong.
  if (sum != static_cast<uint64_t>(info.st_size)) {
    return base::Error::New("复制期间源文件大小发生变化，已取消迁移");
  }
  // Seeking does not lengthen a file. A copy of 10 MiB of zeros still has size 0 here, and this
  // call gives it its length.
  if (::ftruncate(out.get(), static_cast<off_t>(sum)) != 0)
    return base::PathErr("truncate", to, errno);
  // The write-back starts now; the flush that waits for it comes in the
  // last walk, so that the file system can commit many files at once.
  if (::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ENOSYS) {
    return base::PathErr("sync", to, errno);
  }
  // The offset is at the end of the data after copying; without the rewind the read-back would
  // find nothing to hash.
  if (::lseek(out.get(), 0, SEEK_SET) < 0) return base::PathErr("seek", to, errno);
  crypto::Sha256Stream copy_digest;
  ReadBackHook read_back;
  {
    std::lock_guard lock(read_back_mu);
    // The hook is copied under the lock and called outside it, so a change made during a file
    // takes effect from the next one.
    read_back = ReadBack();
  }
  while (true) {
    if (ctx.done()) return ctx.err();
    ssize_t n = ReadChunk(out.get(), buf.read.data(), kChunk);
    if (n < 0) return base::PathErr("read", to, errno);
    if (n == 0) break;
    if (read_back) read_back(to, buf.read.data(), static_cast<size_t>(n));
    copy_digest.Update(buf.read.data(), static_cast<size_t>(n));
  }
  if (source_digest.Finish() != copy_digest.Finish()) {
    return base::Error::New("文件校验失败：" + platform::BaseOf(from));
  }
  // Set after the last write, which would otherwise move the modification time again. The access
  // time gets the same value.
  const struct timespec times[2] = {info.st_mtim, info.st_mtim};
  if (::futimens(out.get(), times) != 0) return base::PathErr("utimes", to, errno);
  // The mask drops the setuid, setgid and sticky bits.
  if (::fchmod(out.get(), info.st_mode & 0777) != 0) return base::PathErr("chmod", to, errno);
  return out.Close();
}

}  // namespace

void SetStorageReadBackHookForTesting(ReadBackHook hook) {
  std::lock_guard lock(read_back_mu);
  ReadBack() = std::move(hook);
}

base::Error CopyStorageExcluding(const base::Context& ctx, const std::string& source,
                                 const std::string& destination,
                                 const std::vector<std::string>& excluded,
                                 const CopyProgress& progress,
                                 const std::function<void()>& chunk_hook) {
  const std::string root = paths::Clean(source);
  uint64_t total = 0;
  base::Error err = Walk(root, [&](const WalkEntry& e) -> base::Result<bool> {
    // Both source walks apply the same exclusion, so the total covers just the files that will be
    // copied.
    if (Excluded(excluded, e.path)) return false;
    if (ctx.done()) return base::Fail(ctx.err());
    if (S_ISREG(e.st.st_mode)) total += static_cast<uint64_t>(e.st.st_size);
    return true;
  });
  if (err) return err;
  if (progress) progress(0, total);

  uint64_t done = 0;
  // The minimum stands for "nothing reported yet". It is tested before the subtraction below,
  // because now minus the minimum would overflow.
  auto last = std::chrono::steady_clock::time_point::min();
  auto on_chunk = [&](size_t n) {
    done += n;
    auto now = std::chrono::steady_clock::now();
    // The first chunk is reported at once, later ones when more than 250 ms have passed since the
    // last report. Chunks skipped at the end are covered by the final report.
    if (progress && (last == std::chrono::steady_clock::time_point::min() ||
                     now - last > std::chrono::milliseconds(250))) {
      progress(done, total);
      last = now;
    }
    if (chunk_hook) chunk_hook();
  };
  Buffers buffers;
  err = Walk(root, [&](const WalkEntry& e) -> base::Result<bool> {
    if (Excluded(excluded, e.path)) return false;
    if (ctx.done()) return base::Fail(ctx.err());
    // The destination folder already exists, so the root is not created, but true is needed to go
    // into its contents.
    if (e.path == root) return true;
    auto [rel, inside] = paths::In(e.path, root);
    if (!inside) return base::Fail("cannot make " + e.path + " relative to " + root);
    const std::string to = destination + "/" + rel;
    const mode_t mode = e.st.st_mode;
    if (S_ISDIR(mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return base::Fail(base::PathErr("mkdir", to, errno));
      // Sets the mode regardless of the umask. The owner bits are kept on so that entries can be
      // created inside: 0550 becomes 0750.
      if (::chmod(to.c_str(), (mode & 0777) | 0700) != 0) {
        return base::Fail(base::PathErr("chmod", to, errno));
      }
    } else if (S_ISREG(mode)) {
      if (base::Error ferr = CopyStorageFile(ctx, e.path, to, e.st, on_chunk, buffers)) {
        return base::Fail(ferr);
      }
    } else if (S_ISSOCK(mode)) {
      // Sockets belong to processes of the old place; nothing to carry.
    } else if (S_ISLNK(mode)) {
      std::string target(4096, '\0');
      ssize_t n = ::readlink(e.path.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::PathErr("readlink", e.path, errno));
      // readlink adds no ending zero; its result is the length of the target.
      target.resize(static_cast<size_t>(n));
      if (!LocalLink(rel, target)) {
        return base::Fail("环境包含指向外部的链接，未切换存储：" + rel);
      }
      if (::symlink(target.c_str(), to.c_str()) != 0) {
        return base::Fail(base::PathErr("symlink", to, errno));
      }
    } else {
      return base::Fail("环境含有无法复制的特殊文件，未切换存储：" + rel);
    }
    return true;
  });
  if (err) return err;
  // The last walk reads every entry of the copy and flushes each file and
  // folder to disk once; nothing is switched before it has ended.
  err = Walk(destination, [](const WalkEntry& e) -> base::Result<bool> {
    // Links are passed over because FlushStoragePath opens with O_NOFOLLOW and would fail on them.
    if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) return true;
    if (base::Error ferr = FlushStoragePath(e.path)) return base::Fail(ferr);
    return true;
  });
  if (err) return err;
  // Full progress is reported after the flush, so it also means that the data has been synced.
  if (progress) progress(total, total);
  return {};
}

}  // namespace tolv::guest::environment
