#include <gtest/gtest.h>

#include <cmath>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::claudeaccounts {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));
const int64_t kT = UnixSeconds(kNow);

ClaudeAccount Ready(const std::string& id, double used = -1, int64_t age = 0) {
  ClaudeAccount a;
  a.id = id;
  a.enabled = true;
  a.status = "ready";
  a.email = id + "@x.io";
  if (used >= 0) a.quota = ClaudeQuota{ClaudeWindow{used, kT + 3600, kT - age}, {}, kT - age};
  return a;
}

ClaudeAccountList Of(std::vector<ClaudeAccount> accounts, std::string mode = "balanced") {
  ClaudeAccountList list;
  list.accounts = std::move(accounts);
  list.scheduling.mode = std::move(mode);
  return list;
}

TEST(MergeQuota, OnlyForwardAndValid) {
  ClaudeAccount a;
  ClaudeQuota r{ClaudeWindow{40, 0, 0}, {}, kT - 10};
  EXPECT_TRUE(MergeQuota(a, &r, kNow));
  EXPECT_EQ(a.quota->five_hour->observed_at, kT - 10);
  EXPECT_FALSE(MergeQuota(a, &r, kNow));  // the same window again
  ClaudeQuota older{ClaudeWindow{10, 0, 0}, {}, kT - 20};
  EXPECT_FALSE(MergeQuota(a, &older, kNow));
  ClaudeQuota future{ClaudeWindow{10, 0, 0}, {}, kT + 5};
  EXPECT_FALSE(MergeQuota(a, &future, kNow));
  ClaudeQuota bad{ClaudeWindow{std::nan(""), 0, 0}, ClaudeWindow{120, 0, 0}, kT};
  EXPECT_FALSE(MergeQuota(a, &bad, kNow));
  ClaudeQuota window_after_reading{ClaudeWindow{10, 0, kT}, {}, kT - 1};
  EXPECT_FALSE(MergeQuota(a, &window_after_reading, kNow));
  EXPECT_FALSE(MergeQuota(a, nullptr, kNow));
  ClaudeQuota seven{{}, ClaudeWindow{70, kT + 99, 0}, kT};
  EXPECT_TRUE(MergeQuota(a, &seven, kNow));
  EXPECT_EQ(a.quota->five_hour->used_percentage, 40);  // kept
  EXPECT_EQ(a.quota->seven_day->used_percentage, 70);
  EXPECT_EQ(a.quota->observed_at, kT);
}

TEST(Headroom, Table) {
  struct Case {
    std::string name;
    ClaudeWindow w;
    bool usable;
    double value;
  };
  const Case cases[] = {
      {"fresh 30%", {30, kT + 100, kT - 60}, true, 70},
      {"stale 30%", {30, kT + 100, kT - 1200}, true, -1},
      {"exhausted until reset", {100, kT + 100, kT - 5000}, false, 0},
      {"exhausted but reset passed", {100, kT - 1, kT - 60}, true, -1},
      {"exhausted unknown reset 10 min", {100, 0, kT - 600}, false, 0},
      {"exhausted unknown reset 16 min", {100, 0, kT - 960}, true, -1},
      {"no observation time", {30, 0, 0}, true, -1},
  };
  for (const Case& c : cases) {
    ClaudeAccount a;
    a.quota = ClaudeQuota{c.w, {}, kT};
    Headroom h = HeadroomOf(a, kNow);
    EXPECT_EQ(h.usable, c.usable) << c.name;
    EXPECT_EQ(h.value, c.value) << c.name;
  }
  EXPECT_EQ(HeadroomOf(ClaudeAccount{}, kNow).value, -1);
}

TEST(Pick, BalancedRoundRobinSessionsAndValues) {
  auto abc = Of({Ready("a"), Ready("b"), Ready("c")});
  EXPECT_EQ(PickClaudeAccount({}, {}, "b", "", kNow, abc), "c");
  EXPECT_EQ(PickClaudeAccount({}, {}, "c", "", kNow, abc), "a");
  EXPECT_EQ(PickClaudeAccount({}, {}, "zz", "", kNow, abc), "a");
  auto ab = Of({Ready("a", 20), Ready("b", 90)});
  EXPECT_EQ(PickClaudeAccount({{"a", 1}}, {}, "", "", kNow, ab), "b");
  auto equal = Of({Ready("a", 50), Ready("b", 50)});
  EXPECT_EQ(PickClaudeAccount({}, {}, "", "", kNow, equal), "a");
  auto more = Of({Ready("a", 50), Ready("b", 49.5)});
  EXPECT_EQ(PickClaudeAccount({}, {}, "", "", kNow, more), "b");
  auto stale = Of({Ready("a", 30, 1200), Ready("b", 99)});
  EXPECT_EQ(PickClaudeAccount({}, {}, "", "", kNow, stale), "b");
  EXPECT_EQ(PickClaudeAccount({}, {"a", "b"}, "", "", kNow, equal), "");
}

TEST(Pick, ProjectStickiness) {
  struct Case {
    double best, project;
    std::string want;
  };
  const Case cases[] = {{40, 44, "p"}, {40, 46, "best"}, {80, 81.5, "p"}, {80, 82.1, "best"}};
  for (const Case& c : cases) {
    auto list = Of({Ready("best", c.best), Ready("p", c.project)});
    EXPECT_EQ(PickClaudeAccount({}, {}, "", "p", kNow, list), c.want) << c.best << " " << c.project;
  }
}

TEST(Pick, SequentialAndExclusions) {
  ClaudeAccount disabled = Ready("a");
  disabled.enabled = false;
  ClaudeAccount exhausted = Ready("b", 100);
  auto list = Of({disabled, exhausted, Ready("c")}, "sequential");
  EXPECT_EQ(PickClaudeAccount({}, {}, "", "", kNow, list), "c");
  list.accounts[2].status = "changed";
  EXPECT_EQ(PickClaudeAccount({}, {}, "", "", kNow, list), "");
}

class SelectionTest : public platform::testing::TempDirTest {};

TEST_F(SelectionTest, NoteKeepsAtMost64FreshProjects) {
  Core core;
  core.profile = dir_;
  Accounts accounts(core);
  Clock::time_point now = kNow;
  accounts.SetClock([&] { return now; });
  for (int i = 0; i < 64; ++i) {
    accounts.NoteClaudeSelection("a", "p" + std::to_string(i));
    now += 1s;
  }
  accounts.NoteClaudeSelection("b", "new");
  EXPECT_EQ(accounts.manager().recent.size(), 64u);
  EXPECT_FALSE(accounts.manager().recent.contains("p0"));
  EXPECT_EQ(accounts.manager().last_pick, "b");
  now += 5min;
  accounts.NoteClaudeSelection("c", "later");
  EXPECT_EQ(accounts.manager().recent.size(), 1u);  // everything 5 min old or older is gone
}

TEST_F(SelectionTest, LoginDraftIsCreatedOnceAndExplicitNeedsReady) {
  Core core;
  core.profile = dir_;
  // The draft's profile holds no login yet.
  int reads = 0;
  core.guest = [&](const base::Context&, const std::string& script) -> base::Result<std::string> {
    ++reads;
    EXPECT_NE(script.find("claude-account snapshot "), std::string::npos) << script;
    return std::string(R"({"logged_in":false})");
  };
  Accounts accounts(core);
  auto first = accounts.SelectClaudeAccount("", true, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(ValidClaudeID(first->id));
  EXPECT_EQ(first->guest_id, first->id);
  auto second = accounts.SelectClaudeAccount("", true, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(reads, 1);  // the second request looked whether the draft's login finished
  EXPECT_EQ(accounts.manager().login_account, first->id);
  EXPECT_EQ(accounts.SelectClaudeAccount("aaaaaaaaaaaaaaaaaaaaaaaa", true, "").error().message(),
            "请在普通终端管理环境的默认登录");
  EXPECT_EQ(accounts.SelectClaudeAccount("aaaaaaaaaaaaaaaaaaaaaaaa", false, "").error().message(),
            "所选 Claude 账号需要重新登录");
}

TEST_F(SelectionTest, AutoWithoutAccountsIsTheDefaultLoginAndAllDisabledIsRefused) {
  Core core;
  core.profile = dir_;
  Accounts accounts(core);
  auto none = accounts.SelectClaudeAccount("auto", false, "proj");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, ClaudeSelection{});
  ClaudeAccountList list = *accounts.Load();
  ClaudeAccount a = Ready("aaaaaaaaaaaaaaaaaaaaaaaa");
  a.enabled = false;
  a.source = "managed";
  list.accounts.push_back(a);
  ASSERT_FALSE(accounts.Save(list));
  EXPECT_EQ(accounts.SelectClaudeAccount("", false, "").error().message(),
            "暂无可分配的 Claude 账号。请在账号面板检查登录、参与状态和额度重置时间");
}

}  // namespace
}  // namespace tolv::accounts::claudeaccounts
