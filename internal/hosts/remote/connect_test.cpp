// Connecting for real: OpenSSH's sshd on a loopback port plays the remote
// host, and the stand-in workbench service plays the program it runs.
#include "internal/hosts/remote/connect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include "internal/foundation/json/nlohmann.h"
#include <thread>

#include "internal/foundation/platform/process.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/hosts/remote/error.h"
#include "internal/hosts/remote/test_util.h"
#include "tests/fixtures/sshd_fixture.h"
#include "tests/fixtures/sshd_suite.h"
#include "tests/support/paths.h"

namespace tolv::hosts::remote {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;

const char* const kFixture = TOLV_REMOTE_FIXTURE_PATH;

using testing::CodeOf;

// Fixture for connecting to the loopback server. SetUp puts a private copy of the user key in the
// test's directory, Profile() describes the host without any trust in its key, and each test adds
// a pin or an authority before Run() makes the attempt. The service's files sit under profile/ in
// the same directory, which is where TearDown looks for a process to stop.
class ConnectTest : public tolv::testing::SshdSuite<TempDirTest> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure here makes GoogleTest skip the test body, so Profile() and Pin() can use
    // sshd_ unchecked.
    ASSERT_NE(sshd_, nullptr);
    // Keys must be private files of the user.
    ::chmod(dir_.c_str(), 0700);
    // The copy is written with mode 0600 because a key file that others can read is refused with
    // identity_permissions, as a case below shows.
    for (const std::string& name : {std::string("user_ed25519")}) {
      std::string key = ReadFile(sshd_->dir() + "/" + name);
      platform::testing::WriteFile(Path(name), key, 0600);
    }
  }

  void TearDown() override {
    // Stop the services the entry started, found by their control records.
    std::string text = ReadFile(Path("profile/control.json"));
    // With exceptions off, text that does not parse gives a discarded value; is_object() is then
    // false and there is nothing to stop.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("pid")) {
      int pid = j["pid"];
      ::kill(pid, SIGTERM);
      // Waits at most 200 × 25 ms = 5 s for the process to go before the base class tears down its
      // directory, then carries on either way.
      for (int i = 0; i < 200 && platform::ProcessAlive(pid); ++i)
        std::this_thread::sleep_for(25ms);
    }
    TempDirTest::TearDown();
  }

  // Neither host_key nor host_ca_public_key is set, so an attempt with this profile unchanged ends
  // in host_key_unknown.
  HostProfile Profile() {
    HostProfile p;
    p.name = "loopback";
    p.host = "127.0.0.1";
    p.port = sshd_->port();
    p.user = sshd_->user();
    p.auth.kind = "key_file";
    p.auth.identity_file = Path("user_ed25519");
    p.executable = kFixture;
    p.config_path = Path("profile/config.json");
    return p;
  }

  // Reads the fingerprint from the server's own public key file, so it is independent of what
  // Connect reports and can be compared with it.
  HostKey Pin() {
    return HostKey{"ssh-ed25519", tolv::testing::PublicKeyFingerprint(sshd_->host_key() + ".pub")};
  }

  // Connects with deploy off and default options, so the dial is direct TCP. The passphrase bytes
  // live in a local vector that outlasts the call, and phase names are copied into strings only
  // when a list is given.
  base::Result<std::shared_ptr<Session>> Run(const HostProfile& p, std::string_view pass = "",
                                             std::vector<std::string>* phases = nullptr) {
    std::vector<unsigned char> bytes(pass.begin(), pass.end());
    return Connect(
        base::Context::Background(), false, bytes,
        [phases](std::string_view w) {
          if (phases) phases->emplace_back(w);
        },
        p);
  }
};

TEST_F(ConnectTest, PinnedHostConnectsAndForwards) {
  HostProfile p = Profile();
  // The refusal carries the key the host presented, so a caller can pin it and try again; here it
  // must equal the key on the server's disk.
  auto unknown = Run(p);
  ASSERT_FALSE(unknown);
  ASSERT_EQ(CodeOf(unknown.error()), "host_key_unknown") << unknown.error().message();
  const Error* e = FindError(unknown.error());
  ASSERT_TRUE(e->host_key().has_value());
  EXPECT_EQ(*e->host_key(), Pin());

  p.host_key = Pin();
  std::vector<std::string> phases;
  auto session = Run(p, "", &phases);
  ASSERT_TRUE(session) << session.error().message() << "\n" << sshd_->Log();
  // Guards the three index reads below, while leaving room for further phases after them.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases[0], "ssh_auth");
  EXPECT_EQ(phases[1], "ssh_connect");
  EXPECT_EQ(phases[2], "server_handshake");
  EXPECT_EQ((*session)->manifest().platform, "linux");
  EXPECT_TRUE((*session)->origin().starts_with("http://127.0.0.1:"));

  auto status =
      (*session)->client->Get(base::Context::Background(), (*session)->origin() + "/api/status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->status, 200);
  auto j = nlohmann::json::parse(*web::ReadAll(status->body.get()), nullptr, false);
  ASSERT_TRUE(j.is_object());
  // The same instance id in the manifest and in the HTTP answer shows that the forwarded channel
  // reaches the service the handshake described.
  EXPECT_EQ(j.value("instance_id", ""), (*session)->manifest().instance_id);

  // A request for anything but the origin never opens a channel.
  auto other = (*session)->client->Get(base::Context::Background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(other);
  EXPECT_EQ(CodeOf(other.error()), "origin_refused");

  // Closing the session ends its requests.
  EXPECT_FALSE((*session)->Close());
  EXPECT_TRUE((*session)->context().done());
  auto after =
      (*session)->client->Get(base::Context::Background(), (*session)->origin() + "/api/status");
  ASSERT_FALSE(after);
  // A request after Close() gets the session's own code, which tells a closed session apart from
  // an unreachable origin.
  EXPECT_EQ(CodeOf(after.error()), "connection_changed");
}

TEST_F(ConnectTest, HostKeyAndIdentityFailures) {
  struct Case {
    const char* name;
    // Run just before its own attempt, on a fresh Profile(), so profile changes do not carry over
    // between cases; changes to files on disk do.
    std::function<void(HostProfile&)> change;
    std::string code;
  };
  const std::string other_ca = Path("other_ca");
  ASSERT_FALSE(tolv::testing::MakeKey(other_ca));
  const std::string wrong_key = Path("wrong_key");
  ASSERT_FALSE(tolv::testing::MakeKey(wrong_key));
  const std::string locked_key = Path("locked_key");
  ASSERT_FALSE(tolv::testing::MakeKey(locked_key, "ed25519", "secret words"));

  std::vector<Case> cases = {
      {"changed pin",
       [&](HostProfile& p) {
         HostKey k = Pin();
         // Swapping the last character always gives a different fingerprint of the same length:
         // one ending in A now ends in B, and any other ending becomes A.
         k.fingerprint.back() = k.fingerprint.back() == 'A' ? 'B' : 'A';
         p.host_key = k;
       },
       "host_key_changed"},
      {"other authority",
       [&](HostProfile& p) { p.host_ca_public_key = ReadFile(other_ca + ".pub"); },
       "host_cert_invalid"},
      {"wrong user key",
       [&](HostProfile& p) {
         // The correct pin gets the attempt past the host check, so the failure can only come from
         // the user key.
         p.host_key = Pin();
         p.auth.identity_file = wrong_key;
       },
       "ssh_auth_failed"},
      {"passphrase missing",
       [&](HostProfile& p) {
         p.host_key = Pin();
         p.auth.identity_file = locked_key;
       },
       "passphrase_required"},
      {"key not private",
       [&](HostProfile& p) {
         // This case must follow "wrong user key": the chmod loosens that same file and is not
         // undone, so the earlier case would otherwise report identity_permissions.
         p.host_key = Pin();
         ::chmod(wrong_key.c_str(), 0644);
         p.auth.identity_file = wrong_key;
       },
       "identity_permissions"},
      {"no agent",
       [&](HostProfile& p) {
         // No pin is set, yet the agent error is expected instead of host_key_unknown: a missing
         // agent socket is reported ahead of the host-key check.
         p.auth = AuthConfig{.kind = "agent", .agent_socket = Path("missing.sock")};
       },
       "agent_unavailable"},
  };
  for (const auto& c : cases) {
    HostProfile p = Profile();
    c.change(p);
    auto got = Run(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name << ": " << got.error().message();
  }

  // A wrong passphrase is an invalid key.
  HostProfile p = Profile();
  p.host_key = Pin();
  p.auth.identity_file = locked_key;
  auto wrong = Run(p, "not it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(CodeOf(wrong.error()), "identity_invalid");
  // The right passphrase unlocks the key, so the attempt gets as far as the server, which does not
  // accept it. The code therefore moves from identity_invalid to ssh_auth_failed.
  auto right = Run(p, "secret words");
  EXPECT_FALSE(right) << "the key is not authorised, but it loaded";
  if (!right) {
    EXPECT_EQ(CodeOf(right.error()), "ssh_auth_failed");
  }
}

TEST_F(ConnectTest, AuthorityAndAgentPaths) {
  // The host's certificate, checked against its authority, needs no pin.
  HostProfile by_ca = Profile();
  by_ca.host_ca_public_key = ReadFile(sshd_->host_ca() + ".pub");
  auto session = Run(by_ca);
  ASSERT_TRUE(session) << session.error().message();
  (void)(*session)->Close();

  // The agent's key, with the pin.
  HostProfile by_agent = Profile();
  by_agent.host_key = Pin();
  // Replacing the whole AuthConfig also drops identity_file, leaving the agent as the only source
  // of the key.
  by_agent.auth = AuthConfig{.kind = "agent", .agent_socket = sshd_->agent_socket()};
  auto via_agent = Run(by_agent);
  ASSERT_TRUE(via_agent) << via_agent.error().message();
  (void)(*via_agent)->Close();
}

TEST_F(ConnectTest, WindowsHostsViewCredentialBecomesTheViewCookie) {
  // A host whose sessions find the stand-in PowerShell first on their PATH;
  // its entry speaks for a Windows host and hands out a view credential.
  const std::string bin = Path("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(kFixture, (bin + "/powershell.exe").c_str()), 0);
  tolv::testing::SshdFixture::Options options;
  options.agent = false;
  // The link's directory comes first in PATH, so a session that runs powershell.exe by name gets
  // the fixture binary.
  options.extra_config = {"SetEnv PATH=" + bin + ":/usr/bin:/bin"};
  auto windows = tolv::testing::SshdFixture::Start(options);
  ASSERT_TRUE(windows) << windows.error().message();
  // This second server has its own user key, host key and port, so each is replaced in the profile
  // below.
  platform::testing::WriteFile(Path("windows_key"), ReadFile((*windows)->user_key()), 0600);

  HostProfile p = Profile();
  p.port = (*windows)->port();
  p.host_key =
      HostKey{"ssh-ed25519", tolv::testing::PublicKeyFingerprint((*windows)->host_key() + ".pub")};
  p.auth.identity_file = Path("windows_key");
  p.platform = "windows";
  // The drive prefix gives the path a Windows form: /build/fixture would become C:/build/fixture.
  p.executable = std::string("C:") + kFixture;
  p.config_path = "C:" + Path("profile/config.json");
  auto session = Run(p);
  ASSERT_TRUE(session) << session.error().message() << "\n" << (*windows)->Log();
  EXPECT_EQ((*session)->manifest().platform, "windows");
  EXPECT_EQ((*session)->manifest().runtime, "windows-remote");

  // Every request of the session carries the credential as the view cookie
  // of the remote origin's port.
  auto seen = (*session)->client->Get(base::Context::Background(),
                                      (*session)->origin() + "/api/test/request");
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->status, 200);
  auto j = nlohmann::json::parse(*web::ReadAll(seen->body.get()), nullptr, false);
  ASSERT_TRUE(j.is_object());
  // The default is false, so an answer without the field fails as well.
  EXPECT_EQ(j.value("remote_view", false), true) << j.dump();
  (void)(*session)->Close();
}

TEST(HostKeyAlgorithms, PinnedRSANeverOffersSHA1) {
  HostProfile p;
  EXPECT_TRUE(HostKeyAlgorithms(p).empty());
  p.host_key = HostKey{"ssh-rsa", "SHA256:x"};
  // An ssh-rsa key can sign with several hashes, so the pin's key type is turned into the two
  // SHA-2 signature names and is not offered itself.
  EXPECT_EQ(HostKeyAlgorithms(p), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
  p.host_ca_public_key = "ssh-ed25519 AAAA";
  auto algs = HostKeyAlgorithms(p);
  // With both an authority and a pin, certificate algorithms lead and the pin's RSA names still
  // close the list.
  ASSERT_EQ(algs.size(), 8u);
  EXPECT_EQ(algs.front(), "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(algs.back(), "rsa-sha2-256");
  // Without brackets, ::1:22 would not show where the address ends and the port begins.
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("example.com", 2222), "example.com:2222");
}

}  // namespace
}  // namespace tolv::hosts::remote
