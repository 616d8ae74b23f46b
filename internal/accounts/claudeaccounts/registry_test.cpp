#include "internal/accounts/claudeaccounts/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/accounts/claudeaccounts/names.h"
#include "internal/accounts/claudeaccounts/test_util.h"
#include "internal/foundation/crypto/crypto.h"
#include "internal/foundation/platform/test_util.h"

namespace tolv::accounts::claudeaccounts {
namespace {

using platform::testing::ModeOf;
using platform::testing::ReadFile;
using platform::testing::TempDirTest;
using platform::testing::WriteFile;

using testing::kA;
using testing::kB;
using testing::kC;

class RegistryTest : public TempDirTest {
 protected:
  void Write(const std::string& text, mode_t mode = 0600) {
    WriteFile(RegistryPath(dir_), text, mode);
  }
  std::string Load() {
    auto list = LoadClaudeAccounts(dir_);
    return list ? "" : list.error().message();
  }
};

TEST_F(RegistryTest, MissingFileIsTheEmptyRegistryAndSavesAccountsAndScheduling) {
  auto list = LoadClaudeAccounts(dir_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->accounts.empty());
  EXPECT_EQ(list->scheduling.mode, "balanced");
  EXPECT_EQ(list->scheduling.switch_policy, "ask");
  EXPECT_FALSE(platform::testing::Exists(RegistryPath(dir_)));
  int saved = 0;
  ASSERT_FALSE(SaveClaudeAccounts(dir_, *list, [&] { ++saved; }));
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(ReadFile(RegistryPath(dir_)),
            "{\n  \"accounts\": [],\n  \"scheduling\": {\n    \"mode\": \"balanced\",\n"
            "    \"switch_policy\": \"ask\"\n  }\n}\n");
  EXPECT_EQ(ModeOf(RegistryPath(dir_)), 0600u);
}

TEST_F(RegistryTest, RefusedFilesGiveTheirTextAndStayAsTheyAre) {
  const std::string account = R"({"id":")" + kA + R"(","source":"managed"})";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string read = std::string(kReadText);
  const std::string bad = "Claude 账号文件含无效或重复的记录，请从备份恢复";
  const Case cases[] = {
      {R"({"accounts":null})", read},
      {"not json", read},
      {R"({"accounts":"x"})", read},
      {R"({"scheduling":{"mode":"Balanced"}})", "Claude 调度设置无效，请检查配置文件"},
      {R"({"scheduling":{"mode":"Balanced"},"accounts":[{"id":"X"}]})",
       "Claude 调度设置无效，请检查配置文件"},
      {R"({"accounts":[{"id":"AAAAAAAAAAAAAAAAAAAAAAAA"}]})", bad},
      {"{\"accounts\":[" + account + "," + account + "]}", bad},
      {R"({"accounts":[{"id":")" + kA + R"(","source":"default","email":"a@b.c","profile_id":")" +
           kB + R"("}]})",
       bad},
      {R"({"accounts":[{"id":")" + kA + R"(","source":"default"}]})", bad},
      {R"({"accounts":[{"id":")" + kA + R"(","handoff_group":")" + std::string(65, 'g') +
           R"("}]})",
       bad},
      {R"({"accounts":[{"id":")" + kA + R"(","proxy_node_id":"xyz"}]})", bad},
      {R"({"accounts":[{"id":")" + kA + R"(","source":"other"}]})", bad},
      {R"({"accounts":[{"id":")" + kA +
           R"(","source":"default","email":"a@b.c","browser_profile":true,"desktop_instance_id":")" +
           kA + R"("}]})",
       "账号浏览器配置无效，请从备份恢复"},
      {R"({"accounts":[{"id":")" + kA + R"(","browser_profile":true,"desktop_instance_id":"default"}]})",
       "账号浏览器配置无效，请从备份恢复"},
      {R"({"accounts":[{"id":")" + kA + R"(","profile_id":")" + kB + R"("},{"id":")" + kB +
           R"("}]})",
       "多个账号引用了同一个独立登录目录，请从备份恢复"},
      {R"({"accounts":[{"id":")" + kA + R"("}],"pending_login":")" + kA + R"("})",
       "Claude 登录记录损坏，请恢复备份"},
      {R"({"pending_login":"nothex"})", "Claude 登录记录损坏，请恢复备份"},
      {R"({"dismissed_defaults":["abc"]})", "Claude 账号文件含无效的已移除记录，请从备份恢复"},
      {R"({"accounts":[{"id":")" + kA + R"(","number":2},{"id":")" + kB + R"(","number":2}]})",
       "Claude 账号编号重复，请检查配置文件"},
      {R"({"accounts":[{"id":")" + kA + R"(","desktop_instance_id":")" + kC + R"("},{"id":")" + kB +
           R"(","desktop_instance_id":")" + kC + R"("}]})",
       "多个账号引用了同一个 Desktop 或实例标识无效"},
      {R"({"desktop_labels":{"default":"Main "}})", "Desktop 名称记录无效"},
      {R"({"desktop_redirects":{")" + kA + R"(":")" + kA + R"("}})", "Desktop 实例归属记录无效"},
      {R"({"restored_default":{},"default_desktop_removed":true})", "已恢复的默认 Desktop 记录无效"},
      {R"({"pending_desktop":"x"})", "待登录 Desktop 记录无效"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_EQ(Load(), c.message) << c.text;
    EXPECT_EQ(ReadFile(RegistryPath(dir_)), c.text);
  }
}

TEST_F(RegistryTest, FilesThatAreNotPrivateOrTooLargeAreRefused) {
  Write(R"({"accounts":[]})", 0644);
  EXPECT_EQ(Load(), kReadText);
  Write(R"({"accounts":[],"pending_proxy_node":")" + std::string(kRegistryMaxBytes, ' ') + "\"}");
  EXPECT_EQ(Load(), kReadText);
  Write(R"({"accounts":[],"unknown":1})");
  EXPECT_EQ(Load(), "");
}

TEST_F(RegistryTest, NumbersNamesAndStatusAreCompletedOnLoadWithoutRewriting) {
  const std::string text =
      R"({"last_number":1,"accounts":[)"
      R"({"id":"000000000000000000000001","number":3,"name":"work","label":"Team"},)"
      R"({"id":"000000000000000000000002","name":"Work","label":"team","email":"dev@example.com"},)"
      R"({"id":"000000000000000000000003","label":"list"},)"
      R"({"id":"000000000000000000000004","label":"list","name":"account-6","code_unlinked":true,"status":"ready","usage_status":"reported","usage_checked_at":5}]})";
  Write(text);
  auto list = LoadClaudeAccounts(dir_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->accounts.size(), 4u);
  EXPECT_EQ(list->accounts[0].number, 3u);
  EXPECT_EQ(list->accounts[1].number, 4u);
  EXPECT_EQ(list->accounts[2].number, 5u);
  EXPECT_EQ(list->accounts[3].number, 6u);
  EXPECT_EQ(list->last_number, 6u);
  // "work" and "Work" both lose their names; "Team" and "team" block each
  // other, so the second gets its e-mail's local part and the first its number.
  EXPECT_EQ(list->accounts[0].name, "account-3");
  EXPECT_EQ(list->accounts[1].name, "dev");
  EXPECT_EQ(list->accounts[2].name, "account-5");
  EXPECT_EQ(list->accounts[3].name, "account-6");
  EXPECT_EQ(list->accounts[0].source, "managed");
  EXPECT_EQ(list->accounts[3].status, "signed_out");
  EXPECT_EQ(list->accounts[3].usage_status, "");
  EXPECT_EQ(ReadFile(RegistryPath(dir_)), text);
  ASSERT_FALSE(SaveClaudeAccounts(dir_, *list, nullptr));
  auto again = LoadClaudeAccounts(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_number, 6u);
  EXPECT_EQ(again->accounts[3].name, "account-6");
  EXPECT_NE(ReadFile(RegistryPath(dir_)).find("\"source\": \"managed\""), std::string::npos);
}

TEST(Names, TakenNumberNameGetsACounter) {
  ClaudeAccountList list;
  list.accounts.push_back({.number = 1, .id = kA, .name = "account-7"});
  list.accounts.push_back({.number = 7, .id = kB, .label = "list"});
  ASSERT_FALSE(PrepareCLIAccounts(list));
  EXPECT_EQ(list.accounts[0].name, "account-7");
  EXPECT_EQ(list.accounts[1].name, "account-7-2");
}

TEST(Names, ResolveAndRename) {
  ClaudeAccountList list;
  list.accounts.push_back({.number = 1, .id = kA, .name = "work"});
  list.accounts.push_back({.number = 2, .id = kB, .name = "home"});
  auto found = ByCLIName(list, "WORK");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, kA);
  EXPECT_FALSE(ByCLIName(list, "nobody"));
  EXPECT_EQ(ByCLIName(list, "123").error().message(),
            "Claude 账号命令名无效，请运行 tolv account list 查看");
  EXPECT_FALSE(RenameCLIAccount(list, kA, "Work"));
  EXPECT_EQ(list.accounts[0].name, "Work");
  EXPECT_EQ(RenameCLIAccount(list, kB, "WORK").message(), "该账号命令名已被使用，请选择其他名称");
  const std::string syntax =
      "账号命令名须以字母或数字开头，最多 64 个字符，可含 -、_ 和 .。不能使用纯数字、内部 ID "
      "或保留命令。";
  for (const std::string& bad : {std::string(65, 'a'), std::string("-x"), std::string("123"),
                                 std::string("list"), kC}) {
    EXPECT_EQ(RenameCLIAccount(list, kB, bad).message(), syntax) << bad;
  }
  EXPECT_EQ(list.accounts[1].name, "home");
}

TEST(AddrSpec, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"dev@example.com", true},
      {"a.b+c@sub.example.co", true},
      {"\"john doe\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"x@[127.0.0.1]", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"John <dev@example.com>", false},
      {"<dev@example.com>", false},
      {"dev@example.com (work)", false},
      {"dev@", false},
      {"@example.com", false},
      {"dev", false},
      {".dev@example.com", false},
      {"dev.@example.com", false},
      {"de..v@example.com", false},
      {"dev@example..com", false},
      {"dev@exa mple.com", false},
      {"a@b@c", false},
      {"\"unterminated@example.com", false},
      {"dev@[a[b]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidAddrSpec(c.text), c.valid) << c.text;
  EXPECT_EQ(NormalizeEmail("  Dev@Example.COM "), "dev@example.com");
  EXPECT_EQ(NormalizeEmail("Dev <dev@example.com>"), "");
}

TEST(Identity, HashAndSnapshotSubject) {
  EXPECT_EQ(ClaudeIdentityHash(" Dev@Example.COM ", " Org A "),
            crypto::Sha256Hex("dev@example.com\nOrg A"));
  ClaudeGuestSnapshot s;
  s.email = "dev@example.com";
  s.organization = "Org";
  EXPECT_EQ(s.Subject(), "");  // not logged in
  s.logged_in = true;
  EXPECT_EQ(s.Subject(), crypto::Sha256Hex("dev@example.com\nOrg"));
  s.email = "Dev <dev@example.com>";
  EXPECT_EQ(s.Subject(), "");
}

ClaudeAccountList OneAccount() {
  ClaudeAccountList list;
  list.scheduling.Defaults();
  ClaudeAccount a;
  a.number = 1;
  a.id = kA;
  a.name = "one";
  a.label = "One";
  a.source = "managed";
  a.email = std::string(72, 'e') + "@x.io";
  list.accounts.push_back(a);
  ClaudeAccount b;
  b.number = 2;
  b.id = kB;
  b.name = "two";
  b.source = "managed";
  b.proxy_node_id = kC;
  list.accounts.push_back(b);
  return list;
}

TEST(Change, UpdateRules) {
  struct Case {
    std::string name;
    ClaudeAccountInput input;
    std::string error;
  };
  const std::string label_text = "备注最多 64 个字符，不能含控制字符";
  const std::string group_text = "接续分组最多 64 字节，不能含控制字符";
  const std::string network_text = "请从账号出口选择代理节点或跟随环境出口";
  const Case cases[] = {
      {"unknown action", {.action = "Update", .id = kA}, "未知 Claude 账号操作"},
      {"unknown id", {.action = "update", .id = kC}, "未找到 Claude 账号，请刷新面板"},
      {"65 characters", {.action = "update", .id = kA, .label = std::string(65, 'x')}, label_text},
      {"spaces", {.action = "update", .id = kA, .label = "   "}, label_text},
      {"tab", {.action = "update", .id = kA, .label = "a\tb"}, label_text},
      {"network with node",
       {.desktop_dedicated_network = true, .action = "update", .id = kB, .enabled = true},
       network_text},
      {"network and node in one request",
       {.proxy_node_id = "", .desktop_dedicated_network = true, .action = "update", .id = kA},
       network_text},
      {"65-byte group", {.action = "update", .id = kA, .handoff_group = std::string(65, 'g')},
       group_text},
      {"group with control", {.action = "update", .id = kA, .handoff_group = "a\x01"}, group_text},
      {"name taken", {.action = "update", .id = kA, .name = "TWO", .enabled = true},
       "该账号命令名已被使用，请选择其他名称"},
  };
  for (const Case& c : cases) {
    ClaudeAccountList list = OneAccount();
    const ClaudeAccountList before = list;
    EXPECT_EQ(Change(list, c.input).message(), c.error) << c.name;
    EXPECT_EQ(list.accounts[0].enabled, before.accounts[0].enabled) << c.name;
    EXPECT_EQ(list.accounts[1].enabled, before.accounts[1].enabled) << c.name;
    EXPECT_EQ(list.accounts[0].label, before.accounts[0].label) << c.name;
  }
  ClaudeAccountList list = OneAccount();
  const std::string email = list.accounts[0].email;
  ASSERT_FALSE(Change(list, {.action = "update", .id = kA, .name = "ONE", .label = " " + email + " ",
                             .enabled = true, .handoff_group = "  g1 "}));
  EXPECT_EQ(list.accounts[0].label, email);
  EXPECT_EQ(list.accounts[0].name, "ONE");
  EXPECT_TRUE(list.accounts[0].enabled);
  EXPECT_EQ(list.accounts[0].handoff_group, "g1");
  ASSERT_FALSE(Change(list, {.action = "update", .id = kA, .handoff_group = ""}));
  EXPECT_EQ(list.accounts[0].handoff_group, "");
}

TEST(Dismissed, AddOnceAndRemove) {
  ClaudeAccountList list;
  const std::string s = crypto::Sha256Hex("x");
  list.DismissDefault(s);
  list.DismissDefault(s);
  list.DismissDefault("not a hash");
  EXPECT_EQ(list.dismissed_defaults, std::vector<std::string>{s});
  list.UndismissDefault("");
  EXPECT_EQ(list.dismissed_defaults.size(), 1u);
  list.UndismissDefault(s);
  EXPECT_TRUE(list.dismissed_defaults.empty());
}

TEST(Numbers, NeverReused) {
  ClaudeAccountList list;
  list.last_number = 1;
  list.accounts.push_back({.number = 3, .id = kA});
  list.accounts.push_back({.id = kB});
  ASSERT_FALSE(list.AssignNumbers());
  EXPECT_EQ(list.accounts[1].number, 4u);
  list.accounts.pop_back();
  list.accounts.push_back({.id = kC});
  ASSERT_FALSE(list.AssignNumbers());
  EXPECT_EQ(list.accounts[1].number, 5u);
  list.last_number = UINT32_MAX;
  list.accounts.push_back({.id = "dddddddddddddddddddddddd"});
  EXPECT_EQ(list.AssignNumbers().message(), "Claude 账号编号已用尽");
}

}  // namespace
}  // namespace tolv::accounts::claudeaccounts
