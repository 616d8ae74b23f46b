// End-to-end tests of the SSH client against a throw-away OpenSSH server.
#include "internal/ssh/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

#include "internal/ssh/wire.h"
#include "internal/web/socket.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::ssh {
namespace {

using namespace std::chrono_literals;
using testing::SshdFixture;

class SshClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = SshdFixture::Start();
    ASSERT_TRUE(f) << f.error().message();
    sshd_ = f->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }

  static std::shared_ptr<PrivateKey> LoadKey(const std::string& path,
                                             const std::string& pass = "") {
    auto k = PrivateKey::Parse(testing::ReadText(path), pass);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : nullptr;
  }

  // A config that logs in with the fixture's user key and accepts any host
  // key, recording it.
  ClientConfig Config() {
    ClientConfig cfg;
    cfg.user = sshd_->user();
    cfg.auth = {AuthMethod::Key(LoadKey(sshd_->user_key()))};
    cfg.host_key_callback = [this](const HostKeyInfo& k) {
      seen_ = k;
      return base::Error();
    };
    cfg.deadline = base::Clock::now() + 20s;
    cfg.address = "127.0.0.1:" + std::to_string(sshd_->port());
    return cfg;
  }

  base::Result<std::unique_ptr<Client>> Connect(ClientConfig cfg) {
    auto fd = sshd_->Dial();
    if (!fd) return base::Fail(fd.error());
    return Client::Handshake(*fd, std::move(cfg));
  }

  std::unique_ptr<Client> MustConnect() {
    auto c = Connect(Config());
    EXPECT_TRUE(c) << c.error().message() << "\n" << sshd_->Log();
    return c ? std::move(*c) : nullptr;
  }

  static SshdFixture* sshd_;
  HostKeyInfo seen_;
};

SshdFixture* SshClientTest::sshd_ = nullptr;

TEST_F(SshClientTest, ExecEcho) {
  auto c = MustConnect();
  ASSERT_TRUE(c);
  auto p = c->Exec(base::Context::Background(), "echo hi");
  ASSERT_TRUE(p) << p.error().message();
  auto out = (*p)->Capture(base::Context::Background(), 1 << 20);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "hi\n");
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(seen_.algorithm, "ssh-ed25519");
}

}  // namespace
}  // namespace tolv::ssh
