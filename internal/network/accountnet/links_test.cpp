#include "internal/network/accountnet/links.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/foundation/base/text.h"
#include "internal/accounts/claudeaccounts/registry.h"
#include "internal/foundation/platform/test_util.h"
#include "internal/foundation/proc/proc.h"
#include "internal/network/accountnet/test_util.h"

namespace tolv::network::accountnet {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;

using testing::kAccount;
using testing::kNode;
using testing::kOtherNode;
using testing::LinksTest;

TEST(StderrTest, Condensed) {
  std::string text;
  for (int i = 0; i < 10; ++i)
    text += (i == 1 ? std::string(500, 'x') : "line " + std::to_string(i)) + "\r\n";
  EXPECT_EQ(SanitizeAccountNetworkStderr(text),
            "line 0 | " + std::string(160, 'x') + "... | line 2 | line 3");
  EXPECT_EQ(SanitizeAccountNetworkStderr("a\r\n\r\n  \rb\rc\n"), "a | b | c");
  EXPECT_EQ(SanitizeAccountNetworkStderr(""), "");
}

TEST(LimitedBufferTest, KeepsWhatFits) {
  LimitedBuffer b(8);
  EXPECT_EQ(b.Write("12345"), 5u);
  EXPECT_EQ(b.Write("67890"), 5u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.Read(), "12345678");
}

using testing::Golden;

TEST(GuestCommandTest, GoldenRemoteCommandsAndArguments) {
  const std::string socket = "/tmp/socket-0123456789abcdef01234567";
  struct Case {
    const char* file;
    std::string user, home;
  } cases[] = {{"link_remote_command.txt", "", ""},
               {"link_remote_command_managed.txt", "work user", "/home/work user"}};
  for (const Case& c : cases) {
    std::string remote = LinkRemoteCommand(kAccount, socket, c.user, c.home);
    EXPECT_EQ(remote + "\n", Golden(c.file)) << c.file;
    auto syntax = proc::Run(base::Context::Background(),
                            proc::Command{.name = "bash", .args = {"-n", "-c", remote}});
    EXPECT_TRUE(syntax) << c.file << ": " << syntax.error().message();
  }
  std::vector<std::string> args = LinkArgs(socket, "127.0.0.1:4000", "tolv@127.0.0.1", "echo 'x'");
  EXPECT_EQ(args, (std::vector<std::string>{"-T", "-o", "ExitOnForwardFailure=yes", "-R",
                                            socket + ":127.0.0.1:4000", "tolv@127.0.0.1", "--",
                                            "/bin/bash -c 'echo '\"'\"'x'\"'\"''"}));
  EXPECT_NE(SetupScript().find("set -euo pipefail"), std::string_view::npos);
  EXPECT_NE(RelayProgram().find("missing relay authorization"), std::string_view::npos);
}

TEST_F(LinksTest, ALinkComesUpIsReusedReplacedAndStopped) {
  AccountNetworks nets(MakeCore());
  ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode));
  EXPECT_EQ(nets.LinkPid(kAccount), 4240);
  EXPECT_EQ(ssh_starts_.load(), 1);
  // The token went to standard input only.
  std::string token = ReadFile(Path("stdin"));
  EXPECT_TRUE(base::IsLowerHex(token, 64)) << token;
  std::string args = ReadFile(Path("args"));
  EXPECT_EQ(args.find(token), std::string::npos);
  EXPECT_TRUE(args.starts_with("-T\n-o\nExitOnForwardFailure=yes\n-R\n/tmp/socket-")) << args;
  EXPECT_NE(args.find(":127.0.0.1:"), std::string::npos);

  // The same node: at once, without SSH.
  ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode));
  EXPECT_EQ(ssh_starts_.load(), 1);

  // Another node: the old link ends first, the new one stays in the table.
  ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kOtherNode));
  EXPECT_EQ(ssh_starts_.load(), 2);
  std::this_thread::sleep_for(200ms);  // the old watcher's end, if it were to remove the entry
  EXPECT_EQ(nets.LinkPid(kAccount), 4241);

  nets.StopAccountNetworkLink(kAccount);
  EXPECT_EQ(nets.LinkPid(kAccount), 0);
  EXPECT_TRUE(Warnings().empty());
}

// Waits (bounded) until the links hold at most n watchers; gives the count.
size_t WaitWatchersAtMost(AccountNetworks& nets, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  size_t held = nets.Watchers();
  while (held > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    held = nets.Watchers();
  }
  return held;
}

TEST_F(LinksTest, AWatcherEndsWithItsLink) {
  AccountNetworks nets(MakeCore());
  EXPECT_EQ(nets.Watchers(), 0u);
  // Links that come up, are replaced, are stopped, and starts that fail:
  // each session's watcher goes once its session has ended.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode));
    ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kOtherNode));
    // The live link keeps its own watcher; the replaced one's goes.
    EXPECT_EQ(WaitWatchersAtMost(nets, 1), 1u);
    EXPECT_GT(nets.LinkPid(kAccount), 0);
    nets.StopAccountNetworkLink(kAccount);
    EXPECT_EQ(WaitWatchersAtMost(nets, 0), 0u);
  }
  behaviour_ = "read -r t; echo 'hello'; cat >/dev/null";
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode));
  EXPECT_EQ(WaitWatchersAtMost(nets, 0), 0u);
  EXPECT_EQ(ssh_starts_.load(), 9);
}

TEST_F(LinksTest, FailedStartsAreAccountRouteErrors) {
  struct Case {
    std::string behaviour;
    Limits limits;
    bool cancelled;
    std::string message;
    std::string stage;
  } cases[] = {
      {"read -r t; echo 'hello'; cat >/dev/null", {}, false,
       "账号专属网络启动失败，已阻止回落到环境出口", "stage=handshake "},
      {"read -r t; echo 'ready 0'; cat >/dev/null", {}, false,
       "账号专属网络启动失败，已阻止回落到环境出口", "stage=handshake "},
      {"read -r t; echo 'setup failed' >&2; exit 7", {}, false,
       "账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 7）", "stage=handshake "},
      {"read -r t; sleep 30", {.ready = 300ms, .exit_wait = 1s}, false,
       "账号专属网络启动失败，已阻止回落到环境出口（等待客机专属通道就绪超时）", "stage=timeout "},
      {"read -r t; sleep 30", {}, true,
       "账号专属网络启动失败，已阻止回落到环境出口（请求已取消）", "stage=canceled "},
  };
  for (const Case& c : cases) {
    behaviour_ = c.behaviour;
    AccountNetworks nets(MakeCore(), c.limits);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancelled) canceller = std::thread([cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    base::Error err = nets.EnsureAccountNetwork(ctx, kAccount, kNode);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(err) << c.behaviour;
    EXPECT_EQ(err.message(), c.message) << c.behaviour;
    EXPECT_TRUE(base::Is(err, accounts::claudeaccounts::ErrAccountNetworkFailed())) << c.behaviour;
    EXPECT_EQ(nets.LinkPid(kAccount), 0);
    std::vector<std::string> w = Warnings();
    ASSERT_FALSE(w.empty()) << c.behaviour;
    EXPECT_TRUE(w.back().starts_with(c.stage + "elapsed_ms=")) << w.back();
    EXPECT_NE(w.back().find(" exit="), std::string::npos);
    if (c.behaviour.find("setup failed") != std::string::npos) {
      EXPECT_NE(w.back().find(" exit=7 "), std::string::npos) << w.back();
      EXPECT_TRUE(w.back().ends_with(" stderr=\"setup failed\"")) << w.back();
    }
    std::lock_guard lock(mu_);
    warnings_.clear();
  }
}

TEST_F(LinksTest, RefusalsBeforeAnySSH) {
  prepare_err_ = base::Error::New("gate said no");
  AccountNetworks nets(MakeCore());
  base::Error err = nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode);
  EXPECT_EQ(err.message(), "账号节点尚未就绪，请更新 Tolv 环境并应用代理配置");
  EXPECT_TRUE(base::Is(err, accounts::claudeaccounts::ErrAccountNetworkFailed()));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"prepare node failed err=gate said no"}));

  EXPECT_EQ(nets.EnsureAccountNetwork(base::Context::Background(), "ABC", kNode),
            accounts::claudeaccounts::ErrAccountNetworkUnsupported());
  Core container = MakeCore();
  container.container_configured = [] { return true; };
  AccountNetworks in_container(std::move(container));
  EXPECT_EQ(in_container.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode),
            accounts::claudeaccounts::ErrAccountNetworkUnsupported());
  Core removed = MakeCore();
  removed.node_endpoint = [](std::string_view) {
    return base::Error::New("账号绑定的代理节点已移除，请重新选择");
  };
  AccountNetworks gone(std::move(removed));
  EXPECT_EQ(gone.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode).message(),
            "账号绑定的代理节点已移除，请重新选择");
  EXPECT_EQ(gone.ValidateAccountNode("xyz").message(), "代理节点无效，请重新选择");
  EXPECT_EQ(ssh_starts_.load(), 0);
}

TEST_F(LinksTest, IdleCheck) {
  AccountNetworks nets(MakeCore());
  ASSERT_FALSE(nets.EnsureAccountNetwork(base::Context::Background(), kAccount, kNode));
  struct Case {
    base::Result<std::string> answer;
    std::string expected;
  } cases[] = {
      {std::string("4240\n"), ""},
      {std::string(""), ""},
      {std::string("4240\n977\n"), "busy"},
      {base::Result<std::string>(base::Fail("ssh: unreachable")), "unknown"},
  };
  for (const Case& c : cases) {
    guest_answer_ = c.answer;
    base::Error err = nets.CheckAccountNetworkIdle(base::Context::Background(), kAccount, "unknown", "busy");
    EXPECT_EQ(err.message(), c.expected);
  }
  EXPECT_EQ(guest_scripts_.back(),
            "if test -e /run/netns/net-0123456789abcdef01234567; then sudo ip netns pids "
            "net-0123456789abcdef01234567; fi");
}

}  // namespace
}  // namespace tolv::network::accountnet
