/*
 * Talks to the emulator's monitor over a Unix socket, one JSON object per line in each direction.
 * Dial only opens the socket; Connect has to follow, because the monitor accepts other commands
 * only after its greeting and the capabilities exchange. Execute sends a command and reads until
 * its own reply arrives, dropping whatever else comes in between, so commands on one client must
 * run one after another. Bytes read beyond a line wait in the client's buffer for the next read.
 */
#include "internal/vm/drivers/qemu/qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolv::vm::drivers::qemu {
namespace {

// A monitor line is far below this; a longer one is a broken peer.
constexpr size_t kMaxLine = 16 << 20;

// Works in whole milliseconds; a value of zero or less waits without limit. A signal restarts the
// wait with the full time. A hang-up also counts as ready, and the caller's next call on the
// descriptor reports it.
base::Error WaitFd(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  while (true) {
    int r = ::poll(&p, 1, ms <= 0 ? -1 : ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::SysErr("poll", errno);
    if (r == 0) return base::Error::New("QMP: timed out");
    return {};
  }
}

}  // namespace

base::Result<std::unique_ptr<QMPClient>> QMPClient::Dial(const std::string& socket,
                                                         std::chrono::nanoseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path as long as sun_path is already refused: with 108
  // bytes, 107 is the longest.
  if (socket.size() >= sizeof addr.sun_path) return base::Fail("QMP socket path too long: " + socket);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::SysErr("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // The error is built before close, which may change errno.
      base::Error e = base::PathErr("dial", socket, errno);
      ::close(fd);
      return base::Fail(e);
    }
    if (base::Error e = WaitFd(fd, POLLOUT, timeout)) {
      ::close(fd);
      return base::Fail(e);
    }
    // Becoming writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return base::Fail(base::PathErr("dial", socket, soerr));
    }
  }
  return std::unique_ptr<QMPClient>(new QMPClient(fd, timeout));
}

QMPClient::~QMPClient() { Close(); }

void QMPClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, such as the destructor's, which could otherwise close a reused
  // descriptor number.
  fd_ = -1;
}

base::Result<std::string> QMPClient::ReadLine() {
  while (true) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Reached only while no whole line is buffered, so it limits one unfinished line and not the
    // total traffic.
    if (buf_.size() > kMaxLine) return base::Fail("QMP: line too long");
    if (fd_ < 0) return base::Fail(base::ErrClosed());
    // The timeout covers each wait for more bytes, not the whole line.
    if (base::Error e = WaitFd(fd_, POLLIN, timeout_)) return base::Fail(e);
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::SysErr("read", errno));
    }
    if (n == 0) return base::Fail(base::ErrUnexpectedEOF());
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

base::Result<json::Value> QMPClient::ReadMessage() {
  auto line = ReadLine();
  if (!line) return base::Fail(line.error());
  auto v = json::Parse(*line);
  if (!v) return base::Fail(base::Wrap(v.error(), "QMP: bad message"));
  if (!v->is_object()) return base::Fail("QMP: message is not an object");
  return std::move(*v);
}

base::Error QMPClient::Connect() {
  auto greeting = ReadMessage();
  if (!greeting) return greeting.error();
  if (!greeting->contains("QMP")) return base::Error::New("QMP: no greeting");
  // Other commands are refused until this one has succeeded.
  auto r = Execute("qmp_capabilities");
  return r ? base::Error() : r.error();
}

base::Result<std::string> QMPClient::Execute(const std::string& command, const json::Value& arguments) {
  if (fd_ < 0) return base::Fail(base::ErrClosed());
  int id = next_id_++;
  json::Value msg = json::Value::object();
  msg["execute"] = command;
  if (!arguments.is_null()) msg["arguments"] = arguments;
  msg["id"] = id;
  auto text = json::Write(msg);
  if (!text) return base::Fail(text.error());
  std::string out = *text + "\n";
  for (size_t done = 0; done < out.size();) {
    // The socket may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (base::Error e = WaitFd(fd_, POLLOUT, timeout_)) return base::Fail(e);
        continue;
      }
      return base::Fail(base::SysErr("write", errno));
    }
    done += static_cast<size_t>(w);
  }
  while (true) {
    auto m = ReadMessage();
    if (!m) return base::Fail(m.error());
    if (m->contains("event")) continue;
    // A late reply to an earlier command that timed out has another id and is skipped here.
    if (!m->contains("id") || (*m)["id"] != id) continue;
    if (m->contains("error")) {
      const auto& e = (*m)["error"];
      return base::Fail(base::Error(std::make_shared<QMPError>(e.value("class", ""), e.value("desc", ""))));
    }
    // The result goes back as JSON text; a reply without one becomes `{}`.
    auto ret = json::Write(m->contains("return") ? (*m)["return"] : json::Value::object());
    if (!ret) return base::Fail(ret.error());
    return *ret;
  }
}

base::Result<std::string> HumanMonitorCommand(QMPClient& client, const std::string& command_line) {
  json::Value args = json::Value::object();
  args["command-line"] = command_line;
  auto r = client.Execute("human-monitor-command", args);
  if (!r) return base::Fail(r.error());
  auto v = json::Parse(*r);
  // Execute returned JSON text, so a string still has its quotes and escapes and is parsed once
  // more. Anything but a string gives an empty result, not an error.
  if (v && v->is_string()) return v->get<std::string>();
  return std::string();
}

}  // namespace tolv::vm::drivers::qemu
