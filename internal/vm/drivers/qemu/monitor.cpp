/*
 * Carries out single operations on a running QEMU by opening a fresh monitor connection for each
 * call and dropping it on return, so no state is kept between calls. Most operations wait for the
 * socket file, connect through QMPClient, run their command and turn the reply into a result. The
 * VNC display query connects without that wait. The memory target is set over a raw socket
 * instead, so that the caller's context and a fixed time limit can cut off a blocked read or
 * write.
 */
#include "internal/vm/drivers/qemu/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/base/text.h"
#include "internal/foundation/imaging/imaging.h"
#include "internal/foundation/platform/host.h"
#include "internal/vm/config/util/units.h"

namespace tolv::vm::drivers::qemu {
namespace {

std::string QMPSocket(const LaunchConfig& cfg) { return SocketDir(cfg.instance_dir) + "/qmp.sock"; }

// Connect has to succeed before a client is handed out, so callers can run commands at once. The
// socket file is not waited for.
base::Result<std::unique_ptr<QMPClient>> Open(const LaunchConfig& cfg, const MonitorOptions& o) {
  auto c = QMPClient::Dial(QMPSocket(cfg), o.qmp_open);
  if (!c) return c;
  if (base::Error e = (*c)->Connect()) return base::Fail(e);
  return c;
}

// For calls that may come while QEMU is still starting. The file's existence is all that is waited
// for; a socket that does not answer is left to Open to report.
base::Result<std::unique_ptr<QMPClient>> WaitAndOpen(const LaunchConfig& cfg, const MonitorOptions& o) {
  if (base::Error e = WaitFileExists(QMPSocket(cfg), o.socket_wait, o.socket_poll)) return base::Fail(e);
  return Open(cfg, o);
}

}  // namespace

// Returns the same error by reference, so callers can recognise it with base::Is even when it is
// wrapped in a longer message.
const base::Error& ErrNoDisplay() { return base::Sentinel<ErrNoDisplay>("no display configured"); }

// Looks before it checks the time, so a file that is already there succeeds even with a limit of
// zero. The limit can be overrun by about one poll: with 300 ms and a 20 ms poll, the first look
// made after 300 ms is the last.
base::Error WaitFileExists(const std::string& path, std::chrono::nanoseconds limit, std::chrono::nanoseconds poll) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    // Just a missing file is worth waiting for; an unreadable directory, for example, is reported
    // at once.
    if (errno != ENOENT) return base::PathErr("stat", path, errno);
    if (std::chrono::steady_clock::now() - start > limit) return base::Error::New("timeout waiting for " + path);
    std::this_thread::sleep_for(poll);
  }
}

// Each command carries both the press and the release, so the key is not left down between
// commands. The first failing command ends the run, and the pause also follows the last press: the
// defaults take about 5 seconds. With enter_presses at 0 nothing is sent.
base::Error SendEnter(const LaunchConfig& cfg, const MonitorOptions& o) {
  auto c = WaitAndOpen(cfg, o);
  if (!c) return c.error();
  json::Value key = json::Value::object();
  key["type"] = "qcode";
  key["data"] = "ret";
  json::Value down = {{"type", "key"}, {"data", {{"down", true}, {"key", key}}}};
  json::Value up = {{"type", "key"}, {"data", {{"down", false}, {"key", key}}}};
  json::Value args = json::Value::object();
  args["events"] = json::Value::array({down, up});
  for (int i = 0; i < o.enter_presses; ++i) {
    auto r = (*c)->Execute("input-send-event", args);
    if (!r) return r.error();
    std::this_thread::sleep_for(o.enter_gap);
  }
  return {};
}

// QEMU gets the password first and the file is written only after it agreed, so a refusal leaves
// the old file as it was. An error from the file steps means that QEMU already uses the new
// password.
base::Error ChangeVNCPassword(const LaunchConfig& cfg, const std::string& password, const MonitorOptions& o) {
  auto c = WaitAndOpen(cfg, o);
  if (!c) return c.error();
  json::Value args = json::Value::object();
  args["password"] = password;
  auto r = (*c)->Execute("change-vnc-password", args);
  if (!r) return r.error();
  // Kept for the one who connects; readable by the owner only.
  std::string path = cfg.instance_dir + "/vncpassword";
  // O_TRUNC drops the tail of a longer earlier password, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Error err;
  // The mode given to open counts only when the file is created. An existing file keeps its old
  // mode, so it is narrowed here before the password is written.
  if (::fchmod(fd, 0600) != 0) err = base::PathErr("chmod", path, errno);
  if (!err && ::write(fd, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
    err = base::PathErr("write", path, errno);
  }
  // Runs whatever happened before, so the descriptor is not leaked; its own error is reported only
  // when no earlier one exists.
  if (::close(fd) != 0 && !err) err = base::PathErr("close", path, errno);
  return err;
}

// The result is the text of the "service" member, such as "5901", and not a number.
base::Result<std::string> GetVNCDisplayPort(const LaunchConfig& cfg, const MonitorOptions& o) {
  auto c = Open(cfg, o);
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Execute("query-vnc");
  if (!r) return base::Fail(r.error());
  auto v = json::Parse(*r);
  // A reply such as {"enabled": false} has no service and ends here, as does one that cannot be
  // parsed.
  if (!v || !v->is_object() || !v->contains("service") || !(*v)["service"].is_string()) {
    return base::Fail("VNC is not enabled");
  }
  return (*v)["service"].get<std::string>();
}

// Format and display are checked before the monitor is touched, so these errors come back at once
// even when no VM is running.
base::Result<std::vector<uint8_t>> CaptureScreenshot(const LaunchConfig& cfg, const std::string& format_in,
                                                     const MonitorOptions& o) {
  std::string format = format_in.empty() ? "png" : format_in;
  if (format != "png" && format != "bmp") {
    return base::Fail("unsupported format " + base::Quote(format) + ": must be png or bmp");
  }
  // Only an explicit "none" is refused; an unset display goes on to QEMU.
  if (cfg.config->video.display.value_or("") == "none") {
    return base::Fail(base::WithCause(
        ErrNoDisplay().message() + " (set video.display to \"default\" or a VNC display to enable screenshots)",
        ErrNoDisplay()));
  }
  auto c = WaitAndOpen(cfg, o);
  if (!c) return base::Fail(c.error());
  std::string tmpl = platform::TempDir() + "/screendump-XXXXXX.ppm";
  // The 4 is the length of ".ppm", which follows the six X characters. The call replaces those in
  // place, so tmpl then holds the real name. Creating the file reserves the name; QEMU later
  // writes to it by path.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    base::Error e = base::SysErr("mkstemp", errno);
    return base::Fail(base::WithCause("failed to create temporary file: " + e.message(), e));
  }
  ::close(fd);
  // Removes the dump on each return from here on, failures included. It keeps its own copy of the
  // path.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmpl};
  json::Value args = json::Value::object();
  args["filename"] = tmpl;
  auto r = (*c)->Execute("screendump", args);
  if (!r) return base::Fail(base::WithCause("screendump failed: " + r.error().message(), r.error()));
  std::string bytes;
  {
    int in = ::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      base::Error e = base::PathErr("open", tmpl, errno);
      return base::Fail(base::WithCause("failed to read screendump: " + e.message(), e));
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    ::close(in);
  }
  auto img = imaging::DecodePPM({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (!img) return base::Fail(base::WithCause("failed to decode PPM screendump: " + img.error().message(), img.error()));
  auto out = format == "bmp" ? imaging::EncodeBMP(*img) : imaging::EncodePNG(*img);
  if (!out) {
    return base::Fail(base::WithCause(std::string("failed to encode ") + (format == "bmp" ? "BMP" : "PNG") + ": " +
                                          out.error().message(),
                                      out.error()));
  }
  return std::move(*out);
}

// The target is in bytes. Success means that QEMU accepted the target, not that the guest has
// already given back or regained the memory.
base::Error SetMemoryTarget(const base::Context& ctx, const LaunchConfig& cfg, uint64_t target) {
  if (ctx.done()) return ctx.err();
  auto capacity = config::units::RAMInBytes(cfg.config->memory.value_or(""));
  if (!capacity) return capacity.error();
  // 512 MiB and 1 MiB. With a capacity of 4 GiB, 536870912 passes, 536870913 fails the whole-MiB
  // test, and 4 GiB plus 1 MiB fails the capacity test.
  constexpr uint64_t kMin = 536870912, kGrain = 1048576;
  if (target < kMin || target > static_cast<uint64_t>(*capacity) || target % kGrain != 0) {
    return base::Error::New("memory target is outside the VM capacity");
  }
  // One limit of 3 seconds covers the greeting and both commands together; an earlier end of the
  // caller's context still applies.
  auto [c3, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  std::string path = QMPSocket(cfg);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the terminating NUL needs a byte.
  if (path.size() >= sizeof addr.sun_path) return base::Error::New("QMP socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SysErr("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    base::Error e = base::PathErr("dial", path, errno);
    ::close(fd);
    return e;
  }
  // The connection ends with the context: a blocked read or write returns.
  auto unregister = base::AfterFuncJoined(c3, [fd] { ::shutdown(fd, SHUT_RDWR); });
  // Unregisters before closing. Otherwise the callback could shut down a descriptor number that
  // the system had already given to something else. Being declared after cancel_on_exit, it is
  // also destroyed before the context is cancelled.
  struct CloseFd {
    int fd;
    std::function<bool()> unreg;
    ~CloseFd() {
      unreg();
      ::close(fd);
    }
  } close_fd{fd, unregister};
  // Counts the bytes of the whole exchange, not of one reply, so a peer that keeps sending events
  // cannot keep the loop going or the buffer growing for ever.
  size_t budget = 65536;
  std::string buf;
  // One read may bring several lines or part of one. The first complete line is cut off and
  // parsed, and the rest stays in buf for the next call.
  auto next_json = [&]() -> base::Result<json::Value> {
    while (true) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (base::TrimSpace(line).empty()) continue;
        return json::Parse(line);
      }
      if (budget == 0) return base::Fail("QMP: reply too long");
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, std::min(sizeof tmp, budget));
      if (n < 0 && errno == EINTR) continue;
      // A shutdown by the context also shows up as end of file, so the context is asked first and
      // its error is preferred.
      if (n <= 0) return base::Fail(c3.done() ? c3.err() : base::ErrUnexpectedEOF());
      budget -= static_cast<size_t>(n);
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
  auto greeting = next_json();
  if (!greeting) return greeting.error();
  if (!greeting->is_object() || !greeting->contains("QMP")) return base::Error::New("invalid QMP greeting");
  json::Value caps = {{"execute", "qmp_capabilities"}, {"id", 1}};
  json::Value balloon = {{"execute", "balloon"}, {"id", 2}, {"arguments", {{"value", target}}}};
  // The order is fixed by the protocol: QEMU refuses other commands until qmp_capabilities has
  // been accepted.
  for (const json::Value* msg : {&caps, &balloon}) {
    std::string text = msg->dump() + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // process.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      return c3.done() ? c3.err() : base::SysErr("write", errno);
    }
    while (true) {
      auto reply = next_json();
      if (!reply) return reply.error();
      // Events carry no id and can arrive before the reply, so whatever does not match the
      // command's id is passed over.
      if (!reply->is_object() || !reply->contains("id") || (*reply)["id"] != (*msg)["id"]) continue;
      if (reply->contains("error")) {
        return base::Error::New("QMP memory adjustment failed: " + (*reply)["error"].value("class", ""));
      }
      break;
    }
  }
  return {};
}

}  // namespace tolv::vm::drivers::qemu
