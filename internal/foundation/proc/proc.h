// Child processes: started hidden (a new session, so no controlling
// terminal, and its own process group), with pipes, an environment and a
// working directory; the whole group is killed when the start Context ends,
// members that outlived the process itself included; bounded capture of
// output; detached starts; waits with a deadline.
//
// Every child is created on one long-lived thread owned by this package
// (sharing our memory until it execs, as posix_spawn does), because the
// kernel delivers a child's parent-death signal when the thread that created
// it exits, not when the process does. Children started with Start
// therefore die with this process (SIGKILL) and never outlive it by accident;
// StartDetached children are meant to outlive it. The threads that watch a
// child and copy its output are kept by the package between children.
//
// Children are reaped by this package only by pid; code elsewhere in the
// process must not reap with waitpid(-1) nor set SIGCHLD to SIG_IGN.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/foundation/base/context.h"
#include "internal/foundation/base/error.h"
#include "internal/foundation/base/exit_error.h"
#include "internal/foundation/platform/pty.h"

namespace tolv::proc {

// Receives a child's output. The calls of one Child are serialised, even when
// the same writer is given for standard output and standard error; a writer
// shared between several children must guard itself.
using Writer = std::function<void(std::string_view)>;

// An owned file descriptor: this process's end of a child's pipe.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept;
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Reads up to n bytes; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads until the end of the stream.
  base::Result<std::string> ReadAll();
  // Writes every byte. A reader that went away gives EPIPE as an error; the
  // process never receives SIGPIPE from it.
  base::Error WriteAll(std::string_view data);
  base::Error Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
};

// Where a child's standard input comes from.
class Input {
 public:
  enum class Kind { Null, Inherit, Pipe, Data, File };
  static Input Null() { return Input(Kind::Null); }        // /dev/null (the default)
  static Input Inherit() { return Input(Kind::Inherit); }  // this process's standard input
  static Input Pipe() { return Input(Kind::Pipe); }        // Child::in() writes to it
  // These bytes, written by a thread of the Child, then end of input.
  static Input Data(std::string bytes);
  // A copy of this open descriptor (a file, a memfd); the caller keeps its
  // own. The child reads from, and moves, the descriptor's shared offset.
  static Input File(int fd);

  Input() = default;
  Kind kind() const { return kind_; }
  const std::string& data() const { return data_; }
  int fd() const { return fd_; }

 private:
  explicit Input(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  std::string data_;
  int fd_ = -1;
};

// Where a child's standard output or standard error goes.
class Sink {
 public:
  enum class Kind { Null, Inherit, Pipe, Writer, SameAsStdout, File };
  static Sink Null() { return Sink(Kind::Null); }        // /dev/null (the default)
  static Sink Inherit() { return Sink(Kind::Inherit); }  // this process's own descriptor
  static Sink Pipe() { return Sink(Kind::Pipe); }        // Child::out()/err() reads it
  // Copied into the writer by a reader thread that the Child owns.
  static Sink To(Writer w);
  // For standard error only: the same descriptor as standard output (2>&1).
  static Sink SameAsStdout() { return Sink(Kind::SameAsStdout); }
  // A copy of this open descriptor (a file, a memfd); the caller keeps its
  // own. The child shares its file offset with the caller's descriptor.
  static Sink File(int fd);

  Sink() = default;
  Kind kind() const { return kind_; }
  const Writer& writer() const { return writer_; }
  int fd() const { return fd_; }

 private:
  explicit Sink(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  Writer writer_;
  int fd_ = -1;
};

enum class EnvMode {
  Inherit,  // this process's environment, with Command::env added (replacing equal names)
  Replace,  // Command::env only
};

struct Command {
  // The program: a path (with a "/"), or a name looked up in PATH.
  std::string name;
  // The arguments after the program name.
  std::vector<std::string> args;
  EnvMode env_mode = EnvMode::Inherit;
  // "NAME=value" entries; when a name repeats, the last one wins.
  std::vector<std::string> env;
  // Working directory; empty for this process's.
  std::string dir;
  Input in;
  Sink out;
  Sink err;
  // When the Context ends: zero kills the group at once; otherwise the group
  // gets SIGTERM first and SIGKILL after this grace period. Members left in
  // the group once the process itself has exited are killed at once.
  std::chrono::nanoseconds kill_grace{0};
  // Once the child has exited, how long Wait keeps copying output into
  // writers (a grandchild may hold the pipes open); zero waits for the end
  // of the output however long it takes.
  std::chrono::nanoseconds wait_delay{0};
  // Open descriptors the child receives as 3, 4, ... in this order (the
  // caller keeps its own; they must stay open until Start returns). No
  // other descriptor of this process reaches the child.
  std::vector<int> extra_files;
  // With a size: the child runs in a pseudo terminal of that window size
  // (platform/pty.h), which is its standard input, output and error and the
  // controlling terminal of its session; Child::terminal() is this process's
  // side. in, out and err must then keep their defaults.
  std::optional<platform::TerminalSize> terminal;
};

// How a child ended.
struct ExitStatus {
  int code = -1;  // exit code; -1 when it ended by a signal
  int signal = 0;
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// A child that exited with a non-zero status or was ended by a signal. Its
// text is ExitStatus::String(). When the child was signalled because its
// Context ended, the Context's error is its cause (so Is(err, ErrCanceled())
// holds); Run also keeps the tail of standard error in it.
class ExitError : public base::ExitStatusError {
 public:
  explicit ExitError(ExitStatus status, base::Error cause = {}, std::string stderr_tail = {})
      : status_(status), cause_(std::move(cause)), stderr_tail_(std::move(stderr_tail)) {}
  std::string message() const override { return status_.String(); }
  std::vector<base::Error> causes() const override;
  int exit_code() const override { return status_.code; }
  int signal() const { return status_.signal; }
  const ExitStatus& status() const { return status_; }
  const base::Error& cause() const { return cause_; }
  const std::string& stderr_tail() const { return stderr_tail_; }

 private:
  ExitStatus status_;
  base::Error cause_;
  std::string stderr_tail_;
};

// "executable file not found in $PATH"; it matches base::ErrNotExist().
const base::Error& ErrNotFound();
// "process already finished": signalling a child that has been reaped.
const base::Error& ErrProcessDone();

// The path of an executable named `name`: a name with a "/" is checked as
// it is; any other is searched in the directories of PATH (relative entries
// are skipped, so the working directory is never searched by accident).
base::Result<std::string> LookPath(std::string_view name);

// The process group of a started child, which may outlive its leader: a
// leader that has exited and been reaped can leave members behind. The
// kernel keeps the group id reserved while any member lives (an unreaped
// leader included), so signalling it is safe until a signal finds nobody
// (ESRCH); from then on it is never signalled again, since the id may be
// reused.
class ProcessGroup {
 public:
  explicit ProcessGroup(int id) : id_(id) {}
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  int id() const { return id_; }
  // sig to every member (0 only asks whether any is left);
  // ErrProcessDone() once none is.
  base::Error Signal(int sig);
  // SIGKILL to every member.
  base::Error Kill();

 private:
  const int id_;
  std::mutex mu_;
  bool gone_ = false;
};

// A started child. Destroying one whose process has not exited kills its
// process group first; it always reaps the process and waits for its threads.
// Members of the group that outlive the leader are left to the caller, who
// can reach them through group(); the Context's end still kills them while
// the Child exists.
class Child {
 public:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const;
  // This process's ends of Input::Pipe / Sink::Pipe; invalid otherwise.
  PipeEnd& in();
  PipeEnd& out();
  PipeEnd& err();
  // This process's side of the pseudo terminal of Command::terminal
  // (non-blocking); invalid otherwise. Once the child and everything that
  // holds the terminal have gone, reading it fails with EIO.
  PipeEnd& terminal();

  // Waits for the process to exit and for its output to be copied. Empty for
  // a zero exit status, else an ExitError. A child that its Context stopped
  // and that still exited with status zero gives the Context's error.
  base::Error Wait();
  // As Wait, but gives up after the timeout with an error that matches
  // base::ErrDeadlineExceeded(); the child is left running and may be waited
  // for again.
  base::Error WaitFor(std::chrono::nanoseconds timeout);
  // SIGKILL to the whole process group, also after the process itself has
  // exited: what it started in the group goes too.
  base::Error Kill();
  // A signal to the whole process group, whether or not the process itself
  // is still running; ErrProcessDone() once no member is left.
  base::Error SendSignal(int sig);
  // The process group, for signalling it after this handle is gone.
  std::shared_ptr<ProcessGroup> group() const;

  bool exited() const;
  // How the process ended; only meaningful once exited() is true.
  ExitStatus status() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the command. The process group is killed when ctx ends (see
// Command::kill_grace); a ctx that has already ended starts nothing.
base::Result<std::unique_ptr<Child>> Start(const base::Context& ctx, Command cmd);

// A child started in a session of its own that nobody waits for: the
// package's intermediate process exits at once, so the child is adopted by
// init (or the nearest subreaper) and never lingers as our zombie. It is not
// killed when this process exits. Writer sinks and Input::Data need a thread
// of ours and are refused here.
struct Detached {
  int pid = 0;
  PipeEnd in, out, err;
};
base::Result<Detached> StartDetached(Command cmd);

// A child started in a session of its own that stays ours to wait for
// (waitpid, or poll on the pidfd) but has no death signal: it keeps running
// when this process ends, and nothing kills its group. The caller reaps it.
// Writer sinks and Input::Data are refused, as for StartDetached.
struct Outliving {
  int pid = 0;
  int pidfd = -1;  // -1 when the kernel has no pidfd_open; owned by the caller
  PipeEnd in, out, err;
};
base::Result<Outliving> StartOutliving(Command cmd);

// The last `limit` bytes of a stream: failures tend to say why at the end.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}
  void Append(std::string_view data);
  std::string str() const;
  size_t total() const { return total_; }
  bool truncated() const { return total_ > limit_; }

 private:
  size_t limit_;
  size_t total_ = 0;
  std::string buf_;  // may hold up to 2*limit_ bytes between compactions
};

inline constexpr size_t kDefaultCaptureLimit = size_t{1} << 20;

// Output of Run: the LAST `limit` bytes of each stream.
struct Output {
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Starts the command with both outputs captured, waits, and gives the
// output. A non-zero exit gives an ExitError holding the tail of standard
// error. Input::Pipe is refused (nobody could write to it).
base::Result<Output> Run(const base::Context& ctx, Command cmd,
                         size_t limit = kDefaultCaptureLimit);

}  // namespace tolv::proc
