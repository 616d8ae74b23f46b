// The measuring client of bench/service/terminal.sh: the same two
// measures over the three paths of a terminal into the guest.
//
//   terminal_client ws PORT ORIGIN COOKIE ID     the service's terminal stream
//   terminal_client tcp PORT                     the bare relay's connection
//   terminal_client pty -- PROGRAM ARGS...       a pseudo terminal of its own
//                                                (host side raw) holding PROGRAM
// followed, for each, by the measure:
//   ... echo N GAP_MS     N single bytes GAP_MS apart into `exec cat`; prints
//                         each echo's time in microseconds, one a line
//   ... bulk BYTES        BYTES of output of `head -c BYTES /dev/zero | tr`;
//                         prints the seconds from the first to the last byte
//   ... run COMMAND       types COMMAND and waits until it has ended
//
// The terminal must hold an interactive shell: the client types the command
// itself (`stty raw -echo` first, so nothing is echoed or translated) and
// waits for a marker that only the command's output can hold. The
// WebSocket is spoken over a raw socket, as the tests do. Every wait is
// bounded (60 s); a missed one ends the run with exit 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/fixtures/websocket_frames.h"

namespace {

using tolv::e2e::ClientFrame;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "terminal_client: %s\n", why.c_str());
  std::exit(1);
}

// A byte stream into the terminal: Send types, Receive gives output bytes.
class Path {
 public:
  virtual ~Path() = default;
  virtual void Send(const std::string& bytes) = 0;
  // Some output bytes; "" when the deadline passed first.
  virtual std::string Receive(Clock::time_point deadline) = 0;
};

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void WriteAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Die("write failed");
    done += static_cast<size_t>(n);
  }
}

// Plain bytes over a descriptor (the bare relay's socket, a pty master).
class FdPath : public Path {
 public:
  explicit FdPath(int fd) : fd_(fd) {}
  void Send(const std::string& bytes) override { WriteAll(fd_, bytes); }
  std::string Receive(Clock::time_point deadline) override {
    if (!WaitReadable(fd_, deadline)) return "";
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) Die("the terminal ended");
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (Clock::now() > deadline) Die("cannot connect to port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The terminal's stream: binary frames both ways, client frames masked.
class WsPath : public Path {
 public:
  WsPath(int port, const std::string& origin, const std::string& cookie, const std::string& id)
      : fd_(Connect(port)) {
    WriteAll(fd_, "GET /api/terminals/" + id + "/stream HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(port) + "\r\nOrigin: " + origin + "\r\nCookie: " + cookie +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    const auto deadline = Clock::now() + kLimit;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) Die("no handshake reply");
    }
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) Die("handshake refused: " + in_.substr(0, in_.find('\r')));
    in_.erase(0, end + 4);
  }
  void Send(const std::string& bytes) override { WriteAll(fd_, ClientFrame(0x2, bytes)); }
  std::string Receive(Clock::time_point deadline) override {
    for (;;) {
      if (std::string payload; Frame(payload)) {
        if (!payload.empty()) return payload;
        continue;
      }
      if (!Fill(deadline)) return "";
    }
  }

 private:
  bool Fill(Clock::time_point deadline) {
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[262144];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) Die("the stream ended");
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Takes one whole frame off the buffer: a binary frame's payload, ""
  // for any other frame; false when the buffer holds no whole frame.
  bool Frame(std::string& payload) {
    if (in_.size() < 2) return false;
    const uint8_t op = static_cast<uint8_t>(in_[0]) & 0x0f;
    uint64_t n = static_cast<uint8_t>(in_[1]) & 0x7f;
    size_t head = 2;
    if (n >= 126) {
      const size_t ext = n == 126 ? 2 : 8;
      if (in_.size() < 2 + ext) return false;
      n = 0;
      for (size_t i = 0; i < ext; ++i) n = (n << 8) | static_cast<uint8_t>(in_[2 + i]);
      head += ext;
    }
    if (in_.size() < head + n) return false;
    if (op == 0x8) Die("the service closed the stream");
    payload = op == 0x2 ? in_.substr(head, n) : "";
    in_.erase(0, head + n);
    return true;
  }

  int fd_;
  std::string in_;
};

// Types command and reads output until marker shows; the marker is written
// split in the command ("GO''GO") so that only the output holds it whole.
// Gives what followed the marker.
std::string Run(Path& path, const std::string& command, const std::string& marker) {
  path.Send(command + "\r");
  const auto deadline = Clock::now() + kLimit;
  std::string seen;
  for (;;) {
    std::string got = path.Receive(deadline);
    if (got.empty()) Die("no " + marker + " from the terminal");
    seen += got;
    if (size_t at = seen.find(marker); at != std::string::npos) return seen.substr(at + marker.size());
  }
}

int Echo(Path& path, int count, int gap_ms) {
  std::string rest = Run(path, "stty raw -echo; echo EC''HO; exec cat", "ECHO");
  // What is still on its way (the marker's line end) is let through.
  while (!path.Receive(Clock::now() + std::chrono::milliseconds(300)).empty()) {
  }
  for (int i = 0; i < count; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    path.Send(std::string(1, c));
    std::string got;
    while (got.find(c) == std::string::npos) {
      std::string more = path.Receive(t0 + kLimit);
      if (more.empty()) Die("no echo");
      got += more;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    std::printf("%lld\n", static_cast<long long>(us.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  return 0;
}

int Bulk(Path& path, long long bytes) {
  const std::string rest = Run(path,
                               "stty raw -echo; echo GO''GO; head -c " + std::to_string(bytes) +
                                   " /dev/zero | tr '\\0' x",
                               "GOGO");
  const auto t0 = Clock::now();
  long long got = 0;
  for (char ch : rest) got += ch == 'x';
  while (got < bytes) {
    std::string more = path.Receive(Clock::now() + kLimit);
    if (more.empty()) Die("the output stopped after " + std::to_string(got) + " bytes");
    for (char ch : more) got += ch == 'x';
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%.6f\n", s);
  return 0;
}

int RunCommand(Path& path, const std::string& command) {
  Run(path, command + "; echo DO''NE", "DONE");
  return 0;
}

int Measure(Path& path, int argc, char** argv, int at) {
  if (at < argc && std::strcmp(argv[at], "run") == 0 && at + 1 < argc) {
    return RunCommand(path, argv[at + 1]);
  }
  if (at < argc && std::strcmp(argv[at], "echo") == 0 && at + 2 < argc) {
    return Echo(path, std::atoi(argv[at + 1]), std::atoi(argv[at + 2]));
  }
  if (at < argc && std::strcmp(argv[at], "bulk") == 0 && at + 1 < argc) {
    return Bulk(path, std::atoll(argv[at + 1]));
  }
  Die("the measure is `echo N GAP_MS`, `bulk BYTES` or `run COMMAND`");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) Die("usage: terminal_client ws|tcp|pty ...");
  const std::string mode = argv[1];
  if (mode == "ws" && argc >= 7) {
    WsPath path(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
    return Measure(path, argc, argv, 6);
  }
  if (mode == "tcp" && argc >= 3) {
    FdPath path(Connect(std::atoi(argv[2])));
    return Measure(path, argc, argv, 3);
  }
  if (mode == "pty") {
    // pty echo N GAP -- PROGRAM ... or pty bulk BYTES -- PROGRAM ...
    int sep = 2;
    while (sep < argc && std::strcmp(argv[sep], "--") != 0) ++sep;
    if (sep + 1 >= argc) Die("pty needs -- PROGRAM ARGS...");
    termios raw{};
    cfmakeraw(&raw);
    winsize size{24, 80, 0, 0};
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, &raw, &size);
    if (child < 0) Die("forkpty failed");
    if (child == 0) {
      execvp(argv[sep + 1], argv + sep + 1);
      _exit(127);
    }
    FdPath path(master);
    const int rc = Measure(path, sep, argv, 2);
    kill(child, SIGHUP);
    waitpid(child, nullptr, 0);
    return rc;
  }
  Die("usage: terminal_client ws PORT ORIGIN COOKIE ID ... | tcp PORT ... | pty ... -- PROGRAM");
}
