#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal/foundation/base/sync.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/proc/spawn.h"

namespace tolv::proc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An eventfd used as a level-triggered flag or wake-up, kept above the
// standard descriptors.
int NewEventFd() { return detail::LiftFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void Poke(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void Drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// The threads that watch children, copy their output and feed their input.
// Starting a thread for each of these and joining it again costs more than
// the work of a short command itself, so finished threads wait for the next
// task; a few are kept idle, the rest leave. The pool lives as long as the
// process. Its threads keep the asynchronous signals blocked: those are
// handled by the process's own threads.
class TaskPool {
 public:
  static TaskPool& Get() {
    static TaskPool* pool = new TaskPool();
    return *pool;
  }

  // Runs task on an idle thread or a new one. Throws as std::thread does
  // when no thread can be made; the task is then not run.
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > 0) {
        // One waiting thread is now spoken for.
        --idle_;
        queue_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, first = std::move(task)]() mutable { Loop(std::move(first)); }).detach();
  }

 private:
  static constexpr int kMaxIdle = 16;

  void Loop(std::function<void()> task) {
    sigset_t async;
    sigfillset(&async);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&async, sig);
    pthread_sigmask(SIG_BLOCK, &async, nullptr);
    task();
    task = nullptr;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
      if (idle_ >= kMaxIdle) return;
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int idle_ = 0;  // waiting threads not yet spoken for; guarded by mu_
};

// The part of a child that its Context's callback touches. The callback may
// still be running when the Child is gone, so it holds this by shared_ptr.
// While the supervisor runs, the callback only wakes it; once the process
// has been reaped, the callback kills what is left of the group itself.
struct ContextLink {
  std::atomic<bool> ended{false};
  std::atomic<bool> supervising{true};
  std::shared_ptr<ProcessGroup> group;
  int wake_fd = -1;
  ~ContextLink() {
    if (wake_fd >= 0) close(wake_fd);
  }
};

// The environment of a child: names are unique, the last value wins and
// keeps the position of the first.
std::vector<std::string> BuildEnv(const Command& cmd) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto [it, fresh] = index.emplace(std::move(name), out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  if (cmd.env_mode == EnvMode::Inherit) {
    for (char** e = environ; e && *e; ++e) add(*e);
  }
  for (const std::string& e : cmd.env) add(e);
  return out;
}

// The descriptors and ends made for one start. Child-side descriptors are
// closed here once the child has its copies.
struct Prepared {
  detail::SpawnPlan plan;
  PipeEnd in, out, err;        // this process's ends of Pipe kinds
  PipeEnd feed;                // write end for Input::Data
  PipeEnd copy_out, copy_err;  // read ends for Writer sinks
  PipeEnd terminal;            // the master of Command::terminal
  std::vector<PipeEnd> child_side;

  Prepared() = default;
  Prepared(Prepared&&) = default;
  Prepared& operator=(Prepared&&) = default;
};

base::Result<Prepared> Prepare(const Command& cmd) {
  if (cmd.name.empty()) return base::Fail("exec: no command");
  if (cmd.out.kind() == Sink::Kind::SameAsStdout) {
    return base::Fail("proc: standard output cannot be the same as itself");
  }
  Prepared p;
  if (cmd.name.find('/') != std::string::npos) {
    p.plan.path = cmd.name;
  } else {
    auto found = LookPath(cmd.name);
    if (!found) return base::Fail(found.error());
    p.plan.path = std::move(*found);
  }
  p.plan.argv.reserve(cmd.args.size() + 1);
  p.plan.argv.push_back(cmd.name);
  p.plan.argv.insert(p.plan.argv.end(), cmd.args.begin(), cmd.args.end());
  p.plan.envp = BuildEnv(cmd);
  p.plan.dir = cmd.dir;
  p.plan.extra = cmd.extra_files;

  if (cmd.terminal) {
    if (cmd.in.kind() != Input::Kind::Null || cmd.out.kind() != Sink::Kind::Null ||
        cmd.err.kind() != Sink::Kind::Null) {
      return base::Fail("proc: a command in a terminal has no other input or output");
    }
    auto pty = platform::OpenPseudoTerminal(*cmd.terminal);
    if (!pty) return base::Fail(pty.error());
    const int slave = detail::LiftFd(pty->slave.release());
    const int master = detail::LiftFd(pty->master.release());
    if (slave < 0 || master < 0) {
      if (slave >= 0) close(slave);
      if (master >= 0) close(master);
      return base::Fail(base::SysErr("fcntl", errno));
    }
    p.child_side.emplace_back(slave);
    p.terminal = PipeEnd(master);
    for (int& fd : p.plan.fds) fd = slave;
    p.plan.controlling_terminal = true;
    return p;
  }

  int null_fd = -1;
  auto dev_null = [&]() -> base::Result<int> {
    if (null_fd < 0) {
      int fd = detail::LiftFd(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (fd < 0) return base::Fail(base::PathErr("open", "/dev/null", errno));
      p.child_side.emplace_back(fd);
      null_fd = fd;
    }
    return null_fd;
  };
  // A pipe whose child end is `child_end` (0 read, 1 write); the other end
  // goes to `ours`.
  auto pipe_for_child = [&](int child_end, PipeEnd& ours) -> base::Result<int> {
    int fds[2];
    if (base::Error e = detail::MakePipe(fds)) return base::Fail(e);
    ours = PipeEnd(fds[1 - child_end]);
    p.child_side.emplace_back(fds[child_end]);
    return fds[child_end];
  };

  switch (cmd.in.kind()) {
    case Input::Kind::Null: {
      auto fd = dev_null();
      if (!fd) return base::Fail(fd.error());
      p.plan.fds[0] = *fd;
      break;
    }
    case Input::Kind::Inherit:
      break;
    case Input::Kind::Pipe:
    case Input::Kind::Data: {
      auto fd = pipe_for_child(0, cmd.in.kind() == Input::Kind::Pipe ? p.in : p.feed);
      if (!fd) return base::Fail(fd.error());
      p.plan.fds[0] = *fd;
      break;
    }
    case Input::Kind::File: {
      int fd = fcntl(cmd.in.fd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return base::Fail(base::SysErr("fcntl", errno));
      p.child_side.emplace_back(fd);
      p.plan.fds[0] = fd;
      break;
    }
  }

  for (int i = 1; i <= 2; ++i) {
    const Sink& sink = i == 1 ? cmd.out : cmd.err;
    switch (sink.kind()) {
      case Sink::Kind::Null: {
        auto fd = dev_null();
        if (!fd) return base::Fail(fd.error());
        p.plan.fds[i] = *fd;
        break;
      }
      case Sink::Kind::Inherit:
        break;
      case Sink::Kind::Pipe:
      case Sink::Kind::Writer: {
        if (sink.kind() == Sink::Kind::Writer && !sink.writer()) {
          return base::Fail("proc: output writer is empty");
        }
        PipeEnd& ours = sink.kind() == Sink::Kind::Pipe ? (i == 1 ? p.out : p.err)
                                                        : (i == 1 ? p.copy_out : p.copy_err);
        auto fd = pipe_for_child(1, ours);
        if (!fd) return base::Fail(fd.error());
        p.plan.fds[i] = *fd;
        break;
      }
      case Sink::Kind::File: {
        int fd = fcntl(sink.fd(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return base::Fail(base::SysErr("fcntl", errno));
        p.child_side.emplace_back(fd);
        p.plan.fds[i] = fd;
        break;
      }
      case Sink::Kind::SameAsStdout: {
        int fd = p.plan.fds[1];
        if (fd < 0) {
          // Standard output is inherited: share our own descriptor 1.
          fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
          if (fd < 0) return base::Fail(base::SysErr("fcntl", errno));
          p.child_side.emplace_back(fd);
        }
        p.plan.fds[2] = fd;
        break;
      }
    }
  }
  return p;
}

}  // namespace

base::Error ProcessGroup::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (gone_) return ErrProcessDone();
  if (killpg(id_, sig) == 0) return {};
  int err = errno;
  if (err != ESRCH) return base::SysErr("kill", err);
  gone_ = true;
  return ErrProcessDone();
}

base::Error ProcessGroup::Kill() { return Signal(SIGKILL); }

Input Input::Data(std::string bytes) {
  Input in(Kind::Data);
  in.data_ = std::move(bytes);
  return in;
}

Input Input::File(int fd) {
  Input in(Kind::File);
  in.fd_ = fd;
  return in;
}

Sink Sink::To(Writer w) {
  Sink s(Kind::Writer);
  s.writer_ = std::move(w);
  return s;
}

Sink Sink::File(int fd) {
  Sink s(Kind::File);
  s.fd_ = fd;
  return s;
}

struct Child::Impl {
  base::Context ctx;
  std::chrono::nanoseconds kill_grace{0};
  std::chrono::nanoseconds wait_delay{0};
  int pid = 0;
  int pidfd = -1;
  PipeEnd in, out, err;
  PipeEnd terminal;
  std::shared_ptr<ContextLink> link = std::make_shared<ContextLink>();
  std::function<bool()> stop_context_callback;
  int stop_io_fd = -1;  // once poked, the I/O threads stop

  // Serialises calls into writers, so one writer may serve both streams.
  std::mutex writer_mu;

  // The group, shared with the Context's callback and with callers that
  // signal it after the leader is gone.
  std::shared_ptr<ProcessGroup> group;

  // Guards the process state below; taken before the group's own lock.
  mutable std::mutex mu;
  bool reaped = false;
  ExitStatus status;
  bool ctx_signalled = false;
  base::Error ctx_err;
  base::Error wait_err;

  base::Signal exited;
  base::WaitGroup io;

  // The pool tasks of this child (the supervisor and the copies); the Impl
  // outlives every one of them.
  std::mutex tasks_mu;  // taken alone
  std::condition_variable tasks_cv;
  int tasks_running = 0;  // guarded by tasks_mu

  ~Impl() {
    if (pidfd >= 0) close(pidfd);
    if (stop_io_fd >= 0) close(stop_io_fd);
  }

  base::Error SignalGroup(int sig, bool from_context) {
    std::lock_guard lock(mu);
    if (base::Error e = group->Signal(sig)) return e;
    if (from_context && !reaped && !ctx_signalled) {
      ctx_signalled = true;
      ctx_err = ctx.err();
    }
    return {};
  }

  // Kills the group unless the leader has been reaped (a zombie leader is
  // still killed with it, harmlessly).
  void KillUnlessReaped() {
    std::lock_guard lock(mu);
    if (!reaped) group->Kill();
  }

  bool ExitedWithoutReaping() {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    return info.si_pid == pid;
  }

  void Reap() {
    std::lock_guard lock(mu);
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) {
      wait_err = base::SysErr("wait", errno);
    } else if (WIFEXITED(st)) {
      status.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      status.code = -1;
      status.signal = WTERMSIG(st);
      status.core_dumped = WCOREDUMP(st);
    }
    // Most children leave nobody behind: note that the group is gone while
    // its id cannot have been reused yet.
    group->Signal(0);
  }

  // Waits for the exit, acting on the end of the Context meanwhile.
  void Supervise() {
    // SIGTERM first when there is a grace period, SIGKILL at kill_at.
    bool term_sent = false;
    bool kill_sent = false;
    SteadyClock::time_point kill_at{};
    for (;;) {
      int timeout = -1;
      if (term_sent && !kill_sent) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - SteadyClock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      // Without a pidfd the exit is noticed by looking now and then.
      if (pidfd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
      pollfd fds[2] = {{link->wake_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int n = poll(fds, pidfd >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (pidfd >= 0 ? (n > 0 && fds[1].revents != 0) : ExitedWithoutReaping()) break;
      if (n > 0 && (fds[0].revents & POLLIN)) Drain(link->wake_fd);
      if (!link->ended.load() || kill_sent) continue;
      if (kill_grace.count() > 0 && !term_sent) {
        SignalGroup(SIGTERM, true);
        term_sent = true;
        kill_at = SteadyClock::now() + kill_grace;
      } else if (!term_sent || SteadyClock::now() >= kill_at) {
        SignalGroup(SIGKILL, true);
        kill_sent = true;
      }
    }
    Reap();
    // From here on the Context's callback kills what is left of the group;
    // if the Context ended before, that is done here. (One of the two sees
    // the other's flag, so the members left are never missed.)
    link->supervising.store(false);
    if (link->ended.load()) group->Kill();
    exited.notify();
    if (wait_delay.count() > 0 && !io.wait_for(wait_delay)) Poke(stop_io_fd);
  }

  // Copies one output pipe into its writer until the end or a stop.
  void CopyOut(int fd, const Writer& writer) {
    std::vector<char> buf(32768);
    bool writer_ok = true;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_io_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      if (!writer_ok) continue;
      std::lock_guard lock(writer_mu);
      try {
        writer(std::string_view(buf.data(), static_cast<size_t>(n)));
      } catch (...) {
        // A writer that throws gets nothing more; the pipe is still drained
        // so that the child is not blocked.
        writer_ok = false;
      }
    }
    close(fd);
    io.done();
  }

  // Writes Input::Data into the child's standard input, then closes it.
  void Feed(int fd, const std::string& data) {
    // A child that stops reading makes the write fail with EPIPE; the
    // SIGPIPE it raises stays blocked on this thread and ends with it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < data.size()) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_io_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = write(fd, data.data() + off, std::min<size_t>(data.size() - off, 65536));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      off += static_cast<size_t>(n);
    }
    close(fd);
    io.done();
  }

  // Runs fn on the pool as one of this child's tasks. Throws when no
  // thread can be had; fn is then not run.
  void Launch(std::function<void()> fn) {
    {
      std::lock_guard lock(tasks_mu);
      ++tasks_running;
    }
    try {
      TaskPool::Get().Run([this, fn = std::move(fn)]() mutable {
        fn();
        // What the task holds (a writer, input bytes) goes before Join
        // returns, as it went with a thread of its own.
        fn = nullptr;
        // The last touch of this Impl by the task: Join may destroy it as
        // soon as the lock is released.
        std::lock_guard lock(tasks_mu);
        if (--tasks_running == 0) tasks_cv.notify_all();
      });
    } catch (...) {
      std::lock_guard lock(tasks_mu);
      --tasks_running;
      throw;
    }
  }

  // Waits until every task of this child has returned.
  void Join() {
    std::unique_lock lock(tasks_mu);
    tasks_cv.wait(lock, [this] { return tasks_running == 0; });
  }

  base::Error Outcome() const {
    std::lock_guard lock(mu);
    if (wait_err) return wait_err;
    base::Error cause = ctx_signalled ? ctx_err : base::Error();
    if (status.success()) return cause;
    return base::Error(std::make_shared<ExitError>(status, cause));
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  // An abandoned child does not outlive its handle.
  impl_->KillUnlessReaped();
  impl_->exited.wait();
  Poke(impl_->stop_io_fd);
  impl_->Join();
  if (impl_->stop_context_callback) impl_->stop_context_callback();
}

int Child::pid() const { return impl_->pid; }
PipeEnd& Child::in() { return impl_->in; }
PipeEnd& Child::out() { return impl_->out; }
PipeEnd& Child::err() { return impl_->err; }
PipeEnd& Child::terminal() { return impl_->terminal; }

base::Error Child::Wait() {
  impl_->exited.wait();
  impl_->io.wait();
  impl_->Join();
  return impl_->Outcome();
}

base::Error Child::WaitFor(std::chrono::nanoseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  if (!impl_->exited.wait_until(deadline) || !impl_->io.wait_for(deadline - SteadyClock::now())) {
    return base::Wrap(base::ErrDeadlineExceeded(),
                      "wait for process " + std::to_string(impl_->pid));
  }
  impl_->Join();
  return impl_->Outcome();
}

base::Error Child::Kill() { return impl_->SignalGroup(SIGKILL, false); }

base::Error Child::SendSignal(int sig) { return impl_->SignalGroup(sig, false); }

std::shared_ptr<ProcessGroup> Child::group() const { return impl_->group; }

bool Child::exited() const { return impl_->exited.notified(); }

ExitStatus Child::status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

base::Result<std::unique_ptr<Child>> Start(const base::Context& ctx, Command cmd) {
  if (ctx.done()) return base::Fail(ctx.err());
  auto prepared = Prepare(cmd);
  if (!prepared) return base::Fail(prepared.error());
  Prepared& p = *prepared;

  auto impl = std::make_unique<Child::Impl>();
  impl->ctx = ctx;
  impl->kill_grace = cmd.kill_grace;
  impl->wait_delay = cmd.wait_delay;
  impl->link->wake_fd = NewEventFd();
  impl->stop_io_fd = NewEventFd();
  if (impl->link->wake_fd < 0 || impl->stop_io_fd < 0) {
    return base::Fail(base::SysErr("eventfd", errno));
  }

  auto spawned = detail::Spawn(p.plan);
  p.child_side.clear();
  if (!spawned) return base::Fail(spawned.error());
  impl->pid = spawned->pid;
  impl->pidfd = spawned->pidfd;
  // The child leads a session of its own, so its group id is its pid.
  impl->group = std::make_shared<ProcessGroup>(spawned->pid);
  impl->link->group = impl->group;
  impl->in = std::move(p.in);
  impl->out = std::move(p.out);
  impl->err = std::move(p.err);
  impl->terminal = std::move(p.terminal);

  // Registered before the supervisor starts; unregistered when the Child
  // goes, so that the Context's end also reaches members that outlive the
  // process itself.
  std::shared_ptr<ContextLink> link = impl->link;
  impl->stop_context_callback = base::AfterFunc(ctx, [link] {
    link->ended.store(true);
    Poke(link->wake_fd);
    if (!link->supervising.load()) link->group->Kill();
  });

  Child::Impl* raw = impl.get();
  struct Copy {
    PipeEnd* end;
    const Sink* sink;
  };
  try {
    for (Copy c : {Copy{&p.copy_out, &cmd.out}, Copy{&p.copy_err, &cmd.err}}) {
      if (!c.end->valid()) continue;
      raw->io.add();
      const int fd = c.end->Release();
      try {
        raw->Launch([raw, fd, w = c.sink->writer()] { raw->CopyOut(fd, w); });
      } catch (...) {
        close(fd);
        raw->io.done();
        throw;
      }
    }
    if (p.feed.valid()) {
      raw->io.add();
      const int fd = p.feed.Release();
      try {
        raw->Launch([raw, fd, data = cmd.in.data()] { raw->Feed(fd, data); });
      } catch (...) {
        close(fd);
        raw->io.done();
        throw;
      }
    }
    raw->Launch([raw] { raw->Supervise(); });
  } catch (const std::exception& ex) {
    // No thread to watch it: the child cannot be left running.
    raw->SignalGroup(SIGKILL, false);
    raw->Reap();
    Poke(raw->stop_io_fd);
    raw->Join();
    raw->stop_context_callback();
    return base::Fail(std::string("proc: ") + ex.what());
  }
  return std::make_unique<Child>(std::move(impl));
}

namespace {

// A child in a session of its own without a thread of ours: detached (double
// fork) or outliving (our child, no death signal).
template <class T>
base::Result<T> StartOwnSession(Command cmd, bool detached) {
  if (cmd.in.kind() == Input::Kind::Data || cmd.out.kind() == Sink::Kind::Writer ||
      cmd.err.kind() == Sink::Kind::Writer) {
    return base::Fail("proc: a detached child cannot use writers or input data");
  }
  auto prepared = Prepare(cmd);
  if (!prepared) return base::Fail(prepared.error());
  Prepared& p = *prepared;
  p.plan.detached = detached;
  p.plan.outliving = !detached;
  auto spawned = detail::Spawn(p.plan);
  p.child_side.clear();
  if (!spawned) return base::Fail(spawned.error());
  T d;
  d.pid = spawned->pid;
  if constexpr (requires { d.pidfd; }) d.pidfd = spawned->pidfd;
  d.in = std::move(p.in);
  d.out = std::move(p.out);
  d.err = std::move(p.err);
  return d;
}

}  // namespace

base::Result<Detached> StartDetached(Command cmd) {
  return StartOwnSession<Detached>(std::move(cmd), true);
}

base::Result<Outliving> StartOutliving(Command cmd) {
  return StartOwnSession<Outliving>(std::move(cmd), false);
}

base::Result<Output> Run(const base::Context& ctx, Command cmd, size_t limit) {
  if (cmd.in.kind() == Input::Kind::Pipe) {
    return base::Fail("proc: Run cannot give the child an input pipe");
  }
  // Declared before the child, so that they outlive its reader threads.
  TailBuffer out(limit);
  TailBuffer err(limit);
  cmd.out = Sink::To([&out](std::string_view s) { out.Append(s); });
  cmd.err = Sink::To([&err](std::string_view s) { err.Append(s); });
  auto child = Start(ctx, std::move(cmd));
  if (!child) return base::Fail(child.error());
  base::Error e = (*child)->Wait();
  if (e) {
    if (auto* x = dynamic_cast<const ExitError*>(e.node())) {
      return base::Fail(
          base::Error(std::make_shared<ExitError>(x->status(), x->cause(), err.str())));
    }
    return base::Fail(e);
  }
  return Output{out.str(), err.str(), out.truncated(), err.truncated()};
}

}  // namespace tolv::proc
