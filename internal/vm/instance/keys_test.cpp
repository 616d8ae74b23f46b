/*
 * Exercises the SSH key helpers and the two files written from them, known_hosts and ssh.config.
 * The string tests feed literal input to the pure functions. The KeysTest cases work in a
 * temporary folder and look at modes and contents on disk. Two of them need ssh-keygen or ssh and
 * skip where the tool is absent. A base::Error is true when it holds a failure, so ASSERT_FALSE
 * around a call means that the call succeeded.
 */
#include "internal/vm/instance/keys.h"

#include <gtest/gtest.h>

#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"

namespace tolv::vm::instance {
namespace {

using platform::testing::ModeOf;
using platform::testing::ReadFile;

class KeysTest : public platform::testing::TempDirTest {};

// Only the first line counts, and of it only the type and the key: the trailing comment and any
// second line are dropped. Input that is empty, has no key field, has an unknown type or has a
// quote in the key gives an empty string rather than a partial key.
TEST(PublicKeyOf, KeepsTypeAndKeyOnly) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA guest@host\n", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA"},
      {"  ssh-ed25519 AAAA+/= \n", "ssh-ed25519 AAAA+/="},
      {"ssh-ed25519 AAAA\nssh-rsa BBBB\n", "ssh-ed25519 AAAA"},
      {"", ""},
      {"ssh-ed25519", ""},
      {"not-a-key AAAA", ""},
      {"ssh-ed25519 AA\"AA", ""},
      {"ssh-ed25519 AAAA\n127.0.0.1 ssh-ed25519 BBBB", "ssh-ed25519 AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicKeyOf(c.line), c.want) << c.line;
}

TEST(KnownHostsLine, PinsTheKeyOnTheLoopbackPort) {
  EXPECT_EQ(KnownHostsLine(40222, "ssh-ed25519 AAAA comment"), "[127.0.0.1]:40222 ssh-ed25519 AAAA\n");
}

TEST(SSHConfigText, PinsTheHostKeyAndUsesOnlyTheUserKey) {
  // The known_hosts path holds a space on purpose: ssh would split an unquoted value there, so the
  // expected line carries quotes while the plain identity path does not.
  const std::string text =
      SSHConfigText({"vuvu-dev-12345678", 40222, "tolv", "/c/inst/user_ed25519", "/c/my inst/known_hosts"});
  EXPECT_TRUE(text.starts_with("Host vuvu-dev-12345678\n")) << text;
  for (const char* line : {"  HostName 127.0.0.1\n", "  Port 40222\n", "  User tolv\n",
                           "  IdentityFile /c/inst/user_ed25519\n", "  IdentitiesOnly yes\n",
                           "  UserKnownHostsFile \"/c/my inst/known_hosts\"\n", "  StrictHostKeyChecking yes\n",
                           "  BatchMode yes\n", "  GlobalKnownHostsFile none\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Either of these settings would let ssh accept a host key it has not seen before, which would
  // undo the pinning.
  EXPECT_EQ(text.find("StrictHostKeyChecking no"), std::string::npos);
  EXPECT_EQ(text.find("accept-new"), std::string::npos);
}

TEST_F(KeysTest, KeyPairsArePrivateAndKeptAcrossCalls) {
  if (!proc::LookPath("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  const std::string key = Path("host_ed25519");
  ASSERT_FALSE(EnsureKeyPair(base::Context::Background(), key, "c"));
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(key + ".pub"), 0600u);
  const std::string pub = ReadFile(key + ".pub");
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  ASSERT_FALSE(EnsureKeyPair(base::Context::Background(), key, "c"));
  // ssh-keygen makes a fresh random key on each run, so equal public halves prove that the second
  // call generated nothing.
  EXPECT_EQ(ReadFile(key + ".pub"), pub) << "an existing pair is kept";
  // A pair with a half missing is made again whole.
  ASSERT_EQ(::unlink((key + ".pub").c_str()), 0);
  ASSERT_FALSE(EnsureKeyPair(base::Context::Background(), key, "c"));
  // The private half was still there, yet the public half differs: the call replaced both halves
  // instead of deriving the lost one.
  EXPECT_NE(ReadFile(key + ".pub"), pub);
  EXPECT_TRUE(platform::testing::Exists(key));
}

TEST_F(KeysTest, SSHFilesArePrivateAndRefuseANonKey) {
  SSHConfigOptions o{"vuvu-x", 2222, "tolv", Path("k"), Path("known_hosts")};
  // The text is no public key, so the call has to fail, and it must do so before ssh.config
  // exists, or a client could find a config without a pinned key.
  EXPECT_TRUE(WriteSSHFiles(Path("known_hosts"), Path("ssh.config"), o, "garbage"));
  EXPECT_FALSE(platform::testing::Exists(Path("ssh.config")));
  ASSERT_FALSE(WriteSSHFiles(Path("known_hosts"), Path("ssh.config"), o, "ssh-ed25519 AAAA x\n"));
  EXPECT_EQ(ReadFile(Path("known_hosts")), "[127.0.0.1]:2222 ssh-ed25519 AAAA\n");
  EXPECT_EQ(ModeOf(Path("known_hosts")), 0600u);
  EXPECT_EQ(ModeOf(Path("ssh.config")), 0600u);
  EXPECT_EQ(ReadFile(Path("ssh.config")), SSHConfigText(o));
}

// What this machine's SSH client makes of the file: the elliptic-curve key
// exchange first, the client's others still offered after it, and the pinning
// as written.
TEST_F(KeysTest, TheClientOffersTheEllipticCurveExchangeFirst) {
  if (!proc::LookPath("ssh")) GTEST_SKIP() << "ssh is not installed";
  SSHConfigOptions o{"vuvu-x", 2222, "tolv", Path("k"), Path("known_hosts")};
  ASSERT_FALSE(WriteSSHFiles(Path("known_hosts"), Path("ssh.config"), o, "ssh-ed25519 AAAA x\n"));
  proc::Command cmd;
  cmd.name = "ssh";
  // With -G ssh prints the settings it resolved for the host and exits without connecting, so no
  // guest has to listen on port 2222.
  cmd.args = {"-G", "-F", Path("ssh.config"), "vuvu-x"};
  auto ran = proc::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string& out = ran->out;
  // The leading newline ties the match to the start of a line, so the name is not found inside
  // another option's value.
  const std::string key = "\nkexalgorithms ";
  const size_t at = out.find(key);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t from = at + key.size();
  const std::string kex = out.substr(from, out.find('\n', from) - from);
  EXPECT_TRUE(kex.starts_with("curve25519-sha256,curve25519-sha256@libssh.org")) << kex;
  EXPECT_NE(kex.find(",ecdh-sha2-nistp256"), std::string::npos) << "the others stay on the list: " << kex;
  for (const char* line : {"\nstricthostkeychecking true\n", "\nidentitiesonly yes\n", "\nbatchmode yes\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

}  // namespace
}  // namespace tolv::vm::instance
