// The accounts' side of a conversation's hand-over: the candidates of an
// account and the monitor's choice among them.
#include "internal/accounts/claudeaccounts/handover.h"

#include <gtest/gtest.h>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::claudeaccounts {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kHandoverNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

ClaudeAccount GroupAccount(char c, std::string group, double used = 10) {
  ClaudeAccount a;
  a.id = std::string(24, c);
  a.label = std::string("账号 ") + c;
  a.enabled = true;
  a.status = "ready";
  a.email = std::string(1, c) + "@example.com";
  a.handoff_group = std::move(group);
  const int64_t t = UnixSeconds(kHandoverNow);
  a.quota = ClaudeQuota{ClaudeWindow{used, t + 3600, t - 10}, {}, t - 10};
  return a;
}

ClaudeSelection SelectionOf(const ClaudeAccount& a) { return {a.id, GuestID(a), Subject(a)}; }

std::vector<std::string> Ids(const std::vector<ClaudeAccount>& list) {
  std::vector<std::string> out;
  for (const ClaudeAccount& a : list) out.push_back(a.id);
  return out;
}

TEST(SwitchCandidates, GroupEnabledReadyAndHeadroom) {
  ClaudeAccountList list;
  ClaudeAccount current = GroupAccount('a', "team", 100);
  ClaudeAccount other_group = GroupAccount('b', "solo");
  ClaudeAccount disabled = GroupAccount('c', "team");
  disabled.enabled = false;
  ClaudeAccount signed_out = GroupAccount('d', "team");
  signed_out.status = "signed_out";
  ClaudeAccount exhausted = GroupAccount('e', "team", 100);
  ClaudeAccount good = GroupAccount('f', "team", 50);
  ClaudeAccount also = GroupAccount('0', "team", 0);
  list.accounts = {also, current, other_group, disabled, signed_out, exhausted, good};
  // Registry order, the current account left out.
  EXPECT_EQ(Ids(SwitchCandidates(SelectionOf(current), list, kHandoverNow)),
            (std::vector<std::string>{also.id, good.id}));

  struct Case {
    const char* name;
    ClaudeSelection selection;
  };
  ClaudeSelection other_identity = SelectionOf(current);
  other_identity.subject = std::string(64, '0');
  ClaudeSelection bad_profile = SelectionOf(current);
  bad_profile.guest_id = "../x";
  const Case empty_cases[] = {
      {"not in the registry", {std::string(24, '9'), std::string(24, '9'), Subject(current)}},
      {"another identity", other_identity},
      {"an invalid login profile", bad_profile},
  };
  for (const Case& c : empty_cases)
    EXPECT_TRUE(SwitchCandidates(c.selection, list, kHandoverNow).empty()) << c.name;

  // Without a group the account takes part in no hand-over.
  list.accounts[1].handoff_group.clear();
  EXPECT_TRUE(SwitchCandidates(SelectionOf(current), list, kHandoverNow).empty());
}

TEST(HandoverFacts, LabelExhaustionAndDefaultPolicy) {
  ClaudeAccountList list;
  list.accounts = {GroupAccount('a', "team", 100), GroupAccount('b', "team")};
  HandoverFacts f = HandoverFactsOf(SelectionOf(list.accounts[0]), list, kHandoverNow);
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.label, "账号 a");
  EXPECT_TRUE(f.exhausted);
  EXPECT_EQ(f.default_policy, "ask");
  EXPECT_EQ(Ids(f.candidates), (std::vector<std::string>{list.accounts[1].id}));
  list.scheduling.switch_policy = "allow";
  f = HandoverFactsOf(SelectionOf(list.accounts[1]), list, kHandoverNow);
  EXPECT_FALSE(f.exhausted);
  EXPECT_EQ(f.default_policy, "allow");
  f = HandoverFactsOf({std::string(24, '7'), "", ""}, list, kHandoverNow);
  EXPECT_FALSE(f.found);
  EXPECT_TRUE(f.candidates.empty());
}

class HandoverPickTest : public platform::testing::TempDirTest {};

TEST_F(HandoverPickTest, PicksAmongTheCandidatesAsSchedulingWould) {
  std::vector<TerminalSummary> terminals;
  std::map<std::string, int> runs;
  Core core;
  core.profile = dir_;
  core.terminals = [&] { return terminals; };
  core.active_account_runs = [&] { return runs; };
  Accounts accounts(core);
  accounts.SetClock([] { return kHandoverNow; });
  ClaudeAccountList list;
  ClaudeAccount a = GroupAccount('a', "team", 100);
  ClaudeAccount b = GroupAccount('b', "team", 20);
  ClaudeAccount c = GroupAccount('c', "team", 20);
  ClaudeAccount outside = GroupAccount('d', "team", 0);  // not among the ids
  list.accounts = {a, b, c, outside};
  ASSERT_FALSE(accounts.Save(list));
  const std::vector<std::string> ids = {b.id, c.id};

  // Balanced: the fewest sessions; open Claude terminals and running
  // turns count.
  terminals = {{"claude", b.id, false}};
  EXPECT_EQ(accounts.PickHandoverTarget(ids), c.id);
  runs = {{c.id, 2}};
  EXPECT_EQ(accounts.PickHandoverTarget(ids), b.id);
  // A closed terminal does not count; a login terminal takes its account out.
  terminals = {{"claude", b.id, true}, {"claude-login", b.id, false}};
  runs.clear();
  EXPECT_EQ(accounts.PickHandoverTarget(ids), c.id);

  // Sequential: the first candidate in registry order.
  terminals.clear();
  list = *accounts.Load();
  list.scheduling.mode = "sequential";
  ASSERT_FALSE(accounts.Save(list));
  EXPECT_EQ(accounts.PickHandoverTarget(ids), b.id);
  EXPECT_EQ(accounts.PickHandoverTarget({}), "");
}

}  // namespace
}  // namespace tolv::accounts::claudeaccounts
