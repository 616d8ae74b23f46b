#include "internal/platform/shell_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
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
#include <vector>

#include "internal/base/cleanup.h"
#include "internal/base/text.h"
#include "internal/platform/fd.h"
#include "internal/platform/private_files.h"
#include "internal/proc/proc.h"
#include "internal/url/url.h"

namespace tolv::platform {
namespace {

// How much of the opener's standard error a failure keeps.
constexpr size_t kStderrCapture = 4096;

// The opener's standard error: an in-memory file of a fixed size that cannot
// grow. Whatever the opener writes lands in it until it is full; later writes
// fail with EPERM instead of blocking or raising SIGPIPE. The application the
// opener starts may inherit the descriptor and keep it long after the opener
// exits; for it this is a small sink that costs nothing and never ends it.
base::Result<int> MakeStderrSink() {
  int fd = ::memfd_create("tolv-opener-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return base::Fail(base::SysErr("memfd_create", errno));
  if (::ftruncate(fd, static_cast<off_t>(kStderrCapture)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::SysErr("memfd seal", e));
  }
  return fd;
}

// What the opener wrote: the bytes before the shared file offset.
std::string ReadStderrSink(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end <= 0) return {};
  std::string text(std::min<size_t>(static_cast<size_t>(end), kStderrCapture), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(base::TrimSpace(text));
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
                         int err_fd) {
  auto started = proc::StartDetached(std::move(cmd));
  if (!started) return base::Wrap(started.error(), opener);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0u));
  if (pidfd < 0) {
    // Gone already (and reaped by init): it ended at once.
    if (errno != ESRCH) return {};
  } else {
    UniqueFd watch(pidfd);
    auto until = std::chrono::steady_clock::now() + kXdgOpenGrace;
    for (;;) {
      if (ctx.done()) return base::Wrap(ctx.err(), opener);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};  // still running: the application is up
      pollfd p{pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return {};  // cannot watch it: it was started
    }
  }
  std::string said = ReadStderrSink(err_fd);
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

  auto sink = MakeStderrSink();
  if (!sink) return sink.error();
  UniqueFd err_fd(*sink);
  cmd.in = proc::Input::Null();
  cmd.out = proc::Sink::Null();
  cmd.err = proc::Sink::File(err_fd.get());
  if (xdg_open) return OpenDetached(ctx, std::move(cmd), opener, err_fd.get());

  auto child = proc::Start(ctx, std::move(cmd));
  if (!child) return base::Wrap(child.error(), opener);
  // Nothing of ours reads a pipe here, so this returns when the opener exits.
  base::Error e = (*child)->Wait();
  if (!e) return {};
  if (ctx.done()) return base::Wrap(ctx.err(), opener);
  std::string said = ReadStderrSink(err_fd.get());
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
