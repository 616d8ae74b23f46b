/*
 * The test sends one command through RouteAccountCommand for each combination of account and
 * network, and checks both the answer and whether the work-user wrapper ran. A network that tags
 * commands stands in for a real one, and AbsentAccountNetwork supplies the refusal.
 */
#include "internal/claudeaccounts/account_network.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolv::claudeaccounts {
namespace {

// Records what it was asked and names the network in the command.
class RecordingNetwork final : public AccountNetwork {
 public:
  base::Result<std::string> Route(const base::Context&, const ClaudeAccount& account,
                                  const std::string& command) override {
    routed.push_back(account.id);
    // The node in the reply shows that the bound account itself reached the network, as in
    // "in-network node-7: run".
    return "in-network " + account.proxy_node_id + ": " + command;
  }
  std::vector<std::string> routed;
};

TEST(AccountNetworkTest, ACommandOfAnAccountWithItsOwnNodeNeverFallsBackToTheEnvironmentExit) {
  ClaudeAccount plain;
  plain.id = "a1";
  ClaudeAccount bound = plain;
  bound.proxy_node_id = "node-7";
  struct Case {
    const char* name;
    base::Result<ClaudeAccount> account;
    bool real_network;
    std::optional<std::string> want;  // nullopt: refused
    std::string error;
  };
  // The second and third cases use the same bound account and differ only in the network they get.
  const std::vector<Case> cases = {
      {"without a node, as the work user", plain, false, "as-work-user: run", ""},
      {"a node without account networks", bound, false, std::nullopt,
       "账号专属网络启动失败，已阻止回落到环境出口"},
      {"a node with account networks", bound, true, "in-network node-7: run", ""},
      {"an unknown account", base::Fail(std::string("账号记录已变化，请重新选择账号")), true,
       std::nullopt, "账号记录已变化，请重新选择账号"},
  };
  for (const Case& c : cases) {
    AbsentAccountNetwork absent;
    RecordingNetwork network;
    int wrapped = 0;
    // The cast gives both branches of the conditional a common type, since the two networks are
    // unrelated classes apart from their base.
    auto got = RouteAccountCommand(
        base::Context::Background(), c.account,
        c.real_network ? static_cast<AccountNetwork&>(network) : absent,
        [&](const std::string& command) {
          ++wrapped;
          return "as-work-user: " + command;
        },
        "run");
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // The error alone would not prove that the command stayed off the environment's exit. The
      // count shows the wrapper was never called.
      EXPECT_EQ(wrapped, 0) << c.name;
    }
  }
  // The refusal is the account-network failure the other account paths
  // recognise.
  AbsentAccountNetwork absent;
  auto refused = absent.Route(base::Context::Background(), bound, "run");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsAccountNetworkError(refused.error()));
}

}  // namespace
}  // namespace tolv::claudeaccounts
