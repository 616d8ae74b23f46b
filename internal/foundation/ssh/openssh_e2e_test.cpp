// The OpenSSH client run with SshEnvironment against a throw-away sshd: what
// the fixed environment keeps out really stays out.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/proc/proc.h"
#include "internal/foundation/ssh/openssh.h"
#include "tests/fixtures/sshd_fixture.h"

namespace tolv::ssh {
namespace {

struct SshRun {
  bool ok = false;
  std::string out;
  std::string detail;
};

// Runs `ssh ... true-ish command` against the fixture with exactly env.
SshRun RunSsh(const testing::SshdFixture& sshd, std::vector<std::string> env,
              const std::string& identity) {
  proc::Command cmd;
  cmd.name = SshExecutable();
  cmd.env_mode = proc::EnvMode::Replace;
  cmd.env = std::move(env);
  cmd.args = {"-F",
              "/dev/null",
              "-o",
              "BatchMode=yes",
              "-o",
              "StrictHostKeyChecking=no",
              "-o",
              "UserKnownHostsFile=/dev/null",
              "-o",
              "LogLevel=ERROR",
              "-o",
              "IdentityFile=" + identity,
              "-p",
              std::to_string(sshd.port()),
              sshd.user() + "@127.0.0.1",
              "echo reached"};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto out = proc::Run(ctx, std::move(cmd));
  cancel();
  SshRun r;
  if (out) {
    r.ok = true;
    r.out = out->out;
  } else {
    r.detail = out.error().message();
    if (auto* e = base::As<proc::ExitError>(out.error())) r.detail += ": " + e->stderr_tail();
  }
  return r;
}

TEST(OpenSshEnvironmentE2E, AgentOfTheUserNeverReachesTheClient) {
  auto sshd = testing::SshdFixture::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  const auto& f = **sshd;
  const auto env = SshEnvironment(SshExecutable());

  // The fixture's agent holds the only authorised key. Passed on, it lets
  // the client in: the control case that shows the agent works.
  auto with_agent = env;
  with_agent.push_back("SSH_AUTH_SOCK=" + f.agent_socket());
  auto control = RunSsh(f, with_agent, "none");
  ASSERT_TRUE(control.ok) << control.detail;
  EXPECT_EQ(control.out, "reached\n");

  // The fixed environment alone has no agent, so the same login is refused
  // even while this process's own environment names the agent.
  ::setenv("SSH_AUTH_SOCK", f.agent_socket().c_str(), 1);
  auto refused = RunSsh(f, env, "none");
  ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_FALSE(refused.ok) << refused.out;
  EXPECT_NE(refused.detail.find("Permission denied"), std::string::npos) << refused.detail;

  // With its own key file the client needs nothing else of the environment.
  auto keyed = RunSsh(f, env, f.user_key());
  ASSERT_TRUE(keyed.ok) << keyed.detail;
  EXPECT_EQ(keyed.out, "reached\n");
}

}  // namespace
}  // namespace tolv::ssh
