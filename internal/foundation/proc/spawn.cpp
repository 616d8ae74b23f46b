#include "internal/foundation/proc/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tolv::proc::detail {
namespace {

// Messages from a child to the spawner over the report pipe. Each is written
// with one write of 8 bytes, which a pipe keeps whole.
enum Tag : int32_t { kPid = 1, kSetsid, kDup, kChdir, kExec, kFork, kTerminal };

struct Report {
  int32_t tag;
  int32_t value;
};

// Everything the child needs, prepared before fork so that the child only
// makes system calls.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: keep ours
  int fds[3];
  bool detached;
  bool outliving;
  bool controlling_terminal;
  pid_t parent;
  int report;
  int* extra;  // the child's own copy is rewritten while the descriptors are placed
  int n_extra;
};

void Send(int fd, int32_t tag, int32_t value) {
  Report r{tag, value};
  ssize_t n;
  do {
    n = write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void Fail(const ChildArgs& a, int32_t tag) {
  Send(a.report, tag, errno);
  _exit(127);
}

// Runs in the new child, which shares this process's memory until it execs
// (or, for the intermediate process of a detached start, until it exits):
// system calls only, no allocation, no lock, nothing that the suspended
// parent could see half done. Every signal is blocked on entry. Not
// instrumented, so that no shadow memory of the sanitizer is left poisoned
// on the shared stack.
[[noreturn]] __attribute__((no_sanitize_address)) void ExecChild(const ChildArgs& a) {
  // Handlers of ours mean nothing in the new program and must not run in
  // memory we share with the parent once signals are unblocked; SIGPIPE must
  // not stay ignored either, or pipelines in the child would not end.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction old;
    if (sigaction(s, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL) continue;
    if (old.sa_handler == SIG_IGN && s != SIGPIPE) continue;
    sigaction(s, &dfl, nullptr);
  }

  // A session of its own: its own process group and no controlling terminal.
  if (setsid() < 0) Fail(a, kSetsid);
  if (!a.detached && !a.outliving) {
    // Die with the spawner thread, which lives as long as this process. If
    // the parent is already gone, the signal will never come: leave now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != a.parent) _exit(127);
  }

  for (int i = 0; i < 3; ++i) {
    if (a.fds[i] >= 0) {
      if (dup2(a.fds[i], i) < 0) Fail(a, kDup);
    } else {
      int flags = fcntl(i, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC)) fcntl(i, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  // No other descriptor of this process crosses exec, whoever opened it and
  // however. The report pipe stays open until exec succeeds.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl;
    long max = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < static_cast<rlim_t>(max)) {
      max = static_cast<long>(rl.rlim_cur);
    }
    for (int fd = 3; fd < max; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (a.n_extra > 0) {
    // First move everything that sits where the extra descriptors go, then
    // place them; dup2 leaves the placed ones open across exec.
    const int top = 3 + a.n_extra;
    ChildArgs& m = const_cast<ChildArgs&>(a);
    if (m.report < top) {
      int moved = fcntl(m.report, F_DUPFD_CLOEXEC, top);
      if (moved < 0) Fail(a, kDup);
      m.report = moved;
    }
    for (int i = 0; i < a.n_extra; ++i) {
      if (a.extra[i] < top) {
        int moved = fcntl(a.extra[i], F_DUPFD_CLOEXEC, top);
        if (moved < 0) Fail(a, kDup);
        a.extra[i] = moved;
      }
    }
    for (int i = 0; i < a.n_extra; ++i) {
      if (dup2(a.extra[i], 3 + i) < 0) Fail(a, kDup);
    }
  }
  if (a.controlling_terminal && ioctl(0, TIOCSCTTY, 0) != 0) Fail(a, kTerminal);
  if (a.dir && chdir(a.dir) != 0) Fail(a, kChdir);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(a.path, a.argv, a.envp);
  Fail(a, kExec);
}

std::vector<char*> CPointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void ReapNow(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The stack the child runs on until it execs. Only the spawner thread
// starts children, and it stays suspended until the child has exec'd or
// exited, so one stack serves every start. A guard page below it turns an
// overflow into a fault instead of silent damage.
constexpr size_t kChildStack = size_t{256} << 10;

char* ChildStackTop() {
  static char* top = [] () -> char* {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, kChildStack + page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mprotect(p, page, PROT_NONE);
    return static_cast<char*>(p) + page + kChildStack;
  }();
  return top;
}

__attribute__((no_sanitize_address)) int ChildEntry(void* p) {
  const ChildArgs& args = *static_cast<const ChildArgs*>(p);
  if (!args.detached) ExecChild(args);
  // The intermediate process: start the real child in a copy of the memory
  // and leave at once, so that it is adopted by init instead of waiting on
  // us. (A plain fork system call: the library's fork would run its hooks.)
  long grandchild = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (grandchild < 0) Fail(args, kFork);
  if (grandchild == 0) ExecChild(args);
  Send(args.report, kPid, static_cast<int32_t>(grandchild));
  _exit(0);
}

// Starts the child on the calling thread (always the spawner thread, whose
// signals are all blocked). The child shares our memory and runs on its own
// stack while this thread is suspended (CLONE_VM | CLONE_VFORK), as
// posix_spawn does: copying the page tables of a large process, as fork
// does, would cost far more than the program's own start.
base::Result<Spawned> SpawnHere(const SpawnPlan& plan) {
  std::vector<char*> argv = CPointers(plan.argv);
  std::vector<char*> envp = CPointers(plan.envp);
  ChildArgs args{};
  args.path = plan.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.dir = plan.dir.empty() ? nullptr : plan.dir.c_str();
  for (int i = 0; i < 3; ++i) args.fds[i] = plan.fds[i];
  args.detached = plan.detached;
  args.outliving = plan.outliving;
  args.controlling_terminal = plan.controlling_terminal;
  args.parent = getpid();
  std::vector<int> extra = plan.extra;
  args.extra = extra.data();
  args.n_extra = static_cast<int>(extra.size());

  char* stack = ChildStackTop();
  if (!stack) return base::Fail(base::SysErr("mmap", ENOMEM));
  int rp[2];
  if (base::Error e = MakePipe(rp)) return base::Fail(e);
  args.report = rp[1];

  pid_t pid = clone(ChildEntry, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  if (pid < 0) {
    int e = errno;
    close(rp[0]);
    close(rp[1]);
    return base::Fail(base::SysErr("fork", e));
  }
  close(rp[1]);

  int32_t fail_tag = 0;
  int32_t fail_errno = 0;
  pid_t detached_pid = 0;
  for (;;) {
    Report r;
    ssize_t n = read(rp[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == kPid) {
      detached_pid = r.value;
    } else if (fail_tag == 0) {
      fail_tag = r.tag;
      fail_errno = r.value;
    }
  }
  close(rp[0]);

  if (plan.detached || fail_tag != 0) ReapNow(pid);
  switch (fail_tag) {
    case 0:
      break;
    case kExec:
      return base::Fail(base::PathErr("fork/exec", plan.path, fail_errno));
    case kChdir:
      return base::Fail(base::PathErr("chdir", plan.dir, fail_errno));
    case kSetsid:
      return base::Fail(base::SysErr("setsid", fail_errno));
    case kDup:
      return base::Fail(base::SysErr("dup2", fail_errno));
    case kTerminal:
      return base::Fail(base::SysErr("ioctl TIOCSCTTY", fail_errno));
    default:
      return base::Fail(base::SysErr("fork", fail_errno));
  }
  if (plan.detached) {
    if (detached_pid <= 0) return base::Fail("fork: the detached child did not start");
    return Spawned{detached_pid, -1};
  }
  // Nobody else reaps our children, so the pid cannot be reused here.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
  if (pidfd >= 0) pidfd = LiftFd(pidfd);
  return Spawned{pid, pidfd};
}

// The one thread that forks. It lives as long as the process (the object is
// never destroyed), so the death signal of children never fires early.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  base::Result<Spawned> Run(const SpawnPlan& plan) {
    std::packaged_task<base::Result<Spawned>()> task([&plan] { return SpawnHere(plan); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    try {
      return result.get();
    } catch (const std::exception& e) {
      return base::Fail(std::string("proc: start: ") + e.what());
    }
  }

 private:
  Spawner() : thread_([this] { Loop(); }) {}

  void Loop() {
    // Signals for the process are handled by other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

int LiftFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  close(fd);
  errno = e;
  return moved;
}

base::Error MakePipe(int fds[2]) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::SysErr("pipe", errno);
  p[0] = LiftFd(p[0]);
  p[1] = LiftFd(p[1]);
  if (p[0] < 0 || p[1] < 0) {
    int e = errno;
    if (p[0] >= 0) close(p[0]);
    if (p[1] >= 0) close(p[1]);
    return base::SysErr("fcntl", e);
  }
  fds[0] = p[0];
  fds[1] = p[1];
  return {};
}

base::Result<Spawned> Spawn(const SpawnPlan& plan) { return Spawner::Get().Run(plan); }

}  // namespace tolv::proc::detail
