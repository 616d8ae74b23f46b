#include "internal/vm/network/sshtunnel/sshtunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "internal/foundation/base/log.h"
#include "internal/foundation/platform/test_temp_dir.h"
#include "internal/foundation/ssh/known_hosts.h"
#include "internal/vm/network/sshtunnel/retry.h"
#include "internal/foundation/web/dialer.h"
#include "internal/foundation/web/fd_conn.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::vm::network::sshtunnel {
namespace {

using namespace std::chrono_literals;

TEST(Retry, PausesGrowToOneSecondAndGiveUpAfterSixtyAttempts) {
  std::vector<std::chrono::nanoseconds> pauses;
  int attempts = 0;
  std::function<base::Result<int>()> op = [&]() -> base::Result<int> {
    attempts++;
    return base::Fail("attempt " + std::to_string(attempts) + " failed");
  };
  auto r = Retry<int>(base::Context::Background(), op, "Waiting for sshd",
                      [&](const base::Context&, std::chrono::nanoseconds d) {
                        pauses.push_back(d);
                        return true;
                      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout: attempt 60 failed");
  EXPECT_EQ(attempts, 60);
  ASSERT_EQ(pauses.size(), 60u);
  EXPECT_EQ(pauses[0], 100ms);
  EXPECT_EQ(pauses[1], 200ms);
  EXPECT_EQ(pauses[2], 400ms);
  EXPECT_EQ(pauses[3], 800ms);
  EXPECT_EQ(pauses[4], 1s);
  EXPECT_EQ(pauses[59], 1s);
  EXPECT_EQ(backOff(0ns), 5ms);

  // A success ends the retries; an ended context makes no attempt.
  attempts = 0;
  std::function<base::Result<int>()> third = [&]() -> base::Result<int> {
    if (++attempts < 3) return base::Fail("not yet");
    return 7;
  };
  auto ok = Retry<int>(base::Context::Background(), third, "m", [](const base::Context&, std::chrono::nanoseconds) {
    return true;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  attempts = 0;
  auto none = Retry<int>(ended, op, "m");
  ASSERT_FALSE(none);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(none.error().message(), "timeout: ");
}

TEST(Retry, SleepEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(Sleep(ctx, 10ms));
  cancel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Bastion, NeedsAnAuthMethodAndAReadableIdentity) {
  platform::testing::TempDir dir;
  auto u = url::Parse("ssh-tunnel://root@192.0.2.1/run/app.sock");
  ASSERT_TRUE(u);
  auto b = CreateBastion(*u, "", "", nullptr, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "no available auth methods");
  std::string bad = dir.path() + "/not-a-key";
  { std::ofstream(bad) << "garbage"; }
  b = CreateBastion(*u, "", bad, nullptr, nullptr);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("failed to parse identity \"" + bad + "\": ")) << b.error().message();
}

TEST(SSHForward, OtherSourceSchemesAndNamedPipesAreRefused) {
  auto dest = url::Parse("ssh-tunnel://root@192.0.2.1/run/app.sock?key=/k");
  auto ftp = url::Parse("ftp://host/x");
  ASSERT_TRUE(dest) << dest.error().message();
  ASSERT_TRUE(ftp) << ftp.error().message();
  auto r = CreateSSHForwardPassphrase(base::Context::Background(), *ftp, *dest, "/k", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "URI scheme not supported: ftp");
  url::URL npipe;
  npipe.scheme = "npipe";
  npipe.path = "/./pipe/app";
  r = CreateSSHForwardPassphrase(base::Context::Background(), npipe, *dest, "/k", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "error listening on socket: " + npipe.String() + ": named pipes are not supported on this system");
}

TEST(BridgeToSocket, AThreadThatCannotStartIsAnErrorAndClosesTheStream) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = web::NewFdConn(fds[0], fds[0]);
  ASSERT_TRUE(conn);
  base::Result<int> bridged = base::Fail("not called");
  try {
    bridged = BridgeToSocket(std::move(*conn), [](std::function<void()>) -> std::thread {
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    });
  } catch (const std::exception& e) {
    FAIL() << "the failure left as an exception: " << e.what();
  }
  ASSERT_FALSE(bridged);
  EXPECT_NE(bridged.error().message().find("cannot start a thread"), std::string::npos);
  char byte;
  EXPECT_EQ(read(fds[1], &byte, 1), 0) << "the stream is closed";
  close(fds[1]);
}

TEST(SSHForward, SecureIsOnUnlessItReadsAsFalse) {
  for (const char* q : {"", "?secure=1", "?secure=true", "?secure=yes", "?secure="}) {
    auto u = url::Parse(std::string("ssh-tunnel://h/p") + q);
    EXPECT_FALSE(SkipsHostKeyCheck(*u)) << q;
  }
  for (const char* q : {"?secure=0", "?secure=f", "?secure=F", "?secure=FALSE", "?secure=false", "?secure=False"}) {
    auto u = url::Parse(std::string("ssh-tunnel://h/p") + q);
    EXPECT_TRUE(SkipsHostKeyCheck(*u)) << q;
  }
}

// A real sshd on loopback with a socket server beside it.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = tolv::testing::SshdFixture::Start();
    if (!s) GTEST_SKIP() << "no sshd: " << s.error().message();
    sshd = std::move(*s);
    ASSERT_TRUE(dir);
    socket_path = dir.path() + "/app.sock";
    auto l = web::Listener::ListenUnix(socket_path);
    ASSERT_TRUE(l);
    server = std::move(*l);
    serving = std::thread([this] {
      for (;;) {
        auto c = server->Accept();
        if (!c) return;
        std::shared_ptr<web::Socket> s(std::move(*c));
        std::thread([s] {
          web::SocketConn conn(s, "");
          char buf[256];
          auto n = conn.Read(buf, sizeof buf);
          if (n && *n > 0) (void)conn.Write("socket saw " + std::string(buf, *n));
          conn.Close();
        }).detach();
      }
    });
    known_hosts = dir.path() + "/known_hosts";
    host_text = "[127.0.0.1]:" + std::to_string(sshd->port());
    std::string pub = tolv::testing::ReadText(sshd->host_key() + ".pub");
    std::vector<std::string_view> f = base::AsciiFields(pub);
    ASSERT_GE(f.size(), 2u);
    key_line = std::string(f[0]) + " " + std::string(f[1]);
  }
  void TearDown() override {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
  }

  url::URL Dest(const std::string& query = {}) {
    return *url::Parse("ssh-tunnel://" + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + socket_path +
                       "?key=" + sshd->user_key() + query);
  }
  base::Result<std::unique_ptr<SSHForward>> Forward(const url::URL& dest,
                                                    std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = CreateSSHForwardPassphrase(ctx, url::URL{}, dest, sshd->user_key(), "", nullptr, known_hosts);
    cancel();
    return r;
  }
  std::string RoundTrip(SSHForward& f, const std::string& text) {
    auto stream = f.Tunnel(base::Context::Background());
    if (!stream) return "tunnel failed: " + stream.error().message();
    (void)(*stream)->Write(text);
    (void)(*stream)->CloseWrite();
    std::string out;
    char buf[256];
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::unique_ptr<tolv::testing::SshdFixture> sshd;
  platform::testing::TempDir dir;
  std::string socket_path, known_hosts, host_text, key_line;
  std::unique_ptr<web::Listener> server;
  std::thread serving;
};

TEST_F(TunnelTest, AKnownHostKeyPlainOrHashedOpensStreamsToTheSocket) {
  { std::ofstream(known_hosts) << host_text << " " << key_line << "\n"; }
  auto f = Forward(Dest());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(RoundTrip(**f, "one"), "socket saw one");
  EXPECT_EQ(RoundTrip(**f, "two"), "socket saw two");
  (*f)->Close();

  { std::ofstream(known_hosts) << ssh::HashKnownHost(host_text, "saltsaltsaltsaltsalt") << " " << key_line << "\n"; }
  f = Forward(Dest());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(RoundTrip(**f, "hashed"), "socket saw hashed");
}

TEST_F(TunnelTest, AnUnknownHostIsRefusedUnlessSecureIsFalse) {
  { std::ofstream(known_hosts) << "[127.0.0.1]:1 " << key_line << "\n"; }
  auto f = Forward(Dest(), 1500ms);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("setupProxy failed: timeout: ")) << f.error().message();
  EXPECT_NE(f.error().message().find("known_hosts"), std::string::npos) << f.error().message();

  f = Forward(Dest("&secure=false"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(RoundTrip(**f, "insecure"), "socket saw insecure");
}

TEST_F(TunnelTest, AMissingSocketFailsAfterThreeAttemptsAndAKilledConnectionIsMadeAgain) {
  { std::ofstream(known_hosts) << host_text << " " << key_line << "\n"; }
  url::URL dest = Dest();
  dest.path = dir.path() + "/nothing.sock";
  auto missing = Forward(dest);
  ASSERT_TRUE(missing) << missing.error().message();
  auto stream = (*missing)->Tunnel(base::Context::Background());
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().message().starts_with("couldn't reestablish ssh tunnel on path: " + dest.path + ": "))
      << stream.error().message();

  auto f = Forward(Dest());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(RoundTrip(**f, "before"), "socket saw before");
  for (int pid : sshd->ConnectionPids()) ::kill(pid, SIGKILL);
  EXPECT_EQ(RoundTrip(**f, "after"), "socket saw after");
}

TEST_F(TunnelTest, ALateServerIsWaitedFor) {
  { std::ofstream(known_hosts) << host_text << " " << key_line << "\n"; }
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::SetSink([&](const base::log::Entry& e) {
    std::lock_guard lock(mu);
    lines.push_back(e.message);
  });
  // The server "starts" after three refused connections.
  class LateDialer final : public SSHDialer {
   public:
    base::Result<std::unique_ptr<web::Conn>> DialContextTCP(const base::Context& ctx,
                                                            std::string_view address) override {
      if (refusals++ < 3) return base::Fail("connect: connection refused");
      return web::TCPDialer().Dial(ctx, "tcp", address);
    }
    int refusals = 0;
  };
  auto dialer = std::make_shared<LateDialer>();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto f = CreateSSHForwardPassphrase(ctx, url::URL{}, Dest(), sshd->user_key(), "", dialer, known_hosts);
  cancel();
  base::log::SetSink(nullptr);
  base::log::SetLevel(base::log::Level::kInfo);
  ASSERT_TRUE(f) << f.error().message();
  std::lock_guard lock(mu);
  std::vector<std::string> waits;
  for (const auto& l : lines) {
    if (l.starts_with("Waiting for sshd")) waits.push_back(l);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"Waiting for sshd (100ms)", "Waiting for sshd (200ms)",
                                             "Waiting for sshd (400ms)"}));
}

}  // namespace
}  // namespace tolv::vm::network::sshtunnel
