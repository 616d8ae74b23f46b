#include "internal/network/proxy/core_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "internal/foundation/base/net_error.h"
#include "internal/foundation/paths/paths.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/file_lock.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/platform/process.h"
#include "internal/foundation/proc/proc.h"
#include "internal/network/proxy/binding.h"
#include "internal/network/proxy/control_api.h"
#include "internal/network/proxy/core_config.h"
#include "internal/network/proxy/dialfailure.h"
#include "internal/network/proxy/ops.h"
#include "internal/network/proxy/routes.h"

namespace tolv::network::proxy {

std::string ProxyDir(const std::string& config_dir) { return config_dir + "/proxy"; }
std::string ManagedRecordPath(const std::string& config_dir) {
  return config_dir + "/proxy/managed-process.json";
}

// ---- Finding the core ---------------------------------------------------------------

base::Result<std::string> CorePathFor(const std::string& exe) {
  std::string dir = platform::DirOf(exe);
  std::string name(kCoreName);
  for (const std::string& c : {dir + "/" + name, dir + "/../proxy-core/" + name}) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return paths::Clean(c);
  }
  // The core is an outside program that no package of the system provides
  // and the build does not make: the hint says where to put one.
  return base::Fail("Tolv 随附代理核心缺失：" + name +
                    " 应与 tolv 可执行文件位于同一目录，或位于其上级目录的 proxy-core "
                    "中；请重新安装完整应用，" +
                    std::string(kMissingCoreHint));
}

base::Result<std::string> CorePath() {
  base::Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return base::Fail(exe.error());
  return CorePathFor(*exe);
}

std::vector<std::string> CoreEnvironment(const std::string& home) {
  std::vector<std::string> env{"HOME=" + home};
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0')
    env.push_back(std::string("TMPDIR=") + t);
  return env;
}

// ---- Identity ---------------------------------------------------------------------

base::Result<CoreIdentity> IdentifyCore(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) {
    int e = errno;
    // A process whose image cannot be read (another user's, or one that has
    // ended) counts as access denied.
    if (e == ENOENT || e == EACCES || e == EPERM) e = EACCES;
    return base::Fail(base::PathErr("readlink", link, e));
  }
  buf.resize(static_cast<size_t>(n));
  base::Result<std::string> started = platform::ProcessStarted(pid);
  if (!started) return base::Fail(started.error());
  CoreIdentity id;
  id.executable = std::move(buf);
  id.created = static_cast<int64_t>(std::strtoull(started->c_str(), nullptr, 10));
  return id;
}

bool SameCore(uint32_t, const std::string& executable, int64_t created, const std::string& image,
              int64_t image_created) {
  return created == image_created && paths::Clean(executable) == paths::Clean(image);
}

bool RecordedCoreRunning(uint32_t pid, const std::string& executable, int64_t created) {
  base::Result<int> fd = OpenPidfd(static_cast<int>(pid));
  if (!fd) return false;
  platform::UniqueFd owned(*fd);
  base::Result<CoreIdentity> id = IdentifyCore(static_cast<int>(pid));
  if (!id || PidfdEnded(*fd)) return false;
  return SameCore(pid, executable, created, id->executable, id->created);
}

base::Result<int> OpenPidfd(int pid) {
  if (pid <= 0) return base::Fail(base::SysErr("pidfd_open", ESRCH));
  long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) return base::Fail(base::SysErr("pidfd_open", errno));
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

bool PidfdEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

bool PollPidfd(int pidfd, std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (left.count() <= 0 || r == 0) return false;
  }
}

base::Error SignalPidfd(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u) != 0 && errno != ESRCH)
    return base::SysErr("pidfd_send_signal", errno);
  return {};
}

}  // namespace

base::Error TerminatePidfd(int pidfd) {
  if (base::Error e = SignalPidfd(pidfd, SIGTERM)) return e;
  if (PollPidfd(pidfd, std::chrono::seconds(2))) return {};
  if (base::Error e = SignalPidfd(pidfd, SIGKILL)) return e;
  if (PollPidfd(pidfd, std::chrono::seconds(3))) return {};
  return base::Error::New(std::string(kCoreStopTimeoutText));
}

// ---- Stopping -----------------------------------------------------------------------

namespace {

// The legacy socket's folder has a name anyone can predict in the shared
// temporary folder: its socket and the folder go only when the folder is a
// real directory of this user that nobody else may enter, and the socket is
// removed inside the very folder that was checked.
void RemoveLegacySocket(const std::string& legacy) {
  const std::string dir = platform::DirOf(legacy);
  if (platform::CheckPrivateDir(dir)) return;
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return;
  (void)::unlinkat(fd.get(), platform::BaseOf(legacy).c_str(), 0);
  (void)::rmdir(dir.c_str());
}

}  // namespace

base::Error RemoveWindowsCoreSocket(const std::string& config_dir) {
  RemoveLegacySocket(LegacyWindowsSocket(config_dir));
  std::string sock = Socket(config_dir);
  if (::unlink(sock.c_str()) != 0 && errno != ENOENT)
    return NewCoreError("socket.remove", base::PathErr("remove", sock, errno));
  return {};
}

base::Error RemoveStaleCore(const std::string& config_dir) {
  if (base::Error e = RemoveWindowsCoreSocket(config_dir)) return e;
  std::string record = ManagedRecordPath(config_dir);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT)
    return NewCoreError("record.remove", base::PathErr("remove", record, errno));
  return {};
}

namespace {

constexpr std::string_view kInvalidRecordText = "Tolv 代理进程记录无效";

void AwaitFollowersEnd(const std::string& config_dir);

// A private record file of at most 4096 bytes; the parse left to the caller.
base::Result<std::string> ReadSmallPrivate(const std::string& path) {
  if (base::Error e = platform::CheckPrivateFile(path)) return base::Fail(e);
  base::Result<platform::UniqueFd> fd = platform::OpenPrivate(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  return platform::ReadFull(fd->get(), 4097, path);
}

}  // namespace

base::Error StopWindowsCore(const std::string& config_dir) {
  std::string path = ManagedRecordPath(config_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("lstat", path, errno);
  }
  base::Result<std::string> text = ReadSmallPrivate(path);
  if (!text) return text.error();
  ManagedProcessRecord rec;
  if (text->size() > 4096 || json::DecodeLenient(*text, rec) || rec.pid == 0 || rec.created == 0)
    return base::Error::New(std::string(kInvalidRecordText));
  base::Result<std::string> core = Ops().core_path();
  if (!core) return core.error();

  base::Result<int> fd = OpenPidfd(static_cast<int>(rec.pid));
  if (!fd) {
    if (base::IsErrno(fd.error(), {ESRCH})) return RemoveStaleCore(config_dir);
    return fd.error();
  }
  platform::UniqueFd pidfd(*fd);
  if (PidfdEnded(pidfd.get())) return RemoveStaleCore(config_dir);
  base::Result<CoreIdentity> id = IdentifyCore(static_cast<int>(rec.pid));
  if (!id) {
    if (base::Is(id.error(), base::ErrPermission()) || base::Is(id.error(), base::ErrNotExist())) {
      if (!RecordedCoreRunning(rec.pid, rec.executable, rec.created))
        return RemoveStaleCore(config_dir);
    }
    return id.error();
  }
  // The identity read from /proc belongs to the pidfd's process only while
  // that process still runs.
  if (PidfdEnded(pidfd.get())) return RemoveStaleCore(config_dir);
  if (!SameCore(rec.pid, rec.executable, rec.created, id->executable, id->created))
    return RemoveStaleCore(config_dir);
  if (paths::Clean(rec.executable) != paths::Clean(*core))
    return base::Error::New("Tolv 代理进程不属于当前安装目录");
  if (base::Error e = TerminatePidfd(pidfd.get())) return e;
  AwaitFollowersEnd(config_dir);
  return RemoveStaleCore(config_dir);
}

base::Error Stop(const std::string& config_dir) { return StopWindowsCore(config_dir); }

base::Error StopWindowsCoreAfterFailure(const std::string& config_dir, const base::Error& err) {
  base::Error stop = Ops().stop(config_dir);
  if (!stop) return err;
  return base::Join({err, NewCoreError("startup.cleanup", stop)});
}

base::Error ConfirmStopped(const base::Context&, const std::string& config_dir) {
  std::string path = ManagedRecordPath(config_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathErr("lstat", path, errno);
  }
  return base::Error::New("无法确认此配置的代理进程已经退出");
}

// ---- Log streams --------------------------------------------------------------------

std::shared_ptr<const eventlog::Store> ConfigLogStore(const std::string& config_dir) {
  return std::make_shared<const eventlog::Store>(eventlog::Store::New(config_dir + "/logs"));
}

std::unique_ptr<eventlog::Stream> CoreLogStream(std::shared_ptr<const eventlog::Store> store,
                                                const std::string& config_dir, std::string level) {
  const eventlog::Store* raw = store.get();
  std::string runtime = RuntimePath(config_dir);
  auto consume = [store, runtime](std::string_view line) {
    std::optional<DialFailure> f = ClassifyDialFailure(line);
    if (!f) return false;
    f->hop = FailedHop(line, runtime);
    f->domain_server = FailedServerIsDomain(line);
    (void)store->Record("warn", "proxy", FormatDialFailure(*f));
    return false;
  };
  return eventlog::NewStreamWithConsumer(raw, "proxy", std::move(level), nullptr, consume);
}

// ---- The managed core's output ------------------------------------------------------

std::string CoreOutputPath(const std::string& config_dir) {
  return config_dir + "/logs/proxy-core.log";
}
std::string CoreOutputPositionPath(const std::string& config_dir) {
  return config_dir + "/logs/proxy-core.pos";
}
std::string CoreOutputRotatedPath(const std::string& config_dir) {
  return CoreOutputPath(config_dir) + ".1";
}

base::Result<platform::UniqueFd> OpenCoreOutput(const std::string& config_dir) {
  if (base::Error e = platform::EnsurePrivateDir(config_dir + "/logs")) return base::Fail(e);
  return platform::OpenPrivate(CoreOutputPath(config_dir), O_WRONLY | O_APPEND | O_CREAT);
}

namespace {

// A line longer than this without its end is passed on as it is (the
// stream omits it with a notice) rather than waited for.
constexpr size_t kCoreOutputChunk = 65536;

// Which file: its inode number and its birth time, so that a number the
// file system gave again to a new file is not taken for the one read.
struct FileId {
  uint64_t inode = 0;
  uint64_t birth = 0;
  bool operator==(const FileId&) const = default;
};
FileId FileIdOf(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return {};
  FileId id{sx.stx_ino, 0};
  if (sx.stx_mask & STATX_BTIME)
    id.birth = static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000ull + sx.stx_btime.tv_nsec;
  return id;
}

// One follower's hold on a directory's output file: the position lock, the
// file being read (the current one, or the rotated one while its rest is
// read) and how far it was read. Used by one thread at a time.
class CoreOutputReader {
 public:
  explicit CoreOutputReader(std::string config_dir) : dir_(std::move(config_dir)) {}
  ~CoreOutputReader() { Release(); }

  // Takes the follow lock when it is free; true while it is held.
  bool Acquire() {
    if (position_) return true;
    base::Result<platform::UniqueFd> lock =
        platform::OpenPrivate(CoreOutputPositionPath(dir_), O_RDWR | O_CREAT);
    if (!lock) return false;
    if (platform::LockByte(lock->get(), 0, true, false)) return false;
    base::Result<std::string> text =
        platform::ReadFull(lock->get(), 64, CoreOutputPositionPath(dir_));
    position_ = std::move(*lock);
    // "<inode> <offset> <birth>": how far the file of that inode and birth
    // time (nanoseconds, 0 where the file system keeps none) was read.
    unsigned long long ino = 0, birth = 0;
    long long offset = 0;
    if (text && std::sscanf(text->c_str(), "%llu %lld %llu", &ino, &offset, &birth) >= 2 &&
        offset >= 0) {
      id_ = {ino, birth};
      offset_ = offset;
    }
    return true;
  }

  // all: the core has ended, so a last line without its end is taken too.
  base::Error Drain(bool all = false) {
    if (!position_) return {};
    bool changed = false;
    if (!file_) {
      if (base::Error e = OpenRecorded(changed)) return e;
      if (!file_) return {};
    }
    // Made only when there are lines, and gone before Drain returns: a
    // follower that has nothing to read does no work with the event store.
    std::unique_ptr<eventlog::Stream> stream;
    bool read_any = false;
    for (;;) {
      struct stat st {};
      if (::fstat(file_.get(), &st) != 0) return base::SysErr("fstat", errno);
      // A file emptied since it was read.
      if (st.st_size < offset_) {
        offset_ = 0;
        changed = true;
      }
      // The keeper writes to the file under the output's name only: once
      // that name is another file, this one is complete.
      struct stat now {};
      const bool rotated = ::stat(CoreOutputPath(dir_).c_str(), &now) == 0 && now.st_ino != st.st_ino;
      base::Result<bool> got = ReadLines(all || rotated, stream);
      if (!got) return got.error();
      read_any = read_any || *got;
      if (!rotated) break;
      base::Result<platform::UniqueFd> next = platform::OpenPrivate(CoreOutputPath(dir_), O_RDONLY);
      if (!next) break;  // gone again meanwhile: read on next time
      file_ = std::move(*next);
      id_ = FileIdOf(file_.get());
      offset_ = 0;
      changed = true;
    }
    if (stream) (void)stream->Close();
    stream.reset();
    if (read_any || changed) SavePosition();
    return {};
  }

  void Release() {
    file_.reset();
    position_.reset();  // closing the lock's file releases the lock
  }

 private:
  // The file the position names: the current file, or the rotated one when
  // the file was rotated after the last read. When it names neither (no
  // reader yet, or rotated twice since), the rotated file from its start,
  // then the current one: only lines older than both are lost.
  base::Error OpenRecorded(bool& changed) {
    base::Result<platform::UniqueFd> cur = platform::OpenPrivate(CoreOutputPath(dir_), O_RDONLY);
    if (!cur && !base::Is(cur.error(), base::ErrNotExist())) return cur.error();
    if (cur && FileIdOf(cur->get()) == id_) {
      file_ = std::move(*cur);
      return {};
    }
    base::Result<platform::UniqueFd> old =
        platform::OpenPrivate(CoreOutputRotatedPath(dir_), O_RDONLY);
    if (old && FileIdOf(old->get()) == id_) {
      file_ = std::move(*old);
      return {};
    }
    platform::UniqueFd* start = old ? &*old : cur ? &*cur : nullptr;
    if (start == nullptr) return {};
    file_ = std::move(*start);
    id_ = FileIdOf(file_.get());
    offset_ = 0;
    changed = true;
    return {};
  }

  // Passes the complete lines after the offset (all the bytes when all) to
  // the event store; whether it read any.
  base::Result<bool> ReadLines(bool all, std::unique_ptr<eventlog::Stream>& stream) {
    std::string buf(kCoreOutputChunk, '\0');
    bool read_any = false;
    for (;;) {
      ssize_t n = ::pread(file_.get(), buf.data(), buf.size(), offset_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysErr("read", errno));
      if (n == 0) break;
      std::string_view got(buf.data(), static_cast<size_t>(n));
      size_t end = got.find_last_of("\n\r");
      size_t take = end != std::string_view::npos ? end + 1
                                                  : (got.size() == buf.size() ? got.size() : 0);
      if (all) take = got.size();
      if (take == 0) break;  // the start of a line still being written
      if (!stream) stream = CoreLogStream(ConfigLogStore(dir_), dir_, "warn");
      stream->Write(got.substr(0, take));
      offset_ += static_cast<int64_t>(take);
      read_any = true;
      // A complete file's last line ends here, whether or not it has its
      // end: it is not run together with the next file's first.
      if (all && static_cast<size_t>(n) < buf.size() && got.back() != '\n' && got.back() != '\r')
        stream->Write("\n");
    }
    return read_any;
  }

  void SavePosition() {
    std::string text = std::to_string(id_.inode) + " " + std::to_string(offset_) + " " +
                       std::to_string(id_.birth) + "\n";
    if (::pwrite(position_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      (void)::ftruncate(position_.get(), static_cast<off_t>(text.size()));
  }

  std::string dir_;
  platform::UniqueFd position_;
  platform::UniqueFd file_;
  FileId id_;
  int64_t offset_ = 0;
};

// The directories whose output a thread of this process follows, and how
// many threads follow each (an old core's waiter may still be finishing).
// Never destroyed: a follower may still end while the process exits.
std::mutex& FollowMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, int>& Following() {
  static auto* m = new std::map<std::string, int>;
  return *m;
}
// Signalled whenever a follower ends.
std::condition_variable& FollowEnded() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
void Unfollow(const std::string& dir) {
  {
    std::lock_guard lock(FollowMu());
    if (--Following()[dir] <= 0) Following().erase(dir);
  }
  FollowEnded().notify_all();
}
struct FollowMark {
  std::string dir;
  explicit FollowMark(std::string d) : dir(std::move(d)) {
    std::lock_guard lock(FollowMu());
    ++Following()[dir];
  }
  ~FollowMark() { Unfollow(dir); }
};

// After a core of the directory ended: waits a little for this process's
// followers to read its last lines and end, so that they are in the event
// store when the stop returns (and not still being written while the
// process exits).
void AwaitFollowersEnd(const std::string& config_dir) {
  std::unique_lock lock(FollowMu());
  FollowEnded().wait_for(lock, std::chrono::seconds(2),
                         [&] { return !Following().contains(config_dir); });
}

// The threads of this process that watch cores: followers of an output
// file and the waiters of started cores. They end on their own when their
// core ends, and all at once when StopCoreWatchers asks (the stop
// descriptor turns readable); finished ones are joined as new ones start.
// Never destroyed: the process may exit while a core still runs.
class CoreWatchers {
 public:
  static CoreWatchers& Get() {
    static auto* w = new CoreWatchers;
    return *w;
  }

  // The descriptor that turns readable once the watchers are to stop.
  int stop_fd() const { return stop_.get(); }

  void Start(std::function<void()> body) {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
  }

  void StopAll() {
    std::list<Watcher> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    for (Watcher& w : all) w.thread.join();
    std::lock_guard lock(mu_);
    uint64_t count = 0;
    (void)!::read(stop_.get(), &count, sizeof count);  // later watchers run again
  }

 private:
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  CoreWatchers() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = threads_.erase(it);
    }
  }

  std::mutex mu_;
  std::list<Watcher> threads_;
  platform::UniqueFd stop_;
};

bool StopRequested() {
  pollfd p{CoreWatchers::Get().stop_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Follows the directory's output file until ended() (checked whenever
// pidfd, when there is one, turns readable, or the file changes) or the
// watchers are stopped, then reads what is left (a last line without its
// end only once the core has ended). Output is read as it comes (the file
// is watched, under its name: a rotated file is let go), at most every
// 200 ms. True when the core ended.
bool FollowCoreOutput(const std::string& config_dir, int pidfd,
                      const std::function<bool()>& ended) {
  FollowMark mark(config_dir);
  CoreOutputReader reader(config_dir);
  platform::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const int stop = CoreWatchers::Get().stop_fd();
  bool core_ended = false;
  for (;;) {
    // The file under its current name (the same inode keeps its watch),
    // watched before it is read so that no write falls in between.
    const bool watched =
        watch.get() >= 0 &&
        ::inotify_add_watch(watch.get(), CoreOutputPath(config_dir).c_str(),
                            IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
    const bool held = reader.Acquire();
    if (held) (void)reader.Drain();
    if (ended()) {
      core_ended = true;
      break;
    }
    if (StopRequested()) break;
    // A short pause on the core alone, so that a busy core's lines are read
    // in batches.
    if (pidfd >= 0) {
      pollfd p[2] = {{pidfd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, 200) > 0) {
        if (ended()) {
          core_ended = true;
          break;
        }
        if (p[1].revents & POLLIN) break;
      }
    }
    // Asleep until the core writes, rotates or ends; it looks every second
    // only while another follower holds the file, or when the file or the
    // core cannot be watched.
    const int timeout = held && watched && pidfd >= 0 ? -1 : 1000;
    pollfd fds[3] = {{pidfd, POLLIN, 0}, {watch.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    (void)::poll(fds, 3, timeout);
    if (fds[1].revents & POLLIN) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
  if (reader.Acquire()) (void)reader.Drain(core_ended);
  return core_ended;
}

}  // namespace

base::Error DrainCoreOutput(const std::string& config_dir) {
  CoreOutputReader reader(config_dir);
  if (!reader.Acquire()) return {};
  return reader.Drain();
}

bool CoreOutputFollowed(const std::string& config_dir) {
  std::lock_guard lock(FollowMu());
  return Following().contains(config_dir);
}

bool FollowRecordedCoreOutput(const std::string& config_dir) {
  if (CoreOutputFollowed(config_dir)) return false;
  const std::string path = ManagedRecordPath(config_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  base::Result<std::string> text = ReadSmallPrivate(path);
  ManagedProcessRecord rec;
  if (!text || text->size() > 4096 || json::DecodeLenient(*text, rec) || rec.pid == 0)
    return false;
  base::Result<int> fd = OpenPidfd(static_cast<int>(rec.pid));
  if (!fd) return false;
  auto pidfd = std::make_shared<platform::UniqueFd>(*fd);
  if (!RecordedCoreRunning(rec.pid, rec.executable, rec.created)) return false;
  {
    // Checked again under the lock: two ticks may race here.
    std::lock_guard lock(FollowMu());
    if (Following().contains(config_dir)) return false;
    ++Following()[config_dir];
  }
  CoreWatchers::Get().Start([config_dir, pidfd] {
    FollowCoreOutput(config_dir, pidfd->get(), [&] { return PidfdEnded(pidfd->get()); });
    Unfollow(config_dir);
  });
  return true;
}

void StopCoreWatchers() { CoreWatchers::Get().StopAll(); }

// ---- Running cores -----------------------------------------------------------------

struct CoreProcess::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool exited = false;
  std::string exit_text;
  int pid = 0;
  int pidfd = -1;
};

CoreProcess::CoreProcess(std::shared_ptr<State> s)
    : state_(std::move(s)), pid_(state_->pid), pidfd_(state_->pidfd) {}
CoreProcess::~CoreProcess() = default;

bool CoreProcess::exited() const {
  std::lock_guard lock(state_->mu);
  return state_->exited;
}

bool CoreProcess::WaitExited(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->exited; });
}

std::string CoreProcess::ExitText() const {
  std::lock_guard lock(state_->mu);
  return state_->exit_text;
}

void CoreProcess::Kill() const {
  std::lock_guard lock(state_->mu);
  if (!state_->exited && state_->pidfd >= 0) (void)SignalPidfd(state_->pidfd, SIGKILL);
}

namespace {

// After the waiter reaped the core: the exit text, the state, on_exit.
void FinishCore(CoreProcess::State& state, int status,
                const std::function<void(const std::string&)>& on_exit) {
  std::string text;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    text = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    text = std::string("signal: ") + ::strsignal(WTERMSIG(status));
  }
  {
    std::lock_guard lock(state.mu);
    state.exited = true;
    state.exit_text = text;
    if (state.pidfd >= 0) ::close(state.pidfd);
    state.pidfd = -1;
  }
  state.cv.notify_all();
  if (on_exit) on_exit(text);
}

// The core's command line and environment; its output is the caller's.
proc::Command CoreCommand(const std::string& exe, const std::string& home,
                          const std::string& config) {
  proc::Command cmd;
  cmd.name = exe;
  cmd.args = {"-d", home, "-f", config};
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = CoreEnvironment(home);
  cmd.in = proc::Input::Null();
  return cmd;
}

// What a started core is watched by: its pid and a pidfd when there is one.
std::shared_ptr<CoreProcess::State> StateOf(const proc::Outliving& started) {
  auto state = std::make_shared<CoreProcess::State>();
  state->pid = started.pid;
  state->pidfd = started.pidfd;
  if (state->pidfd < 0) {
    base::Result<int> fd = OpenPidfd(started.pid);
    if (fd) state->pidfd = *fd;
  }
  return state;
}

}  // namespace

base::Result<std::shared_ptr<CoreProcess>> LaunchCore(
    const std::string& exe, const std::string& home, const std::string& config,
    std::unique_ptr<eventlog::Stream> stream, std::function<void(const std::string&)> on_exit) {
  proc::Command cmd = CoreCommand(exe, home, config);
  cmd.out = proc::Sink::Pipe();
  cmd.err = proc::Sink::SameAsStdout();
  base::Result<proc::Outliving> started = proc::StartOutliving(std::move(cmd));
  if (!started) {
    if (stream) (void)stream->Close();
    return base::Fail(started.error());
  }
  std::shared_ptr<CoreProcess::State> state = StateOf(*started);
  auto out = std::make_shared<proc::PipeEnd>(std::move(started->out));
  std::shared_ptr<eventlog::Stream> s(std::move(stream));
  CoreWatchers::Get().Start([state, out, s, on_exit = std::move(on_exit)] {
    const int stop = CoreWatchers::Get().stop_fd();
    char buf[8192];
    bool stopped = false;
    for (;;) {
      pollfd p[2] = {{out->fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        stopped = true;
        break;
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      base::Result<size_t> n = out->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (s) s->Write(std::string_view(buf, *n));
    }
    (void)out->Close();
    if (s) (void)s->Close();
    // Asked to stop while the core still runs: it is reaped by whoever
    // outlives it (a preflight core never outlives this process).
    int status = 0;
    if (stopped && ::waitpid(state->pid, &status, WNOHANG) != state->pid) return;
    if (!stopped) {
      while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    FinishCore(*state, status, on_exit);
  });
  return std::make_shared<CoreProcess>(state);
}

namespace {

// Starts the output keeper on a new pipe; the pipe's writing end for the
// core. Nothing when the keeper cannot start: the core then writes into
// the file itself (unrotated).
base::Result<platform::UniqueFd> StartCoreOutputKeeper(const std::string& config_dir) {
  if (base::Error e = platform::EnsurePrivateDir(config_dir + "/logs")) return base::Fail(e);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::SysErr("pipe", errno));
  platform::UniqueFd read_end(p[0]), write_end(p[1]);
  proc::Command cmd;
  // This very executable, even when a newer one has replaced it on disk.
  cmd.name = "/proc/self/exe";
  cmd.args = {kCoreOutputKeeperWord, CoreOutputPath(config_dir)};
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.in = proc::Input::File(read_end.get());
  base::Result<proc::Detached> keeper = proc::StartDetached(std::move(cmd));
  if (!keeper) return base::Fail(keeper.error());
  return write_end;
}

// A program started as the output keeper is the keeper and nothing else:
// the word is taken before main (glibc passes the program's arguments to
// the functions of .init_array), next to the launch that uses it, so that
// every program that can start a managed core can also keep its output.
void KeeperBeforeMain(int argc, char** argv, char**) {
  if (argc != 3 || std::strcmp(argv[1], kCoreOutputKeeperWord) != 0) return;
  const std::string path = argv[2];
  // Only ever a core output file.
  if (path.empty() || path[0] != '/' || !std::string_view(path).ends_with("/logs/proxy-core.log"))
    ::_exit(2);
  ::_exit(RunCoreOutputKeeper(STDIN_FILENO, path, kCoreOutputRotateBytes));
}
__attribute__((section(".init_array"), used)) void (*const kKeeperBeforeMain)(int, char**, char**) =
    KeeperBeforeMain;

}  // namespace

base::Result<std::shared_ptr<CoreProcess>> LaunchManagedCore(
    const std::string& exe, const std::string& home, const std::string& config,
    const std::string& config_dir, std::function<void(const std::string&)> on_exit) {
  base::Result<platform::UniqueFd> output = StartCoreOutputKeeper(config_dir);
  if (!output) {
    (void)ConfigLogStore(config_dir)->Record(
        "warn", "proxy", "core output keeper did not start: " + output.error().message());
    output = OpenCoreOutput(config_dir);
  }
  if (!output) return base::Fail(output.error());
  proc::Command cmd = CoreCommand(exe, home, config);
  cmd.out = proc::Sink::File(output->get());
  cmd.err = proc::Sink::SameAsStdout();
  base::Result<proc::Outliving> started = proc::StartOutliving(std::move(cmd));
  output->reset();
  if (!started) return base::Fail(started.error());
  std::shared_ptr<CoreProcess::State> state = StateOf(*started);
  auto mark = std::make_shared<FollowMark>(config_dir);
  CoreWatchers::Get().Start([state, config_dir, mark, on_exit = std::move(on_exit)] {
    // The core is reaped only below, so its pidfd stays valid meanwhile.
    int status = 0;
    bool reaped = false;
    const bool ended = FollowCoreOutput(config_dir, state->pidfd, [&] {
      if (state->pidfd >= 0) return PidfdEnded(state->pidfd);
      if (!reaped) reaped = ::waitpid(state->pid, &status, WNOHANG) == state->pid;
      return reaped;
    });
    // Stopped while the core runs on: it outlives this process by design.
    if (!ended) return;
    while (!reaped && ::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    FinishCore(*state, status, on_exit);
  });
  return std::make_shared<CoreProcess>(state);
}

base::Error RunCoreTest(const base::Context& ctx, const std::string& config_dir,
                        const std::string& exe, const std::string& home, const std::string& file) {
  std::shared_ptr<const eventlog::Store> store = ConfigLogStore(config_dir);
  std::unique_ptr<eventlog::Stream> stream = store->Stream("proxy-validation", "error");
  auto [child, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  proc::Command cmd;
  cmd.name = exe;
  cmd.args = {"-t", "-d", home, "-f", file};
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = CoreEnvironment(home);
  eventlog::Stream* sp = stream.get();
  cmd.out = proc::Sink::To([sp](std::string_view d) { sp->Write(d); });
  cmd.err = proc::Sink::SameAsStdout();
  base::Error err;
  base::Result<std::unique_ptr<proc::Child>> c = proc::Start(child, std::move(cmd));
  if (!c) {
    err = c.error();
  } else {
    err = (*c)->Wait();
  }
  cancel();
  (void)stream->Close();
  return err;
}

base::Error Validate(const base::Context& ctx, const std::string& config_dir, const Store& s) {
  base::Result<std::string> exe = Ops().core_path();
  if (!exe) return exe.error();
  base::Result<std::string> runtime = Runtime(s, config_dir);
  if (!runtime) return runtime.error();
  std::string home = ProxyDir(config_dir);
  if (base::Error e = platform::EnsurePrivateDir(home)) return e;
  std::string tmpl = home + "/validate-XXXXXX.yaml";
  int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::PathErr("create", tmpl, errno);
  struct Remove {
    std::string path;
    ~Remove() { (void)::unlink(path.c_str()); }
  } remove{tmpl};
  {
    platform::UniqueFd owned(fd);
    if (base::Error e = platform::ProtectPrivate(fd, false)) return e;
    if (base::Error e = platform::WriteFull(fd, runtime->data(), runtime->size(), tmpl)) return e;
  }
  if (RunCoreTest(ctx, config_dir, *exe, home, tmpl))
    return base::Error::New(std::string(kCoreValidationText));
  return {};
}

// ---- Starting -----------------------------------------------------------------------

base::Result<std::pair<int, int>> BindLoopback(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysErr("socket", errno));
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    int e = errno;
    ::close(fd);
    return base::Fail(
        base::NetErr(type == SOCK_STREAM ? "listen tcp" : "listen udp", addr, base::Errno(e)));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return std::pair<int, int>{fd, ntohs(a.sin_port)};
}

namespace {

void KillAndReap(int pid) { ::kill(pid, SIGKILL); }

}  // namespace

base::Error Start(const base::Context& ctx, const std::string& config_dir, const Store& s) {
  if (base::Result<std::vector<std::string>> route = Route(s); !route) return route.error();
  base::Result<std::string> iface = Ops().physical_interface(ctx);
  if (!iface) return iface.error();
  // The shortcut looks only at the binding and readiness; see the header.
  if (BindingMatches(RuntimePath(config_dir), *iface) && RunningStage(ctx, config_dir, s).empty())
    return {};
  if (base::Error e = Ops().validate(ctx, config_dir, s)) return e;
  if (base::Error e = Ops().stop(config_dir)) return e;
  // The port must be free for a listener on 127.0.0.1; the probe is closed
  // at once.
  base::Result<std::pair<int, int>> probe =
      s.port > 0 && s.port <= 65535 ? BindLoopback(SOCK_STREAM, static_cast<int>(s.port))
                                    : base::Fail("port out of range");
  if (!probe) return base::Error::New("Tolv 代理端口已被占用，请更换独立端口");
  ::close(probe->first);
  base::Result<std::string> exe = Ops().core_path();
  if (!exe) return exe.error();
  if (base::Result<std::string> sock = WindowsSocket(config_dir, true); !sock) return sock.error();
  base::Result<std::string> runtime = Runtime(s, config_dir);
  if (!runtime) return runtime.error();
  base::Result<std::string> bound = BindInterface(*runtime, *iface);
  if (!bound) return bound.error();
  const std::string home = ProxyDir(config_dir);
  const std::string config = RuntimePath(config_dir);
  if (base::Error e = Write(config, *bound)) return e;
  if (base::Error e = RemoveWindowsCoreSocket(config_dir)) return e;

  std::shared_ptr<const eventlog::Store> store = ConfigLogStore(config_dir);
  base::Result<std::shared_ptr<CoreProcess>> core =
      LaunchManagedCore(*exe, home, config, config_dir, [store](const std::string& exit_text) {
        if (!exit_text.empty()) (void)store->Record("error", "proxy", "core exited: " + exit_text);
      });
  if (!core) return core.error();
  const int pid = (*core)->pid();
  base::Result<CoreIdentity> id = IdentifyCore(pid);
  if (!id) {
    KillAndReap(pid);
    (*core)->WaitExited(std::chrono::seconds(5));
    return id.error();
  }
  ManagedProcessRecord rec{static_cast<uint32_t>(pid), id->executable, id->created};
  base::Result<std::string> rec_text = json::Encode(rec);
  base::Error write_err =
      rec_text ? Write(ManagedRecordPath(config_dir), *rec_text) : rec_text.error();
  if (write_err) {
    KillAndReap(pid);
    (*core)->WaitExited(std::chrono::seconds(5));
    return write_err;
  }

  // Readiness: once at once, then every 100 ms for 15 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  base::Error last;
  for (;;) {
    last = CheckRunning(ctx, config_dir, s);
    if (!last) break;
    if (ctx.done()) return StopWindowsCoreAfterFailure(config_dir, ctx.err());
    if (std::chrono::steady_clock::now() >= deadline)
      return StopWindowsCoreAfterFailure(
          config_dir, base::Join({base::Error::New(std::string(kCoreStartTimeoutText)), last}));
    if (!base::SleepFor(ctx, std::chrono::milliseconds(100)))
      return StopWindowsCoreAfterFailure(config_dir, ctx.err());
  }
  if (base::Error e = platform::ProtectPrivateSocket(Socket(config_dir)))
    return StopWindowsCoreAfterFailure(config_dir, NewCoreError("socket.protect", e));
  return {};
}

}  // namespace tolv::network::proxy
