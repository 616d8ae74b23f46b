#include "internal/foundation/platform/shell_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/foundation/base/cleanup.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/platform/fd.h"
#include "internal/foundation/platform/private_files.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/url/url.h"

namespace tolv::platform {
namespace {

// How much of the opener's standard error a failure keeps.
constexpr size_t kStderrCapture = 4096;

// The opener's standard error: a pipe that this process drains while it
// watches the opener, keeping the first kStderrCapture bytes and dropping the
// rest, so that the opener never blocks on it however much it writes and in
// whatever sizes. The application the opener starts may inherit the write end
// and keep it long after the opener exits; for it the read end is then handed
// to a detached drain (cat into /dev/null) that reads until the last writer
// closes, so that it never blocks on a full pipe nor gets SIGPIPE from a
// closed one, whether or not this process still runs.
class StderrCapture {
 public:
  static base::Result<StderrCapture> Make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::SysErr("pipe2", errno));
    StderrCapture c(fds[0], fds[1]);
    // Only this process's end reads without blocking; the opener's stays a
    // plain blocking pipe.
    int flags = ::fcntl(c.read_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(c.read_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return base::Fail(base::SysErr("fcntl O_NONBLOCK", errno));
    return c;
  }

  // The end the opener writes to; closed once the opener has started.
  int write_fd() const { return write_.get(); }
  void CloseWriteEnd() { write_.reset(); }
  // The end this process polls; -1 once no writer is left.
  int read_fd() const { return writers_gone_ ? -1 : read_.get(); }

  // Reads what is there without waiting.
  void Drain() {
    if (writers_gone_ || !read_) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(read_.get(), buf, sizeof buf);
      if (n > 0) {
        size_t keep = std::min(static_cast<size_t>(n), kStderrCapture - head_.size());
        head_.append(buf, keep);
        continue;
      }
      if (n == 0) writers_gone_ = true;  // every writer has closed it
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  std::string Said() const { return std::string(base::TrimSpace(head_)); }

  // Stops reading here. A writer still holding the pipe (the application)
  // gets the detached drain.
  void HandOver() {
    Drain();
    if (writers_gone_ || !read_) {
      read_.reset();
      return;
    }
    int flags = ::fcntl(read_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(read_.get(), F_SETFL, flags & ~O_NONBLOCK);
    proc::Command drain;
    auto cat = proc::LookPath("cat");
    drain.name = cat ? *cat : "/bin/cat";
    drain.in = proc::Input::File(read_.get());
    drain.out = proc::Sink::Null();
    drain.err = proc::Sink::Null();
    // Should the drain not start, the pipe closes with this process's end:
    // a writer that writes again then gets EPIPE, which is all that is left.
    (void)proc::StartDetached(std::move(drain));
    read_.reset();
  }

 private:
  StderrCapture(int r, int w) : read_(r), write_(w) {}
  UniqueFd read_;
  UniqueFd write_;
  std::string head_;
  bool writers_gone_ = false;
};

// Waits until the process of pidfd exits, or until `until` or the context's
// end, draining the capture meanwhile. True when the process exited.
bool WatchOpener(const base::Context& ctx, int pidfd, StderrCapture& capture,
                 std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    if (ctx.done()) return false;
    int wait_ms = 50;  // the context is looked at between polls
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), wait_ms));
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {capture.read_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents != 0) capture.Drain();
    if (fds[0].revents != 0) {
      capture.Drain();  // what it wrote before it exited is in the pipe now
      return true;
    }
  }
}

// ---- session bus ---------------------------------------------------------

struct BusDeleter {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotDeleter {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

base::Error BusErr(const char* op, int r) { return base::SysErr(op, -r); }

// How one ShowItems call ended.
struct CallResult {
  bool done = false;
  bool no_file_manager = false;  // nobody owns the name, or it cannot be started
  base::Error err;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*ret_error*/) {
  auto* result = static_cast<CallResult*>(userdata);
  result->done = true;
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  if (e == nullptr) return 0;
  std::string name = e->name ? e->name : "";
  std::string text = e->message ? e->message : "";
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.starts_with("org.freedesktop.DBus.Error.Spawn.")) {
    result->no_file_manager = true;
  }
  result->err = base::Error::New("ShowItems: " + name + (text.empty() ? "" : ": " + text));
  return 0;
}

// A wake-up for the bus loop when the caller's context ends.
struct ContextWake {
  std::atomic<bool> ended{false};
  int fd = -1;
  ~ContextWake() {
    if (fd >= 0) ::close(fd);
  }
};

int PollTimeoutMs(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t now_us =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  if (until <= now_us) return 0;
  // Rounded up, so that the loop does not spin just before the timeout.
  return static_cast<int>(std::min<uint64_t>((until - now_us + 999) / 1000, 60000));
}

enum class Reveal { Shown, NoFileManager };

base::Result<Reveal> ShowItems(const base::Context& ctx, const std::string& uri,
                               std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  // The session bus of DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  // Not reaching one is not an error here: the folder is opened instead.
  if (sd_bus_open_user(&raw) < 0) return Reveal::NoFileManager;
  BusPtr bus(raw);

  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &m, "org.freedesktop.FileManager1",
                                         "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowItems");
  if (r < 0) return base::Fail(BusErr("sd_bus_message_new_method_call", r));
  MessagePtr call(m);
  std::vector<char*> uris = {const_cast<char*>(uri.c_str()), nullptr};
  if ((r = sd_bus_message_append_strv(call.get(), uris.data())) < 0 ||
      (r = sd_bus_message_append(call.get(), "s", "")) < 0) {
    return base::Fail(BusErr("sd_bus_message_append", r));
  }

  CallResult result;
  sd_bus_slot* slot_raw = nullptr;
  r = sd_bus_call_async(bus.get(), &slot_raw, call.get(), OnReply, &result,
                        static_cast<uint64_t>(timeout.count()) * 1000u);
  // A bus that accepted the connection but failed before the call could be
  // queued (authentication refused, the daemon gone) counts as no bus.
  if (r < 0) return Reveal::NoFileManager;
  SlotPtr slot(slot_raw);

  auto wake = std::make_shared<ContextWake>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return base::Fail(base::SysErr("eventfd", errno));
  std::function<bool()> stop = base::AfterFunc(ctx, [wake] {
    wake->ended.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof one);
  });
  base::ScopeExit stop_on_exit([&stop] { stop(); });

  for (;;) {
    r = sd_bus_process(bus.get(), nullptr);
    // A reply (or sd-bus's own time-out) may come with r == 0.
    if (result.done) break;
    if (r < 0) {
      // The connection broke before the file manager answered. Before any
      // reply came back this is the bus refusing us, which counts as no bus.
      if (sd_bus_is_ready(bus.get()) <= 0) return Reveal::NoFileManager;
      return base::Fail(BusErr("sd_bus_process", r));
    }
    if (r > 0) continue;
    if (wake->ended.load()) return base::Fail(ctx.err());
    int bus_fd = sd_bus_get_fd(bus.get());
    int events = sd_bus_get_events(bus.get());
    if (bus_fd < 0 || events < 0)
      return base::Fail(BusErr("sd_bus_get_fd", bus_fd < 0 ? bus_fd : events));
    pollfd fds[2] = {{bus_fd, static_cast<short>(events), 0}, {wake->fd, POLLIN, 0}};
    if (::poll(fds, 2, PollTimeoutMs(bus.get())) < 0 && errno != EINTR) {
      return base::Fail(base::SysErr("poll", errno));
    }
  }
  if (result.no_file_manager) return Reveal::NoFileManager;
  if (result.err) return base::Fail(result.err);
  return Reveal::Shown;
}

// Without a desktop of its own to hand the file to, xdg-open runs the
// application itself and waits for it, for as long as the user keeps it
// open. So it is started detached (a session of its own, adopted by init,
// never killed by us) and watched for kXdgOpenGrace only: an xdg-open that
// ends within that time and said something on standard error failed (its
// exit status is not ours to read); one that is still running has started
// the application.
constexpr std::chrono::seconds kXdgOpenGrace{3};

base::Error OpenDetached(const base::Context& ctx, proc::Command cmd, const std::string& opener,
                         StderrCapture& capture) {
  auto started = proc::StartDetached(std::move(cmd));
  capture.CloseWriteEnd();
  if (!started) return base::Wrap(started.error(), opener);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0u));
  if (pidfd < 0) {
    // Gone already (and reaped by init): it ended at once.
    if (errno != ESRCH) {
      capture.HandOver();
      return {};
    }
  } else {
    UniqueFd watch(pidfd);
    bool exited =
        WatchOpener(ctx, pidfd, capture, std::chrono::steady_clock::now() + kXdgOpenGrace);
    if (!exited) {
      capture.HandOver();
      if (ctx.done()) return base::Wrap(ctx.err(), opener);
      return {};  // still running: the application is up
    }
  }
  capture.HandOver();
  std::string said = capture.Said();
  if (said.empty()) return {};
  return base::Error::New(opener + ": " + said);
}

}  // namespace

std::string ParentFolder(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return DirOf(p);
}

base::Error OpenFile(const base::Context& ctx, const std::string& path) {
  auto uri = url::FileURI(path);
  if (!uri) return uri.error();

  proc::Command cmd;
  bool xdg_open = false;
  if (auto gio = proc::LookPath("gio")) {
    cmd.name = *gio;
    cmd.args = {"open", *uri};
  } else if (auto xdg = proc::LookPath("xdg-open")) {
    cmd.name = *xdg;
    cmd.args = {*uri};
    xdg_open = true;
  } else {
    return base::Error::New("open: neither gio nor xdg-open is installed");
  }
  const std::string opener = cmd.name.substr(cmd.name.rfind('/') + 1);

  auto capture = StderrCapture::Make();
  if (!capture) return capture.error();
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Null();
  cmd.err = proc::Sink::File(capture->write_fd());
  if (xdg_open) return OpenDetached(ctx, std::move(cmd), opener, *capture);

  auto child = proc::Start(ctx, std::move(cmd));
  capture->CloseWriteEnd();
  if (!child) {
    capture->HandOver();
    return base::Wrap(child.error(), opener);
  }
  // The context's end kills the opener, which ends the watch too.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, (*child)->pid(), 0u));
  base::Error e;
  if (pidfd >= 0) {
    UniqueFd watch(pidfd);
    WatchOpener(base::Context::Background(), pidfd, *capture, std::nullopt);
    e = (*child)->Wait();
  } else {
    // No pidfd on this kernel: wait in short steps, draining between them.
    for (;;) {
      e = (*child)->WaitFor(std::chrono::milliseconds(20));
      if (!base::Is(e, base::ErrDeadlineExceeded())) break;
      capture->Drain();
    }
  }
  capture->HandOver();
  if (!e) return {};
  if (ctx.done()) return base::Wrap(ctx.err(), opener);
  std::string said = capture->Said();
  return base::WithCause(opener + ": " + e.message() + (said.empty() ? "" : ": " + said), e);
}

base::Error RevealFile(const base::Context& ctx, const std::string& path,
                       const RevealOptions& options) {
  auto uri = url::FileURI(path);
  if (!uri) return uri.error();
  if (ctx.done()) return ctx.err();
  auto shown = ShowItems(ctx, *uri, options.bus_timeout);
  if (!shown) return shown.error();
  if (*shown == Reveal::Shown) return {};
  return OpenFile(ctx, ParentFolder(path));
}

}  // namespace tolv::platform
