#include "internal/foundation/ssh/auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/ssh/wire.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::ssh {
namespace {

using namespace std::chrono_literals;

class KeyTest : public platform::testing::TempDirTest {
 protected:
  std::string PubBlob(const std::string& path) {
    auto k = ParseAuthorizedKey(testing::ReadText(path));
    return k ? k->blob : std::string();
  }
};

TEST_F(KeyTest, ParseWithAndWithoutPassphrase) {
  struct Case {
    std::string name;
    std::string type;
    std::string passphrase;          // the key's own
    std::vector<std::string> extra;  // ssh-keygen -p options for the format
  };
  const std::vector<Case> cases = {
      {"openssh ed25519", "ed25519", "", {}},
      {"openssh ed25519 encrypted", "ed25519", "s3cret", {}},
      {"openssh ecdsa encrypted", "ecdsa", "s3cret", {}},
      {"pem rsa", "rsa", "", {"-m", "PEM"}},
      {"pem rsa encrypted", "rsa", "s3cret", {"-m", "PEM"}},
      {"pkcs8 ecdsa encrypted", "ecdsa", "s3cret", {"-m", "PKCS8"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = Path("k" + std::to_string(i++));
    ASSERT_FALSE(testing::MakeKey(key, c.type));
    // Rewrite it in the wanted format and with the wanted passphrase.
    std::vector<std::string> args = {"-q", "-p", "-P", "", "-N", c.passphrase, "-f", key};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(testing::SshKeygen(args));
    std::string text = testing::ReadText(key);

    auto right = PrivateKey::Parse(text, c.passphrase);
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ((*right)->public_blob(), PubBlob(key + ".pub"));

    if (c.passphrase.empty()) continue;
    auto none = PrivateKey::Parse(text, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), ErrPassphraseRequired());
    auto wrong = PrivateKey::Parse(text, "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), ErrInvalidKey());
  }
}

TEST_F(KeyTest, GarbageIsInvalid) {
  for (std::string text : {std::string(), std::string("hello"),
                           std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"
                                       "-----END OPENSSH PRIVATE KEY-----\n"),
                           std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n\0\n", 38)}) {
    auto k = PrivateKey::Parse(text, "");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), ErrInvalidKey());
  }
}

TEST_F(KeyTest, UserCertificateMustBeUserTypeAndMatchTheKey) {
  std::string ca = Path("ca");
  std::string key = Path("key");
  std::string other = Path("other");
  for (const auto& k : {ca, key, other}) ASSERT_FALSE(testing::MakeKey(k));
  auto user_cert = testing::SignKey(ca, key + ".pub", false, "alice", "-5m:+1h");
  auto host_cert = testing::SignKey(ca, other + ".pub", true, "h", "-5m:+1h");
  ASSERT_TRUE(user_cert && host_cert);
  // Signing the same key again below writes the same file: keep the text.
  std::string host_cert_text = testing::ReadText(*host_cert);
  auto pk = PrivateKey::Parse(testing::ReadText(key), "");
  ASSERT_TRUE(pk);

  auto with = (*pk)->WithCertificate(testing::ReadText(*user_cert));
  ASSERT_TRUE(with) << with.error().message();
  ASSERT_NE((*with)->certificate(), nullptr);
  EXPECT_EQ((*with)->certificate()->principals, std::vector<std::string>{"alice"});
  EXPECT_EQ((*with)->public_blob(), (*pk)->public_blob());
  // The presented key is the certificate.
  EXPECT_EQ(KeyBlob((*with)->native()), PubBlob(*user_cert));
  EXPECT_EQ((*pk)->certificate(), nullptr);

  // A user certificate of another key.
  auto other_user = testing::SignKey(ca, other + ".pub", false, "alice", "-5m:+1h");
  ASSERT_TRUE(other_user);
  struct Case {
    std::string name;
    std::string text;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"host certificate", host_cert_text, ErrCertNotUser()},
      {"plain key", testing::ReadText(key + ".pub"), ErrCertNotUser()},
      {"other key", testing::ReadText(*other_user), ErrCertMismatch()},
      {"not a key line", "hello world", ErrCertInvalid()},
      {"empty", "", ErrCertInvalid()},
  };
  for (const Case& c : cases) {
    auto r = (*pk)->WithCertificate(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(WipeTest, Zeroes) {
  std::string s = "secret";
  Wipe(s);
  EXPECT_EQ(s, std::string(6, '\0'));
}

class AgentTest : public platform::testing::TempDirTest {};

TEST_F(AgentTest, UnreachableSocket) {
  auto a = Agent::Dial(base::Context::Background(), Path("missing.sock"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrAgentUnavailable())) << a.error().message();
}

// A socket that accepts and never answers: listing its keys fails at the
// deadline as a protocol failure, not a hang.
TEST_F(AgentTest, SilentAgentTimesOut) {
  std::string path = Path("silent.sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  auto a = Agent::Dial(base::Context::Background(), path);
  ASSERT_TRUE(a) << a.error().message();
  auto start = std::chrono::steady_clock::now();
  auto keys = (*a)->List(base::Clock::now() + 200ms);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(base::Is(keys.error(), ErrAgentProtocol())) << keys.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ::close(lfd);
}

// An agent that answers with something else than a key list.
TEST_F(AgentTest, WrongAnswerIsAProtocolFailure) {
  std::string path = Path("odd.sock");
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::thread server([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[64];
    (void)::read(c, buf, sizeof buf);
    const char failure[] = {0, 0, 0, 1, 5};  // SSH_AGENT_FAILURE
    (void)::write(c, failure, sizeof failure);
    ::close(c);
  });
  auto a = Agent::Dial(base::Context::Background(), path);
  ASSERT_TRUE(a);
  auto keys = (*a)->List(base::Clock::now() + 5s);
  server.join();
  ::close(lfd);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(base::Is(keys.error(), ErrAgentProtocol())) << keys.error().message();
}

}  // namespace
}  // namespace tolv::ssh
