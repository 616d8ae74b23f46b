/*
 * Checks how an account's command gets into its own network and when that network's node may
 * change. The wrapper tests compare finished shell lines with golden files. The routing and node
 * tests build AccountNetworks from the fixture's MakeCore, where SSH is a bash script and the
 * guest a recorder, so behaviour_ and guest_answer_ must be set before the call that uses them,
 * and ssh_starts_ and guest_scripts_ tell afterwards what was started or asked. Error texts are
 * compared whole, so rewording one breaks a test here.
 */
#include "internal/network/accountnet/routing.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/network/accountnet/test_util.h"
#include "internal/foundation/json/codec.h"

namespace tolv::network::accountnet {
namespace {

using testing::BashParses;
using testing::Golden;
using testing::kAccount;
using testing::kNode;

// Holds single quotes and a space of its own, so a wrapper that nests it inside another quoted
// shell line has to escape it; the golden texts show whether the words survive.
const std::string kCommand = "claude --resume 'a b'";

// Two checks per text, since a golden file alone would also accept a stored line with unbalanced
// quotes: the comparison pins the bytes, and bash -n then reads the syntax without running
// anything.
TEST(RoutingGoldenTest, NamespaceAndOfflineWrappers) {
  const std::string prefix = "ip netns exec net-" + std::string(kAccount) + " unshare -m";
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {
      {"namespace_no_user.txt", WrapAccountNamespaceForUser(prefix, "", kCommand, "", "")},
      {"namespace_user.txt",
       WrapAccountNamespaceForUser(prefix, "", kCommand, "work user", "/home/work user")},
      {"namespace_user_tz.txt",
       WrapAccountNamespaceForUser(prefix, TimeZoneFragment("Asia/Tokyo"),
                                   kCommand + "; date", "work", "/home/work")},
      {"offline_no_user.txt", WrapOfflineAccountNamespaceForUser(kCommand, "", "")},
      {"offline_user.txt", WrapOfflineAccountNamespaceForUser(kCommand, "work", "/home/work")},
  };
  for (const Case& c : cases) {
    // The golden files end with a newline that the wrappers do not produce, hence the addition
    // before comparing.
    EXPECT_EQ(c.text + "\n", Golden(c.file)) << c.file;
    EXPECT_TRUE(BashParses(c.text)) << c.file;
  }
}

// The routed commands, through links whose SSH is the fake.
class RoutingTest : public testing::LinksTest {
 protected:
  // The arguments are captured by value, so the returned core can be used after they are gone, and
  // two cores in one test can differ in host kind and zone.
  RoutingCore MakeRouting(std::vector<accounts::claudeaccounts::ClaudeAccount> accounts, bool managed,
                          std::string zone) {
    RoutingCore r;
    r.managed_host = [managed] { return managed; };
    r.work_identity = [] { return std::pair<std::string, std::string>("work", "/home/work"); };
    // A plain marker instead of a real change of user: an expected text that starts with it proves
    // that the line went through this callback.
    r.wrap_as_work_user = [](const std::string& line) { return "AS-WORK-USER " + line; };
    r.region_zone = [zone](std::string_view) { return zone; };
    r.account_for_route = [accounts](std::string_view id)
        -> base::Result<accounts::claudeaccounts::ClaudeAccount> {
      // An id without an account is an error, not an empty account; the route test expects this
      // very message to come back from RouteAccountCommand.
      for (const auto& a : accounts)
        if (a.id == id) return a;
      return base::Fail("账号记录已变化，请重新选择账号");
    };
    return r;
  }
};

// The order of the calls matters because ssh_starts_ counts over the whole test: the accounts
// without a node go first and must leave it at 0, the bound one raises it to 1, and a second
// Routing over the same nets must find the link already up.
TEST_F(RoutingTest, RouteAccountCommandGoldens) {
  accounts::claudeaccounts::ClaudeAccount plain;
  plain.id = "111111111111111111111111";
  accounts::claudeaccounts::ClaudeAccount sourced = plain;
  sourced.id = "222222222222222222222222";
  sourced.source = "managed";
  accounts::claudeaccounts::ClaudeAccount browser = plain;
  browser.id = "333333333333333333333333";
  browser.browser_profile = true;
  // The space and the semicolon must end up inside one quoted word. Unquoted, the shell would end
  // the export at the semicolon and run the rest as a command.
  browser.desktop_instance_id = "x; touch /tmp/pwned";
  accounts::claudeaccounts::ClaudeAccount bound = sourced;
  bound.id = std::string(kAccount);
  bound.proxy_node_id = std::string(kNode);

  AccountNetworks nets(MakeCore());
  Routing routing(nets, MakeRouting({plain, sourced, browser, bound}, false, ""));
  auto ctx = base::Context::Background();
  EXPECT_EQ(routing.RouteAccountCommand(ctx, "", kCommand).value(), "AS-WORK-USER " + kCommand);
  EXPECT_EQ(routing.RouteAccountCommand(ctx, plain.id, kCommand).value(), "AS-WORK-USER " + kCommand);
  // Without a desktop_instance_id the owner is the account's id, which needs no quotes; the
  // browser account below shows its desktop_instance_id there instead.
  EXPECT_EQ(routing.RouteAccountCommand(ctx, sourced.id, kCommand).value(),
            "AS-WORK-USER export LOGIN_OWNER=222222222222222222222222; " + kCommand);
  std::string quoted = routing.RouteAccountCommand(ctx, browser.id, kCommand).value();
  EXPECT_EQ(quoted + "\n", Golden("route_browser_profile.txt"));
  EXPECT_TRUE(quoted.starts_with("AS-WORK-USER export LOGIN_OWNER='x; touch /tmp/pwned' "
                                 "ACCOUNT_BROWSER=/usr/local/lib/desktop-auth-browser.py; "));
  // An unknown id yields the lookup's error and not the unrouted command, unlike the empty id
  // above, which is simply wrapped for the work user.
  EXPECT_EQ(routing.RouteAccountCommand(ctx, "444444444444444444444444", kCommand).error().message(),
            "账号记录已变化，请重新选择账号");
  EXPECT_EQ(ssh_starts_.load(), 0);

  // Bound to a node: only once the link is up, inside the namespace.
  std::string routed = routing.RouteAccountCommand(ctx, bound.id, kCommand).value();
  EXPECT_EQ(ssh_starts_.load(), 1);
  EXPECT_EQ(routed + "\n", Golden("route_bound.txt"));
  EXPECT_TRUE(BashParses(routed));
  // Only the Routing is new, with a managed host and a zone; nets is shared, so the count of SSH
  // starts stays at 1 while the command line changes to the one in the second golden file.
  Routing managed(nets, MakeRouting({bound}, true, "Europe/Berlin"));
  std::string with_tz = managed.RouteAccountCommand(ctx, bound.id, kCommand).value();
  EXPECT_EQ(with_tz + "\n", Golden("route_bound_managed_tz.txt"));
  EXPECT_TRUE(BashParses(with_tz));
  EXPECT_EQ(ssh_starts_.load(), 1);
}

// When the link cannot start, the caller must get an error and no command line at all, since a
// line handed back here would run outside the account's network.
TEST_F(RoutingTest, ABrokenNetworkNeverFallsBack) {
  // Takes the one input line as the default script does, then ends without printing a ready line;
  // its status 3 is the number expected in the message below.
  behaviour_ = "read -r t; exit 3";
  AccountNetworks nets(MakeCore());
  accounts::claudeaccounts::ClaudeAccount bound;
  bound.id = std::string(kAccount);
  bound.proxy_node_id = std::string(kNode);
  Routing routing(nets, MakeRouting({bound}, false, ""));
  auto r = routing.RouteAccountCommand(base::Context::Background(), bound.id, kCommand);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "账号专属网络启动失败，已阻止回落到环境出口（SSH 通道退出码 3）");
  // The marker is checked besides the text, so callers can recognise this failure with base::Is
  // whatever the message says.
  EXPECT_TRUE(base::Is(r.error(), accounts::claudeaccounts::ErrAccountNetworkFailed()));
}

TEST(OfflineRunTest, TheCommandSeesNoNetwork) {
  // Running the wrapper for real creates a namespace, so without root the test is skipped rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "the offline wrapper's namespace run needs root";
  // The first pipeline reduces a line such as "1: lo: ..." to "lo", one name per interface. The
  // second counts ROUTE_COMMAND in the environment; grep -c prints 0 but exits with 1 when nothing
  // matches, so "|| true" keeps the script successful. Expected in all: "lo", then "0".
  std::string script = WrapOfflineAccountNamespaceForUser(
      "ip -o link show | cut -d: -f2 | tr -d ' '; env | grep -c '^ROUTE_COMMAND=' || true", "", "");
  auto out = proc::Run(base::Context::Background(),
                       proc::Command{.name = "bash", .args = {"-c", script}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "lo\n0\n");
}

class NodeChangeTest : public testing::LinksTest {
 protected:
  // The account starts on a node other than kNode, so a request for kNode is a real change and a
  // request for the c-node is none.
  accounts::claudeaccounts::ClaudeAccountList List() {
    accounts::claudeaccounts::ClaudeAccountList list;
    accounts::claudeaccounts::ClaudeAccount a;
    a.id = std::string(kAccount);
    a.proxy_node_id = "cccccccccccccccccccccccc";
    a.desktop_dedicated_network = false;
    list.accounts.push_back(a);
    return list;
  }
  // Just the node varies between requests; an empty one asks to clear the account's node.
  accounts::claudeaccounts::ClaudeAccountInput Input(std::string node) {
    accounts::claudeaccounts::ClaudeAccountInput in;
    in.id = std::string(kAccount);
    in.action = "update";
    in.proxy_node_id = std::move(node);
    return in;
  }
};

TEST_F(NodeChangeTest, RefusalsInOrderLeaveTheListUnchanged) {
  AccountNetworks nets(MakeCore());
  // Builds a Desktop check with a fixed answer, so a row can state the outcome it needs.
  auto stopped = [](bool value) {
    return [value](const base::Context&, const accounts::claudeaccounts::ClaudeAccountList&,
                   const accounts::claudeaccounts::ClaudeAccount&) { return base::Result<bool>(value); };
  };
  // The check itself fails here, which is not the same as answering false: the refusal must say
  // that the state could not be confirmed, not that the Desktop has to be closed.
  auto unknown = [](const base::Context&, const accounts::claudeaccounts::ClaudeAccountList&,
                    const accounts::claudeaccounts::ClaudeAccount&) {
    return base::Result<bool>(base::Fail("ssh failed"));
  };
  struct Case {
    NodeChangeChecks checks;
    std::string guest;  // the namespace's pids
    bool guest_fails = false;
    std::string text;
  } cases[] = {
      {{.terminals = {{"claude", std::string(kAccount), false}}, .vm_running = true}, "", false,
       "请先关闭该账号的终端，再切换出口"},
      {{.active_runs = {{std::string(kAccount), 1}}}, "", false, "请等待该账号的手机任务结束后再切换出口"},
      {{.vm_running = true, .desktops_stopped = unknown}, "", false, "无法确认账号 Desktop 状态，暂未更改出口"},
      {{.vm_running = true, .desktops_stopped = stopped(false)}, "", false, "请先关闭该账号的 Desktop，再切换出口"},
      {{.vm_running = true, .desktops_stopped = stopped(true)}, "", true, "无法确认账号进程状态，暂未更改出口"},
      {{.vm_running = true, .desktops_stopped = stopped(true)}, "812\n", false, "该账号仍有后台进程，请结束后再切换出口"},
      {{.container = true}, "", false, "当前环境不支持账号出口"},
  };
  for (Case& c : cases) {
    // Set before the call because the fake guest reads it when asked. An error stands for an
    // unreachable guest, "812\n" for one process left in the namespace, and an empty text for
    // none.
    guest_answer_ = c.guest_fails ? base::Result<std::string>(base::Fail("unreachable"))
                                  : base::Result<std::string>(c.guest);
    accounts::claudeaccounts::ClaudeAccountList list = List();
    // The list is handed over for change in place, so its encoded form is kept to show that a
    // refusal altered no encoded field; each row also starts from a fresh list.
    std::string before = json::Encode(list).value();
    base::Error err = SetAccountNode(nets, c.checks, list, Input(std::string(kNode)));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(json::Encode(list).value(), before) << c.text;
  }
  // A closed terminal of the account and another account's terminal do not count.
  accounts::claudeaccounts::ClaudeAccountList list = List();
  // Starts as true so that the final check proves the change of node cleared it; from List()'s
  // false it would pass without any effect.
  list.accounts[0].desktop_dedicated_network = true;
  NodeChangeChecks idle{.terminals = {{"claude", std::string(kAccount), true},
                                      {"claude", "999999999999999999999999", false}},
                        .vm_running = true,
                        .desktops_stopped = stopped(true)};
  guest_answer_ = std::string();
  // A false base::Error means success, so this asserts that the change was accepted.
  ASSERT_FALSE(SetAccountNode(nets, idle, list, Input(std::string(kNode))));
  EXPECT_EQ(list.accounts[0].proxy_node_id, kNode);
  EXPECT_FALSE(list.accounts[0].desktop_dedicated_network);
}

// The account's terminal stays open throughout, so the outcome shows which check came first: the
// same node succeeds before idleness is looked at, a malformed node is refused for its form, and
// an empty node gets as far as the terminal.
TEST_F(NodeChangeTest, TheSameNodeChangesNothingAndChecksNothing) {
  AccountNetworks nets(MakeCore());
  accounts::claudeaccounts::ClaudeAccountList list = List();
  NodeChangeChecks busy{.terminals = {{"claude", std::string(kAccount), false}}};
  EXPECT_FALSE(SetAccountNode(nets, busy, list, Input("cccccccccccccccccccccccc")));
  EXPECT_TRUE(guest_scripts_.empty());
  // A bad node is refused before anything else.
  EXPECT_EQ(SetAccountNode(nets, busy, list, Input("nothex")).message(), "代理节点无效，请重新选择");
  // Clearing checks idleness but not the node.
  EXPECT_EQ(SetAccountNode(nets, busy, list, Input("")).message(), "请先关闭该账号的终端，再切换出口");
}

// load hands out a copy and save replaces stored, so stored changes only through a save and the
// counter shows whether a call wrote. The lambdas capture by reference, which lets the test flip
// active between calls.
TEST_F(NodeChangeTest, LoginDraftNode) {
  AccountNetworks nets(MakeCore());
  accounts::claudeaccounts::ClaudeAccountList stored;
  stored.pending_login = std::string(kAccount);
  int saves = 0;
  bool active = false;
  DraftRegistry registry;
  registry.load = [&] { return base::Result<accounts::claudeaccounts::ClaudeAccountList>(stored); };
  registry.save = [&](accounts::claudeaccounts::ClaudeAccountList& list) {
    ++saves;
    stored = list;
    return base::Error();
  };
  registry.login_active = [&](std::string_view) { return active; };
  EXPECT_EQ(SetLoginDraftNode(nets, registry, "999999999999999999999999", kNode).message(),
            "新增账号授权已结束，请刷新");
  // An empty id must not match the pending login either.
  EXPECT_EQ(SetLoginDraftNode(nets, registry, "", "").message(), "新增账号授权已结束，请刷新");
  EXPECT_EQ(SetLoginDraftNode(nets, registry, kAccount, "bad").message(), "代理节点无效，请重新选择");
  // The same (empty) node: nothing written, even while a login runs.
  active = true;
  EXPECT_FALSE(SetLoginDraftNode(nets, registry, kAccount, ""));
  EXPECT_EQ(SetLoginDraftNode(nets, registry, kAccount, kNode).message(),
            "已有授权正在进行，请先完成或取消");
  // Neither the refusals nor the call with an unchanged node may have written anything.
  EXPECT_EQ(saves, 0);
  active = false;
  ASSERT_FALSE(SetLoginDraftNode(nets, registry, kAccount, kNode));
  EXPECT_EQ(stored.pending_proxy_node, kNode);
  EXPECT_EQ(saves, 1);
  // Clearing is a change like any other once a node is set, so it goes through save too.
  ASSERT_FALSE(SetLoginDraftNode(nets, registry, kAccount, ""));
  EXPECT_EQ(stored.pending_proxy_node, "");
}

}  // namespace
}  // namespace tolv::network::accountnet
