#include "internal/accounts/claudeaccounts/desktops.h"

#include <gtest/gtest.h>

#include "internal/accounts/claudeaccounts/accounts.h"
#include "internal/accounts/claudeaccounts/test_util.h"
#include "internal/foundation/json/codec.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::claudeaccounts {
namespace {

using testing::kA;
using testing::kB;
const std::string kP = "cccccccccccccccccccccccc";

ClaudeAccount Account(const std::string& id, const std::string& instance = "") {
  ClaudeAccount a;
  a.id = id;
  a.number = id == kA ? 1 : 2;
  a.label = "label-" + id.substr(0, 1);
  a.source = "managed";
  a.desktop_instance_id = instance;
  return a;
}

ClaudeGuestSnapshot DesktopLogin(const std::string& email, const std::string& org = "Org") {
  ClaudeGuestSnapshot s;
  s.logged_in = true;
  s.email = email;
  s.organization = org;
  return s;
}

TEST(Desktops, EntryKeysFollowTheCatalogueOrder) {
  ClaudeAccountList list;
  ClaudeAccount a = Account(kA, kA);
  a.browser_profile = true;
  a.proxy_node_id = kP;
  a.email = "a@x.io";
  list.accounts.push_back(a);
  auto text = json::Encode(DesktopEntryOf(list, kA));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"account_id":")" + kA + R"(","id":")" + kA +
                       R"(","number":1,"label":"label-a","running":false,"dedicated":true,)"
                       R"("browser_profile":true,"account_bound":true,"proxy_node_id":")" +
                       kP + R"("})");
  EXPECT_EQ(*json::Encode(DesktopEntryOf(list, "default")),
            R"({"id":"default","number":0,"label":"默认 Desktop","running":false,"dedicated":false})");
  list.desktop_labels[kA] = "Shop";
  EXPECT_EQ(DesktopEntryOf(list, kA).label, "Shop");
  EXPECT_EQ(DesktopEntryOf(list, kP).label, "待登录 Desktop");
}

TEST(Desktops, DeleteNeverRemovesTheLastInstance) {
  ClaudeAccountList list;
  EXPECT_FALSE(DeleteDesktop(list, "default"));
  list.accounts.push_back(Account(kA, kA));
  EXPECT_TRUE(DeleteDesktop(list, kA));
  EXPECT_EQ(list.accounts[0].desktop_instance_id, "");
  EXPECT_FALSE(DeleteDesktop(list, "default"));

  // An account bound to "default" counts with the default.
  ClaudeAccountList bound;
  bound.accounts.push_back(Account(kA, "default"));
  EXPECT_FALSE(DeleteDesktop(bound, "default"));

  // The default merged into an instance goes with it.
  ClaudeAccountList merged;
  merged.accounts.push_back(Account(kA, kA));
  merged.accounts.push_back(Account(kB, kB));
  merged.desktop_redirects["default"] = kA;
  EXPECT_FALSE(HasDesktop(merged, "default"));
  EXPECT_TRUE(DeleteDesktop(merged, kA));
  EXPECT_TRUE(merged.default_desktop_removed);
  EXPECT_TRUE(merged.desktop_redirects.empty());
  EXPECT_FALSE(ValidateDesktopBindings(merged));
}

TEST(Desktops, CreateUsesTheAccountIdUnlessTaken) {
  ClaudeAccountList list;
  list.accounts.push_back(Account(kA));
  list.accounts.push_back(Account(kB, kA));  // kA is taken as B's instance
  auto e = CreateDesktop(list, kA);
  ASSERT_TRUE(e);
  EXPECT_NE(e->id, kA);
  EXPECT_TRUE(ValidClaudeID(e->id));
  EXPECT_EQ(CreateDesktop(list, kA)->id, e->id);  // kept
  EXPECT_EQ(CreateDesktop(list, kP).error().message(), "未找到所属账号");
  auto p1 = CreateDesktop(list, "");
  auto p2 = CreateDesktop(list, "");
  EXPECT_EQ(p1->id, p2->id);
  EXPECT_EQ(p1->label, "待登录 Desktop");

  ClaudeAccountList own;
  own.accounts.push_back(Account(kA));
  EXPECT_EQ(CreateDesktop(own, kA)->id, kA);
}

TEST(Desktops, RenameTrimsAndRefuses) {
  ClaudeAccountList list;
  list.accounts.push_back(Account(kA, kA));
  auto e = RenameDesktop(list, kA, "  Work  ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->label, "Work");
  for (const std::string& bad : {std::string(""), std::string(101, 'x'), std::string("a\x01")}) {
    EXPECT_EQ(RenameDesktop(list, kA, bad).error().message(),
              "Desktop 名称需要 1 至 100 个字符，不能含控制字符");
  }
  list.desktop_redirects["default"] = kA;
  EXPECT_TRUE(base::Is(RenameDesktop(list, "default", "x").error(), ErrDesktopNotFound()));
  EXPECT_TRUE(base::Is(RenameDesktop(list, kP, "x").error(), ErrDesktopNotFound()));
}

TEST(Desktops, MigrationAdoptsObservedAccountInstances) {
  ClaudeAccountList list;
  list.accounts.push_back(Account(kA));
  list.accounts.push_back(Account(kB));
  list.pending_desktop = kB;
  std::map<std::string, DesktopObservation> seen{{kA, {}}, {kB, {}}};
  EXPECT_TRUE(MigrateDesktopInstances(list, seen));
  EXPECT_EQ(list.accounts[0].desktop_instance_id, kA);
  EXPECT_EQ(list.accounts[1].desktop_instance_id, "");
  EXPECT_FALSE(MigrateDesktopInstances(list, seen));
}

TEST(Desktops, AccountForDesktopLoginMakesAnUnlinkedAccount) {
  ClaudeAccountList list;
  const ClaudeGuestSnapshot s = DesktopLogin(" Dev@Example.com ", " Org ");
  list.dismissed_defaults.push_back(s.Subject());
  ClaudeAccount* a = AccountForDesktopLogin(list, nullptr, s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->email, "dev@example.com");
  EXPECT_EQ(a->organization, " Org ");
  EXPECT_TRUE(a->code_unlinked);
  EXPECT_EQ(a->status, "signed_out");
  EXPECT_TRUE(list.dismissed_defaults.empty());
}

TEST(Desktops, BindDesktop) {
  // Logged in without organization, or logged out on an unbound instance:
  // nothing changes.
  ClaudeAccountList list;
  list.accounts.push_back(Account(kA, kA));
  EXPECT_FALSE(BindDesktop(list, kA, DesktopLogin("a@x.io", "")).changed);
  EXPECT_FALSE(BindDesktop(list, kP, ClaudeGuestSnapshot{}).changed);
  EXPECT_TRUE(BindDesktop(list, kA, ClaudeGuestSnapshot{}).changed);
  EXPECT_EQ(list.accounts[0].desktop_status, "signed_out");

  // A login in the pending instance of an identity with an instance merges.
  ClaudeAccountList pending;
  ClaudeAccount owner = Account(kA, kA);
  owner.email = "a@x.io";
  owner.organization = "Org";
  pending.accounts.push_back(owner);
  pending.pending_desktop = kP;
  DesktopBinding b = BindDesktop(pending, kP, DesktopLogin("a@x.io"));
  EXPECT_TRUE(b.changed);
  EXPECT_TRUE(b.restart);
  EXPECT_EQ(b.instance, kA);
  EXPECT_EQ(pending.desktop_redirects.at(kP), kA);
  EXPECT_EQ(pending.pending_desktop, "");

  // A login in another account's desktop moves the instance to that account.
  ClaudeAccountList moved;
  moved.accounts.push_back(Account(kA, kA));
  ClaudeAccount other = Account(kB);
  other.email = "b@x.io";
  other.organization = "Org";
  moved.accounts.push_back(other);
  b = BindDesktop(moved, kA, DesktopLogin("b@x.io"));
  EXPECT_TRUE(b.changed);
  EXPECT_TRUE(b.restart);
  EXPECT_EQ(b.instance, kA);
  EXPECT_EQ(moved.accounts[0].desktop_instance_id, "");
  EXPECT_EQ(moved.accounts[1].desktop_instance_id, kA);
  EXPECT_EQ(moved.accounts[1].desktop_status, "ready");

  // An account browser's first login supplies its identity.
  ClaudeAccountList browser;
  ClaudeAccount br = Account(kA, kA);
  br.browser_profile = true;
  browser.accounts.push_back(br);
  b = BindDesktop(browser, kA, DesktopLogin("c@x.io", " Org "));
  EXPECT_TRUE(b.changed);
  EXPECT_FALSE(b.restart);
  EXPECT_EQ(browser.accounts[0].email, "c@x.io");
  EXPECT_EQ(browser.accounts[0].organization, "Org");
  EXPECT_TRUE(browser.accounts[0].code_unlinked);
  b = BindDesktop(browser, kA, DesktopLogin("d@x.io"));
  EXPECT_EQ(browser.accounts[0].desktop_status, "identity_conflict");
}

class DefaultDesktopTest : public platform::testing::TempDirTest {};

TEST_F(DefaultDesktopTest, LiveOnAFreshLoadAndWhenTheFileCannotBeRead) {
  Core core;
  core.profile = dir_;
  Accounts accounts(core);
  EXPECT_TRUE(accounts.HasDefaultDesktop());
  ClaudeAccountList list;
  list.accounts.push_back(Account(kA, kA));
  list.default_desktop_removed = true;
  ASSERT_FALSE(accounts.Save(list));
  EXPECT_FALSE(accounts.HasDefaultDesktop());
  platform::testing::WriteFile(RegistryPath(dir_), "not json", 0600);
  EXPECT_TRUE(accounts.HasDefaultDesktop());
}

}  // namespace
}  // namespace tolv::accounts::claudeaccounts
