#include "internal/foundation/eventlog/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/foundation/base/text.h"
#include "internal/foundation/eventlog/redact.h"
#include "internal/foundation/eventlog/stream.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"

namespace tolv::eventlog {

using TimePoint = std::chrono::system_clock::time_point;

namespace {

constexpr const char* kActiveName = "events.jsonl";
constexpr const char* kLockName = ".lock";
constexpr size_t kLegacyTailBytes = 262'144;
// Event and lock files are regular files, which O_NONBLOCK does not affect;
// keeping it spares two fcntl calls per open.
constexpr int kOpenFlags = O_NONBLOCK;

// One mutex for every store of the process, whatever its folder. It is taken
// before the lock on the folder's lock file.
std::mutex& ProcessMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// What is known of a rotated file's first event. Touched only while the
// store lock is held.
struct Birth {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  TimePoint born;
};

std::map<std::string, Birth>& BirthCache() {
  static auto* cache = new std::map<std::string, Birth>;
  return *cache;
}

std::shared_mutex& DefaultMutex() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::shared_ptr<const Store>& DefaultSlot() {
  static auto* slot = new std::shared_ptr<const Store>;
  return *slot;
}

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool IsEventFileName(std::string_view name) {
  if (name == kActiveName) return true;
  return name.size() >= 13 && name.starts_with("events-") && name.ends_with(".jsonl");
}

// The rotation time in a rotated file's name, when it parses.
std::optional<int64_t> RotationNanos(std::string_view name) {
  if (!name.starts_with("events-")) return std::nullopt;
  name.remove_prefix(7);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(0, dash);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return n;
}

// The level as its line holds it, quoted: one of the four, else "error".
std::string_view QuotedLevel(std::string_view level) {
  if (level == "debug") return R"("debug")";
  if (level == "info") return R"("info")";
  if (level == "warn") return R"("warn")";
  return R"("error")";
}

int64_t UTCDay(TimePoint t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Opens an event file privately: a path that exists but is not a regular
// file is refused, an existing file must be private, a new one is made so.
base::Result<platform::UniqueFd> PrivateFile(const std::string& path, int flags) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(ErrNotRegular());
  return platform::OpenPrivate(path, kOpenFlags | flags);
}

// Reads fd line by line, calling fn with each line (without its LF). A line
// longer than kMaxReadLineBytes fails the read.
base::Error ForEachLine(int fd, const std::string& path,
                        const std::function<void(std::string_view)>& fn) {
  auto tooLong = [&] { return base::Error::New("diagnostic event line too long in " + path); };
  std::string pending;
  std::string buf(65'536, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", path, errno);
    }
    if (n == 0) break;
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    for (;;) {
      size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(rest);
        if (pending.size() > kMaxReadLineBytes) return tooLong();
        break;
      }
      std::string_view line = rest.substr(0, lf);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (line.size() > kMaxReadLineBytes) return tooLong();
      fn(line);
      pending.clear();
      rest.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty()) fn(pending);
  return {};
}

base::Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

const base::Error& ErrNotRegular() {
  return base::Sentinel<ErrNotRegular>("diagnostic file is not regular");
}

struct Store::FileEntry {
  std::string name;
  std::string path;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What this process keeps of one event folder between operations. Every
// field is touched only while the process-wide mutex is held.
//
// The lock file and the active file stay open once checked. Another process
// may rotate, remove or create files at any time between our operations, so
// each operation compares the path's identity with the held descriptor's
// before trusting it. The rest is what the last clean-up saw; it is enough
// to tell when the next clean-up would remove something:
//   - a file reaches the retention (`expiry`),
//   - the rotated files plus the active file plus the room exceed the
//     budget (`rotated_bytes`, and the active file's size from lstat),
//   - or the active file is not the one we know (another process rotated
//     it, or it was made or removed behind our back), when we do not know
//     what else changed and clean up again.
// Rotated files never grow, and other processes only shrink the folder
// between rotations, so skipping the clean-up otherwise changes nothing.
struct Store::Folder {
  explicit Folder(std::string d)
      : dir(std::move(d)), active_path(dir + "/" + kActiveName), lock_path(dir + "/" + kLockName) {}

  const std::string dir;
  const std::string active_path;
  const std::string lock_path;
  // The process that opened the descriptors: a forked child shares the
  // parent's open files, whose locks would not exclude each other.
  pid_t owner = 0;
  platform::UniqueFd lock;
  dev_t lock_dev = 0;
  ino_t lock_ino = 0;

  // What the last clean-up left (valid when `seen`).
  bool seen = false;
  bool active_exists = false;
  dev_t active_dev = 0;
  ino_t active_ino = 0;
  int64_t rotated_bytes = 0;
  TimePoint expiry = TimePoint::max();

  // events.jsonl open for appending; when valid it is the file with
  // active_dev/active_ino.
  platform::UniqueFd active;
  // The UTC day of the active file's modification time when it was last
  // looked at (stat'ed).
  int64_t active_day = 0;

  // A watch on the folder for the names in it coming and going (made,
  // removed, renamed, by any process of any version: a rotation is a
  // rename) and for the folder itself going, and one on the held active
  // file for its times or modes being changed. While they report nothing
  // about the active file, the lock file or the folder, the held active
  // file is still at its path and the lock file still ours, so a look at
  // the held descriptor stands in for a look at the path. The kernel queues the
  // report before the rename returns, and the renaming process holds the
  // folder lock until then, so the appender that takes the lock next finds
  // it queued. The path is still looked at once a second, for what the
  // watch does not see: a folder above this one renamed or replaced.
  // Invalid when it could not be made: every append then looks at the path.
  // The folder's times and modes are not watched: a watch on them would be
  // told of every write into the folder's files, and cost each one.
  platform::UniqueFd watch;
  int folder_wd = -1;
  // The watch on the held active file, -1 when there is none (every append
  // then looks at the path). Reports of other watches are of files held
  // before, and change nothing.
  int active_wd = -1;
  // An epoll set of the watch alone: asking it whether the watch has
  // reports costs less than asking the watch how much it has queued. The
  // kernel marks the set before the report's queueing returns, so it tells
  // what the watch would. Invalid when it could not be made: the watch is
  // then asked itself.
  platform::UniqueFd watch_ready;
  bool watch_tried = false;
  std::chrono::steady_clock::time_point next_path_look{};

  // Drops everything: the next operation starts over.
  void Forget() {
    lock.reset();
    active.reset();
    DropWatch();
    watch_tried = false;
    seen = false;
  }

  void DropWatch() {
    watch_ready.reset();
    watch.reset();
    folder_wd = -1;
    active_wd = -1;
  }

  // Watches the held active file, in place of the one watched before. Done
  // before the file's status is read, so that the watch reports every
  // change of its times after that read.
  void WatchActive() {
    if (active_wd >= 0) (void)::inotify_rm_watch(watch.get(), active_wd);
    active_wd = -1;
    if (!watch || !active) return;
    // The open file itself, whatever is at the path now.
    const std::string self = "/proc/self/fd/" + std::to_string(active.get());
    active_wd = ::inotify_add_watch(watch.get(), self.c_str(), IN_ATTRIB);
  }

  // True when the watch vouches that nothing the active file's check
  // depends on changed since it was last read; false when the path must be
  // looked at (the reports so far are then consumed: that look covers
  // them).
  bool Quiet(std::chrono::steady_clock::time_point now);
};

bool Store::Folder::Quiet(std::chrono::steady_clock::time_point now) {
  if (!watch) {
    if (!watch_tried) {
      watch_tried = true;
      // Made before the look this append does at the path, so that it sees
      // every change after that look.
      int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd >= 0) {
        watch.reset(fd);
        constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        folder_wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
        if (folder_wd < 0) {
          watch.reset();
        } else if (int ep = ::epoll_create1(EPOLL_CLOEXEC); ep >= 0) {
          watch_ready.reset(ep);
          struct epoll_event ev {};
          ev.events = EPOLLIN;
          if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) watch_ready.reset();
        }
        WatchActive();
      }
      next_path_look = now + std::chrono::seconds(1);
    }
    return false;
  }
  bool quiet = true;
  alignas(struct inotify_event) char buf[4096];
  // Asking whether anything is queued costs less than a read that finds
  // nothing.
  bool empty = false;
  if (watch_ready) {
    struct epoll_event ev;
    empty = ::epoll_wait(watch_ready.get(), &ev, 1, 0) == 0;
  } else {
    int queued = -1;
    empty = ::ioctl(watch.get(), FIONREAD, &queued) == 0 && queued == 0;
  }
  for (; !empty;) {
    ssize_t n = ::read(watch.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Cannot be read: look at the path from now on until it is made again.
      DropWatch();
      watch_tried = false;
      return false;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      if ((e->mask & IN_Q_OVERFLOW) == 0 && e->wd != folder_wd) {
        // The held active file's times or modes changed, or its watch ended.
        if (e->wd == active_wd) {
          quiet = false;
          if ((e->mask & IN_IGNORED) != 0) active_wd = -1;
        }
        continue;
      }
      if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        quiet = false;
        if ((e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
          // The folder went: a new one gets a watch of its own.
          watch_tried = false;
        }
        continue;
      }
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
      if (name == kActiveName || name == kLockName) quiet = false;
    }
  }
  if (!watch_tried) {
    DropWatch();
    return false;
  }
  if (now >= next_path_look) {
    next_path_look = now + std::chrono::seconds(1);
    return false;
  }
  return quiet && active_wd >= 0;
}

Store Store::New(std::string dir) {
  Store s;
  s.dir_ = std::move(dir);
  s.folder_ = FolderFor(s.dir_);
  return s;
}

Store Store::WithClock(Clock now) const {
  Store s = *this;
  s.now_ = std::move(now);
  return s;
}

Store Store::WithSteadyClock(SteadyClock now) const {
  Store s = *this;
  s.steady_now_ = std::move(now);
  return s;
}

TimePoint Store::Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// The folder states of the process, one per folder name, alive while some
// store of that folder is.
std::shared_ptr<Store::Folder> Store::FolderFor(const std::string& dir) {
  static auto* mu = new std::mutex;
  static auto* folders = new std::map<std::string, std::weak_ptr<Store::Folder>>;
  std::lock_guard lock(*mu);
  for (auto it = folders->begin(); it != folders->end();) {
    it = it->second.expired() ? folders->erase(it) : std::next(it);
  }
  auto& slot = (*folders)[dir];
  auto folder = slot.lock();
  if (!folder) {
    folder = std::make_shared<Store::Folder>(dir);
    slot = folder;
  }
  return folder;
}

namespace {

// The steady clock to the last few milliseconds, which is all the pacing of
// the path looks needs, read for less than the full clock costs.
std::chrono::steady_clock::time_point CoarseSteadyNow() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

bool SameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// This process's id without a system call per event: read once, and read
// again in the child after a fork.
std::atomic<pid_t> cached_pid{0};

pid_t ProcessId() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid = ::getpid();
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace

// Whether the folder's lock file is still the one held open.
bool Store::LockCurrentLocked() const {
  struct stat st;
  return ::lstat(folder_->lock_path.c_str(), &st) == 0 &&
         SameFile(st, folder_->lock_dev, folder_->lock_ino);
}

// Takes the exclusive lock on byte 0 of the folder's lock file, opening and
// checking the lock file first when it is not held yet. The lock file is held
// open, so the lock is taken on a file that may since have been replaced:
// once locked, the path must still name it (checked here unless the caller
// has a cheaper proof, see AppendEvents), or we start over with the new one.
base::Error Store::LockFolderLocked(bool verify) const {
  Folder& f = *folder_;
  const pid_t pid = ProcessId();
  if (f.owner != pid) {
    // Inherited descriptors are the parent's open files: let them go.
    f.Forget();
    f.owner = pid;
  }
  const std::string& path = f.lock_path;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!f.lock) {
      f.Forget();
      // Checking is cheaper than protecting again; a folder that is missing
      // or not private yet is made so.
      if (platform::CheckPrivateDir(dir_)) {
        if (base::Error err = platform::EnsurePrivateDir(dir_)) return err;
      }
      // OpenPrivate refuses an existing lock file that is not private and
      // makes a new one private.
      auto lock = platform::OpenPrivate(path, kOpenFlags | O_RDWR | O_CREAT);
      if (!lock) return lock.error();
      struct stat st;
      if (::fstat(lock->get(), &st) != 0) return base::PathErr("fstat", path, errno);
      f.lock = std::move(*lock);
      f.lock_dev = st.st_dev;
      f.lock_ino = st.st_ino;
    }
    if (base::Error err = platform::LockByte(f.lock.get(), 0, /*exclusive=*/true, /*wait=*/true)) {
      f.Forget();
      return err;
    }
    if (!verify || LockCurrentLocked()) return {};
    // Removed or replaced (the folder was removed, for one): a lock on the
    // old file excludes nobody.
    (void)platform::UnlockByte(f.lock.get(), 0);
    f.Forget();
  }
  return base::PathErr("lock", path, EAGAIN);
}

base::Error Store::WithLock(const std::function<base::Error()>& op) const {
  std::lock_guard process(ProcessMutex());
  if (base::Error err = LockFolderLocked(/*verify=*/true)) return err;
  base::Error result;
  try {
    result = op();
  } catch (const std::exception& e) {
    result = base::Error::New(std::string("diagnostics: ") + e.what());
  } catch (...) {
    result = base::Error::New("diagnostics: unexpected failure");
  }
  (void)platform::UnlockByte(folder_->lock.get(), 0);
  return result;
}

base::Result<std::vector<Store::FileEntry>> Store::ListLocked() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return base::Fail(base::PathErr("open", dir_, errno));
  std::vector<FileEntry> files;
  base::Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = base::PathErr("readdir", dir_, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (!IsEventFileName(name)) continue;
    FileEntry f;
    f.name = std::string(name);
    f.path = dir_ + "/" + f.name;
    struct stat st;
    if (::lstat(f.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone while we looked
      err = base::PathErr("lstat", f.path, errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    f.size = st.st_size;
    f.mtime_ns = MtimeNanos(st);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    files.push_back(std::move(f));
  }
  ::closedir(d);
  if (err) return base::Fail(err);
  std::stable_sort(files.begin(), files.end(),
                   [](const FileEntry& a, const FileEntry& b) { return a.mtime_ns < b.mtime_ns; });
  return files;
}

base::Result<std::vector<std::string>> Store::EventFileNamesHeld() const {
  auto files = ListLocked();
  if (!files) return base::Fail(files.error());
  std::vector<std::string> names;
  for (const FileEntry& f : *files) names.push_back(f.name);
  return names;
}

TimePoint Store::BornLocked(const FileEntry& f) const {
  bool rotated = f.name != kActiveName;
  auto& cache = BirthCache();
  if (rotated) {
    auto it = cache.find(f.path);
    if (it != cache.end() && it->second.size == f.size && it->second.mtime_ns == f.mtime_ns) {
      return it->second.born;
    }
  }
  TimePoint mtime = base::FromUnixNanos(f.mtime_ns);
  TimePoint born = mtime;
  if (auto fd = PrivateFile(f.path, O_RDONLY)) {
    std::string first;
    std::string buf(16'384, '\0');
    while (first.size() < kMaxReadLineBytes) {
      size_t want = std::min(buf.size(), kMaxReadLineBytes - first.size());
      ssize_t n = ::read(fd->get(), buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      size_t lf = chunk.find('\n');
      first.append(chunk.substr(0, lf));
      if (lf != std::string_view::npos) break;
    }
    Event ev;
    if (!json::DecodeLenient(first, ev)) {
      if (auto t = base::ParseRFC3339(ev.time); t && *t < mtime) born = *t;
    }
  }
  if (rotated) cache[f.path] = Birth{f.size, f.mtime_ns, born};
  return born;
}

base::Error Store::CleanLocked(int64_t room) const {
  Folder& folder = *folder_;
  // Until this clean-up has finished, nothing is known.
  folder.seen = false;
  auto files = ListLocked();
  if (!files) return files.error();
  TimePoint now = Now();
  std::vector<const FileEntry*> kept;
  std::vector<TimePoint> expiries;
  for (const FileEntry& f : *files) {
    TimePoint born = BornLocked(f);
    if (now - born > retention_) {
      if (::unlink(f.path.c_str()) != 0) return base::PathErr("remove", f.path, errno);
    } else {
      kept.push_back(&f);
      expiries.push_back(born + retention_);
    }
  }
  int64_t total = 0;
  for (const FileEntry* f : kept) total += f->size;
  size_t first = 0;
  for (; first < kept.size() && room + total > max_bytes_; ++first) {
    if (::unlink(kept[first]->path.c_str()) != 0) {
      return base::PathErr("remove", kept[first]->path, errno);
    }
    total -= kept[first]->size;
  }
  // Forget files of this folder that are gone.
  auto& cache = BirthCache();
  std::string prefix = dir_ + "/";
  for (auto it = cache.begin(); it != cache.end();) {
    std::string_view key = it->first;
    bool here =
        key.starts_with(prefix) && key.substr(prefix.size()).find('/') == std::string_view::npos;
    bool listed = std::any_of(files->begin(), files->end(),
                              [&](const FileEntry& f) { return f.path == key; });
    if (here && !listed) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
  // What is left, for the appends until the next clean-up.
  folder.active_exists = false;
  folder.rotated_bytes = 0;
  folder.expiry = TimePoint::max();
  for (size_t i = first; i < kept.size(); ++i) {
    const FileEntry& f = *kept[i];
    // A file past its time with retention 0 is already gone; the others
    // expire strictly after born + retention.
    folder.expiry = std::min(folder.expiry, expiries[i]);
    if (f.name == kActiveName) {
      folder.active_exists = true;
      folder.active_dev = f.dev;
      folder.active_ino = f.ino;
    } else {
      folder.rotated_bytes += f.size;
    }
  }
  folder.seen = true;
  return {};
}

// Appends data to the active file, through the held descriptor when it is
// still the file at path (the caller made sure), else through a newly opened
// one that is then held.
base::Error Store::WriteLines(const std::string& path, std::string_view data) const {
  Folder& folder = *folder_;
  if (!folder.active) {
    auto fd = PrivateFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd) return fd.error();
    folder.active = std::move(*fd);
    folder.WatchActive();
    struct stat st;
    if (::fstat(folder.active.get(), &st) != 0) {
      base::Error err = base::PathErr("fstat", path, errno);
      folder.active.reset();
      return err;
    }
    if (folder.seen &&
        !(folder.active_exists && SameFile(st, folder.active_dev, folder.active_ino))) {
      // A new file: its first event is the one written now.
      folder.expiry = std::min(folder.expiry, Now() + retention_);
    }
    folder.active_exists = true;
    folder.active_dev = st.st_dev;
    folder.active_ino = st.st_ino;
    folder.active_day = UTCDay(base::FromUnixNanos(MtimeNanos(st)));
  }
  if (base::Error err = WriteAll(folder.active.get(), path, data)) {
    // Written in part, perhaps: look again next time.
    folder.active.reset();
    folder.seen = false;
    return err;
  }
  return {};
}

namespace {

// Appends a redacted source as its line holds it: cut, and quoted.
void AppendSource(std::string& line, std::string_view source) {
  json::AppendQuoted(line,
                     source.size() > kMaxSourceBytes ? std::string_view("unknown") : source);
}

// The same for a source not redacted yet. Sources are a few fixed words,
// so the result for the last one is kept (per thread).
const std::string& QuotedSource(std::string_view source) {
  thread_local std::string last_in;
  thread_local std::string last_out;
  thread_local bool have = false;
  if (!have || source != last_in) {
    last_out.clear();
    AppendSource(last_out, Redact(source));
    last_in.assign(source);
    have = true;
  }
  return last_out;
}

// Appends the event time as base::FormatRFC3339Nano writes it. Events come
// many a second, so the part up to the second is kept (per thread) and only
// the fraction is written each time.
void AppendEventTime(std::string& out, TimePoint now) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = base::UnixNanos(now);
  int64_t secs = ns / kSecond;
  int64_t frac = ns % kSecond;
  if (frac < 0) {
    frac += kSecond;
    secs -= 1;
  }
  thread_local int64_t cached_secs = 0;
  thread_local std::string cached_prefix;  // "2026-12-17T12:00:00", empty until set
  if (cached_prefix.empty() || secs != cached_secs) {
    cached_prefix = base::FormatRFC3339Nano(base::FromUnixNanos(secs * kSecond));
    cached_prefix.pop_back();  // the "Z"
    cached_secs = secs;
  }
  out += cached_prefix;
  if (frac != 0) {
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    size_t n = 9;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
  }
  out += 'Z';
}

// An event's line is the JSON form of an Event (as json::Encode writes it),
// built in one buffer without copying the fields into an Event first: the
// head (time and level), the source, the tail (message and pid).
void AppendLineHead(std::string& line, std::string_view level, TimePoint now, size_t room) {
  // The fixed text, the time and the pid take under 100 bytes; quoting may
  // grow the fields further.
  line.reserve(line.size() + room + 100);
  line += R"({"time":")";
  AppendEventTime(line, now);
  line += R"(","level":)";
  line += QuotedLevel(level);
  line += R"(,"source":)";
}

// The tail, from the redacted message, cut when it is too long.
void AppendLineTail(std::string& line, std::string_view text, int64_t pid) {
  std::string cut;
  if (text.size() > kMaxMessageBytes) {
    // The encoder writes a character split by the cut as U+FFFD.
    cut.reserve(kMaxMessageBytes + 12);
    cut.append(text.substr(0, kMaxMessageBytes));
    cut += " [truncated]";
    text = cut;
  }
  line += R"(,"message":)";
  json::AppendQuoted(line, text);
  line += R"(,"pid":)";
  char digits[24];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, pid);
  line.append(digits, written.ptr);
  line += "}\n";
}

// One event's line from its redacted message and source.
std::string EncodeRedactedLine(std::string_view level, std::string_view source,
                               std::string_view text, TimePoint now, int64_t pid) {
  std::string line;
  AppendLineHead(line, level, now, source.size() + text.size());
  AppendSource(line, source);
  AppendLineTail(line, text, pid);
  return line;
}

// The same from a message and source not redacted yet, appended to line;
// the message is redacted into text (what it held is replaced).
void AppendLine(std::string& line, std::string& text, std::string_view level,
                std::string_view source, std::string_view message, TimePoint now, int64_t pid) {
  RedactInto(text, message);
  const std::string& quoted_source = QuotedSource(source);
  AppendLineHead(line, level, now, quoted_source.size() + text.size());
  line += quoted_source;
  AppendLineTail(line, text, pid);
}

std::string EncodeLine(std::string_view level, std::string_view source, std::string_view message,
                       TimePoint now, int64_t pid) {
  std::string line, text;
  AppendLine(line, text, level, source, message, now, pid);
  return line;
}

// Buffers above this size are not kept for the next event.
constexpr size_t kKeptBufferBytes = size_t{1} << 16;

void TrimKept(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

}  // namespace

template <class Events, class Encode>
base::Error Store::AppendEach(const Events& events, const Encode& encode) const {
  if (events.empty()) return {};
  const int64_t pid = ProcessId();
  std::vector<std::string> lines;
  lines.reserve(events.size());
  int64_t pending = 0;
  for (const auto& in : events) {
    lines.push_back(encode(in, pid));
    pending += static_cast<int64_t>(lines.back().size());
  }
  return AppendLines(lines, pending, pid);
}

base::Error Store::AppendEvents(const std::vector<Event>& events) const {
  return AppendEach(events, [&](const Event& in, int64_t pid) {
    return EncodeLine(in.level, in.source, in.message, Now(), pid);
  });
}

base::Error Store::AppendRedacted(const std::vector<RedactedEvent>& events) const {
  return AppendEach(events, [&](const RedactedEvent& in, int64_t pid) {
    return EncodeRedactedLine(in.level, in.source.text(), in.message.text(), Now(), pid);
  });
}

base::Error Store::AppendLines(std::span<const std::string> lines, int64_t pending,
                               int64_t pid) const {
  std::lock_guard process(ProcessMutex());
  if (base::Error err = LockFolderLocked(/*verify=*/false)) return err;
  base::Error result;
  try {
    result = AppendLocked(lines, pending, pid);
  } catch (const std::exception& e) {
    result = base::Error::New(std::string("diagnostics: ") + e.what());
  } catch (...) {
    result = base::Error::New("diagnostics: unexpected failure");
  }
  if (folder_->lock) (void)platform::UnlockByte(folder_->lock.get(), 0);
  return result;
}

// The locked part of AppendEvents. The lock was taken without looking at the
// lock file's path: when the active file held open is still at its path, the
// folder is the one whose lock file we hold (nothing removes the lock file
// alone). Otherwise the lock file is looked at here.
base::Error Store::AppendLocked(std::span<const std::string> lines, int64_t pending,
                                int64_t pid) const {
  {
    Folder& folder = *folder_;
    const std::string& active = folder.active_path;
    // Read once: the clock costs a call each time.
    TimePoint now = Now();
    int64_t today = UTCDay(now);
    // Looks at the active file: whether it exists, and whether it is still
    // the file this process knows (and may hold open).
    struct stat st{};
    bool exists = false;
    bool regular = true;
    auto look = [&]() -> base::Error {
      exists = ::lstat(active.c_str(), &st) == 0;
      if (!exists && errno != ENOENT) return base::PathErr("lstat", active, errno);
      regular = !exists || S_ISREG(st.st_mode);
      if (exists && regular && folder.active && SameFile(st, folder.active_dev, folder.active_ino)) {
        folder.active_day = UTCDay(base::FromUnixNanos(MtimeNanos(st)));
      }
      return {};
    };
    // While the watch reports nothing (no rename, removal, creation or
    // change of times or modes), the held file is the one at the path: it
    // is regular, its size is its end, and its last change is on the day
    // it was last looked at as long as that day is today (every write
    // since happened between that look and now). Asking for the end, not
    // the status, matters: a status read makes the kernel stamp the next
    // write with a fine-grained time, which costs that write an inode
    // update.
    bool settled = false;
    int64_t settled_size = 0;
    if (folder.active && folder.seen && folder.active_day == today &&
        folder.Quiet(steady_now_ ? steady_now_() : CoarseSteadyNow())) {
      const off_t end = ::lseek(folder.active.get(), 0, SEEK_END);
      if (end >= 0) {
        settled = true;
        settled_size = static_cast<int64_t>(end);
        exists = true;
        regular = true;
        st.st_dev = folder.active_dev;
        st.st_ino = folder.active_ino;
      }
    }
    if (!settled) {
      if (base::Error err = look()) return err;
    }
    const bool held = folder.active && exists && SameFile(st, folder.active_dev, folder.active_ino);
    if (!held && !LockCurrentLocked()) {
      // The folder changed under us: lock the lock file it has now.
      (void)platform::UnlockByte(folder.lock.get(), 0);
      folder.Forget();
      if (base::Error err = LockFolderLocked(/*verify=*/true)) return err;
      // The wait for the lock may have taken a while.
      now = Now();
      today = UTCDay(now);
      settled = false;
      if (base::Error err = look()) return err;
    }
    const bool known = folder.seen && regular && exists == folder.active_exists &&
                       (!exists || SameFile(st, folder.active_dev, folder.active_ino));
    const int64_t room = std::min({max_bytes_, file_bytes_, pending});
    const int64_t active_size =
        settled ? settled_size : exists && regular ? static_cast<int64_t>(st.st_size) : 0;
    if (!known || now > folder.expiry || folder.rotated_bytes + active_size + room > max_bytes_) {
      folder.active.reset();
      if (base::Error err = CleanLocked(room)) return err;
      settled = false;
      if (base::Error err = look()) return err;
    }
    if (!regular) return ErrNotRegular();
    if (folder.active && !(exists && SameFile(st, folder.active_dev, folder.active_ino))) {
      folder.active.reset();
    }

    int64_t current = 0;
    if (settled) {
      current = settled_size;
    } else if (exists) {
      current = st.st_size;
      // The active file holds one UTC day only.
      if (UTCDay(base::FromUnixNanos(MtimeNanos(st))) != today) current = file_bytes_;
    }

    // The lines not written yet are [first, i): one is written as it is,
    // more are gathered first, so that each file gets them in one write.
    size_t first = 0;
    std::string gathered;
    auto unwrittenText = [&](size_t end) -> std::string_view {
      if (end - first == 1) return lines[first];
      gathered.clear();
      for (size_t k = first; k < end; ++k) gathered += lines[k];
      return gathered;
    };
    int64_t unwritten = pending;
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto len = static_cast<int64_t>(lines[i].size());
      if (current > 0 && current + len > file_bytes_) {
        if (base::Error err = WriteLines(active, unwrittenText(i))) return err;
        first = i;
        // Rotated names are unique per process and moment; should the clock
        // repeat a moment, take the next free one rather than replace a file.
        int64_t nanos = base::UnixNanos(Now());
        std::string rotated;
        for (;;) {
          char name[96];
          std::snprintf(name, sizeof name, "events-%lld-%lld.jsonl", static_cast<long long>(nanos),
                        static_cast<long long>(pid));
          rotated = dir_ + "/" + name;
          struct stat existing;
          if (::lstat(rotated.c_str(), &existing) != 0) break;
          ++nanos;
        }
        folder.active.reset();
        folder.seen = false;
        if (::rename(active.c_str(), rotated.c_str()) != 0) {
          return base::PathErr("rename", active, errno);
        }
        if (base::Error err = CleanLocked(std::min({max_bytes_, file_bytes_, unwritten}))) {
          return err;
        }
        current = 0;
      }
      current += len;
      unwritten -= len;
    }
    return WriteLines(active, unwrittenText(lines.size()));
  }
}

base::Error Store::Record(std::string_view level, std::string_view source,
                          std::string_view message) const {
  const int64_t pid = ProcessId();
  // The message's redaction and the line are built in buffers kept (per
  // thread) from one event to the next.
  thread_local std::string text;
  thread_local std::string line;
  line.clear();
  AppendLine(line, text, level, source, message, Now(), pid);
  base::Error err =
      AppendLines(std::span<const std::string>(&line, 1), static_cast<int64_t>(line.size()), pid);
  TrimKept(text);
  TrimKept(line);
  return err;
}

base::Error Store::Clean() const {
  return WithLock([&] { return CleanLocked(0); });
}

base::Error Store::CleanHeld() const { return CleanLocked(0); }

base::Result<Info> Store::Info() const {
  eventlog::Info info;
  info.retention_days = kRetentionDays;
  info.max_bytes = max_bytes_;
  info.guest_max_bytes = kGuestMaxBytes;
  base::Error err = WithLock([&]() -> base::Error {
    if (base::Error e = CleanLocked(0)) return e;
    auto files = ListLocked();
    if (!files) return files.error();
    for (const FileEntry& f : *files) info.bytes += f.size;
    info.files = static_cast<int>(files->size());
    return {};
  });
  if (err) return base::Fail(err);
  return info;
}

base::Result<std::vector<Event>> Store::EventsSince(TimePoint since,
                                                    std::string_view source) const {
  std::vector<Event> out;
  base::Error err = WithLock([&]() -> base::Error {
    auto files = ListLocked();
    if (!files) return files.error();
    for (const FileEntry& f : *files) {
      if (f.name != kActiveName) {
        // The name tells when the file was rotated: nothing in it is newer.
        auto n = RotationNanos(f.name);
        if (n && base::FromUnixNanos(*n) < since) continue;
      }
      auto fd = PrivateFile(f.path, O_RDONLY);
      if (!fd) return fd.error();
      base::Error readErr = ForEachLine(fd->get(), f.path, [&](std::string_view line) {
        Event ev;
        if (json::DecodeLenient(line, ev)) return;  // not an event
        if (ev.source != source) return;
        auto t = base::ParseRFC3339(ev.time);
        if (!t || *t < since) return;
        out.push_back(std::move(ev));
      });
      if (readErr) return readErr;
    }
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Error Store::ImportLegacy(const std::string& configDir) const {
  const std::string paths[] = {configDir + "/control.log", configDir + "/proxy/runtime.log",
                               configDir + "/proxy/validation.log", configDir + "/state/setup.log"};
  for (const std::string& path : paths) {
    struct stat st;
    // A link is not a regular file and is left alone.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::PathErr("lstat", path, errno);
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (Now() - base::FromUnixNanos(MtimeNanos(st)) > retention_) {
      if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::PathErr("open", path, errno);
    platform::UniqueFd file(fd);
    struct stat fst;
    if (::fstat(fd, &fst) != 0) return base::PathErr("stat", path, errno);
    const int64_t size = fst.st_size;
    const int64_t offset = size > static_cast<int64_t>(kLegacyTailBytes)
                               ? size - static_cast<int64_t>(kLegacyTailBytes)
                               : 0;
    std::string text;
    std::string buf(65'536, '\0');
    int64_t at = offset;
    while (text.size() < kLegacyTailBytes) {
      size_t want = std::min(buf.size(), kLegacyTailBytes - text.size());
      ssize_t n = ::pread(fd, buf.data(), want, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::PathErr("read", path, errno);
      }
      if (n == 0) break;
      text.append(buf.data(), static_cast<size_t>(n));
      at += n;
    }
    (void)file.Close();
    if (offset > 0) {
      size_t lf = text.find('\n');
      text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
    }
    auto stream = Stream("legacy", "warn");
    stream->Write(text);
    (void)stream->Close();
    if (::unlink(path.c_str()) != 0) return base::PathErr("remove", path, errno);
  }
  return {};
}

std::unique_ptr<eventlog::Stream> Store::Stream(std::string source, std::string level) const {
  return NewStream(this, std::move(source), std::move(level));
}

base::Error Store::Capture(std::string source, std::string level, const ReadFunc& read) const {
  auto stream = Stream(std::move(source), std::move(level));
  std::string buf(32'768, '\0');
  base::Error err;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) {
      if (!base::Is(n.error(), base::ErrEOF())) err = n.error();
      break;
    }
    if (*n == 0) break;
    stream->Write(std::string_view(buf.data(), *n));
  }
  (void)stream->Close();
  return err;
}

base::Error Store::Capture(std::string source, std::string level, int fd) const {
  return Capture(std::move(source), std::move(level),
                 [fd](char* buf, size_t len) -> base::Result<size_t> {
                   for (;;) {
                     ssize_t n = ::read(fd, buf, len);
                     if (n >= 0) return static_cast<size_t>(n);
                     if (errno != EINTR) return base::Fail(base::SysErr("read", errno));
                   }
                 });
}

void SetDefault(const Store& store) {
  auto copy = std::make_shared<const Store>(store);
  std::unique_lock lock(DefaultMutex());
  DefaultSlot() = std::move(copy);
}

void ClearDefault() {
  std::shared_ptr<const Store> old;
  std::unique_lock lock(DefaultMutex());
  old.swap(DefaultSlot());
}

std::shared_ptr<const Store> Default() {
  std::shared_lock lock(DefaultMutex());
  return DefaultSlot();
}

void Log(std::string_view level, std::string_view source, std::string_view message) noexcept {
  try {
    auto store = Default();
    if (!store) return;
    (void)store->Record(level, source, message);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace tolv::eventlog
