// Download throughput through one SSH connection: 256 MiB from a loopback
// TCP source read over a direct-tcpip channel of our client, against the
// same download through OpenSSH's own `ssh -L` forward to the same sshd.
// Both run against the throw-away sshd of the test fixture. Build with
// -DTOLV_BUILD_BENCH=ON (Release) and run build/.../bench/bench_ssh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/foundation/base/context.h"
#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/client.h"
#include "internal/foundation/web/socket.h"
#include "tests/fixtures/sshd_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace ssh = tolv::ssh;
namespace base = tolv::base;

// Compares two ways of pulling the same bytes through an sshd: a channel opened by the project's
// client, and a local port forwarded by an ssh child process. Both benchmarks share one Env, which
// holds the sshd and a Source that feeds each connection. Login and forward setup happen before
// the timed loops, so an iteration covers opening one stream and reading it to its end. Each
// download is checked against kDownload, since a broken stream would otherwise pass for a fast
// one.
constexpr size_t kDownload = size_t{256} << 20;

// Returns a blocking socket that the caller must close, or -1 when nothing accepts on the port.
// The forward benchmark relies on the -1 to poll until ssh listens.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback server that sends kDownload bytes to every connection.
class Source {
 public:
  Source() {
    listener_ = std::move(*tolv::web::Listener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      std::string chunk(1 << 20, 'x');
      for (;;) {
        auto s = listener_->Accept();
        // Accept fails once the destructor has closed the listener, and that is how this thread
        // ends.
        if (!s) return;
        std::thread([sock = std::shared_ptr<tolv::web::Socket>(std::move(*s)), &chunk] {
          for (size_t sent = 0; sent < kDownload; sent += chunk.size()) {
            if (!sock->Write(chunk)) return;
          }
          // Closing only the sending side gives the reader its end of stream, which both download
          // loops wait for.
          sock->ShutdownWrite();
          char b;
          (void)sock->Read(&b, 1);  // until the reader closes
        }).detach();
      }
    });
  }
  ~Source() {
    // The close must come before the join, or the thread would stay blocked in Accept and the join
    // would not return.
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<tolv::web::Listener> listener_;
  std::thread thread_;
};

struct Env {
  std::unique_ptr<tolv::testing::SshdFixture> sshd;
  Source source;
};

// Starts the fixture on the first call and returns the same one afterwards. Without an sshd
// neither benchmark can run, so a failed start ends the process with status 1.
Env& TheEnv() {
  static Env* env = [] {
    auto* e = new Env();
    tolv::testing::SshdFixture::Options o;
    o.agent = false;
    auto f = tolv::testing::SshdFixture::Start(o);
    if (!f) {
      std::fprintf(stderr, "sshd: %s\n", f.error().message().c_str());
      std::exit(1);
    }
    e->sshd = std::move(*f);
    return e;
  }();
  return *env;
}

void BM_DirectTcpipDownload(benchmark::State& state) {
  Env& env = TheEnv();
  auto key = ssh::PrivateKey::Parse(tolv::testing::ReadText(env.sshd->user_key()), "");
  ssh::ClientConfig cfg;
  cfg.user = env.sshd->user();
  cfg.auth = {ssh::AuthMethod::Key(*key)};
  // An empty Error accepts the host key; the fixture's sshd is the only peer here.
  cfg.host_key_callback = [](const ssh::HostKeyInfo&) { return base::Error(); };
  auto fd = env.sshd->Dial();
  auto client = ssh::Client::Handshake(*fd, std::move(cfg));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    auto conn =
        (*client)->OpenDirectTCPIP(base::Context::Background(), "127.0.0.1", env.source.port());
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      return;
    }
    size_t total = 0;
    for (;;) {
      auto n = (*conn)->Read(buf.data(), buf.size());
      // An error and a normal end both leave the loop; the total below tells them apart.
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kDownload) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}

void BM_OpenSshForwardDownload(benchmark::State& state) {
  Env& env = TheEnv();
  // Listening on port 0 finds a free port for the forward. The listener is dropped before ssh
  // starts because ssh has to bind the same port.
  auto probe = tolv::web::Listener::Listen("127.0.0.1:0");
  int local = (*probe)->port();
  probe->reset();
  tolv::proc::Command cmd;
  cmd.name = "ssh";
  // With -N ssh only forwards and runs no remote command. BatchMode stops it from waiting at a
  // prompt, and the two /dev/null settings keep the user's own configuration and known hosts out
  // of the measurement.
  cmd.args = {
      "-N",
      "-o",
      "BatchMode=yes",
      "-o",
      "StrictHostKeyChecking=no",
      "-o",
      "UserKnownHostsFile=/dev/null",
      "-o",
      "LogLevel=ERROR",
      "-o",
      "IdentitiesOnly=yes",
      "-F",
      "/dev/null",
      "-c",
      state.range(0) == 0 ? "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com"
                          : "aes128-gcm@openssh.com",
      "-i",
      env.sshd->user_key(),
      "-p",
      std::to_string(env.sshd->port()),
      "-L",
      "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(env.source.port()),
      env.sshd->user() + "@127.0.0.1"};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto child = tolv::proc::Start(ctx, std::move(cmd));
  if (!child) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  int fd = -1;
  // Tries up to 500 times with 10 ms between, so about 5 seconds. If ssh never listens, fd stays
  // -1 and the downloads below are reported as short.
  for (int i = 0; i < 500 && fd < 0; i++) {
    fd = ConnectLoopback(local);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  // This connection only proved that the forward is up; the timed loop opens its own.
  if (fd >= 0) ::close(fd);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int s = ConnectLoopback(local);
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    ::close(s);
    if (total != kDownload) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  // An ssh started with -N does not exit by itself when the downloads are done, so the cancel has
  // to come before the wait.
  cancel();
  (void)(*child)->Wait();
}

// Wall time counts the work of the sshd and the source's threads too. The minimum of 3 seconds
// leaves room for several of these large downloads.
BENCHMARK(BM_DirectTcpipDownload)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
// Argument 0: OpenSSH's default cipher (chacha20-poly1305); 1: aes128-gcm,
// the cipher our client prefers.
BENCHMARK(BM_OpenSshForwardDownload)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace
