// The measuring client of bench/display/run.sh: one measure over one path
// to the guest's 127.0.0.1:15900, where the bench runs the measure's peer.
//
//   display_client MEASURE ARG ws PORT PATH ORIGIN COOKIE   a WebSocket of
//       PATH on 127.0.0.1:PORT (the service's display stream, or websockify
//       with ORIGIN and COOKIE "-"), binary frames both ways
//   display_client MEASURE ARG pipe PROGRAM ARGS...         PROGRAM's
//       standard input and output (the bare `ssh -W`)
//
// MEASURE and ARG:
//   down BYTES   reads BYTES that the peer sends; prints the seconds from
//                the first byte to the last
//   up BYTES     sends BYTES in 65,536-byte messages to a peer that answers
//                one "k" once it has read them all; prints the seconds from
//                the first byte sent to the "k"
//   echo N       sends N 64-byte messages, each after the last came back
//                from an echoing peer; prints the median round trip in
//                microseconds
//   audio S      (ws only) offers permessage-deflate and reads the binary
//                messages of S seconds from the first one on, as they
//                travel; prints their bytes
//                on the wire (compressed ones as compressed) and their
//                count
// The WebSocket is spoken over the tests' raw client and frames. Every
// wait is bounded (the raw client's 60 s); a missed one ends the run with
// exit 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/websocket_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 65536;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "display_client: %s\n", why.c_str());
  std::exit(1);
}

// A byte stream to the guest's port.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Send(const std::string& bytes) = 0;
  // Some bytes; dies when the stream ended.
  virtual std::string Receive() = 0;
};

class WsStream : public Stream {
 public:
  WsStream(int port, const std::string& path, const std::string& origin, const std::string& cookie,
           bool deflate)
      : c_(port, 60) {
    if (!c_.connected()) Die("cannot connect to port " + std::to_string(port));
    // The service takes only its own origin's host.
    const std::string host =
        origin != "-" && origin.find("://") != std::string::npos ? origin.substr(origin.find("://") + 3)
                                                                 : "127.0.0.1:" + std::to_string(port);
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (origin != "-") head += "Origin: " + origin + "\r\n";
    if (cookie != "-") head += "Cookie: " + cookie + "\r\n";
    if (deflate) head += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    if (!c_.Send(head + "\r\n")) Die("handshake not sent");
    auto reply = c_.ReadUntil("\r\n\r\n");
    if (!reply || reply->compare(0, 12, "HTTP/1.1 101") != 0) {
      Die("handshake refused: " + (reply ? reply->substr(0, reply->find('\r')) : "no reply"));
    }
  }
  void Send(const std::string& bytes) override {
    if (!c_.Send(tolv::e2e::ClientFrame(0x2, bytes))) Die("send failed");
  }
  std::string Receive() override {
    for (;;) {
      auto f = tolv::e2e::ReadFrame(c_);
      if (!f) Die("the stream ended");
      if (f->opcode == 0x8) Die("the stream was closed");
      if ((f->opcode == 0x2 || f->opcode == 0x0) && !f->payload.empty()) return std::move(f->payload);
    }
  }

 private:
  tolv::web::testing::RawClient c_;
};

class PipeStream : public Stream {
 public:
  explicit PipeStream(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PipeStream() override {
    close(to_);
    close(from_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  void Send(const std::string& bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) Die("write failed");
      done += static_cast<size_t>(n);
    }
  }
  std::string Receive() override {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) Die("nothing came within 60 s");
    char buf[kMessage];
    const ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) Die("the stream ended");
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 5) Die("usage: display_client down|up|echo ARG ws PORT PATH ORIGIN COOKIE | pipe PROGRAM...");
  const std::string measure = argv[1];
  const long long arg = std::atoll(argv[2]);
  const std::string kind = argv[3];
  std::unique_ptr<Stream> s;
  if (kind == "ws" && argc == 8) {
    s = std::make_unique<WsStream>(std::atoi(argv[4]), argv[5], argv[6], argv[7], measure == "audio");
  } else if (kind == "pipe") {
    s = std::make_unique<PipeStream>(std::vector<std::string>(argv + 4, argv + argc));
  } else {
    Die("unknown path " + kind);
  }
  if (arg <= 0) Die("ARG must be positive");

  if (measure == "down") {
    long long got = 0;
    Clock::time_point first;
    while (got < arg) {
      const std::string b = s->Receive();
      if (got == 0) first = Clock::now();
      got += static_cast<long long>(b.size());
    }
    std::printf("%.6f\n", Seconds(Clock::now() - first));
  } else if (measure == "up") {
    const std::string block(kMessage, 'u');
    const auto t0 = Clock::now();
    for (long long sent = 0; sent < arg;) {
      const size_t n = static_cast<size_t>(std::min<long long>(kMessage, arg - sent));
      s->Send(n == kMessage ? block : block.substr(0, n));
      sent += static_cast<long long>(n);
    }
    if (s->Receive().find('k') == std::string::npos) Die("the peer did not confirm");
    std::printf("%.6f\n", Seconds(Clock::now() - t0));
  } else if (measure == "echo") {
    const std::string message(64, 'e');
    std::vector<double> trips;
    for (long long i = 0; i < arg; ++i) {
      const auto t0 = Clock::now();
      s->Send(message);
      size_t got = 0;
      while (got < message.size()) got += s->Receive().size();
      trips.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    std::sort(trips.begin(), trips.end());
    std::printf("%.1f\n", trips[trips.size() / 2]);
  } else if (measure == "audio") {
    // Counted from the first sound message on, so that the stream's start
    // is not in the figure.
    long long wire = static_cast<long long>(s->Receive().size()), count = 1;
    const auto end = Clock::now() + std::chrono::seconds(arg);
    while (Clock::now() < end) {
      wire += static_cast<long long>(s->Receive().size());
      ++count;
    }
    std::printf("%lld %lld\n", wire, count);
  } else {
    Die("unknown measure " + measure);
  }
  return 0;
}
